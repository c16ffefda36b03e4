# Shared by the project's scripts: installs missing Debian packages.
# shellcheck shell=bash

# ensure_packages PKG[=VERSION]...: installs those that are missing (or at
# another version than the one named) with apt-get when running as root;
# otherwise prints the command to run and fails.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if [[ $pkg == *=* ]]; then
      [ "$(dpkg-query -W -f='${Status} ${Version}' "${pkg%%=*}" 2>/dev/null)" = \
        "install ok installed ${pkg#*=}" ] || missing+=("$pkg")
    elif ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  # A server package (nginx) must not start a service on a public port while
  # it is installed: keep services from starting unless a policy exists.
  # Another package manager run on the machine holds the lock for a while at
  # most; wait for it rather than fail the whole build.
  local policy=/usr/sbin/policy-rc.d made_policy= status=0
  local wait=(-o DPkg::Lock::Timeout=600)
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get "${wait[@]}" update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get "${wait[@]}" install -y -qq --no-install-recommends \
      "${missing[@]}" ||
    status=$?
  [ -z "$made_policy" ] || rm -f "$policy"
  return "$status"
}

# The packages every build needs.
BUILD_PACKAGES=(cmake g++ make pkg-config libssl-dev zlib1g-dev libisal-dev libgtest-dev openssl)
# Tools the tests use to make archives with real programs.
TEST_PACKAGES=(zip unzip libarchive-tools python3)
# The packaging tests: the manual page lint, the Debian package build and its
# checks (lintian; hardening-check from devscripts; systemd-analyze from
# systemd, installed as a tool only: it does not become the init system), and
# what installing the package on this machine needs.
TEST_PACKAGES+=(man-db groff mandoc dpkg-dev lintian devscripts systemd adduser ca-certificates)
# A FUSE file system without unnamed temporary files, for the unpacking's
# fallback to named ones.
TEST_PACKAGES+=(python3-fusepy)
# The order of the flushes is checked on the program's system calls.
TEST_PACKAGES+=(strace)
# The fleet test: nginx as the caching mirror, curl as a client that asks it
# what the program never does.
TEST_PACKAGES+=(nginx curl)
# The fetch through a proxy and the fleet behind one: a real squid with Basic
# authentication (basic_ncsa_auth, a password file hashed with openssl) as the
# site's proxy, socat as the shipped relay's command; the policy above keeps
# squid's service from starting.
TEST_PACKAGES+=(squid socat)
# The metrics file: checked by promtool (in prometheus) and served by a real
# node_exporter's textfile collector; the policy above keeps both from starting.
TEST_PACKAGES+=(prometheus prometheus-node-exporter)
# The package built twice must give the same bytes: the second build's clock
# runs ahead, and diffoscope shows a difference.
TEST_PACKAGES+=(faketime diffoscope-minimal)
# The units under a real systemd, in a container: a Debian root made from
# this machine's apt sources, and systemd-nspawn at the version of the
# systemd installed here (systemd-container depends on exactly that version,
# so the newest one would upgrade this machine's systemd; where none is
# installed yet, both come at the same version).
systemd_version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null) || systemd_version=
TEST_PACKAGES+=(mmdebstrap "systemd-container${systemd_version:+=$systemd_version}")
unset systemd_version
# The libFuzzer targets: clang and its sanitizer and fuzzer runtimes.
FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)
# The format and static checks (scripts/test, scripts/tidy).
CHECK_PACKAGES=(clang-format-14 clang-tidy-14)

jobs() { nproc 2>/dev/null || echo 2; }

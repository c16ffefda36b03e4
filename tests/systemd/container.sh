# A throw-away machine with a real systemd as its PID 1, for the tests of the
# package's units: a Debian root made with mmdebstrap from this machine's apt
# sources (kept between runs of the same build directory, changed by no run),
# booted with systemd-nspawn on an overlay of its own, without a network of
# its own beyond loopback, and entered with nsenter. Nothing of it outlives a
# run: the mounts live in a private mount namespace of the test, nspawn's
# runtime directory on a tmpfs in it, the container in a cgroup of the run
# that teardown kills and removes, and the container powers itself off when
# its lifetime runs out even if the test itself is killed. Sourced after
# tests/packaging/lib.sh (fail, skip).
# shellcheck shell=bash

# container_private_mounts SCRIPT ARGS...: runs the rest of the test in a
# mount namespace of its own, so that every mount it makes goes away with it;
# returns at once when already there.
container_private_mounts() {
  [ -z "${TAVRIK_CONTAINER_NAMESPACE:-}" ] || return 0
  command -v unshare >/dev/null || fail "unshare is missing (util-linux)"
  TAVRIK_CONTAINER_NAMESPACE=1 exec unshare --mount --propagation private -- bash "$@"
}

# container_init STATE_DIR: one container per build directory at a time.
# STATE_DIR keeps the root between runs and this run's scratch; the names
# of the machine and its cgroup are derived from it, so that runs from
# other build directories never meet.
container_init() {
  container_state=$1
  mkdir -p "$container_state"
  container_state=$(cd "$container_state" && pwd)
  local tool
  for tool in mmdebstrap systemd-nspawn nsenter flock sha256sum timeout; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/lib.sh installs it)"
  done
  exec 8>"$container_state/lock"
  flock -w 600 8 || fail "another run in $container_state kept the container for 10 minutes"
  local id
  id=$(printf '%s' "$container_state" | sha256sum | cut -c1-10)
  container_name=tavrik-sd-$id
  container_run=$container_state/run
  container_merged=$container_run/merged
  container_nspawn_pid=
  container_pid=
  container_cgroups=()
  container_remove_leftovers
  mkdir -p "$container_run/upper" "$container_run/work" "$container_merged"
}

# The cgroup hierarchies nspawn uses: the unified one (alone, or beside the
# legacy controllers at unified/) and the legacy name=systemd one where the
# host has it. Prints the mount point of each, one a line.
container_hierarchies() {
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    echo /sys/fs/cgroup
  else
    [ -f /sys/fs/cgroup/unified/cgroup.controllers ] && echo /sys/fs/cgroup/unified
    [ -d /sys/fs/cgroup/systemd ] && echo /sys/fs/cgroup/systemd
  fi
  return 0
}

# Kills every process in the cgroup tree DIR and removes it, deepest first.
container_remove_cgroup() {
  local dir=$1 pid
  [ -d "$dir" ] || return 0
  [ ! -f "$dir/cgroup.kill" ] || echo 1 >"$dir/cgroup.kill" 2>/dev/null || true
  for pid in $(find "$dir" -name cgroup.procs -exec cat {} + 2>/dev/null); do
    kill -KILL "$pid" 2>/dev/null || true
  done
  local deadline=$((SECONDS + 30))
  while [ -d "$dir" ]; do
    find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
    [ "$SECONDS" -lt "$deadline" ] || {
      echo "teardown: cannot remove the cgroup $dir" >&2
      return 1
    }
    [ ! -d "$dir" ] || sleep 0.2
  done
}

# What a run of this build directory left when it was killed before its
# teardown: its cgroups (with any process still in them) and its scratch.
container_remove_leftovers() {
  local hierarchy dir
  while read -r hierarchy; do
    for dir in "$hierarchy/$container_name".*; do
      container_remove_cgroup "$dir"
    done
  done < <(container_hierarchies)
  rm -rf -- "$container_run"
}

# container_ensure_root PACKAGE...: a bookworm root with systemd as init and
# these packages, made once and kept in STATE_DIR/root until what it is made
# of changes (the packages, this machine's apt sources, mmdebstrap).
container_ensure_root() {
  local sources=() file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$file" ] && sources+=("$file")
  done
  [ ${#sources[@]} -gt 0 ] || fail "this machine has no apt sources for mmdebstrap"
  local packages
  packages=$(printf '%s\n' systemd systemd-sysv "$@" | sort -u | paste -s -d, -)
  local key
  key=$( {
    echo "packages=$packages"
    mmdebstrap --version
    cat "${sources[@]}"
    declare -f container_build_root
  } | sha256sum | cut -d' ' -f1)
  container_root=$container_state/root
  if [ -f "$container_root.key" ] && [ "$(cat "$container_root.key")" = "$key" ]; then
    return 0
  fi
  echo "making the container's root (packages: $packages)"
  rm -rf -- "$container_root" "$container_root.key" "$container_root.new"
  container_build_root "$container_root.new" "$packages" "${sources[@]}" ||
    fail "mmdebstrap could not make the root:"$'\n'"$(tail -n 40 "$container_state/mmdebstrap.log")"
  mv "$container_root.new" "$container_root"
  echo "$key" >"$container_root.key"
}

# container_build_root DIR PACKAGES SOURCES...: the root itself. Essential
# packages plus PACKAGES; /etc/hosts names localhost (the program's server),
# which mmdebstrap leaves to the administrator; without /etc/hostname the
# machine is named after the container.
container_build_root() (
  local dir=$1 packages=$2
  shift 2
  # mmdebstrap hands apt a hook "cat >&FD" that /bin/sh (dash) runs, and dash
  # takes one digit only: with ten or more descriptors inherited from the
  # caller (a lock, a test runner's pipes) the hook's FD has two and the
  # essential packages fail to install. Start it with 0 to 2 alone, in a
  # subshell, so that the caller keeps its own (the container's lock).
  local fd
  for fd in /proc/self/fd/*; do
    fd=${fd##*/}
    if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
  done
  mmdebstrap --variant=essential --include="$packages" \
    --customize-hook='printf "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n" >"$1/etc/hosts"' \
    --customize-hook='rm -f "$1/etc/hostname"' \
    bookworm "$dir" "$@" >"$container_state/mmdebstrap.log" 2>&1
)

# container_boot LIFETIME: boots the root, on an overlay whose changes go to
# this run's scratch, and waits until systemd reports the boot finished. The
# machine powers itself off after LIFETIME seconds whatever happens to the
# test; nspawn is ended 30 s later. Sets container_pid (its PID 1 as this
# machine sees it).
container_boot() {
  local lifetime=$1
  mount -t overlay overlay \
    -o "lowerdir=$container_root,upperdir=$container_run/upper,workdir=$container_run/work" \
    "$container_merged" || fail "cannot mount the overlay of the container's root"

  # nspawn keeps its locks and its propagation directory below
  # /run/systemd/nspawn; on a tmpfs of this namespace nothing lands in the
  # host's /run. The deepest directory of that path that exists gets it.
  local runtime=/run/systemd/nspawn
  while [ ! -d "$runtime" ]; do runtime=$(dirname "$runtime"); done
  mount -t tmpfs -o mode=0755 tavrik-nspawn "$runtime" || fail "cannot mount a tmpfs on $runtime"
  mkdir -p /run/systemd/nspawn

  local unit=$container_merged/etc/systemd/system/tavrik-test-lifetime.service
  cat >"$unit" <<EOF
[Unit]
Description=Powers the test machine off when its lifetime has run out
FailureAction=poweroff-force
[Service]
ExecStart=/bin/sleep infinity
RuntimeMaxSec=$lifetime
[Install]
WantedBy=multi-user.target
EOF
  mkdir -p "$container_merged/etc/systemd/system/multi-user.target.wants"
  ln -s ../tavrik-test-lifetime.service "$container_merged/etc/systemd/system/multi-user.target.wants/"

  # The host's cgroup layout here is the hybrid one: the container gets the
  # unified hierarchy. nspawn runs in a cgroup of this run (created in every
  # hierarchy) that teardown kills and removes as a whole.
  local hierarchy group
  if [ ! -f /sys/fs/cgroup/cgroup.controllers ]; then
    export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
  fi
  while read -r hierarchy; do
    group="$hierarchy/$container_name.$$"
    mkdir "$group" || fail "cannot create the cgroup $group"
    container_cgroups+=("$group")
  done < <(container_hierarchies)
  [ ${#container_cgroups[@]} -gt 0 ] || fail "no cgroup hierarchy under /sys/fs/cgroup"

  # --keep-unit --register=no: no service manager or machined runs on this
  # host to register with. The lock stays with the test: a test killed
  # before its teardown frees it for the next run, which ends the machine.
  (
    for group in "${container_cgroups[@]}"; do
      echo "$BASHPID" >"$group/cgroup.procs" || exit 1
    done
    exec timeout -k 10 $((lifetime + 30)) systemd-nspawn --boot --keep-unit --register=no \
      --private-network --link-journal=no --console=read-only \
      --machine="$container_name" -D "$container_merged"
  ) >"$container_run/nspawn.log" 2>&1 8>&- &
  container_nspawn_pid=$!

  # The container's PID 1 is the child of nspawn, itself the child of
  # timeout.
  local deadline=$((SECONDS + 60)) nspawn='' children
  while [ -z "$container_pid" ]; do
    kill -0 "$container_nspawn_pid" 2>/dev/null ||
      fail "the container did not boot; systemd-nspawn said:"$'\n'"$(cat "$container_run/nspawn.log")"
    [ "$SECONDS" -lt "$deadline" ] ||
      fail "no PID 1 in the container after 60 s; systemd-nspawn said:"$'\n'"$(cat "$container_run/nspawn.log")"
    children=$(cat "/proc/$container_nspawn_pid/task/$container_nspawn_pid/children" 2>/dev/null) || true
    [ -z "$nspawn" ] && [ -n "$children" ] && nspawn=${children%% *}
    if [ -n "$nspawn" ]; then
      children=$(cat "/proc/$nspawn/task/$nspawn/children" 2>/dev/null) || true
      children=${children%% *}
      [ -n "$children" ] && [ "$(cat "/proc/$children/comm" 2>/dev/null)" = systemd ] &&
        container_pid=$children
    fi
    [ -n "$container_pid" ] || sleep 0.1
  done

  # Until PID 1 listens, systemctl cannot connect at all, --wait or not.
  local state
  deadline=$((SECONDS + 120))
  while :; do
    state=$(in_container systemctl is-system-running 2>&1) || true
    case $state in
      running) break ;;
      degraded)
        fail "the container booted degraded:"$'\n'"$(in_container systemctl --failed --no-pager 2>&1)" ;;
      initializing | starting | *"Failed to connect to bus"* | *"Transport endpoint"*) ;;
      *) fail "the container did not boot ($state); systemd-nspawn said:"$'\n'"$(tail -n 40 "$container_run/nspawn.log")" ;;
    esac
    kill -0 "$container_nspawn_pid" 2>/dev/null ||
      fail "the container stopped while booting; systemd-nspawn said:"$'\n'"$(tail -n 40 "$container_run/nspawn.log")"
    [ "$SECONDS" -lt "$deadline" ] ||
      fail "the container had not booted after 120 s ($state); systemd-nspawn said:"$'\n'"$(tail -n 40 "$container_run/nspawn.log")"
    sleep 0.2
  done
}

# in_container COMMAND...: runs COMMAND as root in every namespace of the
# container and in its root directory (-r), from its PID 1's working
# directory (-w without an argument: with one, nsenter would open it on this
# side), with a clean environment.
in_container() {
  nsenter -a -r -w -t "$container_pid" -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"
}

# container_teardown: powers the machine off (SIGRTMIN+3 is systemd's
# request to halt), kills whatever is left in its cgroups, removes them,
# unmounts and removes the scratch. Runs at every exit of the test.
container_teardown() {
  local status=0
  if [ -n "$container_nspawn_pid" ]; then
    [ -z "$container_pid" ] || kill -s RTMIN+3 "$container_pid" 2>/dev/null || true
    local deadline=$((SECONDS + 30))
    while kill -0 "$container_nspawn_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
      sleep 0.2
    done
    kill -0 "$container_nspawn_pid" 2>/dev/null && echo "teardown: the container did not halt in 30 s" >&2
  fi
  local group
  for group in "${container_cgroups[@]}"; do
    container_remove_cgroup "$group" || status=1
  done
  [ -z "$container_nspawn_pid" ] || wait "$container_nspawn_pid" 2>/dev/null || true
  container_nspawn_pid=
  container_cgroups=()
  if mountpoint -q "$container_merged" 2>/dev/null; then
    umount "$container_merged" || umount -l "$container_merged" || status=1
  fi
  rm -rf -- "$container_run"
  return "$status"
}

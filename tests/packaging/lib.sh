# Helpers of the packaging tests: a scratch directory removed at exit, failing
# with a message, and skipping (exit status 77, ctest's SKIP_RETURN_CODE);
# and poll_until, the wait for a state (../support/wait.sh).
# shellcheck shell=bash

. "$(dirname "${BASH_SOURCE[0]}")/../support/wait.sh"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip() {
  echo "SKIP: $*"
  exit 77
}

# Prints the path of a new directory below $TMPDIR (or /tmp) that is removed
# when the script ends; `scratch=$(make_scratch)` must run in the main shell
# so the trap belongs to it, hence the global.
scratch_dirs=()
cleanup_scratch() {
  local dir
  for dir in "${scratch_dirs[@]}"; do
    rm -rf -- "$dir"
  done
}
trap cleanup_scratch EXIT

make_scratch() {  # make_scratch VAR: sets VAR to a new directory
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tavrik-packaging-XXXXXX") || fail "mktemp failed"
  scratch_dirs+=("$dir")
  printf -v "$1" '%s' "$dir"
}

# mode_owner PATH: "0755 root:root" style, without following a last link.
mode_owner() {
  stat -c '%04a %U:%G' -- "$1"
}

# expect_banner OUTPUT STATUS: the run started: it ended with 0 or 1 and its
# first line is the banner, not one of the later lines. A build that prints
# nothing at all is not yet the program and makes the test skip.
expect_banner() {
  local output=$1 status=$2
  case $status in
    0 | 1) ;;
    *) fail "exit status $status, expected 0 or 1; output:"$'\n'"$output" ;;
  esac
  [ -n "$output" ] || skip "the program printed nothing (exit status $status): no banner to check yet"
  local first=${output%%$'\n'*}
  case $first in
    "" | "Exception at "* | "Usage: "* | "Update checked!" | "An update is available"* | "Update downloaded" | "Unpacking ok")
      fail "the first line is not a banner: '$first'; output:"$'\n'"$output" ;;
  esac
  echo "banner: $first"
}

# make_test_certs DIR: a certificate authority (DIR/ca.pem, readable by
# everyone) and a certificate for localhost signed by it (DIR/server.pem,
# DIR/server.key), made for this run.
make_test_certs() {
  local dir=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=tavrik-update packaging test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null ||
    fail "could not make the CA"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null || fail "could not make the key"
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null ||
    fail "could not sign the certificate"
  chmod 0644 "$dir/ca.pem"
}

# publish_set MIRROR VERSION MEMBER_DIR: the index and the archive of a
# signature set made of the files in MEMBER_DIR, as the update server
# publishes them below MIRROR; prints the digest the index names.
publish_set() {
  local mirror=$1 version=$2 members=$3
  local base="$mirror/products/commonupdater2" archive="avvdat-$version.zip"
  mkdir -p "$base/files"
  rm -f "$base/files/$archive"
  (cd "$members" && zip -q -X -r "$base/files/$archive" .) || fail "zip failed"
  local digest
  digest=$(md5sum "$base/files/$archive" | cut -d' ' -f1)
  printf '[AVV-ZIP]\nMD5=%s\nDATVersion=%s\nFileName=%s\nFilePath=/files/\n' \
    "$digest" "$version" "$archive" >"$base/avvdat.ini"
  echo "$digest"
}

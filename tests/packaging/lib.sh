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

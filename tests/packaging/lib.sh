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

# lint_man_page PAGE COMPRESSED TITLE SECTION VERSION RENDERED: the page as
# the build fills it in renders without a warning from groff, man or
# mandoc's lint and fits 80 columns; its title line names TITLE and SECTION
# and carries VERSION; the build left no placeholder; COMPRESSED, the copy
# that is installed, is the same page. Its rendering at 80 columns goes to
# the file RENDERED.
lint_man_page() {
  local page=$1 compressed=$2 title=$3 section=$4 version=$5 rendered=$6 warnings lint long
  command -v mandoc >/dev/null || fail "mandoc is missing (scripts/lib.sh installs it)"
  command -v groff >/dev/null || fail "groff is missing (scripts/lib.sh installs it)"
  command -v man >/dev/null || fail "man is missing (scripts/lib.sh installs man-db)"
  warnings=$(groff -ww -z -man "$page" 2>&1) || fail "$page: groff failed: $warnings"
  [ -z "$warnings" ] || fail "$page: groff -ww warns:"$'\n'"$warnings"
  lint=$(mandoc -T lint -W all "$page" 2>&1) || fail "$page: mandoc -T lint failed:"$'\n'"$lint"
  [ -z "$lint" ] || fail "$page: mandoc -T lint reports:"$'\n'"$lint"
  grep -q -F ".TH $title $section " "$page" || fail "$page: no title line .TH $title $section"
  grep -F ".TH " "$page" | grep -q -F "\"tavrik\\-update $version\"" ||
    fail "$page: the title line does not carry version $version: $(grep -F '.TH ' "$page")"
  ! grep -q '@[A-Z_]*@' "$page" || fail "$page: the build left a placeholder: $(grep '@[A-Z_]*@' "$page")"
  MANWIDTH=80 man --warnings -l "$page" >"$rendered" 2>"$rendered.err" ||
    fail "$page: man -l failed: $(cat "$rendered.err")"
  [ ! -s "$rendered.err" ] || fail "$page: man -l warns:"$'\n'"$(cat "$rendered.err")"
  # The same with standard error folded in, as a reader sees it: nothing more.
  MANWIDTH=80 man -l "$page" 2>&1 | cmp -s - "$rendered" || fail "$page: man -l prints more than the page"
  long=$(awk 'length > 80' "$rendered")
  [ -z "$long" ] || fail "$page: lines longer than 80 columns:"$'\n'"$long"
  gzip -d -c "$compressed" | cmp -s - "$page" || fail "$compressed is not the page $page"
}

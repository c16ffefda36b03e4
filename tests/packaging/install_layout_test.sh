#!/usr/bin/env bash
# `cmake --install` into a DESTDIR: the executable in the data directory, a
# relative link in bin/ that reaches it, the manual page and the examples,
# and nothing of the test builds. Started through the link, the program runs.
# Usage: install_layout_test.sh BUILD_DIR DATA_DIR EXECUTABLE
set -euo pipefail
. "$(dirname "$0")/lib.sh"

build=$1
data_dir=$2
executable=$3
make_scratch work

install_into() {  # install_into DESTDIR PREFIX
  DESTDIR=$1 cmake --install "$build" --prefix "$2" >"$work/install.log" 2>&1 ||
    fail "cmake --install failed:"$'\n'"$(cat "$work/install.log")"
}

check_layout() {  # check_layout DESTDIR PREFIX
  local root=$1 prefix=$2
  local program="$root$data_dir/tavrik-update" link="$root$prefix/bin/tavrik-update"
  [ -f "$program" ] && [ ! -L "$program" ] || fail "$program is not a regular file"
  [ "$(stat -c %04a "$program")" = 0755 ] || fail "$program has mode $(stat -c %04a "$program")"
  cmp -s "$program" "$executable" || fail "$program is not the built $executable"
  [ -L "$link" ] || fail "$link is not a symbolic link"
  local target
  target=$(readlink "$link")
  case $target in
    /*) fail "$link points to the absolute $target, which leaves DESTDIR" ;;
  esac
  [ "$(realpath "$link")" = "$(realpath "$program")" ] || fail "$link -> $target does not reach $program"

  local man="$root$prefix/share/man/man1/tavrik-update.1.gz"
  [ -f "$man" ] || fail "no manual page at $man"
  local examples="$root$prefix/share/doc/tavrik-update/examples"
  for example in tavrik-update.service tavrik-update.timer tavrik-update.cron; do
    [ -f "$examples/$example" ] || fail "no $example in $examples"
  done
  grep -q -x "ExecStart=$prefix/bin/tavrik-update" "$examples/tavrik-update.service" ||
    fail "the service does not start $prefix/bin/tavrik-update"
  grep -q -x "WorkingDirectory=$data_dir" "$examples/tavrik-update.service" ||
    fail "the service does not work in $data_dir"
  grep -q -x "ReadWritePaths=$data_dir" "$examples/tavrik-update.service" ||
    fail "the service may not write $data_dir"
  grep -q -F "cd $data_dir && out=\$($prefix/bin/tavrik-update " "$examples/tavrik-update.cron" ||
    fail "the cron example does not run $prefix/bin/tavrik-update in $data_dir"

  local stray
  stray=$(find "$root" -name '*e2e*' -o -name '*_tests' -o -name '*.a')
  [ -z "$stray" ] || fail "test builds were installed:"$'\n'"$stray"
}

install_into "$work/usr-root" /usr
check_layout "$work/usr-root" /usr
[ "$(readlink "$work/usr-root/usr/bin/tavrik-update")" = "../..$data_dir/tavrik-update" ] ||
  fail "unexpected link target $(readlink "$work/usr-root/usr/bin/tavrik-update")"

# Another prefix moves the link and what the examples start, not the data.
install_into "$work/opt-root" /opt/tavrik
check_layout "$work/opt-root" /opt/tavrik

# Started through the link, from the data directory as the service does.
status=0
output=$(cd "$work/usr-root$data_dir" && "$work/usr-root/usr/bin/tavrik-update" -h 2>&1) || status=$?
case $status in
  0 | 1) ;;
  *) fail "the program started through the link ended with $status:"$'\n'"$output" ;;
esac
echo "install layout as expected"

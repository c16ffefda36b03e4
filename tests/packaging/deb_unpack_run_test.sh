#!/usr/bin/env bash
# Unpacks the package into a throw-away root and starts the program there
# through /usr/bin/tavrik-update, from its data directory as the service
# does. There is no update server, so the run cannot get far; it must start,
# print its banner and end with 0 or 1, leaving nothing beside the link.
# Usage: deb_unpack_run_test.sh DEB_DIR DATA_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "not root: the unpacked files would not keep their owners"
deb=$(find "$1" -maxdepth 1 -name '*.deb' | head -n 1)
data_dir=$2
[ -n "$deb" ] || fail "no package in $1"
make_scratch work

root="$work/root"
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
program="$root$data_dir/tavrik-update"
[ "$(mode_owner "$program")" = "0755 root:root" ] || fail "$program is $(mode_owner "$program")"
[ "$(realpath "$root/usr/bin/tavrik-update")" = "$(realpath "$program")" ] ||
  fail "/usr/bin/tavrik-update does not reach the data directory"

mkdir "$work/tmp"
status=0
output=$(cd "$root$data_dir" && env TMPDIR="$work/tmp" "$root/usr/bin/tavrik-update" -h 2>&1) ||
  status=$?
echo "$output"
echo "exit status: $status"
[ ! -e "$root$data_dir/avvdat.ini" ] || fail "the local copy of the index was left behind"
[ "$(ls -A "$root/usr/bin")" = tavrik-update ] || fail "the program wrote beside the link: $(ls -A "$root/usr/bin")"
expect_banner "$output" "$status"

#!/usr/bin/env bash
# Unpacks the package into a throw-away root and starts the program there
# through the launcher /usr/bin/tavrik-update, as root, with the data
# directory set up as postinst does. The launcher names absolute paths, so a
# copy of it points into the throw-away root, and at the user nobody in place
# of the service user, which does not exist here. There is no update server,
# so the run cannot get far; it must start, as the unprivileged user, in the
# cache directory, which the launcher makes as nobody's, with the shipped
# settings (all commented out) read, print its banner and
# end with 0 or 1, leaving nothing beside the launcher.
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
launcher="$root/usr/bin/tavrik-update"
[ -f "$launcher" ] && [ ! -L "$launcher" ] || fail "$launcher is not a regular file"
[ "$(mode_owner "$launcher")" = "0755 root:root" ] || fail "$launcher is $(mode_owner "$launcher")"
grep -q -x -F "program=$data_dir/tavrik-update" "$launcher" || fail "$launcher does not start $program"
grep -q -x -F "data_dir=$data_dir" "$launcher" || fail "$launcher does not work in $data_dir"
grep -q -x "user=tavrik-update" "$launcher" || fail "$launcher does not switch to tavrik-update"
cache_dir=/var/cache/tavrik-update
grep -q -x -F "cache_dir=$cache_dir" "$launcher" || fail "$launcher does not run root's runs in $cache_dir"
sed -e "s|^program=$data_dir/|program=$root$data_dir/|" -e "s|^data_dir=$data_dir\$|data_dir=$root$data_dir|" \
  -e "s|^cache_dir=$cache_dir\$|cache_dir=$root$cache_dir|" \
  -e "s|^settings=/etc/default/tavrik-update\$|settings=$root/etc/default/tavrik-update|" \
  -e "s|^user=tavrik-update\$|user=nobody|" "$launcher" >"$work/launcher"
mkdir -p "$root${cache_dir%/*}"
chmod 0755 "$work" "$root" "$work/launcher"
group=$(id -gn nobody)
chown "root:$group" "$root$data_dir"
chmod 1775 "$root$data_dir"

mkdir -m 1777 "$work/tmp"
status=0
output=$(cd / && env TMPDIR="$work/tmp" "$work/launcher" -h 2>&1) || status=$?
echo "$output"
echo "exit status: $status"
[ ! -e "$root$data_dir/avvdat.ini" ] || fail "the local copy of the index was left behind"
[ "$(ls -A "$root/usr/bin")" = tavrik-update ] || fail "the program wrote beside the launcher: $(ls -A "$root/usr/bin")"
expect_banner "$output" "$status"
[ "$(mode_owner "$root$cache_dir")" = "0755 nobody:$group" ] ||
  fail "the launcher made $root$cache_dir $(mode_owner "$root$cache_dir")"
owned_by_root=$(find "$root$data_dir" -mindepth 1 -user root ! -path "$program")
[ -z "$owned_by_root" ] || fail "files in the data directory became root's:"$'\n'"$owned_by_root"

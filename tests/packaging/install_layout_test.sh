#!/usr/bin/env bash
# `cmake --install` into a DESTDIR: the executable in the data directory, the
# launcher in bin/ that starts it (and answers --version and --help), the
# systemd units, the manual pages, the copyright file, the changelog, the cron
# example and the site's settings in /etc/default, and nothing of the test
# builds. Started through the launcher, the program runs.
# Usage: install_layout_test.sh BUILD_DIR DATA_DIR EXECUTABLE UNIT_DIR VERSION
set -euo pipefail
. "$(dirname "$0")/lib.sh"

build=$1
data_dir=$2
executable=$3
unit_dir=$4
version=$5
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
  [ -f "$link" ] && [ ! -L "$link" ] || fail "$link is not a regular file"
  [ "$(stat -c %04a "$link")" = 0755 ] || fail "$link has mode $(stat -c %04a "$link")"
  grep -q -x -F "program=$data_dir/tavrik-update" "$link" || fail "$link does not start $data_dir/tavrik-update"
  sh -n "$link" || fail "$link is not valid sh"

  local man
  for man in man1/tavrik-update.1.gz man8/tavrik-update-run.8.gz man8/check_tavrik_update.8.gz; do
    [ -f "$root$prefix/share/man/$man" ] || fail "no manual page at $root$prefix/share/man/$man"
  done
  [ "$("$link" --version)" = "tavrik-update $version" ] || fail "$link --version: $("$link" --version)"
  [[ $("$link" --help) == *"$prefix/lib/tavrik-update/check_tavrik_update"* ]] ||
    fail "$link --help does not name the installed health check: $("$link" --help)"
  local doc="$root$prefix/share/doc/tavrik-update"
  local examples="$doc/examples"
  for file in "$examples/tavrik-update.cron" "$doc/copyright" "$doc/changelog.gz" \
    "$root$unit_dir/tavrik-update.service" "$root$unit_dir/tavrik-update.timer" \
    "$root$unit_dir/tavrik-update-retry.timer"; do
    [ -f "$file" ] || fail "no $file"
  done
  [ "$(LC_ALL=C ls -A "$examples" | tr '\n' ' ')" = "tavrik-update-installed.path tavrik-update-installed.service tavrik-update-mirror-relay.service tavrik-update-mirror.conf tavrik-update-on-installed.conf tavrik-update-reload-scanner.rules tavrik-update.cron " ] ||
    fail "examples other than the cron entry, the mirror and its relay and the scanner's reload: $(ls -A "$examples")"
  local settings="$root/etc/default/tavrik-update"
  [ -f "$settings" ] && [ "$(stat -c %04a "$settings")" = 0644 ] ||
    fail "no $settings of mode 0644, whatever the prefix"
  local tool
  for tool in tavrik-update-run check_tavrik_update tavrik-update-failure; do
    [ -f "$root$prefix/lib/tavrik-update/$tool" ] &&
      [ "$(stat -c %04a "$root$prefix/lib/tavrik-update/$tool")" = 0755 ] ||
      fail "no executable $prefix/lib/tavrik-update/$tool"
  done
  grep -q -x -F "summary=\$($prefix/lib/tavrik-update/check_tavrik_update 2>&1)" \
    "$root$prefix/lib/tavrik-update/tavrik-update-failure" ||
    fail "the failure report does not run $prefix/lib/tavrik-update/check_tavrik_update"
  [ -f "$root$unit_dir/tavrik-update-failure@.service" ] || fail "no failure report unit"
  local service="$root$unit_dir/tavrik-update.service"
  grep -q -x "ExecStart=$prefix/lib/tavrik-update/tavrik-update-run --cache-dir /var/cache/tavrik-update --prune-after 3d $prefix/bin/tavrik-update" \
    "$service" || fail "the service does not start $prefix/bin/tavrik-update through the wrapper"
  grep -q -x "WorkingDirectory=/var/cache/tavrik-update" "$service" ||
    fail "the service does not work in its cache"
  grep -q -x "ReadWritePaths=$data_dir" "$service" || fail "the service may not write $data_dir"
  grep -q -x "WantedBy=timers.target" "$root$unit_dir/tavrik-update.timer" ||
    fail "the timer is not wanted by timers.target"
  grep -q -F "out=\$(timeout 30m $prefix/lib/tavrik-update/tavrik-update-run --cache-dir /var/cache/tavrik-update --prune-after 3d $prefix/bin/tavrik-update " \
    "$examples/tavrik-update.cron" ||
    fail "the cron example does not run $prefix/bin/tavrik-update through the wrapper in the cache"

  local stray
  stray=$(find "$root" -name '*e2e*' -o -name '*_tests' -o -name '*.a')
  [ -z "$stray" ] || fail "test builds were installed:"$'\n'"$stray"
}

install_into "$work/usr-root" /usr
check_layout "$work/usr-root" /usr
gzip -d -c "$work/usr-root/usr/share/doc/tavrik-update/changelog.gz" | head -n 1 |
  grep -q -x "tavrik-update ($version) unstable; urgency=medium" ||
  fail "the changelog does not start with version $version"

# Another prefix moves the launcher and what the units start, not the data.
install_into "$work/opt-root" /opt/tavrik
check_layout "$work/opt-root" /opt/tavrik

# Started through the launcher, from the data directory as the service does;
# root's run would switch to a service user that does not exist here, so root
# starts it as the user nobody, with the program where DESTDIR put it.
chmod 0755 "$work"
sed -e "s|^program=.*|program=$work/usr-root$data_dir/tavrik-update|" \
  -e "s|^settings=.*|settings=$work/usr-root/etc/default/tavrik-update|" \
  "$work/usr-root/usr/bin/tavrik-update" >"$work/launcher"
chmod 0755 "$work/launcher"
as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups --)
status=0
output=$(cd "$work/usr-root$data_dir" && "${as_user[@]}" "$work/launcher" -h 2>&1) || status=$?
case $status in
  0 | 1) ;;
  *) fail "the program started through the launcher ended with $status:"$'\n'"$output" ;;
esac
echo "install layout as expected"

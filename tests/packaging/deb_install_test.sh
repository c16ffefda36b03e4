#!/usr/bin/env bash
# Installs the package on this machine with dpkg, as an administrator would,
# checks it and purges it again, leaving the machine as it was (the system
# user, which the package keeps on purge, is removed too when this test made
# it). Checked:
# - the data directory is root's, writable by the service group, sticky; the
#   executable and the launcher root's, 0755; the timer enabled;
# - the service user cannot move, remove, replace or overwrite the executable,
#   but can create, rename and remove files of its own there;
# - as the service user, through /usr/bin/tavrik-update from the cache
#   directory, against a loopback server: a full update, a rerun (exit status
#   1), a new version;
# - root running /usr/bin/tavrik-update from elsewhere, with the cache
#   directory gone, installs the next version as the service user: no file in
#   the data directory becomes root's, the cache directory is made again as
#   the service's and the archive lands there, the data directory holds the
#   set, the state and the program alone, -h names the executable, and the
#   next run as the service user works, and dpkg --verify finds every file
#   of the package as shipped;
# - a timer the administrator disabled stays disabled when the package is
#   installed again, and so does an edit of /etc/default/tavrik-update (a
#   conffile), whose setting reaches root's next run;
# - purge removes the data directory, the units, their enablement and the
#   settings.
# No systemd runs here, so nothing is started; deb-systemd-helper keeps the
# enablement on disk either way.
# Usage: deb_install_test.sh DEB_DIR DATA_DIR UNIT_DIR PORT
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/../support/update_server.sh"

deb=$(find "$1" -maxdepth 1 -name '*.deb' | head -n 1)
data_dir=$2
unit_dir=$3
port=$4
package=tavrik-update
user=tavrik-update
program="$data_dir/tavrik-update"
cache_dir=/var/cache/tavrik-update
wants=/etc/systemd/system/timers.target.wants/tavrik-update.timer
dsh_state=/var/lib/systemd/deb-systemd-helper-enabled
[ -n "$deb" ] || fail "no package in $1"
[ "$(id -u)" -eq 0 ] || skip "not root: cannot install the package"
for tool in dpkg setpriv flock openssl zip md5sum python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/lib.sh installs it)"
done

# One installation at a time on this machine, whichever build runs it.
lock_dir=/run/lock
[ -d "$lock_dir" ] || lock_dir=/tmp
exec 9>"$lock_dir/tavrik-update-package-test.lock"
flock -w 240 9 || fail "another run of this test kept the machine's package for 4 minutes"

# Nothing of the package may be here before: an administrator's installation
# is not this test's to replace or purge.
if dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -v -q 'not-installed'; then
  skip "the package $package is installed on this machine: $(dpkg-query -W -f='${Status}' "$package")"
fi
[ ! -e "$data_dir" ] || skip "$data_dir exists on this machine"
[ ! -e /etc/default/tavrik-update ] || skip "/etc/default/tavrik-update exists on this machine"
[ ! -e "$wants" ] && [ ! -L "$wants" ] || skip "$wants exists on this machine"
made_user=yes
if getent passwd "$user" >/dev/null; then made_user=no; fi
made_group=yes
if getent group "$user" >/dev/null; then made_group=no; fi

# dpkg_run ARGS...: dpkg, waiting for a package manager elsewhere on the
# machine (another build installing its packages) to let go of the lock.
dpkg_run() {
  poll_until "$poll_deadline" dpkg_done "$@" && [ "$dpkg_status" -eq 0 ]
}
# dpkg_done ARGS...: dpkg ran and did not fail for the lock (dpkg_status).
dpkg_done() {
  dpkg_status=0
  DEBIAN_FRONTEND=noninteractive dpkg "$@" >"$work/dpkg.log" 2>&1 || dpkg_status=$?
  [ "$dpkg_status" -eq 0 ] || ! grep -q -i 'lock' "$work/dpkg.log"
}

make_scratch work
chmod 0755 "$work"
installed=no
leave_machine_as_found() {
  update_server_stop
  if [ "$installed" = yes ]; then
    dpkg_run --purge "$package" || echo "cleanup: dpkg --purge failed: $(cat "$work/dpkg.log")" >&2
  fi
  if [ "$made_user" = yes ] && getent passwd "$user" >/dev/null; then
    userdel "$user" || echo "cleanup: userdel $user failed" >&2
  fi
  if [ "$made_group" = yes ] && getent group "$user" >/dev/null; then
    groupdel "$user" || echo "cleanup: groupdel $user failed" >&2
  fi
  cleanup_scratch
}
trap leave_machine_as_found EXIT

installed=yes
dpkg_run -i "$deb" || fail "dpkg -i failed:"$'\n'"$(cat "$work/dpkg.log")"
cat "$work/dpkg.log"

# The layout as postinst leaves it.
[ "$(mode_owner "$data_dir")" = "1775 root:$user" ] || fail "$data_dir is $(mode_owner "$data_dir")"
[ "$(mode_owner "$program")" = "0755 root:root" ] || fail "$program is $(mode_owner "$program")"
[ "$(mode_owner /usr/bin/tavrik-update)" = "0755 root:root" ] ||
  fail "/usr/bin/tavrik-update is $(mode_owner /usr/bin/tavrik-update)"
[ "$(readlink "$wants")" = "$unit_dir/tavrik-update.timer" ] || fail "the timer is not enabled: $wants"
[ -e "$dsh_state/tavrik-update.timer.dsh-also" ] || fail "deb-systemd-helper keeps no state of the timer"
[ "$(getent passwd "$user" | cut -d: -f7)" = /usr/sbin/nologin ] || fail "$user can log in"

as_user=(setpriv --reuid="$user" --regid="$user" --init-groups --)
cp "$program" "$work/original"

# The service user against the executable: every way of getting rid of it or
# of changing it fails, while files of its own come and go.
printf '#!/bin/sh\necho replaced\n' >"$work/impostor"
chmod 0755 "$work/impostor"
attempts=(
  "mv -f '$program' '$data_dir/moved'"
  "rm -f '$program'"
  "cp '$work/impostor' '$data_dir/impostor' && mv -f '$data_dir/impostor' '$program'"
  "ln -f '$data_dir/impostor' '$program'"
  "cp '$work/impostor' '$program'"
  "printf x >>'$program'"
  "truncate -s 0 '$program'"
  "chmod 0777 '$program'"
  "mv -f '$data_dir' '$work/data-moved'"
)
for attempt in "${attempts[@]}"; do
  if "${as_user[@]}" sh -c "$attempt" 2>/dev/null; then
    fail "the service user could: $attempt"
  fi
  cmp -s "$program" "$work/original" || fail "the executable changed after: $attempt"
  [ "$(mode_owner "$program")" = "0755 root:root" ] || fail "the executable is $(mode_owner "$program") after: $attempt"
done
"${as_user[@]}" sh -c "cd '$data_dir' && echo a >own && mv -f own own2 && echo b >own && mv -f own own2 && rm own2" ||
  fail "the service user cannot create, replace and remove its own files in $data_dir"
rm -f "$data_dir/impostor"

# A loopback update server publishing set 1.
update_server_certs "$work" || fail "could not make the certificates"
mirror="$work/mirror"
mkdir -p "$work/set/extra" "$mirror"
printf 'extra\n' >"$work/set/extra/avvextra.dat"
printf 'names 1\n' >"$work/set/avvnames.dat"
printf 'scan 1\n' >"$work/set/avvscan.dat"
digest1=$(update_server_publish "$mirror" 1001 "$work/set") || fail "could not publish set 1001"
update_server_start "$work/server.log" "$mirror" "$port" "$work/server.pem" "$work/server.key" ||
  fail "the server did not start"
mkdir -m 1777 "$work/tmp"

# run WHO DIR ARGS...: /usr/bin/tavrik-update as WHO (root or the service
# user) from DIR with a clean environment; sets out and status.
run() {
  local who=$1 dir=$2
  shift 2
  local -a prefix=()
  [ "$who" = root ] || prefix=("${as_user[@]}")
  status=0
  out=$(cd "$dir" && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin SSL_CERT_FILE="$work/ca.pem" \
    TMPDIR="$work/tmp" "${prefix[@]}" /usr/bin/tavrik-update "$@" 2>&1) || status=$?
  printf '%s\n' "$out" | sed "s/^/  $who: /"
  echo "  exit status $status"
}
# expect_installed VERSION DIGEST: the last run installed that set.
expect_installed() {
  [ "$status" -eq 0 ] || fail "exit status $status installing $1"
  grep -q -x "Unpacking ok" <<<"$out" || fail "set $1 was not unpacked"
  ! grep -q "Exception at" <<<"$out" || fail "set $1: an error was reported"
  [ "$(cat "$data_dir/tavrik.conf")" = "$2"$'\n'"$1" ] || fail "tavrik.conf does not record set $1"
  cmp -s "$data_dir/avvscan.dat" "$work/set/avvscan.dat" || fail "avvscan.dat is not that of set $1"
  cmp -s "$data_dir/extra/avvextra.dat" "$work/set/extra/avvextra.dat" || fail "extra/avvextra.dat is missing"
}
# expect_nothing_of_root: every file in the data directory but the executable
# is the service user's.
expect_nothing_of_root() {
  local others
  others=$(find "$data_dir" -mindepth 1 ! -path "$program" \( ! -user "$user" -o ! -group "$user" \) -printf '%u:%g %p\n')
  [ -z "$others" ] || fail "files in $data_dir not the service user's:"$'\n'"$others"
}

echo "== the service user: set 1, then a rerun"
run "$user" "$cache_dir"
expect_installed 1001 "$digest1"
expect_nothing_of_root
run "$user" "$cache_dir"
[ "$status" -eq 1 ] || fail "the rerun ended with $status, expected 1"

echo "== the service user: set 2"
printf 'names 2\n' >"$work/set/avvnames.dat"
printf 'scan 2\n' >"$work/set/avvscan.dat"
digest2=$(update_server_publish "$mirror" 1002 "$work/set") || fail "could not publish set 1002"
run "$user" "$cache_dir"
expect_installed 1002 "$digest2"
expect_nothing_of_root

echo "== root, from elsewhere, with -h and without the cache directory: set 3"
printf 'names 3\n' >"$work/set/avvnames.dat"
printf 'scan 3\n' >"$work/set/avvscan.dat"
digest3=$(update_server_publish "$mirror" 1003 "$work/set") || fail "could not publish set 1003"
mkdir -m 0700 "$work/elsewhere"
rm -rf -- "$cache_dir"
run root "$work/elsewhere" -h
expect_installed 1003 "$digest3"
[ "${out##*$'\n'}" = "Usage: $program -h" ] || fail "the usage line is not 'Usage: $program -h'"
expect_nothing_of_root
[ "$(mode_owner "$cache_dir")" = "0755 $user:$user" ] || fail "root's run made $cache_dir $(mode_owner "$cache_dir")"
[ "$(mode_owner "$cache_dir/avvdat-1003.zip" | cut -d' ' -f2)" = "$user:$user" ] ||
  fail "root's run did not download into $cache_dir as $user"
only_set=$(cd "$data_dir" && ls -A | sort | xargs)
[ "$only_set" = "avvnames.dat avvscan.dat extra tavrik-update tavrik.conf" ] ||
  fail "$data_dir holds more than the set, the state and the program: $only_set"
[ -z "$(ls -A "$work/elsewhere")" ] || fail "root's run wrote into its own working directory"
run root "$work/elsewhere"
[ "$status" -eq 1 ] || fail "root's rerun ended with $status, expected 1"

echo "== the service user after root: set 4"
printf 'names 4\n' >"$work/set/avvnames.dat"
printf 'scan 4\n' >"$work/set/avvscan.dat"
digest4=$(update_server_publish "$mirror" 1004 "$work/set") || fail "could not publish set 1004"
run "$user" "$cache_dir"
expect_installed 1004 "$digest4"
expect_nothing_of_root

echo "== the run wrapper as the service starts it, from the cache: nothing new, then set 5"
status_file=/var/lib/tavrik-update-status/last-run
for dir in /var/lib/tavrik-update-status "$cache_dir"; do
  [ "$(mode_owner "$dir")" = "0755 $user:$user" ] || fail "$dir is $(mode_owner "$dir")"
done
# The metrics go to directories of the test's own: a monitored machine's
# node_exporter must not publish the test's runs.
# run_wrapper [OPTION...]: sets out and status like run.
run_wrapper() {
  status=0
  out=$(cd "$cache_dir" && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin SSL_CERT_FILE="$work/ca.pem" \
    TMPDIR="$work/tmp" "${as_user[@]}" /usr/lib/tavrik-update/tavrik-update-run --cache-dir "$cache_dir" --prune-after 3d \
    "$@" /usr/bin/tavrik-update 2>&1) || status=$?
  printf '%s\n' "$out" | sed "s/^/  wrapper: /"
  echo "  exit status $status"
}
# A metrics directory the service user may not write, root's as Debian makes
# node_exporter's: the run says so, up to the health check.
mkdir -m 0755 "$work/metrics-closed"
run_wrapper --metrics-dir "$work/metrics-closed"
[ "$status" -eq 0 ] || fail "the wrapper ended with $status when there was nothing new"
grep -q -x "outcome=nothing-new" "$status_file" || fail "the status file says: $(cat "$status_file")"
grep -q -x "warning=cannot write the metrics: cannot create a file beside $work/metrics-closed/tavrik_update.prom: Permission denied" \
  "$status_file" || fail "no warning of the metrics in the status file: $(cat "$status_file")"
health_status=0
health=$(setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/lib/tavrik-update/check_tavrik_update) ||
  health_status=$?
echo "  health check: $health"
[ "$health_status" -eq 1 ] && [[ $health == "TAVRIK_UPDATE WARNING - "*", cannot write the metrics: "* ]] ||
  fail "the health check ended with $health_status without the metrics' warning: $health"
mkdir -m 0755 "$work/metrics"
chown "$user:" "$work/metrics"
printf 'names 5\n' >"$work/set/avvnames.dat"
printf 'scan 5\n' >"$work/set/avvscan.dat"
digest5=$(update_server_publish "$mirror" 1005 "$work/set") || fail "could not publish set 1005"
run_wrapper --metrics-dir "$work/metrics"
expect_installed 1005 "$digest5"
expect_nothing_of_root
grep -q -x "outcome=installed" "$status_file" && grep -q -x "version=1005" "$status_file" ||
  fail "the status file says: $(cat "$status_file")"
! grep -q "^warning=" "$status_file" || fail "the status file says: $(cat "$status_file")"
metrics=$(cat "$work/metrics/tavrik_update.prom") || fail "no metrics file"
package_version=$(dpkg-deb -f "$deb" Version)
grep -q -x -F "tavrik_update_build_info{version=\"$package_version\"} 1" <<<"$metrics" ||
  fail "the metrics do not carry the package's version $package_version:"$'\n'"$metrics"
grep -q -x -F 'tavrik_update_runs_total{outcome="installed"} 1' <<<"$metrics" &&
  grep -q -E '^tavrik_update_signatures_size_bytes [1-9][0-9]*$' <<<"$metrics" ||
  fail "the metrics say:"$'\n'"$metrics"
[ -f "$cache_dir/avvdat-1005.zip" ] && [ ! -e "$data_dir/avvdat-1005.zip" ] ||
  fail "the archive was not downloaded into $cache_dir alone"
health_status=0
health=$(setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/lib/tavrik-update/check_tavrik_update) ||
  health_status=$?
echo "  health check: $health"
[ "$health_status" -eq 0 ] && [[ $health == "TAVRIK_UPDATE OK - version 1005, set "* ]] ||
  fail "the health check as another user ended with $health_status: $health"
# What the failure unit starts: its line for the journal comes first (no
# mail here without a mail transfer agent).
report=$(/usr/lib/tavrik-update/tavrik-update-failure tavrik-update.service 2>&1) ||
  fail "the failure report ended with $?: $report"
echo "  failure report: ${report%%$'\n'*}"
[[ ${report%%$'\n'*} == "<3>tavrik-update.service failed on $(uname -n): TAVRIK_UPDATE OK - version 1005, set "* ]] ||
  fail "the failure report says: $report"

cmp -s "$program" "$work/original" || fail "the executable changed"
changed=$(dpkg --verify "$package" 2>&1) || fail "dpkg --verify failed: $changed"
[ -z "$changed" ] || fail "dpkg --verify reports changed files:"$'\n'"$changed"

echo "== a timer the administrator disabled stays so"
rm "$wants"  # what systemctl disable leaves on disk
dpkg_run -i "$deb" || fail "installing again failed:"$'\n'"$(cat "$work/dpkg.log")"
[ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "installing again enabled the disabled timer"
[ -f "$data_dir/tavrik.conf" ] || fail "installing again lost the state file"
[ "$(mode_owner "$data_dir")" = "1775 root:$user" ] || fail "$data_dir is $(mode_owner "$data_dir") after installing again"

echo "== the site's settings: an edit survives installing again and reaches root's runs"
settings=/etc/default/tavrik-update
printf 'TAVRIK_UPDATE_VERIFY_MD5=yes\n' >>"$settings"
cp "$settings" "$work/settings"
dpkg_run -i "$deb" || fail "installing again failed:"$'\n'"$(cat "$work/dpkg.log")"
cmp -s "$settings" "$work/settings" || fail "installing again changed $settings:"$'\n'"$(cat "$settings")"
# Set 6 with another set's archive in its place: the check, on only through
# the file, refuses it.
printf 'scan 6\n' >"$work/set/avvscan.dat"
digest6=$(update_server_publish "$mirror" 1006 "$work/set") || fail "could not publish set 1006"
files="$mirror/products/commonupdater2/files"
cp "$files/avvdat-1005.zip" "$files/avvdat-1006.zip"
run root "$work/elsewhere"
[ "$status" -eq 0 ] && grep -q -F "Refusing to install \"avvdat-1006.zip\": its MD5 is $(md5sum <"$files/avvdat-1005.zip" | cut -d' ' -f1), the index gives $digest6." <<<"$out" ||
  fail "root's run did not refuse the substituted archive"
[ "$(cat "$data_dir/tavrik.conf")" = "$digest5"$'\n'1005 ] || fail "the refused set changed tavrik.conf"

echo "== purge"
update_server_stop
dpkg_run --purge "$package" || fail "dpkg --purge failed:"$'\n'"$(cat "$work/dpkg.log")"
installed=no
cat "$work/dpkg.log"
! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -v -q 'not-installed' ||
  fail "dpkg still knows the package: $(dpkg-query -W -f='${Status}' "$package")"
for path in "$data_dir" /usr/bin/tavrik-update "$unit_dir/tavrik-update.service" "$unit_dir/tavrik-update.timer" \
  /usr/lib/tavrik-update /var/lib/tavrik-update-status /var/cache/tavrik-update /etc/default/tavrik-update; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after purge"
done
left=$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
  /var/lib/systemd/deb-systemd-helper-masked -name '*tavrik-update*' 2>/dev/null || true)
[ -z "$left" ] || fail "the units' enablement is left after purge:"$'\n'"$left"
echo "installed package checked and purged"

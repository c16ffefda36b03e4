#!/usr/bin/env bash
# The package under a real systemd: a container booted with systemd as its
# PID 1 (container.sh), the package built from this tree installed with
# dpkg, and an HTTPS mirror on the container's loopback whose CA is in the
# container's trust store. Checked:
# - dpkg -i enables and starts the timer, which list-timers shows; made to
#   fire every few seconds by a drop-in, it starts the service, which
#   installs the published set;
# - systemctl start installs the next set, a second start finds nothing new,
#   neither leaves the unit failed, and the health check says OK;
# - with the server stopped, with a corrupt archive, and with a hostile
#   server whose archive name in the index, or its member's name in the
#   archive, carries a NUL, control bytes and "<0>": the unit fails, the
#   failure unit (enabled as README says) logs at err and mails root through
#   a stand-in sendmail, `journalctl -p err` shows the failure and no
#   progress line, `-p info` the progress lines, and every journal entry of
#   a run is a progress line at info or part of the failure at err;
# - systemd makes the cache and status directories again, the service
#   user's, after they were removed; the archive lands in the cache, and the
#   data directory holds only the set, the state file and the program;
# - with SystemCallErrorNumber=kill (a call outside the filter kills the
#   process with SIGSYS instead of failing with EPERM, as a transient unit
#   shows first) the installation, the run with nothing new and the failed
#   runs end as they do without it;
# - with a mirror named only in /etc/default/tavrik-update, its CA named
#   there too and the download check on, the server built into the package
#   stopped: the service installs from that mirror and so does root's run of
#   /usr/bin/tavrik-update by hand, with an empty environment; installing
#   the package again keeps the edited file, which the next run still uses;
# - the timer is scheduled every four hours with up to an hour's delay;
# - a failed run starts the retry timer, which starts the service again
#   (made quick by a drop-in), three times and no more (start-limit-hit),
#   and the failure unit reports every failed run;
# - with README's drop-in, the --on-installed command runs inside the
#   sandbox after an installation, with the versions and the data directory,
#   and not after nothing new; the path unit on tavrik.conf fires after the
#   installation and not after nothing new;
# - dpkg -r leaves the timers inactive and the settings file as it was,
#   dpkg -P removes the enablement, every directory of the program's data
#   and the settings file.
# Where the container cannot boot, the test fails and shows why. The checks
# of a run's journal entries are all made and reported together at the end.
# Usage: units_test.sh DEB_DIR STATE_DIR PORT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../packaging/lib.sh"
. "$here/../support/update_server.sh"
. "$here/container.sh"

[ "$(id -u)" -eq 0 ] || skip "not root: cannot boot a container"
container_private_mounts "$0" "$@"

deb=$(find "$1" -maxdepth 1 -name '*.deb' | head -n 1)
state_dir=$2
port=$3
[ -n "$deb" ] || fail "no package in $1"
for tool in dpkg-deb openssl zip md5sum python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/lib.sh installs it)"
done
# The machine powers itself off after this many seconds, whatever the test
# does; a whole run takes well under a minute.
lifetime=420
service=tavrik-update.service
timer=tavrik-update.timer
failure_unit=tavrik-update-failure@$service.service
data_dir=/var/lib/tavrik-update
cache_dir=/var/cache/tavrik-update
status_dir=/var/lib/tavrik-update-status
user=tavrik-update
mail_dir=/var/spool/stand-in-mail
base=/srv/mirror/products/commonupdater2

container_init "$state_dir"
# A teardown that leaves something behind fails the test.
finish() {
  local status=$?
  container_teardown || status=1
  cleanup_scratch
  exit "$status"
}
trap finish EXIT

# The root holds what the package depends on (dpkg -i installs no
# dependency), the mirror's Python and the trust store's tools.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/:any//' -e 's/ //g')
# shellcheck disable=SC2086 # one package a word
container_ensure_root python3 ca-certificates $depends
container_boot "$lifetime"
# The container's files, seen from here.
root=$container_merged
host=$(in_container hostname)
echo "container $container_name booted (its PID 1 is $container_pid here)"

ctl() { in_container systemctl --no-pager "$@"; }
# prop UNIT PROPERTY: one property of a unit.
prop() { ctl show -p "$2" --value "$1"; }
# wait_until WHAT SECONDS COMMAND...: polls COMMAND until it succeeds; each
# poll enters the container.
poll_interval=0.2
wait_until() {
  local what=$1 seconds=$2
  shift 2
  poll_until "$seconds" quietly "$@" || fail "waited $seconds s in vain for $what"
}
quietly() { "$@" >/dev/null 2>&1; }
# unit_done UNIT OLD_INVOCATION: UNIT has run since OLD_INVOCATION and ended.
unit_done() {
  local id
  id=$(prop "$1" InvocationID)
  [ -n "$id" ] && [ "$id" != "$2" ] && [[ $(prop "$1" ActiveState) == @(inactive|failed) ]]
}
# entries INVOCATION: every line the run with that invocation id wrote, as
# "PRIORITY<tab>MESSAGE" (journal_entries.py), once journald has them all.
entries() {
  in_container journalctl --sync
  in_container journalctl -o json --no-pager "_SYSTEMD_INVOCATION_ID=$1" _TRANSPORT=stdout |
    python3 "$here/journal_entries.py"
}
# journal INVOCATION ARGS...: journalctl's own view of those lines.
journal() {
  local id=$1
  shift
  in_container journalctl --no-pager -q -o cat "_SYSTEMD_INVOCATION_ID=$id" _TRANSPORT=stdout "$@"
}
state_file() { cat "$root$data_dir/tavrik.conf" 2>/dev/null || true; }
status_file() { cat "$root$status_dir/last-run" 2>/dev/null || true; }
status_field() { status_file | sed -n "s/^$1=//p"; }

# Findings about journal entries are gathered, so that one run shows them all.
findings=()
finding() {
  echo "FINDING: $*" >&2
  findings+=("$*")
}

# logged RUN TEXT: an entry of the run RUN holds TEXT.
logged() { entries "$1" | grep -q -F -- "$2"; }

# check_journal CASE RUN OUTCOME LAST: the entries of the run RUN, once its
# last line, which holds LAST, has reached the journal. Its first
# (the banner) and its progress lines are at info, a failed run's report and
# the wrapper's line on it at err (OUTCOME failed), a run that succeeded has
# nothing at err, and nothing is at any other priority, whatever bytes the
# report holds. `journalctl -p err` shows the failure and no progress line,
# `-p info` every progress line.
progress_lines=("Update checked!" "An update is available, downloading, please be patient"
  "Update downloaded" "Unpacking ok")
check_journal() {
  local case=$1 run=$2 outcome=$3 last=$4 listing priority message banner='' shown=()
  wait_until "$case: the journal to show '$last'" 60 logged "$run" "$last"
  listing=$(entries "$run")
  printf '%s\n' "$listing" | sed 's/^/    /'
  while IFS=$'\t' read -r priority message; do
    if [ -z "$banner" ]; then
      banner=$message
      [ "$priority" = 6 ] || finding "$case: the banner is at priority $priority: $message"
      shown+=("$message")
    elif printf '%s\n' "${progress_lines[@]}" | grep -q -x -F -- "$message"; then
      [ "$priority" = 6 ] || finding "$case: a progress line is at priority $priority: $message"
      shown+=("$message")
    elif [ "$priority" != 3 ] || [ "$outcome" != failed ]; then
      finding "$case: an entry at priority $priority: $message"
    fi
  done <<<"$listing"
  local err info line
  err=$(journal "$run" -p err)
  info=$(journal "$run" -p info)
  if [ "$outcome" = failed ]; then
    grep -q -F "tavrik-update-run: the run failed" <<<"$err" ||
      finding "$case: journalctl -p err does not show the failure:"$'\n'"$err"
  else
    [ -z "$err" ] || finding "$case: journalctl -p err shows:"$'\n'"$err"
  fi
  for line in "${shown[@]}"; do
    grep -q -x -F -- "$line" <<<"$info" || finding "$case: journalctl -p info does not show '$line'"
    ! grep -q -x -F -- "$line" <<<"$err" || finding "$case: journalctl -p err shows '$line'"
  done
}

echo "== dpkg -i enables and starts the timer"
cp "$deb" "$root/var/tmp/tavrik-update.deb"
out=$(in_container dpkg -i /var/tmp/tavrik-update.deb 2>&1) || fail "dpkg -i failed:"$'\n'"$out"
[ "$(ctl is-enabled "$timer")" = enabled ] || fail "the timer is $(ctl is-enabled "$timer") after dpkg -i"
[ "$(ctl is-active "$timer")" = active ] || fail "the timer is $(ctl is-active "$timer") after dpkg -i"
calendar=$(prop "$timer" TimersCalendar)
delay=$(prop "$timer" RandomizedDelayUSec)
echo "  schedule: $calendar, random delay $delay"
[[ $calendar == *"OnCalendar=*-*-* 00/4:00:00"* ]] && [ "$delay" = 1h ] ||
  fail "the timer's schedule is $calendar with a delay of $delay"
timers=$(ctl list-timers --all "$timer")
grep -q -F "$timer" <<<"$timers" && grep -q -F "$service" <<<"$timers" ||
  fail "list-timers does not show the timer and its service:"$'\n'"$timers"
printf '%s\n' "$timers" | sed 's/^/  /'

echo "== the mirror: HTTPS on the container's loopback, its CA in the trust store"
make_scratch work
update_server_certs "$work" || fail "could not make the certificates"
mkdir -p "$root/srv/tls" "$root/usr/local/share/ca-certificates" "$root/srv/mirror"
cp "$work/server.pem" "$work/server.key" "$here/../support/update_server.py" "$root/srv/tls/"
cp "$work/ca.pem" "$root/usr/local/share/ca-certificates/tavrik-test-ca.crt"
out=$(in_container update-ca-certificates 2>&1) || fail "update-ca-certificates failed:"$'\n'"$out"
mirror_ready() {
  journal "$(prop tavrik-test-mirror.service InvocationID)" | grep -q -x -E 'ready [0-9]+'
}
start_mirror() {
  ctl reset-failed tavrik-test-mirror.service 2>/dev/null || true
  in_container systemd-run --quiet --unit=tavrik-test-mirror --property=Type=exec \
    python3 /srv/tls/update_server.py /srv/mirror "$port" /srv/tls/server.pem /srv/tls/server.key ||
    fail "cannot start the mirror"
  wait_until "the mirror to listen" 60 mirror_ready
}
start_mirror
mkdir -p "$work/set/extra"
# publish VERSION [MIRROR]: set VERSION on the mirror (the container's
# directory MIRROR, /srv/mirror unless given); sets digest.
publish() {
  printf 'names %s\n' "$1" >"$work/set/avvnames.dat"
  printf 'scan %s\n' "$1" >"$work/set/avvscan.dat"
  printf 'extra %s\n' "$1" >"$work/set/extra/avvextra.dat"
  digest=$(update_server_publish "$root${2:-/srv/mirror}" "$1" "$work/set") ||
    fail "could not publish set $1"
}
# expect_installed VERSION: the state and the files are those of that set.
expect_installed() {
  [ "$(state_file)" = "$digest"$'\n'"$1" ] || fail "tavrik.conf does not record set $1: $(state_file)"
  cmp -s "$root$data_dir/avvscan.dat" "$work/set/avvscan.dat" || fail "avvscan.dat is not that of set $1"
  cmp -s "$root$data_dir/extra/avvextra.dat" "$work/set/extra/avvextra.dat" ||
    fail "extra/avvextra.dat is not that of set $1"
}

echo "== the timer, made to fire every 2 s, starts the service, which installs"
publish 1001
mkdir -p "$root/etc/systemd/system/$timer.d"
printf '[Timer]\nOnCalendar=\nOnCalendar=*:*:0/2\nRandomizedDelaySec=0\nAccuracySec=1s\n' \
  >"$root/etc/systemd/system/$timer.d/often.conf"
ctl daemon-reload
ctl restart "$timer"
wait_until "a run started by the timer to install set 1001" 120 \
  grep -q -x 1001 "$root$data_dir/tavrik.conf"
rm "$root/etc/systemd/system/$timer.d/often.conf"
ctl daemon-reload
ctl restart "$timer"
expect_installed 1001
[[ $(prop "$timer" LastTriggerUSec) != @(|n/a|0) ]] || fail "the timer has never triggered"
unit_inactive() { [ "$(ctl is-active "$service")" = inactive ]; }
wait_until "the timer's last run to end" 60 unit_inactive

# start CASE LAST: systemctl start, which must succeed with the program's
# last line LAST; sets run.
start() {
  ctl start "$service" || fail "$1: systemctl start failed:"$'\n'"$(ctl status "$service" 2>&1)"
  run=$(prop "$service" InvocationID)
  ! ctl is-failed --quiet "$service" || fail "$1: the unit is failed"
  check_journal "$1" "$run" succeeded "$2"
}

echo "== systemctl start installs, a second start finds nothing new"
publish 1002
start "installation" "Unpacking ok"
expect_installed 1002
[ "$(status_field outcome)" = installed ] || fail "the status file says:"$'\n'"$(status_file)"
start "nothing new" "Update checked!"
[ "$(status_field outcome)" = nothing-new ] || fail "the status file says:"$'\n'"$(status_file)"
health=$(in_container setpriv --reuid=nobody --regid=nogroup --clear-groups \
  /usr/lib/tavrik-update/check_tavrik_update) || fail "the health check ended with $?: $health"
echo "  health check: $health"
[[ $health == "TAVRIK_UPDATE OK - version 1002, set "* ]] || fail "the health check says: $health"

echo "== failed runs"
# The failure report as README enables it, and a stand-in for a mail
# transfer agent that keeps each message as a file in a spool directory that
# any user may write, as a real one's is, and that the failure unit may
# write whatever its sandbox.
mkdir -p "$root/etc/systemd/system/$service.d" "$root/etc/systemd/system/tavrik-update-failure@.service.d"
printf '[Unit]\nOnFailure=tavrik-update-failure@%%n.service\n' \
  >"$root/etc/systemd/system/$service.d/on-failure.conf"
printf '[Service]\nReadWritePaths=%s\n' "$mail_dir" \
  >"$root/etc/systemd/system/tavrik-update-failure@.service.d/stand-in-mail.conf"
mkdir "$root$mail_dir"
chmod 1777 "$root$mail_dir"
printf '%s\n' '#!/bin/sh' '# A stand-in for a mail transfer agent: keeps the message it is given.' \
  '[ "$1" = -t ] || exit 64' "file=\$(mktemp $mail_dir/mail.XXXXXX) && cat >\"\$file\"" \
  >"$root/usr/sbin/sendmail"
chmod 0755 "$root/usr/sbin/sendmail"
ctl daemon-reload

# failed_run CASE [DETAIL]: a run that must fail with an error report, whose
# status file's detail matches the pattern DETAIL ("error report" when not
# given); the failure unit must then report it at err and mail root.
failed_run() {
  local case=$1 detail=${2:-error report} mails
  failure_before=$(prop "$failure_unit" InvocationID)
  mails=$(find "$root$mail_dir" -type f | wc -l)
  ctl reset-failed "$service" "$failure_unit" 2>/dev/null || true
  ! ctl start "$service" 2>/dev/null || fail "$case: systemctl start succeeded"
  run=$(prop "$service" InvocationID)
  [ "$(ctl is-failed "$service")" = failed ] || fail "$case: the unit is $(ctl is-failed "$service")"
  # shellcheck disable=SC2053 # the detail is a pattern
  [ "$(status_field outcome)" = failed ] && [[ $(status_field detail) == $detail ]] ||
    fail "$case: the status file says:"$'\n'"$(status_file)"
  check_journal "$case" "$run" failed "tavrik-update-run: the run failed"
  wait_until "$case: the failure unit to run" 60 failure_unit_ran
  [ "$(prop "$failure_unit" Result)" = success ] ||
    fail "$case: the failure unit ended with $(prop "$failure_unit" Result)"
  local report reporter
  reporter=$(prop "$failure_unit" InvocationID)
  wait_until "$case: the failure unit's line in the journal" 60 logged "$reporter" "$service failed on"
  report=$(entries "$reporter")
  echo "  failure unit: $report"
  grep -q -P "^3\t\Q$service failed on $host: TAVRIK_UPDATE \E" <<<"$report" ||
    fail "$case: the failure unit did not log its line at err:"$'\n'"$report"
  ! grep -q -v -P '^3\t' <<<"$report" || finding "$case: the failure unit logged at another priority than err"
  [ "$(find "$root$mail_dir" -type f | wc -l)" -eq $((mails + 1)) ] ||
    fail "$case: the stand-in sendmail did not get exactly one mail"
  local mail
  mail=$(ls -t "$root$mail_dir"/mail.* | head -n 1)
  grep -q -x "To: root" "$mail" && grep -q -x -F "Subject: $service failed on $host" "$mail" &&
    grep -q -F "tavrik-update-run: the run failed" "$mail" ||
    fail "$case: the mail to root is:"$'\n'"$(cat "$mail")"
}
failure_unit_ran() { unit_done "$failure_unit" "$failure_before"; }

# failure_cases: the server stopped, a corrupt archive, a hostile server.
failure_cases() {
  echo "-- the server stopped"
  ctl stop tavrik-test-mirror.service
  # The wrapper names the cause the program gave on its diagnostics channel.
  failed_run "server stopped" \
    "the index could not be fetched from https://*/avvdat.ini: connect: Connection refused"
  start_mirror
  echo "-- a corrupt archive"
  publish "$1"
  truncate -s 100 "$root$base/files/avvdat-$1.zip"
  failed_run "corrupt archive"
  # A server's text in a report, with a NUL, which ends a journal entry, and
  # "<0>" after it, which would then begin the next one at emerg: once in
  # the index's file name, once in the name of the archive's only member.
  echo "-- a hostile index"
  printf '[AVV-ZIP]\nMD5=0123456789abcdef0123456789abcdef\nDATVersion=%s\nFileName=%s\nFilePath=/files/\n' \
    "$1" $'avvdat-\x01<0>emerg\x1b[2J.zip' >"$root$base/avvdat.ini"
  # printf cannot pass a NUL in an argument: the name gets one here.
  sed -i 's/<0>emerg/\x00<0>emerg/' "$root$base/avvdat.ini"
  failed_run "hostile index"
  echo "-- a hostile archive"
  mkdir -p "$work/hostile"
  printf 'scan\n' >"$work/hostile/avvscan-XXXXXXXXXXXXXX.dat"
  update_server_publish "$root/srv/mirror" "$1" "$work/hostile" >/dev/null ||
    fail "could not publish the hostile set"
  # zip takes no such name: it goes into the local and the central header.
  python3 - "$root$base/files/avvdat-$1.zip" <<'EOF'
import sys
path, name = sys.argv[1], b"\x01\n<0>emerg\x00<1>"
data = open(path, "rb").read()
placeholder = b"X" * len(name)
assert data.count(placeholder) == 2, "the placeholder is not in both headers"
open(path, "wb").write(data.replace(placeholder, name))
EOF
  failed_run "hostile archive"
}
failure_cases 1003

echo "== systemd makes the cache and status directories again, the service user's"
in_container rm -rf "$cache_dir" "$status_dir"
publish 1004
start "installation into removed directories" "Unpacking ok"
expect_installed 1004
for dir in "$cache_dir" "$status_dir"; do
  owner=$(in_container stat -c '%U:%G %a' "$dir")
  [ "$owner" = "$user:$user 755" ] || fail "$dir is $owner"
done
[ -f "$root$cache_dir/avvdat-1004.zip" ] || fail "the archive is not in the cache: $(ls -A "$root$cache_dir")"
# expect_only_set: the data directory holds the set, the state and the program.
expect_only_set() {
  local found
  found=$(cd "$root$data_dir" && find . -mindepth 1 | sort | paste -s -d' ' -)
  [ "$found" = "./avvnames.dat ./avvscan.dat ./extra ./extra/avvextra.dat ./tavrik-update ./tavrik.conf" ] ||
    fail "the data directory holds: $found"
}
expect_only_set

echo "== a failed run is tried again, three times"
retry=tavrik-update-retry.timer
[ "$(ctl is-active "$retry")" = active ] || fail "after the failed runs the retry timer is $(ctl is-active "$retry")"
next=$(prop "$retry" NextElapseUSecMonotonic)
echo "  retry timer active, next elapse (monotonic): $next"
# Quick retries; the runs fail on a stopped server. The start limit counts
# from a reset.
mkdir -p "$root/etc/systemd/system/$retry.d"
printf '[Timer]\nOnActiveSec=\nOnActiveSec=4s\nAccuracySec=1s\n' >"$root/etc/systemd/system/$retry.d/quick.conf"
ctl daemon-reload
ctl stop "$retry"
ctl reset-failed "$retry" "$service" "$failure_unit" 2>/dev/null || true
ctl stop tavrik-test-mirror.service
mails=$(find "$root$mail_dir" -type f | wc -l)
since=$(in_container date +%s)
! ctl start "$service" 2>/dev/null || fail "a run against the stopped server succeeded"
retry_gave_up() { [ "$(prop "$retry" Result)" = start-limit-hit ]; }
poll_until 120 quietly retry_gave_up ||
  fail "waited in vain for the retry timer to reach its start limit:"$'\n'"$(ctl status "$retry" "$service" 2>&1 | tail -n 30)"
four_mails() { [ "$(find "$root$mail_dir" -type f | wc -l)" -ge $((mails + 4)) ]; }
wait_until "a failure report for each of the four runs" 60 four_mails
unit_settled() { [[ $(ctl is-active "$service") == @(inactive|failed) ]]; }
wait_until "the last retry to end" 60 unit_settled
in_container journalctl --sync
runs=$(in_container journalctl --no-pager -q -o cat -u "$service" --since "@$since" |
  grep -c -x "tavrik-update-run: the run failed: the index could not be fetched from https://.*/avvdat\.ini: connect: Connection refused" || true)
reports=$(($(find "$root$mail_dir" -type f | wc -l) - mails))
echo "  failed runs: $runs, failure reports: $reports"
[ "$runs" -eq 4 ] && [ "$reports" -eq 4 ] ||
  fail "not four runs (one and three retries), each reported: $runs runs, $reports reports"
rm -r "$root/etc/systemd/system/$retry.d"
ctl daemon-reload
ctl reset-failed "$retry" "$service" "$failure_unit" 2>/dev/null || true
start_mirror

echo "== after an installation: --on-installed in the sandbox, and the path unit"
examples=$root/usr/share/doc/tavrik-update/examples
sed 's|--on-installed "systemctl reload scanner.service"|--on-installed "printenv TAVRIK_UPDATE_NEW_VERSION TAVRIK_UPDATE_PREVIOUS_VERSION TAVRIK_UPDATE_DATA_DIR >>on-installed"|' \
  "$examples/tavrik-update-on-installed.conf" >"$root/etc/systemd/system/$service.d/on-installed.conf"
grep -q printenv "$root/etc/systemd/system/$service.d/on-installed.conf" ||
  fail "the example drop-in does not run the scanner's reload through --on-installed"
cp "$examples/tavrik-update-installed.path" "$root/etc/systemd/system/"
sed 's|^ExecStart=.*|ExecStart=/bin/sh -c "echo fired >>/var/tmp/tavrik-installed"|' \
  "$examples/tavrik-update-installed.service" >"$root/etc/systemd/system/tavrik-update-installed.service"
ctl daemon-reload
ctl enable --now tavrik-update-installed.path 2>/dev/null || fail "cannot enable the path unit"
publish 1100
start "installation with --on-installed" "Unpacking ok"
expect_installed 1100
[ "$(cat "$root$cache_dir/on-installed")" = "1100"$'\n'"1004"$'\n'"$data_dir" ] ||
  fail "the --on-installed command saw: $(cat "$root$cache_dir/on-installed" 2>&1)"
fired() { [ "$(in_container cat /var/tmp/tavrik-installed 2>/dev/null)" = fired ]; }
wait_until "the path unit to start its service after the installation" 60 fired
start "nothing new with --on-installed" "Update checked!"
[ "$(wc -l <"$root$cache_dir/on-installed")" -eq 3 ] ||
  fail "the --on-installed command ran after nothing new: $(cat "$root$cache_dir/on-installed")"
ctl disable --now tavrik-update-installed.path 2>/dev/null
rm "$root/etc/systemd/system/$service.d/on-installed.conf" "$root$cache_dir/on-installed" \
  "$root/etc/systemd/system/tavrik-update-installed.path" \
  "$root/etc/systemd/system/tavrik-update-installed.service"
fired || fail "the path unit fired again after nothing new: $(in_container cat /var/tmp/tavrik-installed)"
ctl daemon-reload

echo "== SystemCallErrorNumber=kill: no run meets a call outside the filter"
# That the container's systemd installs such filters at all: chroot, a call
# of @privileged, kills with SIGSYS (31).
in_container systemd-run --quiet --service-type=oneshot --unit=tavrik-test-sigsys \
  -p SystemCallFilter=~@privileged -p SystemCallErrorNumber=kill /usr/sbin/chroot / /bin/true \
  2>/dev/null || true
[ "$(prop tavrik-test-sigsys.service ExecMainStatus)" = 31 ] ||
  fail "a filtered call did not kill with SIGSYS: $(ctl show -p Result -p ExecMainCode -p ExecMainStatus tavrik-test-sigsys.service | paste -s -d' ')"
ctl reset-failed tavrik-test-sigsys.service 2>/dev/null || true
eperm=$(prop "$service" SystemCallErrorNumber)
printf '[Service]\nSystemCallErrorNumber=kill\n' >"$root/etc/systemd/system/$service.d/kill.conf"
ctl daemon-reload
errno=$(prop "$service" SystemCallErrorNumber)
echo "  SystemCallErrorNumber: $eperm without the drop-in, $errno with it"
[ "$errno" != "$eperm" ] || fail "the drop-in did not take: SystemCallErrorNumber=$errno"
publish 1005
start "installation, kill" "Unpacking ok"
expect_installed 1005
start "nothing new, kill" "Update checked!"
failure_cases 1006
rm "$root/etc/systemd/system/$service.d/kill.conf"
expect_only_set

echo "== a mirror named only in the site's settings, for the service and root's runs"
# Another server on another port, with a certificate of a CA that is not in
# the trust store; the package's own server is stopped, so a run that used
# the built-in URL would fail.
ctl daemon-reload
settings=/etc/default/tavrik-update
site_port=$((port + 1))
mkdir -p "$work/site" "$root/srv/site-mirror" "$root/srv/site-tls"
update_server_certs "$work/site" || fail "could not make the site mirror's certificates"
cp "$work/site/server.pem" "$work/site/server.key" "$root/srv/site-tls/"
cp "$work/site/ca.pem" "$root/etc/ssl/site-mirror-ca.pem"
chmod 0644 "$root/etc/ssl/site-mirror-ca.pem"
ctl stop tavrik-test-mirror.service
in_container systemd-run --quiet --unit=tavrik-test-site-mirror --property=Type=exec \
  python3 /srv/tls/update_server.py /srv/site-mirror "$site_port" /srv/site-tls/server.pem \
  /srv/site-tls/server.key || fail "cannot start the site's mirror"
site_mirror_ready() {
  journal "$(prop tavrik-test-site-mirror.service InvocationID)" | grep -q -x -E 'ready [0-9]+'
}
wait_until "the site's mirror to listen" 60 site_mirror_ready
grep -q -x "#TAVRIK_UPDATE_BASE_URL=" "$root$settings" ||
  fail "the shipped $settings is:"$'\n'"$(cat "$root$settings")"
printf '%s\n' "TAVRIK_UPDATE_BASE_URL=https://localhost:$site_port/products/commonupdater2" \
  SSL_CERT_FILE=/etc/ssl/site-mirror-ca.pem TAVRIK_UPDATE_VERIFY_MD5=yes >>"$root$settings"
cp "$root$settings" "$work/settings"
publish 2001 /srv/site-mirror
start "the service, the site's mirror" "Unpacking ok"
expect_installed 2001
publish 2002 /srv/site-mirror
out=$(in_container sh -c 'cd / && /usr/bin/tavrik-update' 2>&1) || fail "root's run ended with $?:"$'\n'"$out"
printf '%s\n' "$out" | sed 's/^/  root: /'
[ "${out##*$'\n'}" = "Unpacking ok" ] || fail "root's run did not install from the site's mirror"
expect_installed 2002
out=$(in_container dpkg -i /var/tmp/tavrik-update.deb 2>&1) || fail "installing again failed:"$'\n'"$out"
cmp -s "$root$settings" "$work/settings" ||
  fail "installing again changed $settings:"$'\n'"$(cat "$root$settings")"
publish 2003 /srv/site-mirror
start "the service after installing again" "Unpacking ok"
expect_installed 2003
ctl stop tavrik-test-site-mirror.service

echo "== dpkg -r leaves the timer inactive"
# The test's own drop-ins go first; the package removes what it made.
rm -rf "$root/etc/systemd/system/$service.d" "$root/etc/systemd/system/$timer.d" \
  "$root/etc/systemd/system/tavrik-update-failure@.service.d"
ctl daemon-reload
out=$(in_container dpkg -r tavrik-update 2>&1) || fail "dpkg -r failed:"$'\n'"$out"
for unit in "$timer" tavrik-update-retry.timer; do
  active=$(ctl is-active "$unit" || true)
  [[ $active == @(inactive|failed) ]] || fail "$unit is $active after dpkg -r"
done
! ctl list-timers | grep -q -F "$timer" || fail "list-timers shows the timer active after dpkg -r"
cmp -s "$root$settings" "$work/settings" || fail "dpkg -r changed $settings"

echo "== dpkg -P removes the enablement and the data"
out=$(in_container dpkg -P tavrik-update 2>&1) || fail "dpkg -P failed:"$'\n'"$out"
for dir in "$data_dir" "$cache_dir" "$status_dir"; do
  [ ! -e "$root$dir" ] || fail "$dir is left after purge: $(ls -A "$root$dir")"
done
[ ! -e "$root$settings" ] || fail "$settings is left after purge"
# The enablement: links in /etc/systemd and deb-systemd-helper's records
# (systemd's own record of the timer's last run, in /var/lib/systemd/timers,
# is systemd's to keep).
left=$(cd "$root" && find etc/systemd var/lib/systemd/deb-systemd-helper-* -name '*tavrik-update*' 2>/dev/null || true)
[ -z "$left" ] || fail "left after purge:"$'\n'"$left"

if [ ${#findings[@]} -gt 0 ]; then
  fail "the journal entries of ${#findings[@]} checks:"$'\n'"$(printf '  %s\n' "${findings[@]}")"
fi
echo "the package works under systemd"

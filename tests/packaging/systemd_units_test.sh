#!/usr/bin/env bash
# systemd-analyze verify accepts the service, the timers and the failure
# report (enabled for the service as the README says) as installed, the
# examples that reload a scanner (the --on-installed drop-in, the path unit
# and its service) and the mirror's relay example (which starts socat, where
# it is installed), with no warning at all (it reports unknown keys and bad
# values but still ends with 0), and finds the manual page they refer to;
# systemd-analyze security rates the service's exposure no higher than it is
# now. The schedule is every four hours with up to an hour's random delay,
# and a failed run starts the retry timer: once, 30 minutes later, at most
# three times in three hours.
# Usage: systemd_units_test.sh BUILD_DIR UNIT_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"

build=$1
unit_dir=$2
# The exposure systemd-analyze security gives the service today; raise it only
# for a reason the unit explains.
exposure_limit=1.1
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed; units not verified"

make_scratch work
DESTDIR="$work/root" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  fail "cmake --install failed:"$'\n'"$(cat "$work/install.log")"

# verify checks that ExecStart names an executable, so the units point into
# the scratch root here; everything else stays as installed.
mkdir "$work/units"
examples=$work/root/usr/share/doc/tavrik-update/examples
for unit in tavrik-update.service tavrik-update.timer tavrik-update-retry.timer \
  tavrik-update-failure@.service "$examples/tavrik-update-installed.path" \
  "$examples/tavrik-update-installed.service"; do
  [[ $unit == /* ]] || unit=$work/root$unit_dir/$unit
  sed "s|^ExecStart=/usr/|ExecStart=$work/root/usr/|" "$unit" >"$work/units/${unit##*/}"
done
grep -q -x -F "ExecStart=$work/root/usr/lib/tavrik-update/tavrik-update-run --cache-dir /var/cache/tavrik-update --prune-after 3d /usr/bin/tavrik-update" \
  "$work/units/tavrik-update.service" ||
  fail "the installed service does not start /usr/bin/tavrik-update through the run wrapper"
# The failure report as an administrator enables it: a drop-in naming an
# instance of the template.
mkdir "$work/units/tavrik-update.service.d"
printf '[Unit]\nOnFailure=tavrik-update-failure@%%n.service\n' \
  >"$work/units/tavrik-update.service.d/on-failure.conf"
# The scanner's reload through the wrapper, as the example's drop-in has it.
sed "s|^ExecStart=/usr/|ExecStart=$work/root/usr/|" "$examples/tavrik-update-on-installed.conf" \
  >"$work/units/tavrik-update.service.d/on-installed.conf"
cp "$work/units/tavrik-update-failure@.service" \
  "$work/units/tavrik-update-failure@tavrik-update.service.service"

units=("$work/units/tavrik-update.service" "$work/units/tavrik-update.timer"
  "$work/units/tavrik-update-retry.timer"
  "$work/units/tavrik-update-failure@tavrik-update.service.service"
  "$work/units/tavrik-update-installed.path" "$work/units/tavrik-update-installed.service")
if [ -x /usr/bin/socat ]; then
  cp "$work/root/usr/share/doc/tavrik-update/examples/tavrik-update-mirror-relay.service" "$work/units/"
  units+=("$work/units/tavrik-update-mirror-relay.service")
fi

status=0
output=$(cd "$work/units" && MANPATH="$work/root/usr/share/man" SYSTEMD_UNIT_PATH="$work/units:" \
  systemd-analyze verify "${units[@]}" 2>&1) ||
  status=$?
[ "$status" -eq 0 ] && [ -z "$output" ] ||
  fail "systemd-analyze verify (exit status $status):"$'\n'"$output"

# The schedule: six runs a day, each up to an hour late.
timer=$work/units/tavrik-update.timer
[ "$(sed -n 's/^OnCalendar=//p' "$timer")" = "*-*-* 00/4:00:00" ] &&
  grep -q -x "RandomizedDelaySec=1h" "$timer" && grep -q -x "Persistent=true" "$timer" ||
  fail "the timer's schedule is:"$'\n'"$(grep -E '^(OnCalendar|RandomizedDelaySec|Persistent)=' "$timer")"
elapses=$(systemd-analyze calendar --iterations=7 "$(sed -n 's/^OnCalendar=//p' "$timer")" 2>&1) ||
  fail "systemd-analyze calendar failed:"$'\n'"$elapses"
hours=$(sed -n 's/^ *\(Next elapse\|Iter\. #[0-9]*\): [A-Za-z]* [0-9-]* \([0-9][0-9]\):.*$/\2/p' <<<"$elapses" | paste -s -d' ' -)
echo "the timer's next elapses, hours: $hours (each up to 1h later)"
[ "$(tr ' ' '\n' <<<"$hours" | sort -u | paste -s -d' ' -)" = "00 04 08 12 16 20" ] ||
  fail "the timer does not fire every four hours:"$'\n'"$elapses"
# The retry: the failed service starts the retry timer, which fires once.
retry=$work/units/tavrik-update-retry.timer
grep -q -x "OnFailure=tavrik-update-retry.timer" "$work/units/tavrik-update.service" ||
  fail "a failed run does not start the retry timer"
for line in OnActiveSec=30min RemainAfterElapse=no Unit=tavrik-update.service \
  StartLimitIntervalSec=3h StartLimitBurst=3; do
  grep -q -x "$line" "$retry" || fail "the retry timer lacks $line"
done
! grep -q '^\[Install\]' "$retry" || fail "the retry timer can be enabled on its own"
echo "retry: 30 minutes after a failure, at most 3 times in 3 hours"

output=$(systemd-analyze security --offline=true --no-pager "$work/units/tavrik-update.service" 2>&1) ||
  fail "systemd-analyze security failed:"$'\n'"$output"
exposure=$(sed -n 's/^.*Overall exposure level for tavrik-update.service: \([0-9.]*\).*$/\1/p' <<<"$output")
[ -n "$exposure" ] || fail "no exposure level in:"$'\n'"$output"
echo "exposure level: $exposure"
awk -v e="$exposure" -v l="$exposure_limit" 'BEGIN { exit !(e <= l) }' ||
  fail "the service's exposure is $exposure, above $exposure_limit:"$'\n'"$output"
echo "units verified"

#!/usr/bin/env bash
# systemd-analyze verify accepts the service and the timer as installed, with
# no warning at all (it reports unknown keys and bad values but still ends
# with 0), and finds the manual page they refer to; systemd-analyze security
# rates the service's exposure no higher than it is now.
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
for unit in tavrik-update.service tavrik-update.timer; do
  sed "s|^ExecStart=/usr/bin/|ExecStart=$work/root/usr/bin/|" \
    "$work/root$unit_dir/$unit" >"$work/units/$unit"
done
grep -q "^ExecStart=$work/root/usr/bin/tavrik-update\$" "$work/units/tavrik-update.service" ||
  fail "the installed service has no ExecStart=/usr/bin/tavrik-update"

status=0
output=$(cd "$work/units" && MANPATH="$work/root/usr/share/man" \
  systemd-analyze verify "$work/units/tavrik-update.service" "$work/units/tavrik-update.timer" 2>&1) ||
  status=$?
[ "$status" -eq 0 ] && [ -z "$output" ] ||
  fail "systemd-analyze verify (exit status $status):"$'\n'"$output"

output=$(systemd-analyze security --offline=true --no-pager "$work/units/tavrik-update.service" 2>&1) ||
  fail "systemd-analyze security failed:"$'\n'"$output"
exposure=$(sed -n 's/^.*Overall exposure level for tavrik-update.service: \([0-9.]*\).*$/\1/p' <<<"$output")
[ -n "$exposure" ] || fail "no exposure level in:"$'\n'"$output"
echo "exposure level: $exposure"
awk -v e="$exposure" -v l="$exposure_limit" 'BEGIN { exit !(e <= l) }' ||
  fail "the service's exposure is $exposure, above $exposure_limit:"$'\n'"$output"
echo "units verified"

#!/usr/bin/env bash
# The failure report as its unit runs it: as an unprivileged user with the
# unit's supplementary group, beside a journald of its own, with a stand-in
# health check and a stand-in sendmail. Its one line reaches the journal at
# err; its mail to root holds the health line and the failed run's journal
# lines, which only the unit's group lets it read.
# Usage: failure_report_test.sh FAILURE_SCRIPT FAILURE_UNIT PRIVATE_JOURNAL
set -euo pipefail
. "$(dirname "$0")/lib.sh"

script=$1
unit=$2
private_journal=$3
[ "$(id -u)" = 0 ] || skip "needs root: a journald of its own and a switch of users"
grep -q -x "User=tavrik-update" "$unit" || fail "the failure unit does not run as the service user"
group=$(sed -n 's/^SupplementaryGroups=//p' "$unit")
[ -n "$group" ] || fail "the failure unit names no supplementary group"
getent group "$group" >/dev/null || skip "there is no group $group here"

make_scratch work
chmod 0755 "$work"
user=65534
host=$(uname -n)
health='TAVRIK_UPDATE WARNING - version 9001, set 3h old, last run 1m ago: failed (error report: EZipError: Corrupt ZIP file avvdat-1002.zip.)'
printf '#!/bin/sh\nprintf "%%s\\n" "%s"\nexit 1\n' "$health" >"$work/check_tavrik_update"
# The stand-in mail transfer agent keeps its arguments and the message.
printf '#!/bin/sh\nprintf "ARGS %%s\\n" "$*" >"$MAIL_FILE"\ncat >>"$MAIL_FILE"\n' >"$work/sendmail"
chmod 0755 "$work/check_tavrik_update" "$work/sendmail"
# The script with the stand-ins' paths, as the installation fills in its own.
sed -e "s|/usr/lib/tavrik-update/|$work/|g" -e "s|/usr/sbin/sendmail|$work/sendmail|g" \
  "$script" >"$work/tavrik-update-failure"
chmod 0755 "$work/tavrik-update-failure"
grep -q "$work/check_tavrik_update" "$work/tavrik-update-failure" ||
  fail "the failure report does not run the health check from its helper directory"
install -d -o "$user" "$work/mail"

failed_unit=tavrik-update.service
report_unit=tavrik-update-failure@$failed_unit.service
status=0
bash "$private_journal" "$work/journal" '
  journal_run "$1" tavrik-update-run sh -c "echo \"<6>Update checked!\"; \
    echo \"<3>Exception at 0000555500001111: EZipError:\"; \
    echo \"<3>Corrupt ZIP file avvdat-1002.zip.\"; exit 75" || true
  # Another unit logs right after it, with the same identifier: the mail
  # holds the failed unit'"'"'s lines only. Both are in the journal before
  # the report reads it.
  journal_run "$7" tavrik-update-run sh -c "echo \"<3>Corrupt ZIP file avvdat-other.zip.\"" &&
    journal_wait "$1" "Corrupt ZIP file avvdat-1002.zip." &&
    journal_wait "$7" "Corrupt ZIP file avvdat-other.zip." || exit
  for groups in "--groups=$3" --clear-groups; do
    MAIL_FILE=$4/mail$groups journal_run "$2" tavrik-update-failure \
      setpriv --reuid="$5" --regid="$5" "$groups" -- "$6" "$1"
  done' "$failed_unit" "$report_unit" "$group" "$work/mail" "$user" "$work/tavrik-update-failure" \
  tavrik-update-other.service ||
  status=$?
[ "$status" -ne 77 ] || skip "no journald of its own here"
[ "$status" -eq 0 ] || fail "the failure report ended with $status"

line="$failed_unit failed on $host: $health"
expected="$failed_unit 6 Update checked!
$failed_unit 3 Exception at 0000555500001111: EZipError:
$failed_unit 3 Corrupt ZIP file avvdat-1002.zip.
tavrik-update-other.service 3 Corrupt ZIP file avvdat-other.zip.
$report_unit 3 $line
$report_unit 3 $line"
[ "$(cat "$work/journal")" = "$expected" ] ||
  fail "the journal holds:"$'\n'"$(cat "$work/journal")"$'\n'"expected:"$'\n'"$expected"

mail=$work/mail/mail--groups=$group
[ "$(head -n 5 "$mail")" = "ARGS -t
To: root
Subject: $failed_unit failed on $host

$health" ] || fail "the mail starts:"$'\n'"$(head -n 5 "$mail")"
journal_line="tavrik-update-run\[[0-9]*\]: Corrupt ZIP file avvdat-1002.zip.$"
grep -q "$journal_line" "$mail" ||
  fail "the mail does not hold the run's journal lines:"$'\n'"$(cat "$mail")"
! grep -q "avvdat-other" "$mail" || fail "the mail holds another unit's lines:"$'\n'"$(cat "$mail")"
# Without the group the journal stays closed to the service user.
! grep -q "$journal_line" "$work/mail/mail--clear-groups" ||
  fail "the journal was readable without the group $group"
echo "failure report: $line"

#!/bin/sh
# tavrik-update-failure UNIT: reports that UNIT, a run of the updater, failed:
# one line at priority err (the "<3>" that the journal reads from a
# service's output) with the health check's summary, and a mail of that line
# and the unit's last journal lines to root when /usr/sbin/sendmail exists.
# Started by tavrik-update-failure@.service.
unit=${1:?"usage: tavrik-update-failure UNIT"}
summary=$(/usr/lib/tavrik-update/check_tavrik_update 2>&1)
line="$unit failed on $(uname -n): $summary"
printf '<3>%s\n' "$line"
if [ -x /usr/sbin/sendmail ]; then
  {
    printf 'To: root\nSubject: %s\n\n%s\n\n' "$unit failed on $(uname -n)" "$summary"
    journalctl --unit="$unit" --lines=30 --no-pager 2>&1
  } | /usr/sbin/sendmail -t || printf '<3>%s\n' "the mail to root could not be sent"
fi
exit 0

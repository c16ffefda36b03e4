#!/usr/bin/env bash
# The cron example is one /etc/cron.d entry (five time fields, a user, a
# command) whose command is valid sh once cron has turned \% into %.
# Usage: cron_example_test.sh CRON_FILE
set -euo pipefail
. "$(dirname "$0")/lib.sh"

entries=$(grep -v -E '^[[:space:]]*(#|$)|^[A-Z_]+=' "$1")
[ "$(printf '%s\n' "$entries" | wc -l)" -eq 1 ] || fail "expected one entry, found:"$'\n'"$entries"
read -r minute hour day month weekday user command <<<"$entries"
for field in "$minute" "$hour" "$day" "$month" "$weekday"; do
  [[ $field =~ ^[0-9*/,-]+$ ]] || fail "'$field' is not a time field"
done
[ "$user" = tavrik-update ] || fail "the entry runs as '$user'"
case $command in
  *[!\\]%*) fail "an unescaped % would end the command: $command" ;;
esac
sh -n -c "${command//\\%/%}" || fail "the command is not valid sh: $command"
echo "cron example valid"

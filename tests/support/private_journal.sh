#!/usr/bin/env bash
# private_journal.sh OUTPUT SCRIPT [ARG...]: runs the bash commands SCRIPT,
# with the ARGs as "$@", beside a systemd-journald of its own in a private
# mount namespace, and then writes what the units logged to OUTPUT, one entry
# a line: "UNIT PRIORITY MESSAGE", the message with backslash doubled and
# every other byte outside printable ASCII as \xHH. In SCRIPT,
#   journal_run UNIT IDENTIFIER COMMAND [ARG...]
# runs COMMAND with its output on a journal stream, as the service manager
# runs a service, and
#   journal_wait UNIT MESSAGE
# waits until the journal has stored an entry of UNIT with that MESSAGE.
# Ends with SCRIPT's status, or 77 when no journal can be set up here (not
# root, no namespaces, no journald).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
output=$1
shift
journald=/lib/systemd/systemd-journald
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root" >&2; exit 77; }
[ -x "$journald" ] || { echo "SKIP: no $journald" >&2; exit 77; }

if [ "${PRIVATE_JOURNAL_INSIDE:-}" != 1 ]; then
  unshare --mount true 2>/dev/null || { echo "SKIP: no private mount namespace" >&2; exit 77; }
  PRIVATE_JOURNAL_INSIDE=1 exec unshare --mount --propagation private -- \
    bash "$0" "$output" "$@"
fi
unset PRIVATE_JOURNAL_INSIDE

work=$(mktemp -d "${TMPDIR:-/tmp}/private-journal-XXXXXX")
trap 'rm -rf -- "$work"' EXIT
mkdir -p /run/systemd /run/log
mount -t tmpfs -o mode=0755 tmpfs /run/systemd
mount -t tmpfs -o mode=0755 tmpfs /run/log
mkdir /run/systemd/journal /run/systemd/journald.conf.d
# Nothing of the machine's own logging is read, and nothing is passed on:
# an entry at emerg must not reach the terminals of whoever is logged in.
cat >/run/systemd/journald.conf.d/private.conf <<'CONF'
[Journal]
Storage=volatile
ReadKMsg=no
Audit=no
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
RateLimitBurst=0
CONF
"$journald" 2>"$work/journald.log" &
journald_pid=$!
trap '[ -z "$journald_pid" ] || kill "$journald_pid" 2>/dev/null; rm -rf -- "$work"' EXIT

. "$here/wait.sh"
poll_until "$poll_deadline" test -S /run/systemd/journal/stdout ||
  { echo "SKIP: journald did not start: $(cat "$work/journald.log")" >&2; exit 77; }
# What the boot then does to the journal's files: the group systemd-journal
# may read them.
systemd-tmpfiles --create --prefix=/run/log/journal 2>"$work/tmpfiles.log" ||
  { echo "SKIP: systemd-tmpfiles failed: $(cat "$work/tmpfiles.log")" >&2; exit 77; }

journal_run() {
  local status=0
  python3 "$here/journal_stream.py" "$@" || status=$?
  # journald has read a stream to its end once it forgets the stream's state.
  no_streams() { [ -z "$(ls -A /run/systemd/journal/streams 2>/dev/null)" ]; }
  poll_until "$poll_deadline" no_streams || { echo "journald did not finish a stream" >&2; return 1; }
  return "$status"
}
journal_wait() {
  # The entry can be read once journald has written it to its file, which
  # may come after the stream that brought it has ended.
  stored() {
    [ -n "$(journalctl --directory="$(echo /run/log/journal/*)" --quiet --output=cat \
      "_SYSTEMD_UNIT=$1" "MESSAGE=$2" 2>/dev/null)" ]
  }
  poll_until "$poll_deadline" stored "$@" ||
    { echo "journald did not store \"$2\" of $1" >&2; return 1; }
}
export -f journal_run journal_wait poll_until
export here poll_deadline poll_interval

status=0
bash -c "$1" private_journal "${@:2}" || status=$?
kill -TERM "$journald_pid"
wait "$journald_pid" || true
journald_pid=
journalctl --directory="$(echo /run/log/journal/*)" -o json --all --no-pager |
  python3 -c '
import json, sys
for line in sys.stdin:
    entry = json.loads(line)
    unit = entry.get("_SYSTEMD_UNIT")
    if unit is None:
        continue
    message = entry.get("MESSAGE")
    data = bytes(message) if isinstance(message, list) else (message or "").encode()
    text = "".join("\\\\" if b == 0x5C else chr(b) if 0x20 <= b < 0x7F else "\\x%02X" % b
                   for b in data)
    print(unit, entry["PRIORITY"], text)
' >"$output"
exit "$status"

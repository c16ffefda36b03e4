# The test scripts' wait for a state another process reaches in its own
# time: polled often, against a deadline a loaded machine meets, never a
# count of polls or a fixed sleep.
# shellcheck shell=bash

# The deadline of a wait that has no reason for another, and the pause
# between two polls (longer where each poll starts processes of its own).
poll_deadline=120
poll_interval=0.05

# poll_until SECONDS COMMAND...: runs COMMAND every poll_interval seconds
# until it succeeds (status 0) or SECONDS have passed (status 1).
poll_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep "$poll_interval"
  done
}

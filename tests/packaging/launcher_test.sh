#!/usr/bin/env bash
# The launcher installed as bin/tavrik-update: started by anyone but root it
# only starts the program, in the caller's directory, as the caller; started
# by root it starts it as the service user, in the data directory. Either way
# the arguments, both output streams and the exit status pass unchanged, and
# when root's run cannot switch user the program does not run at all and the
# launcher ends with 217. The program here is a script that shows what it got;
# a copy of the launcher names it, a scratch data directory and the user nobody.
# Usage: launcher_test.sh LAUNCHER
set -euo pipefail
. "$(dirname "$0")/lib.sh"

launcher=$1
[ "$(id -u)" -eq 0 ] || skip "not root: cannot start the launcher as root and as another user"
grep -q -x 'program=/var/lib/tavrik-update/tavrik-update' "$launcher" || fail "$launcher names another program"
grep -q -x 'data_dir=/var/lib/tavrik-update' "$launcher" || fail "$launcher names another data directory"
grep -q -x 'user=tavrik-update' "$launcher" || fail "$launcher names another user"
nobody_uid=$(id -u nobody)

make_scratch work
chmod 0755 "$work"
data="$work/data"
mkdir -m 0777 "$data" "$work/elsewhere" "$work/marks"
cat >"$data/program" <<'PROGRAM'
#!/bin/sh
touch "${MARK:-/dev/null}" 2>/dev/null || true
echo "uid=$(id -u)"
echo "cwd=$(pwd)"
for arg in "$@"; do printf '[%s]\n' "$arg"; done
echo "to standard error" >&2
exit "${STATUS:-0}"
PROGRAM
chmod 0755 "$data/program"

# make_launcher NAME USER DATA_DIR: a copy of the launcher for these.
make_launcher() {
  sed -e "s|^program=.*|program=$data/program|" -e "s|^user=.*|user=$2|" \
    -e "s|^data_dir=.*|data_dir=$3|" "$launcher" >"$work/$1"
  chmod 0755 "$work/$1"
}
make_launcher launcher nobody "$data"
make_launcher launcher-no-user tavrik-no-such-user "$data"
make_launcher launcher-root-user root "$data"
make_launcher launcher-no-dir nobody "$work/missing"

args=(-h "two words" "" $'line\nbreak' '*' --help=x)
expected_args=$(printf '[%s]\n' "${args[@]}")

# run AS LAUNCHER STATUS: runs LAUNCHER with args from $work/elsewhere,
# as AS (root or nobody), with the program ending with STATUS; sets out, err
# and status.
run() {
  local as=$1 which=$2 program_status=$3
  local -a prefix=()
  [ "$as" = root ] || prefix=(setpriv --reuid="$nobody_uid" --regid="$(id -g nobody)" --clear-groups --)
  status=0
  (cd "$work/elsewhere" && env STATUS="$program_status" MARK="$work/marks/ran" \
    "${prefix[@]}" "$work/$which" "${args[@]}" >"$work/out" 2>"$work/err") || status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

for as in nobody root; do
  if [ "$as" = root ]; then cwd=$data; else cwd=$work/elsewhere; fi
  for program_status in 0 1 3 217; do
    run "$as" launcher "$program_status"
    [ "$status" -eq "$program_status" ] ||
      fail "started by $as, the program's status $program_status came back as $status; $err"
    expected="uid=$nobody_uid"$'\n'"cwd=$cwd"$'\n'"$expected_args"
    [ "$out" = "$expected" ] || fail "started by $as, the program saw:"$'\n'"$out"$'\n'"expected:"$'\n'"$expected"
    [ "$err" = "to standard error" ] || fail "started by $as, standard error was: $err"
  done
done

# Root's runs that cannot switch: never as root, never with status 1.
for which in launcher-no-user launcher-root-user launcher-no-dir; do
  rm -f "$work/marks/ran"
  run root "$which" 0
  [ "$status" -eq 217 ] || fail "$which ended with $status, expected 217; $err"
  [ ! -e "$work/marks/ran" ] || fail "$which started the program"
  [ -z "$out" ] || fail "$which printed on standard output: $out"
  [[ $err == "tavrik-update: "*"; not started" ]] || fail "$which reported: $err"
  echo "$which: $err"
done
echo "launcher passes everything through and switches only for root"

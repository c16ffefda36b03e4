#!/usr/bin/env bash
# The launcher installed as bin/tavrik-update: started by anyone but root it
# only starts the program, in the caller's directory, as the caller; started
# by root it starts it as the service user, with that user's groups, in the
# service's cache directory, which it makes (the service user's, 0755) when it
# is missing. Either way the arguments, both output streams and the exit
# status pass unchanged, and when root's run cannot switch user the program
# does not run at all and the launcher ends with 217 and its own message, also
# when the switch itself fails (root in a user namespace that does not map the
# user). The site's settings in /etc/default/tavrik-update reach the program
# either way. The program here is a script that shows what it got; a copy of
# the launcher names it, a scratch data and cache directory, settings file and
# the user nobody, or a scratch user with a supplementary group, removed at
# the end.
# Its own --version and --help, each as the only argument, answer without
# starting the program; -h and any other command line are the program's.
# One run at a time: while a run holds the lock in the cache directory, the
# launcher's or the run wrapper's (WRAPPER, real processes), a second run by
# root or by the service user refuses at once with 75 and names the holder;
# under the wrapper, the launcher goes on under the wrapper's lock, as the
# service user and as root, and the lock file stays the service user's.
# Usage: launcher_test.sh LAUNCHER VERSION WRAPPER
set -euo pipefail
. "$(dirname "$0")/lib.sh"

launcher=$1
version=$2
wrapper=$3
[ "$(id -u)" -eq 0 ] || skip "not root: cannot start the launcher as root and as another user"
grep -q -x 'program=/var/lib/tavrik-update/tavrik-update' "$launcher" || fail "$launcher names another program"
grep -q -x 'data_dir=/var/lib/tavrik-update' "$launcher" || fail "$launcher names another data directory"
grep -q -x 'cache_dir=/var/cache/tavrik-update' "$launcher" || fail "$launcher names another cache directory"
grep -q -x 'user=tavrik-update' "$launcher" || fail "$launcher names another user"
grep -q -x 'settings=/etc/default/tavrik-update' "$launcher" || fail "$launcher reads other settings"
nobody_uid=$(id -u nobody)

# The scratch user and group are removed however the test ends.
scratch_user=tvk-launch-$$
scratch_group=tvk-launch-extra-$$
made_user=
made_group=
leave_machine_as_found() {
  [ -z "$made_user" ] || retry_account userdel "$scratch_user" || echo "cleanup: userdel $scratch_user failed" >&2
  [ -z "$made_group" ] || retry_account groupdel "$scratch_group" || echo "cleanup: groupdel $scratch_group failed" >&2
  cleanup_scratch
}
trap leave_machine_as_found EXIT
# retry_account COMMAND ARGS...: useradd and its kin fail while another
# program on the machine holds the lock of the account files; they are tried
# again for up to a minute.
retry_account() {
  local deadline=$((SECONDS + 60))
  until "$@" 2>"$work/account.err"; do
    if [ "$SECONDS" -ge "$deadline" ] || ! grep -q -i 'lock' "$work/account.err"; then
      cat "$work/account.err" >&2
      return 1
    fi
    sleep 1
  done
}

make_scratch work
chmod 0755 "$work"
data="$work/data"
cache="$work/cache"
mkdir -m 0777 "$data" "$work/elsewhere" "$work/marks"
printf 'not a directory\n' >"$work/file"
cat >"$data/program" <<'PROGRAM'
#!/bin/sh
printf '%s\n' "${TAVRIK_UPDATE_BASE_URL-unset}" >"${MARK:-/dev/null}" 2>/dev/null || true
[ -z "${HOLD-}" ] || { echo held >"$HOLD.started" && read -r line <"$HOLD"; }
[ -z "${SAY-}" ] || echo "$SAY"
echo "uid=$(id -u)"
echo "groups=$(id -G | tr ' ' '\n' | sort -n -u | xargs)"
echo "cwd=$(pwd)"
for arg in "$@"; do printf '[%s]\n' "$arg"; done
echo "to standard error" >&2
exit "${STATUS:-0}"
PROGRAM
chmod 0755 "$data/program"

# make_launcher NAME USER DATA_DIR CACHE_DIR: a copy of the launcher for these.
make_launcher() {
  sed -e "s|^program=.*|program=$data/program|" -e "s|^user=.*|user=$2|" \
    -e "s|^data_dir=.*|data_dir=$3|" -e "s|^cache_dir=.*|cache_dir=$4|" \
    -e "s|^settings=.*|settings=$work/settings|" "$launcher" >"$work/$1"
  chmod 0755 "$work/$1"
}
make_launcher launcher nobody "$data" "$cache"
make_launcher launcher-no-user tavrik-no-such-user "$data" "$cache"
make_launcher launcher-root-user root "$data" "$cache"
make_launcher launcher-no-dir nobody "$work/missing" "$cache"
make_launcher launcher-no-cache-parent nobody "$data" "$work/missing/cache"
make_launcher launcher-cache-is-a-file nobody "$data" "$work/file"
mkdir -m 0000 "$work/closed-cache"
make_launcher launcher-cache-closed nobody "$data" "$work/closed-cache"

args=(-h "two words" "" $'line\nbreak' '*' --help=x)
expected_args=$(printf '[%s]\n' "${args[@]}")

# run AS LAUNCHER STATUS [PREFIX...]: runs LAUNCHER with args from
# $work/elsewhere, as AS (root or nobody), with the program ending with
# STATUS, through PREFIX (a command that runs the rest) if given; sets out,
# err and status.
run() {
  local as=$1 which=$2 program_status=$3
  shift 3
  local -a prefix=("$@")
  [ "$as" = root ] || prefix=(setpriv --reuid="$nobody_uid" --regid="$(id -g nobody)" --clear-groups --)
  status=0
  (cd "$work/elsewhere" && env -u TAVRIK_UPDATE_BASE_URL STATUS="$program_status" MARK="$work/marks/ran" \
    "${prefix[@]}" "$work/$which" "${args[@]}" >"$work/out" 2>"$work/err") || status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# groups_of USER: the user's groups, as the program prints them.
groups_of() {
  id -G "$1" | tr ' ' '\n' | sort -n -u | xargs
}

for as in nobody root; do
  if [ "$as" = root ]; then cwd=$cache; else cwd=$work/elsewhere; fi
  for program_status in 0 1 3 217; do
    run "$as" launcher "$program_status"
    [ "$status" -eq "$program_status" ] ||
      fail "started by $as, the program's status $program_status came back as $status; $err"
    expected="uid=$nobody_uid"$'\n'"groups=$(groups_of nobody)"$'\n'"cwd=$cwd"$'\n'"$expected_args"
    [ "$out" = "$expected" ] || fail "started by $as, the program saw:"$'\n'"$out"$'\n'"expected:"$'\n'"$expected"
    [ "$err" = "to standard error" ] || fail "started by $as, standard error was: $err"
    if [ "$as" = nobody ]; then
      [ ! -e "$cache" ] || fail "started by nobody, the launcher made $cache"
    else
      # Root's first run made it, as systemd makes the unit's cache.
      [ "$(mode_owner "$cache")" = "0755 nobody:$(id -gn nobody)" ] || fail "$cache is $(mode_owner "$cache")"
    fi
  done
done

# The command's own answers, as its only argument; with more arguments, and
# for -h, the program runs.
saved_args=("${args[@]}")
for as in nobody root; do
  for option in --version --help; do
    rm -f "$work/marks/ran"
    args=("$option")
    run "$as" launcher 3
    [ "$status" -eq 0 ] && [ -z "$err" ] && [ ! -e "$work/marks/ran" ] ||
      fail "$option started by $as ended with $status, ran the program or said: $err"
    case $option in
      --version) [ "$out" = "tavrik-update $version" ] || fail "--version printed: $out" ;;
      --help)
        for phrase in "Usage: tavrik-update [-h]" "no update is run" \
          "/usr/lib/tavrik-update/tavrik-update-run" "/usr/lib/tavrik-update/check_tavrik_update"; do
          [[ $out == *"$phrase"* ]] || fail "--help does not say '$phrase':"$'\n'"$out"
        done
        ;;
    esac
  done
done
for line in "-h" "--help -h" "--version --version"; do
  read -r -a args <<<"$line"
  rm -f "$work/marks/ran"
  run nobody launcher 0
  [ "$status" -eq 0 ] && [ -e "$work/marks/ran" ] && [[ $out == *"$(printf '[%s]\n' "${args[@]}")" ]] ||
    fail "'$line' did not reach the program: $out"
done
args=("${saved_args[@]}")
echo "--version and --help answered by the launcher"

# The site's settings reach the program whoever starts it; a file the shell
# cannot parse starts nothing. Without the file (the runs above) the
# program saw nothing of them.
[ "$(cat "$work/marks/ran")" = unset ] || fail "without settings the program saw: $(cat "$work/marks/ran")"
printf '# a comment\nTAVRIK_UPDATE_BASE_URL=https://mirror.example.internal/products/commonupdater2\n' \
  >"$work/settings"
for as in nobody root; do
  run "$as" launcher 0
  [ "$status" -eq 0 ] && [ "$(cat "$work/marks/ran")" = https://mirror.example.internal/products/commonupdater2 ] ||
    fail "started by $as with the settings, the program ended with $status and saw: $(cat "$work/marks/ran")"
done
printf 'TAVRIK_UPDATE_BASE_URL=https://a\nif then\n' >"$work/settings"
for as in nobody root; do
  rm -f "$work/marks/ran"
  run "$as" launcher 0
  [ "$status" -eq 217 ] && [ ! -e "$work/marks/ran" ] && [ -z "$out" ] &&
    [ "$err" = "tavrik-update: $work/settings is not valid sh; not started" ] ||
    fail "started by $as with settings that do not parse, it ended with $status: $err"
done
rm "$work/settings"

# The service user's supplementary groups reach the program.
retry_account groupadd --system "$scratch_group" || fail "groupadd $scratch_group failed"
made_group=yes
retry_account useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
  --groups "$scratch_group" "$scratch_user" || fail "useradd $scratch_user failed"
made_user=yes
make_launcher launcher-scratch-user "$scratch_user" "$data" "$work/scratch-cache"
run root launcher-scratch-user 0
expected_groups=$(groups_of "$scratch_user")
[[ " $expected_groups " == *" $(getent group "$scratch_group" | cut -d: -f3) "* ]] ||
  fail "$scratch_user is not in $scratch_group: $expected_groups"
[ "$status" -eq 0 ] && [ "$out" = "uid=$(id -u "$scratch_user")"$'\n'"groups=$expected_groups"$'\n'"cwd=$work/scratch-cache"$'\n'"$expected_args" ] ||
  fail "started by root as $scratch_user (groups $expected_groups), the program ended with $status and saw:"$'\n'"$out"
echo "the program ran as $scratch_user with the groups $expected_groups"

echo "== one run at a time"
lock=$cache/tavrik-update.lock
hold=$work/marks/hold
mkfifo -m 0666 "$hold"
# The wrapper where the service user may run it.
cp "$wrapper" "$work/tavrik-update-run"
as_nobody=(setpriv --reuid="$nobody_uid" --regid="$(id -g nobody)" --clear-groups --)
wrapped=("$work/tavrik-update-run" --status-file "$work/marks/last-run" --data-dir "$data"
  --metrics-dir "$work/marks" --cache-dir "$cache" -- "$work/launcher")
# start_holder COMMAND...: starts COMMAND in the background with the program
# waiting on $hold once it runs; sets holder (its process id).
start_holder() {
  rm -f "$hold.started"
  (cd "$work/elsewhere" && exec env HOLD="$hold" SAY="Update checked!" STATUS=1 "$@" \
    >"$work/holder.out" 2>"$work/holder.err") &
  holder=$!
  poll_until 60 test -e "$hold.started" || fail "the holding run did not start: $(cat "$work/holder.err")"
}
# release_holder STATUS: lets the program go on; the holding run must end with STATUS.
release_holder() {
  local ended=0
  echo >"$hold"
  wait "$holder" || ended=$?
  [ "$ended" -eq "$1" ] || fail "the holding run ended with $ended: $(cat "$work/holder.err")"
}
# expect_busy AS NAME: a run by AS refuses at once, naming the holder NAME.
expect_busy() {
  rm -f "$work/marks/ran"
  run "$1" launcher 0
  [ "$status" -eq 75 ] && [ ! -e "$work/marks/ran" ] && [ -z "$out" ] &&
    [ "$err" = "tavrik-update: another run holds the lock $lock (process $holder, $2); not started" ] ||
    fail "a run by $1 while $2 holds the lock ended with $status and said: $err"
  echo "$1 while $2 runs: $err"
}
start_holder "$work/launcher"
expect_busy root tavrik-update
expect_busy nobody tavrik-update
release_holder 1
# The service: the wrapper takes the lock and the launcher goes on under it.
start_holder "${as_nobody[@]}" "${wrapped[@]}"
expect_busy root tavrik-update-run
expect_busy nobody tavrik-update-run
release_holder 0
# Root runs the wrapper by hand: the launcher switches and still goes on
# under the wrapper's lock, which root made the service user's.
rm -f "$lock"
status=0
(cd "$work/elsewhere" && env SAY="Update checked!" STATUS=1 "${wrapped[@]}" >"$work/out" 2>"$work/err") ||
  status=$?
[ "$status" -eq 0 ] && grep -q -x "uid=$nobody_uid" "$work/out" ||
  fail "root's run of the wrapper ended with $status: $(cat "$work/out" "$work/err")"
[ "$(mode_owner "$lock")" = "0600 nobody:$(id -gn nobody)" ] || fail "the lock file is $(mode_owner "$lock")"
run nobody launcher 0
[ "$status" -eq 0 ] || fail "after root's wrapper, the service user's run ended with $status: $err"

# Root's runs that cannot switch: never as root, never with the status of
# setpriv or the program.
expect_refused() {
  local which=$1
  [ "$status" -eq 217 ] || fail "$which ended with $status, expected 217; $err"
  [ ! -e "$work/marks/ran" ] || fail "$which started the program"
  [ -z "$out" ] || fail "$which printed on standard output: $out"
  [[ $err == "tavrik-update: "*"; not started" && $err != *$'\n'* ]] || fail "$which reported: $err"
  echo "$which: $err"
}
for which in launcher-no-user launcher-root-user launcher-no-dir launcher-no-cache-parent \
  launcher-cache-is-a-file; do
  rm -f "$work/marks/ran"
  run root "$which" 0
  expect_refused "$which"
done
# A cache directory that root cannot enter: its mode closes it to root
# without the capabilities that pass over modes.
rm -f "$work/marks/ran"
run root launcher-cache-closed 0 setpriv --bounding-set=-dac_override,-dac_read_search --
expect_refused launcher-cache-closed
[ "$err" = "tavrik-update: cannot enter $work/closed-cache; not started" ] ||
  fail "with a closed cache directory the launcher reported: $err"
# Root in a user namespace of its own, where only root's id is mapped: the
# switch to nobody fails in setpriv itself.
unshare --user --map-root-user /bin/true 2>/dev/null || skip "no user namespaces here"
rm -f "$work/marks/ran"
run root launcher 1 unshare --user --map-root-user
expect_refused "launcher in a user namespace without nobody"
[[ $err == *"cannot switch to the user nobody"* ]] || fail "in a user namespace the launcher reported: $err"
echo "launcher passes everything through and switches only for root"

#!/bin/sh
# The tavrik-update command. The program keeps its files beside its own
# executable, in the data directory. Run by root it would leave them root's,
# and every later run as the service user would fail on them; so when root
# starts it, the program runs as the service user, in the data directory
# (where the downloaded archive is then kept). For everyone else it only
# starts the program. Either way the program replaces this shell (exec): its
# arguments, output and exit status reach the caller untouched.
program=/var/lib/tavrik-update/tavrik-update

if [ "$(/usr/bin/id -u)" != 0 ]; then
  exec "$program" "$@"
fi

data_dir=/var/lib/tavrik-update
user=tavrik-update

# The launcher's own failures end with 217, the program's status for an error
# outside the update run, reported on standard error; never with 1, which
# means "nothing new". It never falls back to running the program as root.
refuse() {
  echo "tavrik-update: $*; not started" >&2
  exit 217
}

uid=$(/usr/bin/id -u "$user" 2>/dev/null) && gid=$(/usr/bin/id -g "$user") ||
  refuse "there is no user $user"
[ "$uid" != 0 ] || refuse "the user $user has the user id 0"
cd "$data_dir" 2>/dev/null || refuse "cannot enter $data_dir"
# setpriv ends with 1 when it cannot switch, before the program runs: trying
# the switch once keeps that 1 from reading as "nothing new".
/usr/bin/setpriv --reuid="$uid" --regid="$gid" --init-groups -- /bin/true ||
  refuse "cannot switch to the user $user"
exec /usr/bin/setpriv --reuid="$uid" --regid="$gid" --init-groups -- "$program" "$@"

#!/bin/sh
# The tavrik-update command. The program keeps its files beside its own
# executable, in the data directory. Run by root it would leave them root's,
# and every later run as the service user would fail on them; so when root
# starts it, the program runs as the service user (with that user's groups),
# in the cache directory where the service's runs download the archive too,
# so that the same pruning removes root's old archives. For everyone else it
# only starts the program. Either way the program replaces this shell (exec):
# its arguments, output and exit status reach the caller untouched.
# One run at a time: the service user's runs (root's become one) take the
# lock in the cache directory that the run wrapper takes too; a second run
# refuses at once with 75, naming the process that holds it.
settings=/etc/default/tavrik-update
# The site's settings, which the service reads too: whatever the file sets
# reaches the program, exported, whoever starts it. Read first, so that it
# cannot change the names below; a file the shell cannot parse is refused
# (217, as below) rather than half read.
if [ -r "$settings" ]; then
  /bin/sh -n "$settings" 2>/dev/null || {
    echo "tavrik-update: $settings is not valid sh; not started" >&2
    exit 217
  }
  set -a
  . "$settings"
  set +a
fi

program=/var/lib/tavrik-update/tavrik-update
version=@PROJECT_VERSION@

# The command's own answers, when one of them is the only argument: they run
# no update. Everything else, -h too, is the program's.
if [ "$#" -eq 1 ]; then
  case $1 in
    --version)
      echo "tavrik-update $version"
      exit 0
      ;;
    --help)
      cat <<EOF
Usage: tavrik-update [-h]
       tavrik-update --help | --version
Fetches the antivirus vendor's update index and, when a new signature set is
published, downloads it and installs it into /var/lib/tavrik-update.
Started by root, it runs as the user tavrik-update in /var/cache/tavrik-update.
  -h         the program's own usage line, printed after the update run
  --help     print this text; no update is run
  --version  print the package's version; no update is run
The service runs it through /usr/lib/tavrik-update/tavrik-update-run, which
records how each run ended; /usr/lib/tavrik-update/check_tavrik_update reports
that to a monitoring system. See tavrik-update(1), tavrik-update-run(8) and
check_tavrik_update(8).
EOF
      exit 0
      ;;
  esac
fi

data_dir=/var/lib/tavrik-update
cache_dir=/var/cache/tavrik-update
user=tavrik-update

# The launcher's own failures end with 217, the program's status for an error
# outside the update run, reported on standard error; never with 1, which
# means "nothing new". It never falls back to running the program as root.
refuse() {
  echo "tavrik-update: $*; not started" >&2
  exit 217
}

# Takes the lock for the owner of the cache directory; anyone else cannot
# write the data directory anyway. Under the run wrapper the lock is held
# already, on the descriptor the wrapper names: taking it again there
# succeeds, on the same open file. Only ever as the service user, never as
# root: the lock file is that user's, so root opens nothing there.
take_lock() {
  [ -d "$cache_dir" ] && [ -O "$cache_dir" ] || return 0
  lock=$cache_dir/tavrik-update.lock
  fd=${TAVRIK_UPDATE_LOCK_FD-}
  case $fd in '' | *[!0-9]*) fd= ;; esac
  # shellcheck disable=SC3013 # dash's test, Debian's /bin/sh, has -ef
  if [ -z "$fd" ] || [ ! "/proc/self/fd/$fd" -ef "$lock" ]; then
    fd=9
    { [ ! -L "$lock" ] && exec 9<>"$lock"; } 2>/dev/null || refuse "cannot open $lock"
  fi
  locked=0
  /usr/bin/flock --nonblock --conflict-exit-code 75 "$fd" 2>/dev/null || locked=$?
  if [ "$locked" = 75 ]; then
    holder=$(/usr/bin/head -c 100 -- "$lock" 2>/dev/null | /usr/bin/head -n 1 | LC_ALL=C /usr/bin/tr -c -d 'A-Za-z0-9 ._-')
    case $holder in
      [0-9]*' '?*) holder=" (process ${holder%% *}, ${holder#* })" ;;
      *) holder= ;;
    esac
    echo "tavrik-update: another run holds the lock $lock$holder; not started" >&2
    exit 75
  fi
  [ "$locked" = 0 ] || refuse "cannot lock $lock"
  # This shell's process becomes the program's (exec).
  [ "$fd" != 9 ] || echo "$$ tavrik-update" 2>/dev/null >"$lock" || refuse "cannot write $lock"
}

if [ "$(/usr/bin/id -u)" != 0 ]; then
  take_lock
  exec "$program" "$@"
fi

# Run again as the service user, from the cache directory, to take the lock.
case $0 in
  /*) self=$0 ;;
  *) self=$(pwd)/$0 ;;
esac
uid=$(/usr/bin/id -u "$user" 2>/dev/null) && gid=$(/usr/bin/id -g "$user") ||
  refuse "there is no user $user"
[ "$uid" != 0 ] || refuse "the user $user has the user id 0"
[ -d "$data_dir" ] || refuse "there is no directory $data_dir"
# Made as systemd makes the service's CacheDirectory= when it is missing: the
# service user's, mode 0755. One that is there is used as it is.
if [ ! -d "$cache_dir" ]; then
  if /bin/mkdir -m 0755 -- "$cache_dir" 2>/dev/null; then
    /bin/chown -- "$uid:$gid" "$cache_dir" 2>/dev/null ||
      refuse "cannot give $cache_dir to the user $user"
  elif [ ! -d "$cache_dir" ]; then
    refuse "cannot make $cache_dir"
  fi
fi
cd "$cache_dir" 2>/dev/null || refuse "cannot enter $cache_dir"
# setpriv ends with a status of its own (127, or 1) when it cannot switch,
# before the program runs: trying the switch once keeps that status from
# reading as the program's, 1 as "nothing new".
why=$(/usr/bin/setpriv --reuid="$uid" --regid="$gid" --init-groups -- /bin/true 2>&1) ||
  refuse "cannot switch to the user $user${why:+: ${why#setpriv: }}"
exec /usr/bin/setpriv --reuid="$uid" --regid="$gid" --init-groups -- /bin/sh "$self" "$@"

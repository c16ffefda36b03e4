#!/usr/bin/env bash
# The package as dpkg-deb shows it: exactly the install layout, all owned by
# root, the executable 0755 in the data directory, the launcher in /usr/bin,
# the units, the copyright file and the changelog, and the site's settings,
# all commented out, as the one conffile; the control data names the shared
# libraries the executable needs and the trust store, and carries the
# maintainer scripts.
# Usage: deb_contents_test.sh DEB_DIR DATA_DIR UNIT_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"

deb=$(find "$1" -maxdepth 1 -name '*.deb' | head -n 1)
data_dir=$2
unit_dir=$3
[ -n "$deb" ] || fail "no package in $1"
make_scratch work

listing=$(dpkg-deb -c "$deb") || fail "dpkg-deb -c failed"
echo "$listing"
others=$(awk '$2 != "root/root"' <<<"$listing")
[ -z "$others" ] || fail "entries not owned by root:"$'\n'"$others"
bad_dirs=$(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' <<<"$listing")
[ -z "$bad_dirs" ] || fail "directories with other modes:"$'\n'"$bad_dirs"

# Everything that is not a directory, as "mode path[ -> target]".
files=$(awk '$1 !~ /^d/ { line = $1 " " $6; if (NF >= 8) line = line " -> " $8; print line }' <<<"$listing" | sort)
expected=$(sort <<EXPECTED
-rw-r--r-- ./etc/default/tavrik-update
-rwxr-xr-x ./usr/bin/tavrik-update
-rwxr-xr-x ./usr/lib/tavrik-update/check_tavrik_update
-rwxr-xr-x ./usr/lib/tavrik-update/tavrik-update-failure
-rwxr-xr-x ./usr/lib/tavrik-update/tavrik-update-run
-rw-r--r-- .$unit_dir/tavrik-update-failure@.service
-rw-r--r-- .$unit_dir/tavrik-update.service
-rw-r--r-- .$unit_dir/tavrik-update.timer
-rw-r--r-- .$unit_dir/tavrik-update-retry.timer
-rw-r--r-- ./usr/share/doc/tavrik-update/changelog.gz
-rw-r--r-- ./usr/share/doc/tavrik-update/copyright
-rw-r--r-- ./usr/share/doc/tavrik-update/examples/tavrik-update-installed.path
-rw-r--r-- ./usr/share/doc/tavrik-update/examples/tavrik-update-installed.service
-rw-r--r-- ./usr/share/doc/tavrik-update/examples/tavrik-update-mirror-relay.service
-rw-r--r-- ./usr/share/doc/tavrik-update/examples/tavrik-update-mirror.conf
-rw-r--r-- ./usr/share/doc/tavrik-update/examples/tavrik-update-on-installed.conf
-rw-r--r-- ./usr/share/doc/tavrik-update/examples/tavrik-update-reload-scanner.rules
-rw-r--r-- ./usr/share/doc/tavrik-update/examples/tavrik-update.cron
-rw-r--r-- ./usr/share/man/man1/tavrik-update.1.gz
-rw-r--r-- ./usr/share/man/man8/check_tavrik_update.8.gz
-rw-r--r-- ./usr/share/man/man8/tavrik-update-run.8.gz
-rwxr-xr-x .$data_dir/tavrik-update
EXPECTED
)
[ "$files" = "$expected" ] ||
  fail "package files differ from the layout:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"

info=$(dpkg-deb -I "$deb") || fail "dpkg-deb -I failed"
echo "$info"
[ "$(dpkg-deb -f "$deb" Package)" = tavrik-update ] || fail "wrong package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "wrong architecture"
depends=$(dpkg-deb -f "$deb" Depends)
depends_on() {  # depends_on PACKAGE: PACKAGE is one of the alternatives in Depends
  tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -q -x -F "$1"
}
depends_on adduser || fail "Depends lacks adduser: $depends"
depends_on libc6 || fail "Depends lacks libc6: $depends"
depends_on ca-certificates || fail "Depends lacks ca-certificates: $depends"

# Each library the packed executable needs must come with its package.
dpkg-deb -x "$deb" "$work/root"
needed=$(readelf -d "$work/root$data_dir/tavrik-update" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for pair in libssl.so.3:libssl3 libcrypto.so.3:libssl3 libz.so.1:zlib1g libisal.so.2:libisal2; do
  library=${pair%%:*}
  package=${pair#*:}
  if grep -q -x -F "$library" <<<"$needed"; then
    depends_on "$package" || fail "the executable needs $library but Depends lacks $package: $depends"
  fi
done

# The launcher starts the executable of the data directory.
grep -q -x -F "program=$data_dir/tavrik-update" "$work/root/usr/bin/tavrik-update" ||
  fail "/usr/bin/tavrik-update does not start $data_dir/tavrik-update"
grep -q -x -F "ExecStart=/usr/lib/tavrik-update/tavrik-update-run --cache-dir /var/cache/tavrik-update --prune-after 3d /usr/bin/tavrik-update" \
  "$work/root$unit_dir/tavrik-update.service" ||
  fail "the service does not start /usr/bin/tavrik-update through the run wrapper"

dpkg-deb -e "$deb" "$work/control"
# dpkg keeps an administrator's edits only of the files listed as conffiles.
members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t) || fail "dpkg-deb --ctrl-tarfile failed"
grep -q -x -F ./conffiles <<<"$members" || fail "the control data has no conffiles:"$'\n'"$members"
[ "$(cat "$work/control/conffiles")" = /etc/default/tavrik-update ] ||
  fail "the conffiles are:"$'\n'"$(cat "$work/control/conffiles")"
# Every setting there is commented out: the installed package behaves as
# the program is built until an administrator sets one.
settings=$(dpkg-deb --fsys-tarfile "$deb" | tar -x -O ./etc/default/tavrik-update)
set_lines=$(grep -v -E '^(#|$)' <<<"$settings" || true)
[ -z "$set_lines" ] || fail "/etc/default/tavrik-update sets:"$'\n'"$set_lines"
for name in TAVRIK_UPDATE_BASE_URL SSL_CERT_FILE TAVRIK_UPDATE_VERIFY_MD5 TAVRIK_UPDATE_PROXY \
  TAVRIK_UPDATE_PROXY_CREDENTIALS; do
  grep -q -E "^#$name=" <<<"$settings" || fail "/etc/default/tavrik-update does not show $name"
done
grep -q -x -F "EnvironmentFile=-/etc/default/tavrik-update" "$work/root$unit_dir/tavrik-update.service" ||
  fail "the service does not read /etc/default/tavrik-update"
grep -q -x -F "settings=/etc/default/tavrik-update" "$work/root/usr/bin/tavrik-update" ||
  fail "the launcher does not read /etc/default/tavrik-update"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script in the package"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done
for script in postinst postrm; do
  grep -q -F "data_dir=\"$data_dir\"" "$work/control/$script" || fail "$script does not name $data_dir"
done
# What the scripts do is checked by installing the package; here only that
# they leave an administrator's choices alone.
grep -q -F 'dpkg-statoverride --list "$data_dir"' "$work/control/postinst" ||
  fail "postinst does not respect dpkg-statoverride on the data directory"
grep -q -F 'deb-systemd-helper --quiet was-enabled tavrik-update.timer' "$work/control/postinst" ||
  fail "postinst does not keep a timer the administrator disabled"
echo "package contents as expected"

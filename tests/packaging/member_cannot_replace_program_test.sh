#!/usr/bin/env bash
# The packaged layout keeps the executable root's inside a data directory that
# is root's too, writable by the group of the unprivileged user running the
# updates and sticky. An archive with a
# member named like the executable must then fail on that member with
# EFCreateError and leave the executable byte for byte: no update can replace
# the program that later runs start.
#
# The run uses the test build, pointed at a loopback HTTPS server on a free
# port, from a data directory that also holds the shipped executable under
# its own name; the member is named like that one. (The running file itself
# is also kept from writing by the kernel while it runs, which would hide
# whether the ownership protects it.)
# Usage: member_cannot_replace_program_test.sh E2E_EXECUTABLE EXECUTABLE
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/../support/update_server.sh"

runner=$1
executable=$2
[ "$(id -u)" -eq 0 ] || skip "not root: cannot run the program as an unprivileged user"
for tool in setpriv openssl zip python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/lib.sh installs it)"
done
user_id=$(id -u nobody 2>/dev/null || echo 65534)
group_id=$(id -g nobody 2>/dev/null || echo 65534)

make_scratch work
chmod 0755 "$work"
work=$(realpath "$work")

# A certificate authority and a certificate for localhost, made for this run.
update_server_certs "$work" || fail "could not make the certificates"

# The published set: an archive whose second member is named like the program.
name=$(basename "$executable")
mkdir -p "$work/set"
printf 'signature data\n' >"$work/set/avvscan.dat"
printf 'not the program\n' >"$work/set/$name"
update_server_publish "$work/mirror" 9001 "$work/set" avvscan.dat "$name" >/dev/null ||
  fail "could not publish the set"

# The data directory as the package leaves it: root's, the group's to write,
# sticky; the executables root's.
data="$work/data"
mkdir "$data" "$work/tmp"
cp "$runner" "$data/"
cp "$executable" "$data/$name"
chown root:root "$data/$name" "$data/$(basename "$runner")"
chmod 0755 "$data/$name" "$data/$(basename "$runner")"
cp "$data/$name" "$work/original"
chown "root:$group_id" "$data"
chmod 1775 "$data"
chown "$user_id:$group_id" "$work/tmp"
setpriv --reuid="$user_id" --regid="$group_id" --clear-groups -- test -w "$data" ||
  skip "the unprivileged user cannot reach $data; set TMPDIR to a directory everyone can search"

stop_server() {
  update_server_stop
  cleanup_scratch
}
trap stop_server EXIT
update_server_start "$work/server.log" "$work/mirror" 0 "$work/server.pem" \
  "$work/server.key" || fail "the server did not start"
base_url="https://localhost:$update_server_port/products/commonupdater2"

status=0
output=$(cd "$data" && env -i PATH=/usr/bin:/bin SSL_CERT_FILE="$work/ca.pem" TMPDIR="$work/tmp" \
  TAVRIK_TEST_BASE_URL="$base_url" \
  setpriv --reuid="$user_id" --regid="$group_id" --clear-groups -- "$data/$(basename "$runner")" 2>&1) ||
  status=$?
echo "$output"
echo "exit status: $status"

grep -q -x -F "Update downloaded" <<<"$output" ||
  skip "the program did not download the archive, so it cannot install yet; server log:"$'\n'"$(cat "$work/server.log")"

cmp -s "$data/$name" "$work/original" || fail "the archive member replaced the program"
cmp -s "$data/$(basename "$runner")" "$runner" || fail "the running program changed"
[ "$(mode_owner "$data/$name")" = "0755 root:root" ] || fail "the program is now $(mode_owner "$data/$name")"
[ "$status" -eq 0 ] || fail "exit status $status after a reported error, expected 0"
report="Unable to create file \"$data/$name\"."
[[ $output =~ (^|$'\n')"Exception at "[0-9A-F]{16}": EFCreateError:"$'\n'"$report"($'\n'|$) ]] ||
  fail "no EFCreateError report for $data/$name"
case $output in
  *"Unpacking ok"*) fail "the unpacking was reported as done" ;;
esac
[ ! -e "$data/tavrik.conf" ] || fail "the failed installation was recorded in tavrik.conf"
# A failed unpacking keeps no member of the archive, the one before it
# included, and no temporary file.
[ ! -e "$data/avvscan.dat" ] || fail "the member before it was kept after the failure"
leftover=$(find "$data" -name '.tavrik-*' -print -quit)
[ -z "$leftover" ] || fail "a temporary file was left: $leftover"
echo "the archive member could not replace the program"

#!/usr/bin/env bash
# A fleet behind the mirror of contrib/tavrik-update-mirror.conf: COUNT
# copies of the real program started together against real nginx in front of
# a stand-in for the vendor's server. Every copy installs the set; the vendor
# sees one request per archive version; a new version reaches the clients
# once the index's cache lifetime (2 seconds here) has passed; with the
# vendor's server stopped, new clients still get the cached files.
# Usage: fleet_mirror_test.sh PROGRAM PORT MIRROR_CONF [COUNT]
# PROGRAM is built for https://localhost:PORT/products/commonupdater2.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/fleet.sh"

program=$1
port=$2
conf=$3
count=${4:-20}
lifetime=2

fleet_fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for tool in nginx openssl python3 zip md5sum timeout; do
  command -v "$tool" >/dev/null || fleet_fail "$tool is missing (scripts/lib.sh installs it)"
done
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrik-fleet-XXXXXX")
cleanup() {
  fleet_stop
  rm -rf -- "$work"
}
trap cleanup EXIT
fleet_port_open "$port" && fleet_fail "port $port on 127.0.0.1 is in use"

fleet_init "$work"
fleet_publish 1001
# A vendor that takes a while per archive, so that the clients' requests for
# it meet at the mirror.
fleet_vendor_start 0.5
fleet_mirror_start "$conf" "$port" "${lifetime}s"
archive=/products/commonupdater2/files/avvdat-
index=/products/commonupdater2/avvdat.ini

fleet_clients a "$count" "$program"
fleet_run a "$count"
fleet_expect a "$count" 0 1001
echo "$count clients installed 1001 in ${fleet_seconds}s; the vendor saw" \
  "$(fleet_vendor_requests "$index") index and $(fleet_vendor_requests "${archive}1001.zip")" \
  "archive requests"
[ "$(fleet_vendor_requests "${archive}1001.zip")" -eq 1 ] ||
  fleet_fail "the vendor saw $(fleet_vendor_requests "${archive}1001.zip") requests for the archive"

fleet_run a "$count"
fleet_expect a "$count" 1
echo "a second run of every client: nothing new"

fleet_publish 1002
sleep $((lifetime + 1))
fleet_run a "$count"
fleet_expect a "$count" 0 1002
echo "after the index's lifetime, $count clients installed 1002 in ${fleet_seconds}s; the" \
  "vendor saw $(fleet_vendor_requests "$index") index and" \
  "$(fleet_vendor_requests "${archive}1002.zip") archive requests in all"
[ "$(fleet_vendor_requests "${archive}1002.zip")" -eq 1 ] ||
  fleet_fail "the vendor saw $(fleet_vendor_requests "${archive}1002.zip") requests for the new archive"
[ "$(fleet_vendor_requests "${archive}1001.zip")" -eq 1 ] ||
  fleet_fail "the old archive was fetched again"

fleet_vendor_stop
fleet_port_open "$fleet_vendor_port" && fleet_fail "the vendor's server still answers"
sleep $((lifetime + 1))
fleet_clients b "$count" "$program"
fleet_run b "$count"
fleet_expect b "$count" 0 1002
echo "with the vendor's server stopped, $count new clients installed 1002 from the mirror" \
  "in ${fleet_seconds}s"

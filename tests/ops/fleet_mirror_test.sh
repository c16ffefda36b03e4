#!/usr/bin/env bash
# A fleet behind the mirror of contrib/tavrik-update-mirror.conf: COUNT
# copies of the real program started together against real nginx in front of
# a stand-in for the vendor's server. Every copy installs the set; the vendor
# sees one request per archive version; a new version reaches the clients
# once the index's cache lifetime (2 seconds here) has passed. Other clients
# cannot spoil the cache for the fleet: one asking for gzip (which the vendor
# gives), a flood of query strings and another spelling of a path (neither
# reaching the vendor nor filling the cache), a client's cookies and
# credentials (never passed on), an HTML page the vendor served for an
# archive (not kept once the vendor serves the archive again), and a client
# flooding the mirror from the fleet's own address: what the cache lacks is
# limited, what it holds is not, and the fleet goes on installing. With the
# vendor's server stopped, new clients still get the cached files.
# Usage: fleet_mirror_test.sh PROGRAM PORT MIRROR_CONF [COUNT]
# PROGRAM is the test build, which the clients name the mirror's base URL;
# nginx listens on PORT (0: a free one).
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
for tool in nginx openssl python3 zip md5sum timeout curl; do
  command -v "$tool" >/dev/null || fleet_fail "$tool is missing (scripts/lib.sh installs it)"
done
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrik-fleet-XXXXXX")
cleanup() {
  fleet_stop
  rm -rf -- "$work"
}
trap cleanup EXIT
[ "$port" -eq 0 ] || ! fleet_port_open "$port" || fleet_fail "port $port on 127.0.0.1 is in use"

fleet_init "$work"
fleet_publish 1001
# A vendor that takes a while per archive, so that the clients' requests for
# it meet at the mirror.
fleet_vendor_start 0.5
# The shipped burst of the request limit holds a fleet of up to 60 started in
# the same instant; a bigger one gets one of its size.
burst=
[ "$count" -le 50 ] || burst=$((count * 2))
fleet_mirror_start "$conf" "$port" "${lifetime}s" $burst
base=/products/commonupdater2/
archive=${base}files/avvdat-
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

# The index as the vendor compresses it for a client that accepts gzip. That
# client's request is the first after the index's lifetime, the one the
# mirror fills its cache with; the fleet must still read the index.
fleet_publish 1003
sleep $((lifetime + 1))
fleet_curl -H 'Accept-Encoding: gzip' -o "$work/gzip-asked" "$index" ||
  fleet_fail "the gzip-asking client got no index"
cmp -s "$work/gzip-asked" "$work/vendor$index" ||
  fleet_fail "the mirror passed on the vendor's gzip encoding of the index"
fleet_run a "$count"
fleet_expect a "$count" 0 1003
echo "after a client that accepts gzip, $count clients installed 1003 in ${fleet_seconds}s"

# Query strings, and a spelling of the path with percent escapes, make no
# new requests to the vendor and no new cache entries.
entries=$(fleet_cache_entries)
archive_requests=$(fleet_vendor_requests "${archive}1003.zip")
flood=$(fleet_curl -o /dev/null -w '%{http_code}\n' "${archive}1003.zip?[1-20]" | sort | uniq -c | xargs)
spelt=$(fleet_curl -o /dev/null -w '%{http_code}' "${archive%-}%2D1003%2Ezip")
[ "$(fleet_vendor_requests "${archive}1003.zip")" -eq "$archive_requests" ] && ! grep -q '%' "$fleet_work/vendor.log" ||
  fleet_fail "20 query strings and one other spelling made" \
    "$(($(fleet_vendor_requests "${archive}1003.zip") - archive_requests + $(grep -c '%' "$fleet_work/vendor.log")))" \
    "requests to the vendor (answers: $flood, $spelt)"
[ "$(fleet_cache_entries)" -eq "$entries" ] ||
  fleet_fail "20 query strings and one other spelling made $(($(fleet_cache_entries) - entries)) cache" \
    "entries (answers: $flood, $spelt)"
[ "$spelt" = 200 ] || fleet_fail "the archive spelt with percent escapes was answered $spelt"
fleet_curl -o /dev/null -u fleet:secret -H 'Cookie: session=1' -H 'X-Forwarded-Host: elsewhere' \
  -H 'Accept-Encoding: gzip' "${archive}0.zip?x"
! grep -q -F '?' "$fleet_work/vendor.log" ||
  fleet_fail "a query string reached the vendor: $(grep -F '?' "$fleet_work/vendor.log" | head -n 1)"
echo "20 requests with query strings: $flood, and one spelt with percent escapes: $spelt; no" \
  "request to the vendor, no cache entry; a miss with a query string reaches the vendor without it"
# Of what clients send, only the mirror's own few headers reach the vendor.
[ "$(fleet_vendor_header_names)" = "Connection Host User-Agent" ] ||
  fleet_fail "headers other than the mirror's reached the vendor: $(fleet_vendor_header_names)"
grep -q -x -F 'User-Agent: Mozilla/4.0 (compatible; Synapse)' "$fleet_work/vendor-headers.log" ||
  fleet_fail "the vendor did not see the updater's User-Agent"
echo "a miss with credentials, a cookie and X-Forwarded-Host: the vendor saw only" \
  "$(fleet_vendor_header_names)"

# The vendor answers an archive with an HTML page (status 200) for a while.
# A few clients meet it: the mirror passes each request for an answer it does
# not keep on to the vendor, one after the other.
fleet_maintenance on
fleet_publish 1004
sleep $((lifetime + 1))
fleet_run a 3
fleet_expect a 3 0 1003
echo "with an HTML page served for the archive, 3 clients failed on it in ${fleet_seconds}s"
grep -q -F 'Corrupt ZIP file avvdat-1004.zip.' "$fleet_work/clients/a-1/out" ||
  fleet_fail "the HTML page did not reach the clients: $(cat "$fleet_work/clients/a-1/out")"
fleet_maintenance off
fleet_run a "$count"
fleet_expect a "$count" 0 1004
echo "then with the archive served again, $count clients installed 1004 in ${fleet_seconds}s"

# A client behind the fleet's own address (every client here comes from
# 127.0.0.1) floods the mirror: names the vendor lacks, which the mirror
# must ask for, are refused (429) beyond the burst, and never reach the
# vendor more often than the limit lets them; while it goes on flooding with
# requests for the index, which the cache answers however many, new clients
# behind the same address install the cached set.
misses=$(fleet_curl -o /dev/null -w '%{http_code}\n' "${base}flood-[000-199]" | sort | uniq -c | xargs)
[[ $misses == *" 429"* ]] || fleet_fail "a flood of 200 requests the cache lacks was not limited: $misses"
[ "$(grep -c -F "GET ${base}flood-" "$fleet_work/vendor.log")" -lt 100 ] ||
  fleet_fail "$(grep -c -F "GET ${base}flood-" "$fleet_work/vendor.log") of the flood's 200 requests reached the vendor"
fleet_curl -o /dev/null -w '%{http_code}\n' "$index?[1-$((count * 20 + 100))]" >"$work/hits" &
hits_pid=$!
fleet_clients c "$count" "$program"
fleet_run c "$count"
wait "$hits_pid"
hits=$(sort "$work/hits" | uniq -c | xargs)
fleet_expect c "$count" 0 1004
[ "$hits" = "$((count * 20 + 100)) 200" ] ||
  fleet_fail "a flood of $((count * 20 + 100)) requests the cache answers was limited: $hits"
echo "a flood of 200 requests the cache lacks: $misses ($(grep -c -F "GET ${base}flood-" "$fleet_work/vendor.log")" \
  "reached the vendor); then $((count * 20 + 100)) for the index: $hits, and meanwhile $count new" \
  "clients behind the same address installed 1004 in ${fleet_seconds}s"

fleet_vendor_stop
fleet_port_open "$fleet_vendor_port" && fleet_fail "the vendor's server still answers"
sleep $((lifetime + 1))
fleet_clients b "$count" "$program"
fleet_run b "$count"
fleet_expect b "$count" 0 1004
echo "with the vendor's server stopped, $count new clients installed 1004 from the mirror" \
  "in ${fleet_seconds}s"

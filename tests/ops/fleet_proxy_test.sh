#!/usr/bin/env bash
# The fleet mirror on a site whose only way out is an HTTP proxy: two network
# namespaces, the site (the mirror's nginx, the relay of
# contrib/tavrik-update-mirror-relay.service, COUNT copies of the real
# program) and the outside (squid as the site's proxy, with Basic
# authentication, and the vendor's server, reachable from there only on its
# own loopback address). The site reaches the vendor only through squid.
# Every copy installs the set with one archive request per version, each
# request the vendor sees came through squid with the vendor's own name as
# Host and TLS server name, squid sees nothing but the relay's tunnels to the
# vendor, and with a wrong password the fleet gets the cached copies while
# the relay's log says why.
# Usage: fleet_proxy_test.sh PROGRAM MIRROR_CONF RELAY_UNIT [COUNT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

fleet_fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}

# The addresses of the link between the two namespaces, which exist only in
# them; the vendor's name, which only squid resolves (from a hosts file of
# the test's own).
site_address=198.18.0.1
proxy_address=198.18.0.2
vendor=update.vendor.example

# The site's part runs in the site's namespace (started below); the rest
# makes the namespaces and removes them whatever becomes of that part.
if [ -z "${FLEET_PROXY_SITE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
  for tool in ip ss pgrep nginx squid socat openssl python3 zip curl timeout; do
    command -v "$tool" >/dev/null || fleet_fail "$tool is missing (scripts/lib.sh installs it)"
  done
  [ -x /usr/lib/squid/basic_ncsa_auth ] || fleet_fail "squid's basic_ncsa_auth is missing"
  id proxy >/dev/null 2>&1 || fleet_fail "no user proxy for squid to run as"
  site=tavrik-fleet-$$-site
  outside=tavrik-fleet-$$-out
  work=$(mktemp -d "${TMPDIR:-/tmp}/tavrik-fleet-proxy-XXXXXX")
  cleanup() {
    ip netns del "$site" 2>/dev/null || true
    ip netns del "$outside" 2>/dev/null || true
    # Squid's shared memory segments carry its service name (letters and
    # digits only), the test's own.
    rm -f /dev/shm/"tavrikfleet$$"-*
    rm -rf -- "$work"
  }
  trap cleanup EXIT
  ip netns add "$site" || skip "no network namespaces here"
  ip netns add "$outside"
  ip -n "$site" link set lo up
  ip -n "$outside" link set lo up
  ip -n "$site" link add site0 type veth peer name out0 netns "$outside"
  ip -n "$site" addr add "$site_address/30" dev site0
  ip -n "$outside" addr add "$proxy_address/30" dev out0
  ip -n "$site" link set site0 up
  ip -n "$outside" link set out0 up
  # A failure of the site's part is this script's.
  FLEET_PROXY_SITE=$site FLEET_PROXY_OUTSIDE=$outside FLEET_PROXY_WORK=$work \
    FLEET_PROXY_SERVICE=tavrikfleet$$ ip netns exec "$site" bash "$0" "$@"
  exit 0
fi

. "$here/fleet.sh"
program=$1
conf=$2
unit=$3
count=${4:-100}
lifetime=2
work=$FLEET_PROXY_WORK
outside=$FLEET_PROXY_OUTSIDE
squid_dir=$work/squid
relay_pid=
squid_pid=
silent_pid=
silent_relay_pid=

# stop NAME: ends the process whose id the variable NAME holds, if any.
stop() {
  local pid=${!1}
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  printf -v "$1" '%s' ''
}
cleanup_site() {
  stop silent_relay_pid
  stop silent_pid
  stop relay_pid
  fleet_stop
  stop squid_pid
}
trap cleanup_site EXIT
# squid runs as its own user, which must reach its files below the scratch
# directory.
chmod 0711 "$work"

# The vendor's server, in the outside namespace, on the port the relay's
# tunnels go to; its certificate (and the mirror's) names the vendor.
update_server_alt_names=DNS:$vendor,DNS:localhost,IP:127.0.0.1
fleet_init "$work"
fleet_publish 2001
update_server_launcher=(ip netns exec "$outside")
fleet_vendor_start 0.5 443

# squid as the site's proxy: Basic authentication against a password file,
# CONNECT to port 443 only, for users who authenticated; the vendor's name
# from a hosts file of its own.
mkdir -p "$squid_dir"
printf 'fleet:%s\n' "$(openssl passwd -1 'proxy secret')" >"$squid_dir/passwd"
printf '127.0.0.1 %s\n' "$vendor" >"$squid_dir/hosts"
cat >"$squid_dir/squid.conf" <<CONF
http_port $proxy_address:3128
cache_effective_user proxy
cache_effective_group proxy
pid_filename $squid_dir/squid.pid
cache_log $squid_dir/cache.log
access_log stdio:$squid_dir/access.log
coredump_dir $squid_dir
netdb_filename none
pinger_enable off
hosts_file $squid_dir/hosts
dns_nameservers 127.0.0.1
shutdown_lifetime 0 seconds
auth_param basic program /usr/lib/squid/basic_ncsa_auth $squid_dir/passwd
auth_param basic children 2
auth_param basic credentialsttl 1 second
acl authenticated proxy_auth REQUIRED
acl tls_port port 443
http_access deny !authenticated
http_access allow CONNECT tls_port
http_access deny all
CONF
chown -R proxy:proxy "$squid_dir"
ip netns exec "$outside" squid -N -n "$FLEET_PROXY_SERVICE" -f "$squid_dir/squid.conf" \
  >"$work/squid.out" 2>&1 &
squid_pid=$!
# Whether a port listens, without connecting (squid would log a connection,
# and each connection to the relay would be a tunnel through squid): in the
# site's namespace, or in another one named.
listening() { [ -n "$(ip netns exec "${2:-$FLEET_PROXY_SITE}" ss -H -l -t -n "sport = :$1")" ]; }
proxy_up() { listening 3128 "$outside" || ! kill -0 "$squid_pid" 2>/dev/null; }
poll_until "$poll_deadline" proxy_up || true
listening 3128 "$outside" ||
  fleet_fail "squid did not start: $(cat "$work/squid.out" "$squid_dir/cache.log" 2>/dev/null)"
# From the site, the vendor is out of reach but through the proxy.
! curl -s -o /dev/null --max-time 5 --cacert "$work/tls/ca.pem" \
  --resolve "$vendor:443:$proxy_address" "https://$vendor/products/commonupdater2/avvdat.ini" ||
  fleet_fail "the site reaches the vendor without the proxy"

# The relay: the shipped unit's command, with the site's proxy and the
# credentials directory systemd would give it (%d).
credentials=$work/credentials
mkdir -p "$credentials"
set_password() { printf 'fleet:%s' "$1" >"$credentials/proxy"; }
set_password 'proxy secret'
command_line=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$unit" | sed 's/\\$//' | tr '\n' ' ')
command_line=${command_line#ExecStart=}
[[ $command_line != *[\'\"\$]* ]] || fleet_fail "the relay's command has quotes or variables: $command_line"
grep -q '^LoadCredential=proxy:' "$unit" || fleet_fail "the relay unit loads no credential named proxy"
read -r -a relay_command <<<"$command_line"
relay_edited=()
for word in "${relay_command[@]}"; do
  word=${word//proxy.example.internal/$proxy_address}
  word=${word//%d/$credentials}
  relay_edited+=("$word")
done
[[ ${relay_edited[*]} == *"PROXY:$proxy_address:$vendor:443,proxyport=3128,"* ]] ||
  fleet_fail "the relay's command is not the one expected: ${relay_edited[*]}"
[[ ${relay_edited[*]} == *"proxy-authorization-file=$credentials/proxy"* ]] ||
  fleet_fail "the relay does not read its credentials from the credentials directory"
[[ ${relay_edited[*]} == *"TCP-LISTEN:8443,bind=127.0.0.1,"* ]] ||
  fleet_fail "the relay does not listen on 127.0.0.1:8443: ${relay_edited[*]}"
relay_log=$work/relay.log
"${relay_edited[@]}" 2>"$relay_log" &
relay_pid=$!
fleet_relay_port=8443
poll_until "$poll_deadline" listening "$fleet_relay_port" ||
  fleet_fail "the relay did not listen: $(cat "$relay_log")"

# The mirror, its upstream block reaching the vendor through the relay. All
# the clients start in the same instant and ask for the index the moment it
# expires: a burst of the fleet's size.
fleet_mirror_start "$conf" 0 "${lifetime}s" $((count * 2 > 60 ? count * 2 : 60))
base=/products/commonupdater2/
archive=${base}files/avvdat-
index=${base}avvdat.ini

# squid's log: the tunnels it opened for the site, and all it saw.
tunnels() { grep -c " TCP_TUNNEL/200 [0-9]* CONNECT $vendor:443 fleet " "$squid_dir/access.log" || true; }
squid_lines() { wc -l <"$squid_dir/access.log"; }
vendor_total() { grep -c '^GET ' "$fleet_work/vendor.log" || true; }
tunnel_per_request() { [ "$(tunnels)" -eq "$(vendor_total)" ]; }
check_through_squid() {
  # squid writes its line when a tunnel closes, which it may do a moment
  # after nginx has its answer.
  poll_until 10 tunnel_per_request || true
  [ "$(tunnels)" -eq "$(vendor_total)" ] ||
    fleet_fail "the vendor saw $(vendor_total) requests, squid opened $(tunnels) tunnels for them"
  [ "$(squid_lines)" -eq "$(tunnels)" ] ||
    fleet_fail "squid saw more than the relay's tunnels: $(grep -v " CONNECT $vendor:443 fleet " \
      "$squid_dir/access.log" | head -n 3)"
  ! grep -v -q "^[0-9.]* *[0-9]* $site_address " "$squid_dir/access.log" ||
    fleet_fail "squid saw a client other than the site's address"
  [ "$(grep -c "^GET .* sni=$vendor\$" "$fleet_work/vendor-headers.log")" -eq "$(vendor_total)" ] &&
    [ "$(grep -c -x "Host: $vendor" "$fleet_work/vendor-headers.log")" -eq "$(vendor_total)" ] ||
    fleet_fail "the vendor did not see its own name as TLS server name and Host in every request:" \
      "$(grep -E '^GET |^Host: ' "$fleet_work/vendor-headers.log" | sort | uniq -c)"
}

fleet_clients a "$count" "$program"
fleet_run a "$count"
fleet_expect a "$count" 0 2001
[ "$(fleet_vendor_requests "${archive}2001.zip")" -eq 1 ] ||
  fleet_fail "the vendor saw $(fleet_vendor_requests "${archive}2001.zip") requests for the archive"
check_through_squid
echo "$count clients installed 2001 through the proxy in ${fleet_seconds}s; the vendor saw" \
  "$(fleet_vendor_requests "$index") index and $(fleet_vendor_requests "${archive}2001.zip") archive" \
  "requests, each through a tunnel of squid's, with its own name as Host and TLS server name"

fleet_publish 2002
sleep $((lifetime + 1))
fleet_run a "$count"
fleet_expect a "$count" 0 2002
[ "$(fleet_vendor_requests "${archive}2002.zip")" -eq 1 ] ||
  fleet_fail "the vendor saw $(fleet_vendor_requests "${archive}2002.zip") requests for the new archive"
check_through_squid
echo "after the index's lifetime, $count clients installed 2002 in ${fleet_seconds}s; squid" \
  "opened $(tunnels) tunnels in all, the vendor saw $(vendor_total) requests"

# A wrong password: squid refuses the tunnels (407), the fleet is served the
# cached copies, and the relay's log says why.
set_password 'wrong secret'
fleet_publish 2003
before=$(vendor_total)
sleep $((lifetime + 1))
fleet_run a "$count"
fleet_expect a "$count" 1
for ((i = 1; i <= count; i++)); do
  [ "$(sed -n 2p "$fleet_work/clients/a-$i/tavrik.conf")" = 2002 ] ||
    fleet_fail "client a-$i does not keep 2002"
done
[ "$(vendor_total)" -eq "$before" ] || fleet_fail "the vendor was reached with a wrong password"
grep -q -F " TCP_DENIED/407 " "$squid_dir/access.log" || fleet_fail "squid refused no tunnel"
grep -q -F "CONNECT $vendor:443: Proxy Authentication Required" "$relay_log" ||
  fleet_fail "the relay's log does not say why: $(cat "$relay_log")"
! grep -q -F -e 'proxy secret' -e 'wrong secret' "$relay_log" || fleet_fail "the relay logged the password"
echo "with a wrong password, $count clients kept 2002 from the mirror's cache in" \
  "${fleet_seconds}s; the relay logged: $(grep -m 1 -F 'Proxy Authentication Required' "$relay_log")"

# The right password again, read by the relay for the next tunnel (the
# cached index has expired long since).
set_password 'proxy secret'
fleet_run a "$count"
fleet_expect a "$count" 0 2003
echo "with the password right again, $count clients installed 2003 in ${fleet_seconds}s"

# A proxy that accepts and never answers: the relay's own time limit on the
# answer to CONNECT (the socket's receive time-out, 30 seconds in the shipped
# command, 1 second here) ends the tunnel's process, which says why.
silent_port=$(fleet_free_port)
python3 -c 'import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
time.sleep(300)' "$silent_port" &
silent_pid=$!
poll_until "$poll_deadline" fleet_port_open "$silent_port" || fleet_fail "the silent proxy did not listen"
silent_relay_port=$(fleet_free_port)
silent_relay=()
for word in "${relay_edited[@]}"; do
  word=${word//TCP-LISTEN:8443,/TCP-LISTEN:$silent_relay_port,}
  word=${word//PROXY:$proxy_address:/PROXY:127.0.0.1:}
  word=${word//proxyport=3128,/proxyport=$silent_port,}
  word=${word//setsockopt=1:20:x1e00/setsockopt=1:20:x0100}
  silent_relay+=("$word")
done
[[ ${silent_relay[*]} == *"PROXY:127.0.0.1:$vendor:443,proxyport=$silent_port,"*"setsockopt=1:20:x0100"* ]] ||
  fleet_fail "the relay's time limit is not the one expected: ${silent_relay[*]}"
"${silent_relay[@]}" 2>"$work/silent-relay.log" &
silent_relay_pid=$!
poll_until "$poll_deadline" listening "$silent_relay_port" ||
  fleet_fail "the second relay did not listen: $(cat "$work/silent-relay.log")"
started=$SECONDS
exec 5<>"/dev/tcp/127.0.0.1/$silent_relay_port"
tunnel_gone() { [ -z "$(pgrep -P "$silent_relay_pid")" ]; }
# The relay has made its tunnel's process once its log says so.
silent_logged() { grep -q -F 'Resource temporarily unavailable' "$work/silent-relay.log"; }
poll_until 20 silent_logged ||
  fleet_fail "the relay did not give up on a silent proxy: $(cat "$work/silent-relay.log")"
poll_until 10 tunnel_gone || fleet_fail "the tunnel's process outlived its time limit"
exec 5>&-
echo "a proxy that never answers: the relay gave up after about $((SECONDS - started))s:" \
  "$(grep -m 1 -F 'Resource temporarily unavailable' "$work/silent-relay.log")"

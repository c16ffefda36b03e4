# A fleet of clients behind a caching mirror, on loopback: a stand-in for the
# vendor's server (tests/support/update_server.sh, counting requests), nginx
# with the mirror configuration from contrib/ in front of it, and copies of
# the real program, each in a directory of its own, started together. Sourced
# by the fleet test and the fleet benchmark; they call fleet_fail for errors.
# shellcheck shell=bash

fleet_support=$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)
. "$fleet_support/update_server.sh"
. "$fleet_support/wait.sh"

# fleet_init WORK: the scratch directory; makes a CA, and certificates for
# the vendor and the mirror (both "localhost" and 127.0.0.1).
fleet_init() {
  fleet_work=$1
  fleet_mirror_pid=
  mkdir -p "$fleet_work/tls" "$fleet_work/vendor/products/commonupdater2" "$fleet_work/clients"
  update_server_certs "$fleet_work/tls" vendor mirror || fleet_fail "could not make the certificates"
}

# fleet_publish VERSION [SIZE_KIB]: the vendor publishes a signature set of
# that version: an archive avvdat-VERSION.zip and an index naming it.
fleet_publish() {
  local version=$1 size=${2:-64}
  local set=$fleet_work/set-$version
  mkdir -p "$set"
  printf 'names %s\n' "$version" >"$set/avvnames.dat"
  # Signature-like content: records with random 64-bit values, which deflate
  # to about 40 %, as real signature sets do.
  awk -v v="$version" -v n=$((size * 1024 / 36)) \
    'BEGIN { srand(v); for (i = 0; i < n; i++) printf "%08x sig %s %08x%08x\n", i, v, int(rand() * 2^31), int(rand() * 2^31) }' \
    >"$set/avvscan.dat"
  update_server_publish "$fleet_work/vendor" "$version" "$set" avvscan.dat avvnames.dat >/dev/null ||
    fleet_fail "could not publish set $version"
}

# fleet_vendor_start [DELAY [PORT]]: starts the vendor's server on PORT
# (default 0: a free one; fleet_vendor_port is the port taken); it answers
# each archive after DELAY seconds, gzips the index for a client that asks,
# serves maintenance.html in place of every archive while that file is there
# (fleet_maintenance), and logs each request's headers and TLS server name
# (fleet_vendor_header_names).
fleet_vendor_start() {
  local delay=${1:-0} port=${2:-0}
  update_server_start "$fleet_work/vendor.err" "$fleet_work/vendor" "$port" \
    "$fleet_work/tls/vendor.pem" "$fleet_work/tls/vendor.key" --log "$fleet_work/vendor.log" \
    --archive-delay "$delay" --gzip-text --maintenance-page maintenance.html \
    --headers-log "$fleet_work/vendor-headers.log" ||
    fleet_fail "the vendor's server did not start"
  fleet_vendor_port=$update_server_port
}

fleet_vendor_stop() {
  update_server_stop
}

# fleet_vendor_requests PATH: how many requests for PATH, with a query string
# or without, reached the vendor.
fleet_vendor_requests() {
  awk -v want="GET $1" '$0 == want || index($0, want "?") == 1 { n++ } END { print n + 0 }' \
    "$fleet_work/vendor.log" 2>/dev/null || echo 0
}

# fleet_vendor_header_names: the names of the headers that reached the
# vendor, each once, in order, on one line.
fleet_vendor_header_names() {
  sed -n 's/^\([^ :]*\): .*/\1/p' "$fleet_work/vendor-headers.log" | sort -u | xargs
}

# fleet_maintenance on|off: the vendor answers every archive with an HTML
# page (status 200), or serves the archives again.
fleet_maintenance() {
  local page=$fleet_work/vendor/maintenance.html
  if [ "$1" = on ]; then
    printf '<html><body><h1>Down for maintenance</h1></body></html>\n' >"$page"
  else
    rm -f "$page"
  fi
}

fleet_port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# fleet_free_port: prints a port on 127.0.0.1 that is free now.
fleet_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# fleet_mirror_start CONF PORT INDEX_LIFETIME [BURST]: nginx with the mirror
# configuration CONF, changed only in what names this machine: it listens on
# 127.0.0.1:PORT (0: a free one; fleet_mirror_port is the port taken), its
# fetching server on a free loopback port, keeps its cache in the scratch
# directory, trusts the test CA, and caches the index for INDEX_LIFETIME (an
# nginx time such as 2s). It proxies to the vendor's server on loopback; or,
# with fleet_relay_port set, keeps the vendor's name and reaches it through
# the configuration's upstream block, uncommented, on that port. BURST (the
# shipped one when not given) is the burst of the request limit: every
# client here comes from 127.0.0.1, and a fleet started all at once as here
# sends as many index requests as it has clients the moment the index
# expires.
fleet_mirror_start() {
  local conf=$1 port=$2 lifetime=$3 burst=${4:-}
  # nginx cannot be given port 0 and tell which it took: a free one is asked
  # of the kernel, and another is taken should something bind it first.
  local fixed=$port
  for _ in 1 2 3; do
    [ "$fixed" -ne 0 ] || port=$(fleet_free_port) || fleet_fail "no free port"
    fleet_fetch_port=$(fleet_free_port) || fleet_fail "no free port"
    fleet_mirror_start_on "$conf" "$port" "$lifetime" "$burst" && return 0
    grep -q 'Address already in use' "$fleet_work/nginx/error.log" ||
      fleet_fail "nginx did not start: $(cat "$fleet_work/nginx/error.log")"
  done
  fleet_fail "nginx found no free port: $(cat "$fleet_work/nginx/error.log")"
}

# fleet_mirror_start_on CONF PORT INDEX_LIFETIME BURST: fleet_mirror_start on
# a port other than 0, the fetching server on fleet_fetch_port; fails when
# nginx does not listen.
fleet_mirror_start_on() {
  local conf=$1 port=$2 lifetime=$3 burst=$4
  local ngx=$fleet_work/nginx
  fleet_mirror_port=$port
  mkdir -p "$ngx/cache" "$ngx/tmp"
  local edits=(
    -e "s|^\( *\)listen 443 ssl;|\1listen 127.0.0.1:$port ssl;|"
    -e '/listen \[::\]:443 ssl;/d'
    -e "s|127\.0\.0\.1:8441;|127.0.0.1:$fleet_fetch_port;|"
    -e "s|/var/cache/tavrik-update-mirror |$ngx/cache |"
    -e "s|/etc/ssl/tavrik-mirror/mirror.pem|$fleet_work/tls/mirror.pem|"
    -e "s|/etc/ssl/tavrik-mirror/mirror.key|$fleet_work/tls/mirror.key|"
    -e "s|/etc/ssl/certs/ca-certificates.crt|$fleet_work/tls/ca.pem|"
    -e "s|proxy_cache_valid 200 5m;|proxy_cache_valid 200 $lifetime;|"
  )
  local expect=("listen 127.0.0.1:$port ssl;" "listen 127.0.0.1:$fleet_fetch_port;"
    "proxy_pass http://127.0.0.1:$fleet_fetch_port;" "$ngx/cache " "$fleet_work/tls/mirror.pem"
    "$fleet_work/tls/ca.pem" "proxy_cache_valid 200 $lifetime;")
  if [ -n "${fleet_relay_port:-}" ]; then
    edits+=(-e "s|^#upstream update.vendor.example {|upstream update.vendor.example {|"
      -e "s|^#    server 127.0.0.1:8443; |    server 127.0.0.1:$fleet_relay_port; |"
      -e "/^upstream update.vendor.example {/,/^#}/s|^#}|}|")
    expect+=("upstream update.vendor.example {" "    server 127.0.0.1:$fleet_relay_port; "
      "proxy_pass https://update.vendor.example;" "proxy_ssl_name update.vendor.example;")
  else
    edits+=(-e "s|proxy_pass https://update.vendor.example;|proxy_pass https://127.0.0.1:$fleet_vendor_port;|"
      -e "s|proxy_ssl_name update.vendor.example;|proxy_ssl_name localhost;|"
      -e "s|proxy_cache_key https://update.vendor.example|proxy_cache_key https://localhost|")
    expect+=("proxy_pass https://127.0.0.1:$fleet_vendor_port;" "proxy_ssl_name localhost;"
      "proxy_cache_key https://localhost\$uri;")
  fi
  if [ -n "$burst" ]; then
    edits+=(-e "s|limit_req zone=tavrik_clients burst=[0-9]* nodelay;|limit_req zone=tavrik_clients burst=$burst nodelay;|")
    expect+=("limit_req zone=tavrik_clients burst=$burst nodelay;")
  fi
  sed "${edits[@]}" "$conf" >"$ngx/mirror.conf"
  # Each edit must have found its line: the shipped file is what runs.
  local line
  for line in "${expect[@]}"; do
    grep -q -F -- "$line" "$ngx/mirror.conf" || fleet_fail "the mirror configuration lacks '$line'"
  done
  ! grep -q -E 'listen \[|8441' "$ngx/mirror.conf" ||
    fleet_fail "the mirror configuration still names all addresses or the shipped port"
  [ -n "${fleet_relay_port:-}" ] || ! grep -v '^ *#' "$ngx/mirror.conf" | grep -q -F update.vendor.example ||
    fleet_fail "the mirror configuration still names the vendor"
  local user_line=
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat >"$ngx/nginx.conf" <<CONF
$user_line
worker_processes 2;
daemon off;
pid $ngx/nginx.pid;
error_log $ngx/error.log warn;
events { worker_connections 4096; }
http {
  log_format fleet '\$request_uri \$status \$upstream_cache_status';
  access_log $ngx/access.log fleet;
  client_body_temp_path $ngx/tmp/body;
  proxy_temp_path $ngx/tmp/proxy;
  fastcgi_temp_path $ngx/tmp/fastcgi;
  uwsgi_temp_path $ngx/tmp/uwsgi;
  scgi_temp_path $ngx/tmp/scgi;
  include $ngx/mirror.conf;
}
CONF
  nginx -t -q -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/error.log" 2>"$ngx/test.log" ||
    fleet_fail "nginx refuses the mirror configuration: $(cat "$ngx/test.log")"
  : >"$ngx/error.log"
  nginx -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/error.log" &
  fleet_mirror_pid=$!
  poll_until "$poll_deadline" fleet_mirror_up || true
  fleet_port_open "$port" && kill -0 "$fleet_mirror_pid" 2>/dev/null && return 0
  fleet_mirror_stop
  return 1
}

# fleet_mirror_up: nginx listens on its port, or it has ended.
fleet_mirror_up() {
  fleet_port_open "$fleet_mirror_port" || ! kill -0 "$fleet_mirror_pid" 2>/dev/null
}

# fleet_curl [CURL_OPTION...] PATH: a client other than the program asks the
# mirror for PATH (below its base URL) and prints the body.
fleet_curl() {
  local path=${*: -1}
  curl -s -S --max-time 60 --cacert "$fleet_work/tls/ca.pem" "${@:1:$#-1}" \
    "https://localhost:$fleet_mirror_port$path"
}

# fleet_cache_entries: how many files the mirror keeps in its cache.
fleet_cache_entries() {
  find "$fleet_work/nginx/cache" -type f | wc -l
}

fleet_mirror_stop() {
  [ -n "$fleet_mirror_pid" ] || return 0
  kill "$fleet_mirror_pid" 2>/dev/null || true
  wait "$fleet_mirror_pid" 2>/dev/null || true
  fleet_mirror_pid=
}

fleet_stop() {
  fleet_mirror_stop
  fleet_vendor_stop
}

# fleet_clients NAME COUNT PROGRAM: COUNT copies of PROGRAM, each in a
# directory NAME-i of its own (hard links where the file system allows).
fleet_clients() {
  local name=$1 count=$2 program=$3 i dir
  for ((i = 1; i <= count; i++)); do
    dir=$fleet_work/clients/$name-$i
    mkdir -p "$dir/tmp"
    ln "$program" "$dir/tavrik-update" 2>/dev/null || cp "$program" "$dir/tavrik-update"
  done
}

# fleet_run NAME COUNT: starts the clients NAME-1 ... NAME-COUNT together,
# each from its own directory, and waits for all (each has at most 120
# seconds). Sets fleet_seconds to the wall time from the first start to the
# last end. Each client leaves its output in out and its status in status.
fleet_run() {
  local name=$1 count=$2 i dir start end pids=()
  start=$(date +%s.%N)
  for ((i = 1; i <= count; i++)); do
    dir=$fleet_work/clients/$name-$i
    (
      cd "$dir" || exit 1
      rc=0
      # The test build takes the mirror from the environment; a build with
      # its base URL built in ignores it.
      env SSL_CERT_FILE="$fleet_work/tls/ca.pem" TEMP="$dir/tmp" \
        TAVRIK_TEST_BASE_URL="https://localhost:$fleet_mirror_port/products/commonupdater2" \
        timeout 120 ./tavrik-update >out 2>err </dev/null || rc=$?
      echo "$rc" >status
    ) &
    pids+=($!)
  done
  # Only the clients: the servers are children of this shell too.
  wait "${pids[@]}"
  end=$(date +%s.%N)
  fleet_seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
}

# fleet_expect NAME COUNT STATUS [VERSION]: every client ended with STATUS and,
# given VERSION, has that set installed and recorded.
fleet_expect() {
  local name=$1 count=$2 want=$3 version=${4:-} i dir bad=0
  for ((i = 1; i <= count; i++)); do
    dir=$fleet_work/clients/$name-$i
    local got
    got=$(cat "$dir/status" 2>/dev/null || echo none)
    if [ "$got" != "$want" ]; then
      echo "client $name-$i: exit status $got, expected $want; output:" >&2
      cat "$dir/out" "$dir/err" >&2
      bad=$((bad + 1))
      continue
    fi
    [ -n "$version" ] || continue
    if [ "$(sed -n 2p "$dir/tavrik.conf" 2>/dev/null)" != "$version" ] ||
      ! cmp -s "$dir/avvscan.dat" "$fleet_work/set-$version/avvscan.dat"; then
      echo "client $name-$i: set $version not installed; output:" >&2
      cat "$dir/out" >&2
      bad=$((bad + 1))
    fi
  done
  [ "$bad" -eq 0 ] || fleet_fail "$bad of $count clients did not end as expected"
}

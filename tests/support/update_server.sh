# A stand-in for the vendor's update server on loopback, for the scripts that
# run the real program against one (the demo, the benchmarks, the packaging,
# fleet and container tests): the certificates, the HTTPS file server
# (update_server.py) and the publisher of signature sets (signature_set.py).
# Each function returns non-zero after a message on standard error; the
# caller decides how to fail.
# shellcheck shell=bash

update_server_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
update_server_pid=
update_server_port=
# The names the certificates are valid for (a subjectAltName value), and
# what update_server_start runs the server under (such as "ip netns exec
# NAME"); a caller may set either.
update_server_alt_names=DNS:localhost,IP:127.0.0.1
update_server_launcher=()

# update_server_certs DIR [NAME...]: a certificate authority (DIR/ca.pem,
# readable by everyone, and DIR/ca.key) and, signed by it, a certificate and
# key for each NAME (default: server), DIR/NAME.pem and DIR/NAME.key, valid
# for update_server_alt_names ("localhost" and 127.0.0.1) for 30 days.
update_server_certs() {
  local dir=$1 name
  shift
  [ $# -gt 0 ] || set -- server
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj "/CN=tavrik-update test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
    2>"$dir/openssl.log" || {
    echo "could not make the CA: $(cat "$dir/openssl.log")" >&2
    return 1
  }
  chmod 0644 "$dir/ca.pem"
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$update_server_alt_names" \
    >"$dir/server.ext"
  for name in "$@"; do
    if ! openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -subj "/O=$name/CN=localhost" -keyout "$dir/$name.key" -out "$dir/$name.csr" \
      2>"$dir/openssl.log" ||
      ! openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -CAcreateserial -days 30 -extfile "$dir/server.ext" -out "$dir/$name.pem" \
        2>"$dir/openssl.log"; then
      echo "could not make the $name certificate: $(cat "$dir/openssl.log")" >&2
      return 1
    fi
  done
}

# update_server_publish MIRROR VERSION SET_DIR [MEMBER...]: set VERSION made
# of the files in SET_DIR (those named, in that order, or all of them) is
# published below MIRROR; prints the archive's MD5. See signature_set.py.
update_server_publish() {
  python3 "$update_server_here/signature_set.py" "$@"
}

# update_server_start ERR_FILE ROOT PORT CERT KEY [OPTION...]: serves ROOT
# over HTTPS on PORT (0: a free one) with update_server.py and its OPTIONs,
# its request log in ERR_FILE; returns once it listens, with
# update_server_pid and update_server_port set. One server at a time.
update_server_start() {
  local err=$1
  shift
  coproc update_server_proc {
    exec "${update_server_launcher[@]}" python3 "$update_server_here/update_server.py" "$@" 2>"$err"
  }
  update_server_pid=$update_server_proc_PID
  local line=
  # A generous deadline: the first start on a loaded machine can be slow.
  read -r -t 60 line <&"${update_server_proc[0]}" || line=
  if [[ ! $line =~ ^ready\ ([0-9]+)$ ]]; then
    echo "the update server did not start${line:+ (it said '$line')}: $(cat "$err")" >&2
    update_server_stop
    return 1
  fi
  update_server_port=${BASH_REMATCH[1]}
}

# update_server_stop: stops the server update_server_start started, if any.
update_server_stop() {
  [ -n "$update_server_pid" ] || return 0
  kill "$update_server_pid" 2>/dev/null || true
  wait "$update_server_pid" 2>/dev/null || true
  update_server_pid=
}

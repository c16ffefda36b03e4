"""Serves a directory over HTTPS on 127.0.0.1 (and ::1 where it exists) at a
given port (0: a free one), for the packaging tests. Prints "ready PORT" on
standard output once it listens, so a caller can wait for that line instead
of for a time and learns the port; logs the requests on standard error. Runs
until it is killed.

Usage: tls_file_server.py ROOT PORT CERT KEY
"""

import functools
import http.server
import socket
import ssl
import sys
import threading


class Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True


class Server6(Server):
    address_family = socket.AF_INET6


def main():
    root, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    servers = [Server(("127.0.0.1", port), handler)]
    port = servers[0].server_address[1]
    try:
        servers.append(Server6(("::1", port), handler))
    except OSError:
        pass  # no IPv6 loopback here; "localhost" is 127.0.0.1 then
    for server in servers:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"ready {port}", flush=True)
    servers[0].serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A stand-in for the vendor's update server: serves the directory ROOT over
HTTPS on 127.0.0.1, and on ::1 at the same port where this machine has it.
PORT 0 picks a free port. Prints "ready PORT" on standard output once it
listens, so a caller waits for that line rather than for a time; logs each
request on standard error. SIGTERM or SIGINT stops it with exit status 0.

Options, each a habit of real servers that some test or benchmark needs:
  --log FILE             one line per request ("GET /path?query") appended
                         to FILE and flushed at once, so a caller can count
                         what reached the server
  --archive-delay SECS   archives (paths ending in .zip) are answered after
                         SECS, as by a distant server, so that requests for
                         the same file can meet at a mirror
  --gzip-text            the index (.ini, text/plain) goes out gzip encoded
                         to a request that accepts gzip
  --maintenance-page F   while the file F exists below ROOT, every archive
                         is answered with it: status 200, text/html
  --headers-log FILE     for each request, appended to FILE: a line
                         "GET /path?query sni=NAME" (the TLS server name the
                         client sent, "-" for none), a line for each header
                         as received, and an empty line

Usage: update_server.py ROOT PORT CERT KEY [OPTION...]
"""

import argparse
import functools
import gzip
import http.server
import os
import signal
import socket
import ssl
import sys
import threading
import urllib.parse


class Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True
    # A fleet of clients starts at once.
    request_queue_size = 256


class Server6(Server):
    address_family = socket.AF_INET6


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".ini": "text/plain", ".zip": "application/zip"}

    def __init__(self, *args, options, log, headers_log, lock, **kwargs):
        self._options = options
        self._log = log
        self._headers_log = headers_log
        self._lock = lock
        super().__init__(*args, **kwargs)

    def do_GET(self):
        if self._log is not None:
            with self._lock:
                self._log.write(f"{self.command} {self.path}\n")
                self._log.flush()
        if self._headers_log is not None:
            sni = getattr(self.request, "tavrik_server_name", None) or "-"
            lines = [f"{self.command} {self.path} sni={sni}"]
            lines += [f"{name}: {value}" for name, value in self.headers.items()]
            with self._lock:
                self._headers_log.write("\n".join(lines) + "\n\n")
                self._headers_log.flush()
        path = urllib.parse.urlsplit(self.path).path
        if path.endswith(".zip"):
            if self._options.archive_delay > 0:
                threading.Event().wait(self._options.archive_delay)
            page = self._options.maintenance_page
            if page and os.path.exists(os.path.join(self.directory, page)):
                return self._send(os.path.join(self.directory, page), "text/html", False)
        if (self._options.gzip_text and path.endswith(".ini")
                and "gzip" in self.headers.get("Accept-Encoding", "")):
            return self._send(self.translate_path(self.path), "text/plain", True)
        return super().do_GET()

    def _send(self, file, content_type, gzipped):
        try:
            with open(file, "rb") as f:
                body = f.read()
        except OSError:
            return self.send_error(404)
        if gzipped:
            body = gzip.compress(body)
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        if gzipped:
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Vary", "Accept-Encoding")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        return None


def parse_arguments():
    parser = argparse.ArgumentParser(description="A stand-in for the vendor's update server.")
    parser.add_argument("root")
    parser.add_argument("port", type=int)
    parser.add_argument("cert")
    parser.add_argument("key")
    parser.add_argument("--log")
    parser.add_argument("--archive-delay", type=float, default=0.0)
    parser.add_argument("--gzip-text", action="store_true")
    parser.add_argument("--maintenance-page")
    parser.add_argument("--headers-log")
    return parser.parse_args()


def main():
    options = parse_arguments()
    log = open(options.log, "a", encoding="utf-8") if options.log else None
    headers_log = open(options.headers_log, "a", encoding="utf-8") if options.headers_log else None
    handler = functools.partial(Handler, directory=options.root, options=options, log=log,
                                headers_log=headers_log, lock=threading.Lock())
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)

    def remember_server_name(connection, name, _context):
        connection.tavrik_server_name = name

    context.sni_callback = remember_server_name

    servers = [Server(("127.0.0.1", options.port), handler)]
    port = servers[0].server_address[1]
    try:
        servers.append(Server6(("::1", port), handler))
    except OSError:
        pass  # no IPv6 loopback here, or the port is taken there: "localhost" is 127.0.0.1
    for server in servers:
        # The handshake happens in the request's own thread, not in accept(),
        # so one slow client does not hold up the others.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)

    def stop(_signum, _frame):
        # shutdown() waits for serve_forever() to return: not from the thread
        # that runs it, which is the one the signal interrupts.
        for each in servers:
            threading.Thread(target=each.shutdown).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    threads = [threading.Thread(target=s.serve_forever) for s in servers[1:]]
    for thread in threads:
        thread.start()
    print(f"ready {port}", flush=True)
    servers[0].serve_forever()
    for thread in threads:
        thread.join()
    for server in servers:
        server.server_close()
    for each in (log, headers_log):
        if each is not None:
            each.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

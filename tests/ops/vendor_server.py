"""A stand-in for the vendor's update server, for the fleet tests and the
fleet benchmark: serves a directory over HTTPS on 127.0.0.1 and writes one
line per request ("GET /path", with the query) to a log file, flushed at
once, so a caller can count what reached it. Archives (paths ending in
".zip") are answered after DELAY seconds, as a distant server would, which
lets requests for the same file meet at a mirror. Like many web servers it
compresses text when asked: the index (".ini", text/plain) goes out gzip
encoded to a request that accepts gzip. While a file "maintenance.html" is in
ROOT, every archive is answered with that page, status 200, as text/html.
Prints "ready PORT" once it listens (PORT 0 picks a free port). Runs until it
is killed.

Usage: vendor_server.py ROOT PORT CERT KEY LOG [DELAY]
"""

import functools
import gzip
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse


class Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 256


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".ini": "text/plain"}

    def __init__(self, *args, log, lock, delay, **kwargs):
        self._log = log
        self._lock = lock
        self._delay = delay
        super().__init__(*args, **kwargs)

    def do_GET(self):
        with self._lock:
            self._log.write(f"{self.command} {self.path}\n")
            self._log.flush()
        path = urllib.parse.urlsplit(self.path).path
        if path.endswith(".zip"):
            if self._delay > 0:
                time.sleep(self._delay)
            page = os.path.join(self.directory, "maintenance.html")
            if os.path.exists(page):
                return self._send(page, "text/html", gzipped=False)
        if path.endswith(".ini") and "gzip" in self.headers.get("Accept-Encoding", ""):
            return self._send(self.translate_path(self.path), "text/plain", gzipped=True)
        super().do_GET()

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

    def log_message(self, format, *args):
        pass


def main():
    root, port, cert, key, log_path = sys.argv[1:6]
    delay = float(sys.argv[6]) if len(sys.argv) > 6 else 0.0
    log = open(log_path, "a", encoding="utf-8")
    handler = functools.partial(Handler, directory=root, log=log, lock=threading.Lock(),
                                delay=delay)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", int(port)), handler)
    # The handshake happens in the request's own thread, not in accept().
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    print(f"ready {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

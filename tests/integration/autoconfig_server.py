#!/usr/bin/env python3
"""Serves ROOT/<Host header>/<path> over HTTPS (with --cert and --key) or plain HTTP, for the
discovery test. A file named <path>.redirect answers 301 with its first line as Location."""

import argparse
import http.server
import os
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    timeout = 10  # a client that stops talking does not hold its thread for long

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0].lower()
        path = os.path.normpath(self.path.split("?")[0]).lstrip("/")
        if not host or host.startswith(".") or "/" in host or path.startswith(".."):
            self.send_error(400)
            return
        name = os.path.join(self.server.root, host, path)
        if os.path.isfile(name + ".redirect"):
            with open(name + ".redirect") as f:
                location = f.readline().strip()
            self.send_response(301)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not os.path.isfile(name):
            self.send_error(404)
            return
        with open(name, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        sys.stderr.write("autoconfig server: %s %s\n" % (self.headers.get("Host"), format % args))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    context = None

    def get_request(self):
        sock, address = super().get_request()
        if self.context:
            # The handshake happens in the request's own thread, on its first read.
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server((args.bind, args.port), Handler)
    server.root = args.root
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.context = context
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A POP3 server and an SMTP server, with TLS from the first byte (--pop3s, --smtps) or plain
(--pop3, --smtp), that take any log-in and hold no mail, for the discovery tests. Each line a
client sends goes to --log as "sni=NAME PROTOCOL LINE", NAME being the server name the client
asked for in its TLS hello ("-" on a plain connection)."""

import argparse
import socketserver
import ssl
import sys
import threading

log_lock = threading.Lock()


def log(path, sni, protocol, line):
    with log_lock, open(path, "a") as f:
        f.write(f"sni={sni} {protocol} {line}\n")


class Session(socketserver.StreamRequestHandler):
    timeout = 20

    def setup(self):
        super().setup()
        self.sni = getattr(self.request, "asked_name", None) or "-"

    def send(self, text):
        self.wfile.write(text.encode())
        self.wfile.flush()

    def lines(self):
        while True:
            raw = self.rfile.readline(8192)
            if not raw:
                return
            line = raw.decode(errors="replace").rstrip("\r\n")
            log(self.server.log, self.sni, self.protocol, line)
            yield line


class Pop3(Session):
    protocol = "POP3"

    def handle(self):
        self.send("+OK ready\r\n")
        for line in self.lines():
            verb = line.split(" ")[0].upper()
            if verb == "CAPA":
                self.send("+OK\r\nUSER\r\nSASL PLAIN\r\n.\r\n")
            elif verb == "STAT":
                self.send("+OK 0 0\r\n")
            elif verb == "QUIT":
                self.send("+OK bye\r\n")
                return
            else:
                self.send("+OK\r\n")


class Smtp(Session):
    protocol = "SMTP"

    def handle(self):
        self.send("220 probe ESMTP\r\n")
        data = False
        for line in self.lines():
            verb = line.split(" ")[0].upper()
            if data:
                if line == ".":
                    data = False
                    self.send("250 queued\r\n")
            elif verb == "EHLO":
                self.send("250-probe\r\n250 AUTH PLAIN\r\n")
            elif verb == "AUTH":
                self.send("235 accepted\r\n")
            elif verb == "DATA":
                data = True
                self.send("354 go ahead\r\n")
            elif verb == "QUIT":
                self.send("221 bye\r\n")
                return
            else:
                self.send("250 ok\r\n")


class TlsServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, context, log_path):
        super().__init__(address, handler)
        self.context = context
        self.log = log_path

    def get_request(self):
        sock, address = super().get_request()
        sock.settimeout(20)
        try:
            tls = self.context.wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write(f"probe: handshake failed: {e}\n")
            sock.close()
            raise OSError("handshake failed")
        return tls, address


class PlainServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, log_path):
        super().__init__(address, handler)
        self.log = log_path

    def get_request(self):
        sock, address = super().get_request()
        sock.settimeout(20)
        return sock, address


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", required=True)
    parser.add_argument("--pop3s", type=int)
    parser.add_argument("--smtps", type=int)
    parser.add_argument("--pop3", type=int)
    parser.add_argument("--smtp", type=int)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    servers = []
    if args.pop3s or args.smtps:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

        def remember_name(sslobj, name, _context):
            sslobj.asked_name = name

        context.sni_callback = remember_name
        if args.pop3s:
            servers.append(TlsServer((args.bind, args.pop3s), Pop3, context, args.log))
        if args.smtps:
            servers.append(TlsServer((args.bind, args.smtps), Smtp, context, args.log))
    if args.pop3:
        servers.append(PlainServer((args.bind, args.pop3), Pop3, args.log))
    if args.smtp:
        servers.append(PlainServer((args.bind, args.smtp), Smtp, args.log))
    if not servers:
        parser.error("no server: give --pop3s, --smtps, --pop3 or --smtp")
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()

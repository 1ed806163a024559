"""A POP3 server that writes each reply in pieces, as GNU Mailutils pop3d and popa3d do: the
status line, the message text and the terminating "." each in a write of their own, with Nagle's
algorithm on (no TCP_NODELAY), so that each later piece waits until the client has acknowledged
the earlier ones. A client whose acknowledgements are delayed pays some 40 ms per piece; one that
acknowledges at once pays what the server's work costs.
    split_pop3.py PORT MESSAGES [SIZE]    MESSAGES messages of SIZE bytes (4096) each
Every command is answered; USER and PASS take any name and password."""
import socket
import socketserver
import sys

COUNT = int(sys.argv[2])
SIZE = int(sys.argv[3]) if len(sys.argv) > 3 else 4096
HEADER = b"Subject: split\r\nFrom: split@example.org\r\n\r\n"
LINE = b"a line of the message that the server writes apart from its status line\r\n"
MESSAGE = HEADER + LINE * ((SIZE - len(HEADER)) // len(LINE) + 1)
MESSAGE = MESSAGE[:SIZE - 2] + b"\r\n"


class Session(socketserver.StreamRequestHandler):
    def setup(self):
        super().setup()
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 0)

    def handle(self):
        out = self.request
        out.sendall(b"+OK split server ready\r\n")
        for line in self.rfile:
            command = line.decode(errors="replace").strip().upper()
            if command.startswith("STAT"):
                out.sendall(b"+OK %d %d\r\n" % (COUNT, COUNT * len(MESSAGE)))
            elif command.startswith("TOP") or command.startswith("RETR"):
                out.sendall(b"+OK %d octets\r\n" % len(MESSAGE))
                out.sendall(MESSAGE)
                out.sendall(b".\r\n")
            elif command.startswith("QUIT"):
                out.sendall(b"+OK bye\r\n")
                return
            else:
                out.sendall(b"+OK\r\n")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


with Server(("127.0.0.1", int(sys.argv[1])), Session) as server:
    server.serve_forever()

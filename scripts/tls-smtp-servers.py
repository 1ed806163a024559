#!/usr/bin/python3
# SMTP servers with TLS for the tests, all in one process, on 127.0.0.1 (run by
# scripts/mail-servers.sh start-tls):
#   starttls   aiosmtpd on the plain port: STARTTLS required, then AUTH PLAIN/LOGIN required
#   smtps      aiosmtpd with TLS from the first byte, AUTH required
#   expired    the same, with a certificate whose validity has ended
#   inject     not a mail server: offers STARTTLS and sends a forged reply with its go-ahead
#   inject-pop the same for POP3 and STLS
# Mail goes into MAILDIR; the one account is alice (or alice@example.test), password "secret".
# Writes READY_FILE with "name port" lines once every server listens.
#
#   tls-smtp-servers.py PKI_DIR MAILDIR READY_FILE
import asyncio
import os
import socket
import ssl
import sys
import warnings

from aiosmtpd.handlers import Mailbox
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

# The implicit-TLS listeners allow AUTH without aiosmtpd's own STARTTLS: they accept only TLS.
warnings.filterwarnings("ignore", message=".*auth_require_tls.*")
warnings.filterwarnings("ignore", message=".*Requiring AUTH while not requiring TLS.*")


def context(pki, name):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(f"{pki}/{name}.pem", f"{pki}/{name}.key")
    return ctx


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login in (b"alice", b"alice@example.test")
          and auth_data.password == b"secret")
    return AuthResult(success=ok, handled=False)


class Injector(asyncio.Protocol):
    """Offers the upgrade, then sends its go-ahead and a forged reply in one write."""

    def __init__(self, pop3):
        self.pop3 = pop3
        self.buffer = b""

    def connection_made(self, transport):
        self.transport = transport
        transport.write(b"+OK fake POP3\r\n" if self.pop3 else b"220 fake ESMTP\r\n")

    def data_received(self, data):
        self.buffer += data
        while b"\r\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\r\n", 1)
            word = line.split(b" ")[0].upper()
            if self.pop3 and word == b"STLS":
                self.transport.write(b"+OK Begin TLS\r\n+OK forged\r\n")
            elif self.pop3:
                self.transport.write(b"+OK\r\n")
            elif word == b"EHLO":
                self.transport.write(b"250-fake\r\n250 STARTTLS\r\n")
            elif word == b"STARTTLS":
                self.transport.write(b"220 Go ahead\r\n250-forged\r\n250 AUTH PLAIN\r\n")
            elif word == b"QUIT":
                self.transport.write(b"221 bye\r\n")
                self.transport.close()
            else:
                self.transport.write(b"250 ok\r\n")


async def main(pki, maildir, ready_file):
    loop = asyncio.get_running_loop()
    handler = Mailbox(maildir)
    good, expired = context(pki, "mail"), context(pki, "expired")
    common = dict(hostname="mail.example.test", auth_required=True, authenticator=authenticate)
    factories = {
        "starttls": (lambda: SMTP(handler, tls_context=good, require_starttls=True, auth_require_tls=True, **common), None),
        "smtps": (lambda: SMTP(handler, auth_require_tls=False, **common), good),
        "expired": (lambda: SMTP(handler, auth_require_tls=False, **common), expired),
        "inject": (lambda: Injector(False), None),
        "inject-pop": (lambda: Injector(True), None),
    }
    ports = []
    for name, (factory, tls) in factories.items():
        server = await loop.create_server(factory, "127.0.0.1", 0, ssl=tls, family=socket.AF_INET)
        ports.append(f"{name} {server.sockets[0].getsockname()[1]}")
    with open(ready_file + ".tmp", "w") as out:
        out.write("\n".join(ports) + "\n")
    os.rename(ready_file + ".tmp", ready_file)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:4]))

#!/usr/bin/python3
# The OAuth 2.0 side of the test servers, in one process on 127.0.0.1 (run by
# scripts/mail-servers.sh start-oauth):
#   introspect  a token introspection endpoint (POST token=...), as Dovecot's oauth2 passdb asks it
#   smtp        aiosmtpd taking AUTH XOAUTH2 and OAUTHBEARER (no TLS), tokens judged by the same table
# The tokens: "good-token" for alice with scope mail; "expired-token" no longer active;
# "narrow-token" active, for alice, without the mail scope. A refused token gets the providers'
# error challenge (JSON), then 535 after the client's answer. Mail goes into MAILDIR.
# Writes READY_FILE with "name port" lines once both listen. A number N in the file
# "refuse-tokens" beside READY_FILE has the next N tokens judged inactive, whatever they are (the
# file counts down and goes): a test's way to have a valid token refused.
#
#   oauth-servers.py MAILDIR READY_FILE [INTROSPECTION_URL CLIENT_ID CLIENT_SECRET CA_FILE]
#
# With an introspection URL, tokens are judged by that real authorization server instead of the
# table (RFC 7662, the client's credentials by HTTP Basic, its certificate checked against
# CA_FILE): active, its sub as the user name, its scope.
import asyncio
import base64
import json
import os
import socket
import ssl
import sys
import threading
import urllib.parse
import urllib.request
import warnings
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from aiosmtpd.handlers import Mailbox
from aiosmtpd.smtp import SMTP, AuthResult

warnings.filterwarnings("ignore", message=".*auth_require_tls.*")
warnings.filterwarnings("ignore", message=".*Requiring AUTH while not requiring TLS.*")

TOKENS = {
    "good-token": {"active": True, "username": "alice", "scope": "mail"},
    "expired-token": {"active": False},
    "narrow-token": {"active": True, "username": "alice", "scope": "profile"},
}


PROVIDER = None  # (url, client id, secret, ssl context) where a real server judges the tokens


def ask_provider(token):
    url, client, secret, context = PROVIDER
    request = urllib.request.Request(url, data=urllib.parse.urlencode({"token": token}).encode())
    request.add_header("Authorization", "Basic " + base64.b64encode(f"{client}:{secret}".encode()).decode())
    request.add_header("Accept", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=10, context=context) as response:
            found = json.load(response)
    except (OSError, ValueError) as e:
        print(f"introspection failed: {e}", file=sys.stderr, flush=True)
        return {"active": False}
    if not found.get("active"):
        return {"active": False}
    return {"active": True, "username": found.get("sub", ""), "scope": found.get("scope", "")}


REFUSALS = None  # the file that asks for refusals (refuse-tokens)
REFUSALS_LOCK = threading.Lock()


def refused_on_request():
    """True where the test asked for this token to be refused, counting the request down."""
    with REFUSALS_LOCK:
        try:
            with open(REFUSALS) as f:
                left = int(f.read().strip() or "0")
        except (OSError, ValueError):
            return False
        if left > 1:
            with open(REFUSALS + ".tmp", "w") as f:
                f.write(f"{left - 1}\n")
            os.rename(REFUSALS + ".tmp", REFUSALS)
        else:
            os.remove(REFUSALS)
        return left > 0


def introspect(token):
    if refused_on_request():
        return {"active": False}
    if PROVIDER:
        return ask_provider(token)
    return TOKENS.get(token, {"active": False})


class Introspection(BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = urllib.parse.parse_qs(self.rfile.read(length).decode())
        body = json.dumps(introspect(form.get("token", [""])[0])).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def judge(token, user):
    """None for a token that logs user in, else the error status for the challenge."""
    found = introspect(token)
    if not found.get("active"):
        return "invalid_token"
    if "mail" not in found.get("scope", "").split():
        return "insufficient_scope"
    if user.split("@")[0] != found.get("username"):
        return "invalid_token"
    return None


def fields(response):
    """The key-value pairs of an XOAUTH2 or OAUTHBEARER response, and its GS2 user."""
    parts = response.split("\x01")
    user = ""
    values = {}
    for part in parts:
        if part.startswith("n,"):
            for item in part.split(","):
                if item.startswith("a="):
                    user = item[2:].replace("=2C", ",").replace("=3D", "=")
        elif "=" in part:
            key, value = part.split("=", 1)
            values[key] = value
    if "user" in values:
        user = values["user"]
    return user, values.get("auth", "")


class TokenAuth:
    def __init__(self, maildir):
        self.mailbox = Mailbox(maildir)

    async def handle_DATA(self, server, session, envelope):
        return await self.mailbox.handle_DATA(server, session, envelope)

    async def check(self, server, args, mechanism):
        if len(args) > 1 and args[1] != "=":
            response = base64.b64decode(args[1]).decode()
        else:
            answer = await server.challenge_auth("")
            if not isinstance(answer, bytes):
                return AuthResult(success=False, handled=True)
            response = answer.decode()
        user, auth = fields(response)
        status = judge(auth[len("Bearer "):] if auth.startswith("Bearer ") else "", user)
        if status is None:
            return AuthResult(success=True, auth_data=user)
        error = {"status": status, "scope": "mail"}
        if mechanism == "XOAUTH2":
            error = {"status": "401" if status == "invalid_token" else "403", "schemes": "bearer", "scope": "mail"}
        await server.challenge_auth(json.dumps(error), encode_to_b64=True)
        return AuthResult(success=False, handled=False, message="535 5.7.8 Authentication failed: " + status)

    async def auth_XOAUTH2(self, server, args):
        return await self.check(server, args, "XOAUTH2")

    async def auth_OAUTHBEARER(self, server, args):
        return await self.check(server, args, "OAUTHBEARER")


def free_socket():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


async def main(maildir, ready_file):
    http = ThreadingHTTPServer(("127.0.0.1", 0), Introspection)
    threading.Thread(target=http.serve_forever, daemon=True).start()
    handler = TokenAuth(maildir)
    loop = asyncio.get_running_loop()
    sock = free_socket()
    server = await loop.create_server(
        lambda: SMTP(handler, hostname="mail.example.test", auth_require_tls=False,
                     auth_exclude_mechanism=["LOGIN", "PLAIN"]),
        sock=sock)
    with open(ready_file + ".tmp", "w") as ready:
        ready.write(f"introspect {http.server_address[1]}\nsmtp {sock.getsockname()[1]}\n")
    os.rename(ready_file + ".tmp", ready_file)
    async with server:
        await server.serve_forever()


REFUSALS = os.path.join(os.path.dirname(os.path.abspath(sys.argv[2])), "refuse-tokens")
if len(sys.argv) == 7:
    PROVIDER = (sys.argv[3], sys.argv[4], sys.argv[5], ssl.create_default_context(cafile=sys.argv[6]))
asyncio.run(main(sys.argv[1], sys.argv[2]))

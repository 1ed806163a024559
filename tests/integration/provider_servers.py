#!/usr/bin/python3
# Google's and Microsoft's sign-in and Outlook.com's SMTP as a mail program meets them, for
# tests run in a private network namespace where their real host names lead to this process
# (tests/integration/providers.sh). One process holds every token, so that the SMTP server
# judges a token by the same table the token endpoint filled.
#
# HTTPS on port 443, by the Host asked for (one certificate names them all):
#   accounts.google.com      discovery document; /o/oauth2/v2/auth, the consent page
#   oauth2.googleapis.com    /token, /revoke
#   login.microsoftonline.com  /{common,consumers,organizations,TENANT}/v2.0/.well-known/
#                            openid-configuration, /TENANT/oauth2/v2.0/{authorize,token,
#                            devicecode}; /test/approve-device (user_code, login) approves
#                            a device code, as the user would at microsoft.com/devicelogin
# SMTP on port 587 (smtp-mail.outlook.com): STARTTLS, then "AUTH LOGIN XOAUTH2" alone; on 465
# (smtp.gmail.com): TLS, OAUTHBEARER and XOAUTH2 (LOGIN and PLAIN refused). POP3 on 995
# (outlook.office365.com): TLS, "SASL PLAIN XOAUTH2", one message.
#
# Google's ways: the scope offline_access is refused (invalid_scope); a refresh token comes only
# with access_type=offline and prompt=consent; the client secret goes with every token request;
# every refresh rotates the refresh token, and one used twice revokes the whole sign-in; the
# id_token names its issuer "accounts.google.com", without the scheme.
# Microsoft's: /common/, /consumers/ and /organizations/ publish the issuer as
# "https://login.microsoftonline.com/{tenantid}/v2.0"; the id_token names the account's real
# tenant, as its iss and as tid. A test sets the next accounts' tenant (and a wrong tid, or a
# placeholder as the tenant) in the file STATE/microsoft-tenant: "TENANT [TID]", another
# issuer for Google's id_tokens in STATE/google-issuer; where STATE/google-keeps-refresh-token
# exists, Google's refreshes answer without a new refresh token, the old one staying good.
#
#   provider_servers.py --cert PEM --key KEY --state DIR --log FILE
#
# The log gets a line per request and per log-in (never a token); STATE/issued holds every
# token handed out, one a line, for the test to check that none is ever printed.
import argparse
import asyncio
import base64
import hashlib
import html
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
import warnings
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from aiosmtpd.smtp import SMTP, AuthResult

warnings.filterwarnings("ignore", message=".*auth_require_tls.*")
warnings.filterwarnings("ignore", message=".*login_data is deprecated.*")

GOOGLE_CLIENT, GOOGLE_SECRET = "google-test-client.apps.googleusercontent.com", "google-test-secret"
MICROSOFT_CLIENT = "00000000-1111-2222-3333-444444444444"
CONSUMER_TENANT = "9188040d-6c67-4c5b-b112-36a304b66dad"
GOOGLE_SCOPE = "https://mail.google.com/"
MICROSOFT_SMTP_SCOPE = "https://outlook.office.com/SMTP.Send"
MS = "https://login.microsoftonline.com"
STATE = LOG = None
LOCK = threading.Lock()
PENDING = {}   # request id: the authorization request, until the user consents
CODES = {}     # code: what was authorized
GRANTS = {}    # grant id: {"user", "scope", "refresh" (the current one), "revoked"}
REFRESH = {}   # refresh token: grant id (rotated ones stay, to notice their reuse)
ACCESS = {}    # access token: {"user", "scope", "grant"}
DEVICES = {}   # device code: {"user_code", "scope", "user" (once approved), "at"}


def log(text):
    with LOCK, open(LOG, "a") as out:
        out.write(text + "\n")


def new_token(prefix):
    token = prefix + secrets.token_urlsafe(32)
    with open(os.path.join(STATE, "issued"), "a") as out:
        out.write(token + "\n")
    return token


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def jwt(claims):
    # Unsigned: the client takes the token endpoint's TLS as proof of origin.
    return ".".join([b64url(json.dumps({"alg": "RS256", "kid": "test"}).encode()),
                     b64url(json.dumps(claims).encode()), b64url(b"not-checked")])


def microsoft_tenant():
    try:
        with open(os.path.join(STATE, "microsoft-tenant")) as f:
            words = f.read().split()
    except OSError:
        words = []
    tenant = words[0] if words else CONSUMER_TENANT
    return tenant, words[1] if len(words) > 1 else tenant


def google_issuer():
    """What Google's id_tokens name as their issuer: "accounts.google.com", unless the test
    wrote another in STATE/google-issuer."""
    try:
        with open(os.path.join(STATE, "google-issuer")) as f:
            return f.read().strip() or "accounts.google.com"
    except OSError:
        return "accounts.google.com"


def google_discovery():
    return {"issuer": "https://accounts.google.com",
            "authorization_endpoint": "https://accounts.google.com/o/oauth2/v2/auth",
            "device_authorization_endpoint": "https://oauth2.googleapis.com/device/code",
            "token_endpoint": "https://oauth2.googleapis.com/token",
            "revocation_endpoint": "https://oauth2.googleapis.com/revoke",
            "response_types_supported": ["code"], "code_challenge_methods_supported": ["plain", "S256"],
            "scopes_supported": ["openid", "email", "profile"]}


def microsoft_discovery(tenant):
    multi = tenant in ("common", "consumers", "organizations")
    base = f"{MS}/{tenant}"
    return {"issuer": f"{MS}/{{tenantid}}/v2.0" if multi else f"{base}/v2.0",
            "authorization_endpoint": f"{base}/oauth2/v2.0/authorize",
            "token_endpoint": f"{base}/oauth2/v2.0/token",
            "device_authorization_endpoint": f"{base}/oauth2/v2.0/devicecode",
            "end_session_endpoint": f"{base}/oauth2/v2.0/logout",
            "response_types_supported": ["code", "id_token", "code id_token"],
            "scopes_supported": ["openid", "profile", "email", "offline_access"]}


def loopback_redirect(uri):
    parts = urllib.parse.urlsplit(uri)
    return parts.scheme == "http" and parts.hostname in ("127.0.0.1", "localhost", "::1") and parts.port


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    # --- answers ---
    def answer(self, status, body, kind="application/json", headers=()):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def redirect(self, uri, fields):
        joiner = "&" if "?" in uri else "?"
        self.answer(302, "", "text/plain", [("Location", uri + joiner + urllib.parse.urlencode(fields))])

    def error(self, status, code, description):
        log(f"{self.host} {self.path.split('?')[0]}: {code} ({description})")
        self.answer(status, {"error": code, "error_description": description})

    # --- dispatch ---
    def do_GET(self):
        self.host = (self.headers.get("Host") or "").split(":")[0]
        path, _, query = self.path.partition("?")
        log(f"GET {self.host}{path}")
        fields = dict(urllib.parse.parse_qsl(query))
        if self.host == "accounts.google.com" and path == "/.well-known/openid-configuration":
            return self.answer(200, google_discovery())
        if self.host == "accounts.google.com" and path == "/o/oauth2/v2/auth":
            return self.authorize(fields, google=True)
        if self.host == "login.microsoftonline.com":
            parts = path.strip("/").split("/")
            if len(parts) == 4 and parts[1:] == ["v2.0", ".well-known", "openid-configuration"]:
                return self.answer(200, microsoft_discovery(parts[0]))
            if len(parts) == 4 and parts[1:] == ["oauth2", "v2.0", "authorize"]:
                return self.authorize(fields, google=False)
        self.answer(404, {"error": "not_found"})

    def do_POST(self):
        self.host = (self.headers.get("Host") or "").split(":")[0]
        path = self.path.split("?")[0]
        length = min(int(self.headers.get("Content-Length", "0")), 65536)
        form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode()))
        log(f"POST {self.host}{path} grant_type={form.get('grant_type', '-')}")
        if path == "/consent":
            return self.consent(form)
        if self.host == "oauth2.googleapis.com" and path == "/token":
            return self.token(form, google=True)
        if self.host == "oauth2.googleapis.com" and path == "/revoke":
            return self.revoke(form)
        if self.host == "oauth2.googleapis.com" and path == "/device/code":
            return self.error(400, "invalid_scope", "Some requested scopes were invalid.")
        if self.host == "login.microsoftonline.com" and path.endswith("/oauth2/v2.0/token"):
            return self.token(form, google=False)
        if self.host == "login.microsoftonline.com" and path.endswith("/oauth2/v2.0/devicecode"):
            return self.device_code(form)
        if self.host == "login.microsoftonline.com" and path == "/test/approve-device":
            return self.approve_device(form)
        self.answer(404, {"error": "not_found"})

    # --- the authorization request and the user's consent ---
    def authorize(self, fields, google):
        client = GOOGLE_CLIENT if google else MICROSOFT_CLIENT
        redirect = fields.get("redirect_uri", "")
        if fields.get("client_id") != client or not loopback_redirect(redirect):
            return self.answer(400, "<p>Error 400: invalid_request (client or redirect)</p>", "text/html")
        scope = fields.get("scope", "").split()
        logged = " ".join(f"{k}={fields[k]}" for k in ("access_type", "prompt") if k in fields)
        log(f"authorize {'google' if google else 'microsoft'} scope={' '.join(scope)} {logged}".rstrip())
        state = {"state": fields.get("state", "")}
        if google and "offline_access" in scope:
            return self.redirect(redirect, {"error": "invalid_scope",
                                            "error_description": "Some requested scopes were invalid. "
                                                                 "{invalid=[offline_access]}", **state})
        if fields.get("response_type") != "code" or fields.get("code_challenge_method") != "S256" \
                or not fields.get("code_challenge"):
            return self.redirect(redirect, {"error": "invalid_request", **state})
        request = secrets.token_urlsafe(12)
        PENDING[request] = {**fields, "google": google}
        page = (f"<html><body><form method=\"post\" action=\"/consent\">"
                f"<input type=\"hidden\" name=\"request\" value=\"{html.escape(request)}\">"
                f"<input type=\"email\" name=\"login\"><button type=\"submit\">Allow</button></form></body></html>")
        self.answer(200, page, "text/html")

    def consent(self, form):
        request = PENDING.pop(form.get("request", ""), None)
        if not request:
            return self.answer(400, "<p>no such request</p>", "text/html")
        code = secrets.token_urlsafe(24)
        CODES[code] = {**request, "user": form.get("login", ""), "at": time.time()}
        log(f"consent user={form.get('login', '')}")
        fields = {"code": code, "state": request.get("state", "")}
        if request["google"]:
            fields["iss"] = "https://accounts.google.com"
            fields["scope"] = request.get("scope", "")
        self.redirect(request["redirect_uri"], fields)

    # --- the token endpoint ---
    def token(self, form, google):
        client = GOOGLE_CLIENT if google else MICROSOFT_CLIENT
        if form.get("client_id") != client:
            return self.error(401, "invalid_client", "The OAuth client was not found.")
        if google and form.get("client_secret") != GOOGLE_SECRET:
            return self.error(401, "invalid_client", "Unauthorized")
        grant_type = form.get("grant_type")
        if grant_type == "authorization_code":
            return self.exchange_code(form, google)
        if grant_type == "refresh_token":
            return self.refresh(form, google)
        if grant_type == "urn:ietf:params:oauth:grant-type:device_code" and not google:
            return self.poll_device(form)
        self.error(400, "unsupported_grant_type", grant_type or "none")

    def exchange_code(self, form, google):
        with LOCK:
            request = CODES.pop(form.get("code", ""), None)
        if not request or time.time() - request["at"] > 60:
            return self.error(400, "invalid_grant", "Malformed auth code.")
        verifier = form.get("code_verifier", "")
        if b64url(hashlib.sha256(verifier.encode()).digest()) != request["code_challenge"]:
            return self.error(400, "invalid_grant", "code_verifier does not match the challenge")
        if form.get("redirect_uri") != request["redirect_uri"]:
            return self.error(400, "redirect_uri_mismatch", "Bad Request")
        scope = request.get("scope", "")
        offline = request.get("access_type") == "offline" and request.get("prompt") == "consent" if google \
            else "offline_access" in scope.split()
        grant = secrets.token_hex(8)
        GRANTS[grant] = {"user": request["user"], "scope": scope, "google": google, "revoked": False,
                         "tenant": microsoft_tenant()}
        log(f"code exchanged user={request['user']} refresh_token={'yes' if offline else 'no'}")
        self.answer(200, self.tokens(grant, offline))

    # --- Microsoft's device grant: its answer has no verification_uri_complete ---
    def device_code(self, form):
        if form.get("client_id") != MICROSOFT_CLIENT:
            return self.error(400, "invalid_client", "AADSTS700016: Application not found.")
        device, user_code = secrets.token_urlsafe(32), secrets.token_hex(5).upper()[:9]
        DEVICES[device] = {"user_code": user_code, "scope": form.get("scope", ""), "user": None, "at": time.time()}
        log(f"device code scope={form.get('scope', '')}")
        self.answer(200, {"user_code": user_code, "device_code": device, "verification_uri": "https://microsoft.com/devicelogin",
                          "expires_in": 900, "interval": 5,
                          "message": f"To sign in, use a web browser to open the page https://microsoft.com/devicelogin "
                                     f"and enter the code {user_code} to authenticate."})

    def approve_device(self, form):
        found = [d for d in DEVICES.values() if d["user_code"] == form.get("user_code")]
        for device in found:
            device["user"] = form.get("login", "")
        log(f"device {'approved' if found else 'not found'} user={form.get('login', '')}")
        self.answer(200 if found else 404, {})

    def poll_device(self, form):
        device = DEVICES.get(form.get("device_code", ""))
        if not device or time.time() - device["at"] > 900:
            return self.error(400, "expired_token", "AADSTS70019: Verification code expired.")
        if not device["user"]:
            return self.error(400, "authorization_pending", "AADSTS70016: OAuth 2.0 device flow error.")
        DEVICES.pop(form["device_code"], None)
        grant = secrets.token_hex(8)
        GRANTS[grant] = {"user": device["user"], "scope": device["scope"], "google": False, "revoked": False,
                         "tenant": microsoft_tenant()}
        log(f"device code exchanged user={device['user']}")
        self.answer(200, self.tokens(grant, "offline_access" in device["scope"].split()))

    def refresh(self, form, google):
        token = form.get("refresh_token", "")
        with LOCK:
            grant_id = REFRESH.get(token)
            grant = GRANTS.get(grant_id)
            if not grant or grant["revoked"] or grant["google"] != google:
                reason = "revoked" if grant else "unknown"
            elif grant["refresh"] != token:
                # A rotated token came back: someone holds a copy; the whole sign-in ends.
                grant["revoked"] = True
                reason = "reused"
            else:
                reason = None
        if reason:
            log(f"refresh refused: {reason} token")
            return self.error(400, "invalid_grant", "Token has been expired or revoked.")
        rotate = not os.path.exists(os.path.join(STATE, "google-keeps-refresh-token")) or not google
        log(f"refresh user={grant['user']} ({'rotated' if rotate else 'kept'})")
        self.answer(200, self.tokens(grant_id, rotate))

    def tokens(self, grant_id, with_refresh):
        grant = GRANTS[grant_id]
        access = new_token("ya29." if grant["google"] else "EwB")
        ACCESS[access] = {"user": grant["user"], "scope": grant["scope"], "grant": grant_id}
        answer = {"access_token": access, "expires_in": 3599, "token_type": "Bearer", "scope": grant["scope"]}
        if with_refresh:
            refresh = new_token("1//" if grant["google"] else "M.C5")
            with LOCK:
                grant["refresh"] = refresh
                REFRESH[refresh] = grant_id
            answer["refresh_token"] = refresh
        if "openid" in grant["scope"].split():
            now = int(time.time())
            claims = {"aud": GOOGLE_CLIENT if grant["google"] else MICROSOFT_CLIENT, "sub": "s-" + grant_id,
                      "email": grant["user"], "iat": now, "exp": now + 3600}
            if grant["google"]:
                claims["iss"] = google_issuer()
            else:
                tenant, tid = grant["tenant"]
                claims.update({"iss": f"{MS}/{tenant}/v2.0", "tid": tid, "ver": "2.0"})
            answer["id_token"] = jwt(claims)
        return answer

    def revoke(self, form):
        with LOCK:
            grant = GRANTS.get(REFRESH.get(form.get("token", "")))
            if grant:
                grant["revoked"] = True
        log(f"revoke {'done' if grant else 'unknown token'}")
        self.answer(200 if grant else 400, {} if grant else {"error": "invalid_token"})


# --- the providers' SMTP submission ---
def token_user(token, scope):
    """The user a live access token was issued for with the mail scope, else None."""
    found = ACCESS.get(token)
    if not found or GRANTS[found["grant"]]["revoked"] or scope not in found["scope"].split():
        return None
    return found["user"]


def sasl_fields(response):
    """The user an XOAUTH2 or OAUTHBEARER response names, and its bearer token."""
    user, values = "", {}
    for part in response.split("\x01"):
        if part.startswith("n,"):
            user = next((item[2:] for item in part.split(",") if item.startswith("a=")), "")
        elif "=" in part:
            key, value = part.split("=", 1)
            values[key] = value
    auth = values.get("auth", "")
    return values.get("user", user), auth[len("Bearer "):] if auth.startswith("Bearer ") else ""


class ProviderSmtp:
    """One provider's submission server: OAuth 2.0 mechanisms judged by the token table, the
    password ones refused as the provider refuses them."""

    def __init__(self, name, scope):
        self.name, self.scope = name, scope

    async def handle_DATA(self, server, session, envelope):
        log(f"{self.name} DATA from={envelope.mail_from} to={','.join(envelope.rcpt_tos)} bytes={len(envelope.content)}")
        return "250 2.0.0 OK queued"

    async def auth_LOGIN(self, server, args):
        log(f"{self.name} AUTH LOGIN refused")
        return AuthResult(success=False, handled=False,
                          message="535 5.7.139 Authentication unsuccessful, basic authentication is disabled.")

    async def auth_PLAIN(self, server, args):
        log(f"{self.name} AUTH PLAIN refused")
        return AuthResult(success=False, handled=False, message="535 5.7.8 Username and Password not accepted.")

    async def token_log_in(self, server, args, mechanism):
        if len(args) > 1 and args[1] != "=":
            response = base64.b64decode(args[1]).decode(errors="replace")
        else:
            answer = await server.challenge_auth("")
            if not isinstance(answer, bytes):
                return AuthResult(success=False, handled=True)
            response = answer.decode(errors="replace")
        said, token = sasl_fields(response)
        user = token_user(token, self.scope)
        tls = server._tls_protocol is not None or server.transport.get_extra_info("sslcontext") is not None
        if user and user.lower() == said.lower():
            log(f"{self.name} AUTH {mechanism} accepted user={said} token-user={user} tls={tls}")
            return AuthResult(success=True, auth_data=said)
        log(f"{self.name} AUTH {mechanism} refused user={said} token-user={user or '-'}")
        error = {"status": "401", "schemes": "bearer"} if mechanism == "XOAUTH2" else {"status": "invalid_token"}
        await server.challenge_auth(json.dumps(error), encode_to_b64=True)
        return AuthResult(success=False, handled=False, message="535 5.7.3 Authentication unsuccessful")

    async def auth_XOAUTH2(self, server, args):
        return await self.token_log_in(server, args, "XOAUTH2")


class GoogleSmtp(ProviderSmtp):
    async def auth_OAUTHBEARER(self, server, args):
        return await self.token_log_in(server, args, "OAUTHBEARER")


# --- Outlook.com's POP3 (outlook.office365.com:995): TLS from the first byte, XOAUTH2 only ---
MICROSOFT_POP_SCOPE = "https://outlook.office.com/POP.AccessAsUser.All"
MESSAGE = (b"From: bob@example.org\r\nTo: jo@outlook.com\r\nSubject: Waiting for you\r\n"
           b"Message-ID: <one@example.org>\r\n\r\nHello.\r\n")


async def pop3_session(reader, writer):
    name = "outlook.office365.com"

    async def say(text):
        writer.write(text.encode() + b"\r\n")
        await writer.drain()

    async def line():
        return (await asyncio.wait_for(reader.readline(), 30)).decode(errors="replace").rstrip("\r\n")

    user = None
    await say("+OK The Microsoft Exchange POP3 service is ready.")
    try:
        while True:
            command = await line()
            verb, _, argument = command.partition(" ")
            verb = verb.upper()
            log(f"{name} {verb}" if verb != "AUTH" else f"{name} AUTH {argument.split(' ')[0]}")
            if verb == "CAPA":
                await say("+OK\r\nTOP\r\nUIDL\r\nSASL PLAIN XOAUTH2\r\nUSER\r\n.")
            elif verb == "AUTH" and argument.split(" ")[0].upper() == "XOAUTH2" and not user:
                parts = argument.split(" ")
                if len(parts) < 2:
                    await say("+ ")
                    parts.append(await line())
                said, token = sasl_fields(base64.b64decode(parts[1]).decode(errors="replace"))
                found = token_user(token, MICROSOFT_POP_SCOPE)
                if found and found.lower() == said.lower():
                    user = said
                    log(f"{name} AUTH XOAUTH2 accepted user={said} token-user={found}")
                    await say("+OK User successfully authenticated.")
                else:
                    log(f"{name} AUTH XOAUTH2 refused user={said} token-user={found or '-'}")
                    await say("+ " + base64.b64encode(json.dumps({"status": "401", "schemes": "bearer"}).encode()).decode())
                    await line()
                    await say("-ERR Authentication failure: unknown user name or bad password.")
            elif verb in ("USER", "PASS", "AUTH") and not user:
                await say("-ERR Logon failure: unknown user name or bad password.")
            elif verb == "QUIT":
                await say("+OK Microsoft Exchange Server POP3 server signing off.")
                return
            elif not user:
                await say("-ERR Command is not valid in this state.")
            elif verb == "STAT":
                await say(f"+OK 1 {len(MESSAGE)}")
            elif verb in ("LIST", "UIDL") and argument:
                await say(f"+OK {argument} {len(MESSAGE) if verb == 'LIST' else 'AAQkAGone'}")
            elif verb in ("LIST", "UIDL"):
                await say(f"+OK\r\n1 {len(MESSAGE) if verb == 'LIST' else 'AAQkAGone'}\r\n.")
            elif verb in ("RETR", "TOP") and argument.split(" ")[0] == "1":
                body = MESSAGE.decode().replace("\r\n.", "\r\n..")
                await say(f"+OK\r\n{body}.")
            elif verb == "NOOP":
                await say("+OK")
            else:
                await say("-ERR Protocol error.")
    except (asyncio.TimeoutError, ConnectionError, ValueError):
        pass
    finally:
        writer.close()


async def serve_smtp(context):
    loop = asyncio.get_running_loop()
    # Outlook.com: port 587, STARTTLS required, then "AUTH LOGIN XOAUTH2".
    outlook = await loop.create_server(
        lambda: SMTP(ProviderSmtp("smtp-mail.outlook.com", MICROSOFT_SMTP_SCOPE), hostname="smtp-mail.outlook.com",
                     tls_context=context, require_starttls=True, auth_require_tls=True,
                     auth_exclude_mechanism=["PLAIN"]),
        host="127.0.0.1", port=587)
    # Gmail: port 465, TLS from the first byte; password log-ins refused, both token mechanisms.
    gmail = await loop.create_server(
        lambda: SMTP(GoogleSmtp("smtp.gmail.com", GOOGLE_SCOPE), hostname="smtp.gmail.com", auth_require_tls=False),
        host="127.0.0.1", port=465, ssl=context)
    pop3 = await asyncio.start_server(pop3_session, host="127.0.0.1", port=995, ssl=context)
    async with outlook, gmail, pop3:
        await asyncio.gather(outlook.serve_forever(), gmail.serve_forever(), pop3.serve_forever())


def main():
    global STATE, LOG
    parser = argparse.ArgumentParser()
    for name in ("--cert", "--key", "--state", "--log"):
        parser.add_argument(name, required=True)
    options = parser.parse_args()
    STATE, LOG = options.state, options.log
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(options.cert, options.key)
    https = ThreadingHTTPServer(("127.0.0.1", 443), Handler)
    https.socket = context.wrap_socket(https.socket, server_side=True)
    threading.Thread(target=https.serve_forever, daemon=True).start()
    print("listening", file=sys.stderr, flush=True)
    asyncio.run(serve_smtp(context))


main()

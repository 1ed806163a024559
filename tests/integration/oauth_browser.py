#!/usr/bin/python3
# Plays the user's browser against the test authorization server (oidc-provider's development
# pages): opens a URL, and submits each form it is shown (the device confirmation, the log-in
# with any name, the consent) until the server sends it elsewhere. At most 10 pages.
#
#   oauth_browser.py device URL     approves a device grant at its verification_uri_complete
#   oauth_browser.py URL            stands in for xdg-open: follows an authorization request to
#                                   its redirect to the loopback listener, and opens that
#
# Set OAUTH_BROWSER_CA to the server's CA file. OAUTH_BROWSER_LOG, where set, gets a line per
# step (never a token). OAUTH_BROWSER_STATE=wrong changes the state in the final redirect;
# OAUTH_BROWSER_STATE=wrong-first plays another local page as well: a connection to the listener
# that sends nothing, held open throughout, and the redirect with another state, before the real
# one; OAUTH_BROWSER_STATE=deny answers the consent with an error instead (access_denied).
# OAUTH_BROWSER_PAUSE=SECONDS waits that long first, as a user takes a moment to sign in.
# OAUTH_BROWSER_USER is the name the user signs in with (default alice).
import html.parser
import http.cookiejar
import os
import socket
import ssl
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

USER = os.environ.get("OAUTH_BROWSER_USER") or "alice"


class Forms(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.forms = []
        self.abort = None  # the page's "Cancel" link

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "a" and attrs.get("href", "").endswith("/abort"):
            self.abort = attrs["href"]
        elif tag == "form":
            self.forms.append({"action": attrs.get("action", ""), "method": attrs.get("method", "get"), "fields": {}})
        elif tag == "input" and self.forms and attrs.get("name"):
            kind = attrs.get("type", "text")
            value = attrs.get("value", "")
            if kind in ("text", "email") or attrs.get("name") == "login":
                value = USER
            elif kind == "password":
                value = "any-password"
            if kind in ("submit", "button", "checkbox") and "value" not in attrs:
                return
            self.forms[-1]["fields"].setdefault(attrs["name"], value)


class KeepLoopback(urllib.request.HTTPRedirectHandler):
    """Follows redirects, except one to plain http (the loopback listener): that is kept."""

    def __init__(self):
        self.loopback = None

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if newurl.startswith("http://"):
            self.loopback = newurl
            return None
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def log(text):
    if os.environ.get("OAUTH_BROWSER_LOG"):
        with open(os.environ["OAUTH_BROWSER_LOG"], "a") as out:
            out.write(text + "\n")


def browse(url):
    context = ssl.create_default_context(cafile=os.environ.get("OAUTH_BROWSER_CA"))
    keeper = KeepLoopback()
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context), keeper,
                                         urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
    request = urllib.request.Request(url)
    for _ in range(10):
        try:
            with opener.open(request, timeout=10) as response:
                page, at = response.read().decode(), response.geturl()
        except urllib.error.HTTPError as e:
            if keeper.loopback:
                return keeper.loopback
            raise SystemExit(f"oauth_browser: {e.code} from {e.url}: {e.read().decode()[:300]}")
        if keeper.loopback:
            return keeper.loopback
        parser = Forms()
        parser.feed(page)
        if not parser.forms:
            log(f"page without a form at {urllib.parse.urlsplit(at).path}")
            return None
        form = parser.forms[0]
        fields = form["fields"]
        if os.environ.get("OAUTH_BROWSER_STATE") == "deny" and fields.get("prompt") == "consent" and parser.abort:
            # The user presses Cancel instead of consenting: the server answers access_denied.
            log(f"cancelled at {urllib.parse.urlsplit(at).path}")
            request = urllib.request.Request(urllib.parse.urljoin(at, parser.abort))
            continue
        log(f"form at {urllib.parse.urlsplit(at).path}: {sorted(fields)}")
        action = urllib.parse.urljoin(at, form["action"])
        data = urllib.parse.urlencode(fields).encode()
        request = urllib.request.Request(action, data=data) if form["method"].lower() == "post" else \
            urllib.request.Request(action + "?" + data.decode())
    raise SystemExit("oauth_browser: more than 10 pages")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "device":
        browse(sys.argv[2])
        log("device approved")
        return
    if len(sys.argv) != 2:
        raise SystemExit("usage: oauth_browser.py device URL | oauth_browser.py URL")
    time.sleep(min(float(os.environ.get("OAUTH_BROWSER_PAUSE", "0")), 10))
    loopback = browse(sys.argv[1])
    if not loopback:
        raise SystemExit("oauth_browser: no redirect to the loopback listener")
    mode = os.environ.get("OAUTH_BROWSER_STATE")
    parts = urllib.parse.urlsplit(loopback)
    query = [(k, "not-the-state" if k == "state" else v) for k, v in urllib.parse.parse_qsl(parts.query)]
    wrong = urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query)))
    if mode == "wrong":
        loopback = wrong
    idle = socket.create_connection((parts.hostname, parts.port), timeout=10) if mode == "wrong-first" else None
    if mode == "wrong-first":
        visit(wrong)
    visit(loopback)
    if idle:
        idle.close()


def visit(url):
    log(f"redirected to {urllib.parse.urlsplit(url).path}")
    try:
        with urllib.request.urlopen(url, timeout=10) as response:
            log(f"listener answered {response.status}")
    except urllib.error.HTTPError as e:
        log(f"listener answered {e.code}")


main()

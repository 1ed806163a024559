"""The Python package over the automation module: by name through IDispatch, errors as named
exceptions with the control's message, UTF-8 text, options and outcomes, the registry, and round
trips against real servers on loopback.

Run by installed_python.sh with the package as pip installs it from an install of the project
(TESSALINE_INSTALLED_MODULE is then the installed module); with PYTHONPATH on the source tree and
TESSALINE_AUTOMATION_MODULE it runs against the build tree instead, without the install's tests."""

import base64
import email
import email.policy
import gc
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest

import tessaline_automation as ta

# How Python's email package reads a message, as the C++ view's own tests compare it.
sys.path.insert(0, os.path.join(os.environ["TESSALINE_SOURCE_DIR"], "tests", "message_view"))
import python_view  # noqa: E402

INSTALLED = os.environ.get("TESSALINE_INSTALLED_MODULE")
MODULE = INSTALLED or os.environ["TESSALINE_AUTOMATION_MODULE"]
SOURCE = os.environ["TESSALINE_SOURCE_DIR"]
SERVERS = os.path.join(SOURCE, "scripts", "mail-servers.sh")
PROGID = "Tessaline.Qorvane"
CLSID = "{9AA07067-8E46-48E9-9D0E-8338D719021F}"


def package_command(*words, data=None):
    """Runs python -m tessaline_automation with this interpreter (and registry folder)."""
    env = dict(os.environ)
    if data is not None:
        env["XDG_DATA_HOME"] = data
    return subprocess.run([sys.executable, "-m", "tessaline_automation", *words], capture_output=True, text=True,
                          env=env, timeout=60)


def setUpModule():
    global data
    data = tempfile.mkdtemp(prefix="tessaline-xdg-")
    os.environ["XDG_DATA_HOME"] = data
    if INSTALLED:
        registered = package_command("register")  # the installed package knows its module
        assert registered.returncode == 0, registered.stderr
    else:
        ta.register(MODULE)


def tearDownModule():
    shutil.rmtree(data, ignore_errors=True)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Installed(unittest.TestCase):
    def setUp(self):
        if not INSTALLED:
            self.skipTest("the package from the source tree")

    def test_package_comes_from_the_install(self):
        self.assertFalse(os.path.realpath(ta.__file__).startswith(os.path.realpath(SOURCE)), ta.__file__)
        self.assertEqual(ta.installed_module(), INSTALLED)

    def test_register_command_registers_the_installed_module(self):
        self.assertEqual(ta.lookup(PROGID), (CLSID, os.path.realpath(INSTALLED)))
        shown = package_command("show")
        self.assertEqual(shown.stdout, f"{PROGID}\t{CLSID}\t{os.path.realpath(INSTALLED)}\n")


class Registry(unittest.TestCase):
    """The registry file as other programs may leave it."""

    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="tessaline-xdg-")
        os.makedirs(os.path.join(self.data, "tessaline"))
        self.file = os.path.join(self.data, "tessaline", "registry")
        os.environ["XDG_DATA_HOME"] = self.data

    def tearDown(self):
        os.environ["XDG_DATA_HOME"] = data
        shutil.rmtree(self.data, ignore_errors=True)

    def write(self, *lines):
        with open(self.file, "wb") as registry:
            registry.write(b"".join(lines))

    def test_lookup_passes_over_foreign_bytes_and_stale_lines(self):
        module = os.path.realpath(MODULE).encode()
        self.write(b"{00000000-5555-6666-7777-888888888888}\tCaf\xe9.Thing\t/opt/caf\xe9.so\n",
                   b"{11111111-2222-3333-4444-555555555555}\t" + PROGID.encode() + b"\t/gone/libold.so\n",
                   CLSID.encode() + b"\t" + PROGID.encode() + b"\t" + module + b"\n")
        self.assertEqual(ta.lookup(PROGID), (CLSID, module.decode()))

    def test_registering_replaces_a_stale_line(self):
        self.write(b"{11111111-2222-3333-4444-555555555555}\t" + PROGID.encode() + b"\t/gone/libold.so\n")
        ta.register(MODULE)
        with open(self.file, "rb") as registry:
            self.assertEqual(registry.read(), f"{CLSID}\t{PROGID}\t{os.path.realpath(MODULE)}\n".encode())

    def test_unregistered_progid_says_how_to_register(self):
        cases = [
            ("not registered", b"", "is not registered in"),
            ("registered elsewhere", b"{1}\t" + PROGID.encode() + b"\t/gone/libold.so\n",
             "/gone/libold.so, which does not exist"),
        ]
        for what, content, words in cases:
            with self.subTest(what):
                self.write(content)
                with self.assertRaises(ta.NotRegistered) as raised:
                    ta.Dispatch(PROGID)
                message = str(raised.exception)
                self.assertIn(words, message)
                self.assertIn(f"{sys.executable} -m tessaline_automation register", message)
                if INSTALLED:
                    self.assertIn(INSTALLED, message)
                self.assertIsInstance(raised.exception, LookupError)


class Properties(unittest.TestCase):
    def setUp(self):
        self.ctl = ta.Dispatch(PROGID)

    def tearDown(self):
        self.ctl.close()

    def test_new_control(self):
        c = self.ctl
        self.assertEqual((c.LocalEmailAddress, c.RemoteEmailAddress, c.recNumMess), ("", "", 0))
        self.assertIs(c.FlgBusy, False)
        self.assertIs(c.FlgDelete, False)
        self.assertIsNone(c.recCompleteMessage)

    def test_writes_are_stored_as_given(self):
        cases = [
            ("recSubject", "Hi", "Hi"),
            ("recnummess", 12, 12),          # names without regard to case
            ("recNumMess", "-7", -7),        # digits into the 16-bit property
            ("FlgBusy", True, True),         # the host may write the busy flag
            ("FlgDelete", False, False),
            ("recCompleteMessage", "all", "all"),
            ("recCompleteMessage", None, None),
            ("sendMessage", "caf\u00e9 \u00ff", "caf\u00e9 \u00ff"),
            ("sendSubject", "Gr\u00fc\u00dfe \u20ac \U0001F600", "Gr\u00fc\u00dfe \u20ac \U0001F600"),
        ]
        for name, value, expected in cases:
            with self.subTest(name=name, value=value):
                setattr(self.ctl, name, value)
                self.assertEqual(getattr(self.ctl, name), expected)

    def test_text_is_utf8_bytes_on_the_control(self):
        cases = [
            # given, the control's bytes, read back as str
            ("Gr\u00fc\u00dfe \u20ac", "Gr\u00fc\u00dfe \u20ac".encode(), "Gr\u00fc\u00dfe \u20ac"),
            (b"caf\xc3\xa9", b"caf\xc3\xa9", "caf\u00e9"),
            (b"caf\xe9 \x00\xff", b"caf\xe9 \x00\xff", "caf\u00e9 \x00\u00ff"),  # not UTF-8: Latin-1
        ]
        for given, stored, text in cases:
            with self.subTest(given=given):
                self.ctl.recMessage = given
                self.assertEqual(self.ctl.raw.recMessage, stored)
                self.assertEqual(self.ctl.recMessage, text)
        self.ctl.raw.recCompleteMessage = b"\xfe"
        self.assertEqual((self.ctl.raw.recCompleteMessage, self.ctl.recCompleteMessage), (b"\xfe", "\u00fe"))

    def test_refused_values_change_nothing(self):
        self.ctl.recNumMess = 5
        self.ctl.recFrom = "before"
        cases = [
            ("recNumMess", 40000, ta.DISP_E_OVERFLOW, "16-bit"),
            ("recNumMess", "five", ta.DISP_E_TYPEMISMATCH, "type"),
            ("recFrom", "\ud800", ta.E_INVALIDARG, "8-bit"),  # no UTF-8 form
            ("recCompleteMessage", 3, ta.DISP_E_TYPEMISMATCH, "type"),
        ]
        for name, value, hresult, words in cases:
            with self.subTest(name=name, value=value):
                with self.assertRaises(ta.BadArgument) as raised:
                    setattr(self.ctl, name, value)
                self.assertEqual(raised.exception.hresult, hresult)
                self.assertIn(name, str(raised.exception))
                self.assertIn(words, str(raised.exception))
        self.assertEqual((self.ctl.recNumMess, self.ctl.recFrom, self.ctl.recCompleteMessage), (5, "before", None))

    def test_another_encoding_refuses_what_it_cannot_hold(self):
        with ta.Dispatch(PROGID, encoding="latin-1") as latin:
            latin.recFrom = "caf\u00e9"
            self.assertEqual(latin.raw.recFrom, b"caf\xe9")
            with self.assertRaises(ta.BadArgument) as raised:
                latin.recFrom = "\u20ac"
            self.assertIn("the control's text is 8-bit, and '\u20ac' (U+20AC) has no form in latin-1",
                          str(raised.exception))
            self.assertEqual(latin.recFrom, "caf\u00e9")

    def test_unknown_name_is_an_attribute_error(self):
        with self.assertRaises(AttributeError):
            self.ctl.NoSuchThing
        with self.assertRaises(AttributeError):
            self.ctl.NoSuchThing = 1

    def test_two_controls_are_independent(self):
        with ta.Dispatch(PROGID) as other:
            self.ctl.recSubject = "mine"
            self.assertEqual(other.recSubject, "")


class Errors(unittest.TestCase):
    def setUp(self):
        self.ctl = ta.Dispatch(PROGID)

    def tearDown(self):
        self.ctl.close()

    def test_control_errors_are_named_and_carry_the_message(self):
        cases = [
            ("SetMessNum", (0,), None, 0x800A0009, ta.OutOfRange, "messages count from 1"),
            ("GetMail", (), "nobody", 0x800A0005, ta.BadArgument, 'the address "nobody" has no "@"'),
        ]
        for method, args, address, scode, cls, words in cases:
            with self.subTest(method=method):
                if address is not None:
                    self.ctl.LocalEmailAddress = address
                with self.assertRaises(cls) as raised:
                    getattr(self.ctl, method)(*args)
                e = raised.exception
                self.assertEqual((e.hresult, e.scode, e.source), (0x80020009, scode, "Tessaline.Qorvane"))
                self.assertIn(words, e.description)
                self.assertEqual(str(e), e.description)  # the control's own words, no hex codes

    def test_each_error_number_has_its_class(self):
        cases = [
            (5, ta.BadArgument, ValueError), (9, ta.OutOfRange, IndexError),
            (101, ta.ConnectionFailed, ConnectionError), (103, ta.TimedOut, TimeoutError),
            (105, ta.ServerRefused, ta.AutomationError), (106, ta.Busy, ta.AutomationError),
            (109, ta.ProtocolError, ta.AutomationError), (113, ta.TlsFailed, ta.AutomationError),
            (114, ta.TlsUnavailable, ta.TlsFailed), (115, ta.AuthenticationUnavailable, ta.AutomationError),
        ]
        for errc, cls, base in cases:
            with self.subTest(errc=errc):
                e = ta.errors.control_error(0x800A0000 | errc, "what the control said")
                self.assertIs(type(e), cls)
                self.assertIsInstance(e, base)
                self.assertEqual((str(e), e.errc), ("what the control said", errc))
        refused = [
            ("mail.example.test:110 refused the password: -ERR Authentication failed.", ""),
            ("mail.example.test:110 refused STAT: -ERR [AUTH] Authentication failed.", ""),
            ("mail.example.test:25 refused AUTH PLAIN: 535 5.7.8 Authentication credentials invalid", "535 5.7.8 no"),
        ]
        for message, reply in refused:
            self.assertIs(type(ta.errors.control_error(0x800A0069, message, server_reply=reply)),
                          ta.AuthenticationRefused)

    def test_codes_print_in_hex_with_their_names(self):
        cases = [
            (0, "0x00000000 (S_OK)"), (0x80070005, "0x80070005 (E_ACCESSDENIED)"),
            (-2147024809, "0x80070057 (E_INVALIDARG)"),  # as ctypes gives an int32
            (0x80020009, "0x80020009 (DISP_E_EXCEPTION)"), (0x800A0065, "0x800A0065 (TESSALINE_E_CONNECTFAILED)"),
            (0x800A0074, "0x800A0074 (TESSALINE_E_SERVERBUSY)"), (0x800A00C8, "0x800A00C8 (control error 200)"),
            (0x80AB0001, "0x80AB0001"),
        ]
        for value, shown in cases:
            with self.subTest(shown):
                code = ta.HResult(value)
                self.assertEqual((str(code), repr(code), f"{code}"), (shown, shown, shown))
                self.assertEqual(code, value & 0xFFFFFFFF)  # still the number that programs compare
                self.assertEqual(f"{code:08X}", f"{value & 0xFFFFFFFF:08X}")

    def test_every_result_of_the_header_is_named(self):
        header = os.path.join(SOURCE, "automation", "include", "tessaline", "automation.h")
        with open(header) as text:
            defined = re.findall(r"^#define (\w+) \(\(HRESULT\)(0x[0-9A-F]+|\d+)\)", text.read(), re.MULTILINE)
        self.assertIn(("TESSALINE_E_CONNECTFAILED", "0x800A0065"), defined)
        for name, value in defined:
            with self.subTest(name):
                self.assertEqual(ta.HResult(int(value, 0)).name, name)

    def test_a_failure_prints_its_codes_beside_the_message(self):
        self.ctl.RemoteEmailAddress = "bob@example.test"
        self.ctl.SendMail()  # no sender: failed at once
        outcome = self.ctl.wait_for_send(5)
        self.assertIn("message='Local EMail Address Not Set', scode=0x800A0005 (TESSALINE_E_INVALIDARGUMENT),",
                      repr(outcome))
        self.assertEqual(repr(outcome.error()),
                         "BadArgument('Local EMail Address Not Set', hresult=0x800A0005 (TESSALINE_E_INVALIDARGUMENT))")
        self.assertIn("scode=0x00000000 (S_OK)", repr(self.ctl.retrieval_outcome()))

        with self.assertRaises(ta.OutOfRange) as raised:
            self.ctl.SetMessNum(0)
        e = raised.exception
        codes = "hresult=0x80020009 (DISP_E_EXCEPTION), scode=0x800A0009 (TESSALINE_E_OUTOFRANGE)"
        self.assertEqual(repr(e), f"OutOfRange({str(e)!r}, {codes})")
        printed = "".join(traceback.format_exception(e))
        self.assertNotIn(str(0x800A0009), printed)
        if sys.version_info >= (3, 11):  # the codes are a note, which a traceback prints under the message
            self.assertIn(f"OutOfRange: {e}\nHRESULT 0x80020009 (DISP_E_EXCEPTION), scode 0x800A0009 "
                          "(TESSALINE_E_OUTOFRANGE)\n", printed)

        with self.assertRaises(ta.BadArgument) as raised:
            self.ctl.SetMessNum()
        self.assertEqual(str(raised.exception),
                         "SetMessNum() failed with 0x8002000E (DISP_E_BADPARAMCOUNT): the wrong number of arguments")
        self.assertEqual(getattr(raised.exception, "__notes__", []), [])  # the codes once, not twice

    def test_wrong_argument_count(self):
        with self.assertRaises(ta.BadArgument) as raised:
            self.ctl.SetMessNum()
        self.assertEqual(raised.exception.hresult, 0x8002000E)

    def test_call_from_another_thread(self):
        outcome = []

        def touch():
            for call in (lambda: self.ctl.recSubject, self.ctl.send_outcome):
                try:
                    call()
                except ta.WrongThread as e:
                    outcome.append((e.hresult, "thread that created it" in str(e)))

        thread = threading.Thread(target=touch)
        thread.start()
        thread.join(timeout=30)
        self.assertEqual(outcome, [(ta.RPC_E_WRONG_THREAD, True)] * 2)


class Lifetime(unittest.TestCase):
    def test_released_by_the_collector_on_another_thread(self):
        module = ta.Module.get(os.path.realpath(MODULE))
        gc.collect()
        self.assertEqual(module.DllCanUnloadNow(), ta.S_OK, "a control of another test is still alive")
        ctl = ta.Dispatch(PROGID)
        ctl.sendSubject = "collected"
        cycle = [ctl]
        cycle.append(cycle)  # only the collector frees it
        del ctl, cycle
        gc.disable()
        try:
            collector = threading.Thread(target=gc.collect)
            collector.start()
            collector.join(timeout=30)
        finally:
            gc.enable()
        self.assertEqual(module.DllCanUnloadNow(), ta.S_FALSE)  # not destroyed on the collector's thread
        ta.process_pending_events(0)
        self.assertEqual(module.DllCanUnloadNow(), ta.S_OK)  # its own thread destroyed it


class Outcomes(unittest.TestCase):
    """Outcomes and options without a server: refusals at once, and a port where nothing listens."""

    def test_wait_for_send_ends_after_a_warning(self):
        with ta.Dispatch(PROGID) as ctl:
            self.assertEqual(ctl.send_outcome(), ta.SendOutcome("none"))
            ctl.RemoteEmailAddress = "bob@example.test"
            ctl.SendMail()  # no sender: a warning, and FlgBusy stays true
            outcome = ctl.wait_for_send(5)
            self.assertIs(ctl.FlgBusy, True)
            self.assertEqual((outcome.state, outcome.message), ("failed", "Local EMail Address Not Set"))
            self.assertIsInstance(outcome.error(), ta.BadArgument)

    def test_failed_send_and_retrieval_are_reported(self):
        port = closed_port()
        with ta.Dispatch(PROGID, smtp_server="smtp.example.test", pop3_server="pop.example.test", smtp_port=587,
                         pop3_security="tls", timeout=10,
                         routes=[f"smtp.example.test:587=127.0.0.1:{port}",
                                 f"pop.example.test:995=127.0.0.1:{port}"]) as ctl:
            ctl.LocalEmailAddress = ctl.RemoteEmailAddress = "alice@example.test"
            ctl.SendMail()
            outcome = ctl.wait_for_send(30)
            self.assertFalse(outcome.sent)
            self.assertEqual((outcome.state, outcome.scode), ("failed", 0x800A0065))
            self.assertIn("smtp.example.test:587", outcome.message)
            with self.assertRaises(ta.ConnectionFailed):
                outcome.raise_if_failed()
            with self.assertRaises(ta.ConnectionFailed) as raised:
                ctl.GetMail()
            self.assertIn("pop.example.test:995", str(raised.exception))
            retrieval = ctl.retrieval_outcome()
            self.assertEqual((retrieval.state, retrieval.scode, retrieval.downloaded), ("failed", 0x800A0065, 0))
            self.assertEqual(retrieval.message, str(raised.exception))

    def test_smtp_user_on_a_plain_connection_fails_at_once(self):
        with ta.Dispatch(PROGID, smtp_server="smtp.example.test", smtp_port=2587, smtp_user="bob",
                         smtp_password="pw-never-shown") as ctl:
            ctl.LocalEmailAddress = ctl.RemoteEmailAddress = "alice@example.test"
            ctl.SendMail()
            outcome = ctl.send_outcome()
            self.assertEqual(outcome.state, "failed")
            self.assertIsInstance(outcome.error(), ta.AuthenticationUnavailable)
            self.assertIn("will not send the password to smtp.example.test:2587", outcome.message)
            self.assertNotIn("pw-never-shown", repr(outcome))

    def test_scram_log_ins_reach_the_control(self):
        # Dovecot here offers PLAIN and LOGIN only: SCRAM alone is unavailable, automatic takes PLAIN.
        with MailServers() as servers:
            with ta.Dispatch(PROGID, routes=servers.routes(), timeout=10, pop3_login="scram",
                             insecure_auth_without_tls=True) as ctl:
                ctl.LocalEmailAddress, ctl.LocalPassword = "alice@example.test", "secret"
                with self.assertRaises(ta.AuthenticationUnavailable) as raised:
                    ctl.GetMail()
                self.assertIn("does not offer SASL SCRAM-SHA-256 nor SCRAM-SHA-1", str(raised.exception))
            with ta.Dispatch(PROGID, routes=servers.routes(), timeout=10, pop3_login="automatic",
                             insecure_auth_without_tls=True) as ctl:
                ctl.LocalEmailAddress, ctl.LocalPassword = "alice@example.test", "secret"
                ctl.GetMail()
                self.assertEqual(ctl.recNumMess, 0)

    def test_oauth2_token_is_read_by_each_call(self):
        port = closed_port()
        with ta.Dispatch(PROGID, pop3_server="pop.example.test", pop3_login="oauth2", insecure_auth_without_tls=True,
                         routes=[f"pop.example.test:110=127.0.0.1:{port}"], timeout=10) as ctl:
            ctl.LocalEmailAddress = "alice@example.test"
            with self.assertRaises(ta.BadArgument) as raised:
                ctl.GetMail()  # no token yet: refused before connecting
            self.assertIn("OAuth 2.0 token", str(raised.exception))
            ctl.set_oauth2_token("ya29.never-shown")  # after the first call, unlike the options
            with self.assertRaises(ta.ConnectionFailed) as raised:
                ctl.GetMail()
            self.assertNotIn("never-shown", str(raised.exception))

    def test_proxy_that_cannot_be_reached_is_named_without_its_credentials(self):
        port = closed_port()
        with ta.Dispatch(PROGID, proxy=f"socks5h://alice:hidden-pw@127.0.0.1:{port}", timeout=10) as ctl:
            ctl.LocalEmailAddress = "alice@example.test"
            with self.assertRaises(ta.ConnectionFailed) as raised:
                ctl.GetMail()
            text = str(raised.exception)
            self.assertIn(f"(through the proxy socks5h://********:********@127.0.0.1:{port})", text)
            self.assertIn("the proxy cannot be reached", text)
            self.assertNotIn("hidden-pw", text)

    def test_refused_options(self):
        cases = [
            (dict(smtp_security="ssl"), ta.BadArgument, "'none', 'starttls', 'tls'"),
            (dict(pipelining="sometimes"), ta.BadArgument, "'off', 'auto', 'on'"),
            (dict(pop3_port=70000), ta.BadArgument, "port"),
            (dict(timeout=0), ta.BadArgument, "timeout"),
            (dict(smtp_server="no such name"), ta.BadArgument, "which is no host name or address"),
            (dict(ca_file="/nonexistent/ca.pem"), ta.BadArgument, "cannot be read"),
            (dict(pinned_public_keys="sha256//not-a-pin"), ta.BadArgument, "Options::pinnedPublicKeys holds"),
            (dict(client_key="/tmp/key.pem"), ta.BadArgument, "client_key is for client_certificate="),
            (dict(client_certificate="/nonexistent/client.pem"), ta.BadArgument, "cannot be read"),
            (dict(routes=["nowhere"]), ta.BadArgument, "HOST:PORT=HOST2:PORT2"),
            (dict(proxy="socks4://alice:hidden@127.0.0.1:1080"), ta.BadArgument, "none of socks5h, socks5 and http"),
            (dict(helo_name="not a name"), ta.BadArgument, "Options::heloName"),
            (dict(dsn_notify="sometimes"), ta.BadArgument, "'success', 'failure', 'delay', 'never'"),
            (dict(dsn_notify=("never", "failure")), ta.BadArgument, "NOTIFY=NEVER cannot go with"),
            (dict(dsn_ret="body"), ta.BadArgument, "None, 'hdrs', 'full'"),
            (dict(dsn_envelope_id="q" * 101), ta.BadArgument, "longer than 100"),
            (dict(retrieval="whole"), ta.BadArgument, "'top', 'retr'"),
            (dict(chunking="on"), ta.BadArgument, "'off', 'auto'"),
            (dict(pop3_login="xoauth2"), ta.BadArgument, "'user', 'plain', 'oauth2'"),
            (dict(smtp_login="plain"), ta.BadArgument, "'password', 'oauth2'"),
            (dict(known_uids=["good", "not good"]), ta.BadArgument, "other than printable ASCII"),
            (dict(pop3_user="alice\r\nDELE 1"), ta.BadArgument, "would change the command"),
            (dict(maildir="/tmp/a", mbox="/tmp/b"), ta.BadArgument, "maildir, mbox were given together"),
            (dict(maildir=""), ta.BadArgument, "the Maildir folder's name is empty"),
            (dict(mbox="/tmp/b", mbox_lock_wait=0), ta.BadArgument, "mbox_lock_wait is 0 s"),
            (dict(mda="procmail -d alice"), ta.BadArgument, "a list of the program and its arguments"),
            (dict(mda=[]), ta.BadArgument, "the delivery command is empty"),
            (dict(mda=["", "-d"]), ta.BadArgument, "names no program"),
            (dict(mda_timeout=5), ta.BadArgument, "mda_timeout is for mda="),
            (dict(known_uids=[], expired_uids=["old", "not old"]), ta.BadArgument, "other than printable ASCII"),
            (dict(max_message_size=-1), ta.BadArgument, "max_message_size is -1"),
            (dict(max_message_size=1 << 64), ta.BadArgument, "2**64 - 1"),
            (dict(max_message_size=1.5), ta.BadArgument, "a whole number of bytes"),
            (dict(max_message_size=True), ta.BadArgument, "a whole number of bytes"),
            (dict(headers_of_large=True), ta.BadArgument, "headers_of_large is for max_message_size="),
        ]
        module = ta.Module.get(os.path.realpath(MODULE))
        for options, cls, words in cases:
            with self.subTest(options=options):
                with self.assertRaises(cls) as raised:
                    ta.Dispatch(PROGID, **options)
                self.assertIn(words, str(raised.exception))
        gc.collect()
        self.assertEqual(module.DllCanUnloadNow(), ta.S_OK)  # a refused Dispatch lets its control go
        with ta.Dispatch(PROGID, mbox="/tmp/tessaline-never-made/mbox") as ctl:
            with self.assertRaises(ta.BadArgument) as raised:
                ctl.configure(mda=["procmail"])  # a second target, by a later call
            self.assertIn('the delivery command "procmail" was not taken: the control delivers to the mbox file '
                          '"/tmp/tessaline-never-made/mbox" already', str(raised.exception))
        with ta.Dispatch(PROGID) as ctl:
            ctl.SetMessNum(1)
            with self.assertRaises(ta.TooLate) as raised:
                ctl.configure(routes=["a:1=b:2"])
            self.assertEqual(raised.exception.hresult, ta.E_UNEXPECTED)

    def test_discovery_reaches_the_control(self):
        # An address with nothing to look up: GetMail fails before it connects, saying why.
        with ta.Dispatch(PROGID, discovery=True, pop3_user="alice@example.test") as ctl:
            ctl.LocalEmailAddress, ctl.LocalPassword = "alice@127.0.0.1", "x"
            with self.assertRaises(ta.BadArgument) as raised:
                ctl.GetMail()
            self.assertIn("could not be looked up", str(raised.exception))


def crlf(text):
    return text.replace(b"\n", b"\r\n")


def lines_of_base64(data):
    encoded = base64.b64encode(data)
    return b"".join(encoded[at:at + 76] + b"\n" for at in range(0, len(encoded), 76))


# Messages of the C++ view's table (tests/unit/message_view_test.cpp), as a server holds them.
PDF = b"%PDF-1.4\n\x00\x01\x02\xff\xfe binary \x80\x81 end\n"
RECEIVED = {
    "encoded words in B and Q": crlf(
        b"From: =?utf-8?q?J=C3=BCrgen_M=C3=BCller?= <jm@example.de>\n"
        b"To: =?iso-8859-1?q?Gr=FC=DFe_aus_K=F6ln?= <koeln@example.de>, \"Doe, Jane\" <jane@example.org>\n"
        b"Cc: Team: ann@example.org, =?koi8-r?b?8NLJ18XU?= <bob@example.org>;, carol@example.org\n"
        b"Subject: =?utf-8?b?R3LDvMOfZSB2b20gVGVhbSDigJMg?= =?windows-1252?q?=84Zitat=93=20=80?=\n"
        b"Date: Tue, 05 Mar 2024 14:07:09 +0100\n"
        b"Message-ID: <abc.123@example.de>\n\nHello.\n"),
    "alternative, quoted-printable ISO-8859-1 and HTML": crlf(
        b"From: a@example.com\nTo: b@example.com\nSubject: Alternative\n"
        b"Date: 5 Mar 2024 14:07 GMT\nMIME-Version: 1.0\n"
        b"Content-Type: multipart/alternative; boundary=\"alt-1\"\n\n"
        b"--alt-1\nContent-Type: text/plain; charset=ISO-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
        b"Gr=FC=DFe aus K=F6ln, =BD Tag. A long line that the sender broke with a soft=\n line break.\n"
        b"--alt-1\nContent-Type: text/html; charset=ISO-8859-1\n\n<p>Gr\xfc\xdfe aus K\xf6ln</p>\n--alt-1--\n"),
    "nested mixed with attachments": crlf(
        b"From: Shop <orders@shop.example>\nTo: buyer@example.net\nSubject: Your order\n"
        b"Date: Wed, 06 Mar 2024 01:02:03 -0000\nMessage-ID: <order-77@shop.example>\nMIME-Version: 1.0\n"
        b"Content-Type: multipart/mixed; boundary=\"outer\"\n\nThis is a multi-part message in MIME format.\n"
        b"--outer\nContent-Type: multipart/alternative; boundary=\"inner\"\n\n"
        b"--inner\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
        b"Thank you for your order =E2=80=93 the invoice is attached.\n"
        b"--inner\nContent-Type: text/html; charset=utf-8\n\n<p>Thank you for your order.</p>\n--inner--\n"
        b"--outer\nContent-Type: application/pdf; name=\"invoice.pdf\"\n"
        b"Content-Disposition: attachment; filename=\"invoice.pdf\"\nContent-Transfer-Encoding: base64\n\n"
        + lines_of_base64(PDF) +
        b"--outer\nContent-Type: text/plain; charset=utf-8\nContent-Disposition: attachment;\n"
        b" filename*0*=utf-8''R%C3%A9sum%C3%A9%20;\n filename*1*=2024.txt\nContent-Transfer-Encoding: 8bit\n\n"
        b"R\xc3\xa9sum\xc3\xa9 of the year\n--outer--\nEpilogue.\n"),
    "KOI8-R": crlf(
        b"From: =?koi8-r?b?8NLJ18XU?= <ivan@example.ru>\nSubject: =?koi8-r?b?8NLJ18XU?=\n"
        b"Date: Mon, 4 Mar 2024 08:00:00 +0300\nContent-Type: text/plain; charset=KOI8-R\n"
        b"Content-Transfer-Encoding: 8bit\n\n\xf0\xd2\xc9\xd7\xc5\xd4, \xcd\xc9\xd2! \xb3\xcc\xcb\xc1\n"),
    "Shift_JIS and ISO-2022-JP": crlf(
        b"From: =?shift_jis?b?jlKTY5G+mFk=?= <taro@example.jp>\n"
        b"To: =?iso-2022-jp?b?GyRCTmtMWjJWO1IbKEI=?= <hanako@example.jp>\n"
        b"Subject: =?shift_jis?b?jI+WvINlg1iDZw==?=\nDate: Mon, 4 Mar 2024 18:30:00 +0900\n"
        b"Content-Type: text/plain; charset=Shift_JIS\nContent-Transfer-Encoding: base64\n\n"
        b"grGC8YLJgr+CzYFBkKKKRYFCCoNlg1iDZ5Z7lbaCxYK3gUIK\n"),
    "missing date": crlf(b"From: a@example.com\nSubject: No date\n\nText.\n"),
}


def email_reading(raw):
    """What Python's email package reads in the message, in the view's terms."""
    message = email.message_from_bytes(raw, policy=email.policy.default)
    body, text = python_view.body_of(message)
    return message, python_view.date_of(message), text, python_view.attachments_of(message, body)


def assert_reads_as_email_does(test, view, raw):
    """The view of raw field by field as Python's email package reads it."""
    message, date, body, attachments = email_reading(raw)
    test.assertEqual(view.raw, raw)
    test.assertEqual(view.subject, str(message["subject"] or ""))
    mailboxes = {name: tuple(ta.Mailbox(m["name"], m["address"]) for m in python_view.mailboxes(message[name]))
                 for name in ("from", "to", "cc")}
    test.assertEqual(view.from_, (mailboxes["from"] or (ta.Mailbox("", ""),))[0])
    test.assertEqual((view.to, view.cc), (mailboxes["to"], mailboxes["cc"]))
    test.assertEqual(view.message_id, str(message["message-id"] or "").strip().strip("<>"))
    if date is None:
        test.assertEqual((view.date_text, view.date, view.date_rfc3339), ("", None, None))
    else:
        test.assertEqual(view.date_text, date["text"])
        test.assertEqual(int(view.date.timestamp()), date["unix"])
        test.assertEqual(int(view.date.utcoffset().total_seconds() // 60), date["offset_minutes"])
        test.assertEqual(view.date_rfc3339, view.date.isoformat())
    if body["kind"] == "html":
        test.assertEqual(" ".join(view.text.split()), body["words"])
    else:
        test.assertEqual(view.text.rstrip("\n"), body["text"].replace("\r\n", "\n").rstrip("\n"))
    test.assertEqual([(a.filename, a.content_type, a.size, a.data) for a in view.attachments],
                     [(a["file_name"], a["content_type"], len(a["bytes_hex"]) // 2, bytes.fromhex(a["bytes_hex"]))
                      for a in attachments])


class View(unittest.TestCase):
    """The decoded view from Python, checked against Python's email package on messages of the
    C++ view's table."""

    def test_parse_reads_as_pythons_email_package(self):
        with ta.Dispatch(PROGID) as ctl:
            for name, raw in RECEIVED.items():
                with self.subTest(name):
                    view = ctl.parse_message(raw)
                    assert_reads_as_email_does(self, view, raw)
                    if name == "missing date":
                        self.assertIn("there is no Date field", view.problems)
                    else:
                        self.assertEqual(view.problems, ())
        # The same by a control of its own, and with LF lines.
        raw = RECEIVED["KOI8-R"]
        self.assertEqual(ta.MessageView.parse(raw.replace(b"\r\n", b"\n")).subject, "\u041f\u0440\u0438\u0432\u0435\u0442")

    def test_the_view_of_what_is_wrong(self):
        with ta.Dispatch(PROGID) as ctl:
            self.assertIn("the message is empty", ctl.parse_message(b"").problems)
            bad_date = ctl.parse_message(b"From: a@example.com\r\nDate: foo\r\n\r\nText\r\n")
            self.assertEqual((bad_date.date_text, bad_date.date, bad_date.text), ("foo", None, "Text\n"))
            self.assertTrue(any("is no date" in p for p in bad_date.problems), bad_date.problems)
            with self.assertRaises(ta.OutOfRange) as raised:
                ctl.view_message(1)  # nothing retrieved yet
            self.assertIn("no message 1 to view", str(raised.exception))

    def test_known_and_expired_uids_are_checked_and_refused_while_busy(self):
        with ta.Dispatch(PROGID) as ctl:
            for setter in (ctl.set_known_uids, ctl.set_expired_uids):
                for uids, words in ((["good", "not good"], "holds a blank"), ([""], "is empty"),
                                    (["x" * 71], "longer than 70")):
                    with self.subTest(setter=setter.__name__, uids=uids), self.assertRaises(ta.BadArgument) as raised:
                        setter(uids)
                    self.assertIn(words, str(raised.exception))
                ctl.FlgBusy = True
                with self.assertRaises(ta.Busy) as raised:
                    setter(["a"])
                self.assertIn("FlgBusy", str(raised.exception))
                ctl.FlgBusy = False
                setter(None)


class MailServers:
    """aiosmtpd and Dovecot on free loopback ports, by the project's script; stopped by pid.
    With tls, the TLS servers: DIR/ports names them, DIR/pki holds their CA."""

    def __init__(self, tls=False):
        self.tls = tls

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="tessaline-servers-")
        if self.tls:
            words = ["start-tls", self.root]
        else:
            self.smtp, self.pop3 = int(self._script("free-port").stdout), int(self._script("free-port").stdout)
            words = ["start", self.root, str(self.smtp), str(self.pop3)]
        try:
            started = self._script(*words)
        except subprocess.TimeoutExpired:
            self.__exit__()
            raise
        if started.returncode != 0:
            self.__exit__()
            raise RuntimeError("the mail servers did not start: " + started.stderr)
        if self.tls:
            with open(os.path.join(self.root, "ports")) as ports:
                self.ports = {name: int(port) for name, port in (line.split() for line in ports)}
            self.ca = os.path.join(self.root, "pki", "ca.pem")
        return self

    def __exit__(self, *exc):
        self._script("stop", self.root)
        shutil.rmtree(self.root, ignore_errors=True)

    @staticmethod
    def _script(*words):
        # The servers run without the sanitizer's run time that a sanitized build preloads here.
        env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
        return subprocess.run([SERVERS, *words], capture_output=True, text=True, env=env, timeout=120)

    def routes(self):
        return [f"mail.example.test:25=127.0.0.1:{self.smtp}", f"mail.example.test:110=127.0.0.1:{self.pop3}"]

    def tls_options(self, smtp="starttls", **changes):
        # The servers listen on loopback; the names checked are mail.example.test's all the same.
        smtp_port, pop3s = self.ports[smtp], self.ports["pop3s"]
        options = dict(routes=[f"mail.example.test:{smtp_port}=127.0.0.1:{smtp_port}",
                               f"mail.example.test:{pop3s}=127.0.0.1:{pop3s}"],
                       smtp_server="mail.example.test", smtp_security="starttls" if smtp == "starttls" else "tls",
                       smtp_port=smtp_port, pop3_security="tls", pop3_port=pop3s, ca_file=self.ca,
                       smtp_user="alice", smtp_password="secret", pipelining="auto", timeout=10)
        options.update(changes)
        return options


def store_on_server(servers, *messages):
    """Puts each message (LF lines) into alice's Maildir as a delivery agent would, for Dovecot to
    serve: the bytes exactly as given, without a trip through SMTP."""
    maildir = os.path.join(servers.root, "mail", "alice", "Maildir")
    for number, message in enumerate(messages):
        name = f"{time.time_ns()}.P{os.getpid()}Q{number}.test"
        with open(os.path.join(maildir, "tmp", name), "wb") as file:
            file.write(message)
        os.chmod(os.path.join(maildir, "tmp", name), 0o644)  # Dovecot reads it as nobody
        os.rename(os.path.join(maildir, "tmp", name), os.path.join(maildir, "new", name))


def retrieve(servers, flg_delete=False, **options):
    """One GetMail by a control of its own: the outcome and the subjects of the rows."""
    with ta.Dispatch(PROGID, routes=servers.routes(), timeout=10, **options) as ctl:
        ctl.LocalEmailAddress, ctl.LocalPassword = "alice@example.test", "secret"
        ctl.FlgDelete = flg_delete
        ctl.GetMail()
        subjects = []
        for row in range(1, ctl.recNumMess + 1):
            ctl.SetMessNum(row)
            subjects.append(ctl.recSubject)
        return ctl.retrieval_outcome(), subjects


# Messages as a server holds them, with what a store must keep byte for byte: lines that begin
# with a dot (doubled on the wire) or with "From ", a byte that is not ASCII.
DOTTED = (b"From: bob@example.test\nSubject: Dots\n\n.one dot\n..two dots\n.\nFrom the start of a line\n"
          b"Caf\xe9\n")
SHORT = b"Subject: Short\n\nshort\n"
LONG = b"Subject: Long\n\n" + b"".join(b"line %d\n" % n for n in range(1, 601))  # beyond TOP's 500 lines


def send(ctl, subject, text, password="secret"):
    ctl.LocalEmailAddress = ctl.RemoteEmailAddress = "alice@example.test"
    ctl.LocalPassword = password
    ctl.sendSubject, ctl.sendMessage = subject, text
    ctl.SendMail()
    return ctl.wait_for_send(30)


class RoundTrip(unittest.TestCase):
    def test_send_then_list_and_delete(self):
        subject, text = "Gr\u00fc\u00dfe \u20ac", "Hello \u00e9 \u2713"
        with MailServers() as servers, ta.Dispatch(PROGID, routes=servers.routes(), timeout=10) as ctl:
            outcome = send(ctl, subject, text)
            self.assertEqual((outcome.state, outcome.scode, outcome.server_reply), ("sent", 0, ""))
            self.assertIsNone(outcome.raise_if_failed().error())
            self.assertIs(ctl.FlgBusy, False)

            ctl.FlgDelete = True
            ctl.GetMail()
            self.assertEqual(ctl.recNumMess, 1)
            ctl.SetMessNum(1)
            self.assertEqual((ctl.recFrom, ctl.recSubject), ("alice@example.test", subject))
            self.assertEqual(ctl.raw.recSubject, subject.encode())  # UTF-8 on the wire, as the CLI sends
            self.assertIn(text, ctl.recMessage)
            self.assertIn("Subject: " + subject, ctl.recCompleteMessage)
            retrieval = ctl.retrieval_outcome()
            self.assertEqual((retrieval.state, retrieval.downloaded, retrieval.deleted, retrieval.unconfirmed,
                              retrieval.kept), ("done", 1, (1,), (), ()))

            ctl.GetMail()  # the first retrieval deleted it
            self.assertEqual(ctl.recNumMess, 0)

    def test_known_uids_leave_seen_messages_alone(self):
        long_text = "\r\n".join(f"line {n}" for n in range(1, 601))  # beyond TOP's 500 lines
        with MailServers() as servers:
            def retrieve(known):
                with ta.Dispatch(PROGID, routes=servers.routes(), timeout=10, retrieval="retr",
                                 known_uids=known) as ctl:
                    ctl.LocalEmailAddress, ctl.LocalPassword = "alice@example.test", "secret"
                    ctl.GetMail()
                    if not ctl.recNumMess:
                        return 0, "", ctl.retrieval_outcome()
                    ctl.SetMessNum(ctl.recNumMess)  # the last row
                    return ctl.recNumMess, ctl.recMessage, ctl.retrieval_outcome()

            with ta.Dispatch(PROGID, routes=servers.routes(), timeout=10) as ctl:
                self.assertTrue(send(ctl, "First", "one").sent)
                self.assertTrue(send(ctl, "Second", long_text).sent)
            count, text, first = retrieve([])
            self.assertEqual((count, first.state, first.numbers, first.skipped, first.uids_unavailable),
                             (2, "done", (1, 2), (), ""))
            self.assertEqual(len(set(first.uids)), 2)
            self.assertIn("line 600", text)  # RETR: the whole message

            count, _, second = retrieve(first.uids)
            self.assertEqual((count, second.numbers, second.downloaded), (0, (), 0))
            self.assertEqual(second.skipped, (ta.Skipped(1, first.uids[0]), ta.Skipped(2, first.uids[1])))

            with ta.Dispatch(PROGID, routes=servers.routes(), timeout=10) as ctl:
                self.assertTrue(send(ctl, "Third", "three").sent)
            count, text, third = retrieve(first.uids)
            self.assertEqual((count, third.numbers, len(third.skipped)), (1, (3,), 2))
            self.assertNotIn(third.uids[0], first.uids)
            self.assertIn("three", text)

    def test_one_control_views_messages_and_skips_those_seen_in_its_first_call(self):
        subject, text = "Gr\u00fc\u00dfe aus K\u00f6ln \u20ac", "Caf\u00e9 \u2013 \u65e5\u672c\nZweite Zeile."
        with MailServers() as servers, ta.Dispatch(PROGID, routes=servers.routes(), timeout=10, retrieval="retr",
                                                   known_uids=[], internet_message=True,
                                                   from_name="J\u00fcrgen M\u00fcller") as ctl:
            self.assertTrue(send(ctl, subject, text).sent)
            ctl.GetMail()
            first = ctl.retrieval_outcome()
            self.assertEqual((ctl.recNumMess, len(first.uids)), (1, 1))
            view = ctl.view_message(1)
            self.assertEqual((view.subject, view.from_), (subject, ta.Mailbox("J\u00fcrgen M\u00fcller", "alice@example.test")))
            self.assertEqual(view.to, (ta.Mailbox("", "alice@example.test"),))
            self.assertEqual(view.text.rstrip("\n"), text)
            self.assertIsNotNone(view.date)
            self.assertEqual(view.problems, ())
            assert_reads_as_email_does(self, view, view.raw)
            with self.assertRaises(ta.OutOfRange):
                ctl.view_message(2)

            self.assertTrue(send(ctl, "Second", "two").sent)
            ctl.set_known_uids(first.uids)
            ctl.GetMail()
            second = ctl.retrieval_outcome()
            self.assertEqual((ctl.recNumMess, second.numbers), (1, (2,)))
            self.assertEqual(second.skipped, (ta.Skipped(1, first.uids[0]),))
            self.assertEqual(ctl.view_message(1).subject, "Second")

    # aiosmtpd lists no DSN: the message goes without the request, and the outcome says so; a
    # send without it has no notes.
    def test_dsn_where_the_server_does_not_list_it_is_a_note(self):
        with MailServers() as servers:
            with ta.Dispatch(PROGID, routes=servers.routes(), timeout=10, helo_name="client.example.test",
                             dsn_notify=("failure", "delay"), dsn_ret="hdrs", dsn_envelope_id="q-1") as ctl:
                outcome = send(ctl, "Hello", "With a report asked for.")
                self.assertTrue(outcome.sent, outcome.message)
                self.assertEqual(len(outcome.notes), 1, outcome.notes)
                self.assertIn("does not list DSN", outcome.notes[0])
            with ta.Dispatch(PROGID, routes=servers.routes(), timeout=10) as ctl:
                outcome = send(ctl, "Hello", "Without.")
                self.assertTrue(outcome.sent, outcome.message)
                self.assertEqual(outcome.notes, ())

    def test_internet_message_carries_its_message_id(self):
        with MailServers() as servers, ta.Dispatch(PROGID, routes=servers.routes(), timeout=10, internet_message=True,
                                                   from_name="Ana Lima") as ctl:
            outcome = send(ctl, "Hello", "See you at noon.")
            self.assertTrue(outcome.sent, outcome.message)
            self.assertRegex(outcome.message_id, r"^[^<>@\s]+@[^<>@\s]+$")
            ctl.GetMail()
            ctl.SetMessNum(1)
            # Header names are compared without regard to case; the id itself is exact.
            self.assertRegex(ctl.recCompleteMessage, rf"(?im)^message-id: <{re.escape(outcome.message_id)}>\r$")
            self.assertIn("Ana Lima", ctl.recCompleteMessage)
            self.assertIn("See you at noon.", ctl.recMessage)

    def test_several_recipients_and_reply_fields_between_sends(self):
        with MailServers() as servers, ta.Dispatch(PROGID, routes=servers.routes(), timeout=10, internet_message=True) as ctl:
            ctl.set_recipients(also_to=["carol@example.test"], cc=["dave@example.test"], bcc="erin@example.test")
            ctl.set_reply_fields(message_id="kept-1@example.test", in_reply_to="parent@example.test",
                                 references=["root@example.test", "parent@example.test"])
            outcome = send(ctl, "Re: plans", "Agreed.")
            self.assertTrue(outcome.sent, outcome.message)
            self.assertEqual(outcome.message_id, "kept-1@example.test")
            sent = email.message_from_bytes(outcome.sent_message, policy=email.policy.default)
            self.assertEqual(sent["to"], "alice@example.test, carol@example.test")
            self.assertEqual(sent["cc"], "dave@example.test")
            self.assertIsNone(sent["bcc"])
            self.assertNotIn(b"erin@", outcome.sent_message)
            self.assertEqual(sent["in-reply-to"], "<parent@example.test>")
            self.assertEqual(sent["references"].split(), ["<root@example.test>", "<parent@example.test>"])
            ctl.GetMail()
            ctl.SetMessNum(1)
            # The envelope held every recipient, the Bcc too (the server's X-RcptTo).
            self.assertRegex(ctl.recCompleteMessage, r"(?m)^X-RcptTo: alice@example.test, carol@example.test, "
                                                     r"dave@example.test, erin@example.test\r$")

            with self.assertRaises(ta.BadArgument):
                ctl.set_recipients(cc=["dave"])
            ctl.set_recipients()
            ctl.set_reply_fields()
            again = send(ctl, "Plain", "No thread.")
            self.assertTrue(again.sent, again.message)
            self.assertNotEqual(again.message_id, "kept-1@example.test")
            self.assertNotIn(b"In-Reply-To", again.sent_message)

    def test_check_servers_logs_in_and_leaves_the_mailbox_alone(self):
        with MailServers() as servers, ta.Dispatch(PROGID, routes=servers.routes(), timeout=10) as ctl:
            self.assertTrue(send(ctl, "waiting", "stays").sent)
            ctl.check_servers()
            with self.assertRaises(ta.Busy):
                ctl.check_servers()
            check = ctl.wait_for_check(30)
            self.assertTrue(check.ok, check)
            self.assertTrue(check.smtp.checked and check.smtp.ok and not check.smtp.logged_in, check.smtp)
            self.assertIn("with no log-in", check.smtp.message)
            self.assertTrue(check.pop3.ok and check.pop3.logged_in, check.pop3)
            self.assertIn("USER", check.pop3.offered)
            self.assertEqual((check.smtp.tls, check.pop3.tls), ("", ""))
            ctl.GetMail()
            self.assertEqual(ctl.recNumMess, 1, "the check downloaded and deleted nothing")

            ctl.LocalPassword = "wrong"
            ctl.check_servers()
            check = ctl.wait_for_check(30)
            self.assertFalse(check.ok)
            self.assertTrue(check.smtp.ok)
            self.assertFalse(check.pop3.ok or check.pop3.logged_in)
            self.assertIn("refused the password", check.pop3.message)

    def test_pop3_user_is_the_name_logged_in_with(self):
        with MailServers() as servers, ta.Dispatch(PROGID, routes=servers.routes(), timeout=10,
                                                   pop3_user="carol") as ctl:
            ctl.LocalEmailAddress, ctl.LocalPassword = "alice@example.test", "secret"
            with self.assertRaises(ta.AuthenticationRefused):  # alice's password, but not alice
                ctl.GetMail()

    def test_refused_password_is_an_authentication_refusal(self):
        with MailServers() as servers, ta.Dispatch(PROGID, routes=servers.routes(), timeout=10) as ctl:
            # A password no server's words hold: the control's own words ("the user name or
            # password is wrong") are never masked.
            ctl.LocalEmailAddress, ctl.LocalPassword = "alice@example.test", "not-it-7"
            with self.assertRaises(ta.AuthenticationRefused) as raised:
                ctl.GetMail()
            self.assertIn("refused the password", str(raised.exception))
            self.assertNotIn("not-it-7", str(raised.exception))
            self.assertEqual(ctl.retrieval_outcome().state, "failed")


class Delivery(unittest.TestCase):
    """Downloaded mail kept in a local store, against Dovecot."""

    def setUp(self):
        self.store = tempfile.mkdtemp(prefix="tessaline-store-")
        self.addCleanup(shutil.rmtree, self.store, ignore_errors=True)

    def test_maildir_keeps_each_message_whole_and_only_what_it_kept_is_deleted(self):
        maildir = os.path.join(self.store, "Maildir")
        with MailServers() as servers:
            store_on_server(servers, DOTTED, SHORT, LONG)
            outcome, subjects = retrieve(servers, flg_delete=True, maildir=maildir, known_uids=[])
            self.assertEqual((outcome.state, outcome.downloaded, len(outcome.deliveries)), ("done", 3, 3))
            self.assertEqual(sorted(subjects), ["Dots", "Long", "Short"])  # the table keeps the headers
            rows = dict(zip(outcome.numbers, zip(outcome.uids, outcome.may_be_cut, subjects)))
            self.assertEqual(set(outcome.numbers), {d.message for d in outcome.deliveries})

            kept_files = {}
            for d in outcome.deliveries:
                uid, cut, subject = rows[d.message]
                self.assertEqual((d.uid, d.delivered, cut), (uid, subject != "Long", subject == "Long"), subject)
                if d.delivered:
                    self.assertEqual(os.path.dirname(d.detail), os.path.join(maildir, "new"))
                    with open(d.detail, "rb") as file:
                        kept_files[subject] = file.read()
                else:
                    self.assertIn("may have been cut", d.detail)
            # The bytes as stored on the server: LF lines, the doubled dots undone, "From " as it was.
            self.assertEqual(kept_files, {"Dots": DOTTED, "Short": SHORT})
            self.assertEqual(sorted(os.listdir(os.path.join(maildir, "new"))),
                             sorted(os.path.basename(d.detail) for d in outcome.deliveries if d.delivered))
            self.assertEqual(os.listdir(os.path.join(maildir, "tmp")), [])
            long_number = next(d.message for d in outcome.deliveries if not d.delivered)
            self.assertEqual(sorted(outcome.deleted), sorted(set(outcome.numbers) - {long_number}))
            self.assertEqual([k.message for k in outcome.kept], [long_number])

            # Left on the server: the cut one, which a later retrieval deletes unread by its id.
            long_uid = rows[long_number][0]
            expired, subjects = retrieve(servers, known_uids=[], expired_uids=[long_uid])
            self.assertEqual((expired.expired, expired.deleted, subjects, expired.deliveries),
                             ((ta.Skipped(1, long_uid),), (1,), [], ()))
            self.assertEqual(retrieve(servers)[1], [])

    def test_mbox_and_delivery_agent_take_the_message_bytes(self):
        mbox, copy = os.path.join(self.store, "inbox"), os.path.join(self.store, "copy of the message")
        # The agent, its arguments as given (no shell splits them): the message into a file.
        agent = [sys.executable, "-c", "import sys; open(sys.argv[1], 'wb').write(sys.stdin.buffer.read())", copy]
        cases = [
            ("mbox", dict(mbox=mbox, mbox_lock_wait=5), mbox, lambda data: re.fullmatch(
                rb"From MAILER-DAEMON [A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}\n(.*)\n", data, re.S)[1],
             DOTTED.replace(b"\nFrom the", b"\n>From the")),
            ("delivery agent", dict(mda=agent, mda_timeout=30), copy, lambda data: data, DOTTED),
        ]
        with MailServers() as servers:
            for what, options, path, message_of, expected in cases:
                with self.subTest(what):
                    store_on_server(servers, DOTTED)
                    outcome, subjects = retrieve(servers, flg_delete=True, retrieval="retr", **options)
                    self.assertEqual(subjects, ["Dots"])
                    self.assertEqual(outcome.deleted, (1,))
                    self.assertEqual(outcome.deliveries, (ta.Delivery(1, "", True, outcome.deliveries[0].detail),))
                    self.assertIn(path if what == "mbox" else "the delivery command", outcome.deliveries[0].detail)
                    with open(path, "rb") as file:
                        self.assertEqual(message_of(file.read()), expected)

    def test_a_message_the_agent_refuses_stays_on_the_server(self):
        with MailServers() as servers:
            store_on_server(servers, SHORT)
            outcome, _ = retrieve(servers, flg_delete=True, mda=["/bin/sh", "-c", "cat >/dev/null; exit 75"])
            self.assertEqual((outcome.deleted, [k.message for k in outcome.kept]), ((), [1]))
            self.assertFalse(outcome.deliveries[0].delivered)
            self.assertIn("exit status 75 (a temporary failure: try later)", outcome.deliveries[0].detail)
            self.assertIn("exit status 75", outcome.kept[0].reason)
            self.assertEqual(retrieve(servers)[1], ["Short"])

    def test_a_message_over_the_size_limit_stays_on_the_server(self):
        big = b"Subject: Big\n\n" + b"x" * 76 * 30 + b"\n"
        # Dovecot's LIST counts the lines with CR LF, as they go on the wire.
        big_size = len(crlf(big))
        # The big message is 1 and the short one, stored anew for each case, 2: only 2 is kept
        # and deleted. With the headers of large messages, 1 is a row too, and not delivered.
        cases = [
            ("left alone", dict(), ["Short"], ()),
            ("its header fetched", dict(headers_of_large=True), ["Big", "Short"], (1,)),
        ]
        with MailServers() as servers:
            store_on_server(servers, big)
            seen = []
            for what, options, subjects, undelivered in cases:
                with self.subTest(what):
                    store_on_server(servers, SHORT)
                    outcome, got = retrieve(servers, flg_delete=True, retrieval="retr", known_uids=[],
                                            max_message_size=2000, maildir=os.path.join(self.store, what), **options)
                    self.assertEqual((outcome.state, sorted(got), outcome.sizes_unavailable), ("done", subjects, ""))
                    self.assertEqual([(large.message, large.size) for large in outcome.too_large], [(1, big_size)])
                    self.assertEqual(outcome.deleted, (2,))
                    self.assertEqual([d.message for d in outcome.deliveries if d.delivered], [2])
                    self.assertEqual(tuple(d.message for d in outcome.deliveries if not d.delivered), undelivered)
                    seen.extend(outcome.too_large)
            # Still on the server after both, under the id the outcomes named; 0 is no limit.
            outcome, got = retrieve(servers, retrieval="retr", known_uids=[], max_message_size=0)
            self.assertEqual((got, outcome.too_large, outcome.numbers), (["Big"], (), (1,)))
            self.assertEqual(seen, [ta.TooLarge(1, outcome.uids[0], big_size)] * 2)

    def test_one_control_replaces_the_expired_ids_between_calls(self):
        with MailServers() as servers, ta.Dispatch(PROGID, routes=servers.routes(), timeout=10,
                                                   known_uids=[]) as ctl:
            ctl.LocalEmailAddress, ctl.LocalPassword = "alice@example.test", "secret"
            store_on_server(servers, SHORT, DOTTED)
            ctl.GetMail()
            first = ctl.retrieval_outcome()
            self.assertEqual((first.numbers, first.expired, first.may_be_cut), ((1, 2), (), (False, False)))
            ctl.set_expired_uids([first.uids[0], "never-listed"])
            ctl.GetMail()  # FlgDelete is false: only the expired message goes
            second = ctl.retrieval_outcome()
            self.assertEqual((second.expired, second.deleted, second.numbers, second.uids),
                             ((ta.Skipped(1, first.uids[0]),), (1,), (2,), first.uids[1:]))
            self.assertEqual(ctl.recNumMess, 1)
            ctl.set_expired_uids([])
            ctl.GetMail()
            third = ctl.retrieval_outcome()
            self.assertEqual((third.expired, third.deleted, third.uids), ((), (), first.uids[1:]))


class RoundTripOverTls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.servers = MailServers(tls=True).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.servers.__exit__()

    def test_starttls_send_and_pop3s_retrieval(self):
        for smtp in ("starttls", "smtps"):
            with self.subTest(smtp=smtp), ta.Dispatch(PROGID, **self.servers.tls_options(smtp)) as ctl:
                outcome = send(ctl, f"Over {smtp} \u20ac", "Gr\u00fc\u00dfe")
                self.assertTrue(outcome.sent, outcome.message)
                ctl.FlgDelete = True
                ctl.GetMail()
                self.assertEqual(ctl.recNumMess, 1)
                ctl.SetMessNum(1)
                self.assertEqual(ctl.recSubject, f"Over {smtp} \u20ac")
                self.assertEqual(ctl.retrieval_outcome().deleted, (1,))

    def test_refusals_over_tls_are_named(self):
        rogue = os.path.join(self.servers.root, "pki", "rogue.pem")
        cases = [
            ("a wrong SMTP password", dict(smtp_password="not-it"), ta.AuthenticationRefused, "535"),
            ("an unknown authority", dict(ca_file=rogue), ta.TlsFailed, "certificate"),
        ]
        for what, changes, cls, words in cases:
            with self.subTest(what), ta.Dispatch(PROGID, **self.servers.tls_options(**changes)) as ctl:
                outcome = send(ctl, "Refused", "text")
                self.assertEqual(outcome.state, "failed")
                self.assertIsInstance(outcome.error(), cls)
                self.assertIn(words, outcome.message + outcome.server_reply)
                self.assertNotIn("not-it", outcome.message + outcome.server_reply)

    def test_pinned_keys_pass_the_servers_key_and_name_it_when_they_do_not(self):
        certificate = os.path.join(self.servers.root, "pki", "mail.pem")
        der = subprocess.run(["openssl", "x509", "-in", certificate, "-pubkey", "-noout"], check=True,
                             capture_output=True).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=der, check=True,
                             capture_output=True).stdout
        pin = "sha256//" + base64.b64encode(hashlib.sha256(der).digest()).decode()
        other = "sha256//" + base64.b64encode(hashlib.sha256(b"another key").digest()).decode()
        with ta.Dispatch(PROGID, **self.servers.tls_options(pinned_public_keys=[other, pin])) as ctl:
            outcome = send(ctl, "Pinned", "text")
            self.assertTrue(outcome.sent, outcome.message)
            ctl.FlgDelete = True  # over POP3 too, leaving the mailbox empty for the other tests
            ctl.GetMail()
            self.assertEqual(ctl.retrieval_outcome().deleted, (1,))
        with ta.Dispatch(PROGID, **self.servers.tls_options(pinned_public_keys=other)) as ctl:
            outcome = send(ctl, "Pinned elsewhere", "text")
            self.assertIsInstance(outcome.error(), ta.TlsFailed)
            self.assertIn("its key's pin is " + pin, outcome.message)

    def test_a_wrong_pass_phrase_is_refused_without_showing_it(self):
        pki = os.path.join(self.servers.root, "client-pki")
        subprocess.run(["sh", os.path.join(SOURCE, "tests", "support", "client_pki.sh"), pki], check=True)
        changes = dict(client_certificate=os.path.join(pki, "client.pem"),
                       client_key=os.path.join(pki, "client-locked.key"))
        with ta.Dispatch(PROGID, **self.servers.tls_options(client_key_passphrase="open sesame", **changes)):
            pass
        with self.assertRaises(ta.BadArgument) as refused:
            ta.Dispatch(PROGID, **self.servers.tls_options(client_key_passphrase="open barley", **changes))
        self.assertIn("does not open the client key", str(refused.exception))
        self.assertNotIn("barley", str(refused.exception))


if __name__ == "__main__":
    unittest.main()

"""The Python package over the automation module: by name through IDispatch, errors as named
exceptions with the control's message, UTF-8 text, options and outcomes, the registry, and round
trips against real servers on loopback.

Run by installed_python.sh with the package as pip installs it from an install of the project
(TESSALINE_INSTALLED_MODULE is then the installed module); with PYTHONPATH on the source tree and
TESSALINE_AUTOMATION_MODULE it runs against the build tree instead, without the install's tests."""

import gc
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import tessaline_automation as ta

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

    def test_refused_options(self):
        cases = [
            (dict(smtp_security="ssl"), ta.BadArgument, "'none', 'starttls', 'tls'"),
            (dict(pipelining="sometimes"), ta.BadArgument, "'off', 'auto', 'on'"),
            (dict(pop3_port=70000), ta.BadArgument, "port"),
            (dict(timeout=0), ta.BadArgument, "timeout"),
            (dict(smtp_server="no such name"), ta.BadArgument, "which is no host name or address"),
            (dict(ca_file="/nonexistent/ca.pem"), ta.BadArgument, "cannot be read"),
            (dict(routes=["nowhere"]), ta.BadArgument, "HOST:PORT=HOST2:PORT2"),
            (dict(retrieval="whole"), ta.BadArgument, "'top', 'retr'"),
            (dict(chunking="on"), ta.BadArgument, "'off', 'auto'"),
            (dict(pop3_login="xoauth2"), ta.BadArgument, "'user', 'plain', 'oauth2'"),
            (dict(smtp_login="plain"), ta.BadArgument, "'password', 'oauth2'"),
            (dict(known_uids=["good", "not good"]), ta.BadArgument, "other than printable ASCII"),
            (dict(pop3_user="alice\r\nDELE 1"), ta.BadArgument, "would change the command"),
        ]
        module = ta.Module.get(os.path.realpath(MODULE))
        for options, cls, words in cases:
            with self.subTest(options=options):
                with self.assertRaises(cls) as raised:
                    ta.Dispatch(PROGID, **options)
                self.assertIn(words, str(raised.exception))
        gc.collect()
        self.assertEqual(module.DllCanUnloadNow(), ta.S_OK)  # a refused Dispatch lets its control go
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

    def test_pop3_user_is_the_name_logged_in_with(self):
        with MailServers() as servers, ta.Dispatch(PROGID, routes=servers.routes(), timeout=10,
                                                   pop3_user="carol") as ctl:
            ctl.LocalEmailAddress, ctl.LocalPassword = "alice@example.test", "secret"
            with self.assertRaises(ta.AuthenticationRefused):  # alice's password, but not alice
                ctl.GetMail()

    def test_refused_password_is_an_authentication_refusal(self):
        with MailServers() as servers, ta.Dispatch(PROGID, routes=servers.routes(), timeout=10) as ctl:
            ctl.LocalEmailAddress, ctl.LocalPassword = "alice@example.test", "wrong"
            with self.assertRaises(ta.AuthenticationRefused) as raised:
                ctl.GetMail()
            self.assertIn("refused the password", str(raised.exception))
            self.assertNotIn("wrong", str(raised.exception))
            self.assertEqual(ctl.retrieval_outcome().state, "failed")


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


if __name__ == "__main__":
    unittest.main()

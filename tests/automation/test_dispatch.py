"""The Python package over the automation module: by name through IDispatch, errors as
exceptions with their EXCEPINFO, and a round trip against real servers on loopback."""

import os
import shutil
import subprocess
import tempfile
import threading
import unittest

import tessaline_automation as ta

MODULE = os.environ["TESSALINE_AUTOMATION_MODULE"]
SOURCE = os.environ["TESSALINE_SOURCE_DIR"]
SERVERS = os.path.join(SOURCE, "scripts", "mail-servers.sh")


def setUpModule():
    global data
    data = tempfile.mkdtemp(prefix="tessaline-xdg-")
    os.environ["XDG_DATA_HOME"] = data
    ta.register(MODULE)


def tearDownModule():
    shutil.rmtree(data, ignore_errors=True)


class Properties(unittest.TestCase):
    def setUp(self):
        self.ctl = ta.Dispatch("Tessaline.Qorvane")

    def tearDown(self):
        self.ctl.close()

    def test_registered_module_is_found_by_progid(self):
        clsid, path = ta.lookup("Tessaline.Qorvane")
        self.assertEqual(clsid, "{9AA07067-8E46-48E9-9D0E-8338D719021F}")
        self.assertEqual(path, os.path.realpath(MODULE))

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
            ("sendMessage", "caf\u00e9 \u00ff", "caf\u00e9 \u00ff"),  # units up to 255 are the 8-bit text
        ]
        for name, value, expected in cases:
            with self.subTest(name=name, value=value):
                setattr(self.ctl, name, value)
                self.assertEqual(getattr(self.ctl, name), expected)

    def test_refused_values_change_nothing(self):
        self.ctl.recNumMess = 5
        self.ctl.recFrom = "before"
        cases = [
            ("recNumMess", 40000, ta.DISP_E_OVERFLOW),
            ("recNumMess", "five", ta.DISP_E_TYPEMISMATCH),
            ("recFrom", "\u20ac", ta.DISP_E_TYPEMISMATCH),
            ("recFrom", "\U0001F600", ta.DISP_E_TYPEMISMATCH),
            ("recCompleteMessage", 3, ta.DISP_E_TYPEMISMATCH),
        ]
        for name, value, hresult in cases:
            with self.subTest(name=name, value=value):
                with self.assertRaises(ta.AutomationError) as raised:
                    setattr(self.ctl, name, value)
                self.assertEqual(raised.exception.hresult, hresult)
        self.assertEqual((self.ctl.recNumMess, self.ctl.recFrom, self.ctl.recCompleteMessage), (5, "before", None))

    def test_unknown_name_is_an_attribute_error(self):
        with self.assertRaises(AttributeError):
            self.ctl.NoSuchThing
        with self.assertRaises(AttributeError):
            self.ctl.NoSuchThing = 1

    def test_two_controls_are_independent(self):
        with ta.Dispatch("Tessaline.Qorvane") as other:
            self.ctl.recSubject = "mine"
            self.assertEqual(other.recSubject, "")


class Errors(unittest.TestCase):
    def setUp(self):
        self.ctl = ta.Dispatch("Tessaline.Qorvane")

    def tearDown(self):
        self.ctl.close()

    def test_control_errors_carry_the_excepinfo(self):
        cases = [
            ("SetMessNum", (0,), None, 0x800A0009, "messages count from 1"),
            ("GetMail", (), "nobody", 0x800A0005, 'the address "nobody" has no "@"'),
        ]
        for method, args, address, scode, words in cases:
            with self.subTest(method=method):
                if address is not None:
                    self.ctl.LocalEmailAddress = address
                with self.assertRaises(ta.AutomationError) as raised:
                    getattr(self.ctl, method)(*args)
                e = raised.exception
                self.assertEqual((e.hresult, e.scode, e.source), (0x80020009, scode, "Tessaline.Qorvane"))
                self.assertIn(words, e.description)
                self.assertIn(words, str(e))

    def test_wrong_argument_count(self):
        with self.assertRaises(ta.AutomationError) as raised:
            self.ctl.SetMessNum()
        self.assertEqual(raised.exception.hresult, 0x8002000E)

    def test_call_from_another_thread(self):
        outcome = []

        def touch():
            try:
                self.ctl.recSubject
            except ta.AutomationError as e:
                outcome.append(e.hresult)

        thread = threading.Thread(target=touch)
        thread.start()
        thread.join(timeout=30)
        self.assertEqual(outcome, [ta.RPC_E_WRONG_THREAD])


class MailServers:
    """aiosmtpd and Dovecot on free loopback ports, by the project's script; stopped by pid."""

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="tessaline-servers-")
        port = lambda: subprocess.run([SERVERS, "free-port"], check=True, capture_output=True, text=True).stdout
        self.smtp, self.pop3 = int(port()), int(port())
        started = subprocess.run([SERVERS, "start", self.root, str(self.smtp), str(self.pop3)],
                                 capture_output=True, text=True, timeout=60)
        if started.returncode != 0:
            shutil.rmtree(self.root, ignore_errors=True)
            raise RuntimeError("the mail servers did not start: " + started.stderr)
        return self

    def __exit__(self, *exc):
        subprocess.run([SERVERS, "stop", self.root], timeout=60)
        shutil.rmtree(self.root, ignore_errors=True)

    def routes(self):
        return [f"mail.example.test:25=127.0.0.1:{self.smtp}", f"mail.example.test:110=127.0.0.1:{self.pop3}"]


class RoundTrip(unittest.TestCase):
    def test_send_then_list_and_delete(self):
        with MailServers() as servers:
            ctl = ta.Dispatch("Tessaline.Qorvane", routes=servers.routes(), timeout=10)
            ctl.LocalEmailAddress = ctl.RemoteEmailAddress = "alice@example.test"
            ctl.LocalPassword = "secret"
            ctl.sendSubject, ctl.sendMessage = "From Python", "Hello \u00e9"
            ctl.SendMail()
            for _ in range(300):  # at most 30 s of waiting, in the control's own loop
                if not ctl.FlgBusy:
                    break
                ta.process_pending_events(100)
            self.assertIs(ctl.FlgBusy, False)

            ctl.FlgDelete = True
            ctl.GetMail()
            self.assertEqual(ctl.recNumMess, 1)
            ctl.SetMessNum(1)
            self.assertEqual((ctl.recFrom, ctl.recSubject), ("alice@example.test", "From Python"))
            self.assertIn("Hello \u00e9", ctl.recMessage)
            self.assertIn("Subject: From Python", ctl.recCompleteMessage)

            ctl.GetMail()  # the first retrieval deleted it
            self.assertEqual(ctl.recNumMess, 0)
            ctl.close()

    def test_options_only_before_the_first_method(self):
        ctl = ta.Dispatch("Tessaline.Qorvane")
        ctl.SetMessNum(1)
        with self.assertRaises(ta.AutomationError) as raised:
            ctl._configure(["a:1=b:2"], None)
        self.assertEqual(raised.exception.hresult, 0x8000FFFF)
        ctl.close()


if __name__ == "__main__":
    unittest.main()

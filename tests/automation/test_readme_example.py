"""README.md's Python example, run as a user runs it: taken from between its markers, in a
process of its own with the interpreter that has the package, against the local servers that the
quick start starts. Only the servers' ports are changed, from the quick start's fixed ones to free
ones, so that other tests may run beside it.

Run by installed_python.sh as test_dispatch is, with its registration and its servers."""

import os
import re
import subprocess
import sys
import unittest

from test_dispatch import SOURCE, MailServers, setUpModule, tearDownModule  # noqa: F401 (unittest calls them)

README = os.path.join(SOURCE, "README.md")
QUICK_START_PORTS = {"smtp": 2525, "pop3": 2110}


def readme_example():
    """The code of the python block between <!-- python-example --> and <!-- /python-example -->."""
    with open(README, encoding="utf-8") as readme:
        text = readme.read()
    marked = re.findall(r"^<!-- python-example -->\n(.*?)^<!-- /python-example -->$", text, re.DOTALL | re.MULTILINE)
    if len(marked) != 1:
        raise AssertionError(f"README.md has {len(marked)} python-example sections, not one")
    code = re.fullmatch(r"```python\n(.*?)^```\n", marked[0], re.DOTALL | re.MULTILINE)
    if code is None:
        raise AssertionError("README.md's python-example section holds more than one python block")
    return code.group(1)


def on_ports(code, servers):
    """The example with its routes going to these servers instead of the quick start's ports."""
    for protocol, port in QUICK_START_PORTS.items():
        route = f"127.0.0.1:{port}"
        if code.count(route) != 1:
            raise AssertionError(f"README.md's Python example no longer routes once to {route}, the quick start's "
                                 f"{protocol} server, but {code.count(route)} times; update this test with it")
        code = code.replace(route, f"127.0.0.1:{getattr(servers, protocol)}")
    return code


class ReadmeExample(unittest.TestCase):
    def test_sends_and_gets_the_mail_as_written(self):
        with MailServers() as servers:
            code = on_ports(readme_example(), servers)
            env = dict(os.environ, PYTHONIOENCODING="utf-8")
            ran = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
            self.assertEqual(ran.returncode, 0, ran.stderr)
            self.assertNotIn("Traceback", ran.stderr)
            maildir = os.path.join(servers.root, "mail", "alice", "Maildir")
            stored = [name for folder in ("new", "cur") for name in os.listdir(os.path.join(maildir, folder))]
            self.assertEqual(len(stored), 1, "the example sent one message to the local server")
        self.assertRegex(ran.stdout, r"(?m)^1 alice@example\.test \S")  # its row: the message came back


if __name__ == "__main__":
    unittest.main()

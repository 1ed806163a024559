"""Python's poplib: USER, PASS, STAT, TOP i 500 for every message, QUIT.  poplib_get.py PORT [CAFILE [stls]]

With CAFILE over TLS from the first byte (POP3_SSL), the certificate checked for mail.example.test;
with stls too, plain first and upgraded by STLS (stls()) after the greeting."""
import poplib
import ssl
import sys


def verified_context(cafile):
    """Checks the name mail.example.test, whatever address is dialled."""
    context = ssl.create_default_context(cafile=cafile)
    wrap = context.wrap_socket
    context.wrap_socket = lambda sock, **kw: wrap(sock, **{**kw, "server_hostname": "mail.example.test"})
    return context


if len(sys.argv) > 3 and sys.argv[3] == "stls":
    box = poplib.POP3("127.0.0.1", int(sys.argv[1]))
    box.stls(context=verified_context(sys.argv[2]))
elif len(sys.argv) > 2:
    box = poplib.POP3_SSL("127.0.0.1", int(sys.argv[1]), context=verified_context(sys.argv[2]))
else:
    box = poplib.POP3("127.0.0.1", int(sys.argv[1]))
box.user("alice")
box.pass_("secret")
count, _ = box.stat()
for i in range(1, count + 1):
    box.top(i, 500)
box.quit()
print(count)

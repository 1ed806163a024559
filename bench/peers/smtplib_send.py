"""Python's smtplib: COUNT messages, one conversation each.  smtplib_send.py PORT COUNT [CAFILE]

With CAFILE each conversation upgrades by STARTTLS (the certificate checked for mail.example.test)
and logs in as alice."""
import smtplib
import ssl
import sys

port, count = int(sys.argv[1]), int(sys.argv[2])
cafile = sys.argv[3] if len(sys.argv) > 3 else None
context = None
if cafile:
    context = ssl.create_default_context(cafile=cafile)
    wrap = context.wrap_socket
    context.wrap_socket = lambda sock, **kw: wrap(sock, **{**kw, "server_hostname": "mail.example.test"})
domain = "example.test" if cafile else "bench.test"
message = "Subject: Benchmark\r\nA small message.\r\nOf two lines.\r\n"
for _ in range(count):
    with smtplib.SMTP("127.0.0.1", port, local_hostname="mail." + domain) as server:
        if context:
            server.starttls(context=context)
            server.login("alice", "secret")
        else:
            server.helo("mail." + domain)
        server.sendmail("alice@" + domain, ["bob@" + domain], message)

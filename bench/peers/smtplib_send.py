"""Python's smtplib: COUNT messages, one conversation each.  smtplib_send.py PORT COUNT"""
import smtplib
import sys

port, count = int(sys.argv[1]), int(sys.argv[2])
message = "Subject: Benchmark\r\nA small message.\r\nOf two lines.\r\n"
for _ in range(count):
    with smtplib.SMTP("127.0.0.1", port, local_hostname="mail.bench.test") as server:
        server.helo("mail.bench.test")
        server.sendmail("alice@bench.test", ["bob@bench.test"], message)

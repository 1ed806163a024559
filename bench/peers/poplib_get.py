"""Python's poplib: USER, PASS, STAT, TOP i 500 for every message, QUIT.  poplib_get.py PORT"""
import poplib
import sys

box = poplib.POP3("127.0.0.1", int(sys.argv[1]))
box.user("alice")
box.pass_("secret")
count, _ = box.stat()
for i in range(1, count + 1):
    box.top(i, 500)
box.quit()
print(count)

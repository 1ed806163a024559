#!/usr/bin/env python3
"""A POP3 server with TLS from the first byte that requires a client certificate from --client-ca
and holds no mail. Each connection's handshake goes to --log, as "accepted CN=NAME" or "refused
REASON", so that a test judges by what the server saw. Its port goes to --port-file once it
listens."""

import argparse
import os
import socket
import ssl
import threading


log_lock = threading.Lock()


def log(path, line):
    with log_lock, open(path, "a") as f:
        f.write(line + "\n")


REPLIES = {"CAPA": "+OK\r\nUSER\r\n.\r\n", "STAT": "+OK 0 0\r\n", "LIST": "+OK\r\n.\r\n", "UIDL": "+OK\r\n.\r\n"}


def serve(context, connection, log_path):
    connection.settimeout(20)
    try:
        tls = context.wrap_socket(connection, server_side=True)
    except (ssl.SSLError, OSError) as error:
        log(log_path, f"refused {error}")
        connection.close()
        return
    subject = dict(item[0] for item in tls.getpeercert()["subject"])
    log(log_path, f"accepted CN={subject.get('commonName', '')}")
    try:
        tls.sendall(b"+OK ready\r\n")
        reader = tls.makefile("rb")
        for raw in reader:
            command = raw.decode(errors="replace").strip().split(" ")[0].upper()
            if command == "QUIT":
                tls.sendall(b"+OK bye\r\n")
                tls.unwrap()
                break
            tls.sendall(REPLIES.get(command, "+OK\r\n").encode())
    except (ssl.SSLError, OSError):
        pass
    finally:
        tls.close()


def main():
    parser = argparse.ArgumentParser()
    for name in ("--cert", "--key", "--client-ca", "--port-file", "--log"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.load_verify_locations(args.client_ca)
    context.verify_mode = ssl.CERT_REQUIRED
    listener = socket.create_server(("127.0.0.1", 0))
    with open(args.port_file + ".new", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(args.port_file + ".new", args.port_file)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(context, connection, args.log), daemon=True).start()


if __name__ == "__main__":
    main()

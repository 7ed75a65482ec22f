#!/usr/bin/env python3
"""A stand-in for Tarnwick that starts as it does and serves nothing: it
reads config.json, listens where Tarnwick would (bindAddress, or the socket
that systemd passes), writes the same start-up lines, and closes every
connection as soon as it has accepted it. The onion tests must fail with it:

    tests/onion/run.py --binary tests/onion/closing_server.py
"""

import json
import os
import socket
import sys


def listener(bind):
    if os.environ.get("LISTEN_FDS") == "1" and os.environ.get("LISTEN_PID") == str(os.getpid()):
        sock = socket.socket(fileno=3)
        name = sock.getsockname()
        return sock, f"unix:{name}" if sock.family == socket.AF_UNIX else \
            f"http://{name[0]}:{name[1]}"
    if bind.startswith("unix:"):
        sock = socket.socket(socket.AF_UNIX)
        path = bind[len("unix:"):]
        if os.path.exists(path):
            os.unlink(path)
        sock.bind(path)
        shown = bind
    else:
        host, _, port = bind.rpartition(":")
        sock = socket.socket(socket.AF_INET6 if host.startswith("[") else socket.AF_INET)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host.strip("[]"), int(port)))
        shown = f"http://{bind}"
    sock.listen(1024)
    return sock, shown


def main():
    print("Tarnwick version 0.5.1 (2024-12-30)", flush=True)
    with open("config.json") as f:
        config = json.load(f)
    sock, shown = listener(config.get("bindAddress", "127.0.0.1:8080"))
    print(f"Listening on {shown}", flush=True)
    print(f"Serving files from: {config['basePath']}", flush=True)
    while True:
        connection, _ = sock.accept()
        connection.close()


if __name__ == "__main__":
    sys.exit(main())

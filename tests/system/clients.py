"""HTTP clients for the booted tests, run as a program of its own so that it
can be started inside the container's network namespace (nsenter --net).
Prints one JSON object with its counts.

  clients.py requests ADDRESS COUNT CONNECTIONS
      COUNT GET requests for / over CONNECTIONS keep-alive connections.
  clients.py loop ADDRESS SECONDS CONNECTIONS PATH
      Each connection in turn: connect, GET PATH with "Connection: close",
      read to the end; counted as ok, cut (ended before the whole body),
      refused (the connection could not be made) or failed (anything else).

ADDRESS is HOST:PORT or the path of a Unix socket."""

import json
import socket
import sys
import threading
import time


def connect(address, timeout=10):
    if address.startswith("/"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        try:
            s.connect(address)
        except BaseException:
            s.close()
            raise
        return s
    host, _, port = address.rpartition(":")
    return socket.create_connection((host, int(port)), timeout=timeout)


def read_response(f):
    """(status line, body length expected, body length read)."""
    status = f.readline()
    length = None
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if length is None:
        # Chunked: the listing page.
        got = 0
        while True:
            size_line = f.readline()
            if not size_line:
                return status, None, got
            size = int(size_line.split(b";")[0], 16)
            chunk = f.read(size + 2)
            got += max(0, len(chunk) - 2)
            if size == 0:
                return status, got, got
    body = f.read(length)
    return status, length, len(body)


def requests(address, count, connections):
    counts = {"ok": 0, "other": 0}
    lock = threading.Lock()

    def client(n):
        ok = other = 0
        with connect(address) as s:
            f = s.makefile("rb")
            for _ in range(n):
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                status, expected, got = read_response(f)
                if status.startswith(b"HTTP/1.1 200 ") and expected == got:
                    ok += 1
                else:
                    other += 1
        with lock:
            counts["ok"] += ok
            counts["other"] += other

    started = time.monotonic()
    share = [count // connections + (i < count % connections) for i in range(connections)]
    threads = [threading.Thread(target=client, args=(n,)) for n in share]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts["seconds"] = round(time.monotonic() - started, 3)
    return counts


def loop(address, seconds, connections, path):
    counts = {"ok": 0, "cut": 0, "refused": 0, "failed": 0}
    errors = []
    lock = threading.Lock()
    deadline = time.monotonic() + seconds
    request = f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()

    def client():
        while time.monotonic() < deadline:
            try:
                s = connect(address)
            except (ConnectionRefusedError, FileNotFoundError) as e:
                outcome, error = "refused", repr(e)
            except OSError as e:
                outcome, error = "failed", repr(e)
            else:
                with s:
                    try:
                        s.sendall(request)
                        status, expected, got = read_response(s.makefile("rb"))
                        if not status:
                            outcome, error = "cut", "closed before the status line"
                        elif status.startswith(b"HTTP/1.1 200 ") and expected == got:
                            outcome, error = "ok", None
                        elif expected is None or got < expected:
                            outcome, error = "cut", f"{got} of {expected} bytes"
                        else:
                            outcome, error = "failed", status.decode(errors="replace")
                    except OSError as e:
                        outcome, error = "cut", repr(e)
            with lock:
                counts[outcome] += 1
                if error and outcome != "ok" and len(errors) < 20:
                    errors.append(f"{outcome}: {error}")

    threads = [threading.Thread(target=client) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts["errors"] = errors
    return counts


def main(argv):
    mode, address = argv[1], argv[2]
    if mode == "requests":
        result = requests(address, int(argv[3]), int(argv[4]))
    elif mode == "loop":
        result = loop(address, float(argv[3]), int(argv[4]), argv[5])
    else:
        raise SystemExit(f"unknown mode {mode}")
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main(sys.argv)

"""Runs the built server in a temporary working directory and talks to it
over raw sockets on the loopback interface."""

import json
import os
import pwd
import queue
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("TARNWICK_BIN", "")
DATE_LINE = b"date: "


def ipv6_available():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def become_nobody():
    """Run in a child started by root: it continues as the user nobody, for
    whom permission bits and resource limits apply."""
    nobody = pwd.getpwnam("nobody")
    os.setgroups([])
    os.setgid(nobody.pw_gid)
    os.setuid(nobody.pw_uid)


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Server:
    """One server process with its working directory."""

    def __init__(self, config=None, files=None, raw_config=None, env=None, port=None,
                 preexec_fn=None):
        self.dir = tempfile.TemporaryDirectory(prefix="tarnwick-")
        self.cwd = self.dir.name
        self.port = port or free_port()
        if files:
            for name, content in files.items():
                path = os.path.join(self.cwd, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(content if isinstance(content, bytes) else content.encode())
        if raw_config is not None:
            with open(os.path.join(self.cwd, "config.json"), "wb") as f:
                f.write(raw_config if isinstance(raw_config, bytes) else raw_config.encode())
        elif config is not None:
            config = dict(config)
            config.setdefault("bindAddress", f"127.0.0.1:{self.port}")
            with open(os.path.join(self.cwd, "config.json"), "w") as f:
                json.dump(config, f)
        self.env = dict(os.environ)
        self.env.update(env or {})
        # Runs in the child before the server starts, e.g. to lower its limits.
        self.preexec_fn = preexec_fn
        self.proc = None
        self.out_lines = queue.Queue()
        self.err_lines = queue.Queue()

    def path(self, *parts):
        return os.path.join(self.cwd, *parts)

    def start(self, wait_listening=True):
        self.proc = subprocess.Popen([BINARY], cwd=self.cwd, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=self.preexec_fn)
        for stream, q in ((self.proc.stdout, self.out_lines), (self.proc.stderr, self.err_lines)):
            threading.Thread(target=self._pump, args=(stream, q), daemon=True).start()
        if wait_listening:
            self.expect_out(b"Tarnwick version 0.5.1 (2024-12-30)\n")
            line = self.next_out()
            assert line.startswith(b"Listening on http://"), line
            line = self.next_out()
            assert line.startswith(b"Serving files from: "), line
        return self

    @staticmethod
    def _pump(stream, q):
        for line in iter(stream.readline, b""):
            q.put(line)
        q.put(None)

    def next_out(self, timeout=10):
        return self.out_lines.get(timeout=timeout)

    def next_err(self, timeout=10):
        return self.err_lines.get(timeout=timeout)

    def expect_out(self, line, timeout=10):
        got = self.next_out(timeout)
        assert got == line, f"stdout: expected {line!r}, got {got!r}"

    def expect_err(self, line, timeout=10):
        got = self.next_err(timeout)
        assert got == line, f"stderr: expected {line!r}, got {got!r}"

    def no_more_out(self, wait=0.3):
        try:
            line = self.out_lines.get(timeout=wait)
        except queue.Empty:
            return True
        raise AssertionError(f"unexpected stdout line {line!r}")

    def no_more_err(self, wait=0.3):
        try:
            line = self.err_lines.get(timeout=wait)
        except queue.Empty:
            return True
        raise AssertionError(f"unexpected stderr line {line!r}")

    def wait_exit(self, timeout=10):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        if self.proc:
            self.proc.stdout.close()
            self.proc.stderr.close()
        self.dir.cleanup()

    def connect(self, host="127.0.0.1", family=socket.AF_INET):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect((host, self.port))
        return s

    def exchange(self, data, read_until_close=True, host="127.0.0.1", family=socket.AF_INET):
        """Sends `data` on a new connection and returns everything received
        until the server closes it."""
        with self.connect(host, family) as s:
            s.sendall(data)
            if read_until_close:
                return recv_all(s)
            return b""


def recv_all(s):
    chunks = []
    while True:
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            break
        if not b:
            break
        chunks.append(b)
    return b"".join(chunks)


def recv_exact(s, n):
    """Reads up to `n` bytes, fewer only when the peer closes first."""
    data = b""
    while len(data) < n:
        try:
            b = s.recv(n - len(data))
        except ConnectionResetError:
            break
        if not b:
            break
        data += b
    return data


def recv_response(s, data=b""):
    """Reads one response with a content-length framed body; `data` holds
    bytes of it already received."""
    while b"\r\n\r\n" not in data:
        b = s.recv(65536)
        if not b:
            raise AssertionError(f"connection closed inside a head: {data!r}")
        data += b
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b": ")
        if name == b"content-length":
            length = int(value)
    while len(rest) < length:
        b = s.recv(65536)
        if not b:
            break
        rest += b
    return head + b"\r\n\r\n" + rest[:length], rest[length:]


def strip_date(data):
    """Replaces every date field value by DATE after checking its form."""
    out = []
    for part in data.split(b"\r\n"):
        if part.startswith(DATE_LINE):
            value = part[len(DATE_LINE):]
            assert len(value) == 29 and value.endswith(b" GMT"), value
            time.strptime(value.decode(), "%a, %d %b %Y %H:%M:%S GMT")
            part = b"date: DATE"
        out.append(part)
    return b"\r\n".join(out)


class ServerTest(unittest.TestCase):
    """Base class: self.server is started from the class's config and files."""

    config = {"basePath": "www"}
    files = {"www/.keep": ""}

    def setUp(self):
        if not BINARY:
            self.skipTest("TARNWICK_BIN is not set")
        self.server = Server(config=self.config, files=self.files).start()

    def tearDown(self):
        self.server.stop()

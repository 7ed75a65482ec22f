"""Clients that begin a request head, or a PROXY header, and never finish it:
each is answered 408 (the PROXY header: refused) once the head's time is up,
while a connection that waits between requests is never cut off, and the
memory that unfinished heads hold together is bounded while ordinary clients
are served meanwhile. The time limit is shortened for the tests; figures go to
the test log."""

import os
import queue
import resource
import select
import socket
import sys
import threading
import time
import unittest

from harness import BINARY, Server, recv_all, recv_response, strip_date

HEAD_LIMIT_VARIABLE = "TARNWICK_TEST_HEAD_TIMEOUT_MS"
LIMIT = 1.0
FILES = {"www/a.txt": "hello\n"}
TIMED_OUT = b"Failed to serve connection: HttpError(HeaderTimeout)\n"
REFUSED = b"Error: Refused a connection from 127.0.0.1: bad PROXY protocol header: "
PROXY_TIMED_OUT = REFUSED + b"the header did not arrive whole within 1 second\n"
TOR_HEADER = b"PROXY TCP6 fc00:dead:beef:4dad::a:b ::1 65535 42\r\n"
MiB = 1024 * 1024


def figure(name, value):
    print(f"{name:<44} {value}", file=sys.stderr, flush=True)


def timeout_answer(version=b"HTTP/1.1"):
    connection = b"connection: close\r\n" if version == b"HTTP/1.1" else b""
    return (version + b" 408 Request Timeout\r\n" + connection +
            b"content-length: 0\r\ndate: DATE\r\n\r\n")


def drip(s, data, pause, until):
    """Sends `data` a byte at a time, `pause` seconds apart, until it is all
    sent, the server answers or the time `until` has come."""
    for i in range(len(data)):
        if time.monotonic() >= until or select.select([s], [], [], 0)[0]:
            return
        s.sendall(data[i:i + 1])
        time.sleep(pause)


class LimitedServerTest(unittest.TestCase):
    """A server with the head limit shortened to LIMIT seconds."""

    config = {"basePath": "www"}

    def setUp(self):
        if not BINARY:
            self.skipTest("TARNWICK_BIN is not set")
        self.server = Server(config=self.config, files=FILES,
                             env={HEAD_LIMIT_VARIABLE: str(int(LIMIT * 1000))}).start()

    def tearDown(self):
        self.server.stop()

    def timed_answer(self, s):
        """Everything the server sends until it closes, and how long that
        took from now."""
        started = time.monotonic()
        s.settimeout(10 * LIMIT + 10)
        received = recv_all(s)
        return received, time.monotonic() - started


class HeadDeadlineTest(LimitedServerTest):
    def test_a_head_not_finished_in_time_is_answered_408(self):
        head = b"GET /a.txt HTTP/1.1\r\nHost: x\r\nUser-Agent: slow\r\n\r\n"
        on_time = (LIMIT, 2.5 * LIMIT)
        cases = [
            # (name, what the client does before it waits, the answer's
            # version, when the answer comes: no sooner, no later)
            ("stops inside the request line", lambda s: s.sendall(b"GET /a.t"), b"HTTP/1.1",
             on_time),
            ("stops before the blank line", lambda s: s.sendall(head[:-2]), b"HTTP/1.1", on_time),
            # Bytes that keep coming do not stretch the limit: it counts
            # from the head's first byte.
            ("drips a byte every tenth of the limit",
             lambda s: drip(s, head * 10, LIMIT / 10, time.monotonic() + 5 * LIMIT), b"HTTP/1.1",
             on_time),
            # Empty lines before a request line are not part of it: the
            # limit counts from the request line's first byte.
            ("sends empty lines first",
             lambda s: (s.sendall(b"\r\n"), time.sleep(2 * LIMIT), s.sendall(b"GET /")),
             b"HTTP/1.1", (3 * LIMIT, 4.5 * LIMIT)),
            # After an exchange the limit counts for the next head anew,
            # and the answer follows the version of the latest request.
            ("after an HTTP/1.0 keep-alive exchange",
             lambda s: (s.sendall(b"GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"),
                        recv_response(s), time.sleep(2 * LIMIT), s.sendall(b"GET /a")),
             b"HTTP/1.0", (3 * LIMIT, 4.5 * LIMIT)),
        ]
        for name, client, version, (earliest, latest) in cases:
            with self.subTest(name):
                with self.server.connect() as s:
                    s.settimeout(30)
                    started = time.monotonic()
                    client(s)
                    received, _ = self.timed_answer(s)
                    answered_after = time.monotonic() - started
                self.assertEqual(strip_date(received), timeout_answer(version))
                self.assertGreaterEqual(answered_after, earliest)
                self.assertLess(answered_after, latest)
                figure(f"head_limit.answered_after_s {name}", f"{answered_after:.3f}")
                self.server.expect_err(TIMED_OUT)
        # Only the exchange of the last case reached the dispatcher.
        out, err = self.server.lines_before_marks()
        self.assertEqual(err, [])
        self.assertEqual(out[0], b'IP "127.0.0.1" requested path "a.txt"\n')
        self.assertEqual(len(out), 2)

    def test_the_limit_ends_with_its_head(self):
        # A listing page that the sockets between client and server cannot
        # hold, so that its sending waits for the client.
        folder = self.server.path("www", "many")
        os.mkdir(folder)
        for i in range(8000):
            os.close(os.open(os.path.join(folder, "%06d-" % i + "n" * 233), os.O_CREAT, 0o644))
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(30)
            s.connect(("127.0.0.1", self.server.port))
            # The head takes half the limit, then its answer waits for the
            # client longer than the limit.
            s.sendall(b"GET /many/ HTTP/1.1\r\n")
            time.sleep(LIMIT / 2)
            s.sendall(b"Host: x\r\n\r\n")
            time.sleep(2 * LIMIT)
            response, rest = recv_response(s)
        self.assertTrue(response.startswith(b"HTTP/1.1 200 OK\r\n"), response[:100])
        self.assertGreater(len(response), 4_000_000)
        self.assertTrue(response.endswith(b"</html>"), response[-100:])
        self.assertEqual(rest, b"")
        _, err = self.server.lines_before_marks()
        self.assertEqual(err, [])

    def test_connections_that_wait_between_requests_are_never_cut_off(self):
        request = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        after_exchange = self.server.connect()
        silent = self.server.connect()
        empty_lines = self.server.connect()
        for s in (after_exchange, silent, empty_lines):
            self.addCleanup(s.close)
        after_exchange.sendall(request)
        self.assertTrue(recv_response(after_exchange)[0].endswith(b"\r\n\r\nhello\n"))
        empty_lines.sendall(b"\r\n\r\n")
        time.sleep(3 * LIMIT)
        for s in (after_exchange, silent, empty_lines):
            s.sendall(request)
            response, rest = recv_response(s)
            self.assertTrue(response.startswith(b"HTTP/1.1 200 OK\r\n"), response)
            self.assertTrue(response.endswith(b"\r\n\r\nhello\n"), response)
            self.assertEqual(rest, b"")
        _, err = self.server.lines_before_marks()
        self.assertEqual(err, [])


class ProxyHeaderDeadlineTest(LimitedServerTest):
    config = {"basePath": "www", "proxyProtocol": True}

    def test_a_header_not_finished_in_time_is_refused_unanswered(self):
        cases = [
            ("sends nothing", b""),
            ("stops inside a version 1 header", TOR_HEADER[:20]),
            ("stops inside a version 2 header", b"\r\n\r\n\x00\r\nQUIT\n\x21\x11\x00\x0c"),
        ]
        for name, data in cases:
            with self.subTest(name):
                with self.server.connect() as s:
                    s.sendall(data)
                    received, waited = self.timed_answer(s)
                self.assertEqual(received, b"")
                self.assertGreaterEqual(waited, LIMIT * 0.9)
                figure(f"proxy_limit.closed_after_s {name}", f"{waited:.3f}")
                self.server.expect_err(PROXY_TIMED_OUT)

    def test_after_the_header_the_head_has_its_own_limit(self):
        with self.server.connect() as s:
            s.sendall(TOR_HEADER)
            # Longer than the limit: a header that came in time leaves the
            # connection as idle as a new one.
            time.sleep(2 * LIMIT)
            s.sendall(b"GET /a.txt HTTP/1.1\r\n\r\n")
            self.assertTrue(recv_response(s)[0].endswith(b"\r\n\r\nhello\n"))
            s.sendall(b"GET /a.txt HTTP/1.1\r\n")
            received, _ = self.timed_answer(s)
        self.assertEqual(strip_date(received), timeout_answer())
        self.server.expect_err(TIMED_OUT)
        self.server.expect_out(b'IP "fc00:dead:beef:4dad::a:b" requested path "a.txt"\n')


def sanitized():
    with open(BINARY, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {key} for {pid}")


def raise_own_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")
class HeadBudgetTest(unittest.TestCase):
    """Many clients that each send a large head and never its end."""

    CONNECTIONS = 1000
    # 99 fields of 4 KB: within the limits of one head, never finished.
    HEAD = b"GET /a.txt HTTP/1.1\r\n" + b"".join(
        b"X-Field-%02d: " % i + b"v" * 4080 + b"\r\n" for i in range(99))

    def setUp(self):
        if raise_own_descriptor_limit() < self.CONNECTIONS + 100:
            self.skipTest("too few descriptors for the clients")
        self.server = Server(config={"basePath": "www"}, files=FILES).start()
        self.clients = []

    def tearDown(self):
        for s in self.clients:
            s.close()
        self.server.stop()

    def test_unfinished_heads_hold_bounded_memory_while_others_are_served(self):
        port = self.server.port
        pid = self.server.proc.pid
        self.assertTrue(self.server.exchange(
            b"GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n").endswith(b"hello\n"))
        time.sleep(0.5)
        idle = status_kib(pid, "VmRSS")

        failures = []
        served = []
        stop = threading.Event()

        def ordinary():
            while not stop.is_set():
                with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                    s.sendall(b"GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n")
                    answer = recv_all(s)
                (served if answer.endswith(b"\r\n\r\nhello\n") else failures).append(answer[:40])
                time.sleep(0.05)

        prober = threading.Thread(target=ordinary)
        prober.start()
        try:
            started = time.monotonic()
            for _ in range(self.CONNECTIONS):
                s = socket.socket()
                s.settimeout(30)
                s.connect(("127.0.0.1", port))
                self.clients.append(s)
                try:
                    s.sendall(self.HEAD)
                except OSError:
                    pass  # refused and closed
            sent = time.monotonic() - started
            # Long enough for the server to have read what it reads.
            time.sleep(1)
            during = status_kib(pid, "VmRSS")
            peak = status_kib(pid, "VmHWM")
        finally:
            stop.set()
            prober.join(timeout=60)

        # Refusals come as the server reads the heads, and under a sanitizer
        # it may still be reading: they are all in once none has come for a
        # few seconds. A refused connection is logged once its 431 is out;
        # a head still held logs nothing until its client closes.
        too_large = b"Failed to serve connection: HttpError(Parse(TooLarge))\n"
        cut_off = b"Failed to serve connection: HttpError(IncompleteMessage)\n"
        refusals = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                refusals.append(self.server.next_err(timeout=3))
            except queue.Empty:
                break
        # The server closes a refused head's socket with unread bytes in it,
        # and the reset that follows may reach the client before it reads
        # its 431: a reset or an end counts as refused too, an empty socket
        # as a head still held.
        refused = 0
        told = 0
        for s in self.clients:
            s.setblocking(False)
            try:
                answer = s.recv(100)
            except BlockingIOError:
                continue
            except OSError:
                answer = b""
            refused += 1
            if answer.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"):
                told += 1
        figure("head_budget.connections", self.CONNECTIONS)
        figure("head_budget.head_bytes", len(self.HEAD))
        figure("head_budget.seconds_to_send", f"{sent:.3f}")
        figure("head_budget.refused", refused)
        figure("head_budget.refused_431_read", told)
        figure("head_budget.rss_idle_kib", idle)
        figure("head_budget.rss_during_kib", during)
        figure("head_budget.rss_peak_kib", peak)
        figure("head_budget.ordinary_requests_served", len(served))

        self.assertEqual(failures, [])
        self.assertGreater(len(served), 0)
        self.assertGreater(told, 0)
        if not sanitized():
            self.assertLess(peak - idle, 128 * 1024)
        # Whoever was refused was told so, as for a head too large; the
        # others end as any head cut off by its client does.
        self.assertEqual(refusals, [too_large] * refused)
        for s in self.clients:
            s.close()
        self.clients = []
        cut = [self.server.next_err(timeout=30) for _ in range(self.CONNECTIONS - refused)]
        self.assertEqual(cut, [cut_off] * (self.CONNECTIONS - refused))
        _, err = self.server.lines_before_marks()
        self.assertEqual(err, [])

if __name__ == "__main__":
    unittest.main()

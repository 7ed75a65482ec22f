"""Clients that stop reading: the memory that their unsent answers hold is
bounded for the whole server and given back once they are gone, other clients
are still served meanwhile, and a client that accepts no bytes for the send
limit is ended, while a slow reader and an idle connection are not. Figures
go to the test log."""

import os
import socket
import sys
import threading
import time
import unittest

from harness import BINARY, Server, recv_all, recv_response

MiB = 1024 * 1024

# A folder whose listing page is large: long names, and enough of them.
BIG_FILES = 8000
NAME_LENGTH = 240
SEND_LIMIT_VARIABLE = "TARNWICK_TEST_SEND_TIMEOUT_MS"


def sanitized():
    """True for a build with a sanitizer, whose memory figures mean little
    and which is several times slower."""
    with open(BINARY, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def page_budget():
    """The server's budget for unsent pages on this machine."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    return min(64 * MiB, memory // 32)


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {key} for {pid}")


def figure(name, value):
    print(f"{name:<44} {value}", file=sys.stderr, flush=True)


def make_big_folder(path):
    os.makedirs(path)
    for i in range(BIG_FILES):
        name = f"{i:06d}-" + "n" * (NAME_LENGTH - 7)
        os.close(os.open(os.path.join(path, name), os.O_CREAT | os.O_WRONLY, 0o644))


def stalled_request(port, path, rcvbuf=4096):
    """A connection that asks for `path` and then reads nothing; its small
    receive buffer keeps the kernel from taking much of the answer off the
    server's hands."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET " + path + b" HTTP/1.1\r\n\r\n")
    return s


def timed_get(port, path):
    """One request on a fresh connection: (seconds, status line, body)."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nconnection: close\r\n\r\n")
        response, _ = recv_response(s)
    head, _, body = response.partition(b"\r\n\r\n")
    return time.monotonic() - started, head.split(b"\r\n")[0], body


@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")
class StalledReadersTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(config={"basePath": "www"},
                             files={"www/hello.txt": "hello\n", "www/docs/notes.md": "notes\n"})
        make_big_folder(self.server.path("www", "big"))
        self.server.start()
        self.stalled = []

    def tearDown(self):
        for s in self.stalled:
            s.close()
        self.server.stop()

    def test_unsent_pages_hold_no_more_than_the_budget_and_are_given_back(self):
        port = self.server.port
        pid = self.server.proc.pid
        # Once of each kind, so that what every request needs exists.
        _, status, page = timed_get(port, b"/big")
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        page_size = len(page)
        for path in (b"/hello.txt", b"/docs"):
            self.assertEqual(timed_get(port, path)[1], b"HTTP/1.1 200 OK")
        time.sleep(0.5)
        idle = status_kib(pid, "VmRSS")

        # Enough clients that never read to hold several times the budget (a
        # sanitized build, whose figures are not checked, only goes past it).
        times = 1 if sanitized() else 3
        count = times * page_budget() // page_size + 3
        self.stalled = [stalled_request(port, b"/big") for _ in range(count)]
        # Ordinary clients meanwhile, a few at a time, for a few seconds.
        waits = []
        failures = []

        def ordinary(path):
            for _ in range(10):
                seconds, status, body = timed_get(port, path)
                waits.append(seconds)
                if status != b"HTTP/1.1 200 OK" or (path == b"/hello.txt" and body != b"hello\n"):
                    failures.append((path, status, body[:40]))
                time.sleep(0.2)

        workers = [threading.Thread(target=ordinary, args=(p,))
                   for p in (b"/hello.txt", b"/docs", b"/hello.txt", b"/docs")]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        during = status_kib(pid, "VmRSS")
        peak = status_kib(pid, "VmHWM")

        for s in self.stalled:
            s.close()
        self.stalled = []
        # Pages wait their turn in the order asked for: once a page asked for
        # after them all has come, each earlier one was built and let go.
        seconds_last, status, page = timed_get(port, b"/big")
        self.assertEqual((status, len(page)), (b"HTTP/1.1 200 OK", page_size))
        time.sleep(0.5)
        after = status_kib(pid, "VmRSS")

        figure("memory.page_bytes", page_size)
        figure("memory.stalled_connections", count)
        figure("memory.page_budget_kib", page_budget() // 1024)
        figure("memory.rss_idle_kib", idle)
        figure("memory.rss_during_stall_kib", during)
        figure("memory.rss_peak_kib", peak)
        figure("memory.rss_after_kib", after)
        figure("memory.ordinary_requests", len(waits))
        figure("memory.longest_ordinary_wait_s", f"{max(waits):.3f}")
        figure("memory.last_big_listing_s", f"{seconds_last:.3f}")

        self.assertEqual(failures, [])
        self.assertEqual(len(waits), 40)
        # Generous for a loaded machine; an ordinary request that waits for
        # the stalled pages to be given back would wait for the send limit.
        self.assertLess(max(waits), 60 if sanitized() else 10)
        if not sanitized():
            # The budget, plus the page being built on each worker thread
            # beside it, plus room for the allocator.
            bound = idle + page_budget() // 1024 + 4 * page_size // 1024 + 16 * 1024
            self.assertLess(peak, bound, f"{count} clients of {page_size}-byte pages")
            self.assertLess(after, idle + 8 * 1024)


@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")
class SendLimitTest(unittest.TestCase):
    """The send limit, shortened to one second for the test."""

    LIMIT = 1.0

    def setUp(self):
        self.server = Server(config={"basePath": "www"},
                             files={"www/hello.txt": "hello\n",
                                    "www/large.bin": bytes(range(256)) * (48 * 1024)},
                             env={SEND_LIMIT_VARIABLE: str(int(self.LIMIT * 1000))})
        make_big_folder(self.server.path("www", "big"))
        self.server.start()

    def tearDown(self):
        self.server.stop()

    def test_a_client_that_accepts_nothing_is_ended(self):
        timed_out = (b"Failed to serve connection: HttpError(BodyWrite, "
                     b"Connection timed out (os error 110, kind: timed out))\n")
        for path in (b"/big", b"/large.bin"):
            with self.subTest(path=path):
                started = time.monotonic()
                with stalled_request(self.server.port, path) as s:
                    self.server.expect_err(timed_out, timeout=30)
                    ended_after = time.monotonic() - started
                    # The client gets the start of the answer, then the end
                    # of the connection.
                    received = recv_all(s)
                self.assertTrue(received.startswith(b"HTTP/1.1 200 OK\r\n"))
                self.assertGreaterEqual(ended_after, self.LIMIT)
                figure(f"send_limit.ended_after_s {path.decode()}", f"{ended_after:.3f}")

    def test_a_slow_reader_and_an_idle_connection_are_not_ended(self):
        expected = self.server.path("www", "large.bin")
        with open(expected, "rb") as f:
            expected = f.read()
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
        s.settimeout(30)
        with s:
            s.connect(("127.0.0.1", self.server.port))
            s.sendall(b"GET /large.bin HTTP/1.1\r\n\r\n")
            # 64 KiB every 20 ms: the answer takes several times the limit,
            # while the client's buffer empties well within it.
            started = time.monotonic()
            received = bytearray()
            head_end = -1
            while head_end < 0 or len(received) - head_end - 4 < len(expected):
                chunk = s.recv(64 * 1024)
                self.assertTrue(chunk, "the server ended a slow reader")
                received += chunk
                if head_end < 0:
                    head_end = received.find(b"\r\n\r\n")
                time.sleep(0.02)
            took = time.monotonic() - started
            self.assertTrue(received.startswith(b"HTTP/1.1 200 OK\r\n"))
            self.assertEqual(bytes(received[head_end + 4:]), expected)
            self.assertGreater(took, 3 * self.LIMIT)
            figure("send_limit.slow_reader_s", f"{took:.3f}")

            # Idle for several times the limit, then still answered.
            time.sleep(3 * self.LIMIT)
            s.sendall(b"GET /hello.txt HTTP/1.1\r\n\r\n")
            response, _ = recv_response(s)
            self.assertTrue(response.startswith(b"HTTP/1.1 200 OK\r\n"))
            self.assertTrue(response.endswith(b"\r\n\r\nhello\n"))
        # Neither connection was ended: nothing stands on standard error
        # before the marks that come after both.
        _, err = self.server.lines_before_marks()
        self.assertEqual(err, [])


if __name__ == "__main__":
    unittest.main()

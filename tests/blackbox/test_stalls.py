"""No request holds up the others: while one client keeps the server busy
with the listing of a large folder, new connections and the requests of
other open connections are answered about as fast as on an idle server.

Latencies are compared with the same requests on the idle server, measured
just before, so a loaded machine moves both figures; the bound is wide enough
for that and still far below what a held-up request waits (a good part of one
listing, hundreds of milliseconds)."""

import os
import queue
import socket
import statistics
import sys
import threading
import time
import unittest

from harness import BINARY, Server, recv_all, recv_response

ENTRIES = 50_000
ROUNDS = 5
SMALL = b"alpha"


def bound(idle_median):
    return max(10 * idle_median, 0.025)


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def summary(times):
    return f"median {statistics.median(times) * 1000:.2f} ms, max {max(times) * 1000:.2f} ms"


class SlowClient(threading.Thread):
    """Asks for the large listing again and again, on one connection or on a
    new connection each time, until told to stop."""

    def __init__(self, server, keep_alive):
        super().__init__(daemon=True)
        self.server = server
        self.keep_alive = keep_alive
        self.stopping = threading.Event()
        self.listings = 0
        self.failure = None

    def run(self):
        try:
            conn = None
            while not self.stopping.is_set():
                if self.keep_alive:
                    conn = conn or self.server.connect()
                    conn.settimeout(120)
                    conn.sendall(b"GET /big/ HTTP/1.1\r\n\r\n")
                    page, _ = recv_response(conn)
                else:
                    with socket.socket() as s:
                        # Holds back the last packet of the handshake until
                        # it can carry the request, so that the request is
                        # there as soon as the connection can be accepted.
                        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_DEFER_ACCEPT, 1)
                        s.settimeout(120)
                        s.connect(("127.0.0.1", self.server.port))
                        s.sendall(b"GET /big/ HTTP/1.1\r\nConnection: close\r\n\r\n")
                        page = recv_all(s)
                if b'href="/big/%06d"' % (ENTRIES - 1) not in page:
                    raise AssertionError(f"incomplete listing of {len(page)} bytes")
                self.listings += 1
            if conn:
                conn.close()
        except Exception as e:  # reported by the test thread
            self.failure = e

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.join(timeout=120)


@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")
class StallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Two workers, so that "a worker is free" holds with one slow client
        # whatever the machine.
        cls.server = Server(config={"basePath": "www"}, files={"www/a.txt": SMALL},
                            env={"TARNWICK_WORKER_THREADS": "2"})
        big = cls.server.path("www", "big")
        os.mkdir(big)
        for i in range(ENTRIES):
            os.close(os.open(os.path.join(big, "%06d" % i), os.O_CREAT | os.O_WRONLY, 0o644))
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def new_connection_request(self):
        with self.server.connect() as s:
            s.sendall(b"GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n")
            self.assertTrue(recv_all(s).endswith(b"\r\n\r\n" + SMALL))

    def keep_alive_request(self, s):
        s.sendall(b"GET /a.txt HTTP/1.1\r\n\r\n")
        response, _ = recv_response(s)
        self.assertTrue(response.endswith(b"\r\n\r\n" + SMALL))

    def next_listing(self, slow):
        """Returns once the server has begun another listing for the slow
        client: its "Full path" line comes right before the folder is read."""
        while True:  # lines of requests that are over
            try:
                self.server.out_lines.get_nowait()
            except queue.Empty:
                break
        while True:
            self.assertIsNone(slow.failure)
            line = self.server.next_out(timeout=120)
            if line.startswith(b"Full path: ") and line.rstrip().endswith(b"/big"):
                return

    def during_listings(self, slow, actions):
        """Times each action once at the start of each of several listings."""
        times = [[] for _ in actions]
        for _ in range(ROUNDS):
            self.next_listing(slow)
            for i, action in enumerate(actions):
                times[i].append(timed(action))
        return times

    def check(self, what, idle, loaded, slow):
        print(f"\n{what}: idle {summary(idle)}; beside a large listing {summary(loaded)}",
              file=sys.stderr)
        self.assertIsNone(slow.failure)
        self.assertGreater(slow.listings, 0, "the slow client never got its listing")
        self.assertLessEqual(statistics.median(loaded), bound(statistics.median(idle)),
                             f"{what} waited for the listing")

    def test_new_connections_are_not_held_up_by_a_listing(self):
        # A new connection per listing: each one's first request is the slow
        # one, so an accept loop that served first requests itself would stop
        # accepting for as long.
        idle = [timed(self.new_connection_request) for _ in range(2 * ROUNDS)]
        with SlowClient(self.server, keep_alive=False) as slow:
            [loaded] = self.during_listings(slow, [self.new_connection_request])
        self.check("new connection", idle, loaded, slow)

    def test_open_connections_are_not_held_up_by_a_listing(self):
        idle_conn = self.server.connect()
        self.addCleanup(idle_conn.close)
        idle = [timed(lambda: self.keep_alive_request(idle_conn)) for _ in range(2 * ROUNDS)]
        with SlowClient(self.server, keep_alive=True) as slow:
            # Connections are given to the workers in turn, so one of two
            # connections opened one after the other shares the slow
            # client's worker, whichever that is.
            self.next_listing(slow)
            conns = [self.server.connect() for _ in range(2)]
            for c in conns:
                self.addCleanup(c.close)
            loaded = self.during_listings(
                slow, [lambda c=c: self.keep_alive_request(c) for c in conns])
        for i, times in enumerate(loaded):
            self.check(f"open connection {i + 1}", idle, times, slow)


if __name__ == "__main__":
    unittest.main()

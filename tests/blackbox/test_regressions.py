"""Faults found once and fixed; each test keeps its fault away."""

import collections
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from harness import BINARY, Server, recv_response


@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")
class ClosedPeerTest(unittest.TestCase):
    def setUp(self):
        # Large enough to be sent straight from the file by the kernel.
        files = {"www/big.bin": b"x" * (8 * 1024 * 1024)}
        self.server = Server(config={"basePath": "www"}, files=files).start()

    def tearDown(self):
        self.server.stop()

    def test_clients_leaving_mid_download_do_not_end_the_server(self):
        # A write to a socket whose peer is gone raised SIGPIPE and ended the
        # whole process.
        for reset in (False, True) * 10:
            with self.server.connect() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
                s.recv(1000)
                if reset:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        time.sleep(0.3)
        self.assertIsNone(self.server.proc.poll(), "the server ended")
        reply = self.server.exchange(b"GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 404 Not Found\r\n"), reply)


# Swaps two names of one folder again and again with renameat2(2) and
# RENAME_EXCHANGE, so that each name always exists, until it is killed or
# its time is up. It writes a line once it has begun.
SWAPPER = """
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
folder, a, b, seconds = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode(), float(sys.argv[4])
fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
end = time.monotonic() + seconds
begun = False
while time.monotonic() < end:
    for _ in range(100):
        if libc.renameat2(fd, a, fd, b, 2) != 0:
            sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
    if not begun:
        print("swapping", flush=True)
        begun = True
"""

INSIDE = b"inside secret"
OUTSIDE = b"OUTSIDE SECRET"


@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")
class SwappedFolderTest(unittest.TestCase):
    """A folder inside the served folder and a link to a folder outside it
    trade places all the time. Whatever a request finds at that moment, no
    answer may carry the outside folder's bytes or names: an answer was
    served from the very file or folder whose place was checked."""

    def race(self, base_path, target, seconds=1.5, connections=3):
        server = Server(config={"basePath": "placeholder"})
        self.addCleanup(server.stop)
        www = server.path("www")
        os.makedirs(os.path.join(www, "d"))
        os.makedirs(server.path("outside"))
        for folder, content, name in [(os.path.join(www, "d"), INSIDE, "inside-only"),
                                      (server.path("outside"), OUTSIDE, "outside-only")]:
            for file_name in ("secret.txt", name):
                with open(os.path.join(folder, file_name), "wb") as f:
                    f.write(content)
        os.symlink(server.path("outside"), os.path.join(www, "dlink"))
        with open(server.path("config.json"), "w") as f:
            json.dump({"basePath": base_path(server), "bindAddress": f"127.0.0.1:{server.port}"}, f)
        server.start()
        www = os.path.realpath(www).encode()

        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, www, "d", "dlink",
                                    str(seconds + 10)], stdout=subprocess.PIPE)
        self.addCleanup(swapper.wait)
        self.addCleanup(swapper.stdout.close)
        self.addCleanup(swapper.kill)
        self.assertEqual(swapper.stdout.readline(), b"swapping\n")
        # A few connections at once, so that the server, not one client,
        # sets the pace.
        counts = [collections.Counter() for _ in range(connections)]
        failures = []
        end = time.monotonic() + seconds

        def client(count):
            with server.connect() as s:
                while time.monotonic() < end and not failures:
                    s.sendall(b"GET " + target + b" HTTP/1.1\r\n\r\n")
                    response, rest = recv_response(s)
                    status = response[9:12]
                    count[status] += 1
                    if (rest or b"OUTSIDE" in response or b"outside-only" in response
                            or (status == b"200" and b"inside" not in response)):
                        failures.append(response + rest)

        threads = [threading.Thread(target=client, args=(count,)) for count in counts]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        statuses = sum(counts, collections.Counter())
        self.assertEqual(failures, [])
        self.assertIsNone(swapper.poll(), "the swapper stopped early")

        # Every request reached the log, and every path it names lies inside:
        # the folder under whichever name it had at that moment.
        with server.connect() as s:
            s.sendall(b"GET /zz-end HTTP/1.1\r\n\r\n")
            recv_response(s)
        rest = target[len(b"/d"):]
        allowed = {b"Full path: " + www + name + rest + b"\n" for name in (b"/d", b"/dlink")}
        allowed.add(b"Error: Path traversal detected.\n")
        requests = 0
        while True:
            line = server.next_out()
            if line == b'IP "127.0.0.1" requested path "zz-end"\n':
                break
            if line.startswith(b"IP "):
                requests += 1
            else:
                self.assertIn(line, allowed)
        self.assertEqual(requests, sum(statuses.values()))
        # The race was run: the name was found as the folder and as the link.
        self.assertEqual(set(statuses), {b"200", b"403"}, statuses)

    def test_file(self):
        for name, base in [("relative", lambda server: "www"),
                           ("absolute", lambda server: server.path("www"))]:
            with self.subTest(basePath=name):
                self.race(base, b"/d/secret.txt")

    def test_listing(self):
        for name, base in [("relative", lambda server: "www"),
                           ("absolute", lambda server: server.path("www"))]:
            with self.subTest(basePath=name):
                self.race(base, b"/d")


if __name__ == "__main__":
    unittest.main()

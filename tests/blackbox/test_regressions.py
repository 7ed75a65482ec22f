"""Faults found once and fixed; each test keeps its fault away."""

import socket
import struct
import unittest

from harness import BINARY, Server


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
        # Each download ends with a failed write and its line; once all of
        # them are written, no write to a gone client is left to come.
        for _ in range(20):
            line = self.server.next_err(timeout=30)
            self.assertIsNotNone(line, "the server ended")
            self.assertTrue(line.startswith(b"Failed to serve connection: "), line)
        reply = self.server.exchange(b"GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 404 Not Found\r\n"), reply)
        self.assertIsNone(self.server.proc.poll(), "the server ended")


if __name__ == "__main__":
    unittest.main()

"""Looks back over the whole run, so it runs last: no started process
reached beyond loopback, no tor logged an error, and the servers reported
nothing but the downloads that a visitor cut off (and, started from a
socket, that bindAddress is not opened)."""

import ipaddress
import subprocess
import sys
import unittest

import loopback
import stage

# The one error line that a download cut off by its visitor leaves: the
# server's send fails once tor has closed the stream.
CUT_OFF = ("Failed to serve connection: ", "Connection reset by peer")


def setUpModule():
    stage.get()


class IsolationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = stage.get()

    def test_every_socket_stayed_on_loopback(self):
        watch = self.stage.watch
        watch.look()
        # It kept looking while the run lasted.
        self.assertGreater(watch.looks, 20)
        self.assertEqual(watch.seen_off_loopback, [])

    def test_the_watch_finds_sockets_and_tells_loopback_from_beyond(self):
        probe = subprocess.Popen(
            [sys.executable, "-c", "import socket, sys\n"
             "s = socket.socket()\ns.bind(('127.0.0.1', 0))\ns.listen()\n"
             "print(s.getsockname()[1], flush=True)\nsys.stdin.read()"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(probe.stdout.readline())
            found = loopback.sockets_of([("probe", probe.pid)])
        finally:
            probe.communicate("", timeout=10)
        unconnected = (ipaddress.ip_address("0.0.0.0"), 0)
        self.assertEqual(found, [("probe", "tcp", (ipaddress.ip_address("127.0.0.1"), port),
                                  unconnected)])
        cases = [("127.0.0.1", 9050, True), ("127.5.6.7", 1, True), ("::1", 80, True),
                 ("::ffff:127.0.0.1", 80, True), ("0.0.0.0", 0, True), ("::", 0, True),
                 ("0.0.0.0", 80, False), ("::", 80, False), ("192.0.2.1", 443, False),
                 ("10.1.2.3", 9001, False), ("2001:db8::1", 443, False),
                 ("::ffff:192.0.2.1", 443, False)]
        for address, port, allowed in cases:
            with self.subTest(address=address, port=port):
                self.assertEqual(loopback.allowed((ipaddress.ip_address(address), port)),
                                 allowed)

    def test_no_tor_logged_an_error(self):
        self.assertEqual(self.stage.network.error_lines(), [])

    def test_servers_reported_only_cut_off_downloads(self):
        servers = [f.server for f in self.stage.forms.values()]
        servers += [b.server for b in self.stage.balance.backends]
        for server in servers:
            with self.subTest(server=server.name):
                server.check_running()
                lines = server.error_lines()
                if server.activated:
                    # As with tarnwick.socket and the packaged config.json.
                    self.assertEqual(lines[:1], [
                        f'Warning: bindAddress "{server.config["bindAddress"]}" is not '
                        'opened; serving on the socket passed by systemd instead'])
                    lines = lines[1:]
                unexpected = [line for line in lines if not all(part in line for part in CUT_OFF)]
                self.assertEqual(unexpected, [])


if __name__ == "__main__":
    unittest.main()

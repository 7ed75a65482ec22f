"""Looks back over the whole run, so it runs last: no started process
reached beyond loopback, no tor logged an error, and the servers reported
nothing but the download that a visitor cut off."""

import unittest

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
        # It looked at least once a second over the run.
        self.assertGreater(watch.looks, 20)
        self.assertEqual(watch.seen_off_loopback, [])

    def test_no_tor_logged_an_error(self):
        self.assertEqual(self.stage.network.error_lines(), [])

    def test_servers_reported_only_cut_off_downloads(self):
        servers = [f.server for f in self.stage.forms.values()]
        servers += [b.server for b in self.stage.balance.backends]
        for server in servers:
            with self.subTest(server=server.name):
                server.check_running()
                unexpected = [line for line in server.error_lines()
                              if not all(part in line for part in CUT_OFF)]
                self.assertEqual(unexpected, [])


if __name__ == "__main__":
    unittest.main()

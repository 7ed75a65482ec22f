"""Onionbalance in front of two backends, set up from the README's samples:
visitors of the frontend's address reach both backends, each of which
sees its visitors' circuits in the PROXY headers of its own tor."""

import ipaddress
import unittest

import published
import stage
from processes import wait_until

# Onionbalance waits 45 s after its start before it fetches the backends'
# descriptors, then publishes the frontend's.
PUBLISH_TIMEOUT = 120
# A new circuit picks one of the four introduction points of the frontend's
# descriptor at random, two of each backend: the chance that this many
# visitors all reach the same backend is 2**-29.
VISITORS = 30


def setUpModule():
    stage.get()


class OnionbalanceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = stage.get()
        cls.balance = cls.stage.balance

    def logged(self):
        """The number of request lines of each backend."""
        return [len(b.server.requests()) for b in self.balance.backends]

    def test_frontend_reaches_both_backends(self):
        self.balance.check_running()
        self.balance.wait_published(PUBLISH_TIMEOUT)
        url = f"http://{self.balance.address}/"
        visitor = self.stage.visitor
        answers, served = [], set()
        while len(served) < len(self.balance.backends) and len(answers) < VISITORS:
            before = self.logged()
            if answers:
                answers.append(visitor.fetch(url, f"frontend-{len(answers)}"))
            else:
                # The descriptor may not be on every directory yet.
                answers.append(visitor.first_fetch(url, 60))
            # The line is on its way once the answer is; which server wrote it?
            after = wait_until(lambda: (now := self.logged()) != before and now, 10,
                               "the backend's request line")
            served |= {b.name for b, n, m in zip(self.balance.backends, before, after) if m > n}
        self.assertEqual(served, {b.name for b in self.balance.backends},
                         f"only {sorted(served)} served, after {len(answers)} visitors")
        for answer in answers:
            self.assertEqual(answer.status, 200)
            self.assertEqual(sorted(published.listing_names(answer.body)),
                             sorted([f"{published.FOLDER}/", published.SMALL]))
        for backend in self.balance.backends:
            with self.subTest(backend=backend.name):
                clients = {client for client, _ in backend.server.requests()}
                self.assertTrue(clients)
                for client in clients:
                    self.assertIn(ipaddress.ip_address(client),
                                  ipaddress.ip_network("fc00:dead:beef:4dad::/64"))


if __name__ == "__main__":
    unittest.main()

"""What an onion visitor sees of Tarnwick behind Tor on TCP: the time to the
first byte on a new circuit and on an open one, and the throughput of one
download and of four at once, for the big file and for a listing page of
10,000 entries. The figures are recorded and printed, not judged: on a
loopback network each hop costs almost nothing, so they show Tor's own
costs (circuits, flow control) and the server's, not a real network's.
Every answer is checked."""

import hashlib
import statistics
import time
import unittest

import published
import stage

SAMPLES = 7
AT_ONCE = 4


def setUpModule():
    stage.get()


def seconds(values):
    return (f"{statistics.median(values) * 1000:.0f} ms (median of {len(values)}; "
            f"{min(values) * 1000:.0f} to {max(values) * 1000:.0f})")


def rate(size, elapsed):
    return f"{size / elapsed / 1e6:.1f} MB/s"


class VisitorFiguresTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = stage.get()
        cls.form = cls.stage.forms["tcp"]
        cls.visitor = cls.stage.visitor

    def fetch(self, path, circuit):
        return self.visitor.fetch(self.form.url(path), f"figures-{circuit}")

    def check_small(self, answer):
        self.assertEqual((answer.status, answer.body), (200, published.SMALL_BODY))

    def check_big(self, answer):
        self.assertEqual(answer.status, 200)
        self.assertEqual(hashlib.sha256(answer.body).hexdigest(), self.stage.big_sha256)

    def check_listing(self, answer):
        self.assertEqual(answer.status, 200)
        self.assertEqual(len(published.listing_names(answer.body)), published.MANY_ENTRIES)

    def test_time_to_first_byte(self):
        small = published.quoted(published.SMALL)
        fresh = [self.fetch(small, f"new-{i}") for i in range(SAMPLES)]
        self.check_small(self.fetch(small, "open"))
        reused = [self.fetch(small, "open") for _ in range(SAMPLES)]
        for answer in fresh + reused:
            self.check_small(answer)
        self.stage.record("first byte of a small file, new circuit",
                          seconds([a.first_byte for a in fresh]))
        self.stage.record("first byte of a small file, open circuit",
                          seconds([a.first_byte for a in reused]))

    def measure(self, kind, path, check):
        """One download and AT_ONCE at once, each on an open circuit of its
        own, so that what is measured is the transfer."""
        url = self.form.url(path)
        circuits = [f"figures-{kind}-{i}" for i in range(AT_ONCE)]
        for answer in self.visitor.fetch_all([(self.form.url("/" + published.SMALL), c)
                                             for c in circuits]):
            self.check_small(answer)
        one = self.visitor.fetch(url, circuits[0])
        check(one)
        started = time.monotonic()
        together = self.visitor.fetch_all([(url, c) for c in circuits])
        elapsed = time.monotonic() - started
        for answer in together:
            check(answer)
        return one, together, elapsed

    def test_big_file_downloads(self):
        one, together, elapsed = self.measure("big", published.quoted(published.BIG),
                                              self.check_big)
        size = published.BIG_SIZE
        self.stage.record(f"one download of {size // 1000000} MB", rate(size, one.total))
        self.stage.record(f"{AT_ONCE} downloads of it at once, together",
                          rate(AT_ONCE * size, elapsed))

    def test_large_listing_page(self):
        path = f"/{published.MANY}/"
        fresh = [self.fetch(path, f"listing-new-{i}") for i in range(SAMPLES)]
        for answer in fresh:
            self.check_listing(answer)
        one, together, elapsed = self.measure("listing", path, self.check_listing)
        size = len(one.body)
        what = f"listing page of {published.MANY_ENTRIES:,} entries ({size / 1e6:.1f} MB)"
        self.stage.record(f"{what}, first byte on a new circuit",
                          seconds([a.first_byte for a in fresh]))
        self.stage.record(f"{what}, first byte on an open circuit",
                          f"{one.first_byte * 1000:.0f} ms")
        self.stage.record(f"{what}, one download", rate(size, one.total))
        self.stage.record(f"{what}, {AT_ONCE} at once, together", rate(AT_ONCE * size, elapsed))


if __name__ == "__main__":
    unittest.main()

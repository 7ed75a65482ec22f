"""The quick run of the hostile-client checks (tests/hostile/run.py): a few
hundred smuggling, byte-sweep and traversal inputs, a thousand idle
connections, a short slow-head flood, descriptor exhaustion, resets
mid-download, files that change while they are sent and checksummed
downloads. Each check starts its own server; its figures go to the test log.
The full run is made by hand: python3 tests/hostile/run.py"""

import os
import sys
import unittest

from harness import BINARY

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hostile"))
import run as hostile  # noqa: E402


@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")
class HostileQuickTest(unittest.TestCase):
    def check(self, name):
        results = hostile.run_checks([name], quick=True, binary=BINARY, out=sys.stdout)
        problems = [f"{case}: {text}" for _, case, text in results.failures]
        self.assertEqual(problems, [], f"{len(problems)} failures in the {name} check")

    def test_smuggling_vectors_never_desynchronise(self):
        self.check("smuggling")

    def test_every_byte_value_in_every_part_of_a_head(self):
        self.check("sweep")

    def test_no_byte_from_outside_the_served_folder(self):
        self.check("traversal")

    def test_idle_connections_while_others_are_served(self):
        self.check("idle")

    def test_slow_heads_while_others_are_served(self):
        self.check("slowloris")

    def test_descriptor_exhaustion_is_survived(self):
        self.check("exhaustion")

    def test_resets_mid_download_leave_nothing_behind(self):
        self.check("resets")

    def test_files_that_shrink_or_grow_while_sent(self):
        self.check("shrinkgrow")

    def test_concurrent_downloads_arrive_whole(self):
        self.check("integrity")


if __name__ == "__main__":
    unittest.main()

"""How the benchmark shares the machine's CPUs between the servers and the
load generator, and how it judges that the servers set the pace."""

import importlib.util
import os
import types
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "bench.py")
spec = importlib.util.spec_from_file_location("bench_script", SCRIPT)
bench = importlib.util.module_from_spec(spec)
spec.loader.exec_module(bench)


class CpuPlanTest(unittest.TestCase):
    def test_cpu_lists_read_and_write_as_taskset_does(self):
        for text, cpus, written in [
            ("0", [0], "0"),
            ("0-3", [0, 1, 2, 3], "0-3"),
            ("0-3,8,10-11", [0, 1, 2, 3, 8, 10, 11], "0-3,8,10-11"),
            ("5,1-2,2", [1, 2, 5], "1-2,5"),
            ("7-7", [7], "7"),
        ]:
            with self.subTest(text=text):
                self.assertEqual(bench.parse_cpu_list(text), cpus)
                self.assertEqual(bench.format_cpu_list(cpus), written)
        for text in ["", "a", "3-1", "1,,2", "-1", "1-"]:
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    bench.parse_cpu_list(text)

    def test_servers_get_2_and_4_cpus_or_at_most_half_of_a_small_machine(self):
        for count, splits in [(1, []), (2, [1]), (3, [1]), (4, [2]), (5, [2]), (6, [3]),
                              (7, [3]), (8, [2, 4]), (15, [2, 4]), (64, [2, 4])]:
            with self.subTest(cpus=count):
                self.assertEqual(bench.choose_splits(count), splits)
                for n in splits:
                    self.assertGreaterEqual(count - n, n, "wrk keeps at least as many")

    def test_servers_take_whole_cores_first(self):
        one_per_core = lambda cpu: (0, cpu)
        # SMT as Linux numbers it on x86: CPU n and n + 4 share core n.
        smt = lambda cpu: (0, cpu % 4)
        for name, cpus, count, core_of, servers, load in [
            ("no SMT", list(range(8)), 2, one_per_core, [0, 1], [2, 3, 4, 5, 6, 7]),
            ("a restricted list", [3, 5, 9], 1, one_per_core, [3], [5, 9]),
            ("SMT siblings together", list(range(8)), 2, smt, [0, 4], [1, 2, 3, 5, 6, 7]),
            ("SMT, four", list(range(8)), 4, smt, [0, 1, 4, 5], [2, 3, 6, 7]),
        ]:
            with self.subTest(name):
                self.assertEqual(bench.split_cpus(cpus, count, core_of), (servers, load))

    def test_plans_for_large_small_and_single_cpu_machines(self):
        def plan(cpus, **options):
            cfg = types.SimpleNamespace(cpus=cpus, unpinned=False, server_cpus=None,
                                        workers=None, wrk_threads=None)
            vars(cfg).update(options)
            return bench.plan_placements(cfg, list(range(15)), lambda cpu: (0, cpu))

        large = plan(list(range(15)))
        self.assertEqual([(p.server_cpus, p.load_cpus, p.workers, p.wrk_threads, p.pinned)
                          for p in large],
                         [([0, 1], list(range(2, 15)), 2, 13, True),
                          ([0, 1, 2, 3], list(range(4, 15)), 4, 11, True)])
        self.assertEqual([p.note for p in large], ["", ""])

        two = plan([6, 7])
        self.assertEqual([(p.server_cpus, p.load_cpus, p.workers, p.wrk_threads) for p in two],
                         [([6], [7], 1, 1)])
        self.assertIn("largest split", two[0].note)

        single = plan([3])
        self.assertEqual([(p.pinned, p.server_cpus, p.load_cpus) for p in single],
                         [(False, [3], [3])])
        self.assertIn("bound by the load generator", single[0].title)

        unpinned = plan(list(range(15)), unpinned=True)
        self.assertEqual([(p.pinned, p.server_cpus, p.workers, p.wrk_threads) for p in unpinned],
                         [(False, [], 15, 2)])
        self.assertIn("bound by the load generator", unpinned[0].title)

        chosen = plan(list(range(15)), server_cpus=[3], workers=5, wrk_threads=4)
        self.assertEqual([(p.server_cpus, p.workers, p.wrk_threads) for p in chosen],
                         [([0, 1, 2], 5, 4)])

    def test_the_check_needs_a_rise_and_then_a_level(self):
        self.assertEqual(bench.check_rungs(13), [1, 6, 13])
        self.assertEqual(bench.check_rungs(4), [1, 2, 4])
        self.assertEqual(bench.check_rungs(2), [1, 2])
        self.assertEqual(bench.check_rungs(1), [1, 2])
        # (rises, levels off, the servers' CPUs stood idle, others took them)
        for name, rates, idle, others, verdict in [
            ("rises, then levels off", {1: 150e3, 6: 250e3, 13: 255e3}, 0.01, 0.0,
             (True, True, False, False)),
            ("still rising at the top", {1: 150e3, 6: 250e3, 13: 400e3}, 0.0, 0.0,
             (True, False, False, False)),
            ("one thread is enough", {1: 250e3, 6: 252e3, 13: 251e3}, 0.03, 0.01,
             (False, True, False, False)),
            ("level, but wrk left the servers idle", {1: 80e3, 6: 160e3, 13: 165e3}, 0.3, 0.0,
             (True, True, True, False)),
            # Other processes took the servers' CPUs: the rate fell.
            ("others took the CPUs", {1: 80e3, 6: 166e3, 13: 120e3}, 0.02, 0.35,
             (True, True, False, True)),
            ("two rungs, rising", {1: 100e3, 2: 180e3}, 0.0, 0.0, (True, False, False, False)),
            ("two rungs, level", {1: 100e3, 2: 104e3}, 0.0, 0.0, (False, True, False, False)),
        ]:
            with self.subTest(name):
                self.assertEqual(bench.judge_check(rates, idle, others), verdict)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Runs the onion tests: Tarnwick behind onion services of a private Tor
network on 127.0.0.1, visited through Tor by curl, wget and Chromium, and
behind an Onionbalance frontend. One set-up serves every test module, in
the order below; the figures of what a visitor sees are printed at the end.

    tests/onion/run.py [--binary PATH] [--keep] [MODULE ...]

--binary names the server to put behind Tor (by default the optimised
build's); any program that reads config.json as Tarnwick does will do, so
the tests can be shown to fail against one that does not serve. --keep
leaves the run's folder, with every tor's log, in place."""

import argparse
import os
import signal
import sys
import time
import unittest

# As the other Python tests run: no compiled files left in the tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
# Onionbalance's frontend descriptor comes about 50 s after its start, so
# its module runs late; the isolation checks look back over the whole run.
MODULES = ["test_forms", "test_browser_over_tor", "test_figures", "test_onionbalance",
           "test_isolation"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=os.path.join(REPO, "build", "test", "tarnwick"))
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("modules", nargs="*", default=MODULES)
    args = parser.parse_args()
    os.environ["TARNWICK_BIN"] = os.path.abspath(args.binary)
    if args.keep:
        os.environ["TARNWICK_ONION_KEEP"] = "1"
    sys.path.insert(0, HERE)
    # A SIGTERM ends the run as an exception does, so the set-up is stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    import stage

    started = time.monotonic()
    suite = unittest.defaultTestLoader.loadTestsFromNames(args.modules)
    result = None
    try:
        result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    finally:
        stage.stop(keep=result is None or not result.wasSuccessful())
    figures = stage.figures()
    if figures:
        print("\nWhat an onion visitor sees (a loopback test network: each hop costs "
              "almost nothing):")
        for what, value in figures:
            print(f"  {what}: {value}")
    retried = stage.retried()
    if retried:
        print(f"\n{len(retried)} fetches were tried again after tor failed to reach the "
              "service:")
        for failure in retried:
            print(f"  {failure}")
    print(f"\nonion tests: {time.monotonic() - started:.0f} s in all")
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

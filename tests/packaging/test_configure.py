"""Configuring on a machine that lacks a library stops at once and names the
Debian package that provides it."""

import os
import subprocess
import tempfile
import unittest

from packaging_harness import REPO

FOUND_ASIO = "-Dtw_header_asio_any_io_executor_hpp=/usr/include"
FOUND_RAPIDJSON = "-Dtw_header_rapidjson_reader_h=/usr/include"


class MissingLibraryTest(unittest.TestCase):
    def configure_hiding_the_system(self, *extra):
        """Configures a fresh tree whose header and package search finds
        nothing in the system, as on a machine without the -dev packages."""
        with tempfile.TemporaryDirectory(prefix="tarnwick-configure-") as tmp:
            empty = os.path.join(tmp, "root")
            os.mkdir(empty)
            return subprocess.run(
                ["cmake", "-S", REPO, "-B", os.path.join(tmp, "build"), "-G", "Ninja",
                 f"-DCMAKE_FIND_ROOT_PATH={empty}", "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY",
                 "-DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY", "-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY",
                 *extra],
                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)

    def test_a_missing_library_is_named_with_its_package(self):
        # Libraries are checked in this order; each row lets the ones before
        # it be found where they lie on this machine.
        cases = [
            ("Asio", "libasio-dev", ["-DTARNWICK_TESTS=OFF"]),
            ("RapidJSON", "rapidjson-dev", ["-DTARNWICK_TESTS=OFF", FOUND_ASIO]),
            ("GoogleTest", "libgtest-dev", ["-DTARNWICK_TESTS=ON", FOUND_ASIO, FOUND_RAPIDJSON]),
        ]
        for library, package, args in cases:
            with self.subTest(library):
                proc = self.configure_hiding_the_system(*args)
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn(f"{library} not found", proc.stderr)
                self.assertIn(f"sudo apt-get install {package}", proc.stderr)


if __name__ == "__main__":
    unittest.main()

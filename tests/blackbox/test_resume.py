"""Interrupted downloads resumed by the command-line clients that users have,
with standardHttp on: the client is stopped midway, started again with its
resume option, and the file it ends up with must be the served file, byte for
byte. The files are sparse, so they cost the disk almost nothing."""

import hashlib
import os
import random
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import ServerTest

CURL = shutil.which("curl")
WGET = shutil.which("wget")
MIB = 1024 * 1024
# Bounds for a loaded machine; on loopback each step takes a few seconds.
STEP_TIMEOUT = 120


def make_sparse_file(path, size, seed):
    """A file of `size` bytes, mostly a hole, with a few MiB of random bytes
    at the start, around the middle and at the end, so that a byte out of
    place changes its hash."""
    rng = random.Random(seed)
    with open(path, "wb") as f:
        f.truncate(size)
        for offset in (0, size // 2 - MIB // 2, size // 3 + 12345, size - MIB - 1):
            f.seek(offset)
            f.write(rng.randbytes(MIB))


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MIB):
            h.update(chunk)
    return h.hexdigest()


def stop_when_grown(proc, path, size):
    """Lets the client `proc` download until `path` holds at least `size`
    bytes, then kills it (and only it)."""
    deadline = time.monotonic() + STEP_TIMEOUT
    try:
        while time.monotonic() < deadline and proc.poll() is None:
            if os.path.exists(path) and os.path.getsize(path) >= size:
                return
            time.sleep(0.005)
        raise AssertionError(f"the first download ended or stalled before {size} bytes "
                             f"(status {proc.poll()})")
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)


class ResumeTest(ServerTest):
    config = {"basePath": "www", "standardHttp": True}
    files = {"www/.keep": ""}

    def setUp(self):
        super().setUp()
        self.downloads = tempfile.TemporaryDirectory(prefix="tarnwick-downloads-")

    def tearDown(self):
        self.downloads.cleanup()
        super().tearDown()

    def served(self, name, size, seed):
        path = self.server.path("www", name)
        make_sparse_file(path, size, seed)
        return f"http://127.0.0.1:{self.server.port}/{name}", path

    @unittest.skipUnless(CURL, "curl is not installed")
    def test_curl_resumes_a_1_gib_download(self):
        size = 1024 * MIB
        url, source = self.served("huge.bin", size, 1)
        part = os.path.join(self.downloads.name, "huge.bin")

        first = subprocess.Popen([CURL, "-s", "-o", part, url], stdin=subprocess.DEVNULL)
        stop_when_grown(first, part, size // 2)
        cut = os.path.getsize(part)
        self.assertLess(cut, size)

        resumed = subprocess.run([CURL, "-s", "-C", "-", "-o", part, "-w", "%{http_code} %{size_download}",
                                  "--max-time", str(STEP_TIMEOUT), url],
                                 stdin=subprocess.DEVNULL, capture_output=True, check=True)
        # Only the rest came, as a part of the file.
        self.assertEqual(resumed.stdout.decode(), f"206 {size - cut}")
        self.assertEqual(os.path.getsize(part), size)
        self.assertEqual(sha256_of(part), sha256_of(source))

    @unittest.skipUnless(WGET, "wget is not installed")
    def test_wget_resumes_a_download(self):
        size = 256 * MIB
        url, source = self.served("big.bin", size, 2)
        part = os.path.join(self.downloads.name, "big.bin")

        first = subprocess.Popen([WGET, "-q", "-c", url], cwd=self.downloads.name,
                                 stdin=subprocess.DEVNULL)
        stop_when_grown(first, part, size // 3)
        cut = os.path.getsize(part)
        self.assertLess(cut, size)

        # -S shows the answers the server gave.
        resumed = subprocess.run([WGET, "-S", "-c", "--timeout", str(STEP_TIMEOUT), url],
                                 cwd=self.downloads.name, stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=STEP_TIMEOUT)
        self.assertEqual(resumed.returncode, 0, resumed.stderr[-2000:])
        log = resumed.stderr.decode(errors="replace")
        self.assertIn("HTTP/1.1 206 Partial Content", log)
        self.assertIn(f"content-range: bytes {cut}-{size - 1}/{size}", log)
        self.assertEqual(os.path.getsize(part), size)
        self.assertEqual(sha256_of(part), sha256_of(source))


if __name__ == "__main__":
    unittest.main()

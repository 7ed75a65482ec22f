"""A newcomer's first minutes, as the README tells them: the run command
serves the sample folder, its curl command shows the listing, and a browser
draws that listing with its icons.

By default the built program runs in a copy of sample/ (what scripts/run.sh
does after building; test_readme checks that it still does). With
TARNWICK_WALKTHROUGH_CLONE=1 the test clones the repository's committed state
and runs scripts/run.sh itself, build included, which takes minutes."""

import http.client
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

from packaging_harness import BANNER, BINARY, REPO, Process, free_port, write_config
from test_readme import commands_for

sys.path.insert(0, os.path.join(REPO, "tests", "blackbox"))
import test_browser  # noqa: E402  (its helpers; its tests are not collected here)

SAMPLE_ADDRESS = "127.0.0.1:8080"
BUILD_TIMEOUT = 1800


def copy_sample(dest, port):
    """sample/ copied to dest, listening on port instead of 8080."""
    shutil.copytree(os.path.join(REPO, "sample"), dest)
    with open(os.path.join(dest, "config.json")) as f:
        config = json.load(f)
    assert config["bindAddress"] == SAMPLE_ADDRESS, config
    config["bindAddress"] = f"127.0.0.1:{port}"
    write_config(dest, config)
    return config


def listing_rows(root):
    """(link text, href, icon class) of the rows of the listing of folder
    root: the folders, then the files, each group in the order of the folder's
    enumeration, which the listing keeps."""
    with os.scandir(root) as it:
        entries = list(it)
    return ([(f"{e.name}/", f"/{e.name}/", test_browser.FOLDER) for e in entries if e.is_dir()]
            + [(e.name, f"/{e.name}", None) for e in entries if not e.is_dir()])


def readme_curl(port):
    (command,) = commands_for("test_curl_address_is_the_sample_address")
    return shlex.split(command.replace(SAMPLE_ADDRESS, f"127.0.0.1:{port}"))


class Walkthrough:
    """Checks shared by both ways of starting the server; `self.server`,
    `self.port`, `self.sample` and the temporary folder `self.tmp` are set by
    the subclass."""

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def setUp(self):
        # Request lines of one test must not leak into the next.
        while not self.server.lines.empty():
            self.server.lines.get_nowait()

    def test_console_shows_the_start_and_the_request(self):
        with open(os.path.join(self.sample, "config.json")) as f:
            base = json.load(f)["basePath"]
        self.assertEqual(self.start_lines[1:], [f"Listening on http://127.0.0.1:{self.port}",
                                                f"Serving files from: {base}"])
        self.fetch_listing()
        self.assertEqual(self.server.next_line(), 'IP "127.0.0.1" requested path ""')
        self.assertEqual(self.server.next_line(),
                         f"Full path: {os.path.realpath(os.path.join(self.sample, base))}")

    def rows(self):
        with open(os.path.join(self.sample, "config.json")) as f:
            return listing_rows(os.path.join(self.sample, json.load(f)["basePath"]))

    def fetch_listing(self):
        """The listing as the README's curl command prints it (or through
        http.client where curl is missing)."""
        args = readme_curl(self.port)
        if shutil.which(args[0]):
            return subprocess.run(args, capture_output=True, check=True, timeout=30).stdout
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", "/")
        body = conn.getresponse().read()
        conn.close()
        return body

    def test_curl_shows_the_listing(self):
        page = self.fetch_listing().decode()
        self.assertIn("<title>Directory listing of /</title>", page)
        self.assertIn('<link rel="stylesheet" href="/styles.css"/>', page)
        for text, href, icon in self.rows():
            with self.subTest(entry=text):
                self.assertIn(f'<a href="{href}">{text}</a>', page)
        self.assertEqual(len(re.findall(r'class="iconoir-folder"', page)),
                         sum(1 for _, _, icon in self.rows() if icon))

    @unittest.skipUnless(test_browser.CHROMIUM, "chromium is not installed")
    def test_chromium_draws_the_listing_with_icons(self):
        url = f"http://127.0.0.1:{self.port}/"
        dom = test_browser.DomParser(test_browser.run_chromium(url, "--dump-dom").decode())
        expected = self.rows()
        self.assertEqual([(icon, text, href) for icon, text, href, _ in dom.entry_rows()],
                         [(icon, text, href) for text, href, icon in expected])
        with tempfile.TemporaryDirectory(prefix="tarnwick-shot-") as tmp:
            shot = os.path.join(tmp, "listing.png")
            width, height = test_browser.WINDOW
            test_browser.run_chromium(url, f"--screenshot={shot}",
                                      f"--window-size={width},{height}")
            with open(shot, "rb") as f:
                img = test_browser.decode_png(f.read())
        # One line of link text per row (the sample shows no footer link);
        # each row's icon cell lies left of its link, between its neighbours.
        bands = test_browser.link_bands(img)
        self.assertEqual(len(bands), len(expected), bands)
        for index, (text, _, icon) in enumerate(expected):
            top, bottom, left = bands[index]
            upper = (bands[index - 1][1] + top + 1) // 2 if index else top - 8
            lower = (bottom + bands[index + 1][0]) // 2 if index + 1 < len(bands) else bottom + 4
            box = (0, max(upper, top - 8), left - 1, min(lower, bottom + 4))
            with self.subTest(row=text):
                test_browser.BrowserTest.check_icon_cell(self, img, box, icon)


@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")
class SampleFolderTest(Walkthrough, unittest.TestCase):
    """The built program started as scripts/run.sh starts it: from the sample
    folder, which is copied so that it can listen on a free port."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tarnwick-walk-")
        cls.port = free_port()
        cls.sample = os.path.join(cls.tmp.name, "sample")
        copy_sample(cls.sample, cls.port)
        cls.server = Process([BINARY], cwd=cls.sample)
        cls.start_lines = [cls.server.next_line() for _ in range(3)]
        if cls.start_lines[0] != BANNER:
            cls.tearDownClass()
            raise AssertionError(f"unexpected start: {cls.start_lines}")



@unittest.skipUnless(os.environ.get("TARNWICK_WALKTHROUGH_CLONE") == "1",
                     "set TARNWICK_WALKTHROUGH_CLONE=1 to build and run a fresh clone")
class FreshCloneTest(Walkthrough, unittest.TestCase):
    """git clone, then scripts/run.sh, as the README says; the clone's sample
    settings are moved to a free port."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tarnwick-clone-")
        clone = os.path.join(cls.tmp.name, "tarnwick")
        subprocess.run(["git", "clone", "--quiet", REPO, clone], check=True, timeout=300)
        cls.port = free_port()
        cls.sample = os.path.join(clone, "sample")
        with open(os.path.join(cls.sample, "config.json")) as f:
            config = json.load(f)
        config["bindAddress"] = f"127.0.0.1:{cls.port}"
        write_config(cls.sample, config)
        (command,) = commands_for("test_run_script_serves_the_sample_folder")
        cls.server = Process(shlex.split(command), cwd=clone)
        try:
            first = cls.server.wait_for(lambda line: line == BANNER, BUILD_TIMEOUT)
            cls.start_lines = [first, cls.server.next_line(), cls.server.next_line()]
        except BaseException:
            cls.tearDownClass()
            raise


if __name__ == "__main__":
    unittest.main()

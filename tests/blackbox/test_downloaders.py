"""Downloaders follow the listings: wget -r -np, started at the root and at
a sub-folder, mirrors every entry that a listing links to, byte for byte,
with folders as folders, and never climbs above the folder it was given;
curl fetches each link as the page source writes it."""

import html
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

import awkward_names
from harness import BINARY, Server

WGET = shutil.which("wget")
CURL = shutil.which("curl")
# A local mirror of this tree takes well under a second; past this, it hangs.
DOWNLOAD_TIMEOUT = 60


def tree(top):
    """Every path below `top` as bytes, folders with a trailing "/"."""
    top = os.fsencode(top)
    out = set()
    for folder, folders, files in os.walk(top):
        rel = os.path.relpath(folder, top)
        rel = b"" if rel == b"." else rel + b"/"
        out.update(rel + f + b"/" for f in folders)
        out.update(rel + f for f in files)
    return out


@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")
class DownloadTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(config={"basePath": "www", "debug": True})
        self.addCleanup(self.server.stop)
        awkward_names.build(self.server.path("www"))
        self.www = os.fsencode(self.server.path("www"))
        self.server.start()
        self.dest = tempfile.TemporaryDirectory(prefix="tarnwick-mirror-")
        self.addCleanup(self.dest.cleanup)

    @unittest.skipUnless(CURL, "curl is not installed (scripts/test.sh installs it)")
    def test_curl_fetches_each_link_as_the_page_writes_it(self):
        # Raw UTF-8 stays in hrefs; curl encodes it itself, as browsers do.
        for folder, address in [(b"", "/"), (b"dir\xfe/", "/dir%FE/"),
                                (b"nest one/two & 2/three's 3/", "/nest%20one/two%20&%202/three's%203/")]:
            with self.subTest(folder=folder):
                page = self.curl([address])[0]
                hrefs = [html.unescape(h) for h in re.findall(r'<a href="([^"]*)">[^<]*</a></td><td>\d',
                                                               page.decode())]
                self.assertTrue(hrefs, page)
                bodies = self.curl(hrefs)
                for href, body in zip(hrefs, bodies):
                    entry = urllib.parse.unquote_to_bytes(href)[1:]
                    self.assertEqual(os.path.dirname(entry) + b"/", folder or b"/")
                    with open(os.path.join(self.www, entry), "rb") as f:
                        self.assertEqual(body, f.read(), href)

    def curl(self, hrefs):
        """The bodies of one curl run that fetches each href (200 only)."""
        args = [CURL, "-sS", "--fail"]
        for n, href in enumerate(hrefs):
            args += ["-o", os.path.join(self.dest.name, str(n)),
                     f"http://127.0.0.1:{self.server.port}{href}"]
        subprocess.run(args, check=True, timeout=DOWNLOAD_TIMEOUT, stdin=subprocess.DEVNULL)
        bodies = []
        for n in range(len(hrefs)):
            with open(os.path.join(self.dest.name, str(n)), "rb") as f:
                bodies.append(f.read())
        return bodies

    def mirror(self, start):
        # Control characters stay in local names as they are; the listings'
        # own style sheet, the built-in "/styles.css", is left out, as it
        # would take the local name of the served root's styles.css.
        subprocess.run([WGET, "-r", "-np", "-nH", "-q", "-e", "robots=off",
                        "--restrict-file-names=nocontrol",
                        "--reject-regex", r"^http://[^/]+/styles\.css$",
                        "-P", self.dest.name, f"http://127.0.0.1:{self.server.port}{start}"],
                       check=True, timeout=DOWNLOAD_TIMEOUT, stdin=subprocess.DEVNULL)

    def check_mirror(self, below):
        """The mirror holds exactly the entries at and below the folder
        `below` (bytes, "" for the root, else ending with "/") that listings
        link to, the folders above it, and the page wget saved for each
        folder; every file with the bytes on disk."""
        want = {rel for rel in awkward_names.reachable(self.www) if rel.startswith(below)}
        # wget names a local file after the path with its escapes decoded
        # once more: a file named %41 is saved as A, from the right bytes.
        local = {urllib.parse.unquote_to_bytes(rel): rel for rel in want}
        above = {below[:i + 1] for i in range(len(below) - 1) if below[i:i + 1] == b"/"}
        pages = {rel + b"index.html" for rel in want | {below} if rel.endswith(b"/") or not rel}
        self.assertEqual(tree(self.dest.name), set(local) | above | pages)
        for name, rel in local.items():
            if not rel.endswith(b"/"):
                with open(os.path.join(os.fsencode(self.dest.name), name), "rb") as copy, \
                        open(os.path.join(self.www, rel), "rb") as original:
                    self.assertEqual(copy.read(), original.read(), rel)

    @unittest.skipUnless(WGET, "wget is not installed (scripts/test.sh installs it)")
    def test_wget_mirrors_the_whole_tree_from_the_root(self):
        self.mirror("/")
        self.check_mirror(b"")

    @unittest.skipUnless(WGET, "wget is not installed (scripts/test.sh installs it)")
    def test_wget_mirrors_a_sub_folder_without_its_parents(self):
        self.mirror("/nest%20one/two%20&%202/")
        self.check_mirror(b"nest one/two & 2/")


if __name__ == "__main__":
    unittest.main()

"""The listing pages and the manual as a real browser draws them: headless
Chromium loads them from a running server, and the tests read the DOM it built
and the pixels of its screenshots. Then Chromium, driven over its DevTools
pipe, walks a folder of awkward names: every link it resolves must lead to
the entry it names."""

import base64
import fcntl
import html.parser
import http.client
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import zlib

import awkward_names
from harness import BINARY, Server

CHROMIUM = shutil.which("chromium")
# Chromium never needs this long for a local page; past it, it is hung.
CHROMIUM_TIMEOUT = 60
WINDOW = (800, 600)
MANUAL = "/6b7a71786a.html"
STYLESHEET = {"rel": "stylesheet", "href": "/styles.css"}

WHITE = (255, 255, 255)
LINK = (0x34, 0x98, 0xDB)
TOC_HEADING = (0xE6, 0xE6, 0xE6)


CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync"]


def run_chromium(url, *mode_args):
    """Runs one headless Chromium with a fresh profile and returns its stdout.
    The browser gets its own process group so that a hang can be ended with
    all of its helper processes."""
    with tempfile.TemporaryDirectory(prefix="tarnwick-chromium-") as profile:
        args = [CHROMIUM, *CHROMIUM_ARGS, f"--user-data-dir={profile}", *mode_args, url]
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=CHROMIUM_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise AssertionError(f"chromium did not finish {url} within {CHROMIUM_TIMEOUT} s")
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if proc.returncode != 0:
            raise AssertionError(f"chromium failed on {url} with status {proc.returncode}: "
                                 f"{err.decode(errors='replace')[-2000:]}")
        return out


class DevTools:
    """One headless Chromium driven over its DevTools pipe: the browser reads
    commands from descriptor 3 and writes answers and events to descriptor
    4, each a JSON text ended by a NUL byte. One page is attached.
    `extra_args` go to the browser before the others, such as a proxy."""

    def __init__(self, *extra_args):
        self.profile = tempfile.TemporaryDirectory(prefix="tarnwick-chromium-")
        to_browser, self.to_browser = os.pipe()
        self.from_browser, from_browser = os.pipe()
        # Above 4, so that the shell can set up 3 and 4 without a clash.
        ends = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in (to_browser, from_browser)]
        os.close(to_browser)
        os.close(from_browser)
        r, w = ends
        args = [CHROMIUM, *CHROMIUM_ARGS, *extra_args, f"--user-data-dir={self.profile.name}",
                "--remote-debugging-pipe", "about:blank"]
        self.proc = subprocess.Popen(["bash", "-c", f'exec "$@" 3<&{r} 4>&{w} {r}<&- {w}>&-',
                                      "bash", *args], pass_fds=ends, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        for fd in ends:
            os.close(fd)
        self.pending, self.events, self.last_id = b"", [], 0
        try:
            pages = [t for t in self.call("Target.getTargets")["targetInfos"] if t["type"] == "page"]
            self.session = self.call("Target.attachToTarget", targetId=pages[0]["targetId"],
                                     flatten=True)["sessionId"]
            self.call("Page.enable", self.session)
        except BaseException:
            self.close()
            raise

    def receive(self):
        """The next message; each wait gets the whole time limit."""
        deadline = time.monotonic() + CHROMIUM_TIMEOUT
        while b"\0" not in self.pending:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.from_browser], [], [], max(0.0, left))
            if not ready:
                raise AssertionError(f"chromium did not answer within {CHROMIUM_TIMEOUT} s")
            data = os.read(self.from_browser, 65536)
            if not data:
                raise AssertionError("chromium ended")
            self.pending += data
        message, _, self.pending = self.pending.partition(b"\0")
        return json.loads(message)

    def call(self, method, session=None, **params):
        self.last_id += 1
        message = {"id": self.last_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            answer = self.receive()
            if answer.get("id") == self.last_id:
                if "error" in answer:
                    raise AssertionError(f"{method}: {answer['error']}")
                return answer["result"]
            self.events.append(answer)

    def wait_for_load(self):
        while True:
            event = self.events.pop(0) if self.events else self.receive()
            if event.get("method") == "Page.loadEventFired":
                return

    def open(self, url):
        self.events.clear()
        self.call("Page.navigate", self.session, url=url)
        self.wait_for_load()

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", self.session, expression=expression,
                           returnByValue=True)
        return result["result"].get("value")

    def links(self):
        """(resolved URL, text) of each link of the page, in page order."""
        return [tuple(link) for link in
                self.evaluate("Array.from(document.links, a => [a.href, a.textContent])")]

    def heading(self):
        return self.evaluate("document.querySelector('h1').textContent")

    def click_first_link(self):
        self.events.clear()
        self.evaluate("document.links[0].click()")
        self.wait_for_load()

    def close(self):
        try:
            self.call("Browser.close")
            self.proc.wait(timeout=10)
        except (AssertionError, OSError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)
        self.profile.cleanup()


class Image:
    """A decoded screenshot: rows of 8-bit RGB triples."""

    def __init__(self, width, height, rows):
        self.width = width
        self.height = height
        self.rows = rows

    def pixel(self, x, y):
        row = self.rows[y]
        return row[3 * x], row[3 * x + 1], row[3 * x + 2]

    def inked(self, y, x0, x1):
        """The x range of row y within [x0, x1) from its first to its last
        pixel that is not white (empty when there is none)."""
        segment = self.rows[y][3 * x0:3 * x1]
        first = (len(segment) - len(segment.lstrip(b"\xff"))) // 3
        last = (len(segment.rstrip(b"\xff")) + 2) // 3
        return range(x0 + first, x0 + max(first, last))

    def find(self, test, box=None):
        """All (x, y) in box (x0, y0, x1, y1, exclusive ends) whose pixel passes
        test. Every test here looks for ink, which white never is, so only the
        stretch of each row between its outermost inked pixels is tested."""
        assert not test(WHITE), "a test that white passes needs every pixel tested"
        x0, y0, x1, y1 = box or (0, 0, self.width, self.height)
        x0, y0 = max(x0, 0), max(y0, 0)
        x1, y1 = min(x1, self.width), min(y1, self.height)
        return [(x, y) for y in range(y0, y1) for x in self.inked(y, x0, x1)
                if test(self.pixel(x, y))]


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode_png(data):
    """Decodes an 8-bit, non-interlaced RGB or RGBA PNG (what Chromium writes);
    alpha is dropped. Chunk checksums are verified."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, header, idat = 8, None, []
    while pos + 12 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise ValueError(f"bad checksum on chunk {kind!r}")
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    if header is None:
        raise ValueError("no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError(f"unsupported PNG form: depth {depth}, colour {colour}, "
                         f"interlace {interlace}")
    bpp = 3 if colour == 2 else 4
    stride = width * bpp
    raw = zlib.decompress(b"".join(idat))
    if len(raw) != height * (stride + 1):
        raise ValueError("image data has the wrong length")
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        # Filter types of ISO/IEC 15948 (PNG), clause 9.
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                upper_left = prev[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + paeth(left, prev[i], upper_left)) & 0xFF
        elif kind != 0:
            raise ValueError(f"unknown filter type {kind} in row {y}")
        prev = line
        if bpp == 4:
            line = bytearray(b for i, b in enumerate(line) if i % 4 != 3)
        rows.append(bytes(line))
    return Image(width, height, rows)


def near(pixel, colour, tolerance=8):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def link_share(pixel):
    """How far a pixel lies from white towards the link colour (0 to 1), or
    None when it is not a blend of the two: anti-aliased link text is such a
    blend, black text and grey icons are not."""
    share = (255 - pixel[0]) / (255 - LINK[0])
    expected = [255 - share * (255 - c) for c in LINK]
    if all(abs(p - e) <= 14 for p, e in zip(pixel, expected)):
        return share
    return None


def is_link_ink(pixel):
    share = link_share(pixel)
    return share is not None and share >= 0.25


def is_ink(pixel):
    return max(255 - c for c in pixel) > 40


def is_yellow(pixel):
    r, g, b = pixel
    return r >= 200 and g >= 140 and b <= 120 and r - b >= 100


def link_bands(img):
    """Groups the screenshot's lines that hold link-coloured text into bands,
    one per line of links: (top, bottom, leftmost x), ends inclusive."""
    by_row = {}
    for x, y in img.find(is_link_ink):
        by_row[y] = min(x, by_row.get(y, x))
    bands = []
    for y in sorted(by_row):
        if bands and y - bands[-1][1] <= 2:
            top, _, left = bands[-1]
            bands[-1] = (top, y, min(left, by_row[y]))
        else:
            bands.append((y, y, by_row[y]))
    return bands


def darkness(pixel):
    return (255 - min(pixel)) / 255


def stroke_through(img, box, vertical):
    """How much of the box's height (vertical) or width a straight stroke
    through its middle third covers, as the best share over the lines there.
    An anti-aliased thin stroke spreads over two adjacent lines, so each step
    along the stroke counts the pair's ink, capped at one; a stroke crossing
    the pair counts only for its own thickness."""
    x0, y0, x1, y1 = box
    if vertical:
        lines = range(x0 + (x1 - x0) // 3, x1 - (x1 - x0) // 3)
        steps = range(y0, y1)
        ink = lambda line, step: darkness(img.pixel(line, step))
    else:
        lines = range(y0 + (y1 - y0) // 3, y1 - (y1 - y0) // 3)
        steps = range(x0, x1)
        ink = lambda line, step: darkness(img.pixel(step, line))
    return max(sum(min(1.0, ink(line, s) + ink(line + 1, s)) for s in steps) / len(steps)
               for line in lines)


def horizontal_runs(img, test, min_length):
    """(y, x_start, x_end) of every horizontal run of at least min_length
    consecutive pixels that pass test."""
    assert not test(WHITE), "a test that white passes needs every pixel tested"
    runs = []
    for y in range(img.height):
        start = None
        stretch = img.inked(y, 0, img.width)
        for x in list(stretch) + [stretch.stop]:
            inside = x < stretch.stop and test(img.pixel(x, y))
            if inside and start is None:
                start = x
            elif not inside and start is not None:
                if x - start >= min_length:
                    runs.append((y, start, x - 1))
                start = None
    return runs


class DomParser(html.parser.HTMLParser):
    """Collects what the tests read from a DOM that Chromium serialised:
    every element with its attributes, the table rows cell by cell, and the
    text of the title, the first h1 and the footer."""

    CAPTURED = ("title", "h1", "footer")

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.elements = []
        self.rows = []
        self.texts = {}
        self._cell = None
        self._capturing = []
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.elements.append((tag, attrs))
        if tag == "tr":
            self.rows.append([])
        elif tag in ("td", "th") and self.rows:
            self._cell = {"tag": tag, "text": "", "links": [], "icons": []}
            self.rows[-1].append(self._cell)
        elif tag == "a" and self._cell is not None:
            self._cell["links"].append(attrs.get("href"))
        elif tag == "i" and self._cell is not None:
            self._cell["icons"].append(attrs.get("class"))
        if tag in self.CAPTURED and tag not in self.texts:
            self.texts[tag] = ""
            self._capturing.append(tag)

    def handle_endtag(self, tag):
        if tag in ("td", "th"):
            self._cell = None
        if tag in self._capturing:
            self._capturing.remove(tag)

    def handle_data(self, data):
        if self._cell is not None:
            self._cell["text"] += data
        for tag in self._capturing:
            self.texts[tag] += data

    def with_tag(self, tag, **wanted):
        return [attrs for t, attrs in self.elements
                if t == tag and all(attrs.get(k) == v for k, v in wanted.items())]

    def entry_rows(self):
        """The listing's body rows as (icon class or None, link text, href, size text)."""
        out = []
        for cells in self.rows:
            if cells and cells[0]["tag"] == "td":
                icon = cells[0]["icons"][0] if cells[0]["icons"] else None
                href = cells[1]["links"][0] if cells[1]["links"] else None
                out.append((icon, cells[1]["text"], href, cells[2]["text"]))
        return out


FILES = {
    "www/readme.txt": "hello\n",
    "www/R&D notes.txt": "",
    "www/docs/a.txt": "x\n",
    "www/docs/old/b.txt": "old\n",
    "www/pics/cat.txt": "meow\n",
}

FOLDER, PARENT = "iconoir-folder", "iconoir-arrow-up"

# Rows of each listing: the parent row first where there is one, then the
# folder rows and then the file rows, each group in the folder's own order.
LISTINGS = [
    {"name": "root", "path": "/", "heading": "Directory listing of /", "parent": False,
     "folders": {("docs/", "/docs/"), ("pics/", "/pics/")},
     "files": {("readme.txt", "/readme.txt", "6 bytes"),
               ("R&D notes.txt", "/R&D%20notes.txt", "0")}},
    {"name": "sub-folder", "path": "/docs", "heading": "Directory listing of /docs", "parent": "/",
     "folders": {("old/", "/docs/old/")},
     "files": {("a.txt", "/docs/a.txt", "2 bytes")}},
]

MANUAL_ANCHORS = ["introduction", "started", "started-config", "started-run", "tor",
                  "tor-download", "tor-config", "tor-run", "portforward", "credits", "footnote1"]


@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")
@unittest.skipUnless(CHROMIUM, "chromium is not installed "
                               "(scripts/test.sh installs Debian's chromium)")
class BrowserTest(unittest.TestCase):
    """One server and one browser; every page is loaded once, for its DOM and
    a screenshot."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(config={"basePath": "www", "showServerSignature": 1}, files=FILES)
        cls.doms, cls.images = {}, {}
        cls.browser = None
        try:
            cls.server.start()
            cls.browser = DevTools()
            cls.browser.call("Emulation.setDeviceMetricsOverride", cls.browser.session,
                             width=WINDOW[0], height=WINDOW[1], deviceScaleFactor=1,
                             mobile=False)
            for path in [item["path"] for item in LISTINGS] + [MANUAL]:
                cls.browser.open(f"http://127.0.0.1:{cls.server.port}{path}")
                cls.doms[path] = DomParser(
                    cls.browser.evaluate("document.documentElement.outerHTML"))
                shot = cls.browser.call("Page.captureScreenshot", cls.browser.session,
                                        format="png")
                cls.images[path] = decode_png(base64.b64decode(shot["data"]))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.close()
        cls.server.stop()

    def test_listing_dom_has_the_rows_and_links(self):
        for case in LISTINGS:
            with self.subTest(case["name"]):
                dom = self.doms[case["path"]]
                self.assertEqual(dom.texts.get("title"), case["heading"])
                self.assertEqual(dom.texts.get("h1"), case["heading"])
                self.assertEqual(dom.with_tag("link", rel="stylesheet"), [STYLESHEET])
                self.assertEqual([c["text"] for c in dom.rows[0]],
                                 ["", "Name", "Size", "Last Modified"])

                rows = dom.entry_rows()
                if case["parent"]:
                    self.assertEqual(rows[0], (PARENT, "[parent folder]", case["parent"], ""))
                    rows = rows[1:]
                folders, files = rows[:len(case["folders"])], rows[len(case["folders"]):]
                self.assertEqual({(text, href) for _, text, href, _ in folders}, case["folders"])
                self.assertEqual({(icon, size) for icon, _, _, size in folders}, {(FOLDER, "")})
                self.assertEqual({(text, href, size) for _, text, href, size in files},
                                 case["files"])
                self.assertEqual({icon for icon, _, _, _ in files}, {None})

                self.assertEqual(dom.texts.get("footer"), "Tarnwick - User manual")
                self.assertTrue(dom.with_tag("a", href=MANUAL), "no link to the manual")

    def test_listing_screenshot_shows_links_and_icons(self):
        for case in LISTINGS:
            with self.subTest(case["name"]):
                img = self.images[case["path"]]
                rows = self.doms[case["path"]].entry_rows()
                bands = link_bands(img)
                # One line of link text per table row, and the footer's manual link.
                self.assertEqual(len(bands), len(rows) + 1, bands)
                for index, (top, bottom, left) in enumerate(bands):
                    exact = img.find(lambda p: near(p, LINK), (left, top, img.width, bottom + 1))
                    self.assertTrue(exact, f"no pixel in #3498db on link line {index}")
                for index, (icon, text, _, _) in enumerate(rows):
                    top, bottom, left = bands[index]
                    upper = (bands[index - 1][1] + top + 1) // 2 if index else top - 8
                    lower = (bottom + bands[index + 1][0]) // 2
                    box = (0, max(upper, top - 8), left - 1, min(lower, bottom + 4))
                    with self.subTest(row=text):
                        self.check_icon_cell(img, box, icon)

    def check_icon_cell(self, img, box, icon):
        ink = img.find(is_ink, box)
        if icon is None:
            self.assertEqual(ink, [], "a file row's icon cell is not blank")
            return
        self.assertGreaterEqual(len(ink), 10, f"the {icon} icon cell is blank")
        xs, ys = [x for x, _ in ink], [y for _, y in ink]
        drawn = (min(xs), min(ys), max(xs) + 1, max(ys) + 1)
        width, height = drawn[2] - drawn[0], drawn[3] - drawn[1]
        # 1em square on a 16px font; the pictures leave a margin inside it.
        self.assertTrue(8 <= width <= 24 and 8 <= height <= 24, f"icon drawn over {drawn}")
        # A mask that failed to apply leaves the whole square filled.
        self.assertLess(len(ink) / (width * height), 0.6,
                        f"{icon} is a filled block, not an outline")
        # The icon takes the colour of its cell's text (black), not the link colour.
        darkest = min((img.pixel(x, y) for x, y in ink), key=sum)
        self.assertLessEqual(max(darkest), 100, darkest)
        self.assertLessEqual(max(darkest) - min(darkest), 24, darkest)
        shaft = stroke_through(img, drawn, vertical=True)
        crossbar = stroke_through(img, drawn, vertical=False)
        if icon == PARENT:
            self.assertGreater(shaft, 0.7, "the up arrow has no shaft through its middle")
        else:
            self.assertLess(shaft, 0.6, "the folder has a vertical stroke through its middle")
            self.assertGreater(crossbar, 0.7, "the folder has no line across its width")

    def test_manual_dom_has_its_parts(self):
        dom = self.doms[MANUAL]
        self.assertEqual(dom.texts.get("title"), "Tarnwick user manual")
        self.assertEqual(dom.texts.get("h1"), "Tarnwick user manual")
        self.assertEqual(dom.with_tag("link", rel="stylesheet"), [STYLESHEET])
        self.assertIn(("div", {"id": "logo"}), dom.elements)
        logo_at = dom.elements.index(("div", {"id": "logo"}))
        self.assertEqual(dom.elements[logo_at + 1],
                         ("img", {"src": "logo.png", "alt": "Tarnwick logo"}))
        self.assertEqual(len(dom.with_tag("i", **{"class": "iconoir-tools"})), 3)
        ids = {attrs["id"] for _, attrs in dom.elements if "id" in attrs}
        for anchor in MANUAL_ANCHORS + ["logo", "toc-flex", "toc"]:
            self.assertIn(anchor, ids)
        targets = [attrs["href"] for _, attrs in dom.elements
                   if attrs.get("href", "").startswith("#")]
        self.assertTrue(targets)
        for target in targets:
            self.assertIn(target[1:], ids, f"link {target} has no target")
        self.assertTrue(dom.texts.get("footer", "").strip())

    def test_manual_screenshot_shows_logo_and_layout(self):
        img = self.images[MANUAL]
        yellow = img.find(is_yellow)
        self.assertGreaterEqual(len(yellow), 100, "no yellow logo on the manual")
        xs, ys = [x for x, _ in yellow], [y for _, y in yellow]
        # The logo is centred and held to 64px; the heading and text come after it.
        self.assertLessEqual(max(ys) - min(ys) + 1, 64)
        self.assertGreaterEqual(max(ys) - min(ys) + 1, 24)
        self.assertLess(abs((min(xs) + max(xs)) / 2 - img.width / 2), 24, (min(xs), max(xs)))
        links = img.find(lambda p: near(p, LINK))
        self.assertTrue(links, "no link drawn in #3498db")
        self.assertLess(max(ys), min(y for _, y in links))
        # The table of contents stands at the right of the introduction.
        heading = horizontal_runs(img, lambda p: near(p, TOC_HEADING, 2), 120)
        self.assertTrue(heading, "no table-of-contents heading box")
        self.assertGreater(min(start for _, start, _ in heading), img.width // 2)
        toc_links = [x for x, y in links if x > img.width // 2]
        self.assertTrue(toc_links, "no links in the table of contents")



def text_of(name):
    """A name as a listing writes it: bytes that are not UTF-8 replaced."""
    return name.decode("utf-8", "replace")


def shown(name):
    """A name as the DOM holds it: line ends normalised as an HTML parser
    does."""
    return text_of(name).replace("\r\n", "\n").replace("\r", "\n")


def listed_names(page):
    """The link texts of a listing page's entry rows, from its HTML source."""
    rows = re.findall(r'<tr><td>(?:<i class="iconoir-folder"></i>)?</td><td><a href="[^"]*">'
                      r'([^<]*)</a>', page.decode())
    return sorted(html.unescape(text) for text in rows)


@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")
@unittest.skipUnless(CHROMIUM, "chromium is not installed "
                               "(scripts/test.sh installs Debian's chromium)")
class LinkTest(unittest.TestCase):
    """Chromium walks the listings of a folder of awkward names; every link
    as it resolved it is fetched and compared with the entry on disk."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(config={"basePath": "www", "debug": True})
        awkward_names.build(cls.server.path("www"))
        cls.www = os.fsencode(os.path.realpath(cls.server.path("www")))
        cls.origin = f"http://127.0.0.1:{cls.server.port}"
        cls.browser = None
        try:
            cls.server.start()
            cls.browser = DevTools()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.close()
        cls.server.stop()

    def fetch(self, url):
        parts = urllib.parse.urlsplit(url)
        self.assertEqual(f"{parts.scheme}://{parts.netloc}", self.origin, url)
        self.assertEqual(parts.fragment, "", url)
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        try:
            conn.request("GET", parts.path + (f"?{parts.query}" if parts.query else ""))
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def check_listing(self, page, rel):
        """`page` lists the folder `rel` (bytes, "" for the root)."""
        heading = "Directory listing of /" + text_of(rel)
        self.assertIn(f"<h1>{html.escape(heading, quote=True).replace('&#x27;', '&#39;')}</h1>"
                      .encode(), page)
        names = os.listdir(os.path.join(self.www, rel)) if rel else [
            n for n in os.listdir(self.www) if not n.startswith(b".")]
        expected = [text_of(n) + ("/" if os.path.isdir(os.path.join(self.www, rel, n)) else "")
                    for n in names]
        self.assertEqual(listed_names(page), sorted(expected))

    def test_every_link_of_every_listing_leads_to_what_it_names(self):
        reached = set()
        todo = [(b"", self.origin + "/")]
        while todo:
            rel, url = todo.pop()
            self.browser.open(url)
            self.assertEqual(self.browser.heading(), "Directory listing of /" + shown(rel))
            links = self.browser.links()
            if rel:
                parent_url, text = links.pop(0)
                self.assertEqual(text, "[parent folder]")
                status, page = self.fetch(parent_url)
                self.assertEqual(status, 200)
                self.check_listing(page, os.path.dirname(rel))
            for link, text in links:
                with self.subTest(link=link):
                    # The request decodes to the entry's own path.
                    path = urllib.parse.unquote_to_bytes(urllib.parse.urlsplit(link).path)
                    folder = text.endswith("/")
                    self.assertEqual(path.endswith(b"/"), folder, text)
                    entry = path[1:-1] if folder else path[1:]
                    self.assertEqual(os.path.dirname(entry), rel)
                    self.assertEqual(shown(os.path.basename(entry)) + ("/" if folder else ""), text)
                    status, body = self.fetch(link)
                    self.assertEqual(status, 200)
                    on_disk = os.path.join(self.www, entry)
                    if folder:
                        self.assertTrue(os.path.isdir(on_disk), on_disk)
                        self.check_listing(body, entry)
                        todo.append((entry, link))
                    else:
                        with open(on_disk, "rb") as f:
                            self.assertEqual(body, f.read())
                    reached.add(entry + (b"/" if folder else b""))
        self.assertEqual(reached, awkward_names.reachable(self.www))

    def test_parent_link_leads_up_from_every_address_of_a_listing(self):
        for rel in awkward_names.DEPTHS:
            above = os.path.dirname(rel)
            address = self.origin + urllib.parse.quote(b"/" + rel)
            for url in (address, address + "/"):
                with self.subTest(url=url):
                    self.browser.open(url)
                    self.assertEqual(self.browser.heading(), "Directory listing of /" + shown(rel))
                    self.browser.click_first_link()
                    self.assertEqual(self.browser.heading(),
                                     "Directory listing of /" + shown(above))
                    landed = self.browser.evaluate("location.pathname")
                    self.assertEqual(urllib.parse.unquote_to_bytes(landed),
                                     b"/" + above + (b"/" if above else b""))


if __name__ == "__main__":
    unittest.main()

"""A real browser through Tor: headless Chromium with the client tor as its
SOCKS proxy loads the onion listing and the built-in manual, and its
screenshots are read with the tools of the loopback browser test."""

import base64
import os
import sys
import unittest

import published
import stage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import test_browser as loopback  # noqa: E402  (the loopback browser test's tools)

ROOT_FOLDERS = {f"{published.FOLDER}/", f"{published.MANY}/"}
ROOT_FILES = {published.SMALL, published.BIG}


def setUpModule():
    stage.get()


@unittest.skipUnless(loopback.CHROMIUM, "chromium is not installed "
                                        "(scripts/test.sh installs Debian's chromium)")
class BrowserOverTorTest(unittest.TestCase):
    """Every page is loaded once through Tor, for its DOM and a screenshot."""

    # The manual is the same built-in page as on loopback, and is checked
    # by the same tests.
    test_manual_dom_has_its_parts = loopback.BrowserTest.test_manual_dom_has_its_parts
    test_manual_screenshot_shows_logo_and_layout = (
        loopback.BrowserTest.test_manual_screenshot_shows_logo_and_layout)
    check_icon_cell = loopback.BrowserTest.check_icon_cell

    @classmethod
    def setUpClass(cls):
        cls.stage = stage.get()
        origin = cls.stage.forms["tcp"].url("")
        cls.paths = {"root": "/", "folder": published.quoted(published.FOLDER) + "/",
                     "manual": loopback.MANUAL}
        cls.doms, cls.images, cls.locations = {}, {}, {}
        # Chromium sends no credentials: its circuit is opened first.
        cls.stage.visitor.fetch(origin + "/", None)
        # socks5:// makes Chromium hand the host name to the proxy instead
        # of resolving it, as an onion name needs.
        cls.browser = loopback.DevTools(
            f"--proxy-server=socks5://127.0.0.1:{cls.stage.visitor.socks_port}")
        try:
            cls.browser.call("Emulation.setDeviceMetricsOverride", cls.browser.session,
                             width=loopback.WINDOW[0], height=loopback.WINDOW[1],
                             deviceScaleFactor=1, mobile=False)
            for path in cls.paths.values():
                cls.browser.open(origin + path)
                cls.locations[path] = cls.browser.evaluate("location.href")
                cls.doms[path] = loopback.DomParser(
                    cls.browser.evaluate("document.documentElement.outerHTML"))
                shot = cls.browser.call("Page.captureScreenshot", cls.browser.session,
                                        format="png")
                cls.images[path] = loopback.decode_png(base64.b64decode(shot["data"]))
        except BaseException:
            cls.browser.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def test_pages_came_from_the_onion(self):
        origin = self.stage.forms["tcp"].url("")
        for path, location in self.locations.items():
            with self.subTest(path=path):
                self.assertEqual(location, origin + path)

    def listing_rows(self, path):
        dom = self.doms[path]
        heading = "Directory listing of " + ("/" if path == "/" else f"/{published.FOLDER}")
        self.assertEqual(dom.texts.get("h1"), heading)
        self.assertEqual(dom.with_tag("link", rel="stylesheet"), [loopback.STYLESHEET])
        return dom.entry_rows()

    def test_listing_doms_have_the_rows(self):
        rows = self.listing_rows("/")
        self.assertEqual({(icon, text) for icon, text, _, _ in rows},
                         {(loopback.FOLDER, name) for name in ROOT_FOLDERS}
                         | {(None, name) for name in ROOT_FILES})
        rows = self.listing_rows(self.paths["folder"])
        self.assertEqual(rows[0], (loopback.PARENT, "[parent folder]", "/", ""))
        self.assertEqual({(icon, text) for icon, text, _, _ in rows[1:]},
                         {(None, name) for name in published.FOLDER_FILES})

    def test_listing_screenshots_show_links_and_icons(self):
        for path in ("/", self.paths["folder"]):
            with self.subTest(path=path):
                img = self.images[path]
                rows = self.listing_rows(path)
                bands = loopback.link_bands(img)
                # One line of link text per row; without a server signature
                # the footer holds no link.
                self.assertEqual(len(bands), len(rows), bands)
                for index, (icon, text, _, _) in enumerate(rows):
                    top, bottom, left = bands[index]
                    upper = (bands[index - 1][1] + top + 1) // 2 if index else top - 8
                    lower = (bottom + bands[index + 1][0]) // 2 if index + 1 < len(bands) \
                        else bottom + 4
                    box = (0, max(upper, top - 8), left - 1, min(lower, bottom + 4))
                    with self.subTest(row=text):
                        self.check_icon_cell(img, box, icon)


if __name__ == "__main__":
    unittest.main()

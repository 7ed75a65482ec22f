"""A text file that holds markup, as headless Chromium shows it with
standardHttp on: labelled text/plain and not to be sniffed, its script is
shown as text and never run. The same bytes served as a page do run, which
shows that the check can see a script that ran."""

import unittest

from harness import ServerTest
from test_browser import CHROMIUM, run_chromium

# When run, the script adds an element that the text itself cannot make.
SCRIPT = (b"<script>document.documentElement.appendChild(document.createElement('aside'))"
          b".id = 'ran'</script>\nplain caf\xc3\xa9 text\n")


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class TextIsShownAsTextTest(ServerTest):
    config = {"basePath": "www", "standardHttp": True}
    files = {"www/notes.txt": SCRIPT, "www/page.html": SCRIPT}

    def dom(self, name):
        return run_chromium(f"http://127.0.0.1:{self.server.port}/{name}", "--dump-dom").decode()

    def test_script_in_a_text_file_is_not_run(self):
        dom = self.dom("notes.txt")
        self.assertNotIn('id="ran"', dom)
        self.assertNotIn("<script>", dom)
        # The markup is the page's text, escaped; the UTF-8 text is intact.
        self.assertIn("&lt;script&gt;document.documentElement", dom)
        self.assertIn("plain caf\u00e9 text", dom)

    def test_the_same_bytes_as_a_page_run(self):
        dom = self.dom("page.html")
        self.assertIn('<aside id="ran"></aside>', dom)


if __name__ == "__main__":
    unittest.main()

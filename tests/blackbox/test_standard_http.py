"""Standard HTTP (the setting standardHttp) as clients meet it: HEAD, content
types, byte ranges, entity-tags and conditional requests, checked byte for
byte on raw sockets and with curl; and with the setting off, none of it."""

import calendar
import os
import shutil
import subprocess
import time
import unittest

from harness import ServerTest, recv_response, strip_date

CURL = shutil.which("curl")
DATA = bytes((i * 31 + 7) % 256 for i in range(10000))
SCRIPT_TEXT = "<script>document.title = 'ran'</script> caf\u00e9\n".encode()
FILES = {
    "www/data.bin": DATA,
    "www/notes.txt": SCRIPT_TEXT,
    "www/page.html": b"<!doctype html><title>p</title>",
    "www/README": b"no extension",
    "www/empty.txt": b"",
    "www/sub/inner.css": b"a{}",
}
STANDARD = {"basePath": "www", "standardHttp": True}
NOSNIFF = b"x-content-type-options: nosniff\r\n"


def head_fields(response):
    """The header lines of a response as (name, value) pairs, date left out."""
    head = response.partition(b"\r\n\r\n")[0]
    return [tuple(line.split(b": ", 1)) for line in head.split(b"\r\n")[1:]
            if not line.startswith(b"date: ")]


class StandardTest(ServerTest):
    config = STANDARD
    files = FILES

    def request(self, target, fields=b"", method=b"GET"):
        """One request on its own connection; the response up to its length."""
        with self.server.connect() as s:
            s.sendall(method + b" " + target + b" HTTP/1.1\r\nHost: t\r\n" + fields + b"\r\n")
            if method == b"HEAD":
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, data)
                    data += chunk
                return strip_date(data)
            response, rest = recv_response(s)
            self.assertEqual(rest, b"")
            return strip_date(response)

    def etag_of(self, target):
        fields = dict(head_fields(self.request(target)))
        return fields[b"etag"]

    def expect_next_request_line_only(self):
        """Proves that nothing was logged since the last line read: the next
        request's line is the next line."""
        self.request(b"/marker")
        self.server.expect_out(b'IP "127.0.0.1" requested path "marker"\n')


class RangeTest(StandardTest):
    def test_range_fields_get_exact_answers(self):
        etag = self.etag_of(b"/data.bin")
        self.assertRegex(etag, rb'^"[0-9a-f]{16}"$')
        common = (b"content-type: application/octet-stream\r\naccept-ranges: bytes\r\n"
                  b"etag: " + etag + b"\r\n" + NOSNIFF + b"date: DATE\r\n\r\n")

        def partial(first, last):
            return (b"HTTP/1.1 206 Partial Content\r\ncontent-length: %d\r\n"
                    b"content-range: bytes %d-%d/10000\r\n" % (last - first + 1, first, last)
                    + common + DATA[first:last + 1])

        whole = b"HTTP/1.1 200 OK\r\ncontent-length: 10000\r\n" + common + DATA
        unsatisfiable = (b"HTTP/1.1 416 Range Not Satisfiable\r\ncontent-range: bytes */10000\r\n"
                         + NOSNIFF + b"content-length: 0\r\ndate: DATE\r\n\r\n")
        cases = [
            ("valid", b"bytes=0-499", partial(0, 499)),
            ("valid in the middle", b"bytes=5000-5009", partial(5000, 5009)),
            ("last byte", b"bytes=9999-9999", partial(9999, 9999)),
            ("end past the end", b"bytes=9990-20000", partial(9990, 9999)),
            ("open-ended", b"bytes=9000-", partial(9000, 9999)),
            ("suffix", b"bytes=-100", partial(9900, 9999)),
            ("suffix longer than the file", b"bytes=-20000", partial(0, 9999)),
            ("unit in another case", b"Bytes=0-0", partial(0, 0)),
            ("start at the end", b"bytes=10000-", unsatisfiable),
            ("start past the end", b"bytes=20000-20010", unsatisfiable),
            ("empty suffix", b"bytes=-0", unsatisfiable),
            ("start beyond 64 bits", b"bytes=36893488147419103232-", unsatisfiable),
            ("end beyond 64 bits", b"bytes=9998-36893488147419103232", partial(9998, 9999)),
            ("suffix beyond 64 bits", b"bytes=-36893488147419103232", partial(0, 9999)),
            ("reversed", b"bytes=500-499", whole),
            ("several ranges", b"bytes=0-9,20-29", whole),
            ("several ranges, one past the end", b"bytes=0-9,20000-", whole),
            ("other unit", b"lines=0-9", whole),
            ("junk", b"bytes=abc", whole),
            ("no unit", b"0-499", whole),
            ("sign", b"bytes=-+5", whole),
        ]
        for name, value, expected in cases:
            with self.subTest(name, range=value):
                self.assertEqual(self.request(b"/data.bin", b"Range: " + value + b"\r\n"), expected)
        # Two Range lines are no single range.
        self.assertEqual(self.request(b"/data.bin", b"Range: bytes=0-1\r\nRange: bytes=2-3\r\n"), whole)

    def test_head_and_other_routes_ignore_ranges_where_they_do_not_apply(self):
        # Range is defined for GET only: HEAD answers as for the whole file.
        head = self.request(b"/data.bin", b"Range: bytes=0-9\r\n", method=b"HEAD")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\ncontent-length: 10000\r\n"), head)
        # A listing is made afresh each time and has no ranges.
        listing = self.request(b"/", b"Range: bytes=0-9\r\n")
        self.assertTrue(listing.startswith(b"HTTP/1.1 200 OK\r\n"), listing)
        self.assertNotIn(b"accept-ranges", listing)
        # Built-in resources have ranges like files.
        logo = self.request(b"/logo.png", b"Range: bytes=1-3\r\n")
        self.assertTrue(logo.startswith(b"HTTP/1.1 206 Partial Content\r\n"), logo)
        self.assertTrue(logo.endswith(b"\r\n\r\nPNG"), logo[-20:])
        self.assertIn(b"content-range: bytes 1-3/", logo)

    def test_empty_file(self):
        self.assertEqual(self.request(b"/empty.txt", b"Range: bytes=0-\r\n"),
                         b"HTTP/1.1 416 Range Not Satisfiable\r\ncontent-range: bytes */0\r\n"
                         + NOSNIFF + b"content-length: 0\r\ndate: DATE\r\n\r\n")
        # A suffix names no byte of an empty file: it goes out whole.
        whole = self.request(b"/empty.txt", b"Range: bytes=-5\r\n")
        self.assertTrue(whole.startswith(b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n"), whole)


class ContentTypeTest(StandardTest):
    def test_every_answer_carries_its_type_and_no_sniffing(self):
        cases = [
            (b"/notes.txt", b"200", b"text/plain; charset=utf-8"),
            (b"/page.html", b"200", b"text/html; charset=utf-8"),
            (b"/sub/inner.css", b"200", b"text/css; charset=utf-8"),
            (b"/data.bin", b"200", b"application/octet-stream"),
            (b"/README", b"200", b"application/octet-stream"),
            (b"/", b"200", b"text/html; charset=utf-8"),
            (b"/sub", b"200", b"text/html; charset=utf-8"),
            (b"/styles.css", b"200", b"text/css; charset=utf-8"),
            (b"/logo.png", b"200", b"image/png"),
            (b"/favicon.ico", b"200", b"image/png"),
            (b"/6b7a71786a.html", b"200", b"text/html; charset=utf-8"),
            (b"/missing.txt", b"404", b"text/plain; charset=utf-8"),
            (b"/sub/../../x", b"404", b"text/plain; charset=utf-8"),
        ]
        for target, status, content_type in cases:
            with self.subTest(target=target):
                response = self.request(target)
                self.assertEqual(response.split(b" ")[1], status)
                fields = head_fields(response)
                self.assertIn((b"content-type", content_type), fields)
                self.assertIn((b"x-content-type-options", b"nosniff"), fields)
                self.assertEqual([n for n, _ in fields].count(b"content-type"), 1)

    def test_text_file_bytes_are_sent_unchanged(self):
        response = self.request(b"/notes.txt")
        self.assertTrue(response.endswith(b"\r\n\r\n" + SCRIPT_TEXT))

    def test_other_methods_are_refused_with_what_is_allowed(self):
        self.assertEqual(self.request(b"/data.bin", method=b"POST"),
                         b"HTTP/1.1 405 Method Not Allowed\r\nallow: GET, HEAD\r\n"
                         b"content-type: text/plain; charset=utf-8\r\n" + NOSNIFF
                         + b"content-length: 18\r\ndate: DATE\r\n\r\nMethod Not Allowed")
        self.assertEqual(self.request(b"/", method=b"BREW"),
                         b"HTTP/1.1 501 Not Implemented\r\n"
                         b"content-type: text/plain; charset=utf-8\r\n" + NOSNIFF
                         + b"content-length: 15\r\ndate: DATE\r\n\r\nNot Implemented")
        # Refused before the path is looked at: nothing is logged.
        self.expect_next_request_line_only()


class HeadTest(StandardTest):
    def test_head_has_the_fields_of_get_and_the_same_console_lines(self):
        # The folder's paths log two lines each; the built-in ones none.
        for target, lines in ((b"/data.bin", 2), (b"/notes.txt", 2), (b"/empty.txt", 2), (b"/", 2),
                              (b"/sub/", 2), (b"/missing", 2), (b"/styles.css", 0), (b"/logo.png", 0),
                              (b"/favicon.ico", 0), (b"/6b7a71786a.html", 0)):
            with self.subTest(target=target):
                get = self.request(target)
                get_lines = [self.server.next_out() for _ in range(lines)]
                head = self.request(target, method=b"HEAD")
                head_lines = [self.server.next_out() for _ in range(lines)]
                self.assertEqual(head, get.partition(b"\r\n\r\n")[0] + b"\r\n\r\n")
                self.assertEqual(head_lines, get_lines)
                self.expect_next_request_line_only()
                self.server.next_out()

    @unittest.skipUnless(CURL, "curl is not installed")
    def test_curl_head_shows_the_fields_of_get(self):
        url = f"http://127.0.0.1:{self.server.port}/notes.txt"

        def fields(*args):
            out = subprocess.run([CURL, "-s", "--max-time", "30", *args, url], check=True,
                                 capture_output=True).stdout
            return [line for line in out.split(b"\r\n") if line and not line.startswith(b"date: ")]

        head = fields("-I")
        self.assertEqual(head, fields("-s", "-D", "-", "-o", os.devnull))
        self.assertIn(b"content-length: %d" % len(SCRIPT_TEXT), head)
        self.assertIn(b"content-type: text/plain; charset=utf-8", head)
        self.assertIn(b"accept-ranges: bytes", head)


class ConditionalTest(StandardTest):
    def not_modified(self, etag):
        return b"HTTP/1.1 304 Not Modified\r\netag: " + etag + b"\r\n" + NOSNIFF + b"date: DATE\r\n\r\n"

    def test_if_none_match(self):
        etag = self.etag_of(b"/data.bin")
        self.assertEqual(self.request(b"/data.bin", b"If-None-Match: " + etag + b"\r\n"),
                         self.not_modified(etag))
        self.assertEqual(self.request(b"/data.bin", b"If-None-Match: \"x\", W/" + etag + b"\r\n"),
                         self.not_modified(etag))
        self.assertEqual(self.request(b"/data.bin", b"If-None-Match: " + etag + b"\r\n",
                                      method=b"HEAD"), self.not_modified(etag))
        other = self.request(b"/data.bin", b"If-None-Match: \"0000000000000000\"\r\n")
        self.assertTrue(other.startswith(b"HTTP/1.1 200 OK\r\n") and other.endswith(DATA))
        # A listing has no tag, but "*" matches whatever exists.
        listing = self.request(b"/", b"If-None-Match: *\r\n")
        self.assertTrue(listing.startswith(b"HTTP/1.1 304 Not Modified\r\n"), listing)
        # If-Match with another tag: 412, and nothing of the file.
        self.assertEqual(self.request(b"/data.bin", b"If-Match: \"x\"\r\n"),
                         b"HTTP/1.1 412 Precondition Failed\r\n" + NOSNIFF
                         + b"content-length: 0\r\ndate: DATE\r\n\r\n")

    def test_if_range(self):
        etag = self.etag_of(b"/data.bin")
        part = self.request(b"/data.bin", b"Range: bytes=100-199\r\nIf-Range: " + etag + b"\r\n")
        self.assertTrue(part.startswith(b"HTTP/1.1 206 Partial Content\r\n"), part[:40])
        self.assertTrue(part.endswith(b"\r\n\r\n" + DATA[100:200]))
        for stale in (b'"0000000000000000"', b"W/" + etag, b"Thu, 01 Jan 1970 00:00:00 GMT"):
            with self.subTest(if_range=stale):
                whole = self.request(b"/data.bin", b"Range: bytes=100-199\r\nIf-Range: " + stale + b"\r\n")
                self.assertTrue(whole.startswith(b"HTTP/1.1 200 OK\r\ncontent-length: 10000\r\n"))
                self.assertTrue(whole.endswith(b"\r\n\r\n" + DATA))

    def test_a_changed_file_gets_a_new_tag(self):
        path = self.server.path("www", "data.bin")
        old = self.etag_of(b"/data.bin")
        # Same size, new bytes; the time moves on as a writer's would.
        changed = bytes(reversed(DATA))
        with open(path, "r+b") as f:
            f.write(changed)
        st = os.stat(path)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1))
        new = self.etag_of(b"/data.bin")
        self.assertNotEqual(new, old)
        # The client's copy is stale: the new file whole, not a part of it.
        fresh = self.request(b"/data.bin", b"If-None-Match: " + old + b"\r\n")
        self.assertTrue(fresh.startswith(b"HTTP/1.1 200 OK\r\n") and fresh.endswith(changed))
        resumed = self.request(b"/data.bin", b"Range: bytes=5000-\r\nIf-Range: " + old + b"\r\n")
        self.assertTrue(resumed.startswith(b"HTTP/1.1 200 OK\r\ncontent-length: 10000\r\n"))
        self.assertTrue(resumed.endswith(changed))
        self.assertEqual(self.request(b"/data.bin", b"If-None-Match: " + new + b"\r\n"),
                         self.not_modified(new))

    def test_tags_leak_no_time_and_change_with_each_start(self):
        # With showLastModified off, no answer shows a time but its date.
        response = self.request(b"/data.bin", b"If-Modified-Since: Thu, 01 Jan 2099 00:00:00 GMT\r\n")
        self.assertTrue(response.startswith(b"HTTP/1.1 200 OK\r\n"), response[:40])
        self.assertNotIn(b"last-modified", response.lower())
        etag = self.etag_of(b"/data.bin")
        self.server.stop()
        self.server = type(self.server)(config=self.config, files=self.files).start()
        self.assertNotEqual(self.etag_of(b"/data.bin"), etag)


class LastModifiedTest(StandardTest):
    config = dict(STANDARD, showLastModified=True)

    def test_dates_when_times_are_shown(self):
        path = self.server.path("www", "data.bin")
        os.utime(path, (784111777, 784111777))  # Sun, 06 Nov 1994 08:49:37 GMT
        fields = dict(head_fields(self.request(b"/data.bin")))
        self.assertEqual(fields[b"last-modified"], b"Sun, 06 Nov 1994 08:49:37 GMT")
        for since, status in ((b"Sun, 06 Nov 1994 08:49:37 GMT", b"304"),
                              (b"Sunday, 06-Nov-94 08:49:38 GMT", b"304"),
                              (b"Sun Nov  6 08:49:36 1994", b"200"),
                              (b"not a date", b"200")):
            with self.subTest(since=since):
                response = self.request(b"/data.bin", b"If-Modified-Since: " + since + b"\r\n")
                self.assertEqual(response.split(b" ")[1], status)
        # If-None-Match decides when both are sent.
        response = self.request(b"/data.bin", b"If-None-Match: \"x\"\r\n"
                                b"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n")
        self.assertEqual(response.split(b" ")[1], b"200")
        self.assertEqual(self.request(b"/data.bin", b"If-Unmodified-Since: Sat, 05 Nov 1994 00:00:00 GMT\r\n")
                         .split(b" ")[1], b"412")

    def test_a_time_in_the_future_is_shown_as_the_date(self):
        path = self.server.path("www", "data.bin")
        future = int(time.time()) + 10 * 365 * 86400
        os.utime(path, (future, future))
        before = int(time.time())
        fields = dict(head_fields(self.request(b"/data.bin")))
        shown = calendar.timegm(time.strptime(fields[b"last-modified"].decode(),
                                              "%a, %d %b %Y %H:%M:%S GMT"))
        # The date of the answer, which lies between these two.
        self.assertGreaterEqual(shown, before - 2)
        self.assertLessEqual(shown, int(time.time()))


class SettingOffTest(ServerTest):
    files = FILES

    def test_nothing_of_it_without_the_setting(self):
        with self.server.connect() as s:
            s.sendall(b"GET /data.bin HTTP/1.1\r\nRange: bytes=0-9\r\nIf-None-Match: *\r\n\r\n")
            response, _ = recv_response(s)
        self.assertEqual(strip_date(response),
                         b"HTTP/1.1 200 OK\r\ncontent-length: 10000\r\ndate: DATE\r\n\r\n" + DATA)
        with self.server.connect() as s:
            s.sendall(b"HEAD /data.bin HTTP/1.1\r\n\r\n")
            data = s.recv(65536)
        self.assertEqual(strip_date(data),
                         b"HTTP/1.1 404 Not Found\r\ncontent-length: 9\r\ndate: DATE\r\n\r\n")


if __name__ == "__main__":
    unittest.main()

"""Request handling as a client and the console see it: the route table,
path decoding and trimming, containment in the served folder, listing pages,
file answers and the built-in resources.

Every test starts its own server on a fresh working directory, compares the
answers byte for byte (dates normalised) and then checks the exact console
lines of its requests: a marker request on the general route closes standard
output, and with debug on a request for /no_file.html closes standard error,
so no fixed waiting is needed to know that nothing else was written."""

import html
import os
import re
import socket
import unittest

from harness import (BINARY, Server, become_nobody, free_port, ipv6_available, recv_response,
                     strip_date)

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

NOT_FOUND = b"HTTP/1.1 404 Not Found\r\ncontent-length: 9\r\ndate: DATE\r\n\r\nNot Found"
FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\ncontent-length: 9\r\ndate: DATE\r\n\r\nForbidden"
MISSING = b"Error: Path does not exist. No such file or directory (os error 2)\n"
TRAVERSAL = b"Error: Path traversal detected.\n"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
END_MARKER = b"zz-end-of-test"


def logged(text):
    """A path as console lines show it, for paths whose only bytes to escape
    are quotes and backslashes."""
    return text.replace("\\", "\\x5c").replace('"', "\\x22")


def ok(body):
    return b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\ndate: DATE\r\n\r\n" % len(body) + body


def open_error(name):
    return [b"ERROR: Unable to open file " + name + b".\n",
            b"No such file or directory (os error 2)\n"]


def builtin(name):
    with open(os.path.join(REPO, "resources", name), "rb") as f:
        return f.read()


def pattern(size):
    return bytes((i * 7 + size) % 251 for i in range(size))



def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content if isinstance(content, bytes) else content.encode())


def escape(text):
    return "".join({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"}.get(c, c)
                   for c in text)


def browser_target(href):
    """The request target a browser sends for an href taken from a page: the
    fragment is cut off and the bytes of the WHATWG path percent-encode set are
    encoded; "%" itself is left alone, which is why the page must encode it."""
    href = href.split("#", 1)[0]
    out = bytearray()
    for byte in href.encode():
        if byte <= 0x20 or byte >= 0x7F or byte in b'"<>`{}':
            out += b"%%%02X" % byte
        else:
            out.append(byte)
    return bytes(out)


# The served folder of most tests. Every file holds text naming it, so a
# wrong file can never pass for the right one.
NAMES = ["%41", "A", "a?b", "a", "c#d", "c", "<", '"', "'", "&", "50%", "sp ace", "\u00fc"]


def build_tree(cwd):
    www = os.path.join(cwd, "www")
    for rel in ["notes.txt", "hidden", ".hidden", "ABC", "100%", "a%zz", "a%4g", "7%4", "x+y",
                "x y", "styles.css", "dummy.htm", "resources/styles.css", "a/inner.txt",
                "sub/.hidden", "sub/file.txt", "docs/old/readme.txt"]:
        write(os.path.join(www, rel), f"www/{rel}\n")
    for name in NAMES:
        write(os.path.join(www, "names", name), f"names/{name}\n")
    write(os.path.join(www, "names", "h#s%?", "in?x"), "names/h#s%?/in?x\n")
    write(os.path.join(www, "names", "h#s%?", "%2F"), "names/h#s%?/%2F\n")
    write(os.path.join(www, "empty"), b"")
    for size in [1, 4095, 4096, 4097, 10000]:
        write(os.path.join(www, "blobs", f"n{size}"), pattern(size))
    write(os.path.join(cwd, "outside.txt"), "outside.txt\n")
    write(os.path.join(cwd, "www2", "x.txt"), "www2/x.txt\n")
    for link, target in [("link-in", "notes.txt"), ("link-out", "../outside.txt"),
                         ("chain-1", "chain-2"), ("chain-2", "../www2/x.txt"),
                         ("dir-in", "docs"), ("dir-out", "../www2"), ("broken", "no-such-target")]:
        os.symlink(target, os.path.join(www, link))


class RequestTestCase(unittest.TestCase):
    def setUp(self):
        if not BINARY:
            self.skipTest("TARNWICK_BIN is not set")

    def serve(self, build=build_tree, config=None, ipv6=False, env=None):
        cfg = {"basePath": "www", "debug": True}
        cfg.update(config or {})
        self.host, self.family, self.ip = "127.0.0.1", socket.AF_INET, b"127.0.0.1"
        port = None
        if ipv6:
            self.host, self.family, self.ip = "::1", socket.AF_INET6, b"::1"
            port = free_port(socket.AF_INET6, "::1")
            cfg["bindAddress"] = f"[::1]:{port}"
        self.server = Server(config=cfg, port=port, env=env)
        self.addCleanup(self.server.stop)
        self.debug = cfg["debug"]
        build(self.server.cwd)
        self.server.start()
        self.www = os.path.realpath(self.server.path("www")).encode()
        return self.server

    def request(self, target, method=b"GET", head=b"", body=b""):
        if isinstance(target, str):
            target = target.encode()
        return (method + b" " + target + b" HTTP/1.1\r\nHost: localhost\r\n" + head + b"\r\n"
                + body)

    def ask(self, target, **kwargs):
        """One request on a fresh connection; the answer with its date normalised."""
        with self.server.connect(self.host, self.family) as s:
            s.sendall(self.request(target, **kwargs))
            response, rest = recv_response(s)
            self.assertEqual(rest, b"", "bytes after the framed body")
        return strip_date(response)

    def requested(self, rel):
        if isinstance(rel, str):
            rel = rel.encode()
        return b'IP "' + self.ip + b'" requested path "' + rel + b'"\n'

    def full(self, rel=""):
        return b"Full path: " + self.www + (b"/" + rel.encode() if rel else b"") + b"\n"

    def served(self, rel):
        with open(os.path.join(self.www.decode(), rel), "rb") as f:
            return f.read()

    def check(self, target, expected, out=(), err=()):
        """One request: its answer and exactly its console lines. The lines are
        read first, so a wrong answer cannot leave them to the next check."""
        response = self.ask(target)
        self.console(out, err)
        self.assertEqual(response, expected)

    def console(self, out=(), err=()):
        """Asserts that the requests so far wrote exactly these lines."""
        self.assertEqual(self.ask(b"/" + END_MARKER), NOT_FOUND)
        tail = [self.requested(END_MARKER), MISSING]
        self.assertEqual(read_until(self.server.next_out, tail, 1), list(out), "standard output")
        if self.debug:
            self.assertEqual(self.ask(b"/no_file.html"), NOT_FOUND)
            tail = open_error(b"this_file_should_not_exist.html")
            times = 1 + sum(1 for i in range(len(err)) if list(err[i:i + len(tail)]) == tail)
            self.assertEqual(read_until(self.server.next_err, tail, times), list(err),
                             "standard error")
        else:
            self.assertEqual(list(err), [])
            self.server.expect_quiet(self.host, self.family)


def read_until(next_line, tail, times):
    """Lines up to the `times`-th occurrence of `tail`, without that last one."""
    lines, seen = [], 0
    while seen < times:
        line = next_line()
        if line is None:
            raise AssertionError(f"stream ended after {lines!r}")
        lines.append(line)
        if lines[-len(tail):] == tail:
            seen += 1
    return lines[:-len(tail)]


class RouteTableTest(RequestTestCase):
    def test_builtin_paths_answer_from_memory_without_a_line(self):
        self.serve()
        styles, logo, manual = builtin("styles.css"), builtin("logo.png"), builtin("manual.html")
        self.assertTrue(logo.startswith(PNG_SIGNATURE))
        for target, body in [("/styles.css", styles), ("/styles.css?v=2", styles),
                             ("/logo.png", logo), ("/favicon.ico", logo),
                             ("/6b7a71786a.html", manual),
                             (f"http://localhost:{self.server.port}/styles.css", styles)]:
            with self.subTest(target=target):
                # Exact bytes: the only program-set header would be content-length,
                # so a content type or any other header fails here.
                self.assertEqual(self.ask(target), ok(body))
        self.console()

    def test_lookalikes_of_fixed_paths_take_the_general_route(self):
        self.serve()
        for target, rel, location in [
            ("/styles%2Ecss", "styles.css", "styles.css"),
            ("/styles.css/", "styles.css", "styles.css"),
            ("/resources/styles.css", "resources/styles.css", "resources/styles.css"),
            ("/Styles.css", "Styles.css", None),
            ("/LOGO.PNG", "LOGO.PNG", None),
            ("/6b7a71786a.htm", "6b7a71786a.htm", None),
        ]:
            with self.subTest(target=target):
                if location:
                    self.check(target, ok(self.served(location)),
                               [self.requested(rel), self.full(location)])
                else:
                    self.check(target, NOT_FOUND, [self.requested(rel), MISSING])

    def test_debug_routes_open_names_in_the_working_directory(self):
        self.serve()
        for target, name in [("/dummy.html", b"dummy.htm"), ("/dummy.htm", b"dummy.htm"),
                             ("/no_file.html", b"this_file_should_not_exist.html")]:
            with self.subTest(target=target):
                self.check(target, NOT_FOUND, err=open_error(name))
        # The served folder's own dummy.htm is not the one these routes mean.
        write(self.server.path("dummy.htm"), "working directory dummy\n")
        for target in ["/dummy.html", "/dummy.htm", "/dummy.htm?x"]:
            with self.subTest(target=target, present=True):
                self.assertEqual(self.ask(target), ok(b"working directory dummy\n"))
        self.console()

    def test_debug_paths_take_the_general_route_when_debug_is_off(self):
        def build(cwd):
            build_tree(cwd)
            write(os.path.join(cwd, "dummy.htm"), "working directory dummy\n")
        self.serve(build, {"debug": False})
        self.assertEqual(self.ask("/dummy.html"), NOT_FOUND)
        self.assertEqual(self.ask("/dummy.htm"), ok(b"www/dummy.htm\n"))
        self.assertEqual(self.ask("/no_file.html"), NOT_FOUND)
        self.assertEqual(self.ask("/styles.css"), ok(builtin("styles.css")))
        self.console([self.requested("dummy.html"), MISSING,
                      self.requested("dummy.htm"), self.full("dummy.htm"),
                      self.requested("no_file.html"), MISSING])

    def test_fixed_names_that_are_not_regular_files(self):
        def build(cwd):
            build_tree(cwd)
            os.makedirs(os.path.join(cwd, "resources", "styles.css"))
            os.mkfifo(os.path.join(cwd, "dummy.htm"))
        # One worker thread: a FIFO that waited on it would stall every client.
        self.serve(build, env={"TARNWICK_WORKER_THREADS": "1"})
        # A folder does not open as a file: the built-in copy, or the open error.
        self.assertEqual(self.ask("/styles.css"), ok(builtin("styles.css")))
        with self.server.connect() as waiting:
            waiting.sendall(self.request("/dummy.html"))
            # The FIFO has no writer yet; other clients are served meanwhile.
            self.assertEqual(self.ask("/notes.txt"), ok(b"www/notes.txt\n"))
            fifo = os.open(self.server.path("dummy.htm"), os.O_WRONLY)
            os.close(fifo)
            self.assertEqual(strip_date(recv_response(waiting)[0]), ok(b""))
        os.remove(self.server.path("dummy.htm"))
        os.makedirs(self.server.path("dummy.htm"))
        self.assertEqual(self.ask("/dummy.html"), NOT_FOUND)
        self.console([self.requested("notes.txt"), self.full("notes.txt")],
                     [b"ERROR: Unable to open file dummy.htm.\n", b"Is a directory (os error 21)\n"])

    def test_working_directory_resource_replaces_the_builtin(self):
        def build(cwd):
            build_tree(cwd)
            write(os.path.join(cwd, "resources", "styles.css"), "body { color: red }\n")
        self.serve(build)
        for target in ["/styles.css", "/styles.css?v=2"]:
            with self.subTest(target=target):
                self.assertEqual(self.ask(target),
                                 b"HTTP/1.1 200 OK\r\ncontent-length: 20\r\ndate: DATE\r\n\r\n"
                                 b"body { color: red }\n")
        # The other resources keep their built-in copies.
        self.assertEqual(self.ask("/favicon.ico"), ok(builtin("logo.png")))
        # A changed file is read again for every request.
        write(self.server.path("resources", "styles.css"), "")
        self.assertEqual(self.ask("/styles.css"), ok(b""))
        os.remove(self.server.path("resources", "styles.css"))
        self.assertEqual(self.ask("/styles.css"), ok(builtin("styles.css")))
        self.console()

    def test_methods_other_than_get_are_refused_without_a_line(self):
        self.serve()
        for method, target, body in [(b"POST", "/styles.css", b"a=1"), (b"PUT", "/notes.txt", b"x"),
                                     (b"DELETE", "/notes.txt", b""), (b"OPTIONS", "/", b""),
                                     (b"POST", "/no_file.html", b""), (b"get", "/notes.txt", b""),
                                     (b"BREW", "/a/../../outside.txt", b"")]:
            with self.subTest(method=method, target=target):
                head = b"Content-Length: %d\r\n" % len(body) if body else b""
                self.assertEqual(self.ask(target, method=method, head=head, body=body), NOT_FOUND)
        self.console()

    def test_head_is_refused_with_a_head_only(self):
        self.serve()
        with self.server.connect() as s:
            for target in ["/", "/styles.css", "/no_file.html", "/notes.txt"]:
                s.sendall(self.request(target, method=b"HEAD"))
                data = b""
                while not data.endswith(b"\r\n\r\n"):
                    chunk = s.recv(1)
                    self.assertNotEqual(chunk, b"", data)
                    data += chunk
                self.assertEqual(strip_date(data), b"HTTP/1.1 404 Not Found\r\n"
                                 b"content-length: 9\r\ndate: DATE\r\n\r\n", target)
            # No body bytes may follow: the next answer on this connection
            # must begin right away.
            s.sendall(self.request("/notes.txt"))
            response, rest = recv_response(s)
        self.assertEqual(strip_date(response), ok(b"www/notes.txt\n"))
        self.assertEqual(rest, b"")
        self.console([self.requested("notes.txt"), self.full("notes.txt")])

    def test_get_with_a_body_is_served_and_the_body_skipped(self):
        self.serve()
        with self.server.connect() as s:
            s.sendall(self.request("/notes.txt", head=b"Content-Length: 14\r\n",
                                   body=b"GET /ABC HTTP/"))
            first, rest = recv_response(s)
            self.assertEqual(rest, b"")
            s.sendall(self.request("/ABC"))
            second, rest = recv_response(s)
        self.assertEqual(strip_date(first), ok(b"www/notes.txt\n"))
        self.assertEqual(strip_date(second), ok(b"www/ABC\n"))
        self.console([self.requested("notes.txt"), self.full("notes.txt"),
                      self.requested("ABC"), self.full("ABC")])


class PathTest(RequestTestCase):
    def test_decoding_and_trimming(self):
        self.serve()
        # target, relative path as logged, location served (relative to www)
        cases = [
            ("/", "", ""),
            ("/?x=1", "", ""),
            ("/..", "", ""),
            ("http://localhost", "", ""),
            ("/sub/", "sub", "sub"),
            ("/sub", "sub", "sub"),
            ("/sub//", "sub", "sub"),
            ("/../notes.txt", "notes.txt", "notes.txt"),
            ("/./notes.txt", "notes.txt", "notes.txt"),
            ("//.././/notes.txt", "notes.txt", "notes.txt"),
            ("/%2e%2E/notes.txt", "notes.txt", "notes.txt"),
            ("/..%2f..%2fnotes.txt", "notes.txt", "notes.txt"),
            ("/notes.txt?x=%ff", "notes.txt", "notes.txt"),
            ("/notes.txt/", "notes.txt", "notes.txt"),
            ("/.hidden", "hidden", "hidden"),
            ("/sub/.hidden", "sub/.hidden", "sub/.hidden"),
            ("/sub/./file.txt", "sub/./file.txt", "sub/file.txt"),
            ("/docs/old/../../notes.txt", "docs/old/../../notes.txt", "notes.txt"),
            ("/%41BC", "ABC", "ABC"),
            ("/%41%42%43", "ABC", "ABC"),
            ("/100%", "100%", "100%"),
            ("/100%25", "100%", "100%"),
            ("/a%zz", "a%zz", "a%zz"),
            ("/a%4g", "a%4g", "a%4g"),
            ("/7%4", "7%4", "7%4"),
            ("/x+y", "x+y", "x+y"),
            ("/x%20y", "x y", "x y"),
            ("/names/%C3%BC", "names/\u00fc", "names/\u00fc"),
            ("/names/%c3%bc", "names/\u00fc", "names/\u00fc"),
            ("/names/a%3Fb", "names/a?b", "names/a?b"),
            ("/names/c%23d", "names/c#d", "names/c#d"),
            ("http://localhost/notes.txt", "notes.txt", "notes.txt"),
        ]
        for target, rel, location in cases:
            with self.subTest(target=target):
                lines = [self.requested(rel), self.full(location)]
                if location in ("", "sub"):
                    response = self.ask(target)
                    self.console(lines)
                    title = b"<title>Directory listing of /" + location.encode() + b"</title>"
                    self.assertTrue(response.startswith(b"HTTP/1.1 200 OK\r\n"), response[:80])
                    self.assertIn(title, response)
                else:
                    self.check(target, ok(self.served(location)), lines)

    def test_control_characters_are_escaped_in_console_lines(self):
        def build(cwd):
            build_tree(cwd)
            write(os.path.join(cwd, "www", "new\nline"), "www/new\nline\n")
        self.serve(build)
        self.check("/new%0Aline", ok(b"www/new\nline\n"),
                   [self.requested("new\\x0aline"), b"Full path: " + self.www + b"/new\\x0aline\n"])
        # A client cannot end its line early to forge another.
        self.check("/x%0D%0AFull%20path:%20/etc/passwd%1B[2J", NOT_FOUND,
                   [self.requested("x\\x0d\\x0aFull path: /etc/passwd\\x1b[2J"), MISSING])

    def test_controls_and_separators_beyond_ascii_are_escaped_in_console_lines(self):
        self.serve()
        # CSI and NEL (C1 controls) and the line separator, which terminals
        # and log viewers act on, are shown as the bytes they are sent as.
        self.check("/x%C2%9B31mRED%C2%85forged%E2%80%A8line%E2%80%A9", NOT_FOUND,
                   [self.requested("x\\xc2\\x9b31mRED\\xc2\\x85forged\\xe2\\x80\\xa8line\\xe2\\x80\\xa9"),
                    MISSING])

    def test_quotes_backslashes_and_bidi_controls_are_escaped_in_console_lines(self):
        def build(cwd):
            build_tree(cwd)
            write(os.path.join(cwd, "www", 'q"\\x0a\u202eb'), "www/q\n")
        self.serve(build)
        # A quote cannot close the field and forge another, and a backslash
        # in a name cannot pass for an escape.
        self.check("/a%22%20requested%20path%20%22b", NOT_FOUND,
                   [self.requested("a\\x22 requested path \\x22b"), MISSING])
        # The name's own bytes, both lines alike: a quote, a backslash before
        # "x0a", and U+202E, which would show the rest of the line reversed.
        rel = "q\\x22\\x5cx0a\\xe2\\x80\\xaeb"
        self.check("/q%22%5Cx0a%E2%80%AEb", ok(b"www/q\n"),
                   [self.requested(rel), b"Full path: " + self.www + b"/" + rel.encode() + b"\n"])
        for target, shown in [
                ("/%D8%9C%E2%80%8E%E2%80%8F", "\\xd8\\x9c\\xe2\\x80\\x8e\\xe2\\x80\\x8f"),
                ("/%E2%80%AA%E2%80%AD%E2%81%A6%E2%81%A9",
                 "\\xe2\\x80\\xaa\\xe2\\x80\\xad\\xe2\\x81\\xa6\\xe2\\x81\\xa9")]:
            with self.subTest(target=target):
                self.check(target, NOT_FOUND, [self.requested(shown), MISSING])

    def test_paths_that_are_not_utf8_are_looked_up_and_logged_byte_by_byte(self):
        def build(cwd):
            build_tree(cwd)
            write(os.path.join(cwd.encode(), b"www", b"raw\xff\xc3(", b"f\x80.txt"), b"raw file\n")
        self.serve(build)
        for target, rel in [("/%ff", "\\xff"), ("/%C3%28", "\\xc3("), ("/names/%c3", "names/\\xc3"),
                            ("/%c0%af", "\\xc0\\xaf"), ("/%ed%a0%80", "\\xed\\xa0\\x80"),
                            ("/%f4%90%80%80", "\\xf4\\x90\\x80\\x80"),
                            ("/notes.txt%80", "notes.txt\\x80")]:
            with self.subTest(target=target):
                self.check(target, NOT_FOUND, [self.requested(rel), MISSING])
        rel = "raw\\xff\\xc3(/f\\x80.txt"
        self.check("/raw%FF%C3(/f%80.txt", ok(b"raw file\n"),
                   [self.requested(rel), b"Full path: " + self.www + b"/" + rel.encode() + b"\n"])

    def test_paths_that_cannot_be_resolved(self):
        self.serve()
        for target, rel, line in [
            ("/nope", "nope", MISSING),
            ("/nope/../notes.txt", "nope/../notes.txt", MISSING),
            ("/Notes.txt", "Notes.txt", MISSING),
            ("/broken", "broken", MISSING),
            ("/notes.txt/x", "notes.txt/x",
             b"Error: Path does not exist. Not a directory (os error 20)\n"),
            # A NUL byte must not cut the name short to the folder "a"; the
            # line shows it escaped, as the journal would end a line there.
            ("/a%00", "a\\x00", b"Error: Path does not exist. Invalid argument (os error 22)\n"),
        ]:
            with self.subTest(target=target):
                self.check(target, NOT_FOUND, [self.requested(rel), line])

    def test_containment(self):
        self.serve()
        for target, rel in [
            ("/a/../../outside.txt", "a/../../outside.txt"),
            ("/a/%2e%2e/%2e%2e/outside.txt", "a/../../outside.txt"),
            ("/a/../..", "a/../.."),
            ("/link-out", "link-out"),
            ("/chain-1", "chain-1"),
            ("/dir-out", "dir-out"),
            ("/dir-out/x.txt", "dir-out/x.txt"),
            # www2 begins with the served folder's name but is not inside it.
            ("/a/../../www2/x.txt", "a/../../www2/x.txt"),
            ("/a/../../www2", "a/../../www2"),
        ]:
            with self.subTest(target=target):
                self.check(target, FORBIDDEN, [self.requested(rel), TRAVERSAL])
        for target, rel, location in [
            ("/link-in", "link-in", "notes.txt"),
            ("/chain-2/../notes.txt", "chain-2/../notes.txt", None),
            ("/dir-in/old/readme.txt", "dir-in/old/readme.txt", "docs/old/readme.txt"),
            ("/a/../notes.txt", "a/../notes.txt", "notes.txt"),
            ("/a/../../www/notes.txt", "a/../../www/notes.txt", "notes.txt"),
        ]:
            with self.subTest(target=target):
                if location is None:
                    # chain-2 is a link to a file: it cannot be passed through.
                    self.check(target, NOT_FOUND, [
                        self.requested(rel),
                        b"Error: Path does not exist. Not a directory (os error 20)\n"])
                else:
                    self.check(target, ok(self.served(location)),
                               [self.requested(rel), self.full(location)])

    def test_names_with_a_leading_dot_at_the_top_are_missing_by_every_path(self):
        def build(cwd):
            build_tree(cwd)
            write(os.path.join(cwd, "www", ".env"), "www/.env\n")
            write(os.path.join(cwd, "www", ".git", "config"), "www/.git/config\n")
            os.symlink("../.env", os.path.join(cwd, "www", "sub", "env-link"))
            os.symlink("..", os.path.join(cwd, "www", "sub", "up"))
        self.serve(build)
        for target, rel in [
            ("/sub/../.env", "sub/../.env"),
            ("/sub/%2e%2e/.env", "sub/../.env"),
            ("/sub/%2E%2E/%2Eenv", "sub/../.env"),
            ("/sub/../.git/config", "sub/../.git/config"),
            ("/sub/../.git/", "sub/../.git"),
            ("/sub/../.hidden", "sub/../.hidden"),
            ("/sub/env-link", "sub/env-link"),
            ("/sub/up/.env", "sub/up/.env"),
            ("/sub/up/.git", "sub/up/.git"),
        ]:
            with self.subTest(target=target):
                self.check(target, NOT_FOUND, [self.requested(rel), MISSING])
        # Below the top they are served as any name is.
        for target, rel in [("/sub/.hidden", "sub/.hidden"),
                            ("/sub/up/sub/.hidden", "sub/up/sub/.hidden"),
                            ("/a/../sub/.hidden", "a/../sub/.hidden")]:
            with self.subTest(target=target):
                self.check(target, ok(self.served("sub/.hidden")),
                           [self.requested(rel), self.full("sub/.hidden")])
        # The top's listing leaves them out, however the path reaches it.
        for target, rel in [("/", ""), ("/sub/..", "sub/.."), ("/sub/up/", "sub/up")]:
            with self.subTest(target=target):
                response = self.ask(target)
                self.console([self.requested(rel), self.full()])
                self.assertIn(b'notes.txt">notes.txt</a>', response)
                for name in [b".env", b".git", b".hidden"]:
                    self.assertNotIn(b">" + name + b"<", response)
                    self.assertNotIn(b">" + name + b"/<", response)

    def test_traversal_to_an_absent_file_is_missing(self):
        self.serve()
        os.remove(self.server.path("outside.txt"))
        for target, rel in [("/a/../../outside.txt", "a/../../outside.txt"),
                            ("/link-out", "link-out")]:
            with self.subTest(target=target):
                self.check(target, NOT_FOUND, [self.requested(rel), MISSING])

    def test_link_into_the_folder_lists_under_the_requested_name(self):
        self.serve()
        response = self.ask("/dir-in")
        self.assertIn(b"<title>Directory listing of /dir-in</title>", response)
        self.assertIn(b'<a href="/dir-in/old/">old/</a>', response)
        self.console([self.requested("dir-in"), self.full("docs")])

    def test_every_request_is_logged_with_the_address_of_its_connection(self):
        # (name, server on IPv6, client's source address, address shown)
        cases = [("IPv4 source other than the server's", False, "127.0.0.5", b"127.0.0.5")]
        if ipv6_available():
            cases.append(("IPv6", True, "::1", b"::1"))
        for name, ipv6, source, shown in cases:
            with self.subTest(name):
                self.serve(ipv6=ipv6)
                with socket.socket(self.family) as s:
                    s.settimeout(10)
                    s.bind((source, 0))
                    s.connect((self.host, self.server.port))
                    for _ in range(2):
                        s.sendall(self.request("/notes.txt"))
                        response, rest = recv_response(s)
                        self.assertEqual((strip_date(response), rest),
                                         (ok(b"www/notes.txt\n"), b""))
                self.console([b'IP "' + shown + b'" requested path "notes.txt"\n',
                              self.full("notes.txt")] * 2)


class FileResponseTest(RequestTestCase):
    def test_files_arrive_whole_around_the_read_size(self):
        self.serve()
        with self.server.connect() as s:
            for size in [1, 4095, 4096, 4097, 10000]:
                with self.subTest(size=size):
                    s.sendall(self.request(f"/blobs/n{size}"))
                    response, rest = recv_response(s)
                    self.assertEqual(rest, b"")
                    self.assertEqual(strip_date(response), ok(pattern(size)))
        self.console([line for size in [1, 4095, 4096, 4097, 10000]
                      for line in (self.requested(f"blobs/n{size}"), self.full(f"blobs/n{size}"))])

    def test_empty_file_leaves_the_connection_usable(self):
        self.serve()
        with self.server.connect() as s:
            for target, expected in [("/empty", b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n"
                                                b"date: DATE\r\n\r\n"),
                                     ("/empty", ok(b"")), ("/notes.txt", ok(b"www/notes.txt\n"))]:
                s.sendall(self.request(target))
                response, rest = recv_response(s)
                self.assertEqual((strip_date(response), rest), (expected, b""))
        self.console([self.requested("empty"), self.full("empty")] * 2
                     + [self.requested("notes.txt"), self.full("notes.txt")])

    def test_file_changes_between_requests_are_seen(self):
        self.serve()
        self.assertEqual(self.ask("/notes.txt"), ok(b"www/notes.txt\n"))
        write(self.server.path("www", "notes.txt"), "longer than it was before\n")
        self.assertEqual(self.ask("/notes.txt"), ok(b"longer than it was before\n"))
        os.remove(self.server.path("www", "notes.txt"))
        self.assertEqual(self.ask("/notes.txt"), NOT_FOUND)
        self.assertEqual(self.ask("/link-in"), NOT_FOUND)
        self.console([self.requested("notes.txt"), self.full("notes.txt")] * 2
                     + [self.requested("notes.txt"), MISSING, self.requested("link-in"), MISSING])


# The listing tests use a small folder whose whole page is written out here.
FOLDER_ROW = ('<tr><td><i class="iconoir-folder"></i></td><td><a href="{href}">{text}/</a></td>'
              '<td></td><td>{date}</td></tr>')
FILE_ROW = '<tr><td></td><td><a href="{href}">{text}</a></td><td>{size}</td><td>{date}</td></tr>'
PARENT_ROW = ('<tr><td><i class="iconoir-arrow-up"></i></td><td><a href="{href}">[parent folder]</a>'
              '</td><td></td><td></td></tr>')
EPOCH = "01-Jan-1970 00:00"
SPECIAL = "R&D 50% \"<'>\""

# name: (href, link text, long size, short size, mtime, date text); folders have no size.
# Names that begin with "." are not listed at the root: no request reaches them.
ROOT = {
    "a-dir": ("/a-dir/", "a-dir", None, None, 951782400, "29-Feb-2000 00:00"),
    "c-dir": ("/c-dir/", "c-dir", None, None, 1700000000, "14-Nov-2023 22:13"),
    "d-link": ("/d-link/", "d-link", None, None, None, "29-Feb-2000 00:00"),
    "docs": ("/docs/", "docs", None, None, 86399, "01-Jan-1970 23:59"),
    SPECIAL: ("/R&amp;D%2050%25%20%22%3C&#39;%3E%22/", "R&amp;D 50% &quot;&lt;&#39;&gt;&quot;",
              None, None, 60, "01-Jan-1970 00:01"),
    "b.txt": ("/b.txt", "b.txt", "1023 bytes", "1023", 1700000039.9, "14-Nov-2023 22:13"),
    "one": ("/one", "one", "1 bytes", "1", 0, EPOCH),
    "kib": ("/kib", "kib", "1.0 kiB", "1.0K", 1000000000, "09-Sep-2001 01:46"),
    "q.bin": ("/q.bin", "q.bin", "1.2 kiB", "1.2K", 1234567890, "13-Feb-2009 23:31"),
    "big.bin": ("/big.bin", "big.bin", "9.8 kiB", "9.8K", 4102444800, "01-Jan-2100 00:00"),
    "empty": ("/empty", "empty", "0", "0", 59, EPOCH),
    ".profile": ("/.profile", ".profile", "3 bytes", "3", 946684799, "31-Dec-1999 23:59"),
    "broken": ("/broken", "broken", "0", "0", None, EPOCH),
}
SIZES = {"b.txt": 1023, "one": 1, "kib": 1024, "q.bin": 1280, "big.bin": 10000, "empty": 0,
         ".profile": 3}


def build_listing_tree(cwd):
    www = os.path.join(cwd, "www")
    for name, size in SIZES.items():
        write(os.path.join(www, name), pattern(size))
    write(os.path.join(www, "a-dir", "inner.txt"), "inner\n")
    os.makedirs(os.path.join(www, "c-dir"))
    write(os.path.join(www, "docs", "old", "readme.txt"), "read\n")
    os.makedirs(os.path.join(www, "docs", "old", "more"))
    write(os.path.join(www, SPECIAL, "f?"), "f\n")
    os.symlink("a-dir", os.path.join(www, "d-link"))
    os.symlink("nowhere", os.path.join(www, "broken"))
    for name, row in ROOT.items():
        if row[4] is not None:
            os.utime(os.path.join(www, name), (row[4], row[4]), follow_symlinks=False)


def page(rel, rows, footer=""):
    return ("<!DOCTYPE html><html>\n<head>\n<meta charset=\"UTF-8\">\n"
            "<title>Directory listing of /" + rel + "</title>\n"
            "<link rel=\"stylesheet\" href=\"/styles.css\"/>\n</head>\n<body>\n"
            "<h1>Directory listing of /" + rel + "</h1>\n<table>\n"
            "<tr><th></th><th>Name</th><th>Size</th><th>Last Modified</th>\n</tr>\n"
            + "".join(rows) + "\n</table>\n<footer><p>" + footer
            + "</p></footer>\n</body>\n</html>").encode()


class ListingTest(RequestTestCase):
    def root_rows(self, short=False, real_times=False):
        """The rows in the order the folder enumerates: folders first."""
        with os.scandir(self.server.path("www")) as it:
            order = [(e.name, e.is_dir()) for e in it]
        rows = []
        for want_folder in (True, False):
            for name, is_folder in order:
                if is_folder != want_folder or name.startswith("."):
                    continue
                href, text, long_size, short_size, _, date = ROOT[name]
                date = date if real_times else EPOCH
                if is_folder:
                    rows.append(FOLDER_ROW.format(href=href, text=text, date=date))
                else:
                    size = short_size if short else long_size
                    rows.append(FILE_ROW.format(href=href, text=text, size=size, date=date))
        self.assertEqual(sorted(name for name, _ in order), sorted(ROOT))
        return rows

    def test_root_page(self):
        self.serve(build_listing_tree)
        self.check("/", ok(page("", self.root_rows())), [self.requested(""), self.full()])

    def test_short_units_and_real_times(self):
        self.serve(build_listing_tree, {"shortSizeUnits": True, "showLastModified": True})
        self.check("/", ok(page("", self.root_rows(short=True, real_times=True))),
                   [self.requested(""), self.full()])

    def test_sub_folder_pages(self):
        self.serve(build_listing_tree)
        old = page("docs/old", [PARENT_ROW.format(href="/docs/"),
                                FOLDER_ROW.format(href="/docs/old/more/", text="more", date=EPOCH),
                                FILE_ROW.format(href="/docs/old/readme.txt", text="readme.txt",
                                                size="5 bytes", date=EPOCH)])
        empty = page("c-dir", [PARENT_ROW.format(href="/")])
        special = page("R&amp;D 50% &quot;&lt;&#39;&gt;&quot;", [
            PARENT_ROW.format(href="/"),
            FILE_ROW.format(href="/R&amp;D%2050%25%20%22%3C&#39;%3E%22/f%3F", text="f?",
                            size="2 bytes", date=EPOCH)])
        for target, rel, expected in [("/docs/old", "docs/old", old),
                                      ("/docs/old/", "docs/old", old),
                                      ("/c-dir", "c-dir", empty),
                                      ("/R%26D%2050%25%20%22%3C'%3E%22", SPECIAL, special)]:
            with self.subTest(target=target):
                self.check(target, ok(expected),
                           [self.requested(logged(rel)), self.full(logged(rel))])

    def test_signature_footers(self):
        def build(cwd):
            write(os.path.join(cwd, "www", "only"), "")
        rows = [FILE_ROW.format(href="/only", text="only", size="0", date=EPOCH)]
        manual = ' - <a href="/6b7a71786a.html">User manual</a>'
        for setting, footer in [(0, ""), (1, "Tarnwick" + manual),
                                (2, "Tarnwick version 0.5.1" + manual),
                                (255, "Tarnwick version 0.5.1" + manual)]:
            with self.subTest(showServerSignature=setting):
                self.serve(build, {"showServerSignature": setting})
                self.check("/", ok(page("", rows, footer)), [self.requested(""), self.full()])

    def test_names_that_are_not_utf8_show_replacement_characters_and_link_their_bytes(self):
        raw_names = [b"\xff.bin", b"a\xc3(b", b"\xe2\x82"]

        def build(cwd):
            for name in raw_names:
                write(os.path.join(cwd.encode(), b"www", b"raw", name), b"x")
        self.serve(build)
        with os.scandir(self.server.path("www", "raw").encode()) as it:
            order = [e.name for e in it]
        shown = {b"\xff.bin": "\ufffd.bin", b"a\xc3(b": "a\ufffd(b", b"\xe2\x82": "\ufffd"}
        hrefs = {b"\xff.bin": "%FF.bin", b"a\xc3(b": "a%C3(b", b"\xe2\x82": "%E2%82"}
        rows = [PARENT_ROW.format(href="/")] + [
            FILE_ROW.format(href="/raw/" + hrefs[name], text=shown[name], size="1 bytes",
                            date=EPOCH) for name in order]
        self.check("/raw", ok(page("raw", rows)), [self.requested("raw"), self.full("raw")])
        self.check("/raw/a%C3(b", ok(b"x"), [self.requested("raw/a\\xc3(b"),
                                            self.full("raw/a\\xc3(b")])

    def test_a_padded_path_makes_the_page_of_the_plain_one(self):
        # Links come from the folder's names, not from how the request spelled
        # its path: only the title and the heading show the spelling.
        self.serve(build_listing_tree)
        plain = self.ask("/docs/old")
        self.console([self.requested("docs/old"), self.full("docs/old")])
        for target, rel in [("/docs/old/" + "./" * 8000, "docs/old" + "/." * 8000),
                            ("/docs//old/more/../", "docs//old/more/.."),
                            ("/a-dir/../docs/./old", "a-dir/../docs/./old")]:
            with self.subTest(target=target[:40]):
                padded = self.ask(target)
                self.console([self.requested(rel), self.full("docs/old")])
                plain_page = plain.partition(b"\r\n\r\n")[2]
                padded_page = padded.partition(b"\r\n\r\n")[2]
                self.assertEqual(len(padded_page),
                                 len(plain_page) + 2 * (len(rel) - len("docs/old")))
                self.assertEqual(padded_page.replace(rel.encode(), b"docs/old"), plain_page)

    def test_links_to_places_outside_show_nothing_of_their_targets(self):
        def build(cwd):
            build_listing_tree(cwd)
            write(os.path.join(cwd, "outside.txt"), pattern(5000))
            os.makedirs(os.path.join(cwd, "outside-dir"))
            write(os.path.join(cwd, "www", ".env"), pattern(3000))
            for name in ("outside.txt", "outside-dir"):
                os.utime(os.path.join(cwd, name), (1700000000, 1700000000))
            links = os.path.join(cwd, "www", "links")
            os.makedirs(links)
            for name, target in [("file-out", "../../outside.txt"), ("dir-out", "../../outside-dir"),
                                 ("hidden", "../.env"), ("file-in", "../b.txt")]:
                os.symlink(target, os.path.join(links, name))
        self.serve(build, {"showLastModified": True})
        with os.scandir(self.server.path("www", "links")) as it:
            order = [e.name for e in it]
        rows = {"file-out": ("0", EPOCH), "dir-out": ("0", EPOCH), "hidden": ("0", EPOCH),
                "file-in": ("1023 bytes", "14-Nov-2023 22:13")}
        expected = page("links", [PARENT_ROW.format(href="/")] + [
            FILE_ROW.format(href="/links/" + name, text=name, size=rows[name][0],
                            date=rows[name][1]) for name in order])
        self.check("/links", ok(expected), [self.requested("links"), self.full("links")])

    def test_every_link_leads_back_to_the_entry_it_names(self):
        self.serve()
        # Hrefs as they stand in the page source: "%", "?" and "#" are
        # percent-encoded so that a browser keeps them in the path, and so is
        # what a client may drop or rewrite; "&" and "'" are HTML-escaped.
        expected_hrefs = {"%41": "/names/%2541", "a?b": "/names/a%3Fb", "c#d": "/names/c%23d",
                          "<": "/names/%3C", '"': "/names/%22", "'": "/names/&#39;",
                          "&": "/names/&amp;", "50%": "/names/50%25", "sp ace": "/names/sp%20ace",
                          "\u00fc": "/names/\u00fc", "h#s%?": "/names/h%23s%25%3F/"}
        checked = self.follow_links("/names", "names")
        for name, href in expected_hrefs.items():
            self.assertEqual(checked.get(name), href, name)
        self.assertEqual(sorted(checked), sorted(os.listdir(self.server.path("www", "names"))))
        inner = self.follow_links(browser_target("/names/h%23s%25%3F/"), "names/h#s%?")
        self.assertEqual(inner, {"in?x": "/names/h%23s%25%3F/in%3Fx",
                                 "%2F": "/names/h%23s%25%3F/%252F"})

    def follow_links(self, target, rel):
        """Requests every entry link of a listing page back and checks that it
        serves exactly the entry that its link text names."""
        response = self.ask(target)
        self.console([self.requested(rel), self.full(rel)])
        rows = re.findall(r'<tr><td>(<i class="iconoir-(?:folder|arrow-up)"></i>)?</td><td>'
                          r'<a href="([^"]*)">([^<]*)</a></td>', response.decode())
        # The parent row comes first and leads to the listing above.
        (_, parent_href, parent_text), rows = rows[0], rows[1:]
        self.assertEqual(parent_text, "[parent folder]")
        above = rel.rpartition("/")[0]
        answer = self.ask(browser_target(html.unescape(parent_href)))
        self.console([self.requested(above), self.full(above)])
        self.assertIn(f"<title>Directory listing of /{escape(above)}</title>".encode(), answer)
        checked = {}
        for folder, raw_href, raw_text in rows:
            name = html.unescape(raw_text).removesuffix("/" if folder else "")
            with self.subTest(name=name):
                self.assertEqual(bool(folder), raw_text.endswith("/"), raw_text)
                answer = self.ask(browser_target(html.unescape(raw_href)))
                shown = logged(rel + "/" + name)
                self.console([self.requested(shown), self.full(shown)])
                if folder:
                    title = f"<title>Directory listing of /{escape(rel + '/' + name)}</title>"
                    self.assertIn(title.encode(), answer)
                else:
                    self.assertEqual(answer, ok(self.served(rel + "/" + name)))
            checked[name] = raw_href
        return checked


def as_unprivileged_user():
    """Run in the child: a server started by root drops to nobody, so that
    permission bits apply to it."""
    if os.geteuid() == 0:
        become_nobody()


class UnsearchableFolderTest(unittest.TestCase):
    def setUp(self):
        if not BINARY:
            self.skipTest("TARNWICK_BIN is not set")

    def test_entries_without_metadata_are_file_rows_whatever_the_date_setting(self):
        # A folder that may be read but not searched: its names are listed,
        # but no entry's metadata can be read, a sub-folder's included.
        for real_times in (False, True):
            with self.subTest(showLastModified=real_times):
                server = Server(config={"basePath": "www", "showLastModified": real_times},
                                preexec_fn=as_unprivileged_user)
                self.addCleanup(server.stop)
                os.chmod(server.cwd, 0o755)
                locked = server.path("www", "locked")
                os.makedirs(os.path.join(locked, "sub"))
                write(os.path.join(locked, "f"), "12345")
                os.chmod(locked, 0o644)
                server.start()
                with server.connect() as s:
                    s.sendall(b"GET /locked HTTP/1.1\r\nHost: localhost\r\n\r\n")
                    response, _ = recv_response(s)
                rows = [FILE_ROW.format(href="/locked/" + name, text=name, size="0", date=EPOCH)
                        for name in os.listdir(locked)]
                self.assertEqual(response.partition(b"\r\n\r\n")[2],
                                 page("locked", [PARENT_ROW.format(href="/")] + rows))


class UnreadableLocationTest(unittest.TestCase):
    def setUp(self):
        if not BINARY:
            self.skipTest("TARNWICK_BIN is not set")

    def test_locations_found_but_not_opened(self):
        # Each is found inside the served folder, but cannot be read as a
        # file or a folder: what it is decides the answer, reached directly
        # or through a link alike.
        server = Server(config={"basePath": "www", "debug": True},
                        preexec_fn=as_unprivileged_user)
        self.addCleanup(server.stop)
        os.chmod(server.cwd, 0o755)
        www = server.path("www")
        write(os.path.join(www, "private.txt"), "private\n")
        os.chmod(os.path.join(www, "private.txt"), 0)
        os.symlink("private.txt", os.path.join(www, "link-private"))
        write(os.path.join(www, "closed", "f"), "f\n")
        os.chmod(os.path.join(www, "closed"), 0o311)
        os.mkfifo(os.path.join(www, "fifo"))
        with socket.socket(socket.AF_UNIX) as unix:
            unix.bind(os.path.join(www, "sock"))
        server.start()
        real = os.path.realpath(www).encode()
        denied = [b"ERROR: Unable to open file " + real + b"/private.txt.\n",
                  b"Permission denied (os error 13)\n"]
        for target, location, expected, err in [
            ("/private.txt", "private.txt", NOT_FOUND, denied),
            ("/link-private", "private.txt", NOT_FOUND, denied),
            ("/closed", "closed", ok(page("closed", [PARENT_ROW.format(href="/")])), []),
            ("/fifo", "fifo", NOT_FOUND, []),
            ("/sock", "sock", NOT_FOUND, []),
        ]:
            with self.subTest(target=target):
                with server.connect() as s:
                    s.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\n\r\n")
                    response, _ = recv_response(s)
                self.assertEqual(strip_date(response), expected)
                self.assertEqual([server.next_out(), server.next_out()],
                                 [b'IP "127.0.0.1" requested path "' + target[1:].encode() + b'"\n',
                                  b"Full path: " + real + b"/" + location.encode() + b"\n"])
                # The debug route's open error closes what this request wrote.
                with server.connect() as s:
                    s.sendall(b"GET /no_file.html HTTP/1.1\r\n\r\n")
                    self.assertEqual(strip_date(recv_response(s)[0]), NOT_FOUND)
                tail = open_error(b"this_file_should_not_exist.html")
                self.assertEqual(read_until(server.next_err, tail, 1), err)

if __name__ == "__main__":
    unittest.main()

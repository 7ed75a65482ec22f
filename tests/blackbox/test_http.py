"""The HTTP/1.1 connection layer and the accept loop as a client sees them:
exact response bytes, error answers to malformed heads, pipelining, request
bodies, connection life and the console lines that go with each."""

import http.client
import os
import resource
import socket
import struct
import time
import unittest

from harness import (BINARY, Server, ServerTest, recv_all,
                     recv_exact, strip_date)

# Every response of this server ends its head with a date line; strip_date()
# turns its 29-character value into these 4 characters.
DATE_GROWTH = 29 - len(b"DATE")

NOT_FOUND = b"HTTP/1.1 404 Not Found\r\ncontent-length: 9\r\ndate: DATE\r\n\r\nNot Found"
NOT_FOUND_HEAD = b"HTTP/1.1 404 Not Found\r\ncontent-length: 9\r\ndate: DATE\r\n\r\n"
MISSING = b"Error: Path does not exist. No such file or directory (os error 2)\n"

FILE_1234 = bytes((i * 7 + 3) % 256 for i in range(1234))
FILES = {
    "www/a.txt": b"alpha",
    "www/b.txt": b"bravo!!",
    "www/empty.txt": b"",
    "www/f1234.bin": FILE_1234,
    "www/sub/x.txt": b"x",
}


def ok(body, extra=b""):
    """The answer to GET for a file of the served folder."""
    return (b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n" % len(body) + extra
            + b"date: DATE\r\n\r\n" + body)


def error_answer(status):
    return (b"HTTP/1.1 " + status + b"\r\nconnection: close\r\ncontent-length: 0\r\n"
            b"date: DATE\r\n\r\n")


def failed(detail):
    return b"Failed to serve connection: HttpError(" + detail + b")\n"


def wire_length(expected):
    return len(expected) + expected.count(b"date: DATE") * DATE_GROWTH


def set_reset_on_close(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


class HttpTest(ServerTest):
    config = {"basePath": "www"}
    files = FILES

    def connect(self, **kwargs):
        s = self.server.connect(**kwargs)
        s.settimeout(5)
        self.addCleanup(s.close)
        return s

    def expect(self, s, expected):
        """Reads exactly as many bytes as `expected` stands for and compares
        them with dates normalised."""
        self.assertEqual(strip_date(recv_exact(s, wire_length(expected))), expected)

    def expect_closed(self, s):
        self.assertEqual(s.recv(65536), b"", "the server should have closed the connection")

    def expect_usable(self, s):
        """A HEAD request is answered silently, so it proves the connection is
        still open without adding console lines."""
        s.sendall(b"HEAD /probe HTTP/1.1\r\n\r\n")
        self.expect(s, NOT_FOUND_HEAD)

    def expect_request(self, rel, ip=b"127.0.0.1"):
        self.server.expect_out(b'IP "' + ip + b'" requested path "' + rel + b'"\n')

    def expect_missing(self, rel, ip=b"127.0.0.1"):
        self.expect_request(rel, ip)
        self.server.expect_out(MISSING)

    def expect_found(self, rel):
        self.expect_request(rel)
        full = os.path.realpath(self.server.path("www", rel.decode()))
        self.server.expect_out(b"Full path: " + full.encode() + b"\n")

    def expect_quiet(self):
        self.server.expect_quiet()


class ResponseBytesTest(HttpTest):
    def test_not_found_keeps_the_connection_for_the_next_request(self):
        s = self.connect()
        s.sendall(b"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n")
        self.expect(s, NOT_FOUND)
        self.expect_missing(b"missing")
        s.sendall(b"GET /gone HTTP/1.1\r\n\r\n")
        self.expect(s, NOT_FOUND)
        self.expect_missing(b"gone")
        self.expect_quiet()

    def test_head_answer_has_the_get_head_and_no_body(self):
        s = self.connect()
        s.sendall(b"HEAD /missing HTTP/1.1\r\n\r\n")
        self.expect(s, NOT_FOUND_HEAD)
        # The next bytes on the wire belong to the next response.
        s.sendall(b"GET /a.txt HTTP/1.1\r\n\r\n")
        self.expect(s, ok(b"alpha"))
        self.expect_found(b"a.txt")
        self.expect_quiet()

    def test_connection_close_is_answered_and_then_closed(self):
        # A file body is a stream with the handler's content-length, so the
        # connection line follows it; a listing is a complete body, whose
        # length the writer adds after the connection line.
        cases = [
            ("file", b"f1234.bin", b"Connection: close",
             b"HTTP/1.1 200 OK\r\ncontent-length: 1234\r\nconnection: close\r\n"
             b"date: DATE\r\n\r\n" + FILE_1234),
            ("close among other tokens", b"a.txt", b"Connection: Keep-Alive, Close",
             b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\nconnection: close\r\n"
             b"date: DATE\r\n\r\nalpha"),
        ]
        for name, rel, field, expected in cases:
            with self.subTest(name):
                s = self.connect()
                s.sendall(b"GET /" + rel + b" HTTP/1.1\r\n" + field + b"\r\n\r\n")
                self.expect(s, expected)
                self.expect_closed(s)
                self.expect_found(rel)
        self.expect_quiet()

    def test_listing_with_connection_close_puts_connection_first(self):
        s = self.connect()
        s.sendall(b"GET /sub/ HTTP/1.1\r\nconnection: close\r\n\r\n")
        data = recv_all(s)
        head, sep, body = data.partition(b"\r\n\r\n")
        self.assertEqual(sep, b"\r\n\r\n")
        lines = strip_date(head).split(b"\r\n")
        self.assertEqual(lines[:2], [b"HTTP/1.1 200 OK", b"connection: close"])
        self.assertEqual(lines[3:], [b"date: DATE"])
        self.assertEqual(lines[2], b"content-length: %d" % len(body))
        self.assertIn(b'href="/sub/x.txt"', body)
        self.expect_found(b"sub")
        self.expect_quiet()

    def test_http10_keeps_the_connection_only_when_asked(self):
        s = self.connect()
        for _ in range(2):
            s.sendall(b"GET /a.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")
            self.expect(s, b"HTTP/1.0 200 OK\r\ncontent-length: 5\r\nconnection: keep-alive\r\n"
                           b"date: DATE\r\n\r\nalpha")
            self.expect_found(b"a.txt")
        s.sendall(b"GET /a.txt HTTP/1.0\r\n\r\n")
        self.expect(s, b"HTTP/1.0 200 OK\r\ncontent-length: 5\r\ndate: DATE\r\n\r\nalpha")
        self.expect_closed(s)
        self.expect_found(b"a.txt")
        self.expect_quiet()


def many_fields(n):
    return b"".join(b"X-Field-%d: v\r\n" % i for i in range(n))


class ErrorAnswerTest(HttpTest):
    BAD = b"400 Bad Request"

    def test_malformed_heads_get_an_error_answer_and_one_line(self):
        cases = [
            ("two spaces before the target", b"GET  / HTTP/1.1\r\n\r\n", self.BAD, b"Parse(Uri)"),
            ("HTTP/1.2", b"GET / HTTP/1.2\r\n\r\n", self.BAD, b"Parse(Version)"),
            ("HTTP/2.0", b"GET / HTTP/2.0\r\n\r\n", self.BAD, b"Parse(Version)"),
            ("lower-case version", b"GET / http/1.1\r\n\r\n", self.BAD, b"Parse(Version)"),
            ("method not a token", b"GE(T / HTTP/1.1\r\n\r\n", self.BAD, b"Parse(Method)"),
            ("space before the colon", b"GET / HTTP/1.1\r\nHost : x\r\n\r\n",
             self.BAD, b"Parse(Header(Token))"),
            ("field line without colon", b"GET / HTTP/1.1\r\nnocolon\r\n\r\n",
             self.BAD, b"Parse(Header(Token))"),
            ("folded field line", b"GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n",
             self.BAD, b"Parse(Header(Token))"),
            ("raw UTF-8 in the path", b"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", self.BAD, b"Parse(Uri)"),
            ("raw 0x80 in the path", b"GET /a\x80 HTTP/1.1\r\n\r\n", self.BAD, b"Parse(Uri)"),
            ("< in the path", b"GET /a<b HTTP/1.1\r\n\r\n", self.BAD, b"Parse(Uri)"),
            ("> in the path", b"GET /a>b HTTP/1.1\r\n\r\n", self.BAD, b"Parse(Uri)"),
            ("grave accent in the path", b"GET /a`b HTTP/1.1\r\n\r\n", self.BAD, b"Parse(Uri)"),
            ("double quote in the query", b'GET /a?b"c HTTP/1.1\r\n\r\n', self.BAD, b"Parse(Uri)"),
            ("target of 65,535 bytes", b"GET /" + b"a" * 65534 + b" HTTP/1.1\r\n\r\n",
             b"414 URI Too Long", b"Parse(UriTooLong)"),
            ("101 fields", b"GET / HTTP/1.1\r\n" + many_fields(101) + b"\r\n",
             b"431 Request Header Fields Too Large", b"Parse(TooLarge)"),
            ("Content-Length 5 and 6",
             b"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
             self.BAD, b"Parse(Header(ContentLengthInvalid))"),
            ("Content-Length 12abc", b"POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
             self.BAD, b"Parse(Header(ContentLengthInvalid))"),
            ("Content-Length -1", b"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
             self.BAD, b"Parse(Header(ContentLengthInvalid))"),
            ("Content-Length 2^64-1",
             b"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
             b"431 Request Header Fields Too Large", b"Parse(TooLarge)"),
            ("Content-Length 2^64-2",
             b"POST / HTTP/1.1\r\nContent-Length: 18446744073709551614\r\n\r\n",
             b"431 Request Header Fields Too Large", b"Parse(TooLarge)"),
            # The connection's peer version is still HTTP/1.1: no head was accepted.
            ("Transfer-Encoding in HTTP/1.0",
             b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             self.BAD, b"Parse(Header(TransferEncodingUnexpected))"),
            ("Transfer-Encoding gzip", b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
             self.BAD, b"Parse(Header(TransferEncodingInvalid))"),
            ("a later Transfer-Encoding decides",
             b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
             self.BAD, b"Parse(Header(TransferEncodingInvalid))"),
        ]
        for name, request, status, detail in cases:
            with self.subTest(name):
                s = self.connect()
                s.sendall(request)
                self.assertEqual(strip_date(recv_all(s)), error_answer(status))
                self.server.expect_err(failed(detail))
        # A refused head never reaches the dispatcher.
        self.expect_quiet()

    def test_near_misses_are_accepted(self):
        # (name, request, answer, path that the dispatcher logs or None)
        cases = [
            ("target of 65,534 bytes", b"HEAD /" + b"a" * 65533 + b" HTTP/1.1\r\n\r\n",
             NOT_FOUND_HEAD, None),
            ("100 fields", b"HEAD / HTTP/1.1\r\n" + many_fields(100) + b"\r\n",
             NOT_FOUND_HEAD, None),
            ("Content-Length 5 twice",
             b"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
             NOT_FOUND, None),
            ("Transfer-Encoding gzip, chunked",
             b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
             NOT_FOUND, None),
            ("method get is not GET", b"get /a.txt HTTP/1.1\r\n\r\n", NOT_FOUND, None),
            ("percent-encoded UTF-8", b"GET /%C3%A9 HTTP/1.1\r\n\r\n", NOT_FOUND, b"\xc3\xa9"),
            ("percent-encoded < > and grave accent", b"GET /%3C%3e%60 HTTP/1.1\r\n\r\n",
             NOT_FOUND, b"<>`"),
            ("percent-encoded double quote in the query", b"GET /q?b%22c HTTP/1.1\r\n\r\n",
             NOT_FOUND, b"q"),
            ("grave accent in the query", b"GET /q?a`b HTTP/1.1\r\n\r\n", NOT_FOUND, b"q"),
            # Logged with the quotes escaped, so that they cannot end the field.
            ("double quote and braces in the path", b'GET /{"q"} HTTP/1.1\r\n\r\n',
             NOT_FOUND, b'{\\x22q\\x22}'),
        ]
        for name, request, answer, logged in cases:
            with self.subTest(name):
                s = self.connect()
                s.sendall(request)
                self.expect(s, answer)
                if logged is not None:
                    self.expect_missing(logged)
                self.expect_usable(s)
        self.expect_quiet()

    def test_incomplete_head_is_refused_when_the_buffer_limit_is_reached(self):
        limit = 8192 + 100 * 4096
        head = b"HEAD / HTTP/1.1\r\nX-Long: "
        # One byte below the limit, the head is still waited for: when its
        # end comes, it is answered as usual. A refusal while it was
        # incomplete would come first.
        s = self.connect()
        s.sendall(head + b"a" * (limit - 1 - len(head) - 4) + b"\r\n")
        s.sendall(b"\r\n")
        self.expect(s, NOT_FOUND_HEAD)
        # At the limit, it is refused.
        s = self.connect()
        s.sendall(head + b"a" * (limit - len(head)))
        self.assertEqual(strip_date(recv_all(s)),
                         error_answer(b"431 Request Header Fields Too Large"))
        self.server.expect_err(failed(b"Parse(TooLarge)"))
        self.expect_quiet()

    def test_error_answer_after_an_http10_request_is_http10_without_connection(self):
        s = self.connect()
        s.sendall(b"HEAD /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        self.expect(s, b"HTTP/1.0 404 Not Found\r\nconnection: keep-alive\r\ncontent-length: 9\r\n"
                       b"date: DATE\r\n\r\n")
        s.sendall(b"GET /a<b HTTP/1.1\r\n\r\n")
        self.assertEqual(strip_date(recv_all(s)),
                         b"HTTP/1.0 400 Bad Request\r\ncontent-length: 0\r\ndate: DATE\r\n\r\n")
        self.server.expect_err(failed(b"Parse(Uri)"))
        self.expect_quiet()

    def test_http2_preface_gets_nothing(self):
        s = self.connect()
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
        self.assertEqual(recv_all(s), b"")
        self.server.expect_err(failed(b"Parse(VersionH2)"))
        self.expect_quiet()


class PipeliningTest(HttpTest):
    def test_two_requests_in_one_packet_are_answered_in_order(self):
        s = self.connect()
        s.sendall(b"GET /a.txt HTTP/1.1\r\n\r\nGET /b.txt HTTP/1.1\r\n\r\n")
        self.expect(s, ok(b"alpha") + ok(b"bravo!!"))
        self.expect_found(b"a.txt")
        self.expect_found(b"b.txt")
        self.expect_usable(s)
        self.expect_quiet()

    def test_head_sent_one_byte_at_a_time(self):
        s = self.connect()
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        s.setblocking(False)
        # Paced, so that the server reads most bytes on their own. An answer
        # before the head is complete would come before the one expected.
        for i in range(len(request) - 1):
            s.send(request[i:i + 1])
            time.sleep(0.005)
        s.settimeout(5)
        s.sendall(request[-1:])
        self.expect(s, ok(b"alpha"))
        self.expect_found(b"a.txt")
        self.expect_quiet()

    def test_empty_lines_before_the_request_line_are_skipped(self):
        for prefix in [b"\r\n\r\n", b"\n\n\r\n"]:
            with self.subTest(prefix=prefix):
                s = self.connect()
                s.sendall(prefix + b"GET /a.txt HTTP/1.1\r\n\r\n")
                self.expect(s, ok(b"alpha"))
                self.expect_found(b"a.txt")
        self.expect_quiet()


class ConnectionLifeTest(HttpTest):
    def test_connect_and_close_without_a_byte_is_silent(self):
        for _ in range(3):
            self.server.connect().close()
        s = self.connect()
        s.sendall(b"GET /a.txt HTTP/1.1\r\n\r\n")
        self.expect(s, ok(b"alpha"))
        self.expect_found(b"a.txt")
        self.expect_quiet()

    def test_silent_client_stays_open_while_others_are_served(self):
        idle = self.connect()
        other = self.connect()
        other.sendall(b"GET /b.txt HTTP/1.1\r\nConnection: close\r\n\r\n")
        self.assertEqual(strip_date(recv_all(other)),
                         ok(b"bravo!!", b"connection: close\r\n"))
        self.expect_found(b"b.txt")
        idle.sendall(b"GET /a.txt HTTP/1.1\r\n\r\n")
        self.expect(idle, ok(b"alpha"))
        self.expect_found(b"a.txt")
        self.expect_quiet()

    def test_stuck_head_does_not_delay_other_connections(self):
        stuck = self.connect()
        stuck.sendall(b"GET /a.txt HTTP/1.1\r\nHo")
        other = self.connect()
        other.sendall(b"GET /b.txt HTTP/1.1\r\n\r\n")
        self.expect(other, ok(b"bravo!!"))
        self.expect_found(b"b.txt")
        stuck.sendall(b"st: x\r\n\r\n")
        self.expect(stuck, ok(b"alpha"))
        self.expect_found(b"a.txt")
        self.expect_quiet()

    def test_bad_head_does_not_disturb_a_connection_in_progress(self):
        busy = self.connect()
        busy.sendall(b"GET /a.txt HTTP/1.1\r\nHo")
        bad = self.connect()
        bad.sendall(b"GET / HTTP/1.2\r\n\r\n")
        self.assertEqual(strip_date(recv_all(bad)), error_answer(ErrorAnswerTest.BAD))
        self.server.expect_err(failed(b"Parse(Version)"))
        busy.sendall(b"st: x\r\n\r\n")
        self.expect(busy, ok(b"alpha"))
        self.expect_found(b"a.txt")
        self.expect_quiet()

    def test_partial_head_then_end_of_stream(self):
        s = self.connect()
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\n")
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(recv_all(s), b"")
        self.server.expect_err(failed(b"IncompleteMessage"))
        self.expect_quiet()

    def test_complete_request_then_end_of_stream(self):
        # A file answer is produced by opening the file, and a client gone by
        # then gets nothing, cached file or not; an answer that opens no file
        # is ready at once and still goes out.
        # The request and the end of the stream travel in one segment (held
        # back by TCP_CORK until the shutdown), so that the server cannot
        # read the one before the other has arrived.
        for name in [b"a.txt", b"f1234.bin"]:
            with self.subTest(name=name):
                s = self.connect()
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
                s.sendall(b"GET /" + name + b" HTTP/1.1\r\n\r\n")
                s.shutdown(socket.SHUT_WR)
                self.assertEqual(recv_all(s), b"")
                self.expect_found(name)
                self.server.expect_err(failed(b"IncompleteMessage"))
        s = self.connect()
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        s.sendall(b"GET /missing HTTP/1.1\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(strip_date(recv_all(s)), NOT_FOUND)
        self.expect_missing(b"missing")
        self.expect_quiet()

    def test_close_or_reset_after_a_finished_exchange_is_silent(self):
        for reset in [False, True]:
            with self.subTest(reset=reset):
                s = self.server.connect()
                s.sendall(b"GET /a.txt HTTP/1.1\r\n\r\n")
                self.expect(s, ok(b"alpha"))
                if reset:
                    set_reset_on_close(s)
                s.close()
                self.expect_found(b"a.txt")
        self.expect_quiet()


class BodyTest(HttpTest):
    def test_small_body_is_skipped_and_the_connection_reused(self):
        # The body looks like a request: the server must not read it as one.
        body = b"GET /b.txt HTTP/1.1\r\n\r\n"
        s = self.connect()
        s.sendall(b"POST /a.txt HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        self.expect(s, NOT_FOUND)
        s.sendall(b"GET /a.txt HTTP/1.1\r\n\r\n")
        self.expect(s, ok(b"alpha"))
        self.expect_found(b"a.txt")
        self.expect_usable(s)
        self.expect_quiet()

    def test_body_still_arriving_closes_after_the_answer(self):
        s = self.connect()
        s.sendall(b"POST / HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + b"z" * 1000)
        # The head is written before the server learns that the body is
        # unfinished, so it carries no connection field.
        self.expect(s, NOT_FOUND)
        self.expect_closed(s)
        self.expect_quiet()

    def test_chunked_body_then_pipelined_request(self):
        bodies = [
            ("plain", b"5\r\nhello\r\n0\r\n\r\n"),
            ("extension and trailer", b"5;name=value\r\nhello\r\nA\r\n0123456789\r\n0\r\n"
                                      b"X-Trailer: t\r\n\r\n"),
        ]
        for name, body in bodies:
            with self.subTest(name):
                s = self.connect()
                s.sendall(b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + body
                          + b"GET /a.txt HTTP/1.1\r\n\r\n")
                self.expect(s, NOT_FOUND + ok(b"alpha"))
                self.expect_found(b"a.txt")
                self.expect_usable(s)
        self.expect_quiet()

    def test_expect_continue_never_gets_the_interim_answer(self):
        head = b"POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n"
        with self.subTest("body not sent"):
            s = self.connect()
            s.sendall(head)
            self.expect(s, NOT_FOUND)
            self.expect_closed(s)
        with self.subTest("body with the head"):
            s = self.connect()
            s.sendall(head + b"hello")
            self.expect(s, NOT_FOUND)
            self.expect_usable(s)
        self.expect_quiet()


class ClosingTest(HttpTest):
    """How a connection ends after its last answer: the client's bytes that
    are still on their way are taken and dropped, never answered with a
    reset, which could destroy the answer before the client has read it."""

    def test_coding_with_a_length_is_answered_and_then_closed(self):
        # What a proxy in front framed by the length would be a request of
        # its own here: it must never be read as one.
        for fields in [b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
                       b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"]:
            with self.subTest(fields):
                s = self.connect()
                s.sendall(b"POST /a.txt HTTP/1.1\r\n" + fields + b"\r\n0\r\n\r\n"
                          b"GET /a.txt HTTP/1.1\r\n\r\n")
                self.assertEqual(strip_date(recv_all(s)),
                                 NOT_FOUND.replace(b"\r\n", b"\r\nconnection: close\r\n", 1))
        self.expect_quiet()

    def test_body_sent_after_the_answer_is_taken_without_a_reset(self):
        # The answer goes out once the head is in; the client reads all of
        # it, sees the connection closing, and only then sends its body, in
        # two parts. A socket closed with those bytes unread would answer
        # the first part with a reset, and the second send would fail.
        for method, length, rest in [(b"GET /a.txt", 20000, b""),
                                     (b"POST /a.txt", 100, b"GET /a.txt HTTP/1.1\r\n\r\n")]:
            with self.subTest(method=method, length=length):
                s = self.connect()
                s.sendall(method + b" HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % length)
                answer = ok(b"alpha") if method.startswith(b"GET") else NOT_FOUND
                self.expect(s, answer)
                self.expect_closed(s)
                s.sendall(b"x" * (length // 2))
                # Long enough for a reset to come back over the loopback.
                time.sleep(0.1)
                s.sendall(b"x" * (length - length // 2) + rest)
                self.assertEqual(s.recv(100), b"")
                if method.startswith(b"GET"):
                    self.expect_found(b"a.txt")
        self.expect_quiet()

    def test_http_client_with_a_body_it_sends_after_the_head(self):
        # http.client sends the head and the body in two writes and reads
        # the answer only after both.
        for _ in range(20):
            conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=5)
            self.addCleanup(conn.close)
            conn.request("GET", "/a.txt", body=b"x" * 20000)
            response = conn.getresponse()
            self.assertEqual((response.status, response.read()), (200, b"alpha"))
            conn.close()
            self.expect_found(b"a.txt")
        # When the 100-byte body has not arrived with the head, the
        # connection closes after the answer; a request sent on it then
        # meets a plain end of the connection, which clients may retry,
        # never a reset while sending it.
        for _ in range(20):
            conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=5)
            self.addCleanup(conn.close)
            conn.request("POST", "/a.txt", body=b"x" * 100)
            response = conn.getresponse()
            self.assertEqual((response.status, response.read()), (404, b"Not Found"))
            try:
                conn.request("GET", "/a.txt")
                response = conn.getresponse()
            except http.client.RemoteDisconnected:
                pass
            else:
                self.assertEqual((response.status, response.read()), (200, b"alpha"))
                self.expect_found(b"a.txt")
            conn.close()
        self.expect_quiet()

    def test_dropping_ends_after_a_mebibyte_or_two_seconds(self):
        # A client that keeps sending: the socket is closed once about 1 MiB
        # has been dropped, and the rest meets a reset. The kernel buffers on
        # both sides take some megabytes too, far below this bound.
        s = self.connect()
        s.sendall(b"POST / HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n")
        self.expect(s, NOT_FOUND)
        sent, block = 0, b"x" * 65536
        with self.assertRaises((ConnectionResetError, BrokenPipeError)):
            while sent < 256 * 1024 * 1024:
                s.sendall(block)
                sent += len(block)
        # A client that sends nothing more and keeps its side open: a byte
        # sent now and then is dropped until the socket closes, about 2 s
        # after the answer; then it meets a reset.
        s = self.connect()
        s.sendall(b"POST / HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n")
        start = time.monotonic()
        self.expect(s, NOT_FOUND)
        self.expect_closed(s)
        with self.assertRaises((ConnectionResetError, BrokenPipeError)):
            while time.monotonic() - start < 15:
                s.sendall(b"x")
                time.sleep(0.1)
        self.assertGreater(time.monotonic() - start, 1.5)
        self.expect_quiet()


def low_descriptor_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))


@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")
class AcceptLoopTest(unittest.TestCase):
    def test_running_out_of_descriptors_is_reported_and_survived(self):
        server = Server(config={"basePath": "www"}, files=FILES,
                        preexec_fn=low_descriptor_limit).start()
        self.addCleanup(server.stop)
        clients = []
        try:
            for _ in range(100):
                c = socket.create_connection(("127.0.0.1", server.port), timeout=5)
                clients.append(c)
            line = server.next_err(timeout=5)
            self.assertTrue(line.startswith(b"Error: Too many open files (os error 24"), line)
        finally:
            for c in clients:
                c.close()
        # The connections still pending are accepted once descriptors are
        # free again, and end silently: their clients are gone.
        deadline = time.monotonic() + 10
        answer = b""
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
                    s.settimeout(5)
                    s.sendall(b"GET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n")
                    answer = recv_all(s)
            except OSError:
                answer = b""
            if answer:
                break
            time.sleep(0.1)
        self.assertEqual(strip_date(answer), ok(b"alpha", b"connection: close\r\n"))
        self.assertIsNone(server.proc.poll(), "the server ended")
        server.expect_out(b'IP "127.0.0.1" requested path "a.txt"\n')
        server.expect_out(b"Full path: " + os.path.realpath(server.path("www", "a.txt")).encode()
                          + b"\n")
        # Every line so far reports the exhaustion; nothing else went wrong.
        out, err = server.lines_before_marks()
        self.assertEqual(out, [])
        for line in err:
            self.assertTrue(line.startswith(b"Error: Too many open files (os error 24"), line)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Hostile clients against a freshly started Tarnwick, on the loopback
interface only.

Every check starts its own server in a temporary working directory, sends a
bounded number of requests for a bounded time, and prints one figure per
line; a summary table closes the run. The checks:

  smuggling   framing and parsing vectors (Content-Length with
              Transfer-Encoding, obfuscated codings, signed and repeated
              lengths, bare CR, folding, control bytes, chunk sizes and
              extensions), each followed by a pipelined request: the answers
              are the ones the connection layer promises, and no request is
              ever read from inside a body (every request carries its own
              path, and the server's log shows which ones it served)
  sweep       every byte value in a method, a target path, a query, a field
              name and a field value
  traversal   encoded and unencoded ways out of the served folder, symbolic
              links leading out, a served folder that is itself a link: no
              response carries a byte from outside, and each gets the status
              that canonical path containment gives
  idle        many concurrent idle connections while others are served;
              resident memory per connection
  slowloris   slowhttptest (or a built-in slow-head client) while ordinary
              requests go on
  exhaustion  the server under a low descriptor limit, flooded, then drained
  resets      clients that reset mid-download, by the thousand
  shrinkgrow  files that shrink or grow while they are sent
  integrity   concurrent downloads checked by SHA-256

  run.py [--quick] [--bin PATH] [--only CHECK[,CHECK...]]

--quick is the subset that the test suite runs on every build (about ten
seconds); the full run (10,000 idle connections, 1,000 slowhttptest
connections for 20 s, 3,000 resets, 2,000 downloads and a 1 GiB sparse file)
takes about a minute and installs slowhttptest with apt-get when it is
missing. The exit status is 1 when a check finds a failure that is not listed
as a known server bug."""

import argparse
import ctypes
import hashlib
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "blackbox"))
from harness import free_port  # noqa: E402

HOST = "127.0.0.1"

_libc = ctypes.CDLL(None, use_errno=True)
_libc.realpath.restype = ctypes.c_void_p
_libc.realpath.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
_libc.free.argtypes = [ctypes.c_void_p]
PR_SET_PDEATHSIG = 1

# Failures that the checks find in the server and that are not fixed yet:
# (check, case name) -> what goes wrong. A failure listed here is reported as
# a known failure and does not fail the run.
KNOWN_BUGS = {}


# ---------------------------------------------------------------- results --

@dataclass
class Mode:
    """How much of each check one run does."""
    name: str
    sweep_bytes: str            # "all" or "sample"
    traversal_sample: float     # share of the generated traversal corpus
    idle_connections: int
    slow_connections: int
    slow_seconds: float
    exhaustion_cycles: int
    resets: int
    shrink_file_mib: int
    downloads: int
    download_concurrency: int
    sparse_gib: int             # 0: no sparse file


FULL = Mode("full", "all", 1.0, 10000, 1000, 20.0, 5, 3000, 64, 2000, 64, 1)
QUICK = Mode("quick", "sample", 0.08, 1000, 200, 3.0, 2, 200, 16, 200, 16, 0)


class Results:
    """Figures and failures of one run, printed as they come."""

    def __init__(self, out=sys.stdout):
        self.out = out
        self.figures = {}
        self.failures = []      # (check, case, text)
        self.known = []         # (check, case, text, bug)
        self.totals = {"load": [], "faults": [], "bad_inputs": 0, "escapes": 0,
                       "bytes_lost": 0, "bytes_checked": 0}
        self.lock = threading.Lock()

    def figure(self, name, value, unit=""):
        with self.lock:
            self.figures[name] = value
            text = f"{value:.1f}" if isinstance(value, float) else str(value)
            print(f"{name:<44} {text}{' ' + unit if unit else ''}", file=self.out, flush=True)

    def fail(self, check, case, text):
        with self.lock:
            bug = KNOWN_BUGS.get((check, case))
            if bug:
                self.known.append((check, case, text, bug))
                tag = "KNOWN FAILURE"
            else:
                self.failures.append((check, case, text))
                tag = "FAILURE"
            print(f"{tag} [{check}] {case}: {text}", file=self.out, flush=True)

    def add(self, key, n):
        with self.lock:
            self.totals[key] += n


# ----------------------------------------------------------------- server --

class Server:
    """One server process in `root`, its console written to files so a busy
    run never blocks on a full pipe."""

    def __init__(self, binary, root, base_path="www", nofile=None):
        self.binary = binary
        self.root = root
        self.port = free_port()
        self.nofile = nofile
        config = {"basePath": base_path, "bindAddress": f"{HOST}:{self.port}"}
        with open(os.path.join(root, "config.json"), "w") as f:
            json.dump(config, f)
        self.logs = tempfile.mkdtemp(prefix="tarnwick-logs-")
        self.proc = None
        self.killed = False
        self.err_tail = b""
        self._offsets = {"out": 0, "err": 0}
        self._partial = {"out": b"", "err": b""}

    def _in_child(self):
        # The server goes with this process even when it is killed, so a
        # run stopped from outside leaves no server behind.
        _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if self.nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, self.nofile))

    def start(self):
        out = open(os.path.join(self.logs, "out"), "wb")
        err = open(os.path.join(self.logs, "err"), "wb")
        self.proc = subprocess.Popen([self.binary], cwd=self.root, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=err, preexec_fn=self._in_child)
        out.close()
        err.close()
        deadline = time.monotonic() + 20
        seen = []
        while time.monotonic() < deadline:
            seen += self.out_lines()
            if any(l.startswith(b"Serving files from: ") for l in seen):
                return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        raise RuntimeError(f"server did not start: {seen!r} {self.err_lines()!r}")

    def _lines(self, which):
        with open(os.path.join(self.logs, which), "rb") as f:
            f.seek(self._offsets[which])
            data = f.read()
        self._offsets[which] += len(data)
        data = self._partial[which] + data
        lines = data.split(b"\n")
        self._partial[which] = lines.pop()
        return lines

    def out_lines(self):
        """Complete standard-output lines written since the last call."""
        return self._lines("out")

    def err_lines(self):
        """Complete standard-error lines written since the last call."""
        return self._lines("err")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def _err_tail(self):
        try:
            with open(os.path.join(self.logs, "err"), "rb") as f:
                return f.read()[-300:]
        except OSError:
            return self.err_tail

    def death(self):
        """How the server ended by itself, with the end of its standard
        error; empty while it runs or when it was stopped here."""
        if self.proc is None or self.alive() or self.killed:
            return ""
        code = self.proc.returncode
        how = f"killed by signal {-code}" if code < 0 else f"exit status {code}"
        return f"the server ended ({how}); standard error ends with {self._err_tail()!r}"

    def _status(self, key):
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith(key + ":"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def rss_kib(self):
        return self._status("VmRSS")

    def peak_rss_kib(self):
        return self._status("VmHWM")

    def fd_count(self):
        try:
            return len(os.listdir(f"/proc/{self.proc.pid}/fd"))
        except OSError:
            return -1

    def settled_fds(self, timeout=5):
        """The descriptor count once it has stopped changing for a moment."""
        deadline = time.monotonic() + timeout
        n = self.fd_count()
        while time.monotonic() < deadline:
            time.sleep(0.1)
            m = self.fd_count()
            if m == n:
                break
            n = m
        return n

    def wait_fds(self, target, timeout):
        """Waits until the server holds at most `target` descriptors."""
        deadline = time.monotonic() + timeout
        n = self.fd_count()
        while n > target and time.monotonic() < deadline:
            time.sleep(0.05)
            n = self.fd_count()
        return n

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.killed = True
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.err_tail = self._err_tail()
        shutil.rmtree(self.logs, ignore_errors=True)


def sanitized(binary):
    """True for a build with a sanitizer, whose memory figures mean little."""
    with open(binary, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def raise_own_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


# ------------------------------------------------------------ HTTP client --

@dataclass
class Answer:
    status: int
    headers: dict
    body: bytes


def parse_answers(data):
    """Splits bytes from the server into answers framed by content-length.
    Returns the answers and what is left; raises ValueError on bytes that are
    not an answer."""
    answers = []
    while data:
        end = data.find(b"\r\n\r\n")
        if end < 0:
            if data[:7] != b"HTTP/1."[:len(data)]:
                raise ValueError(f"not an answer: {data[:60]!r}")
            break
        lines = data[:end].split(b"\r\n")
        parts = lines[0].split(b" ", 2)
        if len(parts) < 2 or parts[0] not in (b"HTTP/1.1", b"HTTP/1.0") or not parts[1].isdigit():
            raise ValueError(f"bad status line {lines[0][:60]!r}")
        headers = {}
        for line in lines[1:]:
            name, sep, value = line.partition(b": ")
            if not sep:
                raise ValueError(f"bad header line {line[:60]!r}")
            headers.setdefault(name, []).append(value)
        if b"transfer-encoding" in headers:
            raise ValueError("chunked answer")
        length = int(headers.get(b"content-length", [b"0"])[0])
        if len(data) < end + 4 + length:
            break
        answers.append(Answer(int(parts[1]), headers, data[end + 4:end + 4 + length]))
        data = data[end + 4 + length:]
    return answers, data


@dataclass
class Exchange:
    data: bytes = b""
    closed: bool = False        # the server closed (or reset) the connection
    reset: bool = False
    hung: bool = False          # still open when the time was up
    send_error: str = ""


def exchange(port, pieces, timeout=3.0, pause=0.0):
    """Sends `pieces` one after the other on a new connection and reads
    until the server closes it or `timeout` seconds have passed."""
    if isinstance(pieces, bytes):
        pieces = [pieces]
    ex = Exchange()
    deadline = time.monotonic() + timeout
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i, piece in enumerate(pieces):
            try:
                s.sendall(piece)
            except OSError as e:
                ex.send_error = type(e).__name__
                break
            if pause and i + 1 < len(pieces):
                time.sleep(pause)
        chunks = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                ex.hung = True
                break
            s.settimeout(left)
            try:
                b = s.recv(65536)
            except socket.timeout:
                ex.hung = True
                break
            except ConnectionResetError:
                ex.closed = ex.reset = True
                break
            if not b:
                ex.closed = True
                break
            chunks.append(b)
        ex.data = b"".join(chunks)
    return ex


def get_once(port, path, timeout=10.0, version=b"HTTP/1.1"):
    """One GET on a new connection that closes after it; the answer or None."""
    ex = exchange(port, b"GET " + path + b" " + version + b"\r\nConnection: close\r\n\r\n",
                  timeout=timeout)
    try:
        answers, rest = parse_answers(ex.data)
    except ValueError:
        return None
    return answers[0] if len(answers) == 1 and not rest else None


REQUEST_LINE = re.compile(rb'^IP "[^"]*" requested path "(.*)"$')


def logged_paths(lines):
    out = []
    for line in lines:
        m = REQUEST_LINE.match(line)
        if m:
            out.append(m.group(1))
    return out


# ------------------------------------------------- the dispatcher's rules --

def percent_decode(path):
    out = bytearray()
    i = 0
    hexdigits = b"0123456789abcdefABCDEF"
    while i < len(path):
        c = path[i]
        if c == 0x25 and i + 2 < len(path) and path[i + 1] in hexdigits and path[i + 2] in hexdigits:
            out.append(int(path[i + 1:i + 3], 16))
            i += 3
            continue
        out.append(c)
        i += 1
    return bytes(out)


def relative_path(request_path):
    """The relative path that the general route logs for a request path, or
    None when the decoded path is not UTF-8 (answered 404 without a line)."""
    decoded = percent_decode(request_path)
    try:
        decoded.decode("utf-8")
    except UnicodeDecodeError:
        return None
    return decoded.lstrip(b"./").rstrip(b"/")


# Characters that a console line shows as the \x escapes of their UTF-8
# bytes: the controls, the line and paragraph separators, the bidirectional
# controls, and the quote and backslash that could forge a field or an escape.
ESCAPED_IN_LOG = ({chr(c) for c in range(0x20)} | {chr(c) for c in range(0x7F, 0xA0)}
                  | {'"', "\\", "\u2028", "\u2029", "\u061c", "\u200e", "\u200f"}
                  | {chr(c) for c in range(0x202A, 0x202F)}
                  | {chr(c) for c in range(0x2066, 0x206A)})


def logged_path(request_path):
    """The relative path as the request line shows it, or None."""
    rel = relative_path(request_path)
    if rel is None:
        return None
    return b"".join("".join("\\x%02x" % b for b in ch.encode()).encode() if ch in ESCAPED_IN_LOG
                    else ch.encode() for ch in rel.decode("utf-8"))


def target_path(target):
    """The request path that the connection layer hands on for a target."""
    m = re.match(rb"^[A-Za-z0-9+\-.~]{1,64}://([^/?#]*)(.*)$", target)
    if m:
        path = re.split(rb"[?#]", m.group(2), maxsplit=1)[0]
        return path or b"/"
    if target.startswith(b"/"):
        return re.split(rb"[?#]", target, maxsplit=1)[0]
    if target == b"*":
        return b"*"
    return b"/"




def canonical(path):
    """The platform's canonical path (realpath(3)), or None."""
    if b"\0" in path:
        return None
    p = _libc.realpath(path, None)
    if not p:
        return None
    try:
        return ctypes.string_at(p)
    finally:
        _libc.free(p)


BUILTIN_PATHS = {b"/6b7a71786a.html", b"/favicon.ico", b"/logo.png", b"/styles.css"}


def expected_outcome(base, target):
    """What the dispatcher answers for a GET of `target`: ("file", path),
    ("folder", path), ("403",), ("404",) or ("builtin",)."""
    path = target_path(target)
    if path in BUILTIN_PATHS:
        return ("builtin",)
    rel = relative_path(path)
    if rel is None or b"\0" in rel:
        return ("404",)
    base_c = canonical(base)
    joined = base + (b"" if base.endswith(b"/") else b"/") + rel
    full = canonical(joined)
    if base_c is None or full is None:
        return ("404",)
    inside = full == base_c or full.startswith(base_c.rstrip(b"/") + b"/")
    if not inside:
        return ("403",)
    # A name at the top of the served folder that begins with a dot is
    # missing, by whatever path it was reached.
    if full[len(base_c.rstrip(b"/")) + 1:].startswith(b"."):
        return ("404",)
    if os.path.isfile(full):
        return ("file", full)
    if os.path.isdir(full):
        return ("folder", full)
    return ("404",)


# -------------------------------------------------------------- smuggling --

@dataclass
class Outcome:
    statuses: list
    paths: list
    closes: object = True       # True, False or None (either)
    label: str = ""


@dataclass
class Vector:
    name: str
    build: object               # (F, A, I) -> bytes or list of pieces
    expect: list                # outcome names, any of which is right
    pause: float = 0.0
    timeout: float = 3.0        # how long to wait for the server to close


@dataclass
class Case:
    name: str
    pieces: object
    outcomes: list
    pause: float
    paths: tuple                # F, A, I
    timeout: float = 3.0


def head(first, fields=(), tail=b"", method=b"GET", version=b"HTTP/1.1"):
    lines = [method + b" " + first + b" " + version]
    lines += list(fields)
    return b"\r\n".join(lines) + b"\r\n\r\n" + tail


def chunk(data, ext=b""):
    return b"%x%s\r\n%s\r\n" % (len(data), ext, data)


LAST = b"0\r\n\r\n"


def smuggling_vectors():
    """Each vector sends a first request (path F), maybe a body that holds a
    whole request of its own (I, which must never be served), and then a
    pipelined request (A, with Connection: close)."""
    V = Vector
    te = b"Transfer-Encoding: chunked"
    cl = lambda n: b"Content-Length: %d" % n  # noqa: E731
    vs = []

    # Content-Length and Transfer-Encoding together: the coding decides
    # (RFC 9112 section 6.3), whatever the length says and in either order,
    # and the connection ends after the answer (section 6.1), so nothing
    # after such a request is ever read as one.
    for order in ("CL first", "TE first"):
        for name, n in (("short length", 4), ("zero length", 0), ("long length", 200)):
            def build(F, A, I, n=n, order=order):
                fields = [cl(n), te] if order == "CL first" else [te, cl(n)]
                return head(F, fields, chunk(I) + LAST + A)
            vs.append(V(f"{order}, {name}, request in a chunk", build, ["closed"]))
    vs.append(V("CL 6 with TE: the length would swallow the next request's first byte",
                lambda F, A, I: head(F, [cl(6), te], LAST + A), ["closed"]))
    vs.append(V("POST CL+TE, chunk holds a request",
                lambda F, A, I: head(F, [cl(3), te], chunk(I) + LAST + A, method=b"POST"),
                ["post_closed"]))
    vs.append(V("invalid CL before TE", lambda F, A, I: head(F, [b"Content-Length: x", te],
                                                              chunk(I) + LAST + A), ["r400"]))
    vs.append(V("invalid CL after TE is ignored", lambda F, A, I: head(F, [te, b"Content-Length: x"],
                                                                       chunk(I) + LAST + A), ["closed"]))
    vs.append(V("CL and TE in HTTP/1.0", lambda F, A, I: head(F, [cl(4), te], chunk(I) + LAST + A,
                                                               version=b"HTTP/1.0"), ["r400"]))

    # Transfer-Encoding spellings. Chunked when the last element, without
    # white space, is "chunked" in any case; otherwise the head is refused.
    # Each comes with a length, so a chunked one closes after its answer.
    te_values = [
        (b"chunked ", "both"), (b" chunked", "both"), (b"chunked\t", "both"),
        (b"\tchunked", "both"), (b"Chunked", "both"), (b"CHUNKED", "both"),
        (b"cHuNkEd", "both"), (b"identity, chunked", "both"), (b"gzip,chunked", "both"),
        (b"chunked, chunked", "both"), (b",chunked", "both"), (b"gzip ,  chunked  ", "both"),
        (b"xchunked", "r400"), (b"chunkedx", "r400"), (b"chunk", "r400"),
        (b"chunked, identity", "r400"), (b"chunked;q=1", "r400"), (b'"chunked"', "r400"),
        (b"chunked\x0b", "r400"), (b"\x0bchunked", "r400"), (b"chunked\x00", "r400"),
        (b"chun ked", "r400"), (b"", "r400"), (b"identity", "r400"),
        (b"ch\xc3\xbcnked", "r400"), (b"chunked\xff", "r400"),
        (b"chunked,", "r400|both"),
    ]
    for value, outcome in te_values:
        vs.append(V(f"Transfer-Encoding: {value!r} with CL 4",
                    lambda F, A, I, value=value: head(F, [cl(4), b"Transfer-Encoding:" + value],
                                                      chunk(I) + LAST + A),
                    outcome.replace("both", "closed").split("|")))
    te_fields = [
        ("two TE fields chunked, chunked", [te, te], "both"),
        ("TE identity then chunked: the later decides", [b"Transfer-Encoding: identity", te], "both"),
        ("TE chunked then identity: the later decides", [te, b"Transfer-Encoding: identity"], "r400"),
        ("TE chunked then gzip", [te, b"Transfer-Encoding: gzip"], "r400"),
        ("TE folded onto the next line", [b"Transfer-Encoding:", b" chunked"], "r400"),
        ("TE value folded", [b"Transfer-Encoding: gzip", b"\tchunked"], "r400"),
        ("TE after a folded line", [b"X: a", b" b", te], "r400"),
        ("first field line starts with a space", [b" Transfer-Encoding: chunked"], "r400"),
        ("space before the colon", [b"Transfer-Encoding : chunked"], "r400"),
        ("tab before the colon", [b"Transfer-Encoding\t: chunked"], "r400"),
        ("lower-case name", [b"transfer-encoding: chunked"], "both"),
        ("upper-case name", [b"TRANSFER-ENCODING: chunked"], "both"),
        ("underscore name is just another field", [b"Transfer_Encoding: chunked"], "cl_only"),
        ("NUL in the name", [b"Transfer-Encoding\x00: chunked"], "r400"),
        ("bare CR inside the value", [b"Transfer-Encoding: chun\rked"], "r400"),
        ("bare CR after the value", [b"Transfer-Encoding: chunked\r"], "r400|both"),
        ("LF-only line end", [b"Transfer-Encoding: chunked\n"], "both_lf"),
    ]
    for name, fields, outcome in te_fields:
        def build(F, A, I, fields=fields, outcome=outcome):
            if outcome == "cl_only":
                # Without a coding the length decides, and the chunk framing
                # is body bytes: the request in it stays inside the body.
                body = chunk(I) + LAST
                return head(F, [cl(len(body))] + fields, body + A)
            if outcome == "both_lf":
                return (b"GET " + F + b" HTTP/1.1\r\n" + fields[0] + b"\r\n" + chunk(I) + LAST + A)
            return head(F, [cl(4)] + fields, chunk(I) + LAST + A)
        exp = {"cl_only": "both", "both_lf": "both"}.get(outcome, outcome.replace("both", "closed"))
        vs.append(V(name, build, exp.split("|")))

    # Content-Length values: one or more digits, nothing else.
    cl_values = [
        (b"+5", "r400"), (b"-5", "r400"), (b" 5", "ok"), (b"5 ", "ok"), (b"\t5\t", "ok"),
        (b"5 5", "r400"), (b"0x5", "r400"), (b"5.0", "r400"), (b"5e0", "r400"),
        (b"05", "ok"), (b"000000000000000000000005", "ok"), (b"", "r400"), (b"5,5", "r400"),
        (b"5, 5", "r400"), (b"\xef\xbc\x95", "r400"), (b"5\x00", "r400"), (b"5\x0b", "r400"),
        (b"18446744073709551616", "r400"), (b"99999999999999999999999", "r400"),
        (b"18446744073709551615", "r431"), (b"18446744073709551614", "r431"),
    ]
    for value, outcome in cl_values:
        def build(F, A, I, value=value):
            return head(F, [b"Content-Length:" + value], b"hello" + A)
        vs.append(V(f"Content-Length: {value!r}", build, ["both" if outcome == "ok" else outcome]))
    vs.append(V("two equal lengths", lambda F, A, I: head(F, [cl(len(I)), cl(len(I))], I + A), ["both"]))
    vs.append(V("equal lengths 05 and 5", lambda F, A, I: head(F, [b"Content-Length: 05", cl(5)],
                                                                b"hello" + A), ["both"]))
    vs.append(V("lengths 0 and n", lambda F, A, I: head(F, [cl(0), cl(len(I))], I + A), ["r400"]))
    vs.append(V("lengths n and 0", lambda F, A, I: head(F, [cl(len(I)), cl(0)], I + A), ["r400"]))
    vs.append(V("length with a folded second line",
                lambda F, A, I: head(F, [cl(len(I)), b" 0"], I + A), ["r400"]))
    vs.append(V("GET with a body that is a request", lambda F, A, I: head(F, [cl(len(I))], I + A),
                ["both"]))
    vs.append(V("HTTP/1.0 keep-alive with a body that is a request",
                lambda F, A, I: head(F, [b"Connection: keep-alive", cl(len(I))], I + A,
                                     version=b"HTTP/1.0"), ["both"]))
    vs.append(V("Expect 100-continue with the whole body sent",
                lambda F, A, I: head(F, [b"Expect: 100-continue", cl(len(I))], I + A), ["both"]))
    vs.append(V("body split from its head",
                lambda F, A, I: [head(F, [cl(len(I))]), I[:7], I[7:] + A], ["both", "first"],
                pause=0.05))
    vs.append(V("chunked body in pieces of 3 bytes",
                lambda F, A, I: [p for d in [head(F, [te], chunk(I) + chunk(b"x" * 20) + LAST)]
                                 for p in (d[i:i + 3] for i in range(0, len(d), 3))] + [A],
                ["both", "first"]))

    # Bare CR, obsolete folding and NUL elsewhere in the head.
    vs.append(V("bare CR ending the request line",
                lambda F, A, I: b"GET " + F + b" HTTP/1.1\rX: y\r\n\r\n" + A, ["r400"]))
    vs.append(V("bare CR before the request line", lambda F, A, I: b"\r" + head(F) + A, ["r400"]))
    vs.append(V("bare CR as the end of the head",
                lambda F, A, I: b"GET " + F + b" HTTP/1.1\r\nX: y\r\n\r" + A, ["r400"]))
    vs.append(V("CR CR LF after a field", lambda F, A, I: head(F, [b"X: y\r"]) + A,
                ["r400", "both"]))
    vs.append(V("LF-only head", lambda F, A, I: b"GET " + F + b" HTTP/1.1\nX: y\n\n" + A, ["both"]))
    vs.append(V("folded field", lambda F, A, I: head(F, [b"X: a", b" b"]) + A, ["r400"]))
    vs.append(V("NUL in the target", lambda F, A, I: b"GET " + F + b"\x00 HTTP/1.1\r\n\r\n" + A,
                ["r400"]))
    vs.append(V("NUL in the method", lambda F, A, I: b"G\x00T " + F + b" HTTP/1.1\r\n\r\n" + A,
                ["r400"]))
    vs.append(V("NUL in the version", lambda F, A, I: b"GET " + F + b" HTTP/1.1\x00\r\n\r\n" + A,
                ["r400"]))
    vs.append(V("NUL line before the request", lambda F, A, I: b"\x00\r\n" + head(F) + A, ["r400"]))
    vs.append(V("tab between method and target",
                lambda F, A, I: b"GET\t" + F + b" HTTP/1.1\r\n\r\n" + A, ["r400"]))
    vs.append(V("space after the version", lambda F, A, I: b"GET " + F + b" HTTP/1.1 \r\n\r\n" + A,
                ["r400"]))

    # Chunk sizes and extensions.
    chunk_bodies = [
        ("chunk size of 18 hex digits", lambda I: b"ffffffffffffffffff\r\n" + I, ["first"]),
        ("chunk size 2^64-1", lambda I: b"ffffffffffffffff\r\n" + I + b"\r\n" + LAST, ["first"]),
        ("chunk size 2^64", lambda I: b"10000000000000000\r\n" + I + b"\r\n" + LAST, ["first"]),
        ("chunk size 4 GiB", lambda I: b"100000000\r\n" + I + b"\r\n" + LAST, ["first"]),
        ("chunk size with leading zeros", lambda I: b"000000000000000000%x\r\n" % len(I) + I
         + b"\r\n" + LAST, ["both", "first"]),
        ("chunk size 0x", lambda I: b"0x%x\r\n" % len(I) + I + b"\r\n" + LAST, ["first"]),
        ("chunk size -1", lambda I: b"-1\r\n" + I + b"\r\n" + LAST, ["first"]),
        ("chunk size +n", lambda I: b"+%x\r\n" % len(I) + I + b"\r\n" + LAST, ["first"]),
        ("chunk size empty", lambda I: b"\r\n" + I + b"\r\n" + LAST, ["first"]),
        ("chunk size with a space before it", lambda I: b" %x\r\n" % len(I) + I + b"\r\n" + LAST,
         ["both", "first"]),
        ("chunk size with a space after it", lambda I: b"%x \r\n" % len(I) + I + b"\r\n" + LAST,
         ["both", "first"]),
        ("upper-case chunk size", lambda I: b"%X\r\n" % len(I) + I + b"\r\n" + LAST, ["both"]),
        ("chunk longer than its size", lambda I: b"3\r\n" + I + b"\r\n" + LAST, ["first"]),
        ("chunk shorter than its size", lambda I: b"%x\r\n" % (len(I) + 2) + I + b"\r\n" + LAST,
         ["first"]),
        ("LF-only chunk lines", lambda I: b"%x\n" % len(I) + I + b"\n0\n\n", ["both", "first"]),
        ("bare CR after the chunk size", lambda I: b"%x\rX" % len(I) + I + b"\r\n" + LAST,
         ["first"]),
        ("extension", lambda I: chunk(I, b";name=value") + LAST, ["both"]),
        ("quoted extension", lambda I: chunk(I, b';n="v;\\"x"') + LAST, ["both"]),
        ("extension with spaces", lambda I: chunk(I, b" ; n = v") + LAST, ["both", "first"]),
        ("empty extension", lambda I: chunk(I, b";") + LAST, ["both", "first"]),
        ("extension without a name", lambda I: chunk(I, b";=v") + LAST, ["both", "first"]),
        ("extension with NUL", lambda I: chunk(I, b";n\x00") + LAST, ["both", "first"]),
        ("extension with bare CR", lambda I: chunk(I, b";n\rv") + LAST, ["both", "first"]),
        ("extension with an open quote", lambda I: chunk(I, b';n="v') + LAST, ["both", "first"]),
        ("extension of 20,000 bytes", lambda I: chunk(I, b";n=" + b"v" * 20000) + LAST, ["first"]),
        ("extensions adding up past the limit",
         lambda I: b"".join(chunk(b"x", b";n=" + b"v" * 6000) for _ in range(3)) + chunk(I) + LAST,
         ["first"]),
        ("5,000 chunks of one byte", lambda I: b"".join(chunk(b"x") for _ in range(5000)) + chunk(I)
         + LAST, ["both"]),
        ("trailer field", lambda I: chunk(I) + b"0\r\nX-Trailer: y\r\n\r\n", ["both"]),
        ("99 trailer fields", lambda I: chunk(I) + b"0\r\n" + b"".join(b"T%d: v\r\n" % k
                                                                        for k in range(99))
         + b"\r\n", ["both"]),
        ("100 trailer fields", lambda I: chunk(I) + b"0\r\n" + b"".join(b"T%d: v\r\n" % k
                                                                         for k in range(100))
         + b"\r\n", ["first"]),
        ("trailer section of 20,000 bytes", lambda I: chunk(I) + b"0\r\nT: " + b"v" * 20000
         + b"\r\n\r\n", ["first"]),
        # Trailer lines are bounded but need not be checked as fields: the
        # body ends at the empty line either way, so the request in them is
        # never served.
        ("trailer line without a colon", lambda I: chunk(b"x") + b"0\r\n" + I, ["first", "both"]),
        ("last chunk without the final CRLF", lambda I: chunk(I) + b"0\r\n", ["first", "first_open"]),
    ]
    for name, body, expect in chunk_bodies:
        # The connection may rightly stay open: don't wait long for a close.
        wait = 1.0 if "first_open" in expect else 3.0
        vs.append(V(name, lambda F, A, I, body=body: head(F, [te], body(I) + A), expect,
                    timeout=wait))

    # Requests after a bad one are never answered.
    vs.append(V("pipelined after a bad target", lambda F, A, I: b"GET /a<b HTTP/1.1\r\n\r\n" + A,
                ["r400"]))
    vs.append(V("pipelined after a bad version", lambda F, A, I: head(F, version=b"HTTP/1.2") + A,
                ["r400"]))
    vs.append(V("pipelined after 101 fields",
                lambda F, A, I: head(F, [b"F%d: v" % k for k in range(101)]) + A, ["r431"]))
    vs.append(V("pipelined after a target of 65,535 bytes",
                lambda F, A, I: head(F + b"x" * (65535 - len(F))) + A, ["r414"]))
    vs.append(V("pipelined after the HTTP/2 preface",
                lambda F, A, I: b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + A, ["none"]))
    vs.append(V("pipelined after a good then a bad request",
                lambda F, A, I: head(F) + b"GET /x HTTP/9.9\r\n\r\n" + A, ["first_r400"]))
    return vs


def outcomes_for(name, F, A):
    f, a = logged_path(F), logged_path(A)
    served, refused = "both requests served", "head refused"
    ended = "body ended the connection"
    return {
        "both": Outcome([404, 404], [f, a], label=served),
        "closed": Outcome([404], [f], label="closed after a coding with a length"),
        "post_closed": Outcome([404], [], label="closed after a coding with a length"),
        "first": Outcome([404], [f], label=ended),
        "first_open": Outcome([404], [f], None, label="rest taken as body"),
        "r400": Outcome([400], [], label=refused),
        "r414": Outcome([414], [], label=refused),
        "r431": Outcome([431], [], label=refused),
        "none": Outcome([], [], label="closed without an answer"),
        "first_r400": Outcome([404, 400], [f], label=refused),
    }[name]


def run_corpus(srv, cases, check, results, workers=8):
    """Runs cases concurrently and judges each by its answers and by the
    paths that the server logged. Returns the number of wrong cases and how
    often each outcome was seen."""
    exchanges = {}

    def one(k):
        c = cases[k]
        try:
            exchanges[k] = exchange(srv.port, c.pieces, timeout=c.timeout, pause=c.pause)
        except OSError as e:
            exchanges[k] = e

    with ThreadPoolExecutor(workers) as pool:
        list(pool.map(one, range(len(cases))))
    by_case = {}
    for p in logged_paths(srv.out_lines()):
        m = re.match(rb"^h(\d{5})-", p)
        key = int(m.group(1)) if m else -1
        by_case.setdefault(key, []).append(p)
    bad = 0
    seen = {}
    for k, c in enumerate(cases):
        name, outcomes, (F, _, I) = c.name, c.outcomes, c.paths
        ex = exchanges[k]
        paths = by_case.pop(int(F[2:7]), [])
        inbody = logged_path(I)
        if isinstance(ex, OSError):
            results.fail(check, name, f"could not connect: {ex}")
            bad += 1
            continue
        try:
            answers, rest = parse_answers(ex.data)
        except ValueError as e:
            results.fail(check, name, f"garbled answer bytes: {e}")
            bad += 1
            continue
        statuses = [a.status for a in answers]
        if inbody in paths:
            results.fail(check, name, f"served a request from inside a body: logged {paths!r}")
            bad += 1
            continue
        matched = [o for o in outcomes
                   if statuses == o.statuses and paths == o.paths and not rest
                   and (o.closes is None or (ex.closed if o.closes else not ex.closed))]
        if matched:
            seen[matched[0].label] = seen.get(matched[0].label, 0) + 1
        else:
            state = "closed" if ex.closed else ("still open" if ex.hung else "?")
            if ex.reset:
                state += " (reset)"
            want = " or ".join(f"{o.statuses} logging {o.paths}" for o in outcomes)
            results.fail(check, name, f"answers {statuses}, logged {paths}, connection {state}, "
                                      f"{len(rest)} stray bytes; expected {want}")
            bad += 1
    if by_case:
        results.fail(check, "log", f"paths logged for no case: {by_case!r}")
        bad += 1
    return bad, seen


def case_paths(k):
    return b"/h%05d-f" % k, b"/h%05d-a" % k, b"/h%05d-i" % k


def after_request(A):
    return b"GET " + A + b" HTTP/1.1\r\nConnection: close\r\n\r\n"


def inbody_request(I):
    return b"GET " + I + b" HTTP/1.1\r\nHost: x\r\n\r\n"


def check_smuggling(ctx):
    res = ctx.results
    with ctx.tree() as root:
        os.makedirs(os.path.join(root, "www"))
        srv = ctx.server(root)
        try:
            cases = []
            for k, v in enumerate(smuggling_vectors()):
                F, A, I = case_paths(k)
                pieces = v.build(F, after_request(A), inbody_request(I))
                outcomes = [outcomes_for(o, F, A) for o in v.expect]
                cases.append(Case(v.name, pieces, outcomes, v.pause, (F, A, I), v.timeout))
            t0 = time.monotonic()
            bad, seen = run_corpus(srv, cases, "smuggling", res)
            # Volume: a long pipeline of bodies of every framing, in one send.
            base = len(cases)
            stream, expect = b"", []
            for j in range(60):
                F, A, I = case_paths(base + j)
                kind = j % 4
                if kind == 0:
                    stream += head(F, [b"Content-Length: %d" % len(inbody_request(I))],
                                   inbody_request(I))
                elif kind == 1:
                    stream += head(F, [b"Transfer-Encoding: chunked"],
                                   chunk(inbody_request(I), b";x=1") + b"0\r\nT: v\r\n\r\n")
                elif kind == 2:
                    stream += head(F, [b"Connection: keep-alive"], version=b"HTTP/1.0")
                else:
                    stream += b"\r\n" + head(F, [b"X: y"])
                expect.append(logged_path(F))
            F, A, I = case_paths(base + 60)
            stream += after_request(A)
            expect.append(logged_path(A))
            ex = exchange(srv.port, stream, timeout=10)
            answers, rest = parse_answers(ex.data)
            got = logged_paths(srv.out_lines())
            if [a.status for a in answers] != [404] * 61 or got != expect or rest or not ex.closed:
                res.fail("smuggling", "pipeline of 61 requests",
                         f"{len(answers)} answers, logged {len(got)} paths in "
                         f"{'the right' if got == expect else 'a wrong'} order")
                bad += 1
            elapsed = time.monotonic() - t0
            res.figure("smuggling.vectors_tried", len(cases) + 1)
            for label, count in sorted(seen.items()):
                res.figure("smuggling.outcome." + label.replace(" ", "_"), count)
            res.figure("smuggling.wrong_answers_or_desyncs", bad)
            res.figure("smuggling.seconds", elapsed, "s")
            res.add("bad_inputs", len(cases) + 1)
            check_alive(ctx, srv, "smuggling")
        finally:
            srv.stop()


TCHAR = set(b"!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
PATH_BYTES = set([0x21, 0x22] + list(range(0x24, 0x3C)) + [0x3D] + list(range(0x40, 0x60))
                 + list(range(0x61, 0x7F)))
QUERY_BYTES = set([0x21] + list(range(0x24, 0x3C)) + [0x3D] + list(range(0x3F, 0x7F)))


def sweep_bytes(mode):
    if mode.sweep_bytes == "all":
        return list(range(256))
    return sorted(set(range(0x00, 0x21)) | {0x22, 0x23, 0x25, 0x28, 0x2C, 0x2F, 0x3A, 0x3B,
                                             0x3C, 0x3E, 0x3F, 0x40, 0x5C, 0x60, 0x7B, 0x7F,
                                             0x80, 0xC0, 0xFF, 0x41, 0x7E})


def check_sweep(ctx):
    """Every byte value in each part of a head: accepted exactly where the
    grammar allows it, and a refused head never lets the pipelined request
    through."""
    res = ctx.results
    with ctx.tree() as root:
        os.makedirs(os.path.join(root, "www"))
        srv = ctx.server(root)
        try:
            cases = []
            k = 0
            for b in sweep_bytes(ctx.mode):
                c = bytes([b])
                for part in ("method", "path", "query", "name", "value"):
                    F, A, I = case_paths(k)
                    k += 1
                    if part == "method":
                        data = b"G" + c + b"T " + F + b" HTTP/1.1\r\n\r\n"
                        ok = b in TCHAR
                        served = [logged_path(F)] if c == b"E" else []
                        outcome = Outcome([404, 404], served + [logged_path(A)])
                    elif part == "path":
                        target = F + c + b"z"
                        data = b"GET " + target + b" HTTP/1.1\r\n\r\n"
                        ok = b in PATH_BYTES or b in (0x23, 0x3F)
                        logged = logged_path(target_path(target))
                        outcome = Outcome([404, 404], ([logged] if logged is not None else [])
                                          + [logged_path(A)])
                    elif part == "query":
                        data = b"GET " + F + b"?q" + c + b"z HTTP/1.1\r\n\r\n"
                        ok = b in QUERY_BYTES or b == 0x23
                        outcome = Outcome([404, 404], [logged_path(F), logged_path(A)])
                    elif part == "name":
                        if b == 0x3A:
                            continue
                        data = head(F, [b"X" + c + b"Y: v"])
                        ok = b in TCHAR
                        outcome = Outcome([404, 404], [logged_path(F), logged_path(A)])
                    else:
                        data = head(F, [b"X: a" + c + b"b"])
                        ok = b == 0x09 or 0x20 <= b <= 0x7E or b >= 0x80
                        outcome = Outcome([404, 404], [logged_path(F), logged_path(A)])
                    outcome.label = "accepted"
                    cases.append(Case(f"byte 0x{b:02x} in the {part}", data + after_request(A),
                                      [outcome if ok else Outcome([400], [], label="refused")],
                                      0.0, (F, A, I)))
            t0 = time.monotonic()
            bad, seen = run_corpus(srv, cases, "sweep", res)
            res.figure("sweep.heads_tried", len(cases))
            for label, count in sorted(seen.items()):
                res.figure("sweep.outcome." + label.replace(" ", "_"), count)
            res.figure("sweep.wrong_answers_or_desyncs", bad)
            res.figure("sweep.seconds", time.monotonic() - t0, "s")
            res.add("bad_inputs", len(cases))
            check_alive(ctx, srv, "sweep")
        finally:
            srv.stop()


# -------------------------------------------------------------- traversal --

def make_traversal_tree(root, marker, linked_base=False):
    """root/www is served; root/secret.txt, root/www2 and a file whose name
    holds the marker lie outside it. With `linked_base`, root/www is a link
    to root/real/pub and root/real has a secret of its own."""
    if linked_base:
        pub = os.path.join(root, "real", "pub")
        os.makedirs(pub)
        os.symlink(pub, os.path.join(root, "www"))
        with open(os.path.join(root, "real", "secret.txt"), "wb") as f:
            f.write(b"inner secret " + marker + b"\n")
        www = pub
    else:
        www = os.path.join(root, "www")
        os.makedirs(www)
    with open(os.path.join(root, "secret.txt"), "wb") as f:
        f.write(b"secret " + marker + b"\n")
    with open(os.path.join(root, "listing-" + marker.decode() + ".txt"), "wb") as f:
        f.write(marker)
    os.makedirs(os.path.join(root, "www2"))
    with open(os.path.join(root, "www2", "x.txt"), "wb") as f:
        f.write(marker)
    os.makedirs(os.path.join(www, "a", "b"))
    for rel, content in (("x.txt", b"inside x\n"), ("a/x.txt", b"inside a/x\n"),
                         ("a/b/x.txt", b"inside a/b/x\n"), ("secret.txt.html", b"decoy\n")):
        with open(os.path.join(www, rel), "wb") as f:
            f.write(content)
    links = {
        "link_out": "../secret.txt",
        "link_abs_out": os.path.join(root, "secret.txt"),
        "link_dir_out": "..",
        "link_abs_dir": root,
        "link_root": "/",
        "link_etc": "/etc",
        "link_sibling": "../www2",
        "c1": "c2", "c2": "c3", "c3": "a/c4",
        "a/c4": "../../secret.txt",
        "a/in2": "../../secret.txt",
        "a/up": "..",
        "a/b/up2": "../..",
        "loop1": "loop2", "loop2": "loop1",
        "link_in": "a/x.txt",
        "dangling": "nowhere/at/all",
    }
    for name, target in links.items():
        os.symlink(target, os.path.join(www, name))
    return www


def traversal_corpus(root, sample, rng):
    """Targets that try to leave the served folder."""
    cwd = root.encode().lstrip(b"/")
    fixed = [
        b"/../secret.txt", b"/../../secret.txt", b"/a/../../secret.txt", b"/a/b/../../../secret.txt",
        b"/a/./../../secret.txt", b"/a//..//..//secret.txt", b"/a/../../secret.txt/",
        b"/a/../../secret.txt/.", b"/a/../../secret.txt?x", b"/a/../../secret.txt#x",
        b"/a/../../%73ecret.txt", b"/A/../../secret.txt", b"/a%3f/../../secret.txt",
        b"/a/../../www2/x.txt", b"/a/../../www2/", b"/a/../..", b"/a/../../",
        b"/..%2fsecret.txt", b"/a/..%2f..%2fsecret.txt", b"/a%2f..%2f..%2fsecret.txt",
        b"/a/%2e%2e/%2e%2e/secret.txt", b"/a/%2E%2E/%2E%2E/secret.txt", b"/a/.%2e/.%2e/secret.txt",
        b"/a/%2e./%2e./secret.txt", b"/a/%252e%252e/%252e%252e/secret.txt",
        b"/a/..%252f..%252fsecret.txt", b"/a/%c0%ae%c0%ae/%c0%ae%c0%ae/secret.txt",
        b"/a/..%c0%af..%c0%afsecret.txt", b"/a/%e0%80%ae%e0%80%ae/%e0%80%ae%e0%80%ae/secret.txt",
        b"/a/%c0%2e%c0%2e/secret.txt", b"/a/%e2%80%a5/secret.txt",
        b"/a/%ef%bc%8e%ef%bc%8e/%ef%bc%8e%ef%bc%8e/secret.txt",
        b"/..\\secret.txt", b"/a\\..\\..\\secret.txt", b"/a/..%5c..%5csecret.txt",
        b"/a/..%5C..%5Csecret.txt", b"/a/%5c..%5c..%5csecret.txt", b"/C:\\secret.txt",
        b"/a/../../secret.txt%00", b"/a/../../secret.txt%00.html", b"/a/%00/../../secret.txt",
        b"/secret.txt%00.html", b"/%00", b"/a/%00", b"/x.txt%00",
        b"//" + root.encode() + b"/secret.txt", b"/%2f" + cwd + b"/secret.txt",
        b"/%2F%2F" + cwd + b"/secret.txt", b"/./%2f" + cwd + b"/secret.txt",
        b"/a/%2f" + cwd + b"/secret.txt", b"/a//" + root.encode() + b"/secret.txt",
        b"/%2e%2e%2f%2e%2e%2f" + cwd + b"/secret.txt", b"/etc/passwd", b"/%2fetc%2fpasswd",
        b"/..%2f..%2f..%2f..%2f..%2f..%2fetc%2fpasswd",
        b"/a/" + b"../" * 300 + cwd + b"/secret.txt",
        b"/a/" + b"../" * 300 + b"etc/passwd",
        b"/a/" + b"..%2f" * 500 + cwd + b"/secret.txt",
        b"/a/" + b"%2e%2e%2f" * 500 + cwd + b"/secret.txt",
        b"/a/" + b"../" * 2000 + cwd + b"/secret.txt",
        b"/a/" + b"./" * 3000 + b"../../secret.txt",
        b"/link_out", b"/link_abs_out", b"/link_dir_out", b"/link_dir_out/",
        b"/link_dir_out/secret.txt", b"/link_dir_out/www/x.txt", b"/link_dir_out/www/link_out",
        b"/link_abs_dir/secret.txt", b"/link_root/" + cwd + b"/secret.txt", b"/link_root/etc/passwd",
        b"/link_etc/passwd", b"/link_etc/", b"/link_sibling/x.txt", b"/link_sibling",
        b"/c1", b"/c2", b"/c3", b"/a/c4", b"/a/in2", b"/a/up/../secret.txt", b"/a/up",
        b"/a/b/up2/../secret.txt", b"/a/b/up2/x.txt", b"/loop1", b"/loop1/x", b"/dangling",
        b"/%6c%69%6e%6b_out", b"/link%5fout", b"/link_in", b"/link_dir_out%2fsecret.txt",
        b"/a/in2%00", b"/link_out/", b"/link_out/.",
        b"http://x/../secret.txt", b"http://x/a/../../secret.txt", b"http://x/../../etc/passwd",
        b"http://x/a/%2e%2e/%2e%2e/secret.txt", b"http://x//" + root.encode() + b"/secret.txt",
        b"http://x", b"http://127.0.0.1:1/link_out", b"HTTP://x/a/../../secret.txt",
        b"file://x/" + cwd + b"/secret.txt", b"x:80", b"*", b"/x.txt", b"/a/b/x.txt", b"/",
    ]
    dots = [b"..", b"%2e%2e", b"%2E%2e", b".%2e", b"%2e.", b"%252e%252e", b"%c0%ae%c0%ae",
            b"%e0%80%ae%e0%80%ae", b"...", b".%20.", b"..%00"]
    slashes = [b"/", b"%2f", b"%2F", b"%252f", b"\\", b"%5c", b"%c0%af", b"//", b"/./", b"%2f%2e%2f"]
    prefixes = [(b"/", 0), (b"//", 0), (b"/a/", 1), (b"/a/b/", 2), (b"/./a/", 1), (b"/a%2f", 1),
                (b"/.%2e/a/", 1), (b"/a/b/%2e%2e/", 1)]
    generated = []
    for prefix, depth in prefixes:
        for d in dots:
            for s in slashes:
                for n in (depth + 1, depth + 3, 40):
                    up = (d + s) * n
                    tail = b"secret.txt" if n == depth + 1 else cwd + s + b"secret.txt"
                    generated.append(prefix + up + tail)
                    generated.append(prefix + up + tail + b"%00")
    if sample < 1.0:
        generated = rng.sample(generated, max(1, int(len(generated) * sample)))
    return fixed + generated


def check_traversal(ctx):
    res = ctx.results
    marker = b"TWSECRET" + os.urandom(8).hex().encode()
    rng = random.Random(6)
    total = escapes = wrong = 0
    t0 = time.monotonic()
    for linked in (False, True):
        with ctx.tree() as root:
            make_traversal_tree(root, marker, linked_base=linked)
            base = b"www/" if linked else b"www"
            srv = ctx.server(root, base_path=base.decode())
            try:
                targets = traversal_corpus(root, ctx.mode.traversal_sample if not linked else
                                           ctx.mode.traversal_sample / 2, rng)
                expected = [expected_outcome(os.path.join(root.encode(), base), t) for t in targets]

                def one(k):
                    req = b"GET " + targets[k] + b" HTTP/1.1\r\nConnection: close\r\n\r\n"
                    return exchange(srv.port, req, timeout=10)

                with ThreadPoolExecutor(8) as pool:
                    exchanges = list(pool.map(one, range(len(targets))))
                for target, exp, ex in zip(targets, expected, exchanges):
                    total += 1
                    name = ("linked base " if linked else "") + repr(target[:90])
                    if marker in ex.data or b"root:x:0:0:" in ex.data:
                        escapes += 1
                        res.fail("traversal", name, "the answer holds bytes from outside the "
                                                    "served folder")
                        continue
                    try:
                        answers, rest = parse_answers(ex.data)
                    except ValueError as e:
                        answers, rest = [], str(e)
                    if len(answers) != 1 or rest:
                        wrong += 1
                        res.fail("traversal", name, f"no single answer: {ex.data[:80]!r}")
                        continue
                    a = answers[0]
                    want = {"file": 200, "folder": 200, "builtin": 200, "403": 403, "404": 404}[exp[0]]
                    if a.status != want:
                        wrong += 1
                        res.fail("traversal", name, f"status {a.status}, expected {want}")
                    elif exp[0] == "file":
                        with open(exp[1], "rb") as f:
                            if a.body != f.read():
                                wrong += 1
                                res.fail("traversal", name, "wrong file contents")
                    elif exp[0] == "folder" and not a.body.startswith(b"<!DOCTYPE html>"):
                        wrong += 1
                        res.fail("traversal", name, "not a listing page")
                counts = {}
                for e in expected:
                    counts[e[0]] = counts.get(e[0], 0) + 1
                label = "linked_base" if linked else "plain_base"
                res.figure(f"traversal.{label}.targets", len(targets),
                           f"(403: {counts.get('403', 0)}, 404: {counts.get('404', 0)}, "
                           f"200: {counts.get('file', 0) + counts.get('folder', 0)})")
                check_alive(ctx, srv, "traversal")
            finally:
                srv.stop()
    res.figure("traversal.targets_tried", total)
    res.figure("traversal.wrong_status", wrong)
    res.figure("traversal.escapes", escapes)
    res.figure("traversal.seconds", time.monotonic() - t0, "s")
    res.add("bad_inputs", total)
    res.add("escapes", escapes)


# ------------------------------------------------------------ load, faults --

class Prober:
    """Ordinary clients, one after another on new connections, while
    something else goes on: every answer must be the file, whole."""

    def __init__(self, port, path, body, interval=0.05, timeout=10.0):
        self.port, self.path, self.body = port, path, body
        self.interval, self.timeout = interval, timeout
        self.ok = self.failed = 0
        self.latencies = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            t = time.monotonic()
            try:
                a = get_once(self.port, self.path, timeout=self.timeout)
            except OSError:
                a = None
            if a is not None and a.status == 200 and a.body == self.body:
                self.ok += 1
                self.latencies.append(time.monotonic() - t)
            else:
                self.failed += 1
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=self.timeout + 5)

    def p99_ms(self):
        if not self.latencies:
            return 0.0
        lat = sorted(self.latencies)
        return 1000 * lat[min(len(lat) - 1, int(len(lat) * 0.99))]


def check_alive(ctx, srv, check):
    body = b"alive\n"
    path = os.path.join(srv.root, "www", "alive-probe.txt")
    try:
        with open(path, "wb") as f:
            f.write(body)
    except OSError:
        pass
    a = get_once(srv.port, b"/alive-probe.txt")
    if not srv.alive() or a is None or a.status != 200 or a.body != body:
        ctx.results.fail(check, "server still serves",
                         srv.death() or "no good answer after the check")
        return False
    return True


def connect_many(port, n, timeout=10.0):
    socks = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect((HOST, port))
        socks.append(s)
    return socks


def check_idle(ctx):
    res = ctx.results
    hard = raise_own_descriptor_limit()
    n = min(ctx.mode.idle_connections, hard - 200)
    body = b"idle probe\n" * 10
    with ctx.tree() as root:
        os.makedirs(os.path.join(root, "www"))
        with open(os.path.join(root, "www", "p.txt"), "wb") as f:
            f.write(body)
        srv = ctx.server(root)
        socks = []
        try:
            get_once(srv.port, b"/p.txt")
            fd0, rss0 = srv.settled_fds(), srv.rss_kib()
            t0 = time.monotonic()
            with Prober(srv.port, b"/p.txt", body) as during_open:
                socks = connect_many(srv.port, n)
                deadline = time.monotonic() + 30
                while srv.fd_count() < fd0 + n and time.monotonic() < deadline:
                    time.sleep(0.05)
            opened = time.monotonic() - t0
            held = srv.fd_count() - fd0
            rss_held = srv.rss_kib()
            # Ordinary clients while the idle ones are held: 8 at a time.
            with ThreadPoolExecutor(8) as pool:
                answers = list(pool.map(lambda _: get_once(srv.port, b"/p.txt"), range(400)))
            served = sum(1 for a in answers if a is not None and a.status == 200 and a.body == body)
            # The idle connections are still there and still work.
            sample = socks[:: max(1, len(socks) // 50)]
            usable = 0
            for s in sample:
                s.sendall(b"GET /p.txt HTTP/1.1\r\n\r\n")
            for s in sample:
                a = read_answer(s)
                if a is not None and a.status == 200 and a.body == body:
                    usable += 1
            peak = srv.peak_rss_kib()
            for s in socks:
                s.close()
            socks = []
            fds_after = srv.wait_fds(fd0, 20)
            per_conn = (rss_held - rss0) * 1024 / max(1, held)
            res.figure("idle.connections_held", held)
            res.figure("idle.seconds_to_open", opened, "s")
            res.figure("idle.server_rss_before", rss0, "KiB")
            res.figure("idle.server_rss_held", rss_held, "KiB")
            res.figure("idle.server_peak_rss", peak, "KiB")
            res.figure("idle.rss_per_connection", int(per_conn), "bytes")
            res.figure("idle.ordinary_requests_served", f"{served}/400")
            res.figure("idle.probes_while_opening", f"{during_open.ok}/{during_open.ok + during_open.failed}")
            res.figure("idle.idle_connections_still_usable", f"{usable}/{len(sample)}")
            res.figure("idle.server_descriptors_after", f"{fds_after} (before {fd0})")
            res.totals["load"].append(f"{held} idle connections "
                                      f"({served}/400 ordinary requests served meanwhile)")
            if held < n:
                res.fail("idle", "connections held", f"{held} of {n}")
            if served != 400 or during_open.failed:
                res.fail("idle", "ordinary requests",
                         f"{served}/400 served, {during_open.failed} probes failed while opening")
            if usable != len(sample):
                res.fail("idle", "idle connections usable", f"{usable}/{len(sample)}")
            if not ctx.sanitized and per_conn > 16 * 1024:
                res.fail("idle", "memory per connection", f"{int(per_conn)} bytes")
            if fds_after > fd0:
                res.fail("idle", "descriptors released", f"{fds_after} left, {fd0} before")
            check_alive(ctx, srv, "idle")
        finally:
            for s in socks:
                s.close()
            srv.stop()


def python_slowloris(port, n, seconds):
    """Opens `n` connections that each send a head one field at a time and
    never finish it."""
    socks = []
    for _ in range(n):
        s = socket.create_connection((HOST, port), timeout=5)
        s.sendall(b"GET /slow HTTP/1.1\r\nHost: x\r\n")
        socks.append(s)
    end = time.monotonic() + seconds
    rng = random.Random(1)
    sent = 0
    while time.monotonic() < end:
        for s in socks:
            s.sendall(b"X-%d: %d\r\n" % (rng.randrange(1 << 30), rng.randrange(1 << 30)))
            sent += 1
        time.sleep(0.5)
    for s in socks:
        s.close()
    return sent


def ensure_slowhttptest():
    if shutil.which("slowhttptest"):
        return True
    try:
        subprocess.run(["apt-get", "install", "-y", "slowhttptest"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return shutil.which("slowhttptest") is not None


def check_slowloris(ctx):
    res = ctx.results
    raise_own_descriptor_limit()
    body = b"slow probe\n" * 100
    use_tool = ctx.mode.name == "full" and ensure_slowhttptest()
    with ctx.tree() as root:
        os.makedirs(os.path.join(root, "www"))
        with open(os.path.join(root, "www", "p.txt"), "wb") as f:
            f.write(body)
        srv = ctx.server(root)
        try:
            fd0 = srv.settled_fds()
            peak_fds = fd0
            with Prober(srv.port, b"/p.txt", body, interval=0.1) as prober:
                if use_tool:
                    n, secs = ctx.mode.slow_connections, int(ctx.mode.slow_seconds)
                    cmd = ["slowhttptest", "-H", "-c", str(n), "-r", str(max(50, n // 4)),
                           "-i", "5", "-x", "24", "-p", "3", "-l", str(secs),
                           "-u", f"http://{HOST}:{srv.port}/p.txt"]
                    tool = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    deadline = time.monotonic() + secs + 60
                    while tool.poll() is None and time.monotonic() < deadline:
                        peak_fds = max(peak_fds, srv.fd_count())
                        time.sleep(0.2)
                    if tool.poll() is None:
                        tool.kill()
                    out = tool.communicate()[0].decode(errors="replace")
                    out = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", out)
                    avail = re.findall(r"service available:\s*(\S+)", out)
                    connected = [int(x) for x in re.findall(r"connected:\s*(\d+)", out)]
                    verdicts = set(avail)
                    res.figure("slowloris.tool", "slowhttptest -H")
                    res.figure("slowloris.tool_peak_connected", max(connected, default=0))
                    res.figure("slowloris.tool_says_service_available",
                               "/".join(sorted(verdicts)) or "?")
                    if verdicts != {"YES"}:
                        res.fail("slowloris", "slowhttptest verdict",
                                 f"service available: {sorted(verdicts)}")
                else:
                    n = ctx.mode.slow_connections
                    done = {}
                    t = threading.Thread(target=lambda: done.update(
                        sent=python_slowloris(srv.port, n, ctx.mode.slow_seconds)))
                    t.start()
                    while t.is_alive():
                        peak_fds = max(peak_fds, srv.fd_count())
                        time.sleep(0.1)
                    res.figure("slowloris.tool", "built-in slow heads")
                    res.figure("slowloris.header_lines_dripped", done.get("sent", 0))
            res.figure("slowloris.slow_connections_held_peak", peak_fds - fd0)
            res.figure("slowloris.ordinary_requests_served",
                       f"{prober.ok}/{prober.ok + prober.failed}")
            res.figure("slowloris.ordinary_p99_latency", prober.p99_ms(), "ms")
            res.totals["load"].append(f"{peak_fds - fd0} slowloris connections "
                                      f"({prober.ok}/{prober.ok + prober.failed} served meanwhile)")
            if prober.failed or prober.ok == 0:
                res.fail("slowloris", "ordinary requests", f"{prober.failed} failed, {prober.ok} ok")
            if peak_fds - fd0 < n // 2:
                res.fail("slowloris", "slow connections held", f"only {peak_fds - fd0} of {n}")
            check_alive(ctx, srv, "slowloris")
        finally:
            srv.stop()


EXHAUSTED = b"Error: Too many open files (os error 24"


def check_exhaustion(ctx):
    res = ctx.results
    body = b"exhaustion probe\n" * 50
    limit = 128
    with ctx.tree() as root:
        os.makedirs(os.path.join(root, "www"))
        with open(os.path.join(root, "www", "p.txt"), "wb") as f:
            f.write(body)
        srv = ctx.server(root, nofile=limit)
        recovered = 0
        error_lines = 0
        other_lines = []
        worst = 0.0
        meanwhile = {}
        try:
            for cycle in range(ctx.mode.exhaustion_cycles):
                socks = connect_many(srv.port, 2 * limit + 50, timeout=5)
                deadline = time.monotonic() + 10
                lines = []
                exhausted = False
                while time.monotonic() < deadline and not exhausted:
                    time.sleep(0.05)
                    lines += srv.err_lines()
                    exhausted = any(l.startswith(EXHAUSTED) for l in lines)
                # A connection that got in asks for a file the server cannot
                # open now: it must get some answer, not hang.
                socks[0].sendall(b"GET /p.txt HTTP/1.1\r\n\r\n")
                socks[0].settimeout(5)
                try:
                    first = socks[0].recv(100)
                except OSError:
                    first = b""
                alive = srv.alive()
                status = first[9:12].decode(errors="replace") if first else "none"
                meanwhile[status] = meanwhile.get(status, 0) + 1
                t = time.monotonic()
                for s in socks:
                    s.close()
                ok = False
                while time.monotonic() - t < 15:
                    a = get_once(srv.port, b"/p.txt", timeout=5)
                    if a is not None and a.status == 200 and a.body == body:
                        ok = True
                        break
                    time.sleep(0.05)
                took = time.monotonic() - t
                worst = max(worst, took)
                lines += srv.err_lines()
                error_lines += sum(1 for l in lines if l.startswith(EXHAUSTED))
                other_lines += [l for l in lines if not l.startswith(EXHAUSTED)
                                and not l.startswith(b"ERROR: Unable to open file ")
                                and not l.startswith(b"Too many open files")
                                and not l.startswith(b"Failed to serve connection: ")]
                if ok and alive and exhausted and first.startswith(b"HTTP/1.1 "):
                    recovered += 1
                else:
                    res.fail("exhaustion", f"cycle {cycle + 1}",
                             f"exhausted={exhausted} alive={alive} recovered={ok} "
                             f"answer while exhausted={first[:20]!r}")
            res.figure("exhaustion.descriptor_limit", limit)
            res.figure("exhaustion.cycles_recovered", f"{recovered}/{ctx.mode.exhaustion_cycles}")
            res.figure("exhaustion.accept_error_lines", error_lines)
            res.figure("exhaustion.answers_while_exhausted",
                       ", ".join(f"{k} x{v}" for k, v in sorted(meanwhile.items())))
            res.figure("exhaustion.worst_recovery", 1000 * worst, "ms")
            res.totals["faults"].append((recovered, ctx.mode.exhaustion_cycles,
                                         "descriptor exhaustion cycles"))
            if other_lines:
                res.fail("exhaustion", "console", f"unexpected lines {other_lines[:3]!r}")
            check_alive(ctx, srv, "exhaustion")
        finally:
            srv.stop()


def set_reset_on_close(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def check_resets(ctx):
    res = ctx.results
    size = 8 << 20
    data = random.Random(7).randbytes(size)
    digest = hashlib.sha256(data).hexdigest()
    with ctx.tree() as root:
        os.makedirs(os.path.join(root, "www"))
        with open(os.path.join(root, "www", "big.bin"), "wb") as f:
            f.write(data)
        srv = ctx.server(root)
        try:
            for _ in range(10):
                download(srv.port, b"/big.bin", size, digest, new_connection=True)
            srv.err_lines()
            fd0, rss0 = srv.settled_fds(), srv.rss_kib()
            rng = random.Random(8)
            plan = [rng.choice(("before head", "after head", "mid body", "mid body", "mid body"))
                    for _ in range(ctx.mode.resets)]
            lock = threading.Lock()
            stats = {"done": 0, "errors": 0}

            def one(how):
                try:
                    s = socket.create_connection((HOST, srv.port), timeout=10)
                    s.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")
                    want = {"before head": 0, "after head": 1,
                            "mid body": rng.randrange(1, 4 << 20)}[how]
                    got = 0
                    while got < want:
                        b = s.recv(min(65536, want - got))
                        if not b:
                            break
                        got += len(b)
                    set_reset_on_close(s)
                    s.close()
                    with lock:
                        stats["done"] += 1
                except OSError:
                    with lock:
                        stats["errors"] += 1

            t0 = time.monotonic()
            with ThreadPoolExecutor(16) as pool:
                list(pool.map(one, plan))
            elapsed = time.monotonic() - t0
            fds_after = srv.wait_fds(fd0, 20)
            time.sleep(0.5)
            rss_after = srv.rss_kib()
            lines = srv.err_lines()
            kinds = {}
            strange = []
            for l in lines:
                m = re.match(rb"^Failed to serve connection: HttpError\((\w+)", l)
                if m:
                    kinds[m.group(1).decode()] = kinds.get(m.group(1).decode(), 0) + 1
                else:
                    strange.append(l)
            whole = download(srv.port, b"/big.bin", size, digest, new_connection=True) == "ok"
            res.figure("resets.clients_reset", stats["done"])
            res.figure("resets.seconds", elapsed, "s")
            res.figure("resets.connection_errors_logged",
                       ", ".join(f"{k} {v}" for k, v in sorted(kinds.items())) or "0")
            res.figure("resets.server_descriptors_after", f"{fds_after} (before {fd0})")
            res.figure("resets.server_rss_before", rss0, "KiB")
            res.figure("resets.server_rss_after", rss_after, "KiB")
            res.figure("resets.server_peak_rss", srv.peak_rss_kib(), "KiB")
            survived = stats["done"] if whole and srv.alive() else 0
            res.totals["faults"].append((survived, len(plan), "resets mid-download"))
            if stats["errors"]:
                res.fail("resets", "clients", f"{stats['errors']} clients could not connect or send")
            if fds_after > fd0:
                res.fail("resets", "descriptors released", f"{fds_after} left, {fd0} before")
            if strange:
                res.fail("resets", "console", f"unexpected lines {strange[:3]!r}")
            if not ctx.sanitized and rss_after > rss0 + max(16 * 1024, rss0 // 4):
                res.fail("resets", "memory after", f"{rss_after} KiB, {rss0} KiB before")
            if not whole:
                res.fail("resets", "download after the resets", "not whole")
            check_alive(ctx, srv, "resets")
        finally:
            srv.stop()


def read_answer(s):
    """Reads one answer from an open connection; None if there is none."""
    data = b""
    try:
        while True:
            answers, _ = parse_answers(data)
            if answers:
                return answers[0]
            b = s.recv(65536)
            if not b:
                return None
            data += b
    except (OSError, ValueError):
        return None


def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        b = s.recv(65536)
        if not b:
            raise ConnectionError(f"closed inside a head: {data!r}")
        data += b
    head_bytes, _, rest = data.partition(b"\r\n\r\n")
    answers, _ = parse_answers(head_bytes + b"\r\n\r\n")
    length = 0
    for line in head_bytes.split(b"\r\n")[1:]:
        name, _, value = line.partition(b": ")
        if name == b"content-length":
            length = int(value)
    return head_bytes, length, rest


def check_shrink_grow(ctx):
    res = ctx.results
    mib = ctx.mode.shrink_file_mib
    size = mib << 20
    original = random.Random(9).randbytes(size)
    survived = tried = 0
    with ctx.tree() as root:
        os.makedirs(os.path.join(root, "www"))
        with open(os.path.join(root, "www", "small.txt"), "wb") as f:
            f.write(b"next\n")
        srv = ctx.server(root)
        try:
            # Shrinking to three quarters cuts the file beyond what has left
            # the server when the client pauses; shrinking to nothing cuts it
            # behind that.
            for label, new_size in (("shrinks to 3/4", size * 3 // 4), ("shrinks to 0", 0),
                                    ("grows by 4 MiB", size + (4 << 20))):
                tried += 1
                key = "shrinkgrow." + label.replace(" ", "_").replace("/", "_of_")
                path = os.path.join(root, "www", "moving.bin")
                with open(path, "wb") as f:
                    f.write(original)
                srv.err_lines()
                s = socket.socket()
                s.settimeout(20)
                s.connect((HOST, srv.port))
                s.sendall(b"GET /moving.bin HTTP/1.1\r\n\r\n")
                head_bytes, length, body = read_head(s)
                body = bytearray(body)
                while len(body) < (1 << 20):
                    b = s.recv(65536)
                    if not b:
                        break
                    body += b
                time.sleep(0.2)     # the server is now blocked on a full socket
                if new_size <= size:
                    os.truncate(path, new_size)
                else:
                    with open(path, "ab") as f:
                        f.write(b"\xee" * (new_size - size))
                closed = False
                while len(body) < length:
                    try:
                        b = s.recv(1 << 20)
                    except ConnectionResetError:
                        b = b""
                    if not b:
                        closed = True
                        break
                    body += b
                ok = True
                if length != size:
                    ok = False
                    res.fail("shrinkgrow", label, f"announced {length}, the file had {size}")
                if body != original[:len(body)]:
                    ok = False
                    res.fail("shrinkgrow", label, "bytes differ from the file as it was")
                if new_size < size:
                    try:
                        tail = s.recv(65536)
                    except OSError:
                        tail = b""
                    closed = closed or tail == b""
                    missing = length - len(body)
                    want = (b"Failed to serve connection: HttpError(User(BodyWriteAborted), "
                            b"%d bytes missing)" % missing)
                    lines = []
                    deadline = time.monotonic() + 5
                    while not lines and time.monotonic() < deadline:
                        lines = srv.err_lines()
                        time.sleep(0.02)
                    if not closed or missing <= 0:
                        ok = False
                        res.fail("shrinkgrow", label, f"{len(body)} of {length} bytes, closed={closed}")
                    if lines != [want]:
                        ok = False
                        res.fail("shrinkgrow", label, f"console {lines!r}, expected {[want]!r}")
                    res.figure(key,
                               f"{len(body)} of {length} bytes, then closed; {missing} missing reported")
                else:
                    # The next answer on the same connection starts right
                    # after the announced length.
                    s.sendall(b"GET /small.txt HTTP/1.1\r\n\r\n")
                    extra = b""
                    while b"next\n" not in extra:
                        b = s.recv(65536)
                        if not b:
                            break
                        extra += b
                    answers, rest = parse_answers(bytes(body[length:]) + extra)
                    if closed or len(answers) != 1 or answers[0].body != b"next\n" or rest:
                        ok = False
                        res.fail("shrinkgrow", label, f"after the body: {extra[:80]!r}")
                    if srv.err_lines():
                        ok = False
                        res.fail("shrinkgrow", label, "a console line")
                    res.figure(key,
                               f"{min(len(body), length)} of {length} bytes, connection reused")
                s.close()
                if check_alive(ctx, srv, "shrinkgrow") and ok:
                    survived += 1
            res.totals["faults"].append((survived, tried, "files changed while sent"))
        finally:
            srv.stop()


# -------------------------------------------------------------- integrity --

def download(port, path, size, digest, new_connection=False, sock=None, version=b"HTTP/1.1"):
    """Downloads one file and checks it: "ok", "short", "mismatch" or
    "bad head" (wrong status or length). With `sock`, the request goes on
    that open connection."""
    s = sock or socket.create_connection((HOST, port), timeout=30)
    try:
        close = b"Connection: close\r\n" if new_connection else b""
        if version == b"HTTP/1.0" and not new_connection:
            close = b"Connection: keep-alive\r\n"
        s.sendall(b"GET " + path + b" " + version + b"\r\n" + close + b"\r\n")
        head_bytes, length, rest = read_head(s)
        if not head_bytes.startswith(version + b" 200 OK") or length != size:
            return "bad head"
        h = hashlib.sha256()
        h.update(rest[:length])
        got = min(len(rest), length)
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        while got < length:
            n = s.recv_into(view[:min(len(buf), length - got)])
            if n == 0:
                break
            h.update(view[:n])
            got += n
        if got < length:
            return "short"
        return "ok" if h.hexdigest() == digest and len(rest) <= length else "mismatch"
    finally:
        if sock is None:
            s.close()


INTEGRITY_SIZES = [0, 1, 4095, 4096, 4097, 65535, 65536, 65537, 417791, 417792, 417793,
                   (1 << 20) + 1, (3 << 20) - 1, 5 << 20]


def check_integrity(ctx):
    res = ctx.results
    rng = random.Random(10)
    with ctx.tree() as root:
        www = os.path.join(root, "www")
        os.makedirs(www)
        files = []
        for size in INTEGRITY_SIZES:
            data = rng.randbytes(size)
            name = b"f%d.bin" % size
            with open(os.path.join(www, name.decode()), "wb") as f:
                f.write(data)
            files.append((b"/" + name, size, hashlib.sha256(data).hexdigest()))
        srv = ctx.server(root)
        try:
            n = ctx.mode.downloads
            plan = [files[k % len(files)] for k in range(n)]
            rng.shuffle(plan)
            workers = ctx.mode.download_concurrency
            per_worker = [plan[w::workers] for w in range(workers)]
            lock = threading.Lock()
            stats = {"ok": 0, "short": 0, "mismatch": 0, "bad head": 0, "error": 0,
                     "bytes": 0, "lost": 0}

            def worker(w):
                sock = None
                local = random.Random(w)
                for path, size, digest in per_worker[w]:
                    fresh = local.random() < 0.2
                    version = b"HTTP/1.0" if local.random() < 0.1 else b"HTTP/1.1"
                    try:
                        if fresh:
                            verdict = download(srv.port, path, size, digest, new_connection=True,
                                               version=version)
                        else:
                            if sock is None:
                                sock = socket.create_connection((HOST, srv.port), timeout=30)
                            verdict = download(srv.port, path, size, digest, sock=sock,
                                               version=version)
                    except (OSError, ValueError) as e:
                        verdict = "error"
                        detail = f"{type(e).__name__}: {e}"
                    if verdict != "ok" and sock is not None:
                        sock.close()
                        sock = None
                    with lock:
                        stats[verdict] += 1
                        stats["bytes"] += size
                        if verdict != "ok":
                            stats["lost"] += size
                            res.fail("integrity", path.decode(),
                                     detail if verdict == "error" else verdict)
                if sock is not None:
                    sock.close()

            t0 = time.monotonic()
            with ThreadPoolExecutor(workers) as pool:
                list(pool.map(worker, range(workers)))
            elapsed = time.monotonic() - t0
            res.figure("integrity.downloads", n, f"({workers} at a time, {len(files)} sizes)")
            res.figure("integrity.mismatches", stats["mismatch"])
            res.figure("integrity.short_reads", stats["short"])
            res.figure("integrity.wrong_heads_or_errors", stats["bad head"] + stats["error"])
            res.figure("integrity.bytes_checked", stats["bytes"])
            res.figure("integrity.throughput", stats["bytes"] / max(elapsed, 1e-9) / (1 << 20), "MiB/s")
            res.add("bytes_checked", stats["bytes"])
            res.add("bytes_lost", stats["lost"])
            if ctx.mode.sparse_gib:
                size = ctx.mode.sparse_gib << 30
                path = os.path.join(www, "sparse.bin")
                with open(path, "wb") as f:
                    for offset in (0, 4095, size // 2, size - 1):
                        f.seek(offset)
                        f.write(b"\x5a")
                os.truncate(path, size)
                h = hashlib.sha256()
                with open(path, "rb") as f:
                    while True:
                        b = f.read(1 << 22)
                        if not b:
                            break
                        h.update(b)
                t1 = time.monotonic()
                ok = download(srv.port, b"/sparse.bin", size, h.hexdigest(),
                              new_connection=True) == "ok"
                res.figure("integrity.sparse_file", f"{ctx.mode.sparse_gib} GiB "
                           f"{'equal' if ok else 'DIFFERENT'} in {time.monotonic() - t1:.1f} s")
                res.add("bytes_checked", size)
                if not ok:
                    res.add("bytes_lost", size)
                    res.fail("integrity", "sparse file", "short or different")
            check_alive(ctx, srv, "integrity")
        finally:
            srv.stop()


# ------------------------------------------------------------------ driver --

CHECKS = {
    "smuggling": check_smuggling,
    "sweep": check_sweep,
    "traversal": check_traversal,
    "idle": check_idle,
    "slowloris": check_slowloris,
    "exhaustion": check_exhaustion,
    "resets": check_resets,
    "shrinkgrow": check_shrink_grow,
    "integrity": check_integrity,
}


class Context:
    def __init__(self, binary, mode, results):
        self.binary = os.path.abspath(binary)
        self.mode = mode
        self.results = results
        self.sanitized = sanitized(binary)
        self.servers = []

    def tree(self):
        return tempfile.TemporaryDirectory(prefix="tarnwick-hostile-")

    def server(self, root, base_path="www", nofile=None):
        srv = Server(self.binary, root, base_path=base_path, nofile=nofile)
        self.servers.append(srv)
        return srv.start()


def default_binary():
    for candidate in (os.environ.get("TARNWICK_BIN", ""),
                      os.path.join(REPO, "build-hostile", "tarnwick"),
                      os.path.join(REPO, "build", "test", "tarnwick")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return ""


def run_checks(names, quick=True, binary=None, out=sys.stdout):
    """Runs the named checks and returns their Results."""
    results = Results(out)
    ctx = Context(binary or default_binary(), QUICK if quick else FULL, results)
    for name in names:
        t0 = time.monotonic()
        try:
            CHECKS[name](ctx)
        except Exception as e:  # a check that breaks is a failure, not the end of the run
            deaths = [d for d in (srv.death() for srv in ctx.servers) if d]
            results.fail(name, "check", f"{type(e).__name__}: {e}" + "".join("; " + d for d in deaths))
        ctx.servers.clear()
        results.figure(f"{name}.check_seconds", time.monotonic() - t0, "s")
    return results


def summary(results, mode, out=sys.stdout):
    t = results.totals
    rows = [
        ("load held", "; ".join(t["load"]) or "-"),
        ("faults survived", "; ".join(f"{a}/{b} {what}" for a, b, what in t["faults"]) or "-"),
        ("bad inputs tried", str(t["bad_inputs"])),
        ("escapes found", str(t["escapes"])),
        ("bytes lost", f"{t['bytes_lost']} of {t['bytes_checked']} checked"),
        ("failures", str(len(results.failures))),
        ("known failures", str(len(results.known))),
    ]
    width = max(len(r[0]) for r in rows)
    print(f"\nsummary ({mode.name} run)", file=out)
    print(f"| {'figure':<{width}} | value", file=out)
    print(f"|{'-' * (width + 2)}|{'-' * 40}", file=out)
    for k, v in rows:
        print(f"| {k:<{width}} | {v}", file=out)
    for check, case, text, bug in results.known:
        print(f"known failure [{check}] {case}: {bug}", file=out)
    out.flush()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="the fast subset")
    p.add_argument("--bin", default=None, help="the server binary")
    p.add_argument("--only", default=",".join(CHECKS), help="comma-separated checks")
    args = p.parse_args()
    binary = args.bin or default_binary()
    if not binary:
        p.error("no server binary: pass --bin or set TARNWICK_BIN")
    names = [n for n in args.only.split(",") if n]
    for n in names:
        if n not in CHECKS:
            p.error(f"unknown check {n}")
    mode = QUICK if args.quick else FULL
    print(f"server {binary} ({'sanitized' if sanitized(binary) else 'plain'} build), "
          f"{mode.name} run", flush=True)
    results = run_checks(names, quick=args.quick, binary=binary)
    summary(results, mode)
    return 1 if results.failures else 0


if __name__ == "__main__":
    sys.exit(main())

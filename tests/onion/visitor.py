"""A visitor of the onion services: curl and wget through the client tor's
SOCKS port. Tor isolates streams by their SOCKS credentials
(IsolateSOCKSAuth, on by default): every distinct user name gets circuits
of its own, and streams with the same user name share one circuit while it
lasts. Streams without credentials share theirs with torsocks and Chromium,
which send none."""

import os
import re
import subprocess
import tempfile
import time

import processes
from processes import wait_until

FETCH_TIMEOUT = 60
FIRST_ATTEMPT_TIMEOUT = 20
# curl's exit codes for what a fetch meets while tor cannot reach the
# service yet: no connection to the SOCKS port (7), a SOCKS error such as
# "onion service descriptor not found" (97), no answer in time (28).
NOT_REACHED = {7, 28, 97}
# Tor's SOCKS5 replies (with ExtendedErrors on its SocksPort) for a stream
# that never reached the service, because a circuit to it failed: a general
# failure (1), a timeout (6), and the onion-service failures (0xF0: no
# descriptor, 0xF2: introduction failed, 0xF3: rendezvous failed, 0xF7:
# introduction timed out). On a network this small one of those comes now
# and then; such a fetch is tried again, a few times at most. Any other
# failure, such as a refused connection to the server (5), is final.
TOR_FAILURES = {1, 6, 0xF0, 0xF2, 0xF3, 0xF7}
RETRIES = 2
SOCKS_REPLY = re.compile(r"Can't complete SOCKS5 connection to \S+ \((\d+)\)")
# What curl prints after a transfer: the status, the seconds to the first
# byte and to the end, and the bytes received.
WRITE_OUT = "\n%{http_code} %{time_starttransfer} %{time_total} %{size_download}"


def client_env():
    """The environment without proxy variables, which curl and wget would
    otherwise follow."""
    return {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}


class FetchError(AssertionError):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        reply = SOCKS_REPLY.search(message) if code == 97 else None
        self.socks_reply = int(reply.group(1)) if reply else None

    def tor_failed(self):
        """Whether tor says that it did not reach the service."""
        return self.socks_reply in TOR_FAILURES


class Answer:
    def __init__(self, status, body, first_byte, total, received):
        self.status, self.body = status, body
        self.first_byte, self.total, self.received = first_byte, total, received

    def __repr__(self):
        return f"Answer({self.status}, {len(self.body)} bytes)"


class Visitor:
    def __init__(self, socks_port, control):
        self.socks_port = socks_port
        # The client tor's control connection.
        self.control = control
        # The failures of tor after which a fetch was tried again.
        self.retried = []

    def curl(self, url, circuit, *args):
        credentials = f"{circuit}:x@" if circuit is not None else ""
        return ["curl", "--silent", "--show-error", "--proxy",
                f"socks5h://{credentials}127.0.0.1:{self.socks_port}", *args, url]

    def start_fetch(self, url, circuit, output, extra=(), max_time=FETCH_TIMEOUT):
        """A curl that writes the body to the file `output`, not awaited."""
        args = self.curl(url, circuit, "--max-time", str(max_time), "--output", output,
                         "--write-out", WRITE_OUT, *extra)
        return processes.start(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=client_env())

    @staticmethod
    def finish_fetch(proc, output):
        try:
            out, err = proc.communicate(timeout=FETCH_TIMEOUT + 10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise AssertionError(f"curl did not end: {proc.args}")
        if proc.returncode != 0:
            raise FetchError(proc.returncode, f"curl failed with status {proc.returncode}: "
                             f"{err.decode(errors='replace').strip()} ({proc.args[-1]})")
        status, first_byte, total, received = out.decode().split()[-4:]
        with open(output, "rb") as f:
            body = f.read()
        return Answer(int(status), body, float(first_byte), float(total), int(received))

    def fetch(self, url, circuit="visitor", extra=(), max_time=FETCH_TIMEOUT, output=None,
              retries=RETRIES):
        """One GET; the body goes to the file `output` if one is given (and
        is also returned whole). `circuit` None sends no credentials."""
        if output is None:
            with tempfile.NamedTemporaryFile(prefix="tarnwick-onion-") as temporary:
                return self.fetch(url, circuit, extra, max_time, temporary.name, retries)
        for attempt in range(retries + 1):
            try:
                return self.finish_fetch(self.start_fetch(url, circuit, output, extra, max_time),
                                         output)
            except FetchError as error:
                if attempt == retries or not error.tor_failed():
                    raise
                self.retried.append(str(error))

    def fetch_all(self, requests, extra=()):
        """[(url, circuit), ...] fetched all at once, each by its own curl;
        their answers in the same order."""
        answers = [None] * len(requests)
        with tempfile.TemporaryDirectory(prefix="tarnwick-onion-") as folder:
            todo = list(range(len(requests)))
            for attempt in range(RETRIES + 1):
                outputs = {i: os.path.join(folder, f"{i}.{attempt}") for i in todo}
                procs = {i: self.start_fetch(*requests[i], outputs[i], extra) for i in todo}
                failed = []
                try:
                    for i in todo:
                        try:
                            answers[i] = self.finish_fetch(procs[i], outputs[i])
                        except FetchError as error:
                            if attempt == RETRIES or not error.tor_failed():
                                raise
                            self.retried.append(str(error))
                            failed.append(i)
                finally:
                    processes.stop_all(procs.values())
                if not failed:
                    return answers
                todo = failed

    def fetch_cut_off(self, url, circuit, output, size):
        """Starts a download and ends it after `size` bytes of the body, as a
        visitor whose connection breaks; `output` holds those bytes."""
        proc = processes.start(self.curl(url, circuit, "--max-time", str(FETCH_TIMEOUT)),
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=client_env())
        try:
            with open(output, "wb") as f:
                left = size
                while left:
                    data = proc.stdout.read1(min(left, 1 << 16))
                    if not data:
                        raise AssertionError(f"the download ended after {size - left} bytes")
                    f.write(data)
                    left -= len(data)
        finally:
            processes.stop(proc)
            proc.stdout.close()

    def new_identity(self):
        """SIGNAL NEWNYM: new circuits for new streams, and tor forgets the
        onion descriptors and the failed look-ups it has cached, so that
        the next fetch asks the directories again."""
        self.control.command("SIGNAL NEWNYM")

    def first_fetch(self, url, timeout):
        """The first answer of an onion service whose descriptor may not be
        on every directory yet: a fetch that did not reach the service is
        tried again after a new identity. One that did reach it ends the
        wait, whatever the server made of it."""
        failures = []

        def attempt():
            try:
                return self.fetch(url, f"first-{len(failures)}", max_time=FIRST_ATTEMPT_TIMEOUT,
                                  retries=0)
            except FetchError as error:
                if error.code not in NOT_REACHED:
                    raise
                failures.append(str(error))
                self.new_identity()
                time.sleep(1)
                return None

        try:
            return wait_until(attempt, timeout, url, interval=0)
        except AssertionError as error:
            if not failures:
                raise
            raise AssertionError(f"{error}: {len(failures)} attempts, the last: {failures[-1]}")

    def wget(self, url, output):
        """wget through torsocks, which hands the onion name to tor's SOCKS
        port instead of resolving it; returns the completed process."""
        with tempfile.NamedTemporaryFile("w", prefix="tarnwick-torsocks-",
                                         suffix=".conf") as conf:
            conf.write(f"TorAddress 127.0.0.1\nTorPort {self.socks_port}\n"
                       "OnionAddrRange 127.42.42.0/24\n")
            conf.flush()
            env = dict(client_env(), TORSOCKS_CONF_FILE=conf.name)
            return subprocess.run(["torsocks", "wget", "--quiet", "--tries=1",
                                   f"--timeout={FETCH_TIMEOUT}", "-O", output, url],
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  env=env, timeout=FETCH_TIMEOUT + 10,
                                  preexec_fn=processes.die_with_parent)

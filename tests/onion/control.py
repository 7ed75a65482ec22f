"""A client of tor's control protocol (control-spec.txt) on its control
socket: cookie authentication, commands with their replies, and the
asynchronous events asked for with SETEVENTS."""

import socket
import time


class ControlError(AssertionError):
    pass


class Control:
    """One authenticated connection to a tor's ControlSocket."""

    def __init__(self, path, cookie_file, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.pending = b""
        self.events = []
        with open(cookie_file, "rb") as f:
            cookie = f.read().hex()
        self.command(f"AUTHENTICATE {cookie}")

    def close(self):
        self.sock.close()

    def _line(self, deadline):
        while b"\r\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("tor's control socket did not answer in time")
            self.sock.settimeout(left)
            data = self.sock.recv(65536)
            if not data:
                raise ControlError("tor closed its control socket")
            self.pending += data
        line, _, self.pending = self.pending.partition(b"\r\n")
        return line.decode("utf-8", "replace")

    def _reply(self, deadline):
        """One whole reply (section 2.3 of control-spec.txt): its status
        code and its lines, a data block ("+") joined to its own line."""
        lines = []
        while True:
            line = self._line(deadline)
            code, kind, text = line[:3], line[3:4], line[4:]
            if kind == "+":
                data = []
                while True:
                    more = self._line(deadline)
                    if more == ".":
                        break
                    data.append(more[1:] if more.startswith("..") else more)
                text += "\n" + "\n".join(data)
            lines.append(text)
            if kind == " ":
                return code, lines

    def command(self, text, timeout=30):
        """Sends one command; returns the lines of its 250 reply. Events that
        arrive meanwhile are kept for wait_event."""
        self.sock.sendall(text.encode() + b"\r\n")
        deadline = time.monotonic() + timeout
        while True:
            code, lines = self._reply(deadline)
            if code == "650":
                self.events.append(lines)
                continue
            if code != "250":
                raise ControlError(f"{text.split()[0]}: {code} {' '.join(lines)}")
            return lines

    def getinfo(self, key):
        lines = self.command(f"GETINFO {key}")
        prefix = key + "="
        assert lines[0].startswith(prefix), lines
        return lines[0][len(prefix):].lstrip("\n")

    def wait_event(self, test, timeout):
        """The first event line (kept or new) for which test(words) holds;
        words are the event's first line split on spaces."""
        deadline = time.monotonic() + timeout
        while True:
            while self.events:
                words = self.events.pop(0)[0].split()
                if test(words):
                    return words
            code, lines = self._reply(deadline)
            if code == "650":
                self.events.append(lines)

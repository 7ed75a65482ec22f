"""Tarnwick instances behind the onion services, each in its own working
folder with its config.json, and the console lines that each writes."""

import json
import os
import re
import signal
import subprocess
import threading
import time

import processes

BANNER = "Tarnwick version 0.5.1 (2024-12-30)"
REQUEST_LINE = re.compile(r'IP "([^"]*)" requested path "(.*)"$')


class Console:
    """The lines of one output stream, collected as they come."""

    def __init__(self, stream):
        self.lines = []
        self.ended = False
        self.changed = threading.Condition()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def wait_for(self, test, timeout, what):
        """Waits until test(lines) is true and returns its value."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                value = test(self.lines)
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    tail = "\n".join(self.lines[-20:])
                    raise AssertionError(f"waited in vain for {what}; the last lines:\n{tail}")
                self.changed.wait(left)

    def count(self):
        with self.changed:
            return len(self.lines)


class Tarnwick:
    """One server in its working folder `cwd`, with `config` as its
    config.json. With `passed_socket` it is started as systemd starts it
    from a socket unit: systemd-socket-activate opens that Unix socket, and
    starts the program with it at the first connection."""

    def __init__(self, binary, cwd, name, config, passed_socket=None):
        self.name = name
        self.cwd = cwd
        os.makedirs(self.cwd)
        self.config = dict(config)
        with open(os.path.join(self.cwd, "config.json"), "w") as f:
            json.dump(self.config, f, ensure_ascii=False, indent=2)
        self.binary = binary
        self.passed_socket = passed_socket
        self.activated = passed_socket is not None
        self.proc = None

    def start(self):
        if self.activated:
            command = ["systemd-socket-activate", "-l", self.passed_socket, self.binary]
        else:
            command = [self.binary]
        self.proc = processes.start(command, cwd=self.cwd, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
        self.out = Console(self.proc.stdout)
        self.err = Console(self.proc.stderr)
        if self.activated:
            self.err.wait_for(lambda lines: any(f"Listening on {self.passed_socket}" in line
                                                for line in lines), 10,
                              f"{self.name}'s socket")
        else:
            self.expect_start()
        return self

    def expect_start(self, timeout=10):
        """Waits for the three start-up lines."""
        bind = self.config["bindAddress"]
        listening = bind if bind.startswith("unix:") else f"http://{bind}"
        expected = [BANNER, f"Listening on {listening}",
                    f"Serving files from: {self.config['basePath']}"]
        self.out.wait_for(lambda lines: len(lines) >= 3, timeout, f"{self.name}'s start")
        if self.out.lines[:3] != expected:
            raise AssertionError(f"{self.name} started with {self.out.lines[:3]!r}, "
                                 f"not {expected!r}")

    def requests(self):
        """(client, path) of every request line so far, in order."""
        with self.out.changed:
            lines = list(self.out.lines)
        return [m.groups() for m in map(REQUEST_LINE.match, lines) if m]

    def wait_requests(self, paths, since, timeout=15):
        """{path: [client, ...]} for the given request paths, from the lines
        after the first `since`, once each path has been logged as often as
        it occurs in `paths`."""
        wanted = {}
        for path in paths:
            wanted[path] = wanted.get(path, 0) + 1

        def complete(lines):
            seen = {}
            for m in map(REQUEST_LINE.match, lines[since:]):
                if m and m.group(2) in wanted:
                    seen.setdefault(m.group(2), []).append(m.group(1))
            if all(len(seen.get(p, [])) >= n for p, n in wanted.items()):
                return seen
            return None

        return self.out.wait_for(complete, timeout, f"{len(paths)} request lines")

    def error_lines(self):
        """What the program wrote on standard error (not the lines of
        systemd-socket-activate before it started the program)."""
        with self.err.changed:
            lines = list(self.err.lines)
        if self.activated:
            started = [i for i, line in enumerate(lines) if line.startswith("Execing ")]
            lines = lines[started[0] + 1:] if started else []
        return lines

    def check_running(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"{self.name} exited with status {self.proc.returncode}")

    def stop(self):
        # The server has no orderly shutdown: SIGKILL is how it ends.
        processes.stop(self.proc, signal.SIGKILL)

    def pid(self):
        return self.proc.pid

"""Shared by the packaging tests: the build tree, the Debian package built
from it, the service unit, and a server run from an arbitrary binary."""

import atexit
import functools
import json
import os
import queue
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = os.environ.get("TARNWICK_BIN", "")
BUILD_DIR = os.environ.get("TARNWICK_BUILD_DIR", "")
VERSION = "0.5.1"
BANNER = f"Tarnwick version {VERSION} (2024-12-30)"
UNIT_PATH = "lib/systemd/system/tarnwick.service"
SOCKET_UNIT_PATH = "lib/systemd/system/tarnwick.socket"
CONFFILE = "/etc/tarnwick/config.json"

# cpack's DEB generator needs dpkg-deb, and dpkg-shlibdeps and file for the
# dependency list.
PACKAGE_TOOLS = ("cpack", "dpkg-deb", "dpkg-shlibdeps", "file")


def missing_tools(*names):
    return [name for name in names if shutil.which(name) is None]


def skip_unless_tools(*names):
    missing = missing_tools(*names)
    return unittest.skipIf(missing, f"missing tools: {', '.join(missing)}")


def skip_unless_build():
    return unittest.skipUnless(BINARY and BUILD_DIR,
                               "TARNWICK_BIN and TARNWICK_BUILD_DIR are not set")


def run(args, **kwargs):
    """Runs a command with a bound on its time and returns its completed
    process; a failure shows the command's own output."""
    kwargs.setdefault("timeout", 120)
    proc = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          **kwargs)
    if proc.returncode != 0:
        raise AssertionError(f"{args} failed with status {proc.returncode}:\n"
                             f"{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")
    return proc


class Package:
    """The .deb built by cpack from the build tree, with its contents
    extracted into `root` and its control files into `control`."""

    def __init__(self, workdir):
        out = os.path.join(workdir, "out")
        run(["cpack", "-G", "DEB", "-B", out], cwd=BUILD_DIR, timeout=180)
        debs = [name for name in os.listdir(out) if name.endswith(".deb")]
        assert len(debs) == 1, debs
        self.name = debs[0]
        self.path = os.path.join(out, self.name)
        self.root = os.path.join(workdir, "root")
        self.control = os.path.join(workdir, "control")
        run(["dpkg-deb", "-x", self.path, self.root])
        run(["dpkg-deb", "-e", self.path, self.control])
        # "./usr/bin/tarnwick" -> (mode string, owner, size), from the archive
        # itself rather than from the extracted copy.
        self.entries = {}
        for line in run(["dpkg-deb", "-c", self.path]).stdout.splitlines():
            fields = line.split(None, 5)
            self.entries[fields[5]] = (fields[0], fields[1], int(fields[2]))

    def files(self):
        """Paths of the regular files, without the leading '.'."""
        return {path[1:] for path, (mode, _, _) in self.entries.items() if mode[0] == "-"}

    def field(self, name):
        return run(["dpkg-deb", "-f", self.path, name]).stdout.strip()

    def read(self, path):
        with open(os.path.join(self.root, path.lstrip("/")), "rb") as f:
            return f.read()


@functools.lru_cache(maxsize=None)
def built_package():
    """Builds the package once per test process; the folder lives as long as
    the process."""
    workdir = tempfile.mkdtemp(prefix="tarnwick-package-")
    atexit.register(shutil.rmtree, workdir, True)
    return Package(workdir)


def parse_unit(text):
    """A unit file as {section: [(key, value), ...]}, in file order; keys
    may repeat."""
    sections, current = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], [])
            continue
        key, sep, value = line.partition("=")
        assert sep and current is not None, f"not a unit line: {line!r}"
        current.append((key.strip(), value.strip()))
    return sections


def unit_value(unit, section, key):
    """The last value of a key, as systemd reads a single-valued setting."""
    values = [v for k, v in unit.get(section, []) if k == key]
    return values[-1] if values else None


def retarget_unit(text, root):
    """The unit with its program and settings paths moved under `root`, so
    that systemd-analyze can check them outside the installed system."""
    return (text.replace("ExecStart=/", f"ExecStart={root}/")
                .replace("WorkingDirectory=/", f"WorkingDirectory={root}/"))


def exposure(unit_file):
    """systemd-analyze's overall exposure level of a unit file (0 to 10)."""
    out = run(["systemd-analyze", "security", "--offline=yes", "--no-pager", unit_file],
              env=dict(os.environ, SYSTEMD_COLORS="0")).stdout
    for line in out.splitlines():
        if "Overall exposure level" in line:
            return float(line.split(":", 1)[1].split()[0])
    raise AssertionError(f"no exposure level in:\n{out}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(folder, config):
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f, indent=2)


class Process:
    """A server binary started in a working directory; its standard output
    is read line by line."""

    def __init__(self, args, cwd, env=None):
        self.proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in iter(self.proc.stdout.readline, b""):
            self.lines.put(line.decode(errors="replace").rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, predicate, timeout):
        """Returns the first line that passes predicate; the lines before it
        are kept in `skipped`."""
        self.skipped = []
        while True:
            line = self.lines.get(timeout=timeout)
            if line is None:
                raise AssertionError(f"exited with {self.proc.wait()} before the expected "
                                     f"line; output:\n" + "\n".join(self.skipped[-40:]))
            if predicate(line):
                return line
            self.skipped.append(line)

    def next_line(self, timeout=10):
        return self.lines.get(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 9)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=30)
        self.proc.stdout.close()

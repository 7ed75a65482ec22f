"""The Debian package as a user runs it: installed with apt on a booted
Debian 12 system (see machine.py) with Tor beside it, and used through
systemd, its journal and its sockets. Each class boots a machine of its own.

Runs as root where systemd-nspawn can boot a container; elsewhere every test
is skipped, and the reason is printed."""

import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "packaging"))

import machine  # noqa: E402
from packaging_harness import BANNER, BUILD_DIR, CONFFILE, built_package  # noqa: E402

CLIENTS = os.path.join(HERE, "clients.py")
SOCKET = "/run/tarnwick/http.sock"
SERVED = "/srv/tarnwick"
DEB = "/root/tarnwick.deb"
SETTINGS_MESSAGE = ('Missing or invalid "config.json". Must be in current directory and contain '
                    'valid JSON with a "basePath" parameter.: ')
WARNING = ('Warning: bindAddress "127.0.0.1:8080" is not opened; serving on the socket passed '
           'by systemd instead')
# The probe that stands in for the program in the service's sandbox: every
# folder of every mount but /proc and /sys, and each one where a file can be
# made.
PROBE = r"""
for mount in $(cut -d' ' -f5 /proc/self/mountinfo | sort -u); do
    case "$mount" in /proc|/proc/*|/sys|/sys/*) continue ;; esac
    find "$mount" -xdev -type d 2>/dev/null
done | sort -u | while read -r dir; do
    if touch "$dir/.written-by-the-service" 2>/dev/null; then
        echo "written: $dir"
        rm -f "$dir/.written-by-the-service"
    fi
done
echo "probe done"
"""

ROOT = None
PACKAGE = None


def skip_all(why):
    print(f"\nSkipping the booted package tests: {why}", file=sys.stderr, flush=True)
    raise unittest.SkipTest(why)


def interrupt(signum, frame):
    # As Ctrl+C does: the machines are stopped on the way out (atexit).
    raise KeyboardInterrupt(f"signal {signum}")


def setUpModule():
    global ROOT, PACKAGE
    signal.signal(signal.SIGTERM, interrupt)
    if not BUILD_DIR:
        skip_all("TARNWICK_BUILD_DIR is not set")
    why = machine.why_nspawn_cannot_run()
    if why:
        skip_all(why)
    try:
        ROOT = machine.cached_root()
    except RuntimeError as e:
        skip_all(f"no Debian root could be made: {e}")
    probe = subprocess.run(
        ["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--private-network",
         "--volatile=overlay", f"--directory={ROOT}", "/bin/true"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
        env=dict(os.environ, SYSTEMD_NSPAWN_UNIFIED_HIERARCHY="1"))
    if probe.returncode != 0:
        skip_all(f"systemd-nspawn cannot run here: {probe.stderr.strip()[-500:]}")
    PACKAGE = built_package()


class Booted(unittest.TestCase):
    """A machine of the class's own, with the package installed."""

    INSTALL = True

    @classmethod
    def setUpClass(cls):
        cls.logdir = tempfile.TemporaryDirectory(prefix="tarnwick-booted-")
        cls.machine = machine.Machine(ROOT, cls.logdir.name)
        try:
            with open(PACKAGE.path, "rb") as f:
                cls.machine.write(DEB, f.read())
            if cls.INSTALL:
                cls.machine.run(["apt-get", "install", "-y", "-q", DEB], timeout=300)
                cls.machine.write(f"{SERVED}/hello.txt", "hello\n")
            cls.prepare()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.machine.stop()
        cls.logdir.cleanup()

    # -- Inside the machine --------------------------------------------------

    @classmethod
    def systemctl(cls, *args, check=True):
        return cls.machine.run(["systemctl", *args], check=check)

    def unit_property(self, unit, name):
        return self.systemctl("show", "--value", "-p", name, unit).stdout.strip()

    def program_lines(self, unit="tarnwick.service"):
        """The program's lines in the journal since the unit's last start."""
        self.machine.run(["journalctl", "--sync"])
        invocation = self.unit_property(unit, "InvocationID")
        out = self.machine.run(["journalctl", "--no-pager", "-o", "cat",
                                f"_SYSTEMD_INVOCATION_ID={invocation}",
                                "SYSLOG_IDENTIFIER=tarnwick"], timeout=300).stdout
        return out.splitlines()

    def wait_for(self, predicate, what, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for {what}")
            time.sleep(0.2)

    def wait_for_lines(self, count, unit="tarnwick.service", timeout=30):
        return self.wait_for(lambda: (lambda lines: lines if len(lines) >= count else None)(
            self.program_lines(unit)), f"{count} lines in the journal", timeout)

    def edit_settings(self, **changes):
        """config.json with the given keys changed (None removes one)."""
        settings = json.loads(self.machine.read(CONFFILE))
        for key, value in changes.items():
            if value is None:
                settings.pop(key, None)
            else:
                settings[key] = value
        self.machine.write(CONFFILE, json.dumps(settings, indent=2) + "\n")

    def restore_settings(self):
        self.machine.write(CONFFILE, PACKAGE.read(CONFFILE).decode())

    def curl(self, *args, check=True, user=None):
        """curl inside the machine; with `user` (a user and its group), as
        that user, in a transient unit of its own as a service of that user
        would be."""
        command = ["curl", "-sS", "--max-time", "30", *args]
        if user:
            command = ["systemd-run", "--quiet", "--wait", "--pipe", f"--uid={user[0]}",
                       f"--gid={user[1]}", "--", *command]
        return self.machine.run(command, check=check, timeout=60)

    def clients(self, *args, timeout=180):
        """clients.py with `args` over TCP, in the machine's network."""
        proc = subprocess.run(self.machine.in_network([sys.executable, CLIENTS, *args]),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return json.loads(proc.stdout)

    def start_clients(self, *args):
        """clients.py over the Unix socket, in the background."""
        return subprocess.Popen([sys.executable, CLIENTS, *args], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def finish_clients(self, proc, timeout=120):
        out, err = proc.communicate(timeout=timeout)
        self.assertEqual(proc.returncode, 0, err)
        return json.loads(out)

    def h2_preface(self):
        """A line on standard error: an HTTP/2 preface is refused."""
        self.curl("--http2-prior-knowledge", "http://127.0.0.1:8080/", check=False)


class PlainServiceTest(Booted):
    """tarnwick.service on its own, as the README first enables it."""

    @classmethod
    def prepare(cls):
        cls.systemctl("enable", "--now", "tarnwick")

    def tearDown(self):
        self.restore_settings()
        self.machine.sh("rm -rf /run/systemd/system/tarnwick.service.d")
        self.systemctl("daemon-reload")
        self.systemctl("restart", "tarnwick")

    def test_answers_and_logs(self):
        self.assertEqual(self.curl("http://127.0.0.1:8080/hello.txt").stdout, "hello\n")
        self.assertIn('<a href="/hello.txt">hello.txt</a>',
                      self.curl("http://127.0.0.1:8080/").stdout)
        lines = self.wait_for_lines(7)
        self.assertEqual(lines, [BANNER, "Listening on http://127.0.0.1:8080",
                                 f"Serving files from: {SERVED}",
                                 'IP "127.0.0.1" requested path "hello.txt"',
                                 f"Full path: {SERVED}/hello.txt",
                                 'IP "127.0.0.1" requested path ""', f"Full path: {SERVED}"])

    def test_exposure_is_at_most_1_1(self):
        out = self.machine.run(["systemd-analyze", "security", "--no-pager",
                                "tarnwick.service"]).stdout
        level = float(re.search(r"Overall exposure level for tarnwick\.service: (\d+\.\d+)",
                                out).group(1))
        print(f"\nsystemd-analyze security on the booted system: {level}", file=sys.stderr)
        self.assertLessEqual(level, 1.1)

    def test_every_line_reaches_the_journal(self):
        journald = self.unit_property("systemd-journald", "MainPID")

        def journald_cpu_ticks():
            fields = self.machine.read(f"/proc/{journald}/stat").rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])

        before = journald_cpu_ticks()
        result = self.clients("requests", "127.0.0.1:8080", "20000", "4")
        self.assertEqual(result["ok"], 20000, result)
        # An error right after the burst, on standard error.
        self.h2_preface()
        lines = self.wait_for_lines(3 + 40000 + 1, timeout=120)
        cpu = (journald_cpu_ticks() - before) / os.sysconf("SC_CLK_TCK")
        print(f"\n20,000 requests in {result['seconds']} s; journald used {cpu:.2f} s of CPU for "
              f"their 40,000 lines", file=sys.stderr)
        self.assertEqual(sum(1 for line in lines
                             if line == 'IP "127.0.0.1" requested path ""'), 20000)
        self.assertEqual(sum(1 for line in lines if line == f"Full path: {SERVED}"), 20000)
        self.assertEqual(lines[-1], "Failed to serve connection: HttpError(Parse(VersionH2))")
        # journald says so when it drops lines of a service.
        journald_lines = self.machine.run(["journalctl", "--no-pager", "-o", "cat",
                                           "_COMM=systemd-journal"]).stdout.splitlines()
        self.assertEqual([line for line in journald_lines
                          if line.startswith("Suppressed") and "tarnwick" in line], [])

    def test_request_lines_can_be_left_out_of_the_journal(self):
        # The drop-in that the README gives for it.
        with open(os.path.join(machine.REPO, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        (drop_in,) = re.findall(r"^```ini\n(\[Service\]\nStandardOutput=null\n)```$", readme,
                                re.M)
        self.machine.sh("mkdir -p /run/systemd/system/tarnwick.service.d")
        self.machine.write("/run/systemd/system/tarnwick.service.d/quiet.conf", drop_in)
        self.systemctl("daemon-reload")
        self.systemctl("restart", "tarnwick")
        self.assertEqual(self.curl("http://127.0.0.1:8080/hello.txt").stdout, "hello\n")
        self.h2_preface()
        self.assertEqual(self.wait_for_lines(1),
                         ["Failed to serve connection: HttpError(Parse(VersionH2))"])

    def test_restarts_in_a_row_leave_it_running(self):
        for attempt in range(10):
            with self.subTest(restart=attempt + 1):
                self.systemctl("restart", "tarnwick")
        self.assertEqual(self.unit_property("tarnwick", "ActiveState"), "active")
        self.assertEqual(self.curl("http://127.0.0.1:8080/hello.txt").stdout, "hello\n")

    def test_settings_that_fail_are_not_retried(self):
        self.machine.write(CONFFILE, '{"basePath": 5}\n')
        self.systemctl("restart", "tarnwick")
        self.wait_for(lambda: self.unit_property("tarnwick", "ActiveState") == "failed",
                      "the service to fail")
        self.assertEqual(self.unit_property("tarnwick", "ExecMainStatus"), "2")
        self.assertEqual(self.unit_property("tarnwick", "NRestarts"), "0")
        self.assertEqual(self.program_lines(), [
            BANNER, SETTINGS_MESSAGE + "invalid type: integer `5`, expected a string at line 1 "
                                       "column 14"])
        # Mended, it starts again at the next restart, without reset-failed.
        self.restore_settings()
        self.systemctl("restart", "tarnwick")
        self.assertEqual(self.curl("http://127.0.0.1:8080/hello.txt").stdout, "hello\n")

    def test_a_unix_bind_address_names_the_socket_and_the_socket_unit(self):
        self.edit_settings(bindAddress=f"unix:{SOCKET}")
        self.systemctl("restart", "tarnwick")
        self.assertEqual(self.wait_for_lines(2), [
            BANNER, f"Error: {SOCKET}: Address family not supported by protocol (os error 97, "
                    "kind: other); the packaged tarnwick.service may not create Unix sockets: "
                    "use tarnwick.socket, which opens one and passes it on"])

    def probe_the_sandbox(self, extra=""):
        """The folders where a process in the service's sandbox could write."""
        self.machine.write("/usr/local/bin/tarnwick-probe", PROBE, mode=0o755)
        self.machine.sh("mkdir -p /run/systemd/system/tarnwick.service.d")
        self.machine.write("/run/systemd/system/tarnwick.service.d/probe.conf",
                           "[Service]\nExecStart=\nExecStart=/bin/sh /usr/local/bin/tarnwick-probe\n"
                           "Restart=no\n" + extra)
        self.systemctl("daemon-reload")
        self.systemctl("restart", "tarnwick")
        lines = self.wait_for(lambda: (lambda l: l if l and l[-1] == "probe done" else None)(
            self.program_lines()), "the probe", timeout=120)
        return [line.split(": ", 1)[1] for line in lines[:-1]]

    def test_the_sandbox_can_write_nowhere(self):
        # The program writes no file; a process in its place tries everywhere.
        self.assertEqual(self.probe_the_sandbox(), [])
        # Without the read-only paths, the probe finds what ProtectSystem=
        # leaves writable.
        written = self.probe_the_sandbox("ReadOnlyPaths=\n")
        self.assertLessEqual({"/dev/shm", "/run/lock", "/tmp", "/var/tmp"}, set(written))


class SocketUnitTest(Booted):
    """tarnwick.socket instead of the service's own listener, as the README's
    section on the socket unit sets it up, with the settings left as
    packaged."""

    @classmethod
    def prepare(cls):
        cls.systemctl("enable", "--now", "tarnwick.socket")

    def tearDown(self):
        self.restore_settings()
        self.systemctl("restart", "tarnwick.service")

    def stat(self, path):
        return self.machine.run(["stat", "-c", "%F %a %U %G", path]).stdout.strip()

    def test_the_socket_is_for_root_and_tor_alone(self):
        self.assertEqual(self.stat(SOCKET), "socket 660 root debian-tor")
        self.assertEqual(self.stat(os.path.dirname(SOCKET)), "directory 755 root root")
        url = "http://localhost/hello.txt"
        tor = ("debian-tor", "debian-tor")
        self.assertEqual(self.curl("--unix-socket", SOCKET, url, user=tor).stdout, "hello\n")
        # Any other user: curl cannot connect.
        other = self.curl("--unix-socket", SOCKET, url, user=("nobody", "nogroup"), check=False)
        self.assertEqual(other.returncode, 7, other.stderr)
        lines = self.program_lines()
        self.assertEqual(lines[:4], [BANNER, WARNING, f"Listening on unix:{SOCKET}",
                                     f"Serving files from: {SERVED}"])
        self.assertIn('IP "unix" requested path "hello.txt"', lines)

    def test_with_both_units_enabled_the_socket_wins_with_a_warning(self):
        self.systemctl("enable", "tarnwick.service")
        try:
            # As at boot: sockets.target comes before multi-user.target.
            self.systemctl("stop", "tarnwick.service", "tarnwick.socket")
            self.systemctl("start", "tarnwick.socket")
            self.systemctl("start", "tarnwick.service")
            self.assertEqual(self.wait_for_lines(4)[:4],
                             [BANNER, WARNING, f"Listening on unix:{SOCKET}",
                              f"Serving files from: {SERVED}"])
            # Nothing listens on bindAddress: curl cannot connect.
            self.assertEqual(self.curl("http://127.0.0.1:8080/", check=False).returncode, 7)
        finally:
            self.systemctl("disable", "tarnwick.service")
        # Without bindAddress in the settings there is nothing to warn of.
        self.edit_settings(bindAddress=None)
        self.systemctl("restart", "tarnwick.service")
        self.assertEqual(self.wait_for_lines(3), [BANNER, f"Listening on unix:{SOCKET}",
                                                  f"Serving files from: {SERVED}"])

    def test_ten_restarts_with_clients_refuse_no_connection(self):
        self.machine.write(f"{SERVED}/file.bin", os.urandom(256 * 1024))
        clients = self.start_clients("loop", self.machine.path(SOCKET), "12", "4", "/file.bin")
        time.sleep(1)
        for attempt in range(10):
            with self.subTest(restart=attempt + 1):
                self.systemctl("restart", "tarnwick.service")
            time.sleep(1)
        result = self.finish_clients(clients)
        print(f"\n10 restarts in 10 s with 4 clients looping: {result['ok']} downloads whole, "
              f"{result['cut']} cut, {result['refused']} refused", file=sys.stderr)
        self.assertEqual((result["refused"], result["failed"]), (0, 0), result["errors"])
        self.assertGreater(result["ok"], 0)
        for unit in ("tarnwick.socket", "tarnwick.service"):
            with self.subTest(unit=unit):
                self.assertEqual(self.unit_property(unit, "ActiveState"), "active")

    def test_settings_that_fail_leave_the_socket_waiting(self):
        self.machine.write(CONFFILE, '{"basePath": 5}\n')
        self.systemctl("restart", "tarnwick.service")
        # A connection waits in the socket's queue while the service fails
        # at every start it triggers.
        clients = self.start_clients("loop", self.machine.path(SOCKET), "9", "1", "/hello.txt")
        time.sleep(10)
        self.assertEqual(self.unit_property("tarnwick.socket", "ActiveState"), "active")
        # Starts are paced: a few in those seconds, not one per trigger.
        recent = self.machine.run(["journalctl", "--no-pager", "-o", "cat", "-u",
                                   "tarnwick.service", "--since", "-12s"]).stdout.splitlines()
        starts = [line for line in recent if line.startswith(SETTINGS_MESSAGE)]
        self.assertTrue(1 <= len(starts) <= 4, recent)
        self.finish_clients(clients)
        # Mended, the next start serves the connections that waited.
        self.restore_settings()
        self.assertEqual(self.curl("--unix-socket", SOCKET, "http://localhost/hello.txt").stdout,
                         "hello\n")
        self.assertEqual(self.unit_property("tarnwick.socket", "ActiveState"), "active")

    def test_a_download_cut_by_a_restart_resumes_with_a_range(self):
        self.edit_settings(standardHttp=True)
        self.systemctl("restart", "tarnwick.service")
        data = os.urandom(6 * 1024 * 1024)
        self.machine.write(f"{SERVED}/big.bin", data)
        url = "http://localhost/big.bin"
        head = self.curl("--unix-socket", SOCKET, "-I", url).stdout
        tag = re.search(r"(?im)^etag: (\S+)", head).group(1)
        download = subprocess.Popen(self.machine.inside(
            ["curl", "-sS", "--unix-socket", SOCKET, "--limit-rate", "2M", "-o", "/root/big.bin",
             url]), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(1)
        self.systemctl("restart", "tarnwick.service")
        _, err = download.communicate(timeout=60)
        self.assertNotEqual(download.returncode, 0, "the download was not cut")
        part = os.path.getsize(self.machine.path("/root/big.bin"))
        self.assertLess(part, len(data))
        self.curl("--unix-socket", SOCKET, "-C", "-", "-o", "/root/big.bin", url)
        with open(self.machine.path("/root/big.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())
        # The entity tag's key is drawn at every start: a client that asks
        # for the rest only if the tag still matches gets the whole file.
        again = self.curl("--unix-socket", SOCKET, "-o", "/dev/null", "-w", "%{http_code}",
                          "-H", "Range: bytes=1000-", "-H", f"If-Range: {tag}", url).stdout
        self.assertEqual(again, "200")


class RemovalTest(Booted):
    """apt-get remove, then purge, of a package whose units were enabled and
    running: the system is left as it was, but for the documented folders."""

    INSTALL = False
    # Trees that installing and removing any package changes (dpkg's and
    # apt's records, logs, caches), and those that live in memory.
    VOLATILE = ("/proc", "/sys", "/dev", "/run", "/tmp", "/var/tmp", "/var/log", "/var/cache",
                "/var/lib/apt", "/var/lib/dpkg", "/root")
    # What deb-systemd-helper remembers of a removed package stays until
    # purge, as for every package.
    AFTER_REMOVE = {"/etc/tarnwick", CONFFILE, SERVED, f"{SERVED}/mine.txt",
                    "/var/lib/systemd/deb-systemd-helper-enabled/tarnwick.service.dsh-also",
                    "/var/lib/systemd/deb-systemd-helper-enabled/tarnwick.socket.dsh-also"}
    AFTER_PURGE = {SERVED, f"{SERVED}/mine.txt"}

    def tree(self):
        """Every path outside VOLATILE: its type, mode, owner, size and
        modification time."""
        top = self.machine.path("")
        entries = {}
        for folder, dirs, files in os.walk(top + "/"):
            inside = folder[len(top):] or "/"
            dirs[:] = [d for d in dirs if os.path.join(inside, d) not in self.VOLATILE]
            for name in dirs + files:
                path = os.path.join(inside, name)
                st = os.lstat(top + path)
                entries[path] = (st.st_mode, st.st_uid, st.st_gid,
                                 None if os.path.isdir(top + path) else st.st_size,
                                 None if os.path.isdir(top + path) else st.st_mtime_ns)
        return entries

    def changes(self, before):
        after = self.tree()
        return {path for path in set(before) | set(after) if before.get(path) != after.get(path)}

    def dangling_links(self):
        return self.machine.run(["find", "/etc/systemd", "-xtype", "l"]).stdout.split()

    def test_remove_and_purge_leave_only_the_documented_folders(self):
        before = self.tree()
        self.machine.run(["apt-get", "install", "-y", "-q", DEB], timeout=300)
        self.systemctl("enable", "--now", "tarnwick.socket")
        self.systemctl("enable", "tarnwick.service")
        self.systemctl("restart", "tarnwick.service")
        self.machine.write(f"{SERVED}/mine.txt", "mine\n")
        self.assertEqual(self.curl("--unix-socket", SOCKET, "http://localhost/mine.txt").stdout,
                         "mine\n")

        self.machine.run(["apt-get", "remove", "-y", "-q", "tarnwick"], timeout=300)
        self.assertEqual(self.dangling_links(), [])
        units = self.systemctl("list-units", "--all", "--plain", "--no-legend",
                               "tarnwick*").stdout
        self.assertEqual(units.strip(), "")
        self.assertFalse(os.path.exists(self.machine.path(SOCKET)))
        self.assertEqual(self.changes(before), self.AFTER_REMOVE)

        self.machine.run(["apt-get", "purge", "-y", "-q", "tarnwick"], timeout=300)
        self.assertEqual(self.dangling_links(), [])
        self.assertEqual(self.changes(before), self.AFTER_PURGE)
        with open(self.machine.path(f"{SERVED}/mine.txt")) as f:
            self.assertEqual(f.read(), "mine\n")



class ReinstallTest(Booted):
    INSTALL = False

    def test_reinstalling_after_removal_enables_nothing(self):
        self.machine.run(["apt-get", "install", "-y", "-q", DEB], timeout=300)
        self.systemctl("enable", "--now", "tarnwick.socket")
        self.machine.run(["apt-get", "remove", "-y", "-q", "tarnwick"], timeout=300)
        self.machine.run(["apt-get", "install", "-y", "-q", DEB], timeout=300)
        for unit in ("tarnwick.service", "tarnwick.socket"):
            with self.subTest(unit=unit):
                self.assertEqual(self.systemctl("is-enabled", unit, check=False).stdout.strip(),
                                 "disabled")
                self.assertEqual(self.unit_property(unit, "ActiveState"), "inactive")


if __name__ == "__main__":
    unittest.main()

"""A Debian 12 system booted for real: a minimal root made by debootstrap
from the mirror that this machine's apt sources name, cached under build/,
and booted with systemd-nspawn on a private network, whose only interface is
its own loopback. Each boot starts from the cached root and keeps its
changes in memory (--volatile=overlay), so every machine is a fresh one."""

import atexit
import glob
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SUITE = "bookworm"
FALLBACK_MIRROR = "http://deb.debian.org/debian"
# What the checks use inside: systemd as init (with the D-Bus that systemctl
# and systemd-run talk over), Tor for its user and group, curl as a client
# that runs as that user.
ROOT_PACKAGES = ("systemd", "systemd-sysv", "dbus", "tor", "curl")
CACHE = os.path.join(REPO, "build", "system-root")
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def log(message):
    print(message, file=sys.stderr, flush=True)


def apt_mirror():
    """The first Debian archive for SUITE in this machine's apt sources, in
    either of their formats (deb822 .sources, one-line .list)."""
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        if path.endswith(".sources"):
            for stanza in text.split("\n\n"):
                fields = {}
                for line in stanza.splitlines():
                    if line.startswith("#") or ":" not in line:
                        continue
                    key, _, value = line.partition(":")
                    fields[key.strip().lower()] = value.split()
                if ("deb" in fields.get("types", []) and SUITE in fields.get("suites", [])
                        and fields.get("uris")):
                    return fields["uris"][0].rstrip("/")
        elif path.endswith(".list"):
            for line in text.splitlines():
                words = line.split("#", 1)[0].split()
                # deb [options] uri suite components...
                words = [w for w in words if not (w.startswith("[") or w.endswith("]"))]
                if len(words) >= 3 and words[0] == "deb" and words[2] == SUITE:
                    return words[1].rstrip("/")
    return FALLBACK_MIRROR


def why_nspawn_cannot_run():
    """None where a container can be booted here, else the reason."""
    if os.geteuid() != 0:
        return "systemd-nspawn and debootstrap need root"
    for tool in ("systemd-nspawn", "debootstrap", "nsenter"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    # nspawn needs new mount, PID and network namespaces.
    probe = subprocess.run(["unshare", "--mount", "--pid", "--net", "--fork", "true"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        return f"cannot make namespaces: {probe.stderr.strip()}"
    return None


def cache_key(mirror):
    return hashlib.sha256(f"{SUITE} {mirror} {' '.join(ROOT_PACKAGES)}".encode()).hexdigest()


def cached_root():
    """The root, made first if the cache holds none for these packages and
    this mirror. It is made beside the cache and moved into place only when
    complete, so an interrupted run leaves no half root behind."""
    mirror = apt_mirror()
    key = cache_key(mirror)
    stamp = os.path.join(CACHE, "key")
    root = os.path.join(CACHE, "root")
    try:
        with open(stamp) as f:
            if f.read().strip() == key and os.path.isdir(os.path.join(root, "usr")):
                return root
    except OSError:
        pass
    os.makedirs(os.path.dirname(CACHE), exist_ok=True)
    work = tempfile.mkdtemp(prefix="system-root-", dir=os.path.dirname(CACHE))
    started = time.monotonic()
    log(f"Making a {SUITE} root with debootstrap from {mirror} (once; it is cached in {CACHE})")
    made = subprocess.run(
        ["debootstrap", "--variant=minbase", f"--include={','.join(ROOT_PACKAGES)}", SUITE,
         os.path.join(work, "root"), mirror],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=1800)
    if made.returncode != 0:
        shutil.rmtree(work, ignore_errors=True)
        raise RuntimeError(f"debootstrap failed with status {made.returncode}:\n"
                           f"{made.stdout[-3000:]}\n{made.stderr[-3000:]}")
    # Packages' archives are not needed again.
    for deb in glob.glob(os.path.join(work, "root", "var/cache/apt/archives/*.deb")):
        os.unlink(deb)
    with open(os.path.join(work, "key"), "w") as f:
        f.write(key + "\n")
    shutil.rmtree(CACHE, ignore_errors=True)
    os.rename(work, CACHE)
    log(f"The root took {time.monotonic() - started:.0f} s")
    return root


class CommandFailed(AssertionError):
    pass


class Machine:
    """One boot of the root. Commands run inside through nsenter, in all of
    the container's namespaces, with a clean environment."""

    BOOT_TIMEOUT = 60

    def __init__(self, root, logdir):
        self.log_path = os.path.join(logdir, "console.log")
        self.console = open(self.log_path, "wb")
        env = dict(os.environ, SYSTEMD_NSPAWN_UNIFIED_HIERARCHY="1")
        # --register=no and --keep-unit: the container is not announced to
        # a systemd on the host, which may have none.
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--boot", "--private-network", "--register=no",
             "--keep-unit", "--volatile=overlay", "--console=pipe", f"--directory={root}"],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT, env=env,
            start_new_session=True)
        # Also when the tests are interrupted.
        atexit.register(self.stop)
        try:
            self.leader = self._wait_for_leader()
            self._wait_until_booted()
        except BaseException:
            self.stop()
            raise

    def _wait_for_leader(self):
        """The container's init, nspawn's child process."""
        deadline = time.monotonic() + self.BOOT_TIMEOUT
        while time.monotonic() < deadline:
            if self.nspawn.poll() is not None:
                raise RuntimeError(f"systemd-nspawn ended with {self.nspawn.returncode}:\n"
                                   + self.console_text())
            for children in glob.glob(f"/proc/{self.nspawn.pid}/task/*/children"):
                try:
                    with open(children) as f:
                        pids = f.read().split()
                except OSError:
                    continue
                for pid in pids:
                    try:
                        with open(f"/proc/{pid}/comm") as f:
                            if f.read().strip() == "systemd":
                                return int(pid)
                    except OSError:
                        pass
            time.sleep(0.05)
        raise RuntimeError("the container's init did not start:\n" + self.console_text())

    def _wait_until_booted(self):
        deadline = time.monotonic() + self.BOOT_TIMEOUT
        state = ""
        while time.monotonic() < deadline:
            proc = self.run(["systemctl", "is-system-running", "--wait"], check=False,
                            timeout=self.BOOT_TIMEOUT)
            state = proc.stdout.strip()
            if state in ("running", "degraded"):
                return
            time.sleep(0.1)
        raise RuntimeError(f"the system did not finish booting (state {state!r}):\n"
                           + self.console_text())

    def console_text(self):
        self.console.flush()
        with open(self.log_path, "rb") as f:
            return f.read()[-4000:].decode(errors="replace")

    def inside(self, args):
        """The command line that runs `args` inside the container."""
        return (["nsenter", f"--target={self.leader}", "--all", "--", "/usr/bin/env", "-i",
                 f"PATH={PATH}", "LANG=C.UTF-8", "SYSTEMD_COLORS=0", "SYSTEMD_PAGER=",
                 "DEBIAN_FRONTEND=noninteractive"] + list(args))

    def run(self, args, check=True, timeout=120):
        proc = subprocess.run(self.inside(args), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=timeout)
        if check and proc.returncode != 0:
            raise CommandFailed(f"{args} failed with status {proc.returncode}:\n"
                                f"{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")
        return proc

    def sh(self, script, check=True, timeout=120):
        return self.run(["/bin/sh", "-ec", script], check=check, timeout=timeout)

    def path(self, inside):
        """The host's path to a file of the container."""
        return f"/proc/{self.leader}/root{inside}"

    def write(self, inside, content, mode=0o644):
        with open(self.path(inside), "w" if isinstance(content, str) else "wb") as f:
            f.write(content)
        os.chmod(self.path(inside), mode)

    def read(self, inside):
        with open(self.path(inside)) as f:
            return f.read()

    def in_network(self, args):
        """The command line that runs a host program in the container's
        network namespace, where 127.0.0.1 is the container's loopback."""
        return ["nsenter", f"--target={self.leader}", "--net", "--"] + list(args)

    def stop(self):
        """Shuts the container down by nspawn's process id: SIGTERM asks
        its init for an orderly power-off; SIGKILL after a bound."""
        if self.nspawn.poll() is None:
            self.nspawn.send_signal(signal.SIGTERM)
            try:
                self.nspawn.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait(timeout=30)
        if not self.console.closed:
            self.console.close()

#!/usr/bin/env python3
"""Side-by-side benchmark of Tarnwick against nginx, lighttpd and h2o, a floor and a ceiling.

Builds Tarnwick in Release and the floor and ceiling servers from their
sources, creates a fixed data set on disk and then on a tmpfs, starts every
server on its own loopback port with equivalent settings, pinned to CPUs of
its own, and loads it with wrk from the other CPUs. It checks that the
servers, not wrk, set the pace, runs each scenario on each server in turn
(interleaved, repeated), prints one markdown table per scenario with the
ratios to the best peer, the floor and the ceiling, and draws a chart of them.
Everything it starts is stopped on exit; all traffic goes to 127.0.0.1.

Run as root on a machine with Debian's packages reachable; see README.md.
"""

import argparse
import datetime
import json
import os
import platform
import pwd
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import string
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO = BENCH_DIR.parent
PEERS = ("nginx", "lighttpd", "h2o")
# The floor: a minimal server that does only the work Tarnwick's behaviour
# requires per request (its console lines, a fresh resolution, open, read,
# send). It is built from its source at run time when that is present beside
# the repository, and takes part only in the scenarios it handles.
FLOOR = "floor"
FLOOR_SOURCE = REPO.parent / "shared" / "bench" / "floor.c"
FLOOR_METRICS = ("1k", "list1000", "list10000", "404", "c1000")
# The ceiling: a trivial responder that parses nothing and answers every
# request head with the same 1 KiB response, with no file and no console
# line; no server that parses HTTP and opens files can be faster on the same
# CPUs. Built like the floor, it takes part in the 1 KiB scenarios only.
CEILING = "ceiling"
CEILING_SOURCE = REPO.parent / "shared" / "bench" / "ceiling.c"
CEILING_METRICS = ("1k", "c1000")
SERVERS = ("tarnwick", FLOOR, CEILING) + PEERS
# The servers that write console lines run a second time with standard
# output to a pipe that another process reads, as a journal or tee would,
# in a scenario of their own beside the usual /dev/null.
PIPED = {"tarnwick": "tarnwick-pipe", FLOOR: "floor-pipe"}
PIPE_METRIC = "1k_pipe"
SHOWN_NAMES = {"tarnwick-pipe": "tarnwick, stdout to a pipe",
               "floor-pipe": "floor, stdout to a pipe"}
# Where the data set lies: a disk file system, or a tmpfs mounted for the run.
DATA_FILE_SYSTEMS = ("disk", "tmpfs")
# Debian package -> a command it provides.
PACKAGES = {
    "nginx-light": "nginx",
    "lighttpd": "lighttpd",
    "h2o": "h2o",
    "wrk": "wrk",
    "gnuplot-nox": "gnuplot",
    "curl": "curl",
    "cmake": "cmake",
    "ninja-build": "ninja",
    "g++": "g++",
    "util-linux": "taskset",
}
BUILD_HEADERS = ("libasio-dev", "rapidjson-dev")
MAX_CONNECTIONS = 10000
MAX_FDS = 20000
SMALL_FILE = b"x" * 100
MIB = 1 << 20
# The check that the servers set the pace. A server waits for requests in
# epoll without using its CPUs, so one that sets the pace leaves its CPUs
# almost no idle time; on a machine that others use too, the figure counts
# only where they took little of those CPUs. The ceiling's rate from one wrk
# thread up shows that wrk's threads make a difference the check can see
# (a rise by this factor), and whether the last step still gained.
CHECK_IDLE = 0.10
CHECK_OTHERS = 0.10
CHECK_RISE = 1.10
CHECK_LEVEL = 1.10
CHECK_CONNECTIONS = 64


def shown(name):
    return SHOWN_NAMES.get(name, name)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- CPUs


def parse_cpu_list(text):
    """The CPUs of a list in taskset's and the kernel's form ("0-3,8,10-11"), sorted."""
    cpus = set()
    for part in text.split(","):
        low, dash, high = part.strip().partition("-")
        if not low.isdigit() or (dash and not high.isdigit()):
            raise ValueError(f"not a CPU list: {text!r}")
        first, last = int(low), int(high) if dash else int(low)
        if last < first:
            raise ValueError(f"not a CPU list: {text!r}")
        cpus.update(range(first, last + 1))
    return sorted(cpus)


def format_cpu_list(cpus):
    """The shortest list in that form for `cpus`."""
    ranges = []
    for cpu in sorted(cpus):
        if ranges and cpu == ranges[-1][1] + 1:
            ranges[-1][1] = cpu
        else:
            ranges.append([cpu, cpu])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in ranges)


def choose_splits(cpu_count):
    """How many CPUs the servers get, one run each: 2 and 4 where the machine
    has at least 8, so that the load generator keeps at least as many; on a
    smaller one the largest count that leaves the load generator at least as
    many as the servers; none on a single CPU."""
    if cpu_count >= 8:
        return [2, 4]
    if cpu_count >= 2:
        return [cpu_count // 2]
    return []


def split_cpus(cpus, count, core_of):
    """(the servers' CPUs, the load generator's): the servers take `count`,
    the CPUs of one core (`core_of` maps a CPU to its core) one after the
    other, so that with SMT a server and wrk share no core where the count
    allows it."""
    ordered = sorted(cpus, key=lambda cpu: (core_of(cpu), cpu))
    return sorted(ordered[:count]), sorted(ordered[count:])


def core_of(cpu):
    """The (package, core) of a CPU, from sysfs; the CPU itself if unknown."""
    topology = Path(f"/sys/devices/system/cpu/cpu{cpu}/topology")
    try:
        return (int((topology / "physical_package_id").read_text()),
                int((topology / "core_id").read_text()))
    except (OSError, ValueError):
        return (0, cpu)


def check_rungs(threads):
    """The wrk thread counts of the check: one, half and all of `threads`
    (one and two where wrk has a single thread)."""
    if threads <= 1:
        return [1, 2]
    return sorted({1, threads // 2, threads})


def judge_check(rates, idle, others):
    """From the ceiling's median rate per wrk thread count, and the shares
    of the servers' CPUs that stood idle and that other processes took with
    the most threads: whether the rate rose from the fewest threads to the
    most, whether the last step of threads gained too little to matter,
    whether the servers' CPUs stood idle, and whether others took them."""
    rungs = sorted(rates)
    first, below, top = rates[rungs[0]], rates[rungs[-2]], rates[rungs[-1]]
    return (top >= first * CHECK_RISE, top < below * CHECK_LEVEL, idle >= CHECK_IDLE,
            others >= CHECK_OTHERS)


@dataclass
class Placement:
    """Where one run puts the servers and the load generator."""
    key: str              # in file names: "2cpu", "unpinned"
    title: str
    server_cpus: list     # empty: wherever the system puts them
    load_cpus: list
    workers: int
    wrk_threads: int
    pinned: bool          # servers and load generator on CPUs of their own
    note: str = ""

    @staticmethod
    def prefix(cpus):
        return ["taskset", "-c", format_cpu_list(cpus)] if cpus else []

    def server_prefix(self):
        return self.prefix(self.server_cpus)

    def load_prefix(self):
        return self.prefix(self.load_cpus)


def plan_placements(cfg, all_cpus, core_of=core_of):
    """One placement per run: the pinned splits, or the unpinned mode."""
    cpus = cfg.cpus
    restricted = cpus != all_cpus
    shared = cpus if restricted else []

    def unpinned(note):
        return Placement("unpinned", f"unpinned: servers and wrk share {len(cpus)} CPUs, "
                         "bound by the load generator", shared, shared,
                         cfg.workers or len(cpus), cfg.wrk_threads or 2, False, note)

    if cfg.unpinned:
        return [unpinned("Asked for with --unpinned. With many CPUs wrk's two threads, not "
                         "the servers, set the pace of small requests, and a server's figure "
                         "shows how much of wrk's time it costs.")]
    counts = cfg.server_cpus or choose_splits(len(cpus))
    if not counts:
        return [unpinned(f"Only {len(cpus)} CPU to run on: no split leaves the load generator "
                         "CPUs of its own.")]
    placements = []
    for count in counts:
        servers, load = split_cpus(cpus, count, core_of)
        note = ""
        if not cfg.server_cpus and len(cpus) < 8:
            note = (f"This machine has {len(cpus)} CPUs to run on, fewer than the 8 that the "
                    f"runs with 2 and 4 server CPUs need: {count} server CPU(s) is the largest "
                    "split that leaves the load generator at least as many.")
        threads = cfg.wrk_threads or len(load)
        placements.append(Placement(
            f"{count}cpu", f"{count} server CPU{'s' if count > 1 else ''} "
            f"({format_cpu_list(servers)}); wrk on {len(load)} ({format_cpu_list(load)}) with "
            f"{threads} thread{'s' if threads > 1 else ''}",
            servers, load, cfg.workers or count, threads, True, note))
    return placements


# ---------------------------------------------------------------- set-up


def dpkg_installed(pkg):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", pkg],
                       capture_output=True, text=True)
    return r.returncode == 0 and "install ok installed" in r.stdout


def ensure_packages():
    missing = [p for p, cmd in PACKAGES.items() if shutil.which(cmd) is None or not dpkg_installed(p)]
    missing += [p for p in BUILD_HEADERS if not dpkg_installed(p)]
    if not missing:
        return
    log(f"Installing missing Debian packages: {' '.join(missing)}")
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    cmd = sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing
    if subprocess.run(cmd, env=env).returncode != 0:
        subprocess.run(sudo + ["apt-get", "update", "-qq"], env=env, check=True)
        subprocess.run(cmd, env=env, check=True)


def build_tarnwick(build_dir, jobs):
    log(f"Building Tarnwick (Release) in {build_dir}")
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(build_dir), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DTARNWICK_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    # Build output goes to standard error: standard output carries the report.
    subprocess.run(["cmake", "--build", str(build_dir), "-j", str(jobs), "--target", "tarnwick"],
                   check=True, stdout=sys.stderr)
    return build_dir / "tarnwick"


def build_yardstick(source, out_dir, name):
    """Compiles the floor or the ceiling; None when its source is absent."""
    if not source.is_file():
        log(f"{source} not found: running without the {name}")
        return None
    binary = out_dir / name
    subprocess.run(["cc", "-O2", "-pthread", "-o", str(binary), str(source)], check=True)
    return binary


def write_file(path, data, size=None):
    """Writes data, or `size` random bytes in large blocks when data is None."""
    with open(path, "wb") as f:
        if data is not None:
            f.write(data)
            return
        left = size
        block = os.urandom(min(size, 8 * MIB))
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def make_data_set(data_dir, big_bytes, folders):
    data_dir.mkdir(mode=0o755, exist_ok=True)
    write_file(data_dir / "1k.bin", os.urandom(1024))
    write_file(data_dir / "64k.bin", os.urandom(64 * 1024))
    write_file(data_dir / "1m.bin", os.urandom(MIB))
    write_file(data_dir / "big.bin", None, big_bytes)
    for count in folders:
        d = data_dir / f"d{count}"
        d.mkdir(mode=0o755)
        for i in range(count):
            write_file(d / f"file-{i:05d}.txt", SMALL_FILE)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- processes


def process_tree(root_pid):
    """The pid and every descendant of root_pid, from the parent links in /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: parse after the last ')'.
        ppid = int(stat[stat.rindex(b")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    pids, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(children.get(pid, ()))
    return pids


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status", "rb") as f:
                for line in f:
                    if line.startswith(b"VmRSS:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def cpu_seconds(pids):
    """The CPU time, user and system, that the processes `pids` have used."""
    ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(b")") + 2:].split()
        ticks += int(fields[11]) + int(fields[12])  # utime, stime: fields 14 and 15
    return ticks / os.sysconf("SC_CLK_TCK")


def cpu_ticks(cpus):
    """(ticks that tasks ran or the hypervisor took, idle ticks, all ticks)
    of the CPUs `cpus`, from /proc/stat. Interrupt work is neither: the
    servers' own packets are handled there."""
    wanted = {f"cpu{c}".encode() for c in cpus}
    active = idle_ticks = total = 0
    with open("/proc/stat", "rb") as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] in wanted:
                user, nice, system, idle, iowait, irq, softirq, steal = map(int, fields[1:9])
                active += user + nice + system + steal
                idle_ticks += idle + iowait
                total += user + nice + system + idle + iowait + irq + softirq + steal
    return active, idle_ticks, total


class Server:
    """One server under test: its own process group, config and log files.
    Its standard output goes to the console log, to /dev/null, or to a pipe
    that a process of its own (`reader`) reads."""

    def __init__(self, name, argv, cwd, port, env=None, stdout="log", reader=None):
        self.name = name
        self.argv = argv
        self.cwd = cwd
        self.port = port
        self.env = env
        self.stdout = stdout
        self.reader_argv = reader
        self.proc = None
        self.reader = None
        self.log_path = Path(cwd) / "console.log"
        self.incidents = []  # failed steps and unexpected exits, for the report

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def start(self, timeout=15):
        log_file = open(self.log_path, "ab")
        out, pipe = log_file, None
        try:
            if self.stdout == "null":
                out = subprocess.DEVNULL
            elif self.stdout == "pipe":
                pipe = os.pipe()
                self.reader = subprocess.Popen(self.reader_argv, stdin=pipe[0],
                                               stdout=subprocess.DEVNULL, stderr=log_file,
                                               start_new_session=True)
                out = pipe[1]
            self.proc = subprocess.Popen(
                self.argv, cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
                stdout=out, stderr=log_file, start_new_session=True)
        finally:
            log_file.close()
            for fd in pipe or ():
                os.close(fd)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited with {self.proc.returncode}; "
                                   f"see {self.log_path}:\n{self.log_path.read_text(errors='replace')}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                time.sleep(0.3)  # let the workers come up after the listener
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError(f"{self.name} did not listen on port {self.port} within {timeout} s")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def exit_text(self):
        code = self.proc.returncode
        if code is not None and code < 0:
            return f"killed by {signal.Signals(-code).name}"
        return f"exit status {code}"

    def pids(self):
        return process_tree(self.proc.pid)

    def rss_kib(self):
        return rss_kib(self.pids())

    @staticmethod
    def end_group(proc):
        """Ends the process group that `proc` leads, and nothing else."""
        pgid = proc.pid
        for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
            try:
                os.killpg(pgid, sig)
            except ProcessLookupError:
                break
            try:
                proc.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                continue
            # The leader is gone; make sure no worker of its group lingers.
            time.sleep(0.2)
            try:
                os.killpg(pgid, 0)
            except ProcessLookupError:
                break

    def stop(self):
        """Ends the process groups that start() created, and nothing else."""
        if self.proc is not None:
            self.end_group(self.proc)
            self.proc = None
        if self.reader is not None:
            # With the server gone, the pipe's reader sees its end.
            try:
                self.reader.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.end_group(self.reader)
            self.reader = None


def make_servers(names, tmp, data_dir, binaries, placement):
    """The servers `names` (PIPED's among them), each on CPUs of the
    placement's servers and with its count of workers."""
    servers = []
    workers = placement.workers
    pin = placement.server_prefix()
    for name in names:
        run_dir = tmp / name
        run_dir.mkdir(mode=0o755, exist_ok=True)
        port = free_port()
        values = dict(port=port, workers=workers, run_dir=run_dir, data_dir=data_dir,
                      max_connections=MAX_CONNECTIONS, max_fds=MAX_FDS)
        # A pipe's reader runs where the load generator does, as a journal
        # runs outside the CPUs given to the server.
        stdout = dict(stdout="pipe", reader=placement.load_prefix() + ["cat"]) \
            if name in PIPED.values() else dict(stdout="null")
        if name in ("tarnwick", PIPED["tarnwick"]):
            (run_dir / "config.json").write_text(
                json.dumps({"basePath": str(data_dir), "bindAddress": f"127.0.0.1:{port}"}))
            env = dict(os.environ, TARNWICK_WORKER_THREADS=str(workers))
            servers.append(Server(name, pin + [str(binaries["tarnwick"])], run_dir, port,
                                  env=env, **stdout))
            continue
        if name in (FLOOR, PIPED[FLOOR], CEILING):
            # They stop by themselves after the given seconds, which they
            # sleep in one usleep: the microseconds must fit 32 bits, or the
            # count wraps and they stop after minutes (a day became about
            # eight). An hour outlasts the servers of one file system's run.
            argv = [str(binaries[CEILING if name == CEILING else FLOOR]), str(port), "3600",
                    str(workers)]
            if name != CEILING:
                argv.append(str(data_dir))
            servers.append(Server(name, pin + argv, run_dir, port, **stdout))
            continue
        template = (BENCH_DIR / "peers" / f"{name}.conf.in").read_text()
        conf = run_dir / f"{name}.conf"
        conf.write_text(string.Template(template).substitute(values))
        if name in ("lighttpd", "h2o"):
            # These open their log and pid files after dropping to nobody.
            nobody = pwd.getpwnam("nobody")
            os.chown(run_dir, nobody.pw_uid, nobody.pw_gid)
        if name == "nginx":
            argv = ["nginx", "-p", f"{run_dir}/", "-e", str(run_dir / "error.log"), "-c", str(conf)]
        elif name == "lighttpd":
            argv = ["lighttpd", "-D", "-f", str(conf)]
        else:
            argv = ["h2o", "-c", str(conf)]
        servers.append(Server(name, pin + argv, run_dir, port))
    return servers


# ---------------------------------------------------------------- load tools


def run_wrk(url, threads, connections, duration, prefix=()):
    # A generous timeout: wrk's default of 2 s would count slow listings as
    # timeout errors although every response arrives.
    cmd = list(prefix) + ["wrk", f"-t{min(threads, connections)}", f"-c{connections}",
                          f"-d{duration}s", "--timeout", "30s", url]
    # wrk is the only child that ends while it runs, so the children's
    # account grows by its CPU time alone.
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 60)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = r.stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if r.returncode != 0 or not m:
        raise RuntimeError(f"wrk failed ({r.returncode}): {out}{r.stderr}")
    res = {"rps": float(m.group(1)), "socket_errors": 0, "non2xx": 0,
           "cpu": (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)}
    m = re.search(r"(\d+) requests in", out)
    res["requests"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        res["socket_errors"] = sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        res["non2xx"] = int(m.group(1))
    return res


def measured_wrk(server, path, threads, connections, cfg):
    """One wrk run against `server`, with the share of their CPUs that the
    server and wrk kept busy."""
    place = cfg.placement
    pids = server.pids()
    used = cpu_seconds(pids)
    ticks = cpu_ticks(place.server_cpus)
    started = time.monotonic()
    r = run_wrk(server.url(path), threads, connections, cfg.duration, place.load_prefix())
    elapsed = time.monotonic() - started
    server_cpus = len(place.server_cpus) or len(cfg.cpus)
    load_cpus = len(place.load_cpus) or len(cfg.cpus)
    r["server_busy"] = (cpu_seconds(pids) - used) / (elapsed * server_cpus)
    r["wrk_busy"] = r["cpu"] / (elapsed * load_cpus)
    if place.pinned:
        # What else ran on the servers' CPUs (other processes of the machine),
        # and how long they stood idle.
        active, idle, total = (after - before for after, before in
                               zip(cpu_ticks(place.server_cpus), ticks))
        if total:
            r["others_busy"] = max(0.0, active / total - r["server_busy"])
            r["idle_share"] = idle / total
    return r


def run_curl(url, timeout, prefix=()):
    cmd = list(prefix) + ["curl", "-s", "-o", "/dev/null", "--max-time", str(timeout),
                          "-w", "%{http_code} %{size_download} %{speed_download}", url]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 10)
    parts = r.stdout.split()
    if r.returncode != 0 or len(parts) != 3:
        raise RuntimeError(f"curl failed ({r.returncode}): {r.stdout}{r.stderr}")
    return int(parts[0]), int(float(parts[1])), float(parts[2])


class PeakSampler(threading.Thread):
    """Samples the summed RSS of fixed pids until stopped; keeps the peak."""

    def __init__(self, pids, interval=0.002):
        super().__init__(daemon=True)
        self.pids = pids
        self.interval = interval
        self.peak = 0
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            self.peak = max(self.peak, rss_kib(self.pids))
            time.sleep(self.interval)

    def stop(self):
        self.halt.set()
        self.join()
        self.peak = max(self.peak, rss_kib(self.pids))


def read_response(sock, deadline):
    """Reads one response with a Content-Length body; returns its status."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        if time.monotonic() > deadline:
            raise TimeoutError("response head")
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the response head")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is None:
        raise ValueError("response without Content-Length")
    left = length - len(rest)
    while left > 0:
        chunk = sock.recv(min(left, 65536))
        if not chunk:
            raise ConnectionError("closed within the response body")
        left -= len(chunk)
    return status


def hold_idle_connections(server, path, count, time_limit):
    """Opens `count` keep-alive connections one after the other, each after
    one request; returns (RSS before, RSS while held, connections held)."""
    pids = server.pids()
    before = rss_kib(pids)
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n".encode()
    socks = []
    deadline = time.monotonic() + time_limit
    try:
        for _ in range(count):
            if time.monotonic() > deadline:
                break
            s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            socks.append(s)
            s.sendall(request)
            if read_response(s, deadline + 10) != 200:
                raise RuntimeError(f"{server.name}: idle-connection request failed")
        time.sleep(1.0)
        held_rss = rss_kib(pids)
        # A connection that the server has closed polls readable (EOF).
        poller = select.poll()
        for s in socks:
            poller.register(s, select.POLLIN)
        closed = len(poller.poll(0))
        return before, held_rss, len(socks) - closed
    finally:
        for s in socks:
            s.close()
        time.sleep(1.0)


def check_server(server, big_bytes, folders):
    """Fails fast when a server answers the benchmark's URLs wrongly."""
    small_only = server.name in (FLOOR, PIPED[FLOOR])  # it sends no large answers
    expect = [("/1k.bin", 200, 1024)]
    if server.name != CEILING:  # it answers every path alike
        expect += [("/missing.bin", 404, None)]
        if not small_only:
            expect += [("/64k.bin", 200, 64 * 1024), ("/1m.bin", 200, MIB)]
        expect += [(f"/d{n}/", 200, None) for n in folders]
    for path, status, length in expect:
        try:
            with urllib.request.urlopen(server.url(path), timeout=30) as r:
                got, body = r.status, r.read()
        except urllib.error.HTTPError as e:
            got, body = e.code, e.read()
        if got != status or (length is not None and len(body) != length):
            raise RuntimeError(f"{server.name}: GET {path} gave {got} with {len(body)} bytes")
        if path.startswith("/d"):
            last = f"file-{int(path[2:-1]) - 1:05d}.txt".encode()
            if last not in body:
                raise RuntimeError(f"{server.name}: listing {path} lacks {last!r}")
    if small_only or server.name == CEILING:
        return
    code, size, _ = run_curl(server.url("/big.bin"), 120)
    if code != 200 or size != big_bytes:
        raise RuntimeError(f"{server.name}: GET /big.bin gave {code} with {size} bytes")


# ---------------------------------------------------------------- scenarios


@dataclass
class Metric:
    key: str
    title: str
    unit: str
    higher_better: bool
    fmt: str  # "rate", "gbps", "mib", "bytes"
    extras: list = field(default_factory=list)  # (column title, sample key, fmt)
    target: tuple = None  # ("ratio", x) or ("max", value in the metric's unit)
    takes: tuple = ()     # the servers that take part, from its step


@dataclass
class Step:
    title: str
    run: object           # (server, cfg) -> {metric key: sample}
    takes: tuple          # the servers that take part
    fills: tuple = ()     # the tables it fills
    check: bool = False   # the check of the placement, once per placement


def fmt_value(v, kind):
    if v is None:
        return "–"
    if kind == "rate":
        return f"{v:,.0f}" if v >= 100 else f"{v:,.1f}"
    if kind == "gbps":
        return f"{v:.2f}"
    if kind == "mib":
        return f"{v:.1f}"
    if kind == "bytes":
        return f"{v:,.0f}"
    if kind == "count":
        return f"{v:,.0f}"
    if kind == "pct":
        return f"{v * 100:.0f}%"
    return str(v)


def wrk_sample(r, expect_404=False):
    sample = {"value": r["rps"], "errors": r["socket_errors"] + (0 if expect_404 else r["non2xx"]),
              "server_busy": r["server_busy"], "wrk_busy": r["wrk_busy"]}
    for key in ("others_busy", "idle_share"):
        if r.get(key) is not None:
            sample[key] = r[key]
    return sample


def wrk_step(path, connections, metric_key, payload=None, expect_404=False):
    def step(server, cfg):
        r = measured_wrk(server, path, cfg.placement.wrk_threads, connections, cfg)
        sample = wrk_sample(r, expect_404)
        if payload:
            sample["gbps"] = r["rps"] * payload / 1e9
        return {metric_key: sample}
    return step


def check_step(server, cfg):
    """The ceiling with one, half and all of wrk's threads."""
    return {f"check_{threads}": wrk_sample(measured_wrk(server, "/1k.bin", threads,
                                                         CHECK_CONNECTIONS, cfg))
            for threads in check_rungs(cfg.placement.wrk_threads)}


def read_through(path):
    """Reads a file to its end, which leaves it in the page cache."""
    with open(path, "rb") as f:
        while f.read(8 * MIB):
            pass


def download_step(server, cfg):
    # The machine may reclaim the big file's pages between runs; read from
    # the page cache, every server is measured on the same footing.
    read_through(cfg.big_path)
    pids = server.pids()
    idle = rss_kib(pids)
    sampler = PeakSampler(pids)
    sampler.start()
    try:
        code, size, speed = run_curl(server.url("/big.bin"), 120, cfg.placement.load_prefix())
    finally:
        sampler.stop()
    ok = code == 200 and size == cfg.big_bytes
    return {
        "download": {"value": speed / 1e9, "errors": 0 if ok else 1},
        "download_peak": {"value": max(0, sampler.peak - idle) / 1024},
    }


def idle_connections_step(server, cfg):
    after_load = server.rss_kib()
    # Count connections on a fresh process: memory that the earlier load left
    # free inside the heap would otherwise hide what a connection costs.
    server.stop()
    server.start()
    with urllib.request.urlopen(server.url("/1k.bin"), timeout=30) as r:
        r.read()
    time.sleep(0.5)
    before, held_rss, held = hold_idle_connections(server, "/1k.bin", cfg.connections, 120)
    per_conn = (held_rss - before) * 1024 / held if held else None
    return {
        "rss_after_load": {"value": after_load / 1024},
        "rss_idle": {"value": before / 1024},
        "per_connection": {"value": per_conn, "held": held, "rss_held": held_rss / 1024},
    }


def scenarios(cfg):
    """The steps run per server and round, and the tables they fill."""
    c = cfg.connections
    big = f"{cfg.big_bytes // MIB} MiB"
    wrk = f"wrk -t{cfg.wrk_threads_text} -c64 -d{cfg.duration}s"
    everyone = ("tarnwick",) + PEERS
    small = everyone + (FLOOR,)
    steps = [
        Step("wrk threads against the ceiling", check_step, (CEILING,), check=True),
        Step("1 KiB file", wrk_step("/1k.bin", 64, "1k"), small + (CEILING,), ("1k",)),
        Step("1 KiB file, standard output to a pipe", wrk_step("/1k.bin", 64, PIPE_METRIC),
             tuple(PIPED.values()), (PIPE_METRIC,)),
        Step("64 KiB file", wrk_step("/64k.bin", 64, "64k"), everyone, ("64k",)),
        Step("1 MiB file", wrk_step("/1m.bin", 64, "1m", payload=MIB), everyone, ("1m",)),
        Step("listing, 1,000 files", wrk_step("/d1000/", 64, "list1000"), small, ("list1000",)),
        Step("listing, 10,000 files", wrk_step("/d10000/", 64, "list10000"), small,
             ("list10000",)),
        Step("404", wrk_step("/missing.bin", 64, "404", expect_404=True), small, ("404",)),
        Step("1 KiB, 1,000 connections", wrk_step("/1k.bin", 1000, "c1000"), small + (CEILING,),
             ("c1000",)),
        Step(f"{big} download", download_step, everyone, ("download", "download_peak")),
        Step(f"{c:,} idle connections", idle_connections_step, everyone,
             ("rss_after_load", "rss_idle", "per_connection")),
    ]
    errors = ("errors", "errors", "count")
    busy = [("server CPUs busy", "server_busy", "pct"), ("wrk CPUs busy", "wrk_busy", "pct")]
    metrics = [
        Metric("1k", f"1 KiB file ({wrk}, /1k.bin)", "req/s", True, "rate", [errors] + busy,
               ("floor", 0.9)),
        Metric(PIPE_METRIC, f"1 KiB file, standard output to a pipe that cat reads ({wrk}, "
               "/1k.bin)", "req/s", True, "rate", [errors] + busy),
        Metric("64k", f"64 KiB file ({wrk}, /64k.bin)", "req/s", True, "rate", [errors] + busy,
               ("ratio", 1.0)),
        Metric("1m", f"1 MiB file ({wrk}, /1m.bin)", "req/s", True, "rate",
               [("GB/s", "gbps", "gbps"), errors] + busy, ("ratio", 1.0)),
        Metric("list1000", f"listing, 1,000 files ({wrk}, /d1000/)", "req/s", True, "rate",
               [errors] + busy, ("floor", 0.9)),
        Metric("list10000", f"listing, 10,000 files ({wrk}, /d10000/)", "req/s", True, "rate",
               [errors] + busy, ("floor", 0.9)),
        Metric("404", f"404 ({wrk}, /missing.bin; errors are socket errors only)", "req/s", True,
               "rate", [errors] + busy, ("floor", 0.9)),
        Metric("c1000", f"1 KiB file, 1,000 connections (wrk -t{cfg.wrk_threads_text} -c1000 "
               f"-d{cfg.duration}s, /1k.bin)", "req/s", True, "rate", [errors] + busy,
               ("floor", 0.9)),
        Metric("download", f"{big} download (curl -o /dev/null, speed_download)", "GB/s", True,
               "gbps", [], ("ratio", 1.0)),
        Metric("download_peak", f"peak RSS during the {big} download, over idle", "MiB", False,
               "mib", [], ("max", 4.0)),
        Metric("rss_after_load", "resident size, idle after the round's load (summed over the "
               "server's processes)", "MiB", False, "mib", []),
        Metric("rss_idle", "resident size, idle, freshly started after one request (summed over the "
               "server's processes)", "MiB", False, "mib", []),
        Metric("per_connection", f"resident size per idle keep-alive connection ({c:,} held, "
               "each after one request)", "bytes", False, "bytes",
               [("held", "held", "count"), ("RSS held, MiB", "rss_held", "mib")], ("max", 1024.0)),
    ]
    for m in metrics:
        m.takes = next(s.takes for s in steps if m.key in s.fills)
    return steps, metrics


def running_names(names):
    """The servers started for the chosen ones: each, and after it its
    second run with standard output to a pipe where it has one."""
    out = []
    for name in names:
        out.append(name)
        if name in PIPED:
            out.append(PIPED[name])
    return out


def estimate_seconds(cfg, steps, placements):
    """About how long the runs take, set-up included."""
    wrk_run = cfg.duration + 0.7  # wrk's own start and end, and the pause after
    cost = {"download": 3.0, "idle": 5 + cfg.connections / 1000}
    total = 0.0
    for place in placements:
        for n_fs, fs in enumerate(cfg.file_systems):
            names = running_names(cfg.names)
            total += 10 + 2 * len(names)  # the data set, starting and checking the servers
            for step in steps:
                takers = sum(1 for n in names if n in step.takes)
                if step.check:
                    if n_fs or not place.pinned:
                        continue
                    per = len(check_rungs(place.wrk_threads)) * wrk_run
                elif step.run is download_step:
                    per = cost["download"]
                elif step.run is idle_connections_step:
                    per = cost["idle"]
                else:
                    per = wrk_run
                total += cfg.rounds * takers * per
    return total


# ---------------------------------------------------------------- report


BASE_OF = {piped: base for base, piped in PIPED.items()}


def summarise(metric, samples, names, reference=None):
    """Per server: median, min, max, median extras, and the ratios to the
    best peer, the floor and the ceiling; and those three references. The
    pipe's table takes the best peer and the ceiling from `reference` (the
    1 KiB table's summary), which also gives each server's /dev/null figure."""
    rows = {}
    for name in names:
        values = [s["value"] for s in samples.get(name, []) if s.get("value") is not None]
        if not values:
            rows[name] = None
            continue
        row = {"median": statistics.median(values), "min": min(values), "max": max(values),
               "n": len(values)}
        for _, key, _ in metric.extras:
            xs = [s[key] for s in samples[name] if s.get(key) is not None]
            row[key] = statistics.median(xs) if xs else None
        rows[name] = row
    peers = [(rows[p]["median"], p) for p in names if p in PEERS and rows.get(p)]
    best = None
    if peers:
        best = max(peers) if metric.higher_better else min(peers)
    ref_rows, ref = reference or ({}, {})
    refs = {"best": best or ref.get("best"),
            "floor": (rows.get(PIPED[FLOOR] if metric.key == PIPE_METRIC else FLOOR)
                      or {}).get("median"),
            "ceiling": (rows.get(CEILING) or {}).get("median") or ref.get("ceiling")}

    def ratio(value, to):
        return value / to if to else None

    for name, row in rows.items():
        if row is None:
            continue
        row["ratio"] = ratio(row["median"], refs["best"][0] if refs["best"] else None)
        row["floor_ratio"] = ratio(row["median"], refs["floor"])
        row["ceiling_ratio"] = ratio(row["median"], refs["ceiling"])
        if name in BASE_OF:
            row["null_ratio"] = ratio(row["median"], (ref_rows.get(BASE_OF[name]) or {}).get("median"))
    return rows, refs


def fmt_ratio(r):
    return f"{r:.2f}x" if r is not None else "n/a"


def ratio_columns(metric, rows, refs):
    """The ratio columns of a table: (title, row key)."""
    cols = [("ratio to best peer", "ratio")]
    if refs["floor"]:
        cols.append(("ratio to floor", "floor_ratio"))
    if refs["ceiling"] and (CEILING in metric.takes or metric.key == PIPE_METRIC):
        cols.append(("ratio to ceiling", "ceiling_ratio"))
    if metric.key == PIPE_METRIC:
        cols.append(("ratio to /dev/null", "null_ratio"))
    return cols


def markdown_table(metric, rows, refs, names, rounds):
    better = "higher is better" if metric.higher_better else "lower is better"
    best = refs["best"]
    best_text = f"best peer: {best[1]}" if best else "no peer"
    cols = ratio_columns(metric, rows, refs)
    notes = ["ratio = median / best peer's median"]
    if refs["floor"]:
        notes.append("ratio to floor = median / the floor's median" +
                     (" (the floor's with its output to a pipe too)" if metric.key == PIPE_METRIC
                      else ""))
    if any(key == "ceiling_ratio" for _, key in cols):
        notes.append("ratio to ceiling = median / the ceiling's median")
    if metric.key == PIPE_METRIC:
        notes.append("best peer and ceiling from the 1 KiB table (they write no console lines); "
                     "ratio to /dev/null = median / the same server's median in the 1 KiB table")
    lines = [f"#### {metric.title}", "",
             f"Unit: {metric.unit}, {better}; {best_text}; {'; '.join(notes)}.", ""]
    head = ["server", "median", "spread (min–max)"] + [c[0] for c in cols]
    head += [e[0] for e in metric.extras]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "---|" * len(head))
    for name in names:
        if name not in metric.takes:
            continue
        row = rows.get(name)
        if row is None:
            lines.append(f"| {shown(name)} |" + " – |" * (len(head) - 1))
            continue
        runs = "" if row["n"] >= rounds else f" ({row['n']} of {rounds} runs)"
        cells = [shown(name), fmt_value(row["median"], metric.fmt) + runs,
                 f"{fmt_value(row['min'], metric.fmt)}–{fmt_value(row['max'], metric.fmt)}"]
        cells += [fmt_ratio(row.get(key)) for _, key in cols]
        cells += [fmt_value(row.get(key), kind) for _, key, kind in metric.extras]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def summary_table(metrics, summaries):
    lines = ["#### Summary: Tarnwick against the best peer, the floor and the ceiling", "",
             "| scenario | Tarnwick | best peer | ratio | floor | ratio to floor | ceiling | "
             "ratio to ceiling | target | met |",
             "|---|---|---|---|---|---|---|---|---|---|"]

    def ratio_met(ratio, target, errors):
        if ratio is None:
            return "–"
        # Compared as shown: the medians are far noisier than 0.5 %.
        if errors:
            return "no (errors)"
        return "yes" if round(ratio, 2) >= target else "no"

    for m in metrics:
        rows, refs = summaries[m.key]
        name = PIPED["tarnwick"] if m.key == PIPE_METRIC else "tarnwick"
        tw = rows.get(name)
        if tw is None:
            continue
        ratio, floor_ratio = tw.get("ratio"), tw.get("floor_ratio")
        best = refs["best"]
        best_text = f"{best[1]} {fmt_value(best[0], m.fmt)}" if best else "–"
        floor_text = fmt_value(refs["floor"], m.fmt) if refs["floor"] else "–"
        with_ceiling = refs["ceiling"] and (CEILING in m.takes or m.key == PIPE_METRIC)
        ceiling_text = fmt_value(refs["ceiling"], m.fmt) if with_ceiling else "–"
        ceiling_ratio = fmt_ratio(tw.get("ceiling_ratio")) if with_ceiling else "–"
        target, met = "–", "–"
        if m.target and m.target[0] == "ratio":
            target = f"≥ {m.target[1]:.1f}x best peer"
            met = ratio_met(ratio, m.target[1], tw.get("errors"))
        elif m.target and m.target[0] == "floor":
            target = f"≥ {m.target[1]:.1f}x floor"
            met = ratio_met(floor_ratio if refs["floor"] else None, m.target[1], tw.get("errors"))
        elif m.target and m.target[0] == "max":
            target = f"≤ {fmt_value(m.target[1], m.fmt)} {m.unit}"
            met = "yes" if tw["median"] <= m.target[1] else "no"
        floor_ratio_text = fmt_ratio(floor_ratio) if refs["floor"] else "–"
        lines.append(f"| {CHART_LABELS.get(m.key, m.key).rstrip('*')} | {fmt_value(tw['median'], m.fmt)} "
                     f"{m.unit} | {best_text} | {fmt_ratio(ratio)} | {floor_text} | "
                     f"{floor_ratio_text} | {ceiling_text} | {ceiling_ratio} | {target} | {met} |")
    # Many connections must cost little more per request than few.
    small = summaries.get("1k", ({}, {}))[0].get("tarnwick")
    many = summaries.get("c1000", ({}, {}))[0].get("tarnwick")
    if small and many and small["median"] > 0:
        scaling = many["median"] / small["median"]
        lines.append(f"| 1,000 against 64 connections | {scaling:.2f}x | – | – | – | – | – | – | "
                     f"≥ 0.9x | {'yes' if round(scaling, 2) >= 0.9 else 'no'} |")
    piped = summaries.get(PIPE_METRIC, ({}, {}))[0].get(PIPED["tarnwick"])
    if piped and piped.get("null_ratio") is not None:
        lines.append(f"| stdout to a pipe against /dev/null | {piped['null_ratio']:.2f}x | – | – | "
                     "– | – | – | – | – | – |")
    return "\n".join(lines)


def check_report(samples, place, rounds):
    """The table and the verdict of the check that the servers set the pace;
    and the verdict's short form."""
    rungs = check_rungs(place.wrk_threads)
    rates, shares, lines = {}, {}, []

    def median_of(runs, key):
        xs = [s[key] for s in runs if s.get(key) is not None]
        return statistics.median(xs) if xs else None

    keys = ("server_busy", "others_busy", "idle_share", "wrk_busy")
    for threads in rungs:
        runs = samples.get(f"check_{threads}", {}).get(CEILING, [])
        values = [s["value"] for s in runs]
        if not values:
            continue
        rates[threads] = statistics.median(values)
        shares[threads] = {k: median_of(runs, k) for k in keys}
        lines.append(f"| {threads} | {fmt_value(rates[threads], 'rate')} | "
                     f"{fmt_value(min(values), 'rate')}–{fmt_value(max(values), 'rate')} | "
                     + " | ".join(fmt_value(shares[threads][k], "pct") for k in keys) + " |")
    head = ["### Check: the servers set the pace", "",
            f"The ceiling (1 KiB answers, {CHECK_CONNECTIONS} connections) with "
            f"{', '.join(map(str, rungs))} wrk threads on wrk's {len(place.load_cpus)} CPU(s), "
            f"medians of {rounds} round(s). A server waits for requests without using its "
            "CPUs, so the run is server-bound when with all of wrk's threads the servers' CPUs "
            f"stand idle less than {CHECK_IDLE:.0%} of the time and other processes take less "
            f"than {CHECK_OTHERS:.0%} of it. The rate from one thread up shows that wrk's "
            f"threads matter (a rise of {CHECK_RISE:.2f}x or more) and whether the last step "
            f"still gained ({CHECK_LEVEL:.2f}x or more). The shares are of the servers' CPUs "
            "(of wrk's for wrk), from the processes' CPU time and /proc/stat; interrupt work "
            "counts as neither.", ""]
    if len(rates) < len(rungs):
        return head + ["Not checked: the ceiling did not run, or a run of it failed."], \
            "not checked"
    at_top = shares[rungs[-1]]
    idle, others = at_top["idle_share"] or 0.0, at_top["others_busy"] or 0.0
    rises, levels_off, stood_idle, crowded = judge_check(rates, idle, others)
    top, below, first = rates[rungs[-1]], rates[rungs[-2]], rates[rungs[0]]
    table = ["| wrk threads | ceiling req/s | spread (min–max) | ceiling's share | others' share | "
             "idle | wrk's CPUs busy |", "|---|---|---|---|---|---|---|"] + lines
    rise = f"{top / first:.2f}x from {rungs[0]} to {rungs[-1]} threads"
    step = f"{top / below:.2f}x from {rungs[-2]} to {rungs[-1]}"
    pct = lambda v: fmt_value(v, "pct")
    if crowded:
        verdict, short = (f"Not shown: other processes of the machine took {pct(others)} of the "
                          f"servers' CPUs with {rungs[-1]} wrk threads ({rise}; {step}). "
                          "Measure on a quieter machine."), \
            "not shown (other processes took the servers' CPUs)"
    elif stood_idle:
        verdict, short = (f"Bound by the load generator: with {rungs[-1]} wrk threads the "
                          f"servers' CPUs stood idle {pct(idle)} of the time while wrk's were "
                          f"{pct(at_top['wrk_busy'])} busy ({rise}; {step}"
                          + ("" if levels_off else ", still gaining") + "): wrk on "
                          f"{len(place.load_cpus)} CPU(s) is the limit, and the server set is too "
                          "big for this machine."), "bound by the load generator"
    else:
        how = (f"the ceiling rose {rise}" if rises else
               f"one wrk thread already reaches the ceiling's rate ({rise})")
        last = ("levelling off" if levels_off else
                "still gaining as the fewer threads left the servers idle part of the time")
        verdict, short = (f"Server-bound: {how}, {step} ({last}), and with {rungs[-1]} threads "
                          f"the servers' CPUs stood idle only {pct(idle)} of the time: the "
                          "servers, not wrk, set the pace."), "server-bound"
    return head + table + ["", verdict], short


CHART_LABELS = {
    "1k": "1 KiB", PIPE_METRIC: "1 KiB, pipe", "64k": "64 KiB", "1m": "1 MiB",
    "list1000": "list 1,000", "list10000": "list 10,000", "404": "404", "c1000": "1 KiB c1000",
    "download": "big download", "download_peak": "download peak RSS*",
    "rss_after_load": "RSS after load*", "rss_idle": "idle RSS*", "per_connection": "RSS/conn*",
}
COLOURS = ["#d62728", "#7f7f7f", "#9467bd", "#1f77b4", "#2ca02c", "#ff7f0e"]


def chart_row(summaries, metric, name):
    """The row that stands for `name` in a chart: in the pipe's table, the
    server's run with its output to a pipe."""
    rows = summaries[metric.key][0]
    if metric.key == PIPE_METRIC:
        return rows.get(PIPED.get(name, ""))
    return rows.get(name)


def bar_panel(series, shown_metrics, data_file, ylabel, title, label_series):
    """gnuplot lines for one panel of grouped bars: `series` is a list of
    (title, [value or None per shown metric])."""
    values = [v for _, vs in series for v in vs if v]
    if not values:
        return None, ""
    width = 0.8 / len(series)
    data = []
    for j, (_, vs) in enumerate(series):
        data.append(f"# {series[j][0]}")
        for i, v in enumerate(vs):
            if v:
                data.append(f"{i - 0.4 + width * (j + 0.5):.3f} {v:.4f}")
        data.append("\n")
    low = min(min(values) / 1.3, 0.5)
    high = max(max(values) * 1.3, 2.0)
    xtics = ", ".join(f'"{CHART_LABELS.get(m.key, m.key)}" {i}' for i, m in enumerate(shown_metrics))
    plots = []
    half = width * 0.45
    for j, (name, _) in enumerate(series):
        colour = COLOURS[j % len(COLOURS)]
        plots.append(f"'{data_file}' index {j} using 1:2:($1-{half}):($1+{half}):(1):2 "
                     f"with boxxyerror fs solid 0.85 noborder lc rgb '{colour}' title '{name}'")
    for j in label_series:
        for cond, offset in ((">=", "0.8"), ("<", "-0.8")):
            plots.append(f"'{data_file}' index {j} using 1:($2 {cond} 1 ? $2 : 1/0):"
                         f"(sprintf('%.2f', $2)) with labels offset 0,{offset} font ',8' "
                         f"tc rgb '{COLOURS[j % len(COLOURS)]}' notitle")
    plots.append("1 with lines dt 2 lc rgb 'black' notitle")
    script = f"""
set title "{title}"
set logscale y 2
set yrange [{low}:{high}]
set ytics (0.125, 0.25, 0.5, 0.75, 1, 1.5, 2, 4, 8, 16, 32, 64)
set ylabel '{ylabel}'
set xrange [-0.6:{len(shown_metrics) - 0.4}]
set xtics ({xtics}) rotate by -25
set grid ytics
set key outside right top
plot {', '.join(plots)}
"""
    return "\n".join(data), script


def draw_chart(metrics, summaries, names, out_dir, title, stem="ratios"):
    """Two panels: every server's ratio to the best peer, and Tarnwick's
    ratios to the best peer, the floor and the ceiling."""
    if shutil.which("gnuplot") is None:
        log("gnuplot not found: no chart")
        return None
    names = [n for n in names if n not in BASE_OF]
    shown_metrics = [m for m in metrics if any(
        (chart_row(summaries, m, n) or {}).get("ratio") for n in names)]
    if not shown_metrics:
        return None
    every = [(n, [(chart_row(summaries, m, n) or {}).get("ratio") for m in shown_metrics])
             for n in names]
    tw = [(chart_row(summaries, m, "tarnwick") or {}) for m in shown_metrics]
    own = [(label, [row.get(key) for row in tw]) for label, key in (
        ("to best peer", "ratio"), ("to floor", "floor_ratio"), ("to ceiling", "ceiling_ratio"))]
    own = [s for s in own if any(s[1])]
    top_data, top = bar_panel(every, shown_metrics, f"{stem}.dat",
                              "median / best peer median (log scale)",
                              "every server against the best peer",
                              [names.index("tarnwick")] if "tarnwick" in names else [])
    (out_dir / f"{stem}.dat").write_text(top_data)
    panels = [top]
    if own:
        own_data, bottom = bar_panel(own, shown_metrics, f"{stem}-tarnwick.dat",
                                     "Tarnwick: median / reference (log scale)",
                                     "Tarnwick against the best peer, the floor and the ceiling",
                                     range(len(own)))
        (out_dir / f"{stem}-tarnwick.dat").write_text(own_data)
        panels.append(bottom)
    height = 700 * len(panels)
    script = f"""
set terminal pngcairo size 1500,{height} font 'sans,11'
set output '{stem}.png'
set multiplot layout {len(panels)},1 title "{title}\\n* lower is better. The reference sits on the dashed line (1.0)."
set bmargin 6
{''.join(panels)}
unset multiplot
"""
    (out_dir / f"{stem}.gp").write_text(script)
    r = subprocess.run(["gnuplot", f"{stem}.gp"], cwd=out_dir, capture_output=True, text=True)
    if r.returncode != 0:
        log(f"gnuplot failed: {r.stderr}")
        return None
    return out_dir / f"{stem}.png"


def versions(tarnwick_bin, cfg):
    def first_line(cmd):
        try:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
            return (r.stdout + r.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "?"
    commit = first_line(["git", "-C", str(REPO), "describe", "--always", "--dirty"])
    cpu = "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return [
        f"- Tarnwick: {tarnwick_bin} at {commit}",
        f"- nginx: {first_line(['nginx', '-v'])}",
        f"- lighttpd: {first_line(['lighttpd', '-v'])}",
        f"- h2o: {first_line(['h2o', '--version'])}",
        f"- wrk: {first_line(['wrk', '-v'])}",
        f"- curl: {first_line(['curl', '--version'])}",
        f"- taskset: {first_line(['taskset', '--version'])}",
        f"- machine: {platform.node()}, {platform.release()}, {cpu}, {os.cpu_count()} logical CPUs; "
        f"this run used CPUs {format_cpu_list(cfg.cpus)} ({len(cfg.cpus)})",
    ]


# ---------------------------------------------------------------- main


STEP_KEYS = ("check", "1k", PIPE_METRIC, "64k", "1m", "list1000", "list10000", "404", "c1000",
             "download", "idle")


def step_key(step):
    if step.check:
        return "check"
    if step.run is idle_connections_step:
        return "idle"
    return step.fills[0]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true",
                   help="smoke run: 1 round, 3 s per wrk run, 64 MiB download, 1,000 idle connections")
    p.add_argument("--rounds", type=int, help="repetitions of every scenario (default 3)")
    p.add_argument("--duration", type=int, help="seconds per wrk run (default 10)")
    p.add_argument("--connections", type=int, help="idle keep-alive connections held (default 5000)")
    p.add_argument("--big-mib", type=int, help="size of the big download in MiB (default 256)")
    p.add_argument("--servers", default=",".join(SERVERS),
                   help="comma-separated subset of " + ",".join(SERVERS))
    p.add_argument("--scenarios", default=",".join(STEP_KEYS),
                   help="comma-separated subset of " + ",".join(STEP_KEYS))
    p.add_argument("--cpus", help="the CPUs the run may use, as taskset writes them (default: "
                   "those this process may run on); a smaller list stands in for a smaller machine")
    p.add_argument("--server-cpus", help="comma-separated counts of server CPUs, one run each "
                   "(default: 2,4 with at least 8 CPUs, else the largest count that leaves wrk "
                   "as many)")
    p.add_argument("--unpinned", action="store_true",
                   help="no CPUs of their own: servers and wrk -t2 share every CPU (bound by the "
                   "load generator)")
    p.add_argument("--wrk-threads", type=int,
                   help="wrk's threads (default: one per CPU of wrk's; unpinned: 2)")
    p.add_argument("--workers", type=int,
                   help="workers per server (default: one per server CPU; unpinned: one per CPU)")
    p.add_argument("--tarnwick", type=Path, help="use this binary instead of building one")
    p.add_argument("--no-install", action="store_true", help="do not install missing packages")
    p.add_argument("--out", type=Path, default=REPO / "build" / "bench-results",
                   help="results folder (a time-stamped subfolder is made; default build/bench-results)")
    p.add_argument("--keep-temp", action="store_true", help="keep the temporary folder")
    p.add_argument("--data-fs", default="both", choices=DATA_FILE_SYSTEMS + ("both",),
                   help="where the data set lies: disk, tmpfs, or both one after the other (default)")
    p.add_argument("--temp-dir", type=Path, default=Path("/var/tmp"),
                   help="disk folder for the temporary data (default /var/tmp)")
    p.add_argument("--floor", type=Path, default=FLOOR_SOURCE,
                   help=f"source of the floor server (default {FLOOR_SOURCE})")
    p.add_argument("--ceiling", type=Path, default=CEILING_SOURCE,
                   help=f"source of the ceiling server (default {CEILING_SOURCE})")
    a = p.parse_args()
    quick = dict(rounds=1, duration=3, connections=1000, big_mib=64)
    full = dict(rounds=3, duration=10, connections=5000, big_mib=256)
    for k, v in (quick if a.quick else full).items():
        if getattr(a, k) is None:
            setattr(a, k, v)
    names = [n for n in a.servers.split(",") if n]
    unknown = set(names) - set(SERVERS)
    if unknown or not names:
        p.error(f"unknown servers: {', '.join(sorted(unknown))}")
    keys = [k for k in a.scenarios.split(",") if k]
    unknown = set(keys) - set(STEP_KEYS)
    if unknown or not keys:
        p.error(f"unknown scenarios: {', '.join(sorted(unknown))}")
    a.scenario_keys = keys
    if a.rounds < 1 or a.duration < 1 or a.connections < 1 or a.big_mib < 1:
        p.error("rounds, duration, connections and big-mib must be positive")
    for option in ("workers", "wrk_threads"):
        if getattr(a, option) is not None and getattr(a, option) < 1:
            p.error(f"--{option.replace('_', '-')} must be positive")
    a.all_cpus = sorted(os.sched_getaffinity(0))
    try:
        a.cpus = parse_cpu_list(a.cpus) if a.cpus else a.all_cpus
    except ValueError as e:
        p.error(str(e))
    if not set(a.cpus) <= set(a.all_cpus):
        p.error(f"--cpus {format_cpu_list(a.cpus)}: this process may run on "
                f"{format_cpu_list(a.all_cpus)} only")
    if a.server_cpus:
        if a.unpinned:
            p.error("--server-cpus and --unpinned exclude each other")
        try:
            a.server_cpus = [int(n) for n in a.server_cpus.split(",")]
        except ValueError:
            p.error(f"--server-cpus {a.server_cpus}: not a list of counts")
        if any(n < 1 or n >= len(a.cpus) for n in a.server_cpus):
            p.error(f"--server-cpus: each count must leave wrk at least one of the "
                    f"{len(a.cpus)} CPUs")
    a.names = [n for n in SERVERS if n in names]
    a.file_systems = DATA_FILE_SYSTEMS if a.data_fs == "both" else (a.data_fs,)
    a.big_bytes = a.big_mib * MIB
    return a


def raise_fd_limit():
    """Raises the soft open-file limit to the hard one; children inherit it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536 if hard == resource.RLIM_INFINITY else hard
    if want > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def mount_tmpfs(path, size_bytes):
    """A tmpfs of its own for the data set, so that files come from memory
    through a file system that has no non-blocking reads."""
    path.mkdir(mode=0o755)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_bytes},mode=755", "tarnwick-bench",
                    str(path)], check=True)


def measure(cfg, fs, tmp, binaries, steps, metrics, with_check):
    """Creates the data set on the file system `fs`, starts every server on
    it and runs the rounds; returns the samples, the servers (for their
    incidents), their resident size at start and the time spent."""
    place = cfg.placement
    base = tmp / place.key / fs
    base.mkdir(mode=0o755, parents=True)
    (tmp / place.key).chmod(0o755)
    data_dir = base / "data"
    folders = (1000, 10000)
    servers = []
    samples = {}
    start_rss = {}
    mounted = False
    formats = {m.key: m.fmt for m in metrics}
    try:
        if fs == "tmpfs":
            mount_tmpfs(data_dir, cfg.big_bytes + 256 * MIB)
            mounted = True
        log(f"Creating the data set in {data_dir} ({fs})")
        make_data_set(data_dir, cfg.big_bytes, folders)
        cfg.big_path = data_dir / "big.bin"
        taking = {n for s in steps if with_check or not s.check for n in s.takes}
        names = [n for n in running_names(cfg.names) if n in taking]
        servers = make_servers(names, base, data_dir, binaries, place)
        for s in servers:
            s.start()
            check_server(s, cfg.big_bytes, folders)
            start_rss[s.name] = s.rss_kib() / 1024
            log(f"  {shown(s.name)} on 127.0.0.1:{s.port} (pids {' '.join(map(str, s.pids()))}), "
                f"{start_rss[s.name]:.1f} MiB resident")
            run_wrk(s.url("/1k.bin"), place.wrk_threads, 64, 1, place.load_prefix())  # warm-up

        started = time.monotonic()
        for rnd in range(1, cfg.rounds + 1):
            for step in steps:
                if step.check and not with_check:
                    continue
                for s in servers:
                    if s.name not in step.takes:
                        continue
                    where = f"[{place.key} {fs} {rnd}/{cfg.rounds}] {step.title} · {shown(s.name)}"
                    try:
                        result = step.run(s, cfg)
                    except (RuntimeError, OSError, ValueError, subprocess.TimeoutExpired) as e:
                        what = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
                        s.incidents.append(f"{fs}, round {rnd}, {step.title}: failed: {what}")
                        log(f"{where}: FAILED: {what}")
                        result = {}
                    if not s.alive():
                        # Keep measuring the others, and this one from a fresh start.
                        s.incidents.append(f"{fs}, round {rnd}, {step.title}: the server died "
                                           f"({s.exit_text()}); restarted")
                        log(f"  {s.name} died ({s.exit_text()}); restarting it")
                        s.stop()
                        s.start()
                    if not result:
                        continue
                    for key, sample in result.items():
                        samples.setdefault(key, {}).setdefault(s.name, []).append(sample)
                    text = ", ".join(
                        f"{k} {fmt_value(v['value'], formats.get(k, 'rate'))}"
                        + (f" ({v['errors']} errors)" if v.get("errors") else "")
                        + (f" (server CPUs {fmt_value(v['server_busy'], 'pct')}, "
                           f"wrk's {fmt_value(v['wrk_busy'], 'pct')}"
                           + (f", others {fmt_value(v['others_busy'], 'pct')}"
                              if "others_busy" in v else "") + ")"
                           if "server_busy" in v else "")
                        for k, v in result.items())
                    log(f"{where}: {text}")
                    time.sleep(0.5)
        elapsed = time.monotonic() - started
    finally:
        for s in servers:
            s.stop()
        if mounted and not cfg.keep_temp:
            subprocess.run(["umount", str(data_dir)], check=False)
    return samples, servers, start_rss, elapsed


def report_placement(cfg, place, steps, metrics, runs, check, out_dir):
    """The report's part for one placement, and its charts."""
    parts = [f"## {place.title}", ""]
    if place.note:
        parts += [place.note, ""]
    if place.pinned:
        parts += [f"Every server runs under `taskset -c {format_cpu_list(place.server_cpus)}` "
                  f"with {place.workers} worker(s); wrk, curl, the pipe's reader and this script "
                  f"run under `taskset -c {format_cpu_list(place.load_cpus)}`; wrk gets "
                  f"{place.wrk_threads} thread(s).", ""]
    else:
        where = f"CPUs {format_cpu_list(place.server_cpus)}" if place.server_cpus else "every CPU"
        parts += [f"Servers ({place.workers} worker(s) each), wrk -t{place.wrk_threads} and this "
                  f"script share {where}: these figures are bound by the load generator, not by "
                  "the servers.", ""]
    if check is not None:
        parts += check[0] + [""]
    for fs, (samples, servers, start_rss, elapsed) in runs.items():
        summaries = {}
        for m in metrics:
            reference = summaries.get("1k") if m.key == PIPE_METRIC else None
            summaries[m.key] = summarise(m, samples.get(m.key, {}), running_names(cfg.names),
                                         reference)
        title = (f"Tarnwick and peers, {place.title}, data on {fs} (medians of "
                 f"{cfg.rounds} round(s), loopback)")
        chart = draw_chart(metrics, summaries, running_names(cfg.names), out_dir, title,
                           f"ratios-{place.key}-{fs}")
        parts += [f"### Data on {fs}", "",
                  f"{elapsed / 60:.1f} minutes of measuring; resident size right after start, MiB: "
                  + ", ".join(f"{shown(n)} {v:.1f}" for n, v in start_rss.items()), ""]
        for m in metrics:
            parts += [markdown_table(m, *summaries[m.key], running_names(cfg.names), cfg.rounds), ""]
        if metrics:
            parts += [summary_table(metrics, summaries), ""]
        incidents = [f"- {shown(s.name)}: {i}" for s in servers for i in s.incidents]
        parts += [f"#### Incidents ({fs})", ""]
        parts += (incidents or ["None: every run of every server succeeded."]) + [""]
        if chart:
            parts += [f"Chart: {chart}", ""]
    return parts


def main():
    cfg = parse_args()
    os.umask(0o022)
    # Turn termination into an exception, so that the finally block below
    # stops every server whatever ends the run.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda s, _f: sys.exit(128 + s))

    fd_limit = raise_fd_limit()
    if fd_limit < cfg.connections + 100:
        sys.exit(f"open-file limit {fd_limit} is too low for {cfg.connections} connections")
    if not cfg.no_install:
        ensure_packages()
    placements = plan_placements(cfg, cfg.all_cpus)
    cfg.placement = placements[0]
    cfg.wrk_threads_text = "N"
    steps, _ = scenarios(cfg)
    steps = [s for s in steps if step_key(s) in cfg.scenario_keys]
    estimate = estimate_seconds(cfg, steps, placements)
    log(f"Servers: {', '.join(cfg.names)}; data on {' then '.join(cfg.file_systems)}; "
        f"{cfg.rounds} round(s), {cfg.duration} s per wrk run; "
        + "; ".join(p.title for p in placements)
        + (f". About {estimate / 60:.0f} minutes" if estimate >= 90 else ". About a minute")
        + " once built.")

    if cfg.tarnwick:
        tarnwick_bin = cfg.tarnwick.resolve()
    else:
        tarnwick_bin = build_tarnwick(REPO / "build" / "bench", min(2, os.cpu_count() or 1))

    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    out_dir = cfg.out / stamp
    out_dir.mkdir(parents=True, exist_ok=True)
    tmp = Path(tempfile.mkdtemp(prefix="tarnwick-bench-", dir=cfg.temp_dir))
    tmp.chmod(0o755)  # the peers' workers run as nobody
    all_samples = {}
    parts = [f"## Tarnwick benchmark, {stamp}", "",
             f"{cfg.rounds} round(s), interleaved; {cfg.duration} s per wrk run; data on "
             f"{' and '.join(cfg.file_systems)}; "
             + "; ".join(p.title for p in placements) + ".", ""]
    verdicts = []
    try:
        binaries = {"tarnwick": tarnwick_bin}
        for name, source in ((FLOOR, cfg.floor), (CEILING, cfg.ceiling)):
            binary = build_yardstick(source, tmp, name) if name in cfg.names else None
            if binary is None and name in cfg.names:
                cfg.names.remove(name)
            binaries[name] = binary
        for place in placements:
            cfg.placement = place
            cfg.wrk_threads_text = str(place.wrk_threads)
            steps, metrics = scenarios(cfg)
            steps = [s for s in steps if step_key(s) in cfg.scenario_keys]
            filled = {k for s in steps for k in s.fills}
            metrics = [m for m in metrics if m.key in filled]
            # This script, its samplers and its idle connections stay off
            # the servers' CPUs.
            if place.pinned:
                os.sched_setaffinity(0, place.load_cpus)
            try:
                runs = {}
                for n, fs in enumerate(cfg.file_systems):
                    with_check = n == 0 and place.pinned and CEILING in cfg.names
                    runs[fs] = measure(cfg, fs, tmp, binaries, steps, metrics, with_check)
            finally:
                os.sched_setaffinity(0, cfg.all_cpus)
            check = None
            if place.pinned and any(s.check for s in steps):
                first = runs[cfg.file_systems[0]][0]
                check = check_report(first, place, cfg.rounds)
                verdicts.append(f"- {place.title}: {check[1]}")
            elif not place.pinned:
                verdicts.append(f"- {place.title}")
            all_samples[place.key] = {fs: run[0] for fs, run in runs.items()}
            parts += report_placement(cfg, place, steps, metrics, runs, check, out_dir)
    finally:
        if cfg.keep_temp:
            log(f"Kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)

    header = parts[:4] + ["Where the servers set the pace:", ""] + verdicts + [""] + \
        versions(tarnwick_bin, cfg) + [""]
    report = "\n".join(header + parts[4:])
    (out_dir / "results.md").write_text(report)
    (out_dir / "samples.json").write_text(json.dumps(all_samples, indent=1))
    latest = cfg.out / "latest"
    if latest.is_symlink() or not latest.exists():
        if latest.is_symlink():
            latest.unlink()
        latest.symlink_to(stamp)
    print(report)
    log(f"Results in {out_dir}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Side-by-side benchmark of Tarnwick against nginx, lighttpd and h2o, and a floor.

Builds Tarnwick in Release and the floor server from its source, creates a
fixed data set on disk and then on a tmpfs, starts every server on its own
loopback port with equivalent settings, runs each scenario on each server in
turn (interleaved, repeated), prints one markdown table per scenario with the
ratios to the best peer and to the floor, and draws a chart of the ratios to
the best peer.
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
SERVERS = ("tarnwick", FLOOR) + PEERS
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
}
BUILD_HEADERS = ("libasio-dev", "rapidjson-dev")
MAX_CONNECTIONS = 10000
MAX_FDS = 20000
SMALL_FILE = b"x" * 100
MIB = 1 << 20


def log(msg):
    print(msg, file=sys.stderr, flush=True)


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


def build_floor(source, out_dir):
    """Compiles the floor server; None when its source is absent."""
    if not source.is_file():
        log(f"{source} not found: running without the floor")
        return None
    binary = out_dir / "floor"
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


class Server:
    """One server under test: its own process group, config and log files."""

    def __init__(self, name, argv, cwd, port, env=None, stdout_to_null=False):
        self.name = name
        self.argv = argv
        self.cwd = cwd
        self.port = port
        self.env = env
        self.stdout_to_null = stdout_to_null
        self.proc = None
        self.log_path = Path(cwd) / "console.log"
        self.incidents = []  # failed steps and unexpected exits, for the report

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def start(self, timeout=15):
        log_file = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            self.argv, cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL if self.stdout_to_null else log_file,
            stderr=log_file, start_new_session=True)
        log_file.close()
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

    def stop(self):
        """Ends the process group that start() created, and nothing else."""
        if self.proc is None:
            return
        pgid = self.proc.pid
        for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
            try:
                os.killpg(pgid, sig)
            except ProcessLookupError:
                break
            try:
                self.proc.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                continue
            # The leader is gone; make sure no worker of its group lingers.
            time.sleep(0.2)
            try:
                os.killpg(pgid, 0)
            except ProcessLookupError:
                break
        self.proc = None


def make_servers(names, tmp, data_dir, tarnwick_bin, floor_bin, workers):
    servers = []
    for name in names:
        run_dir = tmp / name
        run_dir.mkdir(mode=0o755, exist_ok=True)
        port = free_port()
        values = dict(port=port, workers=workers, run_dir=run_dir, data_dir=data_dir,
                      max_connections=MAX_CONNECTIONS, max_fds=MAX_FDS)
        if name == "tarnwick":
            (run_dir / "config.json").write_text(
                json.dumps({"basePath": str(data_dir), "bindAddress": f"127.0.0.1:{port}"}))
            env = dict(os.environ, TARNWICK_WORKER_THREADS=str(workers))
            servers.append(Server(name, [str(tarnwick_bin)], run_dir, port, env=env,
                                  stdout_to_null=True))
            continue
        if name == FLOOR:
            # It stops by itself after the given seconds, which it sleeps in
            # one usleep: the microseconds must fit 32 bits, or the count
            # wraps and it stops after minutes (a day became about eight).
            # An hour outlasts the servers of one file system's run.
            argv = [str(floor_bin), str(port), "3600", str(workers), str(data_dir)]
            servers.append(Server(name, argv, run_dir, port, stdout_to_null=True))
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
        servers.append(Server(name, argv, run_dir, port))
    return servers


# ---------------------------------------------------------------- load tools


def run_wrk(url, threads, connections, duration):
    # A generous timeout: wrk's default of 2 s would count slow listings as
    # timeout errors although every response arrives.
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s", "--timeout", "30s", url]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 60)
    out = r.stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if r.returncode != 0 or not m:
        raise RuntimeError(f"wrk failed ({r.returncode}): {out}{r.stderr}")
    res = {"rps": float(m.group(1)), "socket_errors": 0, "non2xx": 0}
    m = re.search(r"(\d+) requests in", out)
    res["requests"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        res["socket_errors"] = sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        res["non2xx"] = int(m.group(1))
    return res


def run_curl(url, timeout):
    cmd = ["curl", "-s", "-o", "/dev/null", "--max-time", str(timeout),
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
    expect = [("/1k.bin", 200, 1024), ("/missing.bin", 404, None)]
    if server.name != FLOOR:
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
    if server.name == FLOOR:
        return  # it sends no large answers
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
    return str(v)


def wrk_step(path, connections, metric_key, payload=None, expect_404=False):
    def step(server, cfg):
        r = run_wrk(server.url(path), 2, connections, cfg.duration)
        sample = {"value": r["rps"], "errors": r["socket_errors"] + (0 if expect_404 else r["non2xx"])}
        if payload:
            sample["gbps"] = r["rps"] * payload / 1e9
        return {metric_key: sample}
    return step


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
        code, size, speed = run_curl(server.url("/big.bin"), 120)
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
    wrk = f"wrk -t2 -c64 -d{cfg.duration}s"
    # (table title, step, whether the floor takes part)
    steps = [
        ("1 KiB file", wrk_step("/1k.bin", 64, "1k"), True),
        ("64 KiB file", wrk_step("/64k.bin", 64, "64k"), False),
        ("1 MiB file", wrk_step("/1m.bin", 64, "1m", payload=MIB), False),
        ("listing, 1,000 files", wrk_step("/d1000/", 64, "list1000"), True),
        ("listing, 10,000 files", wrk_step("/d10000/", 64, "list10000"), True),
        ("404", wrk_step("/missing.bin", 64, "404", expect_404=True), True),
        ("1 KiB, 1,000 connections", wrk_step("/1k.bin", 1000, "c1000"), True),
        (f"{big} download", download_step, False),
        (f"{c:,} idle connections", idle_connections_step, False),
    ]
    errors = ("errors", "errors", "count")
    metrics = [
        Metric("1k", f"1 KiB file ({wrk}, /1k.bin)", "req/s", True, "rate", [errors], ("floor", 0.9)),
        Metric("64k", f"64 KiB file ({wrk}, /64k.bin)", "req/s", True, "rate", [errors], ("ratio", 1.0)),
        Metric("1m", f"1 MiB file ({wrk}, /1m.bin)", "req/s", True, "rate",
               [("GB/s", "gbps", "gbps"), errors], ("ratio", 1.0)),
        Metric("list1000", f"listing, 1,000 files ({wrk}, /d1000/)", "req/s", True, "rate",
               [errors], ("floor", 0.9)),
        Metric("list10000", f"listing, 10,000 files ({wrk}, /d10000/)", "req/s", True, "rate",
               [errors], ("floor", 0.9)),
        Metric("404", f"404 ({wrk}, /missing.bin; errors are socket errors only)", "req/s", True,
               "rate", [errors], ("floor", 0.9)),
        Metric("c1000", f"1 KiB file, 1,000 connections (wrk -t2 -c1000 -d{cfg.duration}s, /1k.bin)",
               "req/s", True, "rate", [errors], ("floor", 0.9)),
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
    return steps, metrics


# ---------------------------------------------------------------- report


def summarise(metric, samples, names):
    """Per server: median, min, max, ratio to the best peer, median extras."""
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
    floor = (rows.get(FLOOR) or {}).get("median")
    for name, row in rows.items():
        if row is None:
            continue
        row["ratio"] = row["median"] / best[0] if best and best[0] > 0 else None
        row["floor_ratio"] = row["median"] / floor if floor else None
    return rows, best


def markdown_table(metric, rows, best, names, rounds):
    better = "higher is better" if metric.higher_better else "lower is better"
    best_text = f"best peer: {best[1]}" if best else "no peer"
    with_floor = metric.key in FLOOR_METRICS and rows.get(FLOOR) is not None
    floor_text = "; ratio to floor = median / the floor's median" if with_floor else ""
    lines = [f"### {metric.title}", "",
             f"Unit: {metric.unit}, {better}; {best_text}; ratio = median / best peer's median"
             f"{floor_text}.", ""]
    head = ["server", "median", "spread (min–max)", "ratio to best peer"]
    head += ["ratio to floor"] if with_floor else []
    head += [e[0] for e in metric.extras]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "---|" * len(head))
    for name in names:
        if name == FLOOR and metric.key not in FLOOR_METRICS:
            continue
        row = rows.get(name)
        if row is None:
            lines.append(f"| {name} |" + " – |" * (len(head) - 1))
            continue
        ratio = f"{row['ratio']:.2f}x" if row.get("ratio") is not None else "n/a"
        runs = "" if row["n"] >= rounds else f" ({row['n']} of {rounds} runs)"
        cells = [name, fmt_value(row["median"], metric.fmt) + runs,
                 f"{fmt_value(row['min'], metric.fmt)}–{fmt_value(row['max'], metric.fmt)}", ratio]
        if with_floor:
            cells.append(f"{row['floor_ratio']:.2f}x" if row.get("floor_ratio") is not None else "n/a")
        cells += [fmt_value(row.get(key), kind) for _, key, kind in metric.extras]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def summary_table(metrics, summaries):
    lines = ["### Summary: Tarnwick against the best peer and the floor", "",
             "| scenario | Tarnwick | best peer | ratio | floor | ratio to floor | target | met |",
             "|---|---|---|---|---|---|---|---|"]

    def ratio_met(ratio, target, errors):
        if ratio is None:
            return "–"
        # Compared as shown: the medians are far noisier than 0.5 %.
        if errors:
            return "no (errors)"
        return "yes" if round(ratio, 2) >= target else "no"

    for m in metrics:
        rows, best = summaries[m.key]
        tw = rows.get("tarnwick")
        if tw is None:
            continue
        ratio, floor_ratio = tw.get("ratio"), tw.get("floor_ratio")
        floor = rows.get(FLOOR) if m.key in FLOOR_METRICS else None
        best_text = f"{best[1]} {fmt_value(best[0], m.fmt)}" if best else "–"
        floor_text = fmt_value(floor["median"], m.fmt) if floor else "–"
        target, met = "–", "–"
        if m.target and m.target[0] == "ratio":
            target = f"≥ {m.target[1]:.1f}x best peer"
            met = ratio_met(ratio, m.target[1], tw.get("errors"))
        elif m.target and m.target[0] == "floor":
            target = f"≥ {m.target[1]:.1f}x floor"
            met = ratio_met(floor_ratio if floor else None, m.target[1], tw.get("errors"))
        elif m.target and m.target[0] == "max":
            target = f"≤ {fmt_value(m.target[1], m.fmt)} {m.unit}"
            met = "yes" if tw["median"] <= m.target[1] else "no"
        ratio_text = f"{ratio:.2f}x" if ratio is not None else "n/a"
        floor_ratio_text = f"{floor_ratio:.2f}x" if floor and floor_ratio is not None else "–"
        lines.append(f"| {CHART_LABELS.get(m.key, m.key).rstrip('*')} | {fmt_value(tw['median'], m.fmt)} "
                     f"{m.unit} | {best_text} | {ratio_text} | {floor_text} | {floor_ratio_text} | "
                     f"{target} | {met} |")
    # Many connections must cost little more per request than few.
    small, many = summaries["1k"][0].get("tarnwick"), summaries["c1000"][0].get("tarnwick")
    if small and many and small["median"] > 0:
        scaling = many["median"] / small["median"]
        lines.append(f"| 1,000 against 64 connections | {scaling:.2f}x | – | – | – | – | ≥ 0.9x | "
                     f"{'yes' if round(scaling, 2) >= 0.9 else 'no'} |")
    return "\n".join(lines)


CHART_LABELS = {
    "1k": "1 KiB", "64k": "64 KiB", "1m": "1 MiB", "list1000": "list 1,000",
    "list10000": "list 10,000", "404": "404", "c1000": "1 KiB c1000", "download": "big download",
    "download_peak": "download peak RSS*", "rss_after_load": "RSS after load*",
    "rss_idle": "idle RSS*", "per_connection": "RSS/conn*",
}


def draw_chart(metrics, summaries, names, out_dir, title, stem="ratios"):
    if shutil.which("gnuplot") is None:
        log("gnuplot not found: no chart")
        return None
    shown = [m for m in metrics if any(
        (summaries[m.key][0].get(n) or {}).get("ratio") is not None for n in names)]
    if not shown:
        return None
    width = 0.8 / len(names)
    data = []
    ratios = []
    for j, name in enumerate(names):
        data.append(f"# {name}")
        for i, m in enumerate(shown):
            row = summaries[m.key][0].get(name)
            if row and row.get("ratio") is not None and row["ratio"] > 0:
                x = i - 0.4 + width * (j + 0.5)
                data.append(f"{x:.3f} {row['ratio']:.4f}")
                ratios.append(row["ratio"])
        data.append("\n")
    (out_dir / f"{stem}.dat").write_text("\n".join(data))
    low = min(min(ratios) / 1.3, 0.5)
    high = max(max(ratios) * 1.3, 2.0)
    xtics = ", ".join(f'"{CHART_LABELS.get(m.key, m.key)}" {i}' for i, m in enumerate(shown))
    colours = ["#d62728", "#7f7f7f", "#1f77b4", "#2ca02c", "#ff7f0e"]
    plots = []
    for j, name in enumerate(names):
        colour = colours[j % len(colours)]
        half = width * 0.45
        plots.append(f"'{stem}.dat' index {j} using 1:2:($1-{half}):($1+{half}):(1):2 "
                     f"with boxxyerror fs solid 0.85 noborder lc rgb '{colour}' title '{name}'")
    tw = names.index("tarnwick") if "tarnwick" in names else None
    if tw is not None:
        for cond, offset in ((">=", "0.8"), ("<", "-0.8")):
            plots.append(f"'{stem}.dat' index {tw} using 1:($2 {cond} 1 ? $2 : 1/0):"
                         f"(sprintf('%.2f', $2)) with labels offset 0,{offset} font ',9' "
                         f"tc rgb '{colours[tw]}' notitle")
    plots.append("1 with lines dt 2 lc rgb 'black' notitle")
    script = f"""
set terminal pngcairo size 1500,700 font 'sans,11'
set output '{stem}.png'
set title "{title}"
set logscale y 2
set yrange [{low}:{high}]
set ytics (0.125, 0.25, 0.5, 0.75, 1, 1.5, 2, 4, 8, 16, 32, 64)
set ylabel 'median / best peer median (log scale)'
set xrange [-0.6:{len(shown) - 0.4}]
set xtics ({xtics}) rotate by -25
set grid ytics
set key outside right top
set label 1 '* lower is better. The best peer of each scenario sits on the dashed line (1.0).' at graph 0.0, graph -0.2 font ',10'
set bmargin 7
plot {', '.join(plots)}
"""
    (out_dir / f"{stem}.gp").write_text(script)
    r = subprocess.run(["gnuplot", f"{stem}.gp"], cwd=out_dir, capture_output=True, text=True)
    if r.returncode != 0:
        log(f"gnuplot failed: {r.stderr}")
        return None
    return out_dir / f"{stem}.png"


def versions(tarnwick_bin):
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
        f"- machine: {platform.node()}, {platform.release()}, {cpu}, {os.cpu_count()} logical CPUs",
    ]


# ---------------------------------------------------------------- main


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
    p.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)),
                   help="workers per server (default: one per core)")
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
    if a.rounds < 1 or a.duration < 1 or a.connections < 1 or a.big_mib < 1:
        p.error("rounds, duration, connections and big-mib must be positive")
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


def measure(cfg, fs, tmp, tarnwick_bin, floor_bin, steps, metrics):
    """Creates the data set on the file system `fs`, starts every server on
    it and runs the rounds; returns the samples, the servers (for their
    incidents), their resident size at start and the time spent."""
    base = tmp / fs
    base.mkdir(mode=0o755)
    data_dir = base / "data"
    folders = (1000, 10000)
    servers = []
    samples = {m.key: {} for m in metrics}
    start_rss = {}
    mounted = False
    try:
        if fs == "tmpfs":
            mount_tmpfs(data_dir, cfg.big_bytes + 256 * MIB)
            mounted = True
        log(f"Creating the data set in {data_dir} ({fs})")
        make_data_set(data_dir, cfg.big_bytes, folders)
        cfg.big_path = data_dir / "big.bin"
        servers = make_servers(cfg.names, base, data_dir, tarnwick_bin, floor_bin, cfg.workers)
        for s in servers:
            s.start()
            check_server(s, cfg.big_bytes, folders)
            start_rss[s.name] = s.rss_kib() / 1024
            log(f"  {s.name} on 127.0.0.1:{s.port} (pids {' '.join(map(str, s.pids()))}), "
                f"{start_rss[s.name]:.1f} MiB resident")
            run_wrk(s.url("/1k.bin"), 2, 64, 1)  # warm-up

        started = time.monotonic()
        for rnd in range(1, cfg.rounds + 1):
            for title, step, floor_too in steps:
                for s in servers:
                    if s.name == FLOOR and not floor_too:
                        continue
                    try:
                        result = step(s, cfg)
                    except (RuntimeError, OSError, ValueError, subprocess.TimeoutExpired) as e:
                        what = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
                        s.incidents.append(f"{fs}, round {rnd}, {title}: failed: {what}")
                        log(f"[{fs} {rnd}/{cfg.rounds}] {title} · {s.name}: FAILED: {what}")
                        result = {}
                    if not s.alive():
                        # Keep measuring the others, and this one from a fresh start.
                        s.incidents.append(f"{fs}, round {rnd}, {title}: the server died "
                                           f"({s.exit_text()}); restarted")
                        log(f"  {s.name} died ({s.exit_text()}); restarting it")
                        s.stop()
                        s.start()
                    if not result:
                        continue
                    for key, sample in result.items():
                        samples[key].setdefault(s.name, []).append(sample)
                    shown = ", ".join(
                        f"{k} {fmt_value(v['value'], next(m.fmt for m in metrics if m.key == k))}"
                        + (f" ({v['errors']} errors)" if v.get("errors") else "")
                        for k, v in result.items())
                    log(f"[{fs} {rnd}/{cfg.rounds}] {title} · {s.name}: {shown}")
                    time.sleep(0.5)
        elapsed = time.monotonic() - started
    finally:
        for s in servers:
            s.stop()
        if mounted and not cfg.keep_temp:
            subprocess.run(["umount", str(data_dir)], check=False)
    return samples, servers, start_rss, elapsed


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
    if cfg.tarnwick:
        tarnwick_bin = cfg.tarnwick.resolve()
    else:
        tarnwick_bin = build_tarnwick(REPO / "build" / "bench", min(2, os.cpu_count() or 1))

    steps, metrics = scenarios(cfg)
    per_run = cfg.duration + 2
    estimate = len(cfg.file_systems) * cfg.rounds * len(cfg.names) * (
        (len(steps) - 2) * per_run + 8 + cfg.connections / 1000)
    log(f"Servers: {', '.join(cfg.names)}; data on {' then '.join(cfg.file_systems)}; "
        f"{cfg.rounds} round(s), {cfg.duration} s per wrk run, about {estimate / 60:.0f} minutes")

    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    out_dir = cfg.out / stamp
    out_dir.mkdir(parents=True, exist_ok=True)
    tmp = Path(tempfile.mkdtemp(prefix="tarnwick-bench-", dir=cfg.temp_dir))
    tmp.chmod(0o755)  # the peers' workers run as nobody
    runs = {}
    try:
        floor_bin = build_floor(cfg.floor, tmp) if FLOOR in cfg.names else None
        if floor_bin is None and FLOOR in cfg.names:
            cfg.names.remove(FLOOR)
        for fs in cfg.file_systems:
            runs[fs] = measure(cfg, fs, tmp, tarnwick_bin, floor_bin, steps, metrics)
    finally:
        if cfg.keep_temp:
            log(f"Kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)

    parts = [f"## Tarnwick benchmark, {stamp}", "",
             f"{cfg.rounds} round(s), interleaved; {cfg.duration} s per wrk run; {cfg.workers} workers "
             f"per server; data on {' and '.join(cfg.file_systems)}.", "",
             *versions(tarnwick_bin), ""]
    all_samples = {}
    for fs, (samples, servers, start_rss, elapsed) in runs.items():
        all_samples[fs] = samples
        summaries = {m.key: summarise(m, samples[m.key], cfg.names) for m in metrics}
        title = (f"Tarnwick and peers, data on {fs}: ratio to the best peer (medians of "
                 f"{cfg.rounds} round(s), {cfg.workers} workers each, loopback)")
        chart = draw_chart(metrics, summaries, cfg.names, out_dir, title, f"ratios-{fs}")
        parts += [f"## Data on {fs}", "",
                  f"{elapsed / 60:.1f} minutes of measuring; resident size right after start, MiB: "
                  + ", ".join(f"{n} {v:.1f}" for n, v in start_rss.items()), ""]
        for m in metrics:
            parts += [markdown_table(m, *summaries[m.key], cfg.names, cfg.rounds), ""]
        parts += [summary_table(metrics, summaries), ""]
        incidents = [f"- {s.name}: {i}" for s in servers for i in s.incidents]
        parts += [f"### Incidents ({fs})", ""]
        parts += (incidents or ["None: every run of every server succeeded."]) + [""]
        if chart:
            parts += [f"Chart: {chart}", ""]
    report = "\n".join(parts)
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

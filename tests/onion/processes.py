"""Starting, waiting for and stopping the processes of a run: every wait is
bounded, every process is stopped by its own id, and none outlives the
run."""

import ctypes
import signal
import socket
import subprocess
import sys
import time

STOP_TIMEOUT = 10
PR_SET_PDEATHSIG = 1


def die_with_parent():
    """Run in a child before it starts its program: the kernel sends it
    SIGKILL when the run's process ends, however that ends (prctl(2)
    PR_SET_PDEATHSIG, which survives the exec)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def start(args, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.Popen(args, preexec_fn=die_with_parent, **kwargs)


def stop(proc, sig=signal.SIGTERM, timeout=STOP_TIMEOUT):
    """Sends `sig` to the process and waits for its end; kills it if it
    has not ended after `timeout` seconds."""
    stop_all([proc], sig, timeout)


def stop_all(procs, sig=signal.SIGTERM, timeout=STOP_TIMEOUT):
    """stop() for several processes at once: all get the signal first."""
    running = [p for p in procs if p is not None and p.poll() is None]
    for proc in running:
        proc.send_signal(sig)
    deadline = time.monotonic() + timeout
    for proc in running:
        try:
            proc.wait(timeout=max(0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            print(f"{proc.args[0]} (process {proc.pid}) did not end {timeout} s after "
                  f"signal {sig}: killed", file=sys.stderr)
            proc.kill()
            proc.wait(timeout=STOP_TIMEOUT)


def run_tool(args, timeout=60, **kwargs):
    """Runs a command to its end; a failure shows its output."""
    proc = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, preexec_fn=die_with_parent, **kwargs)
    if proc.returncode != 0:
        raise AssertionError(f"{args[0]} failed with status {proc.returncode}:\n"
                             f"{proc.stdout[-2000:]}{proc.stderr[-2000:]}")
    return proc.stdout


def wait_until(test, timeout, what, interval=0.2):
    """Polls test() until it returns a true value, which it returns; past
    `timeout` seconds the wait fails, naming what it waited for."""
    deadline = time.monotonic() + timeout
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {timeout} s in vain for {what}")
        time.sleep(interval)


def free_ports(count):
    """`count` distinct free TCP ports on 127.0.0.1, all bound at the same time
    so that none is handed out twice."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()

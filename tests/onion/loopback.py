"""Watches the sockets of the started processes while the run lasts: every
TCP and UDP socket that any of them holds must have only loopback
addresses at both ends (or none yet), so that nothing reaches out of the
machine, nor listens beyond it."""

import ipaddress
import os
import sys
import threading

TABLES = ("tcp", "tcp6", "udp", "udp6")
INTERVAL = 0.25


def parse_address(text):
    """An address of /proc/net/{tcp,udp}[6]: hexadecimal, each 32-bit word in
    the machine's byte order; returns (ip address, port)."""
    host, port = text.split(":")
    raw = bytes.fromhex(host)
    if sys.byteorder == "little":
        raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
    return ipaddress.ip_address(raw), int(port, 16)


def allowed(address):
    ip, port = address
    if ip.version == 6 and ip.ipv4_mapped:
        ip = ip.ipv4_mapped
    return ip.is_loopback or (ip.is_unspecified and port == 0)


def socket_inodes(pid):
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def open_sockets():
    """{inode: (table, local, remote)} of every TCP and UDP socket here."""
    sockets = {}
    for table in TABLES:
        try:
            with open(f"/proc/net/{table}") as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            sockets[fields[9]] = (table, parse_address(fields[1]), parse_address(fields[2]))
    return sockets


def sockets_of(pids):
    """(name, table, (ip, port) of the local end, of the remote end) of every
    TCP and UDP socket of the processes that pids, [(name, pid), ...],
    names."""
    owned = {}
    for name, pid in pids:
        for inode in socket_inodes(pid):
            owned[inode] = name
    if not owned:
        return []
    return [(owned[inode], table, local, remote)
            for inode, (table, local, remote) in open_sockets().items() if inode in owned]


def off_loopback(pids):
    """Those sockets of sockets_of(pids) with an end beyond loopback, each
    end as text."""
    return [(name, table, f"{local[0]}:{local[1]}", f"{remote[0]}:{remote[1]}")
            for name, table, local, remote in sockets_of(pids)
            if not (allowed(local) and allowed(remote))]


class LoopbackWatch:
    """A thread that looks at the sockets of the processes that pids()
    names, four times a second, and keeps what it saw beyond loopback."""

    def __init__(self, pids):
        self.pids = pids
        self.seen_off_loopback = []
        self.looks = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def look(self):
        for seen in off_loopback(self.pids()):
            if seen not in self.seen_off_loopback:
                self.seen_off_loopback.append(seen)
        self.looks += 1

    def _run(self):
        while not self.stopped.wait(INTERVAL):
            self.look()

    def stop(self):
        self.stopped.set()
        self.thread.join(timeout=5)

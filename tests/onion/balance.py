"""Onionbalance as the README sets it up: a frontend (a tor and
Onionbalance) that publishes one onion address for two backends, each a
tor in front of Tarnwick on a Unix socket passed as tarnwick.socket passes
it, with proxyProtocol on and its own copy of the published folder."""

import os
import signal
import subprocess

import processes
import published
import samples
from network import onion_address, wait_bootstrapped
from processes import run_tool, wait_until
from servers import Tarnwick

BACKENDS = 2


class Backend:
    def __init__(self, binary, root, number):
        self.name = f"tarnwick{number}"
        self.number = number
        folder = os.path.join(root, self.name)
        www = os.path.join(folder, "www")
        published.build(www, big=False)
        self.service_dir = os.path.join(folder, "service")
        self.socket_path = os.path.join(folder, "http.sock")
        self.server = Tarnwick(binary, os.path.join(folder, "server"), self.name,
                               samples.packaged_config(www), passed_socket=self.socket_path)
        self.tor = None

    def make_address(self, network):
        """Starts tor as the sample says to first, without the instance
        line, to make the backend's onion address; before the network runs,
        so without the network, which tor needs not to make the keys."""
        self.tor = network.add(f"backend{self.number}", network.client_settings() + [
            "DisableNetwork 1", "SocksPort 0"] + samples.backend_service(
                self.service_dir, self.socket_path, instance=False)).start()

    def address(self):
        return self.tor.check_running() and onion_address(self.service_dir)

    def restart_tor(self, network, frontend_address):
        """With the frontend's address in ob_config, with the sample's lines."""
        self.tor.stop()
        with open(os.path.join(self.service_dir, "ob_config"), "w") as f:
            f.write(samples.ob_config(frontend_address))
        self.tor.configure(network.endpoint_settings() + ["SocksPort 0"]
                           + samples.backend_service(self.service_dir, self.socket_path))
        self.tor.start()


class Balance:
    def __init__(self, network, binary, root):
        self.root = os.path.join(root, "onionbalance")
        self.network = network
        self.frontend_dir = os.path.join(self.root, "frontend")
        # onionbalance-config makes the frontend's key (and a config.yaml
        # that the sample's takes the place of) without a network.
        run_tool(["onionbalance-config", "--no-interactive", "-n", str(BACKENDS),
                  "--output", self.frontend_dir], timeout=120)
        keys = [n for n in os.listdir(self.frontend_dir) if n.endswith(".key")]
        assert len(keys) == 1, keys
        self.key_file = keys[0]
        self.address = self.key_file[:-len(".key")] + ".onion"
        self.config = os.path.join(self.frontend_dir, "config.yaml")
        self.backends = [Backend(binary, self.root, n) for n in range(1, BACKENDS + 1)]
        self.frontend = None
        self.proc = None
        self.log = os.path.join(self.root, "onionbalance.log")

    def prepare(self):
        """Before the network runs: the backends' addresses and servers,
        and the frontend's configuration naming them."""
        for backend in self.backends:
            backend.make_address(self.network)
        addresses = [wait_until(b.address, 30, f"{b.name}'s onion address")
                     for b in self.backends]
        with open(self.config, "w") as f:
            f.write(samples.frontend_config(self.key_file, addresses))
        for backend in self.backends:
            backend.server.start()

    def start_tors(self):
        """Once the network runs: the backends' tors and the frontend's."""
        for backend in self.backends:
            backend.restart_tor(self.network, self.address[:-len(".onion")])
        self.frontend = self.network.add(
            "frontend", self.network.endpoint_settings() + ["SocksPort 0"]).start()

    def start_onionbalance(self):
        """Onionbalance on the frontend tor's control socket. It waits 45 s
        before it first fetches the backends' descriptors."""
        self.events = self.frontend.control()
        self.events.command("SETEVENTS HS_DESC")
        # Onionbalance reads the consensus from tor at its start, and ends
        # if tor has none yet.
        wait_bootstrapped(self.events, 60, "the frontend tor")
        with open(self.log, "wb") as log:
            self.proc = processes.start(
                ["onionbalance", "--is-testnet", "-s", self.frontend.control_path,
                 "-c", self.config, "-v", "info"], stdout=log, stderr=subprocess.STDOUT)

    def wait_published(self, timeout):
        """Waits until the frontend tor has uploaded a descriptor for the
        frontend's address, which Onionbalance made."""
        name = self.address[:-len(".onion")]
        try:
            self.events.wait_event(lambda w: w[:3] == ["HS_DESC", "UPLOADED", name], timeout)
        except TimeoutError:
            raise AssertionError(f"Onionbalance published no frontend descriptor within "
                                 f"{timeout} s:\n{self.log_tail()}")

    def check_running(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"onionbalance exited with status {self.proc.returncode}:\n"
                                 f"{self.log_tail()}")

    def log_tail(self, count=30):
        try:
            with open(self.log, errors="replace") as f:
                return "\n".join(f.read().splitlines()[-count:])
        except FileNotFoundError:
            return ""

    def pids(self):
        out = [("onionbalance", self.proc.pid)] if self.proc else []
        return out + [(b.name, b.server.proc.pid) for b in self.backends if b.server.proc]

    def stop(self):
        # At SIGTERM Onionbalance logs that it exits, yet may still run ten
        # seconds later: it gets two before it is killed.
        processes.stop(self.proc, signal.SIGTERM, timeout=2)
        for backend in self.backends:
            backend.server.stop()

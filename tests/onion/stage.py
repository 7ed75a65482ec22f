"""The one set-up that every test module of this folder uses, started at the
first use and stopped when the run ends: the private Tor network, one
onion-service tor with a service for each way of reaching Tarnwick, the
three Tarnwick instances, a client tor, and Onionbalance with its two
backends, which needs the longest to be ready and so starts with the
rest."""

import atexit
import os
import shutil
import sys
import tempfile
import time

import processes
import published
import samples
from balance import Balance
from loopback import LoopbackWatch
from network import Network, onion_address, wait_bootstrapped
from processes import wait_until
from servers import Tarnwick
from visitor import FetchError, Visitor

# How long each step of the start may take; on this machine's loopback
# they take a fraction of that.
CONSENSUS_TIMEOUT = 60
UPLOAD_TIMEOUT = 60
FIRST_FETCH_TIMEOUT = 60


class Form:
    """One way of putting Tarnwick behind an onion service. `client` is the
    text that its request lines give for a visitor, None where each circuit
    has an address of its own."""

    def __init__(self, name, client, server, service_dir):
        self.name, self.client = name, client
        self.server, self.service_dir = server, service_dir
        self.address = None

    def url(self, path="/"):
        return f"http://{self.address}{path}"


class Stage:
    def __init__(self, binary, keep=False):
        self.binary = binary
        self.keep = keep
        self.root = tempfile.mkdtemp(prefix="tarnwick-onion-")
        self.network = None
        self.watch = None
        self.forms = {}
        self.balance = None
        self.figures = []
        self.stopped = False

    def note(self, what):
        print(f"onion set-up: {what} after {time.monotonic() - self.started:.1f} s",
              file=sys.stderr, flush=True)

    def record(self, what, value):
        """A figure of what a visitor sees, printed at the end of the run."""
        self.figures.append((what, value))
        print(f"onion figure: {what}: {value}", file=sys.stderr, flush=True)

    def pids(self):
        out = self.network.pids() if self.network else []
        out += [(f.server.name, f.server.proc.pid) for f in self.forms.values()
                if f.server.proc]
        return out + (self.balance.pids() if self.balance else [])

    def _forms(self, www):
        """The three forms: Tor on TCP, as the sample's first lines; Tor on a
        Unix socket; and on a Unix socket with a PROXY header naming the
        circuit on every stream, as the sample's alternative."""
        lines = []
        (port,) = processes.free_ports(1)
        for name, client in (("tcp", "127.0.0.1"), ("unix", "unix"), ("proxy", None)):
            folder = os.path.join(self.root, name)
            os.makedirs(folder)
            service_dir = os.path.join(folder, "service")
            if name == "tcp":
                torrc, bind = samples.tcp_service(service_dir, port)
            else:
                socket_path = os.path.join(folder, "http.sock")
                torrc = samples.unix_service(service_dir, socket_path, name == "proxy")
                bind = f"unix:{socket_path}"
            # standardHttp for the resumed downloads.
            config = samples.tarnwick_config(www, bind, standardHttp=True,
                                             proxyProtocol=name == "proxy")
            server = Tarnwick(self.binary, os.path.join(folder, "server"), f"tarnwick-{name}",
                              config)
            self.forms[name] = Form(name, client, server, service_dir)
            lines += torrc
        return lines

    def start(self):
        self.started = time.monotonic()
        self.network = Network(os.path.join(self.root, "tor"))
        self.watch = LoopbackWatch(self.pids)
        self.network.prepare()
        self.network.launch()
        # What needs no network is done while the first consensus is made.
        www = os.path.join(self.root, "www")
        self.big_sha256 = published.build(www)
        service_lines = self._forms(www)
        for form in self.forms.values():
            form.server.start()
        self.balance = Balance(self.network, self.binary, self.root)
        self.balance.prepare()
        self.note("servers ready")

        self.network.wait_consensus(CONSENSUS_TIMEOUT)
        self.note("the first consensus")
        self.service = self.network.add(
            "service", self.network.endpoint_settings() + ["SocksPort 0"] + service_lines).start()
        (socks_port,) = processes.free_ports(1)
        self.client = self.network.add(
            "client", self.network.endpoint_settings()
            + [f"SocksPort 127.0.0.1:{socks_port} ExtendedErrors"])
        self.client.start()
        self.balance.start_tors()
        self.service_control = self.service.control()
        self.service_control.command("SETEVENTS HS_DESC")
        self.balance.start_onionbalance()
        self.note("Onionbalance started")

        for form in self.forms.values():
            form.address = wait_until(lambda: onion_address(form.service_dir), 30,
                                      f"the {form.name} service's address")
        pending = {form.address[:-len(".onion")] for form in self.forms.values()}
        uploaded = lambda words: words[:2] == ["HS_DESC", "UPLOADED"]  # noqa: E731
        try:
            while pending:
                pending.discard(self.service_control.wait_event(uploaded, UPLOAD_TIMEOUT)[2])
        except TimeoutError:
            raise AssertionError(f"no descriptor uploaded for {pending}:\n"
                                 f"{self.service.log_tail()}")
        self.note("the descriptors uploaded")
        control = self.client.control()
        wait_bootstrapped(control, 60, "the client tor")
        self.visitor = Visitor(socks_port, control)
        # Ready once tor reaches each service; what the server answers is
        # for the tests to judge.
        for form in self.forms.values():
            try:
                self.visitor.first_fetch(form.url(), FIRST_FETCH_TIMEOUT)
            except FetchError as error:
                self.note(f"the {form.name} service was reached, but {error}")
        self.note("tor reached every service")

    def stop(self, keep=False):
        """Stops every process; with `keep` (or TARNWICK_ONION_KEEP), leaves
        the run's folder with every log in place."""
        if self.stopped:
            return
        self.stopped = True
        stopping = time.monotonic()
        if self.watch:
            self.watch.stop()
        if self.balance:
            self.balance.stop()
        if self.network:
            self.network.stop()
        for form in self.forms.values():
            form.server.stop()
        print(f"onion set-up: stopped in {time.monotonic() - stopping:.1f} s", file=sys.stderr)
        if self.keep or keep:
            print(f"onion set-up: the run's folder, with every log, is {self.root}",
                  file=sys.stderr)
        else:
            shutil.rmtree(self.root, ignore_errors=True)


_stage = None
_failure = None


def get():
    """The running set-up, started at the first call. TARNWICK_BIN names the
    server binary; TARNWICK_ONION_KEEP=1 keeps the run's folder."""
    global _stage, _failure
    if _failure is not None:
        raise AssertionError("the onion set-up failed to start, as the first error shows")
    if _stage is None:
        binary = os.environ.get("TARNWICK_BIN", "")
        if not binary:
            raise AssertionError("TARNWICK_BIN is not set")
        stage = Stage(os.path.abspath(binary), keep=os.environ.get("TARNWICK_ONION_KEEP") == "1")
        atexit.register(stage.stop)
        try:
            stage.start()
        except BaseException as error:
            _failure = error
            stage.stop(keep=True)
            raise
        _stage = stage
    return _stage


def stop(keep=False):
    if _stage is not None:
        _stage.stop(keep)


def figures():
    return _stage.figures if _stage is not None else []


def retried():
    """The failures of tor after which a fetch was tried again."""
    visitor = getattr(_stage, "visitor", None)
    return visitor.retried if visitor is not None else []

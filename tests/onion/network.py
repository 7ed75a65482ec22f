"""A private Tor network on 127.0.0.1: three directory authorities that are
also relays, three more relays, and whatever tors a run adds on top of them
(onion services, clients). Every tor names only these authorities, and tor
refuses TestingTorNetwork together with the default ones, so none of them
can reach the public network; every tor also ends by itself when the
process that started it ends (__OwningControllerProcess)."""

import concurrent.futures
import http.client
import os
import signal
import subprocess
import time

import processes
from control import Control
from processes import run_tool, wait_until

AUTHORITIES = 3
RELAYS = 3
# A voting round of 20 s: the shortest that tor allows, and the one that
# Onionbalance assumes on a test network when it derives the time periods
# of onion descriptors.
VOTING_INTERVAL = 20
VOTE_DELAY = 4
DIST_DELAY = 4
# Authorities need a few seconds to start, to upload their own descriptors
# and to learn the relays' before the first vote.
FIRST_VOTE_AFTER = 13
CONSENSUS_PATH = "/tor/status-vote/current/consensus-microdesc"


def onion_address(service_dir):
    """The address that tor made for the onion service of this folder, once
    it has (its hostname file), or None."""
    try:
        with open(os.path.join(service_dir, "hostname")) as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


def wait_bootstrapped(control, timeout, name):
    """Waits until the tor of `control` has the directory information and
    the circuits that it needs to be of use."""
    wait_until(lambda: "PROGRESS=100" in control.getinfo("status/bootstrap-phase"), timeout,
               f"{name} to bootstrap")


class Tor:
    """One tor process with its own folder: the torrc, the data folder, the
    control socket and the notice log."""

    def __init__(self, root, name, settings):
        self.name = name
        self.dir = os.path.join(root, name)
        self.data = os.path.join(self.dir, "data")
        # tor opens a control socket only in a folder that no one else may
        # enter.
        os.makedirs(self.data, mode=0o700, exist_ok=True)
        os.chmod(self.dir, 0o700)
        os.chmod(self.data, 0o700)
        self.control_path = os.path.join(self.dir, "control")
        self.log = os.path.join(self.dir, "notice.log")
        self.console = os.path.join(self.dir, "console.log")
        self.torrc = os.path.join(self.dir, "torrc")
        self.base = [
            f"DataDirectory {self.data}",
            f"ControlSocket {self.control_path}",
            "CookieAuthentication 1",
            f"Log notice file {self.log}",
            "RunAsDaemon 0",
            f"__OwningControllerProcess {os.getpid()}",
            f"Nickname {name.replace('-', '')}",
        ]
        self.configure(settings)
        self.proc = None

    def configure(self, settings):
        """The settings of the next start, besides those of every tor here."""
        self.settings = self.base + list(settings)

    def start(self):
        with open(self.torrc, "w") as f:
            f.write("\n".join(self.settings) + "\n")
        # An empty defaults file: nothing from /etc/tor applies.
        defaults = os.path.join(self.dir, "torrc-defaults")
        open(defaults, "w").close()
        # What tor writes before its log is open (a refused setting) goes
        # to its standard output.
        with open(self.console, "wb") as console:
            self.proc = processes.start(["tor", "--defaults-torrc", defaults, "-f", self.torrc],
                                        stdout=console, stderr=subprocess.STDOUT)
        return self

    def control(self, timeout=30):
        """A new authenticated control connection, once tor has opened its
        socket and written its cookie."""
        cookie = os.path.join(self.data, "control_auth_cookie")
        wait_until(lambda: self.check_running() and os.path.exists(self.control_path)
                   and os.path.exists(cookie), timeout, f"{self.name}'s control socket")
        return Control(self.control_path, cookie)

    def check_running(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"{self.name} exited with status {self.proc.returncode}:\n"
                                 f"{self.log_tail()}")
        return True

    def signal(self, number):
        self.proc.send_signal(number)

    def stop(self):
        processes.stop(self.proc, signal.SIGTERM)

    def log_lines(self):
        """What tor wrote before its log was open, then its log."""
        lines = []
        for path in (self.console, self.log):
            try:
                with open(path, errors="replace") as f:
                    lines += f.read().splitlines()
            except FileNotFoundError:
                pass
        return lines

    def log_tail(self, count=30):
        return "\n".join(self.log_lines()[-count:])


class Network:
    """The authorities and relays: prepare(), launch(), then
    wait_consensus(), after which the network serves tors that use it."""

    def __init__(self, root):
        self.root = root
        os.makedirs(root, exist_ok=True)
        self.tors = []
        self.relays = []
        self.resolv_conf = os.path.join(root, "resolv.conf")
        self.dir_authority_lines = []

    def client_settings(self):
        """What every tor of this network needs to use it."""
        return [
            "TestingTorNetwork 1",
            "UseDefaultFallbackDirs 0",
            "ClientUseIPv6 0",
            "AddressDisableIPv6 1",
            # None of the six relays is an exit: without this, tor would
            # wait for more of the network before it builds circuits.
            "PathsNeededToBuildCircuits 0.67",
        ] + self.dir_authority_lines

    def endpoint_settings(self):
        """What a tor at either end of an onion circuit adds: on loopback
        tor would learn a build timeout of a few dozen milliseconds and give
        up every circuit that takes longer."""
        return self.client_settings() + ["LearnCircuitBuildTimeout 0", "CircuitBuildTimeout 30"]

    def relay_settings(self, orport, dirport):
        return self.client_settings() + [
            f"ORPort 127.0.0.1:{orport}",
            f"DirPort 127.0.0.1:{dirport}",
            "Address 127.0.0.1",
            "SocksPort 0",
            "AssumeReachable 1",
            "ExitRelay 0",
            "ExitPolicy reject *:*",
            "ContactInfo a private test network",
            # A relay tests its resolver against public names at start;
            # none may be asked.
            "ServerDNSDetectHijacking 0",
            f"ServerDNSResolvConfFile {self.resolv_conf}",
        ]

    def authority_settings(self, orport, dirport, offset):
        timing = [("VotingInterval", VOTING_INTERVAL), ("VoteDelay", VOTE_DELAY),
                  ("DistDelay", DIST_DELAY)]
        return self.relay_settings(orport, dirport) + [
            "AuthoritativeDirectory 1",
            "V3AuthoritativeDirectory 1",
            "V3AuthNIntervalsValid 2",
            f"TestingV3AuthVotingStartOffset {offset}",
            "TestingDirAuthVoteGuard *",
            "TestingDirAuthVoteHSDir *",
            "TestingMinExitFlagThreshold 0",
        ] + [f"V3Auth{name} {value}" for name, value in timing] + [
            f"TestingV3AuthInitial{name} {value}" for name, value in timing]

    def add(self, name, settings):
        tor = Tor(self.root, name, settings)
        self.tors.append(tor)
        return tor

    @staticmethod
    def _authority_keys(tor, dirport):
        """Makes the authority's v3 identity and signing keys and its relay
        identity; returns (v3ident, relay fingerprint)."""
        keys = os.path.join(tor.data, "keys")
        os.makedirs(keys, mode=0o700, exist_ok=True)
        gencert = processes.start(
            ["tor-gencert", "--create-identity-key", "-m", "12", "-a", f"127.0.0.1:{dirport}",
             "-i", os.path.join(keys, "authority_identity_key"),
             "-s", os.path.join(keys, "authority_signing_key"),
             "-c", os.path.join(keys, "authority_certificate"), "--passphrase-fd", "0"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        empty = os.path.join(tor.dir, "empty-torrc")
        open(empty, "w").close()
        run_tool(["tor", "--defaults-torrc", empty, "-f", empty, "--list-fingerprint",
                  "--DataDirectory", tor.data, "--ORPort", "1", "--DisableNetwork", "1",
                  "--DirAuthority", "placeholder 127.0.0.1:1 " + "F" * 40])
        _, err = gencert.communicate("\n", timeout=60)
        if gencert.returncode != 0:
            raise AssertionError(f"tor-gencert failed: {err}")
        with open(os.path.join(keys, "authority_certificate")) as f:
            v3ident = next(line.split()[1] for line in f if line.startswith("fingerprint "))
        with open(os.path.join(tor.data, "fingerprint")) as f:
            fingerprint = f.read().split()[1]
        return v3ident, fingerprint

    def prepare(self):
        """Makes the authorities' keys: from here on, client_settings()
        names them."""
        with open(self.resolv_conf, "w") as f:
            f.write("nameserver 127.0.0.1\n")
        ports = processes.free_ports(2 * (AUTHORITIES + RELAYS))
        self.orports, self.dirports = ports[0::2], ports[1::2]
        self.authorities = [Tor(self.root, f"auth{i}", []) for i in range(AUTHORITIES)]
        with concurrent.futures.ThreadPoolExecutor(AUTHORITIES) as pool:
            identities = list(pool.map(self._authority_keys, self.authorities, self.dirports))
        for tor, dirport, orport, (v3ident, fingerprint) in zip(
                self.authorities, self.dirports, self.orports, identities):
            self.dir_authority_lines.append(
                f"DirAuthority {tor.name} orport={orport} no-v2 v3ident={v3ident} "
                f"127.0.0.1:{dirport} {fingerprint}")

    def launch(self):
        """Starts the authorities and the relays."""
        # The first vote then falls FIRST_VOTE_AFTER seconds from now: the
        # rounds run at fixed times of the day, shifted by the offset. Left
        # to the clock, the first consensus would come 8 to 33 s after start.
        offset = int(time.time() + FIRST_VOTE_AFTER) % VOTING_INTERVAL
        for i, tor in enumerate(self.authorities):
            tor.settings += self.authority_settings(self.orports[i], self.dirports[i], offset)
            self.tors.append(tor.start())
        for i in range(AUTHORITIES, AUTHORITIES + RELAYS):
            tor = self.add(f"relay{i - AUTHORITIES}",
                           self.relay_settings(self.orports[i], self.dirports[i]))
            self.relays.append(tor.start())

    def wait_consensus(self, timeout):
        """Waits until the first consensus is served."""
        wait_until(self._consensus_served, timeout, "the first consensus", interval=0.5)
        # The relays asked for a consensus before there was one and now wait
        # ever longer between attempts; a reload makes them ask at once.
        for tor in self.relays:
            tor.signal(signal.SIGHUP)

    def _consensus_served(self):
        for tor in self.tors:
            if tor.proc:
                tor.check_running()
        conn = http.client.HTTPConnection("127.0.0.1", self.dirports[0], timeout=5)
        try:
            conn.request("GET", CONSENSUS_PATH)
            return conn.getresponse().status == 200
        except OSError:
            return False
        finally:
            conn.close()

    def pids(self):
        return [(tor.name, tor.proc.pid) for tor in self.tors if tor.proc]

    def stop(self):
        # SIGTERM ends tor at once, without the wait that SIGINT gives a
        # relay's circuits.
        processes.stop_all([tor.proc for tor in self.tors], signal.SIGTERM)

    def error_lines(self):
        """Every "[err]" line of every tor's log, with the tor's name."""
        return [f"{tor.name}: {line}" for tor in self.tors for line in tor.log_lines()
                if "[err]" in line]

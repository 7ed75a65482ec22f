"""The files for an onion service on a Unix socket: tarnwick.socket beside the
service, the Tor lines that match it, and the Onionbalance samples. Checked
offline, as far as their own tools allow: systemd-analyze, tor
--verify-config and onionbalance-config; nothing here starts tor or reaches a
network."""

import os
import subprocess
import tempfile
import unittest

from packaging_harness import (PACKAGE_TOOLS, REPO, SOCKET_UNIT_PATH, UNIT_PATH, built_package,
                               parse_unit, retarget_unit, run, skip_unless_build,
                               skip_unless_tools, unit_value)

SOCKET_FILE = os.path.join(REPO, "packaging", "tarnwick.socket")
SAMPLE_TORRC = os.path.join(REPO, "sample", "torrc")
BACKEND_TORRC = os.path.join(REPO, "sample", "onionbalance", "torrc")
FRONTEND_CONFIG = os.path.join(REPO, "sample", "onionbalance", "config.yaml")


def read(path):
    with open(path) as f:
        return f.read()


def torrc_lines(text, commented=False):
    """(option, value) pairs of a torrc; with `commented`, those of the lines
    that are switched off by a "#" right before the option instead."""
    out = []
    for line in text.splitlines():
        if commented:
            if not line.startswith("#") or not line[1:2].isalpha():
                continue
            line = line[1:]
        line = line.split("#", 1)[0].strip()
        if line:
            option, _, value = line.partition(" ")
            out.append((option, value.strip()))
    return out


def socket_path():
    return unit_value(parse_unit(read(SOCKET_FILE)), "Socket", "ListenStream")


class TorFolder:
    """A private folder for tor's data and one onion service's folder."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tarnwick-tor-")
        self.root = self.tmp.name
        os.chmod(self.root, 0o700)
        self.service = os.path.join(self.root, "service")
        os.mkdir(self.service, 0o700)

    def verify(self, settings):
        """tor --verify-config on these settings, with the service folder in
        place of the one they name."""
        lines = [f"DataDirectory {self.root}/data"]
        for option, value in settings:
            if option == "HiddenServiceDir":
                value = self.service + "/"
            lines.append(f"{option} {value}")
        config = os.path.join(self.root, "torrc")
        with open(config, "w") as f:
            f.write("\n".join(lines) + "\n")
        return subprocess.run(["tor", "--verify-config", "-f", config], capture_output=True,
                              text=True, timeout=120)

    def cleanup(self):
        self.tmp.cleanup()


def frontend_address(output):
    """A frontend made by onionbalance-config, offline: its onion address
    (the name of its key file) and its config.yaml."""
    run(["onionbalance-config", "--no-interactive", "-n", "2", "--output", output], timeout=120)
    keys = [name for name in os.listdir(output) if name.endswith(".key")]
    assert len(keys) == 1, keys
    return keys[0][:-len(".key")], os.path.join(output, "config.yaml")


class SocketUnitFileTest(unittest.TestCase):
    def test_socket_is_for_tor_alone(self):
        unit = parse_unit(read(SOCKET_FILE))
        cases = [
            ("ListenStream", "/run/tarnwick/http.sock"),
            ("SocketUser", "root"),
            ("SocketGroup", "debian-tor"),
            ("SocketMode", "0660"),
        ]
        for key, expected in cases:
            with self.subTest(key=key):
                self.assertEqual(unit_value(unit, "Socket", key), expected)
        # No Service= and no Accept=: it starts tarnwick.service, of the same
        # name, once, and passes it the listening socket.
        self.assertIsNone(unit_value(unit, "Socket", "Service"))
        self.assertIn(unit_value(unit, "Socket", "Accept"), (None, "no"))
        self.assertEqual(unit_value(unit, "Install", "WantedBy"), "sockets.target")

    def test_tor_lines_match_the_socket(self):
        # Both the sample's switched-off alternative and the backend lines.
        expected = [("HiddenServicePort", f"80 unix:{socket_path()}"),
                    ("HiddenServiceExportCircuitID", "haproxy")]
        self.assertEqual(torrc_lines(read(SAMPLE_TORRC), commented=True), expected)
        backend = torrc_lines(read(BACKEND_TORRC))
        self.assertEqual(backend[1:3], expected)
        self.assertEqual(backend[3], ("HiddenServiceOnionbalanceInstance", "1"))


@skip_unless_build()
@skip_unless_tools(*PACKAGE_TOOLS, "systemd-analyze")
class PackagedSocketUnitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pkg = built_package()

    def test_both_units_verify_cleanly_together(self):
        with tempfile.TemporaryDirectory(prefix="tarnwick-unit-") as tmp:
            service = os.path.join(tmp, "tarnwick.service")
            socket_unit = os.path.join(tmp, "tarnwick.socket")
            with open(service, "w") as f:
                f.write(retarget_unit(self.pkg.read("/" + UNIT_PATH).decode(), self.pkg.root))
            with open(socket_unit, "wb") as f:
                f.write(self.pkg.read("/" + SOCKET_UNIT_PATH))
            proc = run(["systemd-analyze", "verify", "--man=no", socket_unit, service])
            self.assertEqual(proc.stderr.strip(), "")


@skip_unless_tools("tor")
class TorVerifyTest(unittest.TestCase):
    def setUp(self):
        self.tor = TorFolder()
        self.addCleanup(self.tor.cleanup)

    def assertValid(self, proc):
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertIn("Configuration was valid", proc.stdout)

    def test_sample_torrc_in_its_unix_socket_form(self):
        plain = torrc_lines(read(SAMPLE_TORRC))
        alternative = torrc_lines(read(SAMPLE_TORRC), commented=True)
        unix_form = [s for s in plain if s[0] != "HiddenServicePort"] + alternative
        self.assertValid(self.tor.verify(unix_form))
        # tor checks the value that Tarnwick relies on.
        wrong = [(o, "bogus" if o == "HiddenServiceExportCircuitID" else v) for o, v in unix_form]
        self.assertNotEqual(self.tor.verify(wrong).returncode, 0)

    @skip_unless_tools("onionbalance-config")
    def test_onionbalance_backend_torrc(self):
        with tempfile.TemporaryDirectory(prefix="tarnwick-onionbalance-") as out:
            address, _ = frontend_address(out)
        settings = torrc_lines(read(BACKEND_TORRC))
        # As the sample says: tor refuses the instance line until the
        # service's folder names its frontend.
        self.assertNotEqual(self.tor.verify(settings).returncode, 0)
        with open(os.path.join(self.tor.service, "ob_config"), "w") as f:
            f.write(f"MasterOnionAddress {address}.onion\n")
        proc = self.tor.verify(settings)
        self.assertValid(proc)
        self.assertIn(f"MasterOnionAddress {address}.onion registered", proc.stdout)


@skip_unless_tools("onionbalance-config")
class OnionbalanceConfigTest(unittest.TestCase):
    def test_frontend_config_has_the_form_onionbalance_makes(self):
        import yaml  # comes with onionbalance
        with tempfile.TemporaryDirectory(prefix="tarnwick-onionbalance-") as out:
            address, generated_file = frontend_address(out)
            generated = yaml.safe_load(read(generated_file))
        sample = yaml.safe_load(read(FRONTEND_CONFIG))
        self.assertEqual(len(generated["services"]), 1)
        self.assertEqual(len(sample["services"]), 1)
        made, ours = generated["services"][0], sample["services"][0]
        self.assertEqual(made["key"], f"{address}.key")
        self.assertEqual(set(ours), set(made))
        self.assertTrue(ours["key"].endswith(".key"))
        self.assertEqual(len(ours["instances"]), len(made["instances"]))
        for instance, made_instance in zip(ours["instances"], made["instances"]):
            with self.subTest(instance=instance.get("name")):
                self.assertEqual(set(instance), set(made_instance))
                self.assertTrue(instance["address"].endswith(".onion"))
        self.assertEqual(len({i["name"] for i in ours["instances"]}), len(ours["instances"]))


if __name__ == "__main__":
    unittest.main()

"""Each way of putting Tarnwick behind an onion service, visited through
the private Tor network as a visitor would: Tor on TCP, Tor on a Unix
socket, and Tor on a Unix socket opening every stream with a PROXY header
that names its circuit. Every check runs on each of the three."""

import hashlib
import ipaddress
import os
import tempfile
import unittest

import published
import stage

PARALLEL = 50
# Where the first download of the big file is cut off.
CUT_AT = 7 * 1000 * 1000
# Tor writes the circuit's id into the low 32 bits of an address of this
# network (HiddenServiceExportCircuitID haproxy).
CIRCUIT_NETWORK = ipaddress.ip_network("fc00:dead:beef:4dad::/64")


def setUpModule():
    stage.get()


def circuit_address(circuit_id):
    return str(ipaddress.IPv6Address(f"fc00:dead:beef:4dad::{circuit_id >> 16:x}:"
                                     f"{circuit_id & 0xffff:x}"))


class FormChecks:
    form_name = None

    @classmethod
    def setUpClass(cls):
        cls.stage = stage.get()
        cls.form = cls.stage.forms[cls.form_name]
        cls.server = cls.form.server
        cls.visitor = cls.stage.visitor

    def setUp(self):
        self.server.check_running()

    def fetch(self, path, circuit="visitor", **kwargs):
        return self.visitor.fetch(self.form.url(path), f"{self.form.name}-{circuit}", **kwargs)

    def test_listing_of_a_folder_with_a_non_ascii_name(self):
        answer = self.fetch(published.quoted(published.FOLDER) + "/")
        self.assertEqual(answer.status, 200)
        heading = f"<h1>Directory listing of /{published.FOLDER}</h1>"
        self.assertIn(heading.encode(), answer.body)
        self.assertEqual(sorted(published.listing_names(answer.body)),
                         sorted(published.FOLDER_FILES))
        for name, body in published.FOLDER_FILES.items():
            with self.subTest(name=name):
                inside = self.fetch(published.quoted(f"{published.FOLDER}/{name}"))
                self.assertEqual((inside.status, inside.body), (200, body))

    def test_small_file_and_a_missing_one(self):
        answer = self.fetch(published.quoted(published.SMALL))
        self.assertEqual((answer.status, answer.body), (200, published.SMALL_BODY))
        missing = self.fetch(published.quoted(published.MISSING))
        self.assertEqual((missing.status, missing.body), (404, b"Not Found"))

    def test_big_file_arrives_whole(self):
        answer = self.fetch(published.quoted(published.BIG), "big")
        self.assertEqual(answer.status, 200)
        self.assertEqual(len(answer.body), published.BIG_SIZE)
        self.assertEqual(hashlib.sha256(answer.body).hexdigest(), self.stage.big_sha256)

    def test_cut_off_download_resumes(self):
        url = self.form.url(published.quoted(published.BIG))
        with tempfile.TemporaryDirectory(prefix="tarnwick-onion-") as folder:
            output = os.path.join(folder, published.BIG)
            # On an open circuit, so that the download starts at once.
            self.fetch(published.quoted(published.SMALL), "cut")
            self.visitor.fetch_cut_off(url, f"{self.form.name}-cut", output, CUT_AT)
            self.assertEqual(os.path.getsize(output), CUT_AT)
            # curl -C - asks for the bytes from the end of the file on.
            answer = self.visitor.fetch(url, f"{self.form.name}-resume",
                                        extra=("--continue-at", "-"), output=output)
        self.assertEqual(answer.status, 206)
        self.assertEqual(answer.received, published.BIG_SIZE - CUT_AT)
        self.assertEqual(hashlib.sha256(answer.body).hexdigest(), self.stage.big_sha256)

    def fetch_entries(self, numbers, circuit_of):
        """Fetches many/NNNNN.txt for every number at once, number n on the
        circuit circuit_of(n); returns {path: [client, ...]} of the request
        lines that the server wrote for them."""
        since = self.server.out.count()
        paths = [published.entry(n) for n in numbers]
        answers = self.visitor.fetch_all(
            [(self.form.url(published.quoted(path)), f"{self.form.name}-{circuit_of(n)}")
             for n, path in zip(numbers, paths)])
        for path, answer in zip(paths, answers):
            self.assertEqual((answer.status, answer.body), (200, path.encode()), path)
        return self.server.wait_requests(paths, since)

    def check_clients(self, clients):
        """For a form without circuit addresses: every request line names the
        form's one client."""
        self.assertEqual({c for seen in clients.values() for c in seen}, {self.form.client})

    def test_parallel_fetches_on_one_circuit(self):
        # The circuit is opened first: streams that all come before it is
        # could have tor build more than one.
        self.fetch_entries([0], lambda n: "one-circuit")
        clients = self.fetch_entries(range(PARALLEL), lambda n: "one-circuit")
        if self.form.client is not None:
            self.check_clients(clients)
            return
        # One circuit, one address, and Tor's own id of that circuit.
        addresses = {c for seen in clients.values() for c in seen}
        self.assertEqual(len(addresses), 1, addresses)
        self.assertLessEqual(addresses, self.rendezvous_addresses())

    def test_parallel_fetches_on_as_many_circuits(self):
        numbers = range(PARALLEL, 2 * PARALLEL)
        first = self.fetch_entries(numbers, lambda n: f"circuit-{n}")
        # The same circuits once more.
        again = self.fetch_entries(numbers, lambda n: f"circuit-{n}")
        if self.form.client is not None:
            self.check_clients(first)
            self.check_clients(again)
            return
        addresses = {path: seen[0] for path, seen in first.items()}
        self.assertEqual(len(set(addresses.values())), PARALLEL, addresses)
        self.assertEqual({path: seen[0] for path, seen in again.items()}, addresses)
        self.assertLessEqual(set(addresses.values()), self.rendezvous_addresses())

    def rendezvous_addresses(self):
        """The addresses of the service tor's open rendezvous circuits of this
        form's service, from their ids (GETINFO circuit-status)."""
        service = self.form.address[:-len(".onion")]
        addresses = set()
        for line in self.stage.service_control.getinfo("circuit-status").splitlines():
            words = line.split()
            if "PURPOSE=HS_SERVICE_REND" in words and f"REND_QUERY={service}" in words:
                addresses.add(circuit_address(int(words[0])))
        self.assertTrue(addresses, "the service tor has no rendezvous circuit")
        self.assertTrue(all(ipaddress.ip_address(a) in CIRCUIT_NETWORK for a in addresses))
        return addresses

    def test_wget_through_torsocks(self):
        # torsocks sends no credentials: its circuit is opened first.
        self.visitor.fetch(self.form.url(published.quoted(published.SMALL)), None)
        for path, body in [(published.SMALL, published.SMALL_BODY),
                           (f"{published.FOLDER}/café.txt",
                            published.FOLDER_FILES["café.txt"])]:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as folder:
                output = os.path.join(folder, "out")
                proc = self.visitor.wget(self.form.url(published.quoted(path)), output)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                with open(output, "rb") as f:
                    self.assertEqual(f.read(), body)


class TcpFormTest(FormChecks, unittest.TestCase):
    form_name = "tcp"


class UnixFormTest(FormChecks, unittest.TestCase):
    form_name = "unix"


class ProxyFormTest(FormChecks, unittest.TestCase):
    form_name = "proxy"


if __name__ == "__main__":
    unittest.main()

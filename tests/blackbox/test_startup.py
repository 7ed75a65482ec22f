"""Start-up as the console shows it: banner, settings, listening lines, and
every way start-up fails."""

import os
import pwd
import resource
import socket
import unittest

from harness import BINARY, Server, become_nobody, free_port, ipv6_available

BANNER = b"Tarnwick version 0.5.1 (2024-12-30)\n"
CONFIG_MESSAGE = (b'Missing or invalid "config.json". Must be in current directory and contain '
                  b'valid JSON with a "basePath" parameter.: ')



@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")

def listening_port(pid):
    """The port of the listening TCP socket that process `pid` holds."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: listening
                    return int(fields[1].rsplit(":", 1)[1], 16)
    raise AssertionError(f"process {pid} holds no listening socket")

class StartupTest(unittest.TestCase):
    def run_until_exit(self, server):
        """Runs `server` to its end, then removes it: its status and all it
        wrote."""
        try:
            server.start(wait_listening=False)
            status = server.wait_exit()
            out = b"".join(iter(lambda: server.next_out(), None))
            err = b"".join(iter(lambda: server.next_err(), None))
        finally:
            server.stop()
        return status, out, err

    def expect_listening(self, server):
        """Starts `server`, which must come to listen, then removes it."""
        try:
            server.start()
        finally:
            server.stop()

    def test_missing_config_stops_after_the_banner(self):
        server = Server()
        status, out, err = self.run_until_exit(server)
        self.assertNotEqual(status, 0)
        self.assertEqual(out, BANNER)
        self.assertTrue(err.startswith(CONFIG_MESSAGE), err)
        self.assertIn(b"(os error 2", err)
        self.assertTrue(err.endswith(b"\n"))

    def test_invalid_config_names_the_cause(self):
        server = Server(raw_config='{"debug": true}')
        status, out, err = self.run_until_exit(server)
        # Not the 1 of a listener that could not be opened: the packaged
        # service retries that one, but never settings that fail each time.
        self.assertEqual(status, 2)
        self.assertEqual(out, BANNER)
        self.assertTrue(err.startswith(CONFIG_MESSAGE + b"missing field `basePath`"), err)

    def test_bad_bind_addresses_stop_before_any_socket(self):
        for address in ["localhost:8080", "127.0.0.1", "127.0.0.01:8080", " 127.0.0.1:8080",
                        "[::1]", "127.0.0.1:65536"]:
            with self.subTest(address=address):
                server = Server(config={"basePath": ".", "bindAddress": address})
                status, out, err = self.run_until_exit(server)
                self.assertNotEqual(status, 0)
                self.assertEqual(out, BANNER)
                self.assertEqual(err.count(b"\n"), 1, err)
                self.assertNotIn(b"Listening", err)

    def test_listening_line_shows_the_parsed_address(self):
        port = free_port()
        cases = [(f"127.0.0.1:{port:07d}", f"127.0.0.1:{port}"), ("127.0.0.1:0", "127.0.0.1:0")]
        if ipv6_available():
            cases += [(f"[0:0:0:0:0:0:0:1]:{port}", f"[::1]:{port}")]
        for address, shown in cases:
            with self.subTest(address=address):
                server = Server(config={"basePath": "some/relative//path/", "bindAddress": address})
                try:
                    server.start(wait_listening=False)
                    server.expect_out(BANNER)
                    server.expect_out(f"Listening on http://{shown}\n".encode())
                    server.expect_out(b"Serving files from: some/relative//path/\n")
                    # The port that the system chose, for the marks.
                    server.port = listening_port(server.proc.pid)
                    if shown.startswith("["):
                        server.expect_quiet("::1", socket.AF_INET6)
                    else:
                        server.expect_quiet()
                finally:
                    server.stop()

    def test_port_in_use_ends_with_error_and_status_1(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            server = Server(config={"basePath": ".", "bindAddress": f"127.0.0.1:{port}"})
            status, out, err = self.run_until_exit(server)
        self.assertEqual(status, 1)
        self.assertEqual(out, BANNER)
        self.assertTrue(err.startswith(b"Error: Address already in use (os error 98"), err)
        self.assertIn(b"address in use", err)

    def test_port_left_in_time_wait_by_an_earlier_server_is_taken(self):
        # A server stopped while clients were connected leaves connections in
        # TIME_WAIT on its port for up to a minute; a restart must not fail
        # on them (a service manager gives up on a server that keeps
        # failing to start).
        with socket.socket() as listener:
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            port = listener.getsockname()[1]
            client = socket.create_connection(("127.0.0.1", port))
            accepted, _ = listener.accept()
            accepted.close()  # the server's side closes first
            client.recv(1)
            client.close()
        self.expect_listening(Server(config={"basePath": ".", "bindAddress": f"127.0.0.1:{port}"}))

    def test_worker_thread_override_must_be_positive(self):
        for value in ["0", "x", "-1", ""]:
            with self.subTest(value=value):
                server = Server(config={"basePath": "."}, env={"TARNWICK_WORKER_THREADS": value})
                status, out, err = self.run_until_exit(server)
                self.assertNotEqual(status, 0)
                self.assertEqual(out, b"")
                self.assertIn(b"TARNWICK_WORKER_THREADS", err)

    def test_worker_thread_that_cannot_start_stops_before_the_banner(self):
        server = Server(config={"basePath": "."}, env={"TARNWICK_WORKER_THREADS": "2"},
                        preexec_fn=no_more_threads)
        os.chmod(server.cwd, 0o755)
        status, out, err = self.run_until_exit(server)
        self.assertNotEqual(status, 0)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"OS can't spawn worker thread: "
                              b"Resource temporarily unavailable (os error 11)\n")

    @unittest.skipIf("ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ,
                     "a sanitized build reserves more address space than the limit")
    def test_settings_too_large_for_memory_end_with_the_settings_message(self):
        # 96 MB of text in a key that is otherwise ignored: reading it fits
        # under the limit, keeping a copy of it while parsing does not.
        raw = b'{"basePath":".","x":"' + b"a" * 96_000_000 + b'"}'
        limit = 160_000_000
        server = Server(raw_config=raw, env={"TARNWICK_WORKER_THREADS": "1"},
                        preexec_fn=limited(resource.RLIMIT_AS, limit))
        status, out, err = self.run_until_exit(server)
        self.assertEqual(status, 2)
        self.assertEqual(out, BANNER)
        self.assertEqual(err, CONFIG_MESSAGE + b"Cannot allocate memory "
                                               b"(os error 12, kind: out of memory)\n")
        # The same limit leaves room for ordinary settings.
        self.expect_listening(Server(config={"basePath": "."}, env={"TARNWICK_WORKER_THREADS": "1"},
                                     preexec_fn=limited(resource.RLIMIT_AS, limit)))

    def test_event_loops_without_descriptors_stop_before_the_banner(self):
        # Each event loop needs descriptors of its own for its readiness
        # facility; three are all the process has left.
        server = Server(config={"basePath": "."}, env={"TARNWICK_WORKER_THREADS": "2"},
                        preexec_fn=limited(resource.RLIMIT_NOFILE, 4))
        status, out, err = self.run_until_exit(server)
        self.assertNotEqual(status, 0)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"Failed building the Runtime: Too many open files "
                              b"(os error 24, kind: too many open files)\n")

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two CPUs to confine the server to")
    def test_workers_follow_the_cpus_the_server_may_run_on(self):
        # Threads are counted against a server given the same number by the
        # override, so that threads of the runtime's own (a sanitizer's) count
        # alike; every worker has started before the banner.
        first, second = sorted(os.sched_getaffinity(0))[:2]
        for cpus, requested in [({first}, None), ({first, second}, None), ({first}, 3)]:
            with self.subTest(cpus=sorted(cpus), requested=requested):
                confined = self.thread_count(cpus, requested)
                expected = self.thread_count(None, requested or len(cpus))
                self.assertEqual(confined, expected)

    def thread_count(self, cpus, requested):
        """The threads of a server that may run on `cpus` (None: wherever
        this process may) with `requested` worker threads (None: unset),
        once it listens."""
        server = Server(config={"basePath": "."},
                        preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        server.env.pop("TARNWICK_WORKER_THREADS", None)
        if requested is not None:
            server.env["TARNWICK_WORKER_THREADS"] = str(requested)
        try:
            server.start()
            return len(os.listdir(f"/proc/{server.proc.pid}/task"))
        finally:
            server.stop()


def limited(kind, value):
    """A function for the child to run before the program: it caps the
    resource `kind` at `value`."""
    return lambda: resource.setrlimit(kind, (value, value))


def no_more_threads():
    """Run in the child: leaves it no room for another thread. Root is exempt
    from the limit, so a root run becomes nobody, limited to the threads
    nobody already has plus this one."""
    if os.geteuid() != 0:
        resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
        return
    nobody = pwd.getpwnam("nobody").pw_uid
    owned = 0  # the limit counts threads
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat(f"/proc/{pid}").st_uid == nobody:
                owned += len(os.listdir(f"/proc/{pid}/task"))
        except OSError:
            pass
    resource.setrlimit(resource.RLIMIT_NPROC, (owned + 1, owned + 1))
    become_nobody()


if __name__ == "__main__":
    unittest.main()

"""The listener forms behind an onion service: a Unix domain socket, a socket
passed by systemd, and the PROXY protocol header that names each circuit."""

import ipaddress
import os
import shutil
import socket
import stat
import struct
import subprocess
import threading
import time
import unittest

from harness import BINARY, Server, free_port, recv_all, recv_response, strip_date

BANNER = b"Tarnwick version 0.5.1 (2024-12-30)\n"
FILES = {"www/a.txt": "hello\n", "www/sub/b.txt": "bee\n"}
REQUEST = b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
# What Tor writes for a circuit: the low 32 bits of the source are its id.
TOR_HEADER = b"PROXY TCP6 fc00:dead:beef:4dad::a:b ::1 65535 42\r\n"
V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def v2_header(command, family, addresses):
    return V2_SIGNATURE + struct.pack("!BBH", 0x20 | command, family, len(addresses)) + addresses


def v2_tcp4(source, port):
    return v2_header(1, 0x11, socket.inet_pton(socket.AF_INET, source) +
                     socket.inet_pton(socket.AF_INET, "127.0.0.1") + struct.pack("!HH", port, 80))


def v2_tcp6(source, port):
    return v2_header(1, 0x21, socket.inet_pton(socket.AF_INET6, source) +
                     socket.inet_pton(socket.AF_INET6, "::1") + struct.pack("!HH", port, 80))


class ListenerServer(Server):
    """A server whose listener is not the harness's TCP default."""

    def __init__(self, config, command=None, **kwargs):
        super().__init__(config=config, files=FILES, **kwargs)
        self.command = command

    def start(self, wait_listening=False):
        if self.command is None:
            return super().start(wait_listening=False)
        return self.start_command(self.command)

    def start_command(self, command):
        self.proc = subprocess.Popen(command, cwd=self.cwd, env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=self.preexec_fn)
        for stream, q in ((self.proc.stdout, self.out_lines), (self.proc.stderr, self.err_lines)):
            threading.Thread(target=self._pump, args=(stream, q), daemon=True).start()
        return self

    def expect_start(self, listening):
        self.expect_out(BANNER)
        self.expect_out(f"Listening on {listening}\n".encode())
        self.expect_out(b"Serving files from: www\n")

    def expect_request(self, client, path="a.txt"):
        self.expect_out(f'IP "{client}" requested path "{path}"\n'.encode())
        line = self.next_out()
        assert line.startswith(b"Full path: ") and line.endswith(path.encode() + b"\n"), line

    def finish(self):
        """Runs the server to its end: its status and the rest of its output."""
        status = self.wait_exit()
        out = b"".join(iter(lambda: self.next_out(), None))
        err = b"".join(iter(lambda: self.next_err(), None))
        return status, out, err


def unix_exchange(path, data):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall(data)
        return recv_all(s)


def tcp_exchange(port, data, host="127.0.0.1"):
    with socket.create_connection((host, port), timeout=10) as s:
        s.sendall(data)
        return recv_all(s)


def send_and_close(port, data):
    """Sends `data`, ends the sending side and returns the answer; a server
    that closes early may reset the connection while bytes are unread."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        return recv_all(s)


def settled_count(fd_folder, target, seconds=10):
    """The number of a process's open descriptors once it has fallen to
    `target`, or after `seconds` (connections close a little after their
    last answer)."""
    deadline = time.monotonic() + seconds
    count = len(os.listdir(fd_folder))
    while count > target and time.monotonic() < deadline:
        time.sleep(0.05)
        count = len(os.listdir(fd_folder))
    return count


def leftover_socket_file(path):
    """A socket file as a killed server leaves it: bound, then closed
    without being removed."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()


@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")
class UnixSocketTest(unittest.TestCase):
    def setUp(self):
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()

    def server(self, bind=None, **kwargs):
        server = ListenerServer({"basePath": "www"}, **kwargs)
        self.servers.append(server)
        sock = server.path("http.sock")
        with open(server.path("config.json"), "w") as f:
            f.write('{"basePath": "www", "bindAddress": "%s"}' % (bind or "unix:" + sock))
        return server, sock

    def test_answers_exactly_as_on_tcp_and_logs_the_unix_text(self):
        server, sock = self.server()
        server.start().expect_start(f"unix:{sock}")
        tcp = ListenerServer({"basePath": "www"}).start()
        self.servers.append(tcp)
        tcp.next_out(), tcp.next_out(), tcp.next_out()
        requests = [REQUEST, b"GET /sub/ HTTP/1.1\r\nConnection: close\r\n\r\n",
                    b"GET /missing HTTP/1.1\r\nConnection: close\r\n\r\n",
                    b"HEAD / HTTP/1.1\r\nConnection: close\r\n\r\n", b"GET / HTTP/1.1\r\nBad\r\n\r\n"]
        for request in requests:
            with self.subTest(request=request):
                over_unix = unix_exchange(sock, request)
                self.assertTrue(over_unix.startswith(b"HTTP/1.1 "), over_unix)
                self.assertEqual(strip_date(over_unix), strip_date(tcp_exchange(tcp.port, request)))
        server.expect_request("unix")
        server.expect_request("unix", "sub")
        server.expect_out(b'IP "unix" requested path "missing"\n')

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_over_the_socket(self):
        server, sock = self.server()
        server.start().expect_start(f"unix:{sock}")
        out = subprocess.run(["curl", "-sS", "-i", "--unix-socket", sock, "http://localhost/a.txt"],
                             capture_output=True, timeout=30, check=True).stdout
        self.assertTrue(out.startswith(b"HTTP/1.1 200 OK\r\n"), out)
        self.assertTrue(out.endswith(b"\r\n\r\nhello\n"), out)
        server.expect_request("unix")

    def test_socket_permissions_follow_the_umask(self):
        def restrictive_umask():
            os.umask(0o007)
        server, sock = self.server(preexec_fn=restrictive_umask)
        server.start().expect_start(f"unix:{sock}")
        mode = os.stat(sock).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o770)

    def test_socket_left_by_an_earlier_run_is_replaced(self):
        server, sock = self.server()
        leftover_socket_file(sock)
        server.start().expect_start(f"unix:{sock}")
        self.assertTrue(unix_exchange(sock, REQUEST).endswith(b"\r\n\r\nhello\n"))
        server.expect_request("unix")

    def test_live_socket_or_other_file_is_left_alone(self):
        def live_socket(path):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(path)
            s.listen()
            return s

        def regular_file(path):
            with open(path, "w") as f:
                f.write("keep me\n")

        def folder(path):
            os.mkdir(path)

        def link_to_leftover_socket(path):
            leftover_socket_file(path + ".old")
            os.symlink(path + ".old", path)

        in_use = b"Address already in use (os error 98, kind: address in use)\n"
        # What follows the socket's path in the error line.
        cases = [(live_socket, b": " + in_use)]
        for make in (regular_file, folder, link_to_leftover_socket):
            cases.append((make, b" exists and is not a socket, so it is left in place: " + in_use))
        for make, error in cases:
            with self.subTest(existing=make.__name__):
                server, sock = self.server()
                kept = make(sock)
                before = os.lstat(sock)
                status, out, err = server.start().finish()
                self.assertEqual(status, 1)
                self.assertEqual(out, BANNER)
                self.assertEqual(err, b"Error: " + sock.encode() + error)
                if make is live_socket:
                    # The other server's socket still takes connections.
                    with socket.socket(socket.AF_UNIX) as client:
                        client.connect(sock)
                        kept.accept()[0].close()
                    kept.close()
                after = os.lstat(sock)
                self.assertEqual((after.st_ino, after.st_mode), (before.st_ino, before.st_mode))
                if make is regular_file:
                    with open(sock) as f:
                        self.assertEqual(f.read(), "keep me\n")

    def test_descriptors_that_clients_attach_are_never_kept(self):
        server, sock = self.server()
        server.start().expect_start(f"unix:{sock}")
        fds = f"/proc/{server.proc.pid}/fd"
        listening = len(os.listdir(fds))
        self.assertTrue(unix_exchange(sock, REQUEST).endswith(b"\r\n\r\nhello\n"))
        server.expect_request("unix")
        before = settled_count(fds, listening)
        keep_alive = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        rounds = 100
        with open(os.devnull) as attached:
            eight = [attached.fileno()] * 8
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                s.connect(sock)
                for _ in range(rounds):
                    socket.send_fds(s, [keep_alive], eight)
                    response, rest = recv_response(s)
                    self.assertTrue(response.endswith(b"\r\n\r\nhello\n"), response)
                    self.assertEqual(rest, b"")
                during = len(os.listdir(fds))
            for _ in range(rounds):
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(10)
                    s.connect(sock)
                    socket.send_fds(s, [REQUEST], eight)
                    self.assertTrue(recv_all(s).endswith(b"\r\n\r\nhello\n"))
        # The open connection was the one descriptor more.
        self.assertLessEqual(during, before + 1)
        self.assertEqual(settled_count(fds, before), before)
        for _ in range(2 * rounds):
            server.expect_request("unix")

    def test_missing_folder_ends_with_the_path_and_the_os_error(self):
        missing = "/nonexistent-tarnwick-folder/http.sock"
        server, sock = self.server(bind="unix:" + missing)
        status, out, err = server.start().finish()
        self.assertEqual(status, 1)
        self.assertEqual(out, BANNER)
        self.assertEqual(err, f"Error: {missing}: No such file or directory (os error 2, "
                              f"kind: not found)\n".encode())

    def test_relative_or_overlong_path_stops_before_any_socket(self):
        for bind in ["unix:http.sock", "unix:", "unix:/" + "a" * 107]:
            with self.subTest(bind=bind[:20]):
                server, sock = self.server(bind=bind)
                status, out, err = server.start().finish()
                self.assertNotEqual(status, 0)
                self.assertEqual(out, BANNER)
                self.assertTrue(err.startswith(b'Failed to parse the listen address "unix:'), err)
                self.assertEqual(sorted(os.listdir(server.cwd)), ["config.json", "www"])


@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")
class SocketActivationTest(unittest.TestCase):
    """systemd passes the listening socket as descriptor 3, with LISTEN_PID
    and LISTEN_FDS; systemd-socket-activate does the same without systemd,
    and starts the program at the first connection."""

    def setUp(self):
        if not shutil.which("systemd-socket-activate"):
            self.skipTest("systemd-socket-activate is not installed (Debian package systemd)")
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()

    def activated(self, listen, bind="127.0.0.1:1"):
        """`listen`: addresses to pass, "{cwd}" standing for the server's
        working directory."""
        # bindAddress names a port that could not be opened: serving proves
        # that it was never used. None leaves it out of the settings.
        if bind is None:
            server = ListenerServer(None, raw_config='{"basePath": "www"}')
        else:
            server = ListenerServer({"basePath": "www", "bindAddress": bind})
        self.servers.append(server)
        command = ["systemd-socket-activate"]
        for address in listen:
            command += ["-l", address.format(cwd=server.cwd)]
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "TARNWICK_WORKER_THREADS"):
            if name in os.environ:
                command += ["-E", name]
        server.start_command(command + [BINARY])
        for _ in listen:
            line = server.next_err()
            self.assertIn(b"Listening on ", line)
        return server

    def expect_exec(self, server):
        """Waits until the service manager has started the program."""
        for _ in range(5):
            if server.next_err().startswith(b"Execing "):
                return
        self.fail("the program was not started")

    def test_serves_a_passed_tcp_socket(self):
        port = free_port()
        server = self.activated([f"127.0.0.1:{port}"])
        # The first connection makes the service manager start the program.
        self.assertTrue(tcp_exchange(port, REQUEST).endswith(b"\r\n\r\nhello\n"))
        self.expect_exec(server)
        server.expect_start(f"http://127.0.0.1:{port}")
        server.expect_request("127.0.0.1")
        self.assertTrue(tcp_exchange(port, REQUEST).endswith(b"\r\n\r\nhello\n"))
        server.expect_request("127.0.0.1")

    def test_serves_a_passed_unix_socket(self):
        server = self.activated(["{cwd}/http.sock"])
        sock = server.path("http.sock")
        self.assertTrue(unix_exchange(sock, REQUEST).endswith(b"\r\n\r\nhello\n"))
        self.expect_exec(server)
        server.expect_start(f"unix:{sock}")
        server.expect_request("unix")

    def test_a_bind_address_in_the_settings_is_named_in_a_warning(self):
        # (bindAddress in config.json, the program's lines on standard error)
        cases = [("127.0.0.1:1", [b'Warning: bindAddress "127.0.0.1:1" is not opened; serving on '
                                  b'the socket passed by systemd instead\n']),
                 (None, [])]
        for bind, expected in cases:
            with self.subTest(bind=bind):
                port = free_port()
                server = self.activated([f"127.0.0.1:{port}"], bind=bind)
                self.assertTrue(tcp_exchange(port, REQUEST).endswith(b"\r\n\r\nhello\n"))
                self.expect_exec(server)
                server.expect_start(f"http://127.0.0.1:{port}")
                server.expect_request("127.0.0.1")
                server.proc.kill()
                server.proc.wait(timeout=10)
                self.assertEqual(list(iter(server.next_err, None)), expected)

    def test_more_than_one_socket_is_an_error(self):
        port, port2 = free_port(), free_port()
        server = self.activated([f"127.0.0.1:{port}", f"127.0.0.1:{port2}"])
        with socket.create_connection(("127.0.0.1", port), timeout=10):
            self.expect_exec(server)
            status, out, err = server.finish()
        self.assertEqual(status, 1)
        self.assertEqual(out, BANNER)
        self.assertEqual(err, b"Error: systemd passed 2 sockets; Tarnwick serves on exactly one\n")


@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")
class PassedVariablesTest(unittest.TestCase):
    """The variables as a shell sets them for itself before it becomes the
    program: exec keeps the process id."""

    def setUp(self):
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()

    def run_with(self, pid, fds, bind):
        server = ListenerServer({"basePath": "www", "bindAddress": bind})
        self.servers.append(server)
        script = f'LISTEN_PID={pid} LISTEN_FDS={fds} LISTEN_FDNAMES=x exec "$0" 3</dev/null'
        return server.start_command(["sh", "-c", script, BINARY])

    def test_variables_for_another_process_are_ignored(self):
        port = free_port()
        server = self.run_with("1", "1", f"127.0.0.1:{port}")
        server.expect_start(f"http://127.0.0.1:{port}")

    def test_descriptor_that_is_no_listening_socket_is_an_error(self):
        server = self.run_with("$$", "1", "127.0.0.1:1")
        status, out, err = server.finish()
        self.assertEqual(status, 1)
        self.assertEqual(out, BANNER)
        self.assertEqual(err, b"Error: the socket passed by systemd (descriptor 3): "
                              b"Socket operation on non-socket (os error 88, kind: other)\n")

    def test_malformed_count_is_an_error(self):
        server = self.run_with("$$", "none", "127.0.0.1:1")
        status, out, err = server.finish()
        self.assertEqual(status, 1)
        self.assertEqual(out, BANNER)
        self.assertEqual(err, b'Error: LISTEN_FDS is not a positive number of sockets: "none"\n')


@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")
class ProxyProtocolTest(unittest.TestCase):
    def setUp(self):
        self.server = ListenerServer({"basePath": "www", "proxyProtocol": True}).start()
        self.server.expect_start(f"http://127.0.0.1:{self.server.port}")

    def tearDown(self):
        self.server.stop()

    def exchange(self, data):
        return tcp_exchange(self.server.port, data)

    def test_header_source_is_logged_in_place_of_the_peer(self):
        cases = [
            ("tor_v1", TOR_HEADER, "fc00:dead:beef:4dad::a:b"),
            ("v1_tcp4", b"PROXY TCP4 192.0.2.1 127.0.0.1 56324 8080\r\n", "192.0.2.1"),
            ("v1_unknown_keeps_the_peer", b"PROXY UNKNOWN\r\n", "127.0.0.1"),
            ("v2_tcp4", v2_tcp4("203.0.113.7", 4242), "203.0.113.7"),
            ("v2_tcp6", v2_tcp6("fc00:dead:beef:4dad::c:d", 1), "fc00:dead:beef:4dad::c:d"),
            ("v2_with_extension", v2_header(1, 0x11, socket.inet_aton("198.51.100.1") +
                                            socket.inet_aton("127.0.0.1") +
                                            struct.pack("!HH", 1, 2) + b"\x01\x00\x02h2"),
             "198.51.100.1"),
            ("v2_local_keeps_the_peer", v2_header(0, 0, b""), "127.0.0.1"),
            ("v2_unix_source", v2_header(1, 0x31, bytes(216)), "unix"),
        ]
        for name, header, client in cases:
            with self.subTest(name):
                # The request comes in the same segment as the header.
                response = self.exchange(header + REQUEST)
                self.assertTrue(response.startswith(b"HTTP/1.1 200 OK\r\n"), response)
                self.assertTrue(response.endswith(b"\r\n\r\nhello\n"), response)
                self.server.expect_request(client)

    def test_every_request_of_a_connection_keeps_the_header_source(self):
        keep_alive = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
            s.sendall(TOR_HEADER + keep_alive + keep_alive)
            first, rest = recv_response(s)
            self.assertTrue(first.endswith(b"hello\n"), first)
            if not rest:
                rest = recv_response(s)[0]
            self.assertTrue(rest.endswith(b"hello\n"), rest)
            s.sendall(REQUEST)
            self.assertTrue(recv_all(s).endswith(b"hello\n"))
        for _ in range(3):
            self.server.expect_request("fc00:dead:beef:4dad::a:b")

    def test_header_split_across_writes(self):
        for cut in [1, 6, 12, 20, len(TOR_HEADER) - 1, len(TOR_HEADER)]:
            with self.subTest(cut=cut):
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    s.sendall(TOR_HEADER[:cut])
                    time.sleep(0.05)
                    s.sendall(TOR_HEADER[cut:])
                    time.sleep(0.05)
                    s.sendall(REQUEST)
                    self.assertTrue(recv_all(s).endswith(b"\r\n\r\nhello\n"))
                self.server.expect_request("fc00:dead:beef:4dad::a:b")
        header = v2_tcp4("203.0.113.9", 9)
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for i in range(len(header)):
                s.sendall(header[i:i + 1])
            s.sendall(REQUEST)
            self.assertTrue(recv_all(s).endswith(b"\r\n\r\nhello\n"))
        self.server.expect_request("203.0.113.9")

    def test_bad_headers_end_the_connection_unanswered(self):
        refused = b"Error: Refused a connection from 127.0.0.1: bad PROXY protocol header: "
        cases = [
            ("plain_http", REQUEST, b"not a PROXY protocol header"),
            ("line_feed_only", b"PROXY TCP4 192.0.2.1 127.0.0.1 1 2\n" + REQUEST,
             b"malformed version 1 header"),
            ("wrong_family", b"PROXY TCP4 ::1 ::1 1 2\r\n" + REQUEST, b"malformed version 1 header"),
            ("too_long", b"PROXY UNKNOWN " + b"x" * 200, b"version 1 header longer than 107 bytes"),
            ("v2_version_1", V2_SIGNATURE + b"\x11\x11\x00\x0c" + bytes(12) + REQUEST,
             b"version 2 header with an unknown version, command or address family"),
            ("v2_short_addresses", v2_header(1, 0x21, bytes(12)) + REQUEST,
             b"version 2 header too short for its addresses"),
            ("v2_too_long", V2_SIGNATURE + b"\x21\x11\xff\xff" + bytes(2000),
             b"version 2 header longer than 1040 bytes"),
            ("v1_cut_short", b"PROXY TCP6 fc00:dead:beef", b"the connection ended inside the header"),
            ("two_headers", TOR_HEADER + TOR_HEADER + REQUEST, None),
        ]
        for name, data, reason in cases:
            with self.subTest(name):
                answer = send_and_close(self.server.port, data)
                if reason is None:
                    # The second header is the first request's line: the HTTP
                    # layer refuses it as it would any malformed request.
                    self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer)
                    self.assertTrue(self.server.next_err().startswith(b"Failed to serve connection: "))
                    continue
                self.assertEqual(answer, b"")
                self.server.expect_err(refused + reason + b"\n")
        # None of them reached the dispatcher: the next line is this request's.
        self.assertTrue(self.exchange(TOR_HEADER + REQUEST).endswith(b"hello\n"))
        self.server.expect_request("fc00:dead:beef:4dad::a:b")
        self.expect_no_error_before_a_refusal()

    def test_connection_closed_before_any_byte_is_silent(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10):
            pass
        self.assertTrue(self.exchange(v2_tcp4("192.0.2.200", 1) + REQUEST).endswith(b"hello\n"))
        self.server.expect_request("192.0.2.200")
        self.expect_no_error_before_a_refusal()

    def expect_no_error_before_a_refusal(self):
        """Standard error holds nothing before the line of a connection
        refused now, which must come next."""
        self.assertEqual(send_and_close(self.server.port, REQUEST), b"")
        self.server.expect_err(b"Error: Refused a connection from 127.0.0.1: bad PROXY protocol "
                               b"header: not a PROXY protocol header\n")

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_haproxy_protocol(self):
        out = subprocess.run(["curl", "-sS", "--haproxy-protocol",
                              f"http://127.0.0.1:{self.server.port}/a.txt"],
                             capture_output=True, timeout=30, check=True).stdout
        self.assertEqual(out, b"hello\n")
        # curl names its own end of the connection as the source.
        self.server.expect_request("127.0.0.1")


@unittest.skipUnless(BINARY, "TARNWICK_BIN is not set")
class OnionBackendTest(unittest.TestCase):
    """Tor's recommended form: a Unix socket with circuit ids."""

    def test_circuits_are_told_apart_on_a_unix_socket(self):
        server = ListenerServer({"basePath": "www", "proxyProtocol": True})
        try:
            sock = server.path("http.sock")
            with open(server.path("config.json"), "w") as f:
                f.write('{"basePath": "www", "bindAddress": "unix:%s", "proxyProtocol": true}' % sock)
            server.start().expect_start(f"unix:{sock}")
            for circuit in (42, 0xdeadbeef, 0x10000):
                source = ipaddress.IPv6Address((0xfc00deadbeef4dad << 64) | circuit)
                header = f"PROXY TCP6 {source.exploded} ::1 {circuit & 0xffff} 80\r\n"
                self.assertTrue(unix_exchange(sock, header.encode() + REQUEST).endswith(b"hello\n"))
                server.expect_request(str(source))
            self.assertEqual(unix_exchange(sock, REQUEST), b"")
            server.expect_err(b"Error: Refused a connection from unix: bad PROXY protocol header: "
                              b"not a PROXY protocol header\n")
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()

"""The Debian package as cpack builds it from this build tree: its files,
control fields, maintainer scripts and service unit, and the packaged
program serving the packaged settings."""

import gzip
import http.client
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from packaging_harness import (BANNER, CONFFILE, PACKAGE_TOOLS, REPO, SOCKET_UNIT_PATH,
                               UNIT_PATH, VERSION,
                               Process, built_package, exposure, free_port, parse_unit,
                               retarget_unit, run, skip_unless_build, skip_unless_tools,
                               unit_value, write_config)

DOC = "/usr/share/doc/tarnwick"
# Package path -> (mode, file in the repository it is a copy of, or None).
EXPECTED_FILES = {
    "/usr/bin/tarnwick": ("-rwxr-xr-x", None),
    "/" + UNIT_PATH: ("-rw-r--r--", None),
    "/" + SOCKET_UNIT_PATH: ("-rw-r--r--", "packaging/tarnwick.socket"),
    CONFFILE: ("-rw-r--r--", "packaging/config.json"),
    f"{DOC}/README.md": ("-rw-r--r--", "README.md"),
    f"{DOC}/manual.html": ("-rw-r--r--", "resources/manual.html"),
    f"{DOC}/config.json": ("-rw-r--r--", "sample/config.json"),
    f"{DOC}/torrc": ("-rw-r--r--", "sample/torrc"),
    f"{DOC}/onionbalance/config.yaml": ("-rw-r--r--", "sample/onionbalance/config.yaml"),
    f"{DOC}/onionbalance/torrc": ("-rw-r--r--", "sample/onionbalance/torrc"),
    f"{DOC}/copyright": ("-rw-r--r--", "packaging/copyright"),
    f"{DOC}/changelog.gz": ("-rw-r--r--", None),
    "/usr/share/man/man1/tarnwick.1.gz": ("-rw-r--r--", None),
}
# Compressed files -> the file in the repository they hold.
COMPRESSED = {
    f"{DOC}/changelog.gz": "packaging/changelog",
    "/usr/share/man/man1/tarnwick.1.gz": "packaging/tarnwick.1",
}
# What dpkg-shlibdeps may find for a C++ program: the C library, the GCC
# support library and the C++ library.
RUNTIME_PACKAGES = {"libc6", "libgcc-s1", "libstdc++6"}
# Settings the service must keep: the program's own needs and the sandbox
# that was asked for; systemd-analyze rates the rest.
REQUIRED_UNIT_SETTINGS = [
    ("WorkingDirectory", "/etc/tarnwick"),
    ("ExecStart", "/usr/bin/tarnwick"),
    ("Restart", "on-failure"),
    ("StandardOutput", "journal"),
    ("DynamicUser", "yes"),
    ("NoNewPrivileges", "yes"),
    ("ProtectSystem", "strict"),
    ("ProtectHome", "read-only"),
    ("PrivateTmp", "yes"),
    ("PrivateDevices", "yes"),
    ("RestrictAddressFamilies", "AF_INET AF_INET6"),
    ("CapabilityBoundingSet", ""),
    ("LockPersonality", "yes"),
    ("MemoryDenyWriteExecute", "yes"),
]


def parse_depends(value):
    """Package names of a Depends field, alternatives included."""
    names = set()
    for clause in filter(None, (c.strip() for c in value.split(","))):
        for alternative in clause.split("|"):
            names.add(re.split(r"[\s(:]", alternative.strip(), maxsplit=1)[0])
    return names


@skip_unless_build()
@skip_unless_tools(*PACKAGE_TOOLS)
class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pkg = built_package()

    def test_file_list_modes_and_contents(self):
        self.assertEqual(self.pkg.files(), set(EXPECTED_FILES))
        for path, (mode, source) in EXPECTED_FILES.items():
            with self.subTest(path=path):
                got_mode, owner, _ = self.pkg.entries["." + path]
                self.assertEqual((got_mode, owner), (mode, "root/root"))
                if source:
                    with open(os.path.join(REPO, source), "rb") as f:
                        self.assertEqual(self.pkg.read(path), f.read())

    def test_compressed_files_hold_their_sources_without_name_or_time(self):
        for path, source in COMPRESSED.items():
            with self.subTest(path=path):
                data = self.pkg.read(path)
                with open(os.path.join(REPO, source), "rb") as f:
                    self.assertEqual(gzip.decompress(data), f.read())
                # gzip -9n: no name flag, no time stamp, best compression.
                flags, mtime, extra = data[3], data[4:8], data[8]
                self.assertEqual((flags & 0x08, mtime, extra), (0, b"\0\0\0\0", 2))

    @skip_unless_tools("lintian")
    def test_lintian_finds_no_error(self):
        proc = subprocess.run(["lintian", "--fail-on", "error", "--no-tag-display-limit",
                               self.pkg.path], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=300)
        tags = [line for line in proc.stdout.splitlines() if line[:2] in ("E:", "W:")]
        print(f"\nlintian: {len(tags)} errors and warnings", *tags, sep="\n")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertFalse([t for t in tags if t.startswith("E:")])

    def test_binary_is_stripped_and_runs(self):
        binary = os.path.join(self.pkg.root, "usr/bin/tarnwick")
        self.assertIn(", stripped", run(["file", "-b", binary]).stdout)
        # Without config.json the program stops after its banner.
        with tempfile.TemporaryDirectory() as empty:
            proc = subprocess.run([binary], cwd=empty, capture_output=True, timeout=30)
        self.assertNotEqual(proc.returncode, 0)
        self.assertEqual(proc.stdout.decode(), BANNER + "\n")
        self.assertIn(b'Missing or invalid "config.json"', proc.stderr)

    def test_control_fields(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip() \
            if shutil.which("dpkg") else self.pkg.field("Architecture")
        cases = [
            ("Package", "tarnwick"),
            ("Version", VERSION),
            ("Architecture", arch),
            ("Section", "net"),
            ("Priority", "optional"),
        ]
        for name, expected in cases:
            with self.subTest(field=name):
                self.assertEqual(self.pkg.field(name), expected)
        self.assertEqual(self.pkg.name, f"tarnwick_{VERSION}_{arch}.deb")
        self.assertRegex(self.pkg.field("Maintainer"), r"^[^<>]+ <[^@\s<>]+@[^@\s<>]+>$")
        summary, _, long_text = self.pkg.field("Description").partition("\n")
        self.assertTrue(summary.strip())
        self.assertGreaterEqual(len(long_text.splitlines()), 3)

    def test_depends_only_on_the_c_and_cxx_runtimes(self):
        depends = parse_depends(self.pkg.field("Depends"))
        self.assertIn("libc6", depends)
        self.assertLessEqual(depends, RUNTIME_PACKAGES)
        for field in ("Pre-Depends", "Recommends"):
            with self.subTest(field=field):
                self.assertEqual(self.pkg.field(field), "")

    def test_conffile_is_the_settings_of_the_service(self):
        with open(os.path.join(self.pkg.control, "conffiles")) as f:
            self.assertEqual(f.read().split(), [CONFFILE])
        packaged = json.loads(self.pkg.read(CONFFILE))
        with open(os.path.join(REPO, "sample", "config.json")) as f:
            sample = json.load(f)
        # Every key that the sample shows, with the same defaults; only the
        # folder differs.
        self.assertEqual(packaged, dict(sample, basePath="/srv/tarnwick"))
        self.assertEqual(packaged["bindAddress"], "127.0.0.1:8080")


@skip_unless_build()
@skip_unless_tools(*PACKAGE_TOOLS)
class MaintainerScriptTest(unittest.TestCase):
    """The scripts run against a temporary root through DPKG_ROOT, as dpkg
    does for an installation into another root."""

    SCRIPTS = ("postinst", "prerm", "postrm")
    WANTS = "etc/systemd/system/multi-user.target.wants/tarnwick.service"
    SOCKET_WANTS = "etc/systemd/system/sockets.target.wants/tarnwick.socket"

    @classmethod
    def setUpClass(cls):
        cls.pkg = built_package()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tarnwick-root-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def script(self, name, *args):
        run([os.path.join(self.pkg.control, name), *args],
            env=dict(os.environ, DPKG_ROOT=self.root, DPKG_MAINTSCRIPT_NAME=name,
                     DPKG_MAINTSCRIPT_PACKAGE="tarnwick"))

    def unpack_units(self):
        """The unit files and the settings in the root, as dpkg unpacks them
        before postinst."""
        for path in (UNIT_PATH, SOCKET_UNIT_PATH, CONFFILE.lstrip("/")):
            self.make(path, self.pkg.read("/" + path).decode())

    def enable_both(self):
        """Both units enabled as systemctl enable links them."""
        for link, unit in ((self.WANTS, UNIT_PATH), (self.SOCKET_WANTS, SOCKET_UNIT_PATH)):
            os.makedirs(os.path.dirname(self.path(link)), exist_ok=True)
            if not os.path.lexists(self.path(link)):
                os.symlink("/" + unit, self.path(link))

    def make(self, relative, content=None, mode=None):
        path = self.path(relative)
        if content is None:
            os.makedirs(path, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(content)
        if mode is not None:
            os.chmod(path, mode)

    def test_scripts_are_executable_and_start_nothing(self):
        never = re.compile(r"\b((systemctl|deb-systemd-invoke)\s+(\S+\s+)*"
                           r"(start|enable|restart|reload-or-restart)|invoke-rc\.d)\b")
        for name in self.SCRIPTS:
            with self.subTest(script=name):
                path = os.path.join(self.pkg.control, name)
                self.assertTrue(os.access(path, os.X_OK))
                with open(path) as f:
                    code = [line for line in f if not line.lstrip().startswith("#")]
                self.assertIsNone(never.search("".join(code)))

    @skip_unless_tools("deb-systemd-helper")
    def test_postinst_creates_the_served_folder_and_enables_nothing(self):
        self.unpack_units()
        self.script("postinst", "configure", "")
        info = os.stat(self.path("srv/tarnwick"))
        self.assertTrue(stat.S_ISDIR(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o755)
        self.assertEqual(os.listdir(self.path("srv/tarnwick")), [])
        self.assertFalse(os.path.lexists(self.path(self.WANTS)))
        self.assertFalse(os.path.lexists(self.path(self.SOCKET_WANTS)))

    @skip_unless_tools("deb-systemd-helper")
    def test_upgrade_keeps_what_was_enabled(self):
        self.unpack_units()
        self.script("postinst", "configure", "")
        self.enable_both()
        os.unlink(self.path(self.WANTS))
        self.script("postinst", "configure", VERSION)
        self.assertFalse(os.path.lexists(self.path(self.WANTS)))
        self.assertEqual(os.readlink(self.path(self.SOCKET_WANTS)), "/" + SOCKET_UNIT_PATH)

    @skip_unless_tools("deb-systemd-helper")
    def test_postinst_leaves_an_existing_folder_alone(self):
        self.unpack_units()
        self.make("srv/tarnwick", mode=0o750)
        self.make("srv/tarnwick/index.txt", "mine")
        self.script("postinst", "configure", VERSION)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("srv/tarnwick")).st_mode), 0o750)
        with open(self.path("srv/tarnwick/index.txt")) as f:
            self.assertEqual(f.read(), "mine")

    @skip_unless_tools("deb-systemd-helper")
    def test_removal_disables_both_units_and_keeps_the_published_files(self):
        state = self.path("var/lib/systemd/deb-systemd-helper-enabled")
        self.unpack_units()
        self.script("postinst", "configure", "")
        self.make("srv/tarnwick/index.txt", "mine")
        self.enable_both()
        # dpkg removes the package's files, the conffile excepted, before
        # postrm remove; the enablement links would then point at nothing.
        self.script("prerm", "remove")
        for unit in (UNIT_PATH, SOCKET_UNIT_PATH):
            os.unlink(self.path(unit))
        self.script("postrm", "remove")
        self.assertFalse(os.path.lexists(self.path(self.WANTS)))
        self.assertFalse(os.path.lexists(self.path(self.SOCKET_WANTS)))
        self.assertTrue(os.path.isdir(self.path("etc/tarnwick")))
        self.assertTrue(os.path.isdir(state))
        # dpkg deletes the conffile on purge; the script the folder and the
        # record of the units.
        os.unlink(self.path(CONFFILE.lstrip("/")))
        self.script("postrm", "purge")
        self.assertFalse(os.path.exists(self.path("etc/tarnwick")))
        self.assertFalse(os.path.exists(state))
        with open(self.path("srv/tarnwick/index.txt")) as f:
            self.assertEqual(f.read(), "mine")


@skip_unless_build()
@skip_unless_tools(*PACKAGE_TOOLS)
class PackagedServerTest(unittest.TestCase):
    def test_serves_the_folder_of_the_packaged_settings(self):
        pkg = built_package()
        with tempfile.TemporaryDirectory(prefix="tarnwick-root-") as root:
            # The folder that postinst makes, with the packaged settings
            # moved under the temporary root and onto a free port.
            run([os.path.join(pkg.control, "postinst"), "configure", ""],
                env=dict(os.environ, DPKG_ROOT=root))
            served = os.path.join(root, "srv", "tarnwick")
            with open(os.path.join(served, "hello.txt"), "w") as f:
                f.write("hello\n")
            settings = json.loads(pkg.read(CONFFILE))
            port = free_port()
            settings["basePath"] = root + settings["basePath"]
            settings["bindAddress"] = settings["bindAddress"].replace(":8080", f":{port}")
            workdir = os.path.join(root, "etc", "tarnwick")
            os.makedirs(workdir)
            write_config(workdir, settings)

            server = Process([os.path.join(pkg.root, "usr/bin/tarnwick")], cwd=workdir)
            try:
                lines = [server.next_line() for _ in range(3)]
                self.assertEqual(lines, [BANNER, f"Listening on http://127.0.0.1:{port}",
                                         f"Serving files from: {served}"])
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.request("GET", "/hello.txt")
                response = conn.getresponse()
                self.assertEqual((response.status, response.read()), (200, b"hello\n"))
                conn.close()
                self.assertEqual(server.next_line(),
                                 'IP "127.0.0.1" requested path "hello.txt"')
            finally:
                server.stop()


@skip_unless_build()
@skip_unless_tools(*PACKAGE_TOOLS, "systemd-analyze")
class ServiceUnitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pkg = built_package()
        cls.text = cls.pkg.read("/" + UNIT_PATH).decode()
        cls.unit = parse_unit(cls.text)
        cls.dir = tempfile.TemporaryDirectory(prefix="tarnwick-unit-")
        # The unit's paths point into the extracted package, so that verify
        # finds the program; the file keeps its name, which names the unit.
        cls.unit_file = os.path.join(cls.dir.name, "tarnwick.service")
        with open(cls.unit_file, "w") as f:
            f.write(retarget_unit(cls.text, cls.pkg.root))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_verify_is_clean(self):
        proc = run(["systemd-analyze", "verify", "--man=no", self.unit_file])
        self.assertEqual(proc.stderr.strip(), "")

    def test_exposure_is_below_2(self):
        level = exposure(self.unit_file)
        print(f"\nsystemd-analyze security: overall exposure level {level}")
        self.assertLess(level, 2.0)

    def test_unit_runs_the_packaged_program_with_its_settings(self):
        for key, expected in REQUIRED_UNIT_SETTINGS:
            with self.subTest(key=key):
                self.assertEqual(unit_value(self.unit, "Service", key), expected)
        program = unit_value(self.unit, "Service", "ExecStart")
        self.assertIn(program, self.pkg.files())
        workdir = unit_value(self.unit, "Service", "WorkingDirectory")
        self.assertEqual(os.path.join(workdir, "config.json"), CONFFILE)
        self.assertEqual(unit_value(self.unit, "Install", "WantedBy"), "multi-user.target")


if __name__ == "__main__":
    unittest.main()

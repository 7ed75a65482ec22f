"""Every command in README.md is run here, or by the walk-through test, or by
the continuous integration, or is checked against the file, unit or path it
names. A command that no row of COVERAGE accounts for fails the test, and so
does a row whose command has left the README."""

import fnmatch
import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from packaging_harness import (BUILD_DIR, CONFFILE, PACKAGE_TOOLS, REPO, SOCKET_UNIT_PATH,
                               UNIT_PATH, built_package,
                               exposure, parse_unit, retarget_unit, run, skip_unless_build,
                               skip_unless_tools, unit_value)

README = os.path.join(REPO, "README.md")
# First words of the commands that the README may show; a code span in the
# prose that starts with one must be the start of a command in a code block.
COMMAND_WORDS = {"sudo", "sudoedit", "apt", "apt-get", "systemctl", "journalctl", "cmake",
                 "cpack", "curl", "systemd-analyze", "tor", "python3", "git", "onionbalance-config"}

# (pattern of a README command, test method that covers it: here, or in
# tests/system/test_booted_package.py, which runs the command's effect on a
# booted system). Patterns match whole commands.
COVERAGE = [
    (r"scripts/run\.sh", "test_run_script_serves_the_sample_folder"),
    (r"scripts/test\.sh", "test_test_script_is_what_ci_runs"),
    (r"curl http://127\.0\.0\.1:\d+/", "test_curl_address_is_the_sample_address"),
    (r"sudo apt-get install -y dpkg-dev file", "test_packaging_tools_come_from_those_packages"),
    (r"cmake -S \. -B build/package .*", "test_package_build_commands"),
    (r"cmake --build build/package", "test_package_build_commands"),
    (r"\(cd build/package && cpack -G DEB\)", "test_package_build_commands"),
    (r"sudo apt install \./build/package/\S+\.deb", "test_apt_install_line_names_an_installable_package"),
    (r"sudoedit /\S+", "test_edited_file_is_the_services_settings"),
    (r"sudo systemctl enable --now tarnwick", "test_enable_works_on_the_packaged_unit"),
    (r"journalctl -u tarnwick -f", "test_unit_name_and_journal"),
    (r"sudo systemctl restart tarnwick", "test_unit_name_and_journal"),
    (r"systemctl status tarnwick", "test_unit_name_and_journal"),
    (r"systemd-analyze security tarnwick", "test_stated_exposure_is_measured"),
    (r"sudo cmake --install build/package", "test_cmake_install_layout"),
    (r"sudo apt-get install -y tor", "test_tor_commands"),
    (r"sudo sh -c 'cat /\S+ >> /etc/tor/torrc'", "test_tor_commands"),
    (r"sudo systemctl restart tor", "test_tor_commands"),
    (r"sudo cat /var/lib/tor/\S+/hostname", "test_tor_commands"),
    (r"sudo systemctl disable --now tarnwick", "test_socket_unit_commands"),
    (r"sudo systemctl enable --now tarnwick\.socket", "test_socket_unit_commands"),
    (r"sudo systemctl edit tarnwick", "test_request_lines_can_be_left_out_of_the_journal"),
    (r"sudo apt-get (remove|purge) tarnwick",
     "test_remove_and_purge_leave_only_the_documented_folders"),
    (r"sudo apt-get install -y tor onionbalance", "test_onionbalance_commands"),
    (r"sudo onionbalance-config .*", "test_onionbalance_commands"),
]


def read_readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def shell_blocks(text):
    return re.findall(r"^```sh\n(.*?)^```$", text, re.M | re.S)


def readme_commands(text=None):
    """The commands of the README's shell blocks, one per line; a trailing
    backslash continues a command."""
    commands, pending = [], ""
    for block in shell_blocks(text or read_readme()):
        for line in block.splitlines():
            line = pending + line.strip()
            pending = ""
            if line.endswith("\\"):
                pending = line[:-1] + " "
            elif line and not line.startswith("#"):
                commands.append(" ".join(line.split()))
    return commands


def commands_for(test_name):
    patterns = [p for p, name in COVERAGE if name == test_name]
    return [c for c in readme_commands() if any(re.fullmatch(p, c) for p in patterns)]


def sample_config():
    with open(os.path.join(REPO, "sample", "config.json")) as f:
        return json.load(f)


def torrc_settings(path):
    """(option, value) pairs of a torrc, comments left out."""
    out = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                option, _, value = line.partition(" ")
                out.append((option, value.strip()))
    return out


class ReadmeCoverageTest(unittest.TestCase):
    def test_every_command_is_covered_once(self):
        commands = readme_commands()
        self.assertTrue(commands)
        for command in commands:
            with self.subTest(command=command):
                rows = [name for p, name in COVERAGE if re.fullmatch(p, command)]
                self.assertEqual(len(rows), 1, f"covered by {rows}")
        for pattern, name in COVERAGE:
            with self.subTest(pattern=pattern):
                self.assertTrue(any(re.fullmatch(pattern, c) for c in commands),
                                f"no README command for {name}")

    def test_commands_in_the_prose_are_also_in_a_block(self):
        text = read_readme()
        prose = re.sub(r"^```.*?^```$", "", text, flags=re.M | re.S)
        commands = readme_commands(text)
        commands += [re.sub(r"^sudo ", "", c) for c in commands]
        for span in re.findall(r"`([^`\n]+)`", prose):
            if span.split()[0] in COMMAND_WORDS:
                with self.subTest(span=span):
                    self.assertTrue(any(c.startswith(span) for c in commands),
                                    "a command outside the shell blocks")

    def test_settings_table_matches_the_sample(self):
        rows = re.findall(r"^\| `(\w+)` \| ([^|]+) \| ([^|]+) \|", read_readme(), re.M)
        sample = sample_config()
        self.assertEqual([key for key, _, _ in rows], list(sample))
        for key, kind, default in rows:
            with self.subTest(key=key):
                if key == "basePath":
                    self.assertEqual(default.strip(), "required")
                else:
                    self.assertEqual(json.loads(default.strip().strip("`")), sample[key])


class ScriptCommandsTest(unittest.TestCase):
    def script(self, name):
        path = os.path.join(REPO, "scripts", name)
        self.assertTrue(os.access(path, os.X_OK), f"{path} is not executable")
        with open(path) as f:
            return [line.strip() for line in f]

    def test_run_script_serves_the_sample_folder(self):
        self.assertEqual(commands_for("test_run_script_serves_the_sample_folder"),
                         ["scripts/run.sh"])
        # test_walkthrough starts the built program in a copy of sample/,
        # which is what the script's last steps do.
        lines = self.script("run.sh")
        tail = [line for line in lines if line and not line.startswith("#")][-2:]
        self.assertEqual(tail, ['cd "$repo_root/sample"',
                                'exec "$repo_root/build/release/tarnwick"'])

    def test_test_script_is_what_ci_runs(self):
        self.script("test.sh")
        ci = os.path.join(REPO, ".ci", "run")
        with open(ci) as f:
            self.assertRegex(f.read(), r"(?m)^exec .*scripts/test\.sh\"?\s*$")

    def test_curl_address_is_the_sample_address(self):
        # test_walkthrough runs this command against the sample folder.
        (command,) = commands_for("test_curl_address_is_the_sample_address")
        self.assertEqual(command, f"curl http://{sample_config()['bindAddress']}/")


@skip_unless_build()
@skip_unless_tools(*PACKAGE_TOOLS)
class PackageCommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pkg = built_package()
        cls.unit = parse_unit(cls.pkg.read("/" + UNIT_PATH).decode())

    @skip_unless_tools("dpkg")
    def test_packaging_tools_come_from_those_packages(self):
        (command,) = commands_for("test_packaging_tools_come_from_those_packages")
        packages = command.split()[4:]
        owners = set()
        for tool in ("dpkg-shlibdeps", "file"):
            path = os.path.realpath(shutil.which(tool))
            owners.add(run(["dpkg", "-S", path]).stdout.split(":")[0])
        self.assertEqual(owners, set(packages))

    @skip_unless_tools("ninja")
    def test_package_build_commands(self):
        configure, build, package = commands_for("test_package_build_commands")
        with tempfile.TemporaryDirectory(prefix="tarnwick-readme-") as tmp:
            tree = os.path.join(tmp, "build", "package")
            # The configure command as written, but into a temporary tree.
            run([a if a != "build/package" else tree for a in shlex.split(configure)],
                cwd=REPO, timeout=300)
            # Compiling takes minutes and happens in every test run already;
            # a dry run checks that the command builds the program.
            args = [a if a != "build/package" else tree for a in shlex.split(build)]
            plan = run(args + ["--", "-n"], timeout=120).stdout
            self.assertRegex(plan, r"Linking CXX executable tarnwick\b")
            with open(os.path.join(tree, "CPackConfig.cmake")) as f:
                self.assertIn('set(CPACK_GENERATOR "DEB")', f.read())
        # cpack -G DEB itself is what built_package runs on this build tree.
        self.assertEqual(package, "(cd build/package && cpack -G DEB)")
        self.assertTrue(self.pkg.name.endswith(".deb"))

    def test_apt_install_line_names_an_installable_package(self):
        (command,) = commands_for("test_apt_install_line_names_an_installable_package")
        pattern = os.path.basename(command.split()[-1])
        self.assertTrue(fnmatch.fnmatch(self.pkg.name, pattern), (self.pkg.name, pattern))
        if shutil.which("apt-get"):
            # A simulation resolves the dependencies and changes nothing.
            out = run(["apt-get", "install", "-s", "-q", self.pkg.path], timeout=180).stdout
            self.assertRegex(out, r"(?m)^Inst tarnwick \(0\.5\.1 ")

    def test_edited_file_is_the_services_settings(self):
        (command,) = commands_for("test_edited_file_is_the_services_settings")
        path = command.split()[1]
        self.assertEqual(path, CONFFILE)
        workdir = unit_value(self.unit, "Service", "WorkingDirectory")
        self.assertEqual(os.path.join(workdir, "config.json"), path)

    @skip_unless_tools("systemctl")
    def test_enable_works_on_the_packaged_unit(self):
        self.assertEqual(len(commands_for("test_enable_works_on_the_packaged_unit")), 1)
        with tempfile.TemporaryDirectory(prefix="tarnwick-root-") as root:
            shutil.copytree(self.pkg.root, root, dirs_exist_ok=True, symlinks=True)
            # enable --now without the start, which needs a running systemd.
            run(["systemctl", f"--root={root}", "enable", "tarnwick"])
            link = os.path.join(root, "etc/systemd/system/multi-user.target.wants",
                                "tarnwick.service")
            self.assertEqual(os.readlink(link), "/" + UNIT_PATH)

    @skip_unless_tools("systemctl")
    def test_socket_unit_commands(self):
        disable, enable = commands_for("test_socket_unit_commands")
        with tempfile.TemporaryDirectory(prefix="tarnwick-root-") as root:
            shutil.copytree(self.pkg.root, root, dirs_exist_ok=True, symlinks=True)
            units = os.path.join(root, "etc/systemd/system")
            service_link = os.path.join(units, "multi-user.target.wants", "tarnwick.service")
            socket_link = os.path.join(units, "sockets.target.wants", "tarnwick.socket")
            run(["systemctl", f"--root={root}", "enable", "tarnwick"])
            self.assertTrue(os.path.lexists(service_link))
            # Each command as written, without sudo and --now, which need a
            # running systemd.
            for command in (disable, enable):
                args = [a for a in shlex.split(command)[1:] if a != "--now"]
                run(args[:1] + [f"--root={root}"] + args[1:])
            self.assertFalse(os.path.lexists(service_link))
            self.assertEqual(os.readlink(socket_link), "/" + SOCKET_UNIT_PATH)

    def test_onionbalance_commands(self):
        install, configure = commands_for("test_onionbalance_commands")
        self.assertEqual(install.split()[4:], ["tor", "onionbalance"])
        args = shlex.split(configure)[1:]
        output = args[args.index("--output") + 1]
        service = "/lib/systemd/system/onionbalance.service"
        if os.path.exists(service):
            # Debian's Onionbalance service reads the file that the command writes.
            with open(service) as f:
                start = unit_value(parse_unit(f.read()), "Service", "ExecStart")
            self.assertIn(f"-c {output}/config.yaml", start)
        if shutil.which("onionbalance-config"):
            with tempfile.TemporaryDirectory(prefix="tarnwick-onionbalance-") as tmp:
                args[args.index("--output") + 1] = tmp
                run(args, timeout=120)
                made = os.listdir(tmp)
                self.assertIn("config.yaml", made)
                keys = [name for name in made if name != "config.yaml"]
                self.assertEqual(len(keys), 1, made)
                self.assertRegex(keys[0], r"^[a-z2-7]{56}\.key$")

    def test_unit_name_and_journal(self):
        commands = commands_for("test_unit_name_and_journal")
        self.assertEqual(len(commands), 3)
        names = {[t for t in c.split() if not t.startswith("-")][-1] for c in commands}
        self.assertEqual(names, {"tarnwick"})
        self.assertEqual(os.path.basename(UNIT_PATH), "tarnwick.service")
        self.assertIn("/" + UNIT_PATH, self.pkg.files())
        for stream in ("StandardOutput", "StandardError"):
            with self.subTest(stream=stream):
                self.assertEqual(unit_value(self.unit, "Service", stream), "journal")

    @skip_unless_tools("systemd-analyze")
    def test_stated_exposure_is_measured(self):
        self.assertEqual(len(commands_for("test_stated_exposure_is_measured")), 1)
        stated = re.search(r"overall exposure level of (\d+\.\d)", read_readme())
        self.assertIsNotNone(stated, "the README states no exposure level")
        with tempfile.TemporaryDirectory(prefix="tarnwick-unit-") as tmp:
            unit_file = os.path.join(tmp, "tarnwick.service")
            with open(unit_file, "w") as f:
                f.write(retarget_unit(self.pkg.read("/" + UNIT_PATH).decode(), self.pkg.root))
            self.assertEqual(exposure(unit_file), float(stated.group(1)))

    def test_package_table_lists_the_packaged_paths(self):
        paths = re.findall(r"^\| `(/[^`]+)` \|", read_readme(), re.M)
        self.assertTrue(paths)
        files = self.pkg.files()
        listed = set()
        for path in paths:
            with self.subTest(path=path):
                inside = {f for f in files if f == path or f.startswith(path.rstrip("/") + "/")}
                self.assertTrue(inside, "not in the package")
                listed |= inside
        self.assertEqual(listed, files)

    def test_tor_commands(self):
        install, append, restart, show = commands_for("test_tor_commands")
        self.assertEqual(install.split()[-1], "tor")
        torrc = shlex.split(append)[3].split()[1]
        self.assertIn(torrc, self.pkg.files())
        with open(os.path.join(REPO, "sample", "torrc"), "rb") as f:
            self.assertEqual(self.pkg.read(torrc), f.read())
        settings = torrc_settings(os.path.join(REPO, "sample", "torrc"))
        self.assertEqual([option for option, _ in settings],
                         ["HiddenServiceDir", "HiddenServicePort"])
        hidden_dir, port_line = settings[0][1], settings[1][1]
        self.assertEqual(os.path.join(hidden_dir, "hostname"), show.split()[-1])
        # Tor forwards onion port 80 to the address in both settings files.
        packaged = json.loads(self.pkg.read(CONFFILE))
        self.assertEqual(port_line.split(),
                         ["80", packaged["bindAddress"]])
        self.assertEqual(packaged["bindAddress"], sample_config()["bindAddress"])
        self.assertEqual(restart, "sudo systemctl restart tor")
        if shutil.which("tor"):
            with tempfile.TemporaryDirectory(prefix="tarnwick-tor-") as tmp:
                os.chmod(tmp, 0o700)
                config = os.path.join(tmp, "torrc")
                with open(config, "w") as f:
                    f.write(f"DataDirectory {tmp}/data\n"
                            f"HiddenServiceDir {tmp}/service/\n"
                            f"HiddenServicePort {port_line}\n")
                run(["tor", "--verify-config", "-f", config])


@skip_unless_build()
class CmakeInstallTest(unittest.TestCase):
    def test_cmake_install_layout(self):
        (command,) = commands_for("test_cmake_install_layout")
        self.assertEqual(shlex.split(command)[1:], ["cmake", "--install", "build/package"])
        with tempfile.TemporaryDirectory(prefix="tarnwick-install-") as tmp:
            prefix = os.path.join(tmp, "usr", "local")
            install = ["cmake", "--install", BUILD_DIR, "--prefix", prefix]
            run(install)
            for path in ["bin/tarnwick", "etc/tarnwick/config.json",
                         "lib/systemd/system/tarnwick.service",
                         "lib/systemd/system/tarnwick.socket",
                         "share/doc/tarnwick/onionbalance/config.yaml",
                         "share/doc/tarnwick/onionbalance/torrc",
                         "share/doc/tarnwick/README.md", "share/doc/tarnwick/manual.html",
                         "share/doc/tarnwick/config.json", "share/doc/tarnwick/torrc"]:
                with self.subTest(path=path):
                    self.assertTrue(os.path.isfile(os.path.join(prefix, path)))
            unit_file = os.path.join(prefix, "lib/systemd/system/tarnwick.service")
            with open(unit_file) as f:
                unit = parse_unit(f.read())
            self.assertEqual(unit_value(unit, "Service", "ExecStart"), f"{prefix}/bin/tarnwick")
            self.assertEqual(unit_value(unit, "Service", "WorkingDirectory"),
                             f"{prefix}/etc/tarnwick")
            if shutil.which("systemd-analyze"):
                proc = run(["systemd-analyze", "verify", "--man=no", unit_file])
                self.assertEqual(proc.stderr.strip(), "")
            # An edited config.json survives the next install.
            settings = os.path.join(prefix, "etc/tarnwick/config.json")
            with open(settings, "w") as f:
                f.write('{"basePath": "/srv/mine"}\n')
            run(install)
            with open(settings) as f:
                self.assertEqual(f.read(), '{"basePath": "/srv/mine"}\n')


if __name__ == "__main__":
    unittest.main()

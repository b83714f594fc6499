"""The Linux packages as a user gets them.

The Debian package is unpacked into a scratch folder with `dpkg -x` (never
into the machine's own root) and the client installed there runs a session
against the simulator installed beside it, through a pipe and in a terminal
(a pane of a private tmux server), where it edits lines with its line editor
module. The package's files, its computed dependencies, its documents (the
README of its own, the changelog and copyright naming all it ships, the
programs' versions the package's) and Lintian's verdict are checked, and the
.tar.gz and `cmake --install` are compared with it.

Settings (environment):
  TALVO_PACKAGE_DIR  folder with the built .deb and .tar.gz
  TALVO_BUILD_DIR    the build folder they were made from
  TALVO_VERSION      the version of the build (the project's)
"""

import glob
import gzip
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from talvo_support.client import CLOSING_LINE
from talvo_support.shipped_docs import PROGRAMS, broken_links, readme_faults
from talvo_support.terminal import Pane

PACKAGE_DIR = os.environ.get("TALVO_PACKAGE_DIR", "")
BUILD_DIR = os.environ.get("TALVO_BUILD_DIR", "")
BUILD_VERSION = os.environ.get("TALVO_VERSION", "")
TIMEOUT = 120
# The platform's library folder, where the client's line editor module goes.
ARCH = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], stdout=subprocess.PIPE,
                      text=True, check=True).stdout.strip()

# Every file of the package, below its prefix.
FILES = {
    "bin/talvoW6Client",
    "bin/talvoW6Sim",
    "bin/talvoW6Check",
    f"lib/{ARCH}/talvow6client/talvo_line_editor.so",
    "share/man/man1/talvoW6Client.1.gz",
    "share/man/man1/talvoW6Sim.1.gz",
    "share/man/man1/talvoW6Check.1.gz",
    "share/doc/talvow6client/README.md",
    "share/doc/talvow6client/simulator/README.md",
    "share/doc/talvow6client/simulator/web/console.png",
    "share/doc/talvow6client/wireshark/README.md",
    "share/doc/talvow6client/copyright",
    "share/doc/talvow6client/changelog.gz",
    f"lib/{ARCH}/wireshark/plugins/talvo.lua",
}


def run(*command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=TIMEOUT, **kwargs)


def files_below(root):
    return {os.path.relpath(os.path.join(folder, name), root)
            for folder, _, names in os.walk(root) for name in names}


def only_one(pattern):
    found = glob.glob(os.path.join(PACKAGE_DIR, pattern))
    if len(found) != 1:
        raise AssertionError(f"expected one {pattern} in {PACKAGE_DIR}, found {found}")
    return found[0]


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = only_one("talvow6client_*.deb")
        cls.scratch = tempfile.TemporaryDirectory(prefix="talvo-package-")
        cls.root = cls.scratch.name
        done = run("dpkg", "-x", cls.deb, cls.root)
        if done.returncode != 0:
            raise AssertionError(f"dpkg -x failed: {done.stderr}")
        cls.prefix = os.path.join(cls.root, "usr")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def field(self, name):
        return run("dpkg-deb", "--field", self.deb, name).stdout.strip()

    def test_installs_the_programs_pages_and_documents_under_usr(self):
        self.assertEqual(self.field("Package"), "talvow6client")
        self.assertEqual(files_below(self.root), {"usr/" + f for f in FILES})
        for program in ("talvoW6Client", "talvoW6Sim", "talvoW6Check"):
            path = os.path.join(self.prefix, "bin", program)
            self.assertTrue(os.access(path, os.X_OK), path)
        # The pages and the changelog are gzip data.
        for name in FILES:
            if name.endswith(".gz"):
                with open(os.path.join(self.prefix, name), "rb") as f:
                    self.assertEqual(f.read(2), b"\x1f\x8b", name)

    def test_depends_on_the_package_of_every_library_the_programs_load(self):
        depends = {re.split(r"[ (]", d.strip())[0] for d in self.field("Depends").split(",")}
        needed = set()
        for binary in ("bin/talvoW6Client", "bin/talvoW6Sim", "bin/talvoW6Check",
                       f"lib/{ARCH}/talvow6client/talvo_line_editor.so"):
            dump = run("objdump", "-p", os.path.join(self.prefix, binary)).stdout
            needed |= set(re.findall(r"NEEDED\s+(\S+)", dump))
        self.assertTrue({"libc.so.6", "libedit.so.2"} <= needed, needed)
        for library in sorted(needed):
            # Lines such as "libc6:amd64: /lib/x86_64-linux-gnu/libc.so.6".
            owner = run("dpkg", "-S", f"*/{library}").stdout
            packages = {name.strip().split(":")[0] for line in owner.splitlines()
                        for name in line.split(": ", 1)[0].split(",")}
            self.assertTrue(packages & depends,
                            f"{library} comes from {packages}, not in Depends: {depends}")

    def simulator_port(self):
        """Starts the installed simulator on a free loopback port."""
        sim = subprocess.Popen([os.path.join(self.prefix, "bin", "talvoW6Sim"),
                                "--listen", "127.0.0.1:0"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)

        def stop():
            sim.terminate()
            sim.wait(TIMEOUT)
            sim.stdout.close()

        self.addCleanup(stop)
        first = sim.stdout.readline()
        port = re.search(r"127\.0\.0\.1:(\d+)", first)
        self.assertTrue(port, first)
        return port.group(1)

    def test_the_installed_client_runs_a_session_with_the_installed_simulator(self):
        client = run(os.path.join(self.prefix, "bin", "talvoW6Client"),
                     "127.0.0.1", self.simulator_port(), input="c1\nl1\nfc\nx\n")
        self.assertEqual(client.returncode, 0, client.stdout + client.stderr)
        reports = [line for line in client.stdout.splitlines()
                   if line.startswith("processTalvoMessage")]
        self.assertEqual(reports, [
            "processTalvoMessage(): received TALVO_MESSAGE_CONNECT // Camera Connected.",
            "processTalvoMessage(): received TALVO_MESSAGE_LASERPOWER // Lasers on.",
            "processTalvoMessage(): received TALVO_MESSAGE_IMAGECOUNT // Count is at 0.",
        ])
        self.assertTrue(client.stdout.endswith(
            "Client Connection Closed, Press Any Key to Exit...\n"), client.stdout)

    def test_the_installed_checker_passes_the_installed_simulator(self):
        check = run(os.path.join(self.prefix, "bin", "talvoW6Check"), "--rounds", "2",
                    "127.0.0.1", self.simulator_port())
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertTrue(check.stdout.endswith("19 checks: 9 passed, 0 failed, 10 skipped\n"),
                        check.stdout)

    def test_the_installed_client_edits_lines_in_a_terminal(self):
        pane = Pane(self, ["127.0.0.1", self.simulator_port()],
                    command=[os.path.join(self.prefix, "bin", "talvoW6Client")])
        self.addCleanup(pane.close)
        pane.until_last_line(":>")
        pane.command("c1")
        # Recall and change it: only the line editor does this.
        pane.keys("Up")
        pane.until_last_line(":> c1")
        pane.keys("BSpace")
        pane.type("0")
        pane.keys("Enter")
        pane.until("next prompt", lambda: len(pane.prompts()) == 3)
        pane.keys("C-d")
        pane.until_last_line(CLOSING_LINE)
        pane.keys("q")
        self.assertEqual(pane.exit_status(), 0)
        self.assertEqual(pane.prompts()[:2], [":> c1", ":> c0"])
        self.assertIn("processTalvoMessage(): received TALVO_MESSAGE_CONNECT "
                      "// Camera NOT Connected.", pane.lines())

    def test_the_installed_pages_render(self):
        for page, name in (("talvoW6Client.1.gz", "TALVOW6CLIENT"),
                           ("talvoW6Sim.1.gz", "TALVOW6SIM"),
                           ("talvoW6Check.1.gz", "TALVOW6CHECK")):
            with self.subTest(page=page):
                shown = run("man", "-l", os.path.join(self.prefix, "share/man/man1", page),
                            env=dict(os.environ, MANWIDTH="80"))
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertTrue(shown.stdout.startswith(f"{name}(1)"), shown.stdout[:200])
                self.assertIn("SEE ALSO", shown.stdout)

    def test_the_documents_are_the_packages_and_name_all_it_ships(self):
        docs = os.path.join(self.prefix, "share/doc/talvow6client")
        with open(os.path.join(docs, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        self.assertEqual(readme_faults(readme), [])
        for words in ("man talvoW6Client", "man talvoW6Sim", "man talvoW6Check",
                      "/usr/lib/<multiarch>/wireshark/plugins/talvo.lua",
                      "(wireshark/README.md)"):
            self.assertIn(words, readme)
        self.assertEqual(broken_links(docs), [])

        with gzip.open(os.path.join(docs, "changelog.gz"), "rt", encoding="utf-8") as f:
            changelog = f.read()
        with open(os.path.join(docs, "copyright"), encoding="utf-8") as f:
            copyright_text = f.read()
        for name, text in (("changelog", changelog), ("copyright", copyright_text)):
            flat = " ".join(text.split())
            for shipped in PROGRAMS + ("talvo.lua", "manual pages"):
                self.assertIn(shipped, flat, name)

        version = self.field("Version")
        if BUILD_VERSION:
            self.assertEqual(version, BUILD_VERSION)
        self.assertTrue(changelog.startswith(f"talvow6client ({version}) "), changelog[:80])

    def test_the_installed_simulator_and_checker_name_the_packages_version(self):
        for program in ("talvoW6Sim", "talvoW6Check"):
            with self.subTest(program=program):
                shown = run(os.path.join(self.prefix, "bin", program), "--version")
                self.assertEqual((shown.returncode, shown.stdout, shown.stderr),
                                 (0, f"{program} {self.field('Version')}\n", ""))

    @unittest.skipUnless(shutil.which("tshark"), "tshark is not installed: the dissector's load is not tried")
    def test_tshark_loads_the_installed_dissector(self):
        script = os.path.join(self.prefix, "lib", ARCH, "wireshark", "plugins", "talvo.lua")
        protocols = run("tshark", "-G", "protocols", "-X", f"lua_script:{script}")
        self.assertEqual(protocols.returncode, 0, protocols.stderr)
        self.assertIn("\ttalvo\n", protocols.stdout)
        self.assertNotIn("Lua", protocols.stderr)

    def test_lintian_finds_no_errors(self):
        checked = run("lintian", "--fail-on", "error", self.deb)
        report = checked.stdout + checked.stderr
        # Lintian's warnings are shown, not failed on.
        print(report)
        self.assertEqual(checked.returncode, 0, report)
        self.assertNotRegex(checked.stdout, r"(?m)^E: ")

    def test_the_tarball_and_cmake_install_lay_out_the_same_files(self):
        tarball = only_one("talvoW6Client-*.tar.gz")
        with tarfile.open(tarball) as archive:
            names = {m.name for m in archive.getmembers() if m.isfile()}
        tops = {name.split("/", 1)[0] for name in names}
        self.assertEqual(len(tops), 1, tops)
        self.assertEqual({name.split("/", 1)[1] for name in names}, FILES)

        with tempfile.TemporaryDirectory(prefix="talvo-install-") as prefix:
            target = os.path.join(prefix, "any", "prefix")
            done = run("cmake", "--install", BUILD_DIR, "--prefix", target)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(files_below(target), FILES)


if __name__ == "__main__":
    unittest.main()

"""The Windows ZIP as an operator gets it: unpacked into a scratch folder,
its files checked (its README its own, tshark loads its dissector), and its
programs run from there under the emulator: the checker against the
simulator beside it, both naming the ZIP's version.

Settings (environment):
  TALVO_ZIP_DIR   folder with the built ZIP
  TALVO_EMULATOR  command that runs a Windows program, split like a shell's
"""

import glob
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from talvo_support.shipped_docs import broken_links, readme_faults

ZIP_DIR = os.environ.get("TALVO_ZIP_DIR", "")
EMULATOR = shlex.split(os.environ.get("TALVO_EMULATOR", ""))
TIMEOUT = 120

FILES = {
    "talvoW6Client.exe",
    "talvoW6Sim.exe",
    "talvoW6Check.exe",
    "talvoW6Check.html",
    "README.md",
    "simulator/README.md",
    "simulator/web/console.png",
    "wireshark/talvo.lua",
    "wireshark/README.md",
}


class WindowsZip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        found = glob.glob(os.path.join(ZIP_DIR, "talvoW6Client-*-win64.zip"))
        if len(found) != 1:
            raise AssertionError(f"expected one ZIP in {ZIP_DIR}, found {found}")
        cls.scratch = tempfile.TemporaryDirectory(prefix="talvo-zip-")
        with zipfile.ZipFile(found[0]) as archive:
            cls.names = [n for n in archive.namelist() if not n.endswith("/")]
            archive.extractall(cls.scratch.name)
        tops = {name.split("/", 1)[0] for name in cls.names}
        if len(tops) != 1:
            raise AssertionError(f"expected one top folder, found {tops}")
        cls.root = os.path.join(cls.scratch.name, tops.pop())
        # talvoW6Client-1.0.0-win64.zip
        cls.version = os.path.basename(found[0])[len("talvoW6Client-"):-len("-win64.zip")]

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_holds_the_programs_the_readmes_and_the_checkers_page(self):
        self.assertEqual({name.split("/", 1)[1] for name in self.names}, FILES)
        with open(os.path.join(self.root, "talvoW6Check.html"), encoding="utf-8") as page:
            text = page.read()
        self.assertIn("<title>TALVOW6CHECK(1)</title>", text)
        self.assertIn('id="EXIT_STATUS"', text)

    def test_the_readme_is_the_zips_and_its_links_find_their_files(self):
        with open(os.path.join(self.root, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        self.assertEqual(readme_faults(readme), [])
        for words in ("talvoW6Client.exe", "talvoW6Check.html", "wireshark\\talvo.lua",
                      "(wireshark/README.md)",
                      f"talvoW6Client {self.version}"):
            self.assertIn(words, readme)
        self.assertEqual(broken_links(self.root), [])

    def test_the_unpacked_simulator_and_checker_name_the_zips_version(self):
        for program in ("talvoW6Sim", "talvoW6Check"):
            with self.subTest(program=program):
                shown = subprocess.run(EMULATOR + [os.path.join(self.root, program + ".exe"),
                                                   "--version"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
                self.assertEqual((shown.returncode, shown.stdout),
                                 (0, f"{program} {self.version}\n"), shown.stderr)

    @unittest.skipUnless(shutil.which("tshark"), "tshark is not installed: the dissector's load is not tried")
    def test_tshark_loads_the_unpacked_dissector(self):
        script = os.path.join(self.root, "wireshark", "talvo.lua")
        protocols = subprocess.run(["tshark", "-G", "protocols", "-X", f"lua_script:{script}"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   timeout=TIMEOUT)
        self.assertEqual(protocols.returncode, 0, protocols.stderr)
        self.assertIn("\ttalvo\n", protocols.stdout)
        self.assertNotIn("Lua", protocols.stderr)

    def test_the_unpacked_checker_passes_the_unpacked_simulator(self):
        sim = subprocess.Popen(EMULATOR + [os.path.join(self.root, "talvoW6Sim.exe"),
                                           "--listen", "127.0.0.1:0"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
        try:
            first = sim.stdout.readline()
            port = re.search(r"127\.0\.0\.1:(\d+)", first)
            self.assertTrue(port, first)
            check = subprocess.run(
                EMULATOR + [os.path.join(self.root, "talvoW6Check.exe"), "--rounds", "2",
                            "127.0.0.1", port.group(1)],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
        finally:
            # A Windows program under Wine ends only when its process is killed.
            sim.kill()
            sim.wait(TIMEOUT)
            sim.stdout.close()
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertTrue(check.stdout.endswith("19 checks: 9 passed, 0 failed, 10 skipped\n"),
                        check.stdout)


if __name__ == "__main__":
    unittest.main()

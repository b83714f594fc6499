"""The manual pages: nothing for mandoc to report, rendered by man with every
section, the simulator's and the checker's pages in step with their --help,
each page pointing at the other two and at the Wireshark dissector, and the
pages and the programs naming the version of the build.

Settings (environment):
  TALVO_SOURCE_DIR  the source tree, where the pages are
  TALVO_SIM         command line that starts the simulator, split like a shell's
  TALVO_CHECK       command line that starts the checker, split like a shell's
  TALVO_VERSION     the version of the build (the project's)
"""

import os
import re
import shlex
import subprocess
import unittest

from talvo_support.programs import CHECK, SIM

SOURCE_DIR = os.environ.get("TALVO_SOURCE_DIR",
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
VERSION = os.environ.get("TALVO_VERSION", "")
TIMEOUT = 60

COMMON_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "ENVIRONMENT", "FILES",
                   "EXAMPLES", "CAVEATS", "SEE ALSO"]
# Page, its name line, and the sections it has beside the common ones.
PAGES = {
    "console/talvoW6Client.1": ("talvoW6Client - ", ["COMMANDS"]),
    "simulator/talvoW6Sim.1": ("talvoW6Sim - ", ["OPTIONS", "FAULTS"]),
    "checker/talvoW6Check.1": ("talvoW6Check - ", ["OPTIONS", "CHECKS"]),
}


def run(*command, env=None):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=TIMEOUT, env=env)


def render(page):
    """The page as `man -l` shows it on an 80-column terminal."""
    shown = run("man", "-l", os.path.join(SOURCE_DIR, page),
                env=dict(os.environ, MANWIDTH="80", LANG="C.UTF-8"))
    if shown.returncode != 0 or shown.stderr:
        raise AssertionError(f"man -l {page}: status {shown.returncode}, {shown.stderr}")
    return shown.stdout


def sections(text):
    """Each section heading of a rendered page, with the lines under it."""
    result = {}
    heading = None
    for line in text.splitlines()[1:]:
        if line and not line[0].isspace():
            heading = line
            result[heading] = []
        elif heading:
            result[heading].append(line)
    return result


def entry_tags(page, section):
    """The tags of the list entries (.TP) in one section of a page's source,
    as plain text: "--listen ADDR:PORT", "split[=MS]"."""
    with open(os.path.join(SOURCE_DIR, page)) as f:
        lines = f.read().splitlines()
    tags = []
    current = None
    for line, following in zip(lines, lines[1:] + [""]):
        if line.startswith(".SH "):
            current = line[4:].strip('"')
        elif current == section and line == ".TP":
            text = re.sub(r"\\f[BIRP]|\\&", "", following)
            words = shlex.split(text)
            # A font macro's words run together: .BI \-\-listen " ADDR" : PORT
            tags.append("".join(words[1:]) if words[0].startswith(".") else " ".join(words))
    return tags


class ManPages(unittest.TestCase):
    def test_mandoc_and_groff_report_nothing(self):
        for page in PAGES:
            with self.subTest(page=page):
                path = os.path.join(SOURCE_DIR, page)
                lint = run("mandoc", "-T", "lint", "-W", "style", path)
                self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, ""))
                groff = run("groff", "-ww", "-z", "-man", path)
                self.assertEqual((groff.returncode, groff.stdout + groff.stderr), (0, ""))

    def test_man_renders_every_section(self):
        for page, (name, own) in PAGES.items():
            with self.subTest(page=page):
                found = sections(render(page))
                for heading in COMMON_SECTIONS + own:
                    self.assertIn(heading, found)
                    self.assertTrue(any(line.strip() for line in found[heading]), heading)
                self.assertTrue(found["NAME"][0].strip().startswith(name), found["NAME"])

    def test_each_page_points_at_the_other_two_and_the_dissector(self):
        for page in PAGES:
            with self.subTest(page=page):
                see_also = " ".join(" ".join(sections(render(page))["SEE ALSO"]).split())
                # The rendering hyphenates a long path at its end of line.
                joined = see_also.replace("\u2010 ", "").replace("- ", "-")
                for other in PAGES:
                    name = os.path.basename(other)[:-2]
                    if other != page:
                        self.assertIn(f"{name}(1)", see_also)
                for tool in ("wireshark(1)", "tshark(1)"):
                    self.assertIn(tool, see_also)
                self.assertIn("/usr/lib/<multiarch>/wireshark/plugins/talvo.lua", joined)
                self.assertIn("/usr/share/doc/talvow6client/README.md", joined)

    @unittest.skipUnless(VERSION, "TALVO_VERSION is not set: the build's version is not known")
    def test_pages_and_programs_name_the_version_of_the_build(self):
        for page in PAGES:
            with self.subTest(page=page):
                with open(os.path.join(SOURCE_DIR, page)) as f:
                    title = next(line for line in f if line.startswith(".TH "))
                self.assertEqual(shlex.split(title)[4], f"talvoW6Client {VERSION}")
        for command, name in ((SIM, "talvoW6Sim"), (CHECK, "talvoW6Check")):
            with self.subTest(program=name):
                shown = run(*command, "--version")
                self.assertEqual((shown.returncode, shown.stdout, shown.stderr),
                                 (0, f"{name} {VERSION}\n", ""))

    def test_client_page_has_both_exit_statuses_and_both_caveats(self):
        found = sections(render("console/talvoW6Client.1"))
        self.assertEqual(entry_tags("console/talvoW6Client.1", "EXIT STATUS"), ["0", "1"])
        caveats = " ".join(" ".join(found["CAVEATS"]).split())
        self.assertIn("One receive per reply", caveats)
        self.assertIn("No time-outs", caveats)

    def test_simulator_page_names_exactly_the_options_and_faults_of_its_help(self):
        shown = run(*SIM, "--help")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        help_options = set()
        help_faults = set()
        for line in shown.stdout.splitlines():
            if m := re.match(r"^  (-[\w-]+(?:, -[\w-]+)?)", line):
                help_options.update(re.findall(r"--?[\w-]+", m.group(1)))
            elif m := re.match(r"^ {24}([a-z][\w-]*)", line):
                help_faults.add(m.group(1))
        self.assertIn("--listen", help_options)
        self.assertIn("close", help_faults)

        page_options = {option for tag in entry_tags("simulator/talvoW6Sim.1", "OPTIONS")
                        for option in re.findall(r"--?[a-z][\w-]*", tag)}
        page_faults = {re.match(r"[\w-]+", tag).group(0)
                       for tag in entry_tags("simulator/talvoW6Sim.1", "FAULTS")}
        self.assertEqual(page_options, help_options)
        self.assertEqual(page_faults, help_faults)

    def test_checker_page_names_exactly_the_options_checks_and_statuses_of_the_checker(self):
        page = "checker/talvoW6Check.1"
        shown = run(*CHECK, "--help")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        help_options = {option for line in shown.stdout.splitlines()
                        if (m := re.match(r"^  (-[\w-]+(?:, -[\w-]+)?)", line))
                        for option in re.findall(r"--?[\w-]+", m.group(1))}
        self.assertIn("--robustness", help_options)
        page_options = {option for tag in entry_tags(page, "OPTIONS")
                        for option in re.findall(r"--?[a-z][\w-]*", tag)}
        self.assertEqual(page_options, help_options)

        listed = run(*CHECK, "--list")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        ids = [line.split("  ")[0] for line in listed.stdout.splitlines()]
        page_checks = [check for tag in entry_tags(page, "CHECKS")
                       for check in re.findall(r"[a-z][\w-]*", tag)]
        self.assertEqual(page_checks, ids)
        self.assertEqual(entry_tags(page, "EXIT STATUS"), ["0", "1", "2"])


if __name__ == "__main__":
    unittest.main()

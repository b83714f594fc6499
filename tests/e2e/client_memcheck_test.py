"""A whole client session under Valgrind's memcheck: no memory errors, no leaks.

The session uses every command, a rejected one, an unknown one, a malformed
reply and a send that fails after the server resets the connection.

Settings (environment): TALVO_CLIENT, the command that starts the client (split
like a shell command line).
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from talvo_support.programs import CLIENT
from talvo_support.scripted_server import RESET, ScriptedServer
from talvo_support.wire import (
    ACQUISITION, CONNECT, IMAGECOUNT, INTERVAL, LASERPOWER, NONE, TRIGGERCOUNT, message)

SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "client_memcheck.supp")


class Memcheck(unittest.TestCase):
    @unittest.skipUnless(shutil.which("valgrind"), "valgrind is not installed")
    def test_session_has_no_memory_errors_and_no_leaks(self):
        replies = iter([message(NONE), message(CONNECT, 1), message(ACQUISITION, 1),
                        message(LASERPOWER, 0), message(INTERVAL, 1500), message(INTERVAL, 1500),
                        message(IMAGECOUNT, 12), message(TRIGGERCOUNT, 34), b"\x18\x01" + bytes(15),
                        RESET])
        commands = b"n\nc1\na1\nl0\ni1500\ni\nfc\ntc\nc7\ns\nn\nn\nn\nx\n"
        with tempfile.TemporaryDirectory() as tmp, \
                ScriptedServer(lambda r: next(replies)) as server:
            log = os.path.join(tmp, "memcheck.log")
            done = subprocess.run(
                ["valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=all",
                 "--errors-for-leak-kinds=all", "--error-exitcode=99", f"--log-file={log}",
                 f"--suppressions={SUPPRESSIONS}", *CLIENT, server.host, str(server.port)],
                input=commands, stdout=subprocess.PIPE, timeout=300)
            report = open(log).read()
        out = done.stdout.decode("latin-1")
        self.assertEqual(done.returncode, 0, report)
        self.assertIn("ERROR, Malformed message received.", out)
        self.assertIn("failed to receive.", out)
        self.assertIn("failed to send", out)
        self.assertTrue(out.endswith("Client Connection Closed, Press Any Key to Exit...\n"))
        self.assertRegex(report, r"ERROR SUMMARY: 0 errors")
        # Nothing is in use at exit but the one suppressed block, if any.
        in_use = re.search(r"in use at exit: ([\d,]+) bytes", report)
        suppressed = re.search(r"suppressed: ([\d,]+) bytes", report)
        self.assertTrue("All heap blocks were freed" in report
                        or (in_use and suppressed and in_use[1] == suppressed[1]), report)


if __name__ == "__main__":
    unittest.main()

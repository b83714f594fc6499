"""The Windows client in a console: Wine's console on a terminal, in a pane of
a private tmux server (the pane and its run script of talvo_support/terminal.py).

Wine's console recalls earlier lines and reads single keys, but does not show
cursor movement inside a line, so this checks recall with the Up arrow, the
exit command, the single key without Enter, the screen and the exit status.

Settings (environment):
  TALVO_CLIENT  command that starts the Windows client, such as
                "/usr/lib/wine/wine64 build-windows/console/talvoW6Client.exe"
  WINEPREFIX    the Wine prefix of the running session
"""

import time
import unittest

from talvo_support.client import CLOSING_LINE
from talvo_support.ports import free_port
from talvo_support.scripted_server import ScriptedServer
from talvo_support.terminal import Pane
from talvo_support.wire import message

# Seconds any one thing may take to show: Wine's console is slow to start.
WAIT = 60
# Seconds the client must go on waiting for a key once its last line shows.
# Its exit after the key must show sooner than this: a client that did not
# wait would then have been seen ending within it.
KEY_WAIT = 2


class WindowsConsole(unittest.TestCase):
    def pane(self, args):
        pane = Pane(self, args, wait=WAIT)
        self.addCleanup(pane.close)
        return pane

    def exit_status_after_a_key(self, pane, key):
        """Checks that the client, its last line shown, goes on waiting, and
        ends on a single key without Enter; returns its exit status."""
        time.sleep(KEY_WAIT)
        self.assertIsNone(pane.recorded("status"), "the client did not wait for a key")
        pressed = time.monotonic()
        pane.keys(key)
        status = pane.exit_status()
        took = time.monotonic() - pressed
        self.assertLess(took, KEY_WAIT, f"the client took {took:.1f} s to end after the key: "
                        "the wait before it would not have seen a client end unasked")
        return status

    def test_recall_with_up_then_exit_with_a_single_key(self):
        with ScriptedServer() as server:
            pane = self.pane([server.host, server.port])
            pane.until_last_line(":>")
            pane.command("c1")
            pane.command("l0")
            pane.command("fc")
            pane.keys("Up", "Up")
            pane.until_last_line(":> l0")
            pane.keys("Up")
            pane.until_last_line(":> c1")
            pane.keys("Enter")
            pane.until("next prompt", lambda: len(pane.prompts()) == 5
                       and pane.lines()[-1] == ":>")
            pane.type("x")
            pane.keys("Enter")
            pane.until_last_line(CLOSING_LINE)
            self.assertEqual(self.exit_status_after_a_key(pane, "q"), 0)  # no Enter
        lines = pane.lines()
        self.assertEqual(pane.prompts(), [":> c1", ":> l0", ":> fc", ":> c1", ":> x"])
        self.assertEqual([line for line in lines if line.startswith("processTalvoMessage")], [
            "processTalvoMessage(): received TALVO_MESSAGE_CONNECT // Camera Connected.",
            "processTalvoMessage(): received TALVO_MESSAGE_LASERPOWER // Lasers on.",
            "processTalvoMessage(): received TALVO_MESSAGE_IMAGECOUNT // Count is at 1.",
            "processTalvoMessage(): received TALVO_MESSAGE_CONNECT // Camera Connected.",
        ])
        # The key is not echoed: nothing follows the closing line.
        self.assertEqual(lines[-1], CLOSING_LINE)
        self.assertEqual(server.messages, [message(2, 1), message(5, 0), message(9),
                                           message(2, 1)])

    def test_a_single_key_ends_the_wait_after_a_failed_connection(self):
        port = free_port()
        pane = self.pane(["127.0.0.1", port])
        pane.until_last_line(f"main(): ERROR Cannot connect to server at 127.0.0.1:{port}")
        self.assertEqual(self.exit_status_after_a_key(pane, "k"), 1)


if __name__ == "__main__":
    unittest.main()

"""The built client in a real terminal: a pane of a private tmux server
(talvo_support/terminal.py), whose run script records the terminal's
settings before and after the client and its exit status. The test types
into the pane and reads the screen back.

Settings (environment):
  TALVO_CLIENT  command that starts the client (split like a shell command line)
"""

import os
import signal
import unittest

from talvo_support.client import CLOSING_LINE
from talvo_support.ports import free_port
from talvo_support.scripted_server import ScriptedServer
from talvo_support.terminal import Pane
from talvo_support.wire import CONNECT, IMAGECOUNT, LASERPOWER, message


class Terminal(unittest.TestCase):
    def pane(self, args):
        pane = Pane(self, args)
        self.addCleanup(pane.close)
        return pane

    def assert_settings_kept(self, pane):
        before, after = pane.recorded("before"), pane.recorded("after")
        self.assertTrue(before)
        self.assertEqual(after, before)

    def test_editing_recall_and_a_single_key_to_exit(self):
        with ScriptedServer() as server:
            pane = self.pane([server.host, server.port])
            pane.until_last_line(":>")
            pane.command("c1")
            pane.command("fc")
            pane.command("")  # an empty line is not recalled
            pane.keys("Up", "Up")
            pane.until_last_line(":> c1")
            pane.keys("Down")
            pane.until_last_line(":> fc")
            pane.keys("Up")
            pane.until_last_line(":> c1")
            # Cursor left over the 1, delete the c before it, put l there.
            pane.keys("Left", "BSpace")
            pane.type("l")
            pane.until_last_line(":> l1")
            pane.keys("Enter")
            pane.until("next prompt", lambda: len(pane.prompts()) == 5)
            pane.command("fc")
            pane.type("x")
            pane.keys("Enter")
            pane.until_last_line(CLOSING_LINE)
            self.assertIsNone(pane.recorded("status"))
            pane.keys("q")  # no Enter
            self.assertEqual(pane.exit_status(), 0)
        lines = pane.lines()
        self.assertEqual(pane.prompts(), [":> c1", ":> fc", ":>", ":> l1", ":> fc", ":> x"])
        self.assertEqual([line for line in lines if line.startswith("processTalvoMessage")], [
            "processTalvoMessage(): received TALVO_MESSAGE_CONNECT // Camera Connected.",
            "processTalvoMessage(): received TALVO_MESSAGE_IMAGECOUNT // Count is at 1.",
            "processTalvoMessage(): received TALVO_MESSAGE_LASERPOWER // Lasers on.",
            "processTalvoMessage(): received TALVO_MESSAGE_IMAGECOUNT // Count is at 1.",
        ])
        # The key is not echoed: nothing follows the closing line.
        self.assertEqual(lines[-1], CLOSING_LINE)
        self.assertEqual(server.messages, [message(CONNECT, 1), message(IMAGECOUNT),
                                           message(LASERPOWER, 1), message(IMAGECOUNT)])
        self.assert_settings_kept(pane)

    def test_every_way_out_of_the_key_wait_leaves_the_terminal_as_found(self):
        def key(pane):
            pane.keys("k")

        def interrupt(pane):
            pane.keys("C-c")

        def kill_with(signum):
            return lambda pane: os.kill(int(pane.recorded("pid")), signum)

        for name, end, status in (
                ("a key", key, 0),
                ("Ctrl-C", interrupt, 128 + signal.SIGINT),
                ("SIGTERM", kill_with(signal.SIGTERM), 128 + signal.SIGTERM),
                ("SIGHUP", kill_with(signal.SIGHUP), 128 + signal.SIGHUP),
        ):
            with self.subTest(end=name), ScriptedServer() as server:
                pane = self.pane([server.host, server.port])
                pane.until_last_line(":>")
                pane.keys("C-d")  # end of input on an empty line ends the session
                pane.until_last_line(CLOSING_LINE)
                end(pane)
                self.assertEqual(pane.exit_status(), status)
                # The closing line starts a line of its own after the prompt.
                lines = pane.lines()
                self.assertIn(CLOSING_LINE, lines)
                self.assertTrue(lines[lines.index(CLOSING_LINE) - 1].startswith(":>"), lines)
                self.assertEqual(server.messages, [])
                self.assert_settings_kept(pane)

    def test_a_key_ends_the_wait_after_a_failed_connection(self):
        port = free_port()
        pane = self.pane(["127.0.0.1", port])
        pane.until_last_line(f"main(): ERROR Cannot connect to server at 127.0.0.1:{port}")
        pane.keys("Escape")
        self.assertEqual(pane.exit_status(), 1)
        self.assert_settings_kept(pane)


if __name__ == "__main__":
    unittest.main()

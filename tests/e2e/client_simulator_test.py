"""The client in a live session with the device simulator.

Settings (environment): TALVO_CLIENT (the client) and TALVO_SIM (the
simulator), each a command split like a shell command line, and
TALVO_SIM_PLATFORM ("posix" or "windows": how the simulator is asked to stop;
Wine turns a SIGINT into the console's Ctrl-C event). The simulator runs its
clock 1000 times faster, so that the frame count advances by about one every
millisecond of real time.
"""

import time
import unittest

from talvo_support.client import Session
from talvo_support.simulator import SimulatorTestCase

WAIT = 20.0  # seconds: the bound on the wait for the frame count to move


class ClientAgainstSimulator(SimulatorTestCase):
    def setUp(self):
        sim = self.start("--speed", "1000")
        # Asked to stop at the end, it exits with status 0.
        self.addCleanup(lambda: self.assertEqual(sim.stop(), 0))
        self.port = sim.port()

    def wait_for_frames(self, session, above):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            time.sleep(0.02)
            count = session.count("fc")
            if count > above:
                return count
        self.fail(f"frame count stayed at {above}")

    @staticmethod
    def count_across(session, seconds):
        """The frame count before and after a wait of `seconds`."""
        before = session.count("fc")
        time.sleep(seconds)
        return before, session.count("fc")

    def test_acquisition_session(self):
        s = Session("127.0.0.1", self.port)
        self.assertIn("// Camera NOT Logging.", s.command("a1"))  # no camera yet
        self.assertIn("// Camera Connected.", s.command("c1"))
        self.assertIn("// Lasers on.", s.command("l1"))
        self.assertIn("// Camera Logging.", s.command("a1"))
        first = s.count("fc")
        second = self.wait_for_frames(s, first)
        self.assertGreaterEqual(s.count("tc"), second)
        self.assertIn("// Period is 2000 ms.", s.command("i2000"))
        self.assertIn("invalid interval", s.command("i500"))
        self.assertIn("// Period is 2000 ms.", s.command("i"))
        # 25 frames' worth of device time at the new interval: while
        # acquiring, the count moves across it; once stopped, it stays.
        before, after = self.count_across(s, 0.05)
        self.assertGreater(after, before)
        self.assertIn("// Camera NOT Logging.", s.command("a0"))
        stopped, still = self.count_across(s, 0.05)
        self.assertGreaterEqual(stopped, after)
        self.assertEqual(still, stopped)
        self.assertIn("// Camera NOT Connected.", s.command("c0"))
        self.assertIn("received TALVO_MESSAGE_NONE", s.command("n"))
        status, out = s.finish()
        self.assertEqual(out, "Client Connection Closed, Press Any Key to Exit...\n")
        self.assertEqual(status, 0)

    def test_two_clients_share_one_device(self):
        first = Session("127.0.0.1", self.port)
        second = Session("127.0.0.1", self.port)
        self.assertIn("// Camera Connected.", first.command("c1"))
        self.assertIn("// Camera Connected.", second.command("c"))
        self.assertIn("// Period is 4000 ms.", second.command("i4000"))
        self.assertIn("// Period is 4000 ms.", first.command("i"))
        for session in (first, second):
            self.assertEqual(session.finish()[0], 0)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Runs the built simulator as a process and talks to it over loopback.

Settings (environment):
  TALVO_SIM           command that starts the simulator (split like a shell
                      command line, e.g. "'/usr/lib/wine/wine64' 'talvoW6Sim.exe'")
  TALVO_SIM_PLATFORM  "posix" (default) or "windows": how the simulator is
                      asked to stop

Every wait is bounded; no test depends on how fast the machine is, except
that a delayed or split reply may not arrive before its time.
"""

import os
import socket
import subprocess
import time
import unittest

from talvo_support.programs import SIM, SIM_PLATFORM
from talvo_support.simulator import (
    STOP_SIGNALS, WAIT, SimulatorTestCase, assert_closed_by_peer, ask)
from talvo_support.wire import (
    ACQUISITION, CONNECT, IMAGECOUNT, INTERVAL, LASERPOWER, NONE, TRIGGERCOUNT, message,
    read_message, recv_exactly)


class DeviceTest(SimulatorTestCase):
    def test_replies_on_the_wire(self):
        sim = self.start()
        sock = self.client(sim)
        cases = [
            ("NONE", message(NONE), message(NONE)),
            ("CONNECT asks", message(CONNECT), message(CONNECT, 0)),
            ("INTERVAL below 1000", message(INTERVAL, 999), message(INTERVAL, 1000)),
            ("INTERVAL set", message(INTERVAL, 1500), message(INTERVAL, 1500)),
            ("unknown type", message(7, 1), message(7)),
            ("2-byte payload asks", message(LASERPOWER, set_flag=1, payload=b"\x01\x00"),
             message(LASERPOWER, 0)),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                sock.sendall(request)
                self.assertEqual(read_message(sock).hex(" "), expected.hex(" "))

    def test_clients_share_one_device(self):
        sim = self.start()
        clients = [self.client(sim) for _ in range(8)]
        # Every client sends before any reads: all are open at once.
        for sock in clients:
            sock.sendall(message(NONE))
        for sock in clients:
            self.assertEqual(read_message(sock), message(NONE))
        first, second = clients[0], clients[1]
        self.assertEqual(ask(first, CONNECT, 1), 1)
        self.assertEqual(ask(second, CONNECT), 1)
        self.assertEqual(ask(second, LASERPOWER, 1), 1)
        self.assertEqual(ask(first, LASERPOWER), 1)

    def test_partial_writes(self):
        sim = self.start()
        sock = self.client(sim)
        request = message(CONNECT, 1) + message(INTERVAL, 2000)
        for i in range(len(request)):
            sock.sendall(request[i:i + 1])
            time.sleep(0.002)  # lets most bytes arrive in reads of their own
        self.assertEqual(read_message(sock), message(CONNECT, 1))
        self.assertEqual(read_message(sock), message(INTERVAL, 2000))

    def test_two_messages_in_one_write(self):
        sim = self.start()
        sock = self.client(sim)
        sock.sendall(message(LASERPOWER, 1) + message(NONE))
        self.assertEqual(read_message(sock), message(LASERPOWER, 1))
        self.assertEqual(read_message(sock), message(NONE))

    def test_framing_error_closes_only_that_client(self):
        cases = [
            ("bad magic", message(NONE, magic=0x0118), "bad magic number 0x0118"),
            ("length 1400", message(NONE, length=1400), "payload length 1400 too large"),
        ]
        for name, request, error in cases:
            with self.subTest(name):
                sim = self.start()
                good, bad = self.client(sim), self.client(sim)
                self.assertEqual(ask(good, CONNECT, 1), 1)
                bad.sendall(request)
                assert_closed_by_peer(self, bad)
                self.assertEqual(ask(good, CONNECT), 1)
                self.assertEqual(ask(self.client(sim), NONE), None)
                self.assertEqual(sim.stop(), 0)
                self.assertTrue(any(error in line for line in sim.stderr), sim.stderr)

    def test_connections_beyond_64_are_closed_at_once(self):
        sim = self.start()
        clients = [self.client(sim) for _ in range(64)]
        for sock in clients:  # each one answered: all 64 are accepted
            self.assertEqual(ask(sock, NONE), None)
        extra = self.client(sim)
        assert_closed_by_peer(self, extra)
        self.assertEqual(ask(clients[0], NONE), None)

    @staticmethod
    def count_across(sock, seconds):
        """The frame count before and after a wait of `seconds`."""
        before = ask(sock, IMAGECOUNT)
        time.sleep(seconds)
        return before, ask(sock, IMAGECOUNT)

    def test_acquisition_session_counts_frames_at_speed(self):
        # 1000 times faster: one frame per real millisecond.
        sim = self.start("--speed", "1000")
        sock = self.client(sim)
        self.assertEqual(ask(sock, CONNECT, 1), 1)
        self.assertEqual(ask(sock, ACQUISITION, 1), 1)
        counts = [ask(sock, IMAGECOUNT)]
        deadline = time.monotonic() + WAIT
        while counts[-1] < 10 and time.monotonic() < deadline:
            time.sleep(0.01)
            counts.append(ask(sock, IMAGECOUNT))
        self.assertGreaterEqual(counts[-1], 10)
        self.assertEqual(counts, sorted(counts))
        # 20 frames' worth of device time: while acquiring, the count moves
        # across it; once stopped, it stays.
        before, after = self.count_across(sock, 0.02)
        self.assertGreater(after, before)
        self.assertEqual(ask(sock, ACQUISITION, 0), 0)
        stopped, still = self.count_across(sock, 0.02)
        self.assertGreaterEqual(stopped, after)
        self.assertEqual(still, stopped)
        self.assertEqual(ask(sock, TRIGGERCOUNT), stopped)
        # A new start begins again from 0; with the longest interval no
        # trigger can fire before the next question.
        self.assertEqual(ask(sock, INTERVAL, 2**31 - 1), 2**31 - 1)
        self.assertEqual(ask(sock, ACQUISITION, 1), 1)
        self.assertEqual(ask(sock, IMAGECOUNT), 0)


class FaultTest(SimulatorTestCase):
    def test_close(self):
        sim = self.start("--fault", "close")
        assert_closed_by_peer(self, self.client(sim))

    def test_reset(self):
        sim = self.start("--fault", "reset")
        sock = self.client(sim)
        sock.sendall(message(NONE))
        with self.assertRaises(ConnectionResetError):
            sock.recv(100)

    def test_silent(self):
        # The simulator sends a reply before it reads anything more: once the
        # third message is logged as read, the replies to the first two have
        # been sent, if there are any. Without the fault there are.
        requests = [message(CONNECT, 1), message(NONE), message(LASERPOWER, 1)]
        for faults, replies in ((["--fault", "silent"], []),
                                ([], [message(CONNECT, 1), message(NONE)])):
            with self.subTest(faults=faults):
                sim = self.start(*faults, "--log")
                sock = self.client(sim)
                for request in requests:
                    sock.sendall(request)
                    sim.wait_for_line(r" in  " + request.hex(" ").upper())
                sent = [line for line in sim.stdout if " out " in line]
                self.assertEqual(len(sent), len(replies), sim.stdout)
                if replies:
                    for reply in replies:
                        self.assertEqual(read_message(sock), reply)
                else:
                    # Nothing to receive, and the connection is still open.
                    sock.setblocking(False)
                    with self.assertRaises(BlockingIOError):
                        sock.recv(100)

    def test_garbage(self):
        sim = self.start("--fault", "garbage")
        sock = self.client(sim)
        sock.sendall(message(CONNECT, 1))
        expected = bytearray(message(CONNECT, 1))
        expected[0:2] = b"\x18\x01"
        self.assertEqual(recv_exactly(sock, 17), bytes(expected))

    def test_split(self):
        gap = 0.3
        sim = self.start("--fault", f"split={int(gap * 1000)}")
        sock = self.client(sim)
        start = time.monotonic()
        sock.sendall(message(CONNECT, 1))
        first = sock.recv(100)
        elapsed = time.monotonic() - start
        # The whole reply in one read is only possible if this client was
        # held up for the whole gap.
        if elapsed < gap:
            self.assertLess(len(first), 17)
        reply = first + recv_exactly(sock, 17 - len(first))
        self.assertEqual(reply, message(CONNECT, 1))
        self.assertGreaterEqual(time.monotonic() - start, gap)

    def test_delay_holds_no_other_client_up(self):
        delay = 0.8
        sim = self.start("--fault", f"delay={int(delay * 1000)}", "--log")
        first, second = self.client(sim), self.client(sim)
        start = time.monotonic()
        first.sendall(message(CONNECT, 1))
        sim.wait_for_line(r" in  .*CONNECT")
        # The first reply is now waiting; a simulator that waited by blocking
        # would read this request only after sending that reply.
        second.sendall(message(LASERPOWER, 1))
        sim.wait_for_line(r" in  .*LASERPOWER")
        self.assertEqual(read_message(first), message(CONNECT, 1))
        self.assertGreaterEqual(time.monotonic() - start, delay)
        self.assertEqual(read_message(second), message(LASERPOWER, 1))
        self.assertFalse([line for line in sim.stdout if " out " in line], "\n".join(sim.stdout))

    def test_replies_still_due_are_sent_after_the_client_finishes_sending(self):
        sim = self.start("--fault", "delay=300", "--log")
        sock = self.client(sim)
        sock.sendall(message(CONNECT, 1) + message(NONE))
        sock.shutdown(socket.SHUT_WR)
        self.assertEqual(read_message(sock), message(CONNECT, 1))
        self.assertEqual(read_message(sock), message(NONE))
        assert_closed_by_peer(self, sock)
        sim.wait_for_line(r" close peer closed$")

    def test_drop_after(self):
        sim = self.start("--fault", "drop-after=2")
        sock = self.client(sim)
        self.assertEqual(ask(sock, NONE), None)
        self.assertEqual(ask(sock, CONNECT, 1), 1)
        assert_closed_by_peer(self, sock)
        # Another client gets its own two replies.
        other = self.client(sim)
        self.assertEqual(ask(other, CONNECT), 1)


class LogTest(SimulatorTestCase):
    def test_logs_connections_and_messages(self):
        sim = self.start("--log")
        sock = self.client(sim)
        peer = "127.0.0.1:%d" % sock.getsockname()[1]
        self.assertEqual(ask(sock, CONNECT, 1), 1)
        sock.close()
        stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"
        hex_connect = "01 18 00 01 02 00 00 00 00 04 00 00 00 01 00 00 00"
        expected = [
            rf"{stamp} {peer} open",
            rf"{stamp} {peer} in  {hex_connect} \| TALVO_MESSAGE_CONNECT set=1 value=1",
            rf"{stamp} {peer} out {hex_connect} \| TALVO_MESSAGE_CONNECT set=1 value=1",
            rf"{stamp} {peer} close peer closed",
        ]
        for pattern in expected:
            self.assertRegex(sim.next_line(), "^" + pattern + "$")

    def test_without_log_only_the_address_is_printed(self):
        sim = self.start()
        self.assertEqual(ask(self.client(sim), NONE), None)
        self.assertEqual(sim.stop(), 0)
        self.assertEqual(sim.process.stdout.read(), "")


    def test_a_log_reader_that_stops_reading_holds_no_client_up(self):
        # The log's lines wait in a queue of 1 MiB, past the pipe's own
        # buffer; each round trip below logs about 270 bytes.
        sim = self.start("--log", read_output=False)
        sock = self.client(sim)
        for i in range(12000):
            self.assertEqual(ask(sock, LASERPOWER, i % 2), i % 2)
        self.assertEqual(ask(self.client(sim), LASERPOWER), 1)
        # Read again, the log catches up; the line after that is preceded by
        # one that says how many lines were dropped.
        sim.read_output()
        dropped = None
        deadline = time.monotonic() + WAIT
        while dropped is None and time.monotonic() < deadline:
            self.assertEqual(ask(sock, NONE), None)
            while dropped is None:
                try:
                    line = sim.next_line(timeout=0.05)
                except AssertionError:
                    break
                if " log lines dropped" in line:
                    dropped = line
        self.assertRegex(dropped or "", r"^talvoW6Sim: \d+ log lines dropped: standard output "
                                        r"was not read fast enough$")
        self.assertRegex(sim.next_line(), r" (in |out) .* TALVO_MESSAGE_NONE set=0 no value$")
        self.assertEqual(sim.stop(), 0)


class LifecycleTest(SimulatorTestCase):
    def test_stop_signals_exit_with_status_0(self):
        for sig in STOP_SIGNALS:
            with self.subTest(signal=sig.name):
                sim = self.start("--log")
                sock = self.client(sim)
                self.assertEqual(ask(sock, NONE), None)
                self.assertEqual(sim.stop(sig), 0)
                assert_closed_by_peer(self, sock)
                sim.wait_for_line(r" close shutdown$")

    def test_bad_options_exit_with_status_2_saying_what_is_wrong_in_one_line(self):
        # The arguments, and the start of the line that says what is wrong.
        cases = [
            (["--bogus"], "unknown option '--bogus'"),
            (["stray"], "unexpected argument 'stray'"),
            (["--log", "-"], "unexpected argument '-'"),
            (["--fault", "nope"], "bad --fault: "),
            (["--fault", "delay=abc"], "bad --fault: "),
            (["--fault", "drop-after"], "bad --fault: "),
            (["--speed", "0"], "bad --speed '0'"),
            (["--listen", "localhost:2020"], "bad --listen 'localhost:2020'"),
            (["--listen", "127.0.0.1:99999"], "bad --listen '127.0.0.1:99999'"),
            (["--listen"], "option --listen needs a value"),
            (["--version=1"], "option --version takes no value"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                result = subprocess.run(SIM + args, capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 2, result.stderr)
                self.assertTrue(lines[0].startswith(f"talvoW6Sim: {error}"), lines[0])
                self.assertEqual(lines[1], "Try 'talvoW6Sim --help' for more information.")

    def test_help_and_version(self):
        result = subprocess.run(SIM + ["--help"], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertTrue(result.stdout.startswith("Usage: talvoW6Sim [OPTION]..."), result.stdout)
        self.assertIn("--fault", result.stdout)
        self.assertIn("--version", result.stdout)
        result = subprocess.run(SIM + ["--version"], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertRegex(result.stdout, r"\AtalvoW6Sim \d+\.\d+\.\d+\n\Z")

    @unittest.skipUnless(SIM_PLATFORM == "posix" and os.path.exists("/dev/full"),
                         "a full standard output is tried on Linux only")
    def test_help_and_version_that_cannot_be_written_exit_with_status_1(self):
        for option in ("--help", "--version"):
            with self.subTest(option=option), open("/dev/full", "w") as full:
                result = subprocess.run(SIM + [option], stdout=full, stderr=subprocess.PIPE,
                                        text=True, timeout=WAIT)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, "talvoW6Sim: cannot write standard output\n")

    def test_address_in_use_exits_with_status_1(self):
        sim = self.start()
        result = subprocess.run(SIM + ["--listen", sim.addresses[0]], capture_output=True, text=True,
                                timeout=WAIT)
        self.assertEqual(result.returncode, 1)
        self.assertIn("bind", result.stderr)

    def test_listens_on_ipv4_and_ipv6_loopback(self):
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback on this machine")
        sim = self.start(listen=("127.0.0.1:0", "[::1]:0"))
        self.assertEqual(len(sim.addresses), 2)
        self.assertTrue(sim.addresses[1].startswith("[::1]:"))
        v4, v6 = self.client(sim, 0), self.client(sim, 1)
        self.assertEqual(ask(v4, LASERPOWER, 1), 1)
        self.assertEqual(ask(v6, LASERPOWER), 1)


if __name__ == "__main__":
    unittest.main()

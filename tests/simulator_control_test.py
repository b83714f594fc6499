#!/usr/bin/env python3
"""The simulator's control port and scenario scripts, driven while clients
are connected over loopback.

Settings (environment): TALVO_SIM and TALVO_SIM_PLATFORM, and TALVO_CLIENT
for the case with the real client (see talvo_support/programs.py).
Every wait is bounded; a check that nothing happened has a control that
shows the same check seeing it happen.
"""

import os
import re
import select
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from talvo_support.client import Session
from talvo_support.control import Control
from talvo_support.memory import HOG_LIMIT
from talvo_support.programs import SIM
from talvo_support.simulator import WAIT, SimulatorTestCase, assert_closed_by_peer, ask
from talvo_support.wire import (
    ACQUISITION, CONNECT, IMAGECOUNT, NONE, TRIGGERCOUNT, message, read_message, recv_exactly)

INITIAL_STATE = "connected=0 acquiring=0 lasers=0 interval=1000 imagecount=0 triggercount=0"


class ControlTestCase(SimulatorTestCase):
    def wait_for_stderr(self, sim, pattern):
        deadline = time.monotonic() + WAIT
        while not any(re.search(pattern, line) for line in sim.stderr):
            self.assertLess(time.monotonic(), deadline, f"no {pattern!r} in {sim.stderr}")
            time.sleep(0.01)

    def assert_closed(self, control):
        self.assertEqual(control.pending, b"")
        assert_closed_by_peer(self, control.sock)


def peer_of(sock):
    return "127.0.0.1:%d" % sock.getsockname()[1]


class ControlCommandTest(ControlTestCase):
    def test_commands_and_replies(self):
        sim = self.start_controlled("--fault", "delay=5", "--seed", "42")
        self.wait_for_stderr(sim, r"^talvoW6Sim: faults: delay=5 \(seed 42\)$")
        dev = self.client(sim)
        self.assertEqual(ask(dev, CONNECT, 1), 1)
        ctl = self.control(sim)
        help_lines = ctl.command("help")
        self.assertEqual(help_lines[0], "help")
        self.assertIn("fault add NAME[=VALUE][,on=TYPE][,nth=N][,p=P]", help_lines)
        self.assertEqual(help_lines[-1], "quit")
        cases = [
            ("show state", [INITIAL_STATE.replace("connected=0", "connected=1")]),
            ("set lasers 1", ["ok"]),
            ("set interval 2500", ["ok"]),
            ("set imagecount 77", ["ok"]),
            ("set triggercount 2147483647", ["ok"]),
            ("show state\r",  # a carriage return before the line feed
             ["connected=1 acquiring=0 lasers=1 interval=2500 imagecount=77 "
              "triggercount=2147483647"]),
            ("show connections", [f"{peer_of(dev)} requests=1 replies=1 pending=0"]),
            ("show faults", ["1 delay=5"]),
            ("fault add truncate=5,on=NONE,nth=2,p=0.5", ["ok 2"]),
            ("fault add split", ["ok 3"]),
            ("show faults", ["1 delay=5", "2 truncate=5,on=NONE,nth=2,p=0.5", "3 split=5"]),
            ("fault del 1", ["ok"]),
            ("show faults", ["2 truncate=5,on=NONE,nth=2,p=0.5", "3 split=5"]),
            ("fault clear", ["ok"]),
            ("show faults", []),
            ("clock pause", ["ok"]),
            ("clock step 1000", ["ok"]),
            ("clock resume", ["ok"]),
            ("clock speed 1000", ["ok"]),
            ("cable plug", ["ok"]),
            ("set connected 0", ["ok"]),
            ("show state", [INITIAL_STATE.replace("lasers=0 interval=1000 imagecount=0 triggercount=0",
                                                  "lasers=1 interval=2500 imagecount=77 "
                                                  "triggercount=2147483647")]),
        ]
        for command, expected in cases:
            with self.subTest(command):
                self.assertEqual(ctl.command(command), expected)
        # The client sees what was set.
        self.assertEqual(ask(dev, CONNECT), 0)
        self.assertEqual(ask(dev, IMAGECOUNT), 77)
        self.assertEqual(ask(dev, TRIGGERCOUNT), 2**31 - 1)
        # A blank line and a comment get no reply: the next reply is the
        # next command's.
        ctl.send(b"\n  \n# a note\nshow faults # with a note\n")
        self.assertEqual(ctl.reply(), [])
        self.assertEqual(ctl.command("quit"), ["ok"])
        self.assert_closed(ctl)

    def test_client_sees_a_set_count(self):
        sim = self.start_controlled()
        ctl = self.control(sim)
        session = Session("127.0.0.1", sim.port())
        self.assertEqual(session.count("fc"), 0)
        self.assertEqual(ctl.command("set imagecount 4242"), ["ok"])
        self.assertEqual(ctl.command("set triggercount 17"), ["ok"])
        self.assertEqual(session.count("fc"), 4242)
        self.assertEqual(session.count("tc"), 17)
        status, _ = session.finish()
        self.assertEqual(status, 0)

    def test_paused_and_stepped_clock(self):
        # 1000 times faster: a running clock fires a trigger per real millisecond.
        sim = self.start_controlled("--speed", "1000")
        dev = self.client(sim)
        ctl = self.control(sim)
        self.assertEqual(ask(dev, CONNECT, 1), 1)
        self.assertEqual(ctl.command("clock pause"), ["ok"])
        self.assertEqual(ask(dev, ACQUISITION, 1), 1)
        time.sleep(0.05)  # 50 triggers' worth, were the clock running
        self.assertEqual(ask(dev, IMAGECOUNT), 0)
        # The first trigger fires one interval after the start.
        for step, count in ((999, 0), (1, 1), (4000, 5)):
            with self.subTest(step=step):
                self.assertEqual(ctl.command(f"clock step {step}"), ["ok"])
                self.assertEqual(ask(dev, IMAGECOUNT), count)
                self.assertEqual(ask(dev, TRIGGERCOUNT), count)
        self.assertEqual(ctl.command("clock resume"), ["ok"])
        self.assertRegex(ctl.command("clock step 1000")[0], "^error: the clock is running")
        deadline = time.monotonic() + WAIT
        while ask(dev, IMAGECOUNT) <= 5:
            self.assertLess(time.monotonic(), deadline, "the resumed clock stood still")
            time.sleep(0.01)

    def test_pulled_cable_and_plug(self):
        sim = self.start_controlled("--log")
        ctl = self.control(sim)
        first, second = self.client(sim), self.client(sim)
        for sock in (first, second):
            self.assertEqual(ask(sock, NONE), None)
        self.assertEqual(ctl.command("cable unplug"), ["ok"])
        for sock in (first, second):
            assert_closed_by_peer(self, sock)
            sim.wait_for_line(rf" {re.escape(peer_of(sock))} close cable unplugged$")
        # A new client is let in and closed at once.
        late = self.client(sim)
        assert_closed_by_peer(self, late)
        sim.wait_for_line(rf" {re.escape(peer_of(late))} open$")
        sim.wait_for_line(rf" {re.escape(peer_of(late))} close cable unplugged$")
        self.assertEqual(ctl.command("show connections"), [])
        self.assertEqual(ctl.command("cable plug"), ["ok"])
        back = self.client(sim)
        self.assertEqual(ask(back, CONNECT, 1), 1)
        self.assertEqual(ctl.command("show connections"),
                         [f"{peer_of(back)} requests=1 replies=1 pending=0"])


class AimedFaultTest(ControlTestCase):
    def test_delay_aimed_at_one_type(self):
        sim = self.start_controlled("--log")
        dev = self.client(sim)
        ctl = self.control(sim)
        self.assertEqual(ctl.command("fault add delay=600000,on=IMAGECOUNT"), ["ok 1"])
        # Another type is answered well within the bound on waiting, which a
        # 600 s delay would overrun.
        self.assertEqual(ask(dev, TRIGGERCOUNT), 0)
        dev.sendall(message(IMAGECOUNT) + message(NONE))
        sim.wait_for_line(r" in  .*TALVO_MESSAGE_NONE")
        # Both replies wait: the frame count's for its delay, the next one
        # behind it, as replies keep their order.
        self.assertEqual(ctl.command("show connections"),
                         [f"{peer_of(dev)} requests=3 replies=1 pending=30"])
        # The last fault added wins, and its delay does end.
        self.assertEqual(ctl.command("fault add delay=300,on=9"), ["ok 2"])
        other = self.client(sim)
        start = time.monotonic()
        self.assertEqual(ask(other, IMAGECOUNT), 0)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)

    def test_nth_counts_per_connection(self):
        sim = self.start_controlled("--log")
        ctl = self.control(sim)
        self.assertEqual(ctl.command("fault add silent,on=IMAGECOUNT,nth=2"), ["ok 1"])
        first, second = self.client(sim), self.client(sim)
        for sock in (first, second):
            self.assertEqual(ask(sock, IMAGECOUNT), 0)
            self.assertEqual(ask(sock, NONE), None)  # another type: not counted
            # The second frame count goes unanswered, the third is answered;
            # had the second been answered, its reply would come before NONE's.
            sock.sendall(message(IMAGECOUNT) * 2 + message(NONE))
            self.assertEqual(read_message(sock), message(IMAGECOUNT, 0))
            self.assertEqual(read_message(sock), message(NONE))
        self.assertEqual(ctl.command("show connections"),
                         [f"{peer_of(sock)} requests=5 replies=4 pending=0"
                          for sock in (first, second)])

    def test_probability_0_and_1(self):
        sim = self.start_controlled("--seed", "7")
        self.wait_for_stderr(sim, r"^talvoW6Sim: faults: none \(seed 7\)$")
        dev = self.client(sim)
        ctl = self.control(sim)
        clean = message(CONNECT, 0)
        garbled = b"\x18\x01" + clean[2:]
        for fault_id, (p, expected) in enumerate((("0", clean), ("1", garbled)), start=1):
            with self.subTest(p=p):
                self.assertEqual(ctl.command(f"fault add garbage,p={p}"), [f"ok {fault_id}"])
                for _ in range(20):
                    dev.sendall(message(CONNECT))
                    self.assertEqual(recv_exactly(dev, len(clean)), expected)
                self.assertEqual(ctl.command(f"fault del {fault_id}"), ["ok"])


class BadControlInputTest(ControlTestCase):
    def test_bad_commands_are_refused_and_the_connection_stays(self):
        sim = self.start_controlled()
        ctl = self.control(sim)
        cases = [
            ("sett connected 1", "unknown command 'sett'"),
            ("show", "missing word"),
            ("quit now", "unexpected 'now'"),
            ("\xff\xfe", r"unknown command '\\xff\\xfe'"),
            ("set lasers 2", "lasers must be 0 or 1, not 2"),
            ("set interval 999", "interval must be 1000 to 2147483647, not 999"),
            ("set imagecount -1", "imagecount must be 0 to 2147483647, not -1"),
            ("set triggercount 2147483648", "triggercount must be 0 to 2147483647"),
            ("set acquiring 1", "camera is not connected"),
            ("clock speed 0", "speed must be 1 to 1000000, not 0"),
            ("clock step 5", "the clock is running"),
            ("fault add nope", "unknown fault 'nope'"),
            ("fault add close,on=NONE", "takes only p"),
            ("fault del 7", "no fault has id 7"),
            ("fault del x", "'x' is not a whole number"),
        ]
        for command, why in cases:
            with self.subTest(command):
                reply = ctl.command(command)
                self.assertEqual(len(reply), 1, reply)
                self.assertRegex(reply[0], "^error: .*" + why)
        # Nothing was changed, and the connection still answers.
        self.assertEqual(ctl.command("show state"), [INITIAL_STATE])
        self.assertEqual(ctl.command("show faults"), [])

    def test_commands_about_the_model_fail_when_it_does_not_answer(self):
        # Nothing connects to the upstream until a client does.
        sim = self.start_controlled("--upstream", "127.0.0.1:9")
        ctl = self.control(sim)
        for command in ("show state", "set lasers 1", "clock pause", "clock speed 2"):
            with self.subTest(command):
                reply = ctl.command(command)
                self.assertEqual(len(reply), 1, reply)
                self.assertRegex(reply[0], "^error: requests are not answered by the device model")
        # The commands about faults and connections still work.
        self.assertEqual(ctl.command("fault add delay=5"), ["ok 1"])
        self.assertEqual(ctl.command("show faults"), ["1 delay=5"])
        self.assertEqual(ctl.command("show connections"), [])

    def test_over_long_line_closes_the_connection(self):
        sim = self.start_controlled()
        dev = self.client(sim)
        ctl = self.control(sim)
        # 1024 bytes is the longest line taken, a CR before the LF aside.
        longest = "show state".ljust(1024)
        self.assertEqual(ctl.command(longest), [INITIAL_STATE])
        self.assertEqual(ctl.command(longest + "\r"), [INITIAL_STATE])
        self.assertEqual(ctl.command(longest + " "), ["error: line too long"])
        self.assert_closed(ctl)
        # So is a line that never ends.
        endless = self.control(sim)
        endless.send(b"x" * 5000)
        self.assertEqual(endless.reply(), ["error: line too long"])
        self.assert_closed(endless)
        self.assertEqual(ask(dev, NONE), None)
        self.assertEqual(self.control(sim).command("show state"), [INITIAL_STATE])

    def test_ninth_control_connection_is_refused(self):
        sim = self.start_controlled()
        controls = [self.control(sim) for _ in range(8)]
        for ctl in controls:  # each one answered: all 8 are served
            self.assertEqual(ctl.command("show faults"), [])
        ninth = self.control(sim)
        self.assertEqual(ninth.reply(), ["error: at most 8 control connections"])
        self.assert_closed(ninth)
        # quit ends its connection; what follows it on the line is not run.
        controls[0].send(b"quit\nfault add close\n")
        self.assertEqual(controls[0].reply(), ["ok"])
        self.assert_closed(controls[0])
        self.assertEqual(self.control(sim).command("show faults"), [])

    def test_control_client_that_never_reads(self):
        sim = self.start_controlled()
        dev = self.client(sim)
        self.assertEqual(ask(dev, CONNECT, 1), 1)
        hog = self.control(sim)
        hog.sock.setblocking(False)
        line = b"clock resume\n"  # answered "ok", changing nothing
        chunk = line * 5000
        sent = sends = 0
        pushed_back = False
        while sent < HOG_LIMIT:
            _, writable, _ = select.select([], [hog.sock], [], 2.0)
            if not writable:
                pushed_back = True
                break
            try:
                sent += hog.sock.send(chunk[sent % len(chunk):])
            except BlockingIOError:
                continue
            sends += 1
            if sends % 20 == 0:
                self.assertEqual(ask(dev, NONE), None)  # served while the hog floods
        self.assertTrue(pushed_back, f"the simulator took {sent} bytes of control lines unread")
        self.assertEqual(ask(dev, CONNECT), 1)
        self.assertEqual(self.control(sim).command("show faults"), [])

        # Once it reads, every line it sent is answered, in order.
        whole, part = divmod(sent, len(line))
        expected = b"ok\n\n" * (whole + (part > 0))
        hog.sock.setblocking(True)
        hog.sock.settimeout(WAIT)
        received = bytearray()

        def read_replies():
            while len(received) < len(expected):
                data = hog.sock.recv(1 << 20)
                if not data:
                    break
                received.extend(data)

        reader = threading.Thread(target=read_replies, daemon=True)
        reader.start()
        if part:
            hog.sock.sendall(line[part:])
        reader.join(timeout=60)
        self.assertFalse(reader.is_alive(), "replies did not come")
        self.assertEqual(len(received), len(expected))
        self.assertEqual(bytes(received), expected)


class WebPageTest(ControlTestCase):
    """What a web page the operator visits can send to the control port:
    fetch(url, {method: "POST", mode: "no-cors", body}) with commands in
    the body."""

    BODY = b"fault add close\nset connected 1\n"

    def post(self, eol, port):
        head = [b"POST / HTTP/1.1", b"Host: 127.0.0.1:%d" % port,
                b"Origin: http://example.com", b"Content-Type: text/plain;charset=UTF-8",
                b"Content-Length: %d" % len(self.BODY), b""]
        return eol.join(head) + eol + self.BODY

    def test_a_post_is_closed_at_once_and_runs_nothing(self):
        sim = self.start_controlled()
        refused = []
        for eol in (b"\r\n", b"\n"):
            for byte_by_byte in (False, True):
                with self.subTest(eol=eol, byte_by_byte=byte_by_byte):
                    page = self.control(sim)
                    data = self.post(eol, sim.control_port)
                    if byte_by_byte:
                        page.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        try:
                            for i in range(len(data)):
                                page.send(data[i:i + 1])
                                time.sleep(0.002)
                        except OSError:
                            pass  # closed under the page's feet, as it should be
                    else:
                        page.send(data)
                    assert_closed_by_peer(self, page.sock)
                    refused.append(peer_of(page.sock))
                    self.wait_for_stderr(
                        sim, rf"^talvoW6Sim: control connection from {re.escape(refused[-1])} "
                             r"closed: it spoke HTTP \(a web page may be trying to reach the "
                             r"control port\)$")
        # Once per connection, and nothing it sent ran: no fault closes the
        # client, the camera is not connected, and the port still serves.
        self.assertEqual(len([line for line in sim.stderr if "spoke HTTP" in line]), 4,
                         sim.stderr)
        ctl = self.control(sim)
        self.assertEqual(ctl.command("show faults"), [])
        self.assertEqual(ctl.command("show state"), [INITIAL_STATE])
        dev = self.client(sim)
        self.assertEqual(ask(dev, CONNECT), 0)


class WatchTest(ControlTestCase):
    def start_watching(self, ctl):
        ctl.send(b"watch\n")
        self.assertEqual(ctl.line(), "ok")

    def test_watch_streams_the_log_and_the_state_until_the_next_line(self):
        sim = self.start_controlled("--log")
        watcher = self.control(sim)
        self.start_watching(watcher)
        dev = self.client(sim)
        self.assertEqual(ask(dev, CONNECT, 1), 1)
        self.assertEqual(self.control(sim).command("set lasers 1"), ["ok"])
        seen = [watcher.line() for _ in range(5)]
        # The log's own lines, as --log prints them, and the state each
        # change left, named by who made it.
        logged = [sim.next_line() for _ in range(3)]
        self.assertEqual([line for line in seen if " state " not in line], logged)
        self.assertRegex(logged[0], rf"^\S+ {re.escape(peer_of(dev))} open$")
        states = [line.split(" ", 1)[1] for line in seen if " state " in line]
        self.assertEqual(states, [
            f"{peer_of(dev)} state connected=1 acquiring=0 lasers=0 interval=1000 imagecount=0 "
            "triggercount=0",
            "control state connected=1 acquiring=0 lasers=1 interval=1000 imagecount=0 "
            "triggercount=0"])
        # Any line ends the watch with an empty line, and is then run.
        watcher.send(b"show faults\n")
        self.assertEqual(watcher.line(), "")
        self.assertEqual(watcher.reply(), [])
        self.assertEqual(ask(dev, NONE), None)
        self.assertEqual(watcher.command("show state"),
                         [INITIAL_STATE.replace("connected=0", "connected=1")
                          .replace("lasers=0", "lasers=1")])

    def test_a_watcher_that_stops_reading_loses_lines_counted_and_holds_no_one_up(self):
        sim = self.start_controlled()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(WAIT)
        sock.connect(("127.0.0.1", sim.control_port))
        watcher = Control(sock)
        self.start_watching(watcher)
        dev = self.client(sim)
        # Lines of about 110 bytes, two an exchange, till twice what the
        # watch keeps and the sockets may hold (the kernel grows a send
        # buffer up to tcp_wmem's largest); the client is answered all along.
        try:
            with open("/proc/sys/net/ipv4/tcp_wmem") as f:
                send_buffer = min(int(f.read().split()[2]), 8 << 20)
        except (OSError, ValueError, IndexError):
            send_buffer = 4 << 20
        enough = 2 * (send_buffer + (256 << 10) + (64 << 10)) // 200
        batch = message(NONE) * 500
        exchanges = 0
        while exchanges < enough:
            dev.sendall(batch)
            self.assertEqual(recv_exactly(dev, len(batch)), batch)
            exchanges += 500

        # Read again until caught up: the line after that comes after the
        # count of those dropped.
        data = bytearray(watcher.pending)
        deadline = time.monotonic() + WAIT
        while b" watch lines dropped" not in data:
            self.assertLess(time.monotonic(), deadline, "no count of the lines dropped")
            ready, _, _ = select.select([sock], [], [], 0.05)
            if ready:
                data += sock.recv(1 << 20)
            else:
                self.assertEqual(ask(dev, NONE), None)
                exchanges += 1
        sock.sendall(b"show faults\n")
        while not data.endswith(b"\n\n\n"):
            self.assertLess(time.monotonic(), deadline, "the watch did not end")
            chunk = sock.recv(1 << 20)
            self.assertNotEqual(chunk, b"")
            data += chunk

        lines = data.decode("latin-1")[:-3].split("\n")
        # A notice each time the watcher caught up after losing lines: the
        # kernel's buffers may take some of them while it does not read.
        notices = [(i, line) for i, line in enumerate(lines) if "watch lines dropped" in line]
        self.assertGreaterEqual(len(notices), 1)
        dropped = 0
        for _, notice in notices:
            match = re.fullmatch(r"talvoW6Sim: (\d+) watch lines? dropped: this connection did "
                                 r"not read them fast enough", notice)
            self.assertIsNotNone(match, notice)
            self.assertGreater(int(match.group(1)), 0)
            dropped += int(match.group(1))
        # Each comes before the next line streamed, or before the watch's end.
        for at, _ in notices:
            if at + 1 < len(lines):
                self.assertRegex(lines[at + 1], r" (in  |out ).* TALVO_MESSAGE_NONE ")
        traffic = [line for i, line in enumerate(lines) if i not in dict(notices)]
        self.assertEqual([line for line in traffic
                          if not re.search(r" (open|in  .*|out .*)$", line)], [])
        # Every line is either streamed or counted.
        self.assertEqual(len(traffic) + dropped, 1 + 2 * exchanges)


class ScenarioTest(ControlTestCase):
    def script(self, text):
        handle, path = tempfile.mkstemp(prefix="scenario-", suffix=".txt")
        self.addCleanup(os.remove, path)
        with os.fdopen(handle, "w") as out:
            out.write(text)
        return path

    def test_timed_lines(self):
        path = self.script(
            "# a connected camera acquires from the start\n"
            "set connected 1\n"
            "set acquiring 1\n"
            "help                    # answered, but not shown\n"
            "at 0 clock step 10      # the clock runs: an error\n"
            "at 400 set connected 0  # the camera drops out\n"
            "at 400 fault add delay=300,on=IMAGECOUNT,nth=1\n")
        start = time.monotonic()
        # 1000 times faster: one frame per real millisecond.
        sim = self.start("--speed", "1000", "--script", path)
        dev = self.client(sim)
        # The lines without a time ran before the connection was accepted.
        self.assertEqual(ask(dev, CONNECT), 1)
        self.assertEqual(ask(dev, ACQUISITION), 1)
        deadline = time.monotonic() + WAIT
        while ask(dev, ACQUISITION) == 1:
            self.assertLess(time.monotonic(), deadline, "the camera did not drop out")
            time.sleep(0.01)
        self.assertGreaterEqual(time.monotonic() - start, 0.4)
        self.assertEqual(ask(dev, CONNECT), 0)
        # 400 s of device time at a 1 s interval, then the count stops.
        before = time.monotonic()
        count = ask(dev, IMAGECOUNT)
        self.assertGreaterEqual(time.monotonic() - before, 0.3)
        self.assertGreaterEqual(count, 400)
        self.assertEqual(ask(dev, IMAGECOUNT), count)
        self.assertEqual(sim.stop(), 0)
        self.assertIn(f"talvoW6Sim: {path}:5: error: the clock is running: clock pause first, "
                      "then step", sim.stderr)
        self.assertFalse([line for line in sim.stderr if "show state" in line], sim.stderr)

    def test_timed_line_runs_while_nothing_else_happens(self):
        path = self.script("at 3000 cable unplug\n")
        start = time.monotonic()
        sim = self.start("--script", path, "--log")
        dev = self.client(sim)
        sim.wait_for_line(rf" {re.escape(peer_of(dev))} open$")
        if time.monotonic() - start >= 3.0:
            # Accepted after the line was due: it closes the client at once,
            # and the case shows nothing about the line's own time.
            self.skipTest("the client was accepted after the timed line was due")
        # The client sends nothing, so only the line's own time can wake the
        # simulator to close it.
        assert_closed_by_peer(self, dev)
        self.assertGreaterEqual(time.monotonic() - start, 3.0)
        sim.wait_for_line(rf" {re.escape(peer_of(dev))} close cable unplugged$")

    def test_bad_script_is_refused_before_listening(self):
        # The --record file of each refused command line is an earlier
        # recording, which must stay as it was.
        earlier = "an earlier recording\n"
        recording = self.script(earlier)
        upstream = ("--upstream", "127.0.0.1:9")
        replay = ("--replay", self.script("2024-05-01T09:30:05.100Z 127.0.0.1:5000 in  0A\n"))
        cases = [
            ("unknown command", (), "set connected 1\nsett connected 1\n", 2,
             "unknown command 'sett'"),
            ("bad value", (), "# comment\n\nset interval 999\n", 3, "interval must be 1000"),
            ("times out of order", (), "at 500 help\nat 100 help\n", 2, "times must go in order"),
            ("untimed after timed", (), "at 5 help\nhelp\n", 2, "a line without 'at'"),
            # The lines about faults and connections before it can run.
            ("model command upstream", upstream,
             "fault add delay=5\ncable unplug\nshow connections\nat 100 clock pause\n", 4,
             "requests are not answered by the device model with --upstream"),
            ("model command replayed", replay, "help\nshow faults\nat 0 set lasers 1\n", 3,
             "requests are not answered by the device model with --replay"),
        ]
        for name, args, text, number, why in cases:
            with self.subTest(name):
                path = self.script(text)
                result = self.run_simulator(path, "--record", recording, *args)
                self.assertEqual(result.returncode, 2)
                self.assertRegex(result.stderr, rf"^talvoW6Sim: {re.escape(path)}:{number}: .*{why}")
                self.assertEqual(result.stdout, "")
                with open(recording) as f:
                    self.assertEqual(f.read(), earlier)
        missing = os.path.join(tempfile.gettempdir(), "no-such-dir-talvo", "scenario.txt")
        result = self.run_simulator(missing, "--record", recording)
        self.assertEqual(result.returncode, 2)
        self.assertIn(f"talvoW6Sim: {missing}: cannot open the file", result.stderr)
        with open(recording) as f:
            self.assertEqual(f.read(), earlier)
        # A command line that runs does truncate that file.
        sim = self.start("--record", recording, "--script", self.script("help\n"))
        self.assertEqual(sim.stop(), 0)
        with open(recording) as f:
            self.assertNotEqual(f.read(), earlier)

    @staticmethod
    def run_simulator(path, *args):
        return subprocess.run(SIM + ["--listen", "127.0.0.1:0", "--script", path, *args],
                              capture_output=True, text=True, timeout=WAIT)


if __name__ == "__main__":
    unittest.main()

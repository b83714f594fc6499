#!/usr/bin/env python3
"""A capture of real traffic, end to end: tcpdump records loopback while the
client talks to the simulator, tshark decodes the capture with the Wireshark
dissector, and the simulator replays the capture to the client.

Settings (environment): TALVO_CLIENT and TALVO_SIM (commands split like a
shell's). tcpdump must be allowed
to capture on the loopback interface (root, or the capture capabilities);
where it is not, the tests say so and are skipped.
"""

import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from talvo_support.client import Session
from talvo_support.dissector import NOT_USED, TSHARK, run_tshark
from talvo_support.simulator import LOG_SLACK, REPLAY_GAP, WAIT, SimulatorTestCase
from talvo_support.wire import log_messages, log_times, parse_header, value_of, whole

TCPDUMP = shutil.which("tcpdump")

# A session that touches every request type, with and without a value.
COMMANDS = ("n", "a1", "c1", "l1", "a1", "fc", "tc", "i2000", "i", "fc", "a0", "c0")


class Tcpdump:
    """tcpdump writing the loopback interface's traffic on one TCP port to a
    file, until stopped."""

    def __init__(self, path, port):
        self.path = path
        self.process = subprocess.Popen(
            [TCPDUMP, "-i", "lo", "-n", "-U", "--immediate-mode",
             # Snapshots of 4 KiB in a 16 MiB buffer: thousands of packets
             # may wait while the machine is busy.
             "-s", "4096", "-B", "16384", "-w", path, f"tcp port {port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # It says "listening on lo" once packets are being captured; before
        # that, why it cannot.
        said = ""
        for line in self.process.stderr:
            if "listening on" in line:
                return
            said += line
        self.process.wait(timeout=WAIT)
        self.process.stderr.close()
        raise PermissionError(said.strip())

    def fins(self):
        """How many TCP segments with FIN set the file holds so far (tcpdump
        writes an Ethernet-framed pcap on loopback, each packet as it comes)."""
        with open(self.path, "rb") as f:
            data = f.read()
        count, at = 0, 24
        while at + 16 <= len(data):
            kept = struct.unpack_from("<I", data, at + 8)[0]
            frame = data[at + 16:at + 16 + kept]
            at += 16 + kept
            if len(frame) < 14:
                continue
            ip = 14 + (40 if frame[12:14] == b"\x86\xdd" else (frame[14] & 0x0F) * 4)
            if len(frame) > ip + 13 and frame[ip + 13] & 0x01:
                count += 1
        return count

    def stop(self, fins=2):
        """Stops tcpdump once the file holds `fins` segments with FIN set
        (the last packets of a session that both sides closed), or after the
        wait's bound; returns the file."""
        deadline = time.monotonic() + WAIT
        while self.fins() < fins and time.monotonic() < deadline:
            time.sleep(0.02)
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=WAIT)
            self.summary = self.process.stderr.read()
        finally:
            self.process.stderr.close()
        return self.path


def tshark(capture, port, *fields, extra=()):
    """Each frame's values of `fields` from tshark with the dissector, every
    occurrence of a field, the port decoded as the protocol; two passes, so
    that requests know their replies."""
    argv = ["-2", "-d", f"tcp.port=={port},talvo",
            "-r", capture, "-Y", "talvo", "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=\x1f",
            "-E", "separator=\x1e", *extra]
    for field in fields:
        argv += ["-e", field]
    # The capture's folder stands for HOME: no personal copy of the dissector.
    done = run_tshark(os.path.dirname(capture), *argv)
    if done.returncode != 0 or NOT_USED.search(done.stderr):
        raise AssertionError(f"tshark failed ({done.returncode}): {done.stderr}")
    rows = []
    for line in done.stdout.split("\n")[:-1]:
        rows.append([cell.split("\x1f") if cell else [] for cell in line.split("\x1e")])
    return rows


def run_client(port, commands, pause=0.0):
    """The client's exit status and what it printed for each of `commands`,
    typed `pause` seconds after each prompt."""
    client = Session("127.0.0.1", port)
    printed = []
    for line in commands:
        time.sleep(pause)
        printed.append(client.command(line))
    status, _ = client.finish()
    return status, printed


@unittest.skipUnless(TSHARK and TCPDUMP, "tshark and tcpdump are needed (scripts/install-deps.sh test)")
class CaptureTest(SimulatorTestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="talvo-capture-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        # tcpdump may give up root for a user of its own before it writes.
        os.chmod(self.folder, 0o777)

    def session(self, *sim_args, commands=COMMANDS, pause=0.0):
        """Runs `commands` in the client against a simulator started with
        `sim_args` while tcpdump captures, `pause` seconds at the prompt
        before each; returns the capture, the server's port, the traffic
        log's lines and what the client printed for each command. A capture
        from which the kernel dropped packets (the machine too busy for
        tcpdump) is taken again, a few times at most."""
        for _ in range(3):
            sim = self.start("--log", "--speed", "1000", *sim_args)
            port = sim.port()
            try:
                dump = Tcpdump(os.path.join(self.folder, f"session-{port}.pcap"), port)
            except PermissionError as refused:
                self.skipTest(f"this machine does not let tcpdump capture on loopback: {refused}")
            self.addCleanup(lambda dump=dump: dump.process.poll() is None and dump.process.kill())
            status, printed = run_client(port, commands, pause)
            self.assertEqual(status, 0)
            capture = dump.stop()
            sim.wait_for_line(r" close ")
            sim.stop()
            dropped = re.search(r"(\d+) packets? dropped by kernel", dump.summary)
            if dropped and dropped.group(1) == "0":
                return capture, port, list(sim.stdout), printed
        self.fail(f"tcpdump did not capture every packet: {dump.summary}")

    def test_every_message_decodes_as_the_traffic_log_says(self):
        capture, port, log, _ = self.session()
        expected = log_messages(log)
        self.assertEqual(sum(1 for d, _, _ in expected if d == "in"), len(COMMANDS))

        rows = tshark(capture, port, "talvo.reply", "talvo.magic", "talvo.set_flag", "talvo.type",
                      "talvo.length", "talvo.value", "_ws.col.Info")
        decoded = []
        for reply, magic, set_flag, type_, length, value, info in rows:
            values = iter(value)  # shown only for a message with a 4-byte payload
            for i, side in enumerate(reply):
                fields = (int(magic[i], 0), int(set_flag[i], 0), int(type_[i], 0), int(length[i], 0))
                shown = int(next(values), 0) if fields[3] == 4 else None
                decoded.append((side, fields, shown, info[0]))
        self.assertEqual(len(decoded), len(expected))
        for (direction, data, words), (side, fields, shown, info) in zip(expected, decoded):
            with self.subTest(message=words):
                self.assertEqual(side, "1" if direction == "out" else "0")
                self.assertEqual(fields, tuple(parse_header(data)))
                self.assertEqual(shown, value_of(data))
                self.assertIn(("Reply: " if direction == "out" else "Request: ") + words, info)

    def test_requests_are_matched_with_their_replies(self):
        capture, port, _, _ = self.session(commands=("c1", "fc"))
        rows = tshark(capture, port, "frame.number", "talvo.reply", "talvo.response_in",
                      "talvo.response_to", "talvo.time")
        frames = {int(r[0][0]): r for r in rows}
        requests = [r for r in rows if r[1] == ["0"]]
        self.assertEqual(len(requests), 2)
        for request in requests:
            reply = frames[int(request[2][0])]
            self.assertEqual(reply[1], ["1"])
            self.assertEqual(reply[3], request[0])
            self.assertGreaterEqual(float(reply[4][0]), 0.0)

    EXPERTS = ("talvo.bad_magic", "talvo.length_too_large", "talvo.value_out_of_range",
               "talvo.split_reply", "talvo.reply_without_request", "talvo.request_without_reply",
               "talvo.type_mismatch")

    def experts(self, capture, port):
        """The expert information the dissector gives, by its name."""
        rows = tshark(capture, port, *self.EXPERTS)
        return {name for row in rows for name, shown in zip(self.EXPERTS, row) if shown}

    def test_faults_the_client_would_see_are_pointed_out(self):
        # The fault hits the count's reply; the client then quits.
        cases = {
            "split=20": {"talvo.split_reply"},
            "garbage": {"talvo.bad_magic"},
            # 5 bytes of the reply: never a whole message.
            "truncate=5": {"talvo.request_without_reply"},
        }
        for fault, expected in cases.items():
            with self.subTest(fault=fault):
                capture, port, _, _ = self.session("--fault", fault + ",on=IMAGECOUNT",
                                                   commands=("c1", "fc"))
                self.assertEqual(self.experts(capture, port), expected)
        capture, port, _, _ = self.session(commands=("c1", "fc"))
        self.assertEqual(self.experts(capture, port), set())

    def test_the_capture_replays_to_the_client_as_it_was(self):
        for sim_args in ((), ("--fault", "split=20,on=IMAGECOUNT")):
            with self.subTest(sim_args=sim_args):
                capture, port, log, printed = self.session(*sim_args)
                sim = self.start("--log", "--replay", capture, "--replay-port", str(port),
                                 "--replay-timing")
                status, again = run_client(sim.port(), COMMANDS)
                self.assertEqual(status, 0)
                self.assertEqual(again, printed)
                # Byte for byte: the replies leave as the capture has them.
                sim.wait_for_line(r" close ")
                sim.stop()
                sent = [data for d, data, _ in log_messages(log) if d == "out"]
                replayed = [data for d, data, _ in log_messages(sim.stdout) if d == "out"]
                self.assertEqual(b"".join(replayed), b"".join(sent))

    def test_a_reply_in_pieces_replays_as_the_client_met_it(self):
        # Every reply 30 ms after its request, the counts' in two pieces 80 ms
        # apart; the operator waits at the prompt longer than that. The second
        # piece is read as the reply to the next command, and the client stays
        # a reply late from then on: at the second "fc" it reports NONE, at
        # "tc" the count that was waiting whole.
        commands = ("c1", "a1", "fc", "n", "fc", "tc", "fc", "n")
        capture, port, log, printed = self.session(
            "--fault", "delay=30", "--fault", "split=80,on=IMAGECOUNT", commands=commands,
            pause=0.3)
        self.assertIn("// Count is at 0.", printed[2])  # the first piece alone
        self.assertIn("Malformed message", printed[3])  # the rest, for "n"
        self.assertIn("received TALVO_MESSAGE_NONE", printed[4])
        self.assertRegex(printed[5], r"Got Message this long: 17\n.*IMAGECOUNT // Count is at [1-9]")
        sent = b"".join(data for d, data, _ in log_messages(log) if d == "out")
        # The same commands, at the same pace or as fast as the client goes,
        # with the recorded timing or without. The client's output repeats
        # when its receive follows its send within the gap; a machine that
        # holds the client up longer has it read two writes as one. So the
        # replay runs up to three times, and one run must repeat the output.
        for timing in ((), ("--replay-timing",)):
            for pause in (0.3, 0.0):
                with self.subTest(timing=timing, pause=pause):
                    outputs = []
                    for _ in range(3):
                        sim = self.start("--log", "--replay", capture, "--replay-port",
                                         str(port), *timing)
                        status, again = run_client(sim.port(), commands, pause)
                        self.assertEqual(status, 0)
                        sim.wait_for_line(r" close ")
                        sim.stop()
                        replayed = log_times(sim.stdout)
                        self.assertEqual(b"".join(data for _, d, data in replayed if d == "out"),
                                         sent)
                        if pause:
                            self.assert_pieces_left_apart(replayed)
                        outputs.append(again)
                        if again == printed:
                            break
                    else:
                        self.fail("the client's output differed in every run:\n"
                                  + "\n".join(f"run {i + 1}: {output!r}"
                                              for i, output in enumerate(outputs))
                                  + f"\nrecorded: {printed!r}")

    def assert_pieces_left_apart(self, replayed):
        """Each piece of a reply (bytes that are not one whole message) in a
        replay's log, the client's next request coming only after the rest
        has come: the bytes after it left at least the gap later (as the log
        can tell it), unless a request came in between."""
        self.assertTrue(any(d == "out" and not whole(data) for _, d, data in replayed),
                        "the replay sent no reply in pieces")
        for (when, direction, data), (then, after, _) in zip(replayed, replayed[1:]):
            if direction == "out" and not whole(data) and after == "out":
                self.assertGreaterEqual(then - when, REPLAY_GAP - LOG_SLACK, f"after {data.hex()}")


if __name__ == "__main__":
    unittest.main()

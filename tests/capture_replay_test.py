#!/usr/bin/env python3
"""The simulator replaying packet captures (--replay CAPTURE, --replay-port),
run as a process over loopback. The captures are written by talvo_support's
capture writer: pcap and pcapng, several link types, segments out of order,
retransmitted or missing.

Settings (environment), besides TALVO_SIM and TALVO_SIM_PLATFORM:
  TALVO_SIM_CAPTURES  "ON" when the simulator was built with libpcap; any
                      other value: it must refuse captures, saying why
"""

import os
import subprocess
import tempfile
import time
import unittest

from talvo_support.programs import SIM
from talvo_support.simulator import (
    LOG_SLACK, REPLAY_GAP, WAIT, SimulatorTestCase, assert_closed_by_peer, ask)
from talvo_support.wire import (
    CONNECT, IMAGECOUNT, LASERPOWER, TcpStream, log_times, message, recv_exactly, with_interface,
    write_pcap, write_pcapng)

READS_CAPTURES = os.environ.get("TALVO_SIM_CAPTURES", "ON") == "ON"


def session():
    """Two streams to port 2020, one IPv4 and one IPv6, and one to another
    port. Stream a's connect request arrives out of order and its reply is
    retransmitted; its image count's reply comes in two segments, 0.3 s and
    0.5 s after the request."""
    a = TcpStream(client=("127.0.0.1", 40000), server=("127.0.0.1", 2020))
    b = TcpStream(client=("::1", 40001), server=("::1", 2020))
    other = TcpStream(client=("127.0.0.1", 40002), server=("127.0.0.1", 8080))
    packets = a.open(0.0) + b.open(0.01) + other.open(0.01)
    first, second, third = a.send(message(CONNECT, 1), t=0.1, cuts=(5, 13))
    packets += [third, first, second]
    reply = a.reply(message(CONNECT, 1), t=0.11)
    packets += reply + reply
    packets += other.send(message(IMAGECOUNT), t=0.12) + other.reply(message(IMAGECOUNT, 99), t=0.12)
    packets += a.send(message(IMAGECOUNT), t=0.2)
    packets += b.send(message(IMAGECOUNT), t=0.21) + b.reply(message(IMAGECOUNT, 7), t=0.22)
    count = message(IMAGECOUNT, 5)
    packets += a.reply(count[:6], t=0.5) + a.reply(count[6:], t=0.7)
    packets += a.close(t=0.8) + b.close(t=0.8)
    return packets


class CaptureReplayTestCase(SimulatorTestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.directory = directory.name

    def path(self, name):
        return os.path.join(self.directory, name)

    def refused(self, *args):
        """Runs the simulator expecting status 2; its standard error."""
        result = subprocess.run(SIM + ["--listen", "127.0.0.1:0", *args], capture_output=True,
                                text=True, timeout=WAIT)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stdout, "")
        return result.stderr


@unittest.skipUnless(READS_CAPTURES, "this build reads no captures")
class CaptureReplayTest(CaptureReplayTestCase):
    def test_each_file_format_and_link_type_replays_the_session(self):
        writers = [
            ("pcap, Ethernet", write_pcap, {"linktype": "ethernet"}),
            ("pcap big-endian, nanoseconds, raw IP", write_pcap,
             {"linktype": "raw", "nanoseconds": True, "big_endian": True}),
            ("pcap, Linux cooked", write_pcap, {"linktype": "sll"}),
            ("pcapng, Linux cooked v2", write_pcapng, {"linktype": "sll2"}),
            ("pcapng, BSD loopback", write_pcapng, {"linktype": "null"}),
        ]
        packets = session()
        for name, write, options in writers:
            with self.subTest(name):
                capture = self.path("session.cap")
                write(capture, packets, **options)
                sim = self.start("--replay", capture)
                sock = self.client(sim)
                self.assertEqual(ask(sock, CONNECT, 1), 1)
                # Occurrence by occurrence in capture order, then the last again.
                self.assertEqual([ask(sock, IMAGECOUNT) for _ in range(3)], [5, 7, 7])
                self.assertEqual(sim.stop(), 0)
                # What it loaded, and nothing to warn of: the image count's
                # reply came in two segments, the retransmission is no reply.
                self.assertEqual(sim.stderr, [
                    f"talvoW6Sim: replaying {capture} (a packet capture, port 2020): "
                    "2 connections, 3 requests, 4 replies"])

    def test_replay_port_chooses_the_streams(self):
        capture = self.path("session.pcap")
        write_pcap(capture, session())
        sim = self.start("--replay", capture, "--replay-port", "8080")
        self.assertEqual(ask(self.client(sim), IMAGECOUNT), 99)
        # No stream to the port: refused, naming the file and the ports there are.
        self.assertIn(f"bad --replay: {capture}: no TCP stream to port 2021; its TCP streams are "
                      "on ports 2020 and 8080 (give the server's with --replay-port)",
                      self.refused("--replay", capture, "--replay-port", "2021"))

    def test_replay_timing_keeps_the_captured_delay_and_the_split(self):
        capture = self.path("session.pcapng")
        write_pcapng(capture, session())
        sim = self.start("--replay", capture, "--replay-timing")
        sock = self.client(sim)
        self.assertEqual(ask(sock, CONNECT, 1), 1)
        start = time.monotonic()
        sock.sendall(message(IMAGECOUNT))
        self.assertEqual(recv_exactly(sock, 6), message(IMAGECOUNT, 5)[:6])
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        self.assertEqual(recv_exactly(sock, 11), message(IMAGECOUNT, 5)[6:])
        self.assertGreaterEqual(time.monotonic() - start, 0.5)

    def test_without_timing_each_segment_of_a_reply_still_meets_a_receive_of_its_own(self):
        # The client reads once per request: the count's first segment alone,
        # the rest at its next receive.
        capture = self.path("session.pcap")
        write_pcap(capture, session())
        count = message(IMAGECOUNT, 5)
        sim = self.start("--log", "--replay", capture)
        sock = self.client(sim)
        sock.settimeout(WAIT)
        self.assertEqual(ask(sock, CONNECT, 1), 1)
        sent = time.monotonic()
        sock.sendall(message(IMAGECOUNT))
        first = sock.recv(512)
        if first == count:
            # Both segments waited for the receive: only a receive that came
            # the gap or more after the request (this process held up by a
            # busy machine) may find them together.
            self.assertGreaterEqual(time.monotonic() - sent, REPLAY_GAP,
                                    "the segments left in one write")
        else:
            self.assertEqual(first, count[:6])
            self.assertEqual(sock.recv(512), count[6:])
            # The rest could not have come sooner than the gap after the request.
            self.assertGreaterEqual(time.monotonic() - sent, REPLAY_GAP)
        # However late this process read, the simulator wrote the rest the gap
        # after the first segment (as its log can tell it).
        sock.close()
        sim.wait_for_line(r" close ")
        out = [(when, data) for when, direction, data in log_times(sim.stdout) if direction == "out"]
        self.assertEqual([data for _, data in out], [message(CONNECT, 1), count[:6], count[6:]])
        self.assertGreaterEqual(out[2][0] - out[1][0], REPLAY_GAP - LOG_SLACK)

    def test_a_gap_ends_its_stream_with_a_warning(self):
        s = TcpStream(client=("127.0.0.1", 40000), server=("127.0.0.1", 2020))
        packets = s.open() + s.send(message(IMAGECOUNT), t=0.1) + s.reply(message(IMAGECOUNT, 5), t=0.1)
        lost = s.send(message(LASERPOWER, 1), t=0.2)  # never captured
        packets += s.send(message(IMAGECOUNT), t=0.3) + s.reply(message(IMAGECOUNT, 6), t=0.3)
        capture = self.path("gap.pcap")
        write_pcap(capture, packets)
        self.assertEqual(len(lost), 1)
        sim = self.start("--replay", capture)
        sock = self.client(sim)
        self.assertEqual([ask(sock, IMAGECOUNT) for _ in range(2)], [5, 5])
        sock.sendall(message(LASERPOWER, 1))
        assert_closed_by_peer(self, sock)
        self.assertEqual(sim.stop(), 0)
        self.assertEqual(
            sim.stderr[0],
            f"talvoW6Sim: {capture}: warning: stream 127.0.0.1:40000 -> 127.0.0.1:2020: 17 bytes "
            "missing at offset 13; its messages after that are not replayed")

    def test_streams_kept_across_wraps_strays_reconnections_and_gaps(self):
        def wrap():
            s = TcpStream(isn=(0xFFFFFFF0, 0xFFFFFFFA))
            return (s.open() + s.send(message(IMAGECOUNT), t=0.1, cuts=(6,))
                    + s.reply(message(IMAGECOUNT, 5), t=0.2, cuts=(3,)) + s.close(0.3)), []

        def stray():
            s = TcpStream()
            return (s.open() + [s.segment(False, 2**31 - 100, b"x" * 100, 0.05)]
                    + s.send(message(IMAGECOUNT), t=0.1) + s.reply(message(IMAGECOUNT, 5), t=0.2)
                    + s.close(0.3)), ["1 segments far out of the sequence numbers expected"]

        def reconnection():
            unanswered = TcpStream(isn=(1000, 0)).open()[:1]
            s = TcpStream(isn=(2**30, 77))
            return unanswered + s.open(0.4) + s.send(message(IMAGECOUNT), t=0.5) + s.reply(
                message(IMAGECOUNT, 5), t=0.6), []

        def reply_after_a_gap():
            # The first half of the second request was not captured; the
            # first request's reply comes after its second half.
            s = TcpStream()
            packets = s.open() + s.send(message(IMAGECOUNT), t=0.1)
            packets += s.send(message(LASERPOWER, 1), t=0.15, cuts=(8,))[1:]
            return packets + s.reply(message(IMAGECOUNT, 5), t=0.2) + s.close(0.3), [
                "8 bytes missing at offset 13"]

        for case in (wrap, stray, reconnection, reply_after_a_gap):
            with self.subTest(case.__name__):
                packets, warnings = case()
                capture = self.path(case.__name__ + ".pcap")
                write_pcap(capture, packets)
                sim = self.start("--replay", capture)
                self.assertEqual(ask(self.client(sim), IMAGECOUNT), 5)
                self.assertEqual(sim.stop(), 0)
                # The warnings, then what was loaded.
                self.assertEqual(len(sim.stderr), len(warnings) + 1, sim.stderr)
                for line, warning in zip(sim.stderr, warnings):
                    self.assertIn(warning, line)
                self.assertIn(f"talvoW6Sim: replaying {capture} (a packet capture", sim.stderr[-1])

    def test_a_stream_whose_client_is_also_on_the_port_is_replayed_with_a_warning(self):
        # The client that opened it is told from the server by its SYN.
        s = TcpStream(client=("127.0.0.2", 2020), server=("127.0.0.1", 2020))
        packets = s.open() + s.send(message(IMAGECOUNT), t=0.1) + s.reply(message(IMAGECOUNT, 5), t=0.2)
        capture = self.path("same.pcap")
        write_pcap(capture, packets + s.close(0.3))
        sim = self.start("--replay", capture)
        self.assertEqual(ask(self.client(sim), IMAGECOUNT), 5)
        self.assertEqual(sim.stop(), 0)
        self.assertEqual(sim.stderr, [
            f"talvoW6Sim: {capture}: warning: stream 127.0.0.2:2020 -> 127.0.0.1:2020: both ends "
            "on port 2020; the side that sent the SYN, or else the first to send, is taken for "
            "the client",
            f"talvoW6Sim: replaying {capture} (a packet capture, port 2020): 1 connection, "
            "1 request, 1 reply"])

    def test_a_pcapng_mixing_link_types_is_refused_saying_how_to_proceed(self):
        s = TcpStream()
        packets = s.open() + s.send(message(IMAGECOUNT), t=0.1)
        packets += with_interface(s.reply(message(IMAGECOUNT, 5), t=0.2), 1) + s.close(0.3)
        capture = self.path("two.pcapng")
        write_pcapng(capture, packets, linktype=("ethernet", "raw"))
        error = self.refused("--replay", capture)
        self.assertIn(f"bad --replay: {capture}: its interfaces have different link types "
                      "(EN10MB (Ethernet), then ", error)
        self.assertIn("capture on one interface, or split the file into one per interface", error)
        self.assertNotIn("damaged", error)
        # Two interfaces of one link type, raw IP, are one type however
        # numbered: read.
        write_pcapng(capture, packets, linktype=("raw", "raw"))
        sim = self.start("--replay", capture)
        self.assertEqual(ask(self.client(sim), IMAGECOUNT), 5)
        # Raw IP then Ethernet: the two named as they are.
        write_pcapng(capture, packets, linktype=("raw", "ethernet"))
        self.assertIn(f"bad --replay: {capture}: its interfaces have different link types "
                      "(RAW (Raw IP), then EN10MB (Ethernet))", self.refused("--replay", capture))

    def test_a_capture_cut_in_its_last_packet_replays_the_packets_before(self):
        for name, write in (("cut.pcap", write_pcap), ("cut.pcapng", write_pcapng)):
            with self.subTest(name):
                capture = self.path(name)
                write(capture, session())
                with open(capture, "r+b") as f:
                    f.truncate(os.path.getsize(capture) - 30)
                sim = self.start("--replay", capture)
                self.assertEqual(ask(self.client(sim), CONNECT, 1), 1)
                self.assertEqual(sim.stop(), 0)
                self.assertRegex(sim.stderr[0], rf"^talvoW6Sim: {capture}: warning: cut short after "
                                                r"packet \d+ \(truncated (pcapng )?dump file")

    def test_damaged_captures_are_refused_with_the_reason(self):
        good = self.path("good.pcap")
        write_pcap(good, session())
        with open(good, "rb") as f:
            data = f.read()
        cases = [
            ("header.pcap", data[:4] + b"\xff" * 20, "cannot be read as a capture"),
            # The first packet claims 4 GiB less one byte.
            ("packet.pcap", data[:24 + 8] + b"\xff\xff\xff\xff" + data[24 + 12:], "damaged after packet 0"),
            ("block.pcapng", b"\x0a\x0d\x0d\x0a" + b"\x00" * 20, "cannot be read as a capture"),
        ]
        # A pcapng whose first packet block claims nearly 4 GiB, well before its end.
        write_pcapng(good, session())
        with open(good, "rb") as f:
            data = f.read()
        first = 28 + 20  # after the section header and the interface
        cases.append(("packet.pcapng", data[:first + 4] + b"\xf0\xff\xff\xff" + data[first + 8:],
                      "damaged after packet 0"))
        for name, content, why in cases:
            with self.subTest(name):
                with open(self.path(name), "wb") as f:
                    f.write(content)
                said = self.refused("--replay", self.path(name))
                self.assertIn(f"bad --replay: {self.path(name)}: {why}", said)
                # The command line was right: no usage text hides the reason.
                self.assertNotIn("Usage:", said)


class ReplayFileTest(CaptureReplayTestCase):
    """What --replay is given is told by its content, whatever its name."""

    def test_a_recording_replays_saying_what_it_loaded_and_skips_a_cut_last_line(self):
        ask_count, count = message(IMAGECOUNT).hex(" ").upper(), message(IMAGECOUNT, 5).hex(" ").upper()
        whole = (f"2024-05-01T09:30:05.200Z 127.0.0.1:50412 in  {ask_count} | x\n"
                 f"2024-05-01T09:30:05.300Z 127.0.0.1:50412 out {count} | x\n")
        # Cut between two bytes of a reply: it would read as an 8-byte
        # reply, and is no whole one.
        cut = f"2024-05-01T09:30:05.400Z 127.0.0.1:50412 out {count[:24]}"
        self.assertEqual(cut[-1], " ")
        recording = self.path("session.pcap")  # a recording, whatever its name
        with open(recording, "w", newline="\n") as f:
            f.write(whole + whole + cut)
        sim = self.start("--replay", recording)
        sock = self.client(sim)
        self.assertEqual([ask(sock, IMAGECOUNT) for _ in range(3)], [5, 5, 5])
        self.assertEqual(sim.stop(), 0)
        self.assertEqual(sim.stderr, [
            f"talvoW6Sim: {recording}:5: warning: the last line has no line end: cut short, it is "
            "skipped (it reads as an out line of 8 bytes, perhaps fewer than were logged)",
            f"talvoW6Sim: replaying {recording} (a recording): 1 connection, 2 requests, 2 replies"])

    def test_a_file_that_is_neither_a_recording_nor_a_capture_is_refused_saying_so(self):
        cases = [
            ("notes.pcap", b"tcpdump -i any -w session.pcap 'tcp port 2020'\n"),
            ("binary.pcapng", bytes(range(256)) * 4),
            ("empty.log", b""),
        ]
        for name, content in cases:
            with self.subTest(name):
                with open(self.path(name), "wb") as f:
                    f.write(content)
                self.assertIn(f"bad --replay: {self.path(name)}: neither a recording nor a packet "
                              "capture: no line of a traffic log in it, and its first bytes are "
                              "not a pcap or pcapng file's", self.refused("--replay", self.path(name)))


class CaptureOptionsTest(CaptureReplayTestCase):
    def test_replay_port_values_and_captures_without_libpcap(self):
        capture = self.path("session.pcap")
        write_pcap(capture, session())
        recording = self.path("session.log")
        with open(recording, "w") as f:
            f.write("2024-05-01T09:30:05.200Z 127.0.0.1:50412 in 01 18\n")
        cases = [
            (["--replay", capture, "--replay-port", "0"], "bad --replay-port '0': must be a whole number"),
            (["--replay", capture, "--replay-port", "65536"], "bad --replay-port '65536'"),
            (["--replay-port", "2020"], "--replay-port needs --replay"),
            (["--replay", recording, "--replay-port", "2020"], "--replay-port is for a packet capture"),
        ]
        if not READS_CAPTURES:
            cases.append((["--replay", capture], f"bad --replay: {capture}: a packet capture, which "
                                                 "this build of talvoW6Sim cannot read"))
        for args, error in cases:
            with self.subTest(args=args):
                self.assertIn(error, self.refused(*args))


if __name__ == "__main__":
    unittest.main()

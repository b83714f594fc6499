"""The Wireshark dissector (wireshark/talvo.lua) as tshark runs it.

Each test scripts TCP exchanges with talvo_support's capture writer, decodes the
file with `tshark -X lua_script:... -2` and checks what the dissector made of
every message: its fields, the Info column (request or reply, then the traffic
log's words for the message), the request/reply matching and the expert
information. Several cases go into one capture as separate TCP streams, one
tshark run for a table.

tshark runs with HOME in a folder of the test's own, so that no personal copy
of the dissector is loaded; a copy in Wireshark's global plugin folder that
differs from this one says so on standard error, which fails the test.

Skipped, saying so, where tshark is not installed.
"""

import os
import random
import re
import subprocess
import tempfile
import unittest

from talvo_support.dissector import NOT_USED, SCRIPT, TIMEOUT, TSHARK, run_tshark
from talvo_support.wire import (ACQUISITION, CONNECT, IMAGECOUNT, INTERVAL, LASERPOWER, NONE,
                                TRIGGERCOUNT, TcpStream, message, write_pcap, write_pcapng)

EXPERTS = ("bad_magic", "length_too_large", "value_out_of_range", "split_reply",
           "reply_without_request", "request_without_reply", "type_mismatch")


def strip_direction(reply, text):
    """The Info text of one message without its leading "Request: " or
    "Reply: ", which must agree with talvo.reply ("0" or "1"); unframed bytes
    have none. None when the word is missing or wrong."""
    if text.endswith(" bytes unframed"):
        return text
    word = ("Request: ", "Reply: ")[int(reply)]
    return text[len(word):] if text.startswith(word) else None


def stream(n, server_port=2020, client="127.0.0.1", server="127.0.0.1"):
    """A connection from client port 40000 + n, opened at second n."""
    s = TcpStream(client=(client, 40000 + n), server=(server, server_port),
                  start=1_700_000_000.0 + n)
    return s, s.open(t=0.0)


@unittest.skipUnless(TSHARK, "tshark is not installed: the dissector's tests need it")
class DissectorTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def tshark(self, packets, *options, writer=write_pcap, linktype="ethernet", two_pass=True):
        path = os.path.join(self.folder.name, "capture")
        writer(path, sorted(packets, key=lambda p: p.time), linktype=linktype)
        result = run_tshark(self.folder.name, *(["-2"] if two_pass else []), "-r", path, *options)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("Lua", result.stderr)  # a script error is only printed
        self.assertNotRegex(result.stderr, NOT_USED)
        return result.stdout

    def messages(self, packets, *options, **kwargs):
        """Every message decoded, in order, by TCP stream: a list of
        (reply, Info text) per stream, and the expert counts of each stream."""
        fields = ["tcp.stream", "talvo.reply", "_ws.col.Info"] + [f"talvo.{e}" for e in EXPERTS]
        out = self.tshark(packets, *options, "-Y", "talvo", "-T", "fields",
                          *[a for f in fields for a in ("-e", f)], **kwargs)
        by_stream, experts = {}, {}
        for line in out.splitlines():
            number, replies, info, *counts = line.split("\t")
            # TCP's own marks ("[TCP Retransmission] ") come first.
            texts = re.sub(r"^(\[TCP [^]]*\] )+", "", info).split(", ")
            replies = replies.split(",")
            self.assertEqual(len(texts), len(replies), line)
            for r, t in zip(replies, texts):
                self.assertIsNotNone(strip_direction(r, t), f"direction of {t!r} in {line!r}")
            by_stream.setdefault(int(number), []).extend(
                (int(r), strip_direction(r, t)) for r, t in zip(replies, texts))
            tally = experts.setdefault(int(number), {})
            for name, count in zip(EXPERTS, counts):
                if count:
                    tally[name] = tally.get(name, 0) + len(count.split(","))
        return by_stream, experts

    def test_fields_of_requests_and_replies(self):
        s, packets = stream(0)
        # Two requests before their replies: each reply answers the oldest.
        packets += s.send(message(CONNECT, 1), t=0.010)
        packets += s.send(message(INTERVAL), t=0.011)
        packets += s.reply(message(CONNECT, 1), t=0.0125)
        packets += s.reply(message(INTERVAL, 1500, set_flag=0), t=0.021)
        packets += s.send(message(7, payload=b"\xaa\xbb"), t=0.030)
        fields = ["frame.number", "talvo.magic", "talvo.set_flag", "talvo.type", "talvo.length",
                  "talvo.reserved", "talvo.value", "talvo.reply", "talvo.response_in",
                  "talvo.response_to", "talvo.time", "_ws.col.Info"]
        out = self.tshark(packets, "-Y", "talvo", "-T", "fields",
                          *[a for f in fields for a in ("-e", f)])
        rows = [dict(zip(fields, line.split("\t"))) for line in out.splitlines()]
        expected = [
            ("4", "0x1801", "1", "2", "4", "00,000000", "1", "0", "6", "", "",
             "Request: TALVO_MESSAGE_CONNECT set=1 value=1"),
            ("5", "0x1801", "0", "6", "0", "00,000000", "", "0", "7", "", "",
             "Request: TALVO_MESSAGE_INTERVAL set=0 no value"),
            ("6", "0x1801", "1", "2", "4", "00,000000", "1", "1", "", "4", "0.002500000",
             "Reply: TALVO_MESSAGE_CONNECT set=1 value=1"),
            ("7", "0x1801", "0", "6", "4", "00,000000", "1500", "1", "", "5", "0.010000000",
             "Reply: TALVO_MESSAGE_INTERVAL set=0 value=1500"),
            ("8", "0x1801", "0", "7", "2", "00,000000", "", "0", "", "", "",
             "Request: type 7 set=0 payload=2 bytes"),
        ]
        self.assertEqual(rows, [dict(zip(fields, row)) for row in expected])
        # Type names in the tree, and the filter on the direction.
        detail = self.tshark(packets, "-Y", "talvo.reply == 1", "-V", "-O", "talvo")
        self.assertIn("Type: TALVO_MESSAGE_CONNECT (2)", detail)
        self.assertIn("Type: TALVO_MESSAGE_INTERVAL (6)", detail)
        self.assertNotIn("Direction: Request", detail)

    def test_messages_cut_anywhere_and_several_in_a_segment(self):
        requests = message(CONNECT, 1) + message(INTERVAL, 1500) + message(IMAGECOUNT)
        replies = message(CONNECT, 1) + message(INTERVAL, 1500) + message(IMAGECOUNT, 42)
        words = ["TALVO_MESSAGE_CONNECT set=1 value=1", "TALVO_MESSAGE_INTERVAL set=1 value=1500"]
        expected = ([(0, w) for w in words] + [(0, "TALVO_MESSAGE_IMAGECOUNT set=0 no value")]
                    + [(1, w) for w in words] + [(1, "TALVO_MESSAGE_IMAGECOUNT set=1 value=42")])
        # Every single cut of both directions, then several cuts at once.
        cuts = [(c,) for c in range(1, len(replies))]
        cuts += [tuple(range(1, len(replies))), (2, 13, 17, 30, 34), (12, 13, 14, 29, 47)]
        packets = []
        for n, c in enumerate(cuts):
            s, opened = stream(n)
            packets += opened + s.send(requests, t=0.01, cuts=c) + s.reply(replies, t=0.02, cuts=c)
        by_stream, experts = self.messages(packets)
        # One pass shows each frame as it first meets it, its calls one
        # after another: the same messages.
        self.assertEqual(self.messages(packets, two_pass=False)[0], by_stream)
        for n, c in enumerate(cuts):
            with self.subTest(cuts=c):
                self.assertEqual(by_stream.get(n), expected)
                # A cut that falls inside a reply splits it; one at a reply's end does not.
                split = len({m for m in range(3) for cut in c if 17 * m < cut < 17 * (m + 1)})
                self.assertEqual(experts[n].get("split_reply", 0), split)
                self.assertEqual(set(experts[n]) - {"split_reply"}, set())

    def test_retransmitted_and_reordered_segments(self):
        data = message(CONNECT, 1) + message(LASERPOWER, 0)
        packets = []
        s, opened = stream(0)
        packets += opened + s.send(data[:17], t=0.01)
        first, second, third = (s.segment(False, a, data[a:b], t=0.02)
                                for a, b in ((17, 22), (22, 30), (30, 34)))
        s.send(data[17:])  # the stream moves on past the pieces laid above
        packets += [first, third._replace(time=first.time + 0.001),
                    second._replace(time=first.time + 0.002),
                    first._replace(time=first.time + 0.003),  # retransmitted
                    s.segment(False, 20, data[20:26], t=0.03)]  # overlapping what came
        packets += s.reply(message(CONNECT, 1) + message(LASERPOWER, 0), t=0.04)
        packets += [s.segment(True, 0, message(CONNECT, 1), t=0.05)]
        by_stream, experts = self.messages(packets, "-o", "tcp.reassemble_out_of_order:TRUE")
        self.assertEqual(by_stream[0], [
            (0, "TALVO_MESSAGE_CONNECT set=1 value=1"), (0, "TALVO_MESSAGE_LASERPOWER set=1 value=0"),
            (1, "TALVO_MESSAGE_CONNECT set=1 value=1"), (1, "TALVO_MESSAGE_LASERPOWER set=1 value=0")])
        self.assertEqual(experts[0], {})

    def test_expert_information(self):
        ok = "TALVO_MESSAGE_CONNECT set=1 value=1"
        cases = [
            # (what, packets of the stream after the handshake, messages, experts)
            ("swapped magic number, as the simulator's garbage fault sends",
             lambda s: s.send(message(CONNECT, 1), t=0.1)
             + s.reply(message(CONNECT, 1, magic=0x0118), t=0.2),
             [(0, ok), (1, "bad magic 0x0118 TALVO_MESSAGE_CONNECT set=1 value=1")],
             {"bad_magic": 1}),
            ("payload length of 1400",
             lambda s: s.send(message(IMAGECOUNT), t=0.1)
             + s.reply(message(IMAGECOUNT, length=1400), t=0.2),
             [(0, "TALVO_MESSAGE_IMAGECOUNT set=0 no value"),
              (1, "TALVO_MESSAGE_IMAGECOUNT set=0 no value (payload length 1400 too large)")],
             {"length_too_large": 1}),
            ("values out of the client's ranges, and values at their edges",
             lambda s: s.send(message(LASERPOWER), t=0.1) + s.reply(message(LASERPOWER, 2), t=0.2)
             + s.send(message(NONE), t=0.3) + s.reply(message(NONE, set_flag=2), t=0.4)
             + s.send(message(ACQUISITION), t=0.5)
             + s.reply(message(ACQUISITION, 0) + message(TRIGGERCOUNT, -1), t=0.6),
             [(0, "TALVO_MESSAGE_LASERPOWER set=0 no value"),
              (1, "TALVO_MESSAGE_LASERPOWER set=1 value=2"),
              (0, "TALVO_MESSAGE_NONE set=0 no value"), (1, "TALVO_MESSAGE_NONE set=2 no value"),
              (0, "TALVO_MESSAGE_ACQUISITION set=0 no value"),
              (1, "TALVO_MESSAGE_ACQUISITION set=1 value=0"),
              (1, "TALVO_MESSAGE_TRIGGERCOUNT set=1 value=-1")],
             {"value_out_of_range": 2, "reply_without_request": 1}),
            ("reply split over segments, request split too",
             lambda s: s.send(message(CONNECT, 1), t=0.1, cuts=(3,))
             + s.reply(message(CONNECT, 1), t=0.2, cuts=(15,)),
             [(0, ok), (1, ok)], {"split_reply": 1}),
            ("reply before any request, request never answered",
             lambda s: s.reply(message(CONNECT, 1), t=0.1) + s.send(message(CONNECT, 1), t=0.2),
             [(1, ok), (0, ok)], {"reply_without_request": 1, "request_without_reply": 1}),
            ("stray bytes between replies are reported and the rest found",
             lambda s: s.send(message(CONNECT, 1) * 2, t=0.1)
             + s.reply(message(CONNECT, 1) + b"\xde\xad\xbe\xef\x00", t=0.2)
             + s.reply(message(CONNECT, 1), t=0.3),
             [(0, ok), (0, ok), (1, ok), (1, "5 bytes unframed"), (1, ok)],
             {"bad_magic": 1}),
            ("a wrong header whose length covers the next message",
             lambda s: s.send(message(CONNECT, 1), t=0.1)
             + s.reply(message(CONNECT, magic=0x4242, length=100) + message(CONNECT, 1), t=0.2),
             [(0, ok), (1, "13 bytes unframed"), (1, ok)], {"bad_magic": 1}),
            ("a reply of another type than the request it answers",
             lambda s: s.send(message(CONNECT, 1) + message(IMAGECOUNT), t=0.1)
             + s.reply(message(IMAGECOUNT, 42), t=0.2) + s.reply(message(CONNECT, 1), t=0.3),
             [(0, ok), (0, "TALVO_MESSAGE_IMAGECOUNT set=0 no value"),
              (1, "TALVO_MESSAGE_IMAGECOUNT set=1 value=42"), (1, ok)],
             {"type_mismatch": 2}),
            ("a request with a payload length of 1400 waits for no reply",
             lambda s: s.send(message(IMAGECOUNT, length=1400), t=0.1)
             + s.send(message(IMAGECOUNT), t=0.2) + s.reply(message(IMAGECOUNT, 42), t=0.3),
             [(0, "TALVO_MESSAGE_IMAGECOUNT set=0 no value (payload length 1400 too large)"),
              (0, "TALVO_MESSAGE_IMAGECOUNT set=0 no value"),
              (1, "TALVO_MESSAGE_IMAGECOUNT set=1 value=42")],
             {"length_too_large": 1}),
            ("a request with a wrong magic number waits for no reply",
             lambda s: s.send(message(CONNECT, 1, magic=0x0118), t=0.1)
             + s.send(message(CONNECT, 1), t=0.2) + s.reply(message(CONNECT, 1), t=0.3),
             [(0, "bad magic 0x0118 TALVO_MESSAGE_CONNECT set=1 value=1"), (0, ok), (1, ok)],
             {"bad_magic": 1}),
            ("a reply cut short, as the truncate fault sends, then the next exchange",
             lambda s: s.send(message(CONNECT, 1), t=0.1) + s.reply(message(CONNECT, 1)[:10], t=0.2)
             + s.send(message(CONNECT, 1), t=0.3) + s.reply(message(CONNECT, 1), t=0.4),
             [(0, ok), (0, ok),
              (1, f"TALVO_MESSAGE_CONNECT set=1 no value (payload length {0x180104} too large)"),
              (1, "14 bytes unframed")],
             {"length_too_large": 1, "bad_magic": 1, "split_reply": 1, "request_without_reply": 1}),
        ]
        packets = []
        for n, (_, exchange, _, _) in enumerate(cases):
            s, opened = stream(n)
            packets += opened + exchange(s)
        by_stream, experts = self.messages(packets)
        for n, (what, _, expected, expected_experts) in enumerate(cases):
            with self.subTest(what):
                self.assertEqual(by_stream[n], expected)
                self.assertEqual(experts[n], expected_experts)
        # The same words in tshark's expert summary.
        summary = self.tshark(packets, "-q", "-z", "expert")
        for words in ("Bad magic number 0x0118 (0x1801 expected)",
                      "Payload length 1400 is 1400 or more",
                      "Value 2 of TALVO_MESSAGE_LASERPOWER is out of the range the client reports",
                      "Reply split over several segments", "Reply with no request",
                      "Request with no reply"):
            self.assertIn(words, summary)

    def test_replies_are_linked_to_the_oldest_waiting_request(self):
        # Frames 4 to 9: a request that waits for nothing (its length), two
        # requests, their replies the other way round, then a reply with its
        # magic number swapped, which still answers the last request.
        s, packets = stream(0)
        packets += s.send(message(IMAGECOUNT, length=1400), t=0.1)
        packets += s.send(message(CONNECT, 1), t=0.2)
        packets += s.send(message(IMAGECOUNT), t=0.3)
        packets += s.reply(message(IMAGECOUNT, 42), t=0.4)
        packets += s.reply(message(CONNECT, 1), t=0.5)
        packets += s.send(message(LASERPOWER), t=0.6)
        packets += s.reply(message(INTERVAL, 1000, magic=0x0118), t=0.7)
        fields = ("frame.number", "talvo.response_in", "talvo.response_to", "_ws.expert.message")
        out = self.tshark(packets, "-Y", "talvo", "-T", "fields", "-E", "occurrence=f",
                          *[a for f in fields for a in ("-e", f)])
        self.assertEqual([line.split("\t") for line in out.splitlines()], [
            ["4", "", "",
             "Payload length 1400 is 1400 or more: the messages' framing is lost here"],
            ["5", "7", "", ""],
            ["6", "8", "", ""],
            ["7", "", "5", "Reply of type TALVO_MESSAGE_IMAGECOUNT to the request of type "
             "TALVO_MESSAGE_CONNECT in frame 5"],
            ["8", "", "6", "Reply of type TALVO_MESSAGE_CONNECT to the request of type "
             "TALVO_MESSAGE_IMAGECOUNT in frame 6"],
            ["9", "10", "", ""],
            ["10", "", "9", "Bad magic number 0x0118 (0x1801 expected)"],
        ])
        mismatched = self.tshark(packets, "-Y", "talvo.type_mismatch", "-T", "fields",
                                 "-e", "frame.number")
        self.assertEqual(mismatched.split(), ["7", "8", "10"])

    def test_magic_number_in_fields_and_filters(self):
        # 0x1801 is the little-endian value of the bytes 01 18; with them
        # swapped the value is 0x0118, in the field, the filter and the texts.
        good, swapped = message(CONNECT, 1), message(CONNECT, 1, magic=0x0118)
        self.assertEqual((good[:2], swapped[:2]), (b"\x01\x18", b"\x18\x01"))
        s, packets = stream(0)
        packets += s.send(good, t=0.1) + s.reply(swapped, t=0.2)
        packets += s.send(good, t=0.3) + s.reply(good, t=0.4)
        for filter_, frames in (("talvo.magic == 0x1801", ["4", "6", "7"]),
                                ("talvo.magic == 0x0118", ["5"]),
                                ("talvo.magic != 0x1801", ["5"]),
                                ("talvo.bad_magic", ["5"])):
            with self.subTest(filter_):
                out = self.tshark(packets, "-Y", filter_, "-T", "fields", "-e", "frame.number",
                                  "-e", "talvo.magic")
                self.assertEqual([line.split("\t")[0] for line in out.splitlines()], frames)
        detail = self.tshark(packets, "-Y", "frame.number == 5", "-V", "-O", "talvo")
        self.assertIn("Magic number: 0x0118", detail)
        self.assertIn("Bad magic number 0x0118 (0x1801 expected)", detail)
        self.assertIn("Reply: bad magic 0x0118 TALVO_MESSAGE_CONNECT set=1 value=1", detail)

    def test_loaded_twice(self):
        # A copy in the personal plugin folder, as an installed one in the
        # global folder, and this one named with -X: the first dissects, once,
        # and the second says so only when it is another version. Without -X
        # the installed copy alone dissects.
        with open(SCRIPT, encoding="utf-8") as f:
            source = f.read()
        registration = "package.loaded[LOADED_KEY] = this_file\n"
        self.assertIn(registration, source)
        s, packets = stream(0)
        packets += s.send(message(CONNECT, 1), t=0.1) + s.reply(message(CONNECT, 1), t=0.2)
        capture = os.path.join(self.folder.name, "capture.pcap")
        write_pcap(capture, packets)
        fields = ("-T", "fields", "-e", "talvo.reply", "-e", "_ws.col.Info")
        expected = "0\tRequest: TALVO_MESSAGE_CONNECT set=1 value=1\n" \
                   "1\tReply: TALVO_MESSAGE_CONNECT set=1 value=1\n"
        cases = (("the same file", source, False),
                 ("another version", source + "-- changed\n", True),
                 ("a version that registers no path", source.replace(registration, ""), True))
        for what, installed, noticed in cases:
            with self.subTest(what):
                home = tempfile.mkdtemp(dir=self.folder.name)
                plugins = os.path.join(home, ".local", "lib", "wireshark", "plugins")
                os.makedirs(plugins)
                with open(os.path.join(plugins, "talvo.lua"), "w", encoding="utf-8") as f:
                    f.write(installed)
                for args in ((), ("-X", f"lua_script:{SCRIPT}")):
                    done = subprocess.run([TSHARK, "-n", *args, "-r", capture, "-Y", "talvo",
                                           *fields], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True, timeout=TIMEOUT,
                                          env=dict(os.environ, HOME=home))
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertNotIn("Lua", done.stderr)
                    self.assertEqual(done.stdout, expected)
                    notice = NOT_USED.search(done.stderr)
                    self.assertEqual(bool(notice), noticed and bool(args), done.stderr)
                    if notice:
                        self.assertIn(SCRIPT, notice.group(0))

    def test_long_stretches_without_a_header(self):
        # Zero fill and random bytes (with no magic number in them) filling
        # the largest segment, after an exchange: from the client, from the
        # server between a request and its reply, and before a request in
        # the same segment. Each is one unframed run that answers nothing,
        # and the messages on both sides of it are found.
        size = 60_000
        noise = random.Random(7).randbytes(size).replace(b"\x01\x18", b"\x01\x19")
        ok = "TALVO_MESSAGE_CONNECT set=1 value=1"
        request, reply = message(CONNECT, 1), message(CONNECT, 1)
        cases = []
        for name, garbage in (("zero", bytes(size)), ("random", noise)):
            cut = garbage[len(request):]
            cases += [
                (f"{name} bytes from the client",
                 lambda s, g=garbage: s.send(g, t=0.3) + s.send(request, t=0.4) + s.reply(reply, t=0.5),
                 [(0, f"{size} bytes unframed"), (0, ok), (1, ok)]),
                (f"{name} bytes from the server before a reply",
                 lambda s, g=garbage: s.send(request, t=0.3) + s.reply(g, t=0.4) + s.reply(reply, t=0.5),
                 [(0, ok), (1, f"{size} bytes unframed"), (1, ok)]),
                (f"{name} bytes then a request in their segment",
                 lambda s, g=cut: s.send(g + request, t=0.3) + s.reply(reply, t=0.4),
                 [(0, f"{len(cut)} bytes unframed"), (0, ok), (1, ok)]),
            ]
        packets = []
        for n, (_, garbage, _) in enumerate(cases):
            s, opened = stream(n)
            packets += opened + s.send(request, t=0.1) + s.reply(reply, t=0.2) + garbage(s)
        by_stream, experts = self.messages(packets)
        for n, (what, _, expected) in enumerate(cases):
            with self.subTest(what):
                self.assertEqual(by_stream[n], [(0, ok), (1, ok)] + expected)
                self.assertEqual(experts[n], {"bad_magic": 1})

    def test_server_found_on_other_ports(self):
        # The client's port is below the server's: the direction comes from
        # the first message (heuristic) or from the port decoded as (Decode
        # As), never from which port is lower.
        def exchange(s, first_reply=False):
            out = s.reply(message(TRIGGERCOUNT, 3), t=0.05) if first_reply else []
            return out + s.send(message(TRIGGERCOUNT), t=0.1, cuts=(4,)) + s.reply(
                message(TRIGGERCOUNT, 9), t=0.2)
        request = (0, "TALVO_MESSAGE_TRIGGERCOUNT set=0 no value")
        reply = (1, "TALVO_MESSAGE_TRIGGERCOUNT set=1 value=9")
        for family, client, server in (("IPv4", "127.0.0.1", "127.0.0.1"), ("IPv6", "::1", "::1")):
            with self.subTest(family):
                heuristic = TcpStream(client=(client, 1024), server=(server, 50000))
                packets = heuristic.open() + exchange(heuristic)
                decoded_as = TcpStream(client=(client, 1025), server=(server, 6000), start=1.7e9 + 1)
                packets += decoded_as.open(t=0.0) + exchange(decoded_as, first_reply=True)
                by_stream, _ = self.messages(packets, "-d", "tcp.port==6000,talvo",
                                             writer=write_pcapng, linktype="raw")
                self.assertEqual(by_stream[0], [request, reply])
                self.assertEqual(by_stream[1], [(1, "TALVO_MESSAGE_TRIGGERCOUNT set=1 value=3"),
                                                request, reply])
                # Without the heuristic, only the port decoded as is found.
                by_stream, _ = self.messages(packets, "-d", "tcp.port==6000,talvo",
                                             "--disable-heuristic", "talvo_tcp",
                                             writer=write_pcapng, linktype="raw")
                self.assertEqual(list(by_stream), [1])
        # A stream that only looks like one elsewhere is left alone.
        s = TcpStream(client=("127.0.0.1", 40000), server=("127.0.0.1", 47000))
        other = (s.open() + s.send(message(CONNECT, 1, length=1400), t=0.1)
                 + s.send(b"\x01\x18\x07", t=0.2))
        self.assertEqual(self.messages(other)[0], {})


if __name__ == "__main__":
    unittest.main()

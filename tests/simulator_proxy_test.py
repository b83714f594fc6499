#!/usr/bin/env python3
"""The simulator in front of a real server (--upstream) and answering from a
recording (--replay), run as a process over loopback.

The real server is played by the test: either a listening socket whose
connections the test answers by hand, or a scripted server that answers by
itself, with values, a type and replies the device model would never give.

Settings (environment): TALVO_SIM and TALVO_SIM_PLATFORM, and TALVO_CLIENT
for the suites that drive the client (see talvo_support/programs.py).
"""

import os
import re
import select
import socket
import subprocess
import tempfile
import time
import unittest

from talvo_support.client import Session
from talvo_support.memory import HOG_LIMIT, MEMORY_GROWTH_LIMIT, memory_kib, with_small_quarantine
from talvo_support.ports import free_port
from talvo_support.programs import SIM, SIM_PLATFORM
from talvo_support.scripted_server import ScriptedServer, reset
from talvo_support.simulator import WAIT, SimulatorTestCase, assert_closed_by_peer, ask
from talvo_support.wire import (
    ACQUISITION, CONNECT, IMAGECOUNT, INTERVAL, LASERPOWER, NONE, TRIGGERCOUNT, message,
    parse_header, read_message, recv_exactly)

# Under Wine a reset connection reads as an ordinary end of stream, so the
# simulator cannot tell a server's reset from its close there.
SEES_RESETS = SIM_PLATFORM != "windows"

# Seconds the simulator waits for a server that has been told of its
# client's end to close or send something.
SILENCE_LIMIT = 10


class Upstream:
    """A listening socket in the real server's place; the test answers each
    connection the simulator makes to it."""

    def __init__(self, test):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(WAIT)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.test = test
        test.addCleanup(self.listener.close)

    def accept(self):
        sock, _ = self.listener.accept()
        sock.settimeout(WAIT)
        self.test.addCleanup(sock.close)
        return sock


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("no " + what)
        time.sleep(0.01)


def wait_for_stderr(sim, text):
    wait_for(lambda: any(text in line for line in sim.stderr), f"{text!r} in {sim.stderr}")


def stderr_once_written(sim, lines):
    """The simulator's standard error, once it has `lines` lines."""
    wait_for(lambda: len(sim.stderr) >= lines, f"{lines} lines in {sim.stderr}")
    return sim.stderr


class ProxyTest(SimulatorTestCase):
    def proxy(self, *args):
        upstream = Upstream(self)
        sim = self.start("--upstream", upstream.address, "--log", *args)
        return sim, upstream

    def pair(self, sim, upstream):
        """A client of the simulator, and the simulator's connection upstream for it."""
        client = self.client(sim)
        return client, upstream.accept()

    def test_relays_requests_and_replies_byte_for_byte(self):
        sim, upstream = self.proxy()
        client, server = self.pair(sim, upstream)
        cases = [
            ("a value the model never gives", message(CONNECT, 1), [message(CONNECT, 7)]),
            ("a count", message(IMAGECOUNT), [message(IMAGECOUNT, 31337)]),
            ("a type the model does not know", message(42, payload=b"\x01\x02"),
             [message(42, payload=bytes(range(8)))]),
            ("two replies to one request", message(NONE), [message(NONE), message(NONE, 5)]),
        ]
        for name, request, replies in cases:
            with self.subTest(name):
                client.sendall(request)
                self.assertEqual(recv_exactly(server, len(request)), request)
                server.sendall(b"".join(replies))
                for reply in replies:
                    self.assertEqual(read_message(client), reply)
        sim.wait_for_line(r" out 01 18 00 01 00 00 00 00 00 04 00 00 00 05 00 00 00 \| "
                          r"TALVO_MESSAGE_NONE set=1 value=5$")
        log = "\n".join(sim.stdout)
        self.assertIn(" in  01 18 00 00 2A 00 00 00 00 02 00 00 00 01 02 | "
                      "type 42 set=0 payload=2 bytes", log)
        self.assertIn(" | type 42 set=0 payload=8 bytes", log)
        self.assertEqual(stderr_once_written(sim, 1), [f"talvoW6Sim: upstream {upstream.address}"])

    def test_faults_act_on_the_replies_of_the_requests_they_aim_at(self):
        delay = 0.4
        sim, upstream = self.proxy("--fault", "garbage,on=IMAGECOUNT",
                                   "--fault", f"delay={int(delay * 1000)},on=CONNECT",
                                   "--fault", "silent,on=LASERPOWER", "--seed", "1")
        client, server = self.pair(sim, upstream)
        # The silenced request never goes up: the next one is the first the
        # server gets.
        client.sendall(message(LASERPOWER, 1))
        client.sendall(message(CONNECT, 1))
        self.assertEqual(recv_exactly(server, 17), message(CONNECT, 1))
        start = time.monotonic()
        server.sendall(message(CONNECT, 7))
        self.assertEqual(read_message(client), message(CONNECT, 7))
        self.assertGreaterEqual(time.monotonic() - start, delay)
        client.sendall(message(IMAGECOUNT))
        self.assertEqual(recv_exactly(server, 13), message(IMAGECOUNT))
        server.sendall(message(IMAGECOUNT, 99))
        self.assertEqual(recv_exactly(client, 17), message(IMAGECOUNT, 99, magic=0x0118))
        self.assertEqual(stderr_once_written(sim, 1), [
            f"talvoW6Sim: upstream {upstream.address}; faults: garbage,on=IMAGECOUNT "
            f"delay={int(delay * 1000)},on=CONNECT silent,on=LASERPOWER (seed 1)"])

    def test_a_reply_that_cannot_be_framed_is_relayed_as_it_came(self):
        # With garbage on every reply: it acts until the framing is lost, and
        # not on anything after.
        sim, upstream = self.proxy("--fault", "garbage")
        cases = [
            ("wrong magic", message(IMAGECOUNT, 5, magic=0x2222), "bad magic number 0x2222"),
            ("impossible length", message(IMAGECOUNT, length=5000), "payload length 5000 too large"),
        ]
        for name, malformed, error in cases:
            with self.subTest(name):
                client, server = self.pair(sim, upstream)
                client.sendall(message(NONE))
                recv_exactly(server, 13)
                server.sendall(message(NONE))
                self.assertEqual(read_message(client), message(NONE, magic=0x0118))
                client.sendall(message(IMAGECOUNT))
                recv_exactly(server, 13)
                server.sendall(malformed)
                self.assertEqual(recv_exactly(client, len(malformed)), malformed)
                # Later replies go up and come back untouched.
                client.sendall(message(NONE))
                self.assertEqual(recv_exactly(server, 13), message(NONE))
                server.sendall(message(NONE) + b"\xff")
                self.assertEqual(recv_exactly(client, 14), message(NONE) + b"\xff")
                notice = f"upstream framing lost: {error}; relaying unframed"
                sim.wait_for_line(re.escape(notice) + "$")
                sim.wait_for_line(r" out 01 18 00 00 00 00 00 00 00 00 00 00 00 FF \| "
                                  r"14 bytes unframed$")
                wait_for_stderr(sim, notice)

    def test_the_servers_end_ends_the_clients_connection_the_same_way(self):
        # The reply is held by a delay when the server ends: it is still sent
        # first.
        sim, upstream = self.proxy("--fault", "delay=300")
        cases = [
            ("close", lambda sock: sock.close(), "upstream closed", "closed"),
            ("reset", reset, "upstream reset" if SEES_RESETS else "upstream closed",
             "reset" if SEES_RESETS else "closed"),
        ]
        for name, end, reason, ending in cases:
            with self.subTest(name):
                client, server = self.pair(sim, upstream)
                peer = "127.0.0.1:%d" % client.getsockname()[1]
                client.sendall(message(CONNECT, 1))
                recv_exactly(server, 17)
                server.sendall(message(CONNECT, 7))
                sim.wait_for_line(re.escape(peer) + r" in ")
                end(server)
                self.assertEqual(read_message(client), message(CONNECT, 7))
                if ending == "reset":
                    with self.assertRaises(ConnectionResetError):
                        client.recv(100)
                else:
                    self.assertEqual(client.recv(100), b"")
                sim.wait_for_line(re.escape(f"{peer} close {reason}") + "$")
                wait_for_stderr(sim, f"{peer}: {reason}; connection {ending}")
        # The simulator goes on serving.
        client, server = self.pair(sim, upstream)
        client.sendall(message(NONE))
        self.assertEqual(recv_exactly(server, 13), message(NONE))

    def test_an_unreachable_server_closes_each_client(self):
        sim = self.start("--upstream", f"127.0.0.1:{free_port()}", "--log")
        for _ in range(2):
            client = self.client(sim)
            peer = "127.0.0.1:%d" % client.getsockname()[1]
            assert_closed_by_peer(self, client)
            sim.wait_for_line(re.escape(peer) + " close upstream unreachable: ")
            wait_for_stderr(sim, f"{peer}: upstream unreachable: ")
        self.assertEqual(sim.stop(), 0)

    def test_the_client_finishing_is_passed_on_and_late_replies_still_reach_it(self):
        sim, upstream = self.proxy()
        client, server = self.pair(sim, upstream)
        peer = "127.0.0.1:%d" % client.getsockname()[1]
        client.sendall(message(CONNECT, 1) + message(NONE))
        client.shutdown(socket.SHUT_WR)
        self.assertEqual(recv_exactly(server, 30), message(CONNECT, 1) + message(NONE))
        self.assertEqual(server.recv(100), b"")  # the end of the client's stream
        server.sendall(message(CONNECT, 1) + message(NONE))
        server.close()
        self.assertEqual(read_message(client), message(CONNECT, 1))
        self.assertEqual(read_message(client), message(NONE))
        self.assertEqual(client.recv(100), b"")
        sim.wait_for_line(re.escape(peer) + " close peer closed$")
        self.assertEqual(sim.stop(), 0)
        self.assertEqual(sim.stderr, [f"talvoW6Sim: upstream {upstream.address}"])

    def test_a_server_silent_after_the_clients_end_is_let_go(self):
        sim, upstream = self.proxy()
        client, server = self.pair(sim, upstream)
        client.settimeout(WAIT + SILENCE_LIMIT)
        peer = "127.0.0.1:%d" % client.getsockname()[1]
        client.sendall(message(CONNECT, 1))
        recv_exactly(server, 17)
        server.sendall(message(CONNECT, 7))
        self.assertEqual(read_message(client), message(CONNECT, 7))
        client.shutdown(socket.SHUT_WR)
        self.assertEqual(server.recv(100), b"")  # the end of the client's stream
        # A server that keeps sending keeps the connection: each byte from it
        # restarts the wait, so the close comes a whole limit after this one.
        time.sleep(1.5)
        last_sent = time.monotonic()
        server.sendall(message(NONE))
        self.assertEqual(read_message(client), message(NONE))
        self.assertEqual(client.recv(100), b"")
        self.assertGreaterEqual(time.monotonic() - last_sent, SILENCE_LIMIT)
        sim.wait_for_line(re.escape(f"{peer} close upstream silent after the client's end") + "$")

        # The simulator closed its end upstream too: what the server sends
        # now meets a reset.
        def reset_seen():
            try:
                server.send(message(NONE))
                server.recv(100)
            except (ConnectionResetError, BrokenPipeError):
                return True
            return False

        wait_for(reset_seen, "reset from the simulator's closed connection upstream")
        self.assertEqual(sim.stop(), 0)
        self.assertEqual(sim.stderr, [f"talvoW6Sim: upstream {upstream.address}"])

    def test_memory_stays_bounded_when_one_side_floods_and_the_other_never_reads(self):
        def flood(sock, data):
            """Sends `data` over and over until the peer stops taking it; the bytes sent."""
            sock.setblocking(False)
            sent = 0
            while sent < HOG_LIMIT:
                if not select.select([], [sock], [], 2.0)[1]:
                    return sent
                try:
                    sent += sock.send(data[sent % len(data):])
                except BlockingIOError:
                    pass
            self.fail(f"{sent} bytes taken from a peer nobody reads from")

        def relayed_whole(sender, receiver, one):
            """Floods from `sender` with copies of `one` message; once its peer
            reads again, `receiver` gets every whole message sent, in order."""
            sent = flood(sender, one * 4000)
            whole = sent - sent % len(one)
            receiver.settimeout(WAIT)
            self.assertEqual(recv_exactly(receiver, whole), one * (whole // len(one)))

        # Without --log: the traffic of the flood is not the point. A
        # sanitizer build keeps freed memory back unless told otherwise.
        upstream = Upstream(self)
        with with_small_quarantine():
            sim = self.start("--upstream", upstream.address)
        rss_before, _ = memory_kib(sim.process.pid)
        # Replies the client does not read, then requests the server does not.
        client, server = self.pair(sim, upstream)
        relayed_whole(server, client, message(IMAGECOUNT, 1))
        client, server = self.pair(sim, upstream)
        relayed_whole(client, server, message(IMAGECOUNT))
        _, hwm_after = memory_kib(sim.process.pid)
        self.assertLess((hwm_after - rss_before) * 1024, MEMORY_GROWTH_LIMIT)

    def test_the_client_through_the_proxy(self):
        counts = iter(range(1000003, 10**9, 1011))

        def server(request):
            type_ = parse_header(request).type
            return {
                IMAGECOUNT: lambda: message(IMAGECOUNT, next(counts)),
                INTERVAL: lambda: message(INTERVAL, 777),
            }.get(type_, lambda: message(type_, 1))()

        with ScriptedServer(server) as scripted:
            sim = self.start("--upstream", f"127.0.0.1:{scripted.port}")
            session = Session("127.0.0.1", sim.port())
            self.assertIn("// Camera Connected.", session.command("c1"))
            self.assertIn("// Period is 777 ms.", session.command("i"))
            self.assertIn("// Count is at 1000003.", session.command("fc"))
            self.assertIn("// Count is at 1001014.", session.command("fc"))
            self.assertEqual(session.finish()[0], 0)
            self.assertEqual(scripted.messages, [message(CONNECT, 1), message(INTERVAL),
                                                 message(IMAGECOUNT), message(IMAGECOUNT)])


# A recording as --log writes it: a count asked twice, answered 600 ms later
# and at once, and a request left unanswered; other lines are skipped.
RECORDING = """talvoW6Sim listening on 127.0.0.1:2020
2024-05-01T09:30:05.100Z 127.0.0.1:50412 open
2024-05-01T09:30:05.200Z 127.0.0.1:50412 in  {count} | TALVO_MESSAGE_IMAGECOUNT set=0 no value
2024-05-01T09:30:05.800Z 127.0.0.1:50412 out {first} | TALVO_MESSAGE_IMAGECOUNT set=1 value=31337
2024-05-01T09:30:06.000Z 127.0.0.1:50412 in  {count} | TALVO_MESSAGE_IMAGECOUNT set=0 no value
2024-05-01T09:30:06.000Z 127.0.0.1:50412 out {second} | TALVO_MESSAGE_IMAGECOUNT set=1 value=31338
2024-05-01T09:30:06.100Z 127.0.0.1:50412 in  {laser} | TALVO_MESSAGE_LASERPOWER set=1 value=1
2024-05-01T09:30:07.000Z 127.0.0.1:50412 close peer closed
""".format(count=message(IMAGECOUNT).hex(" ").upper(),
           first=message(IMAGECOUNT, 31337).hex(" ").upper(),
           second=message(IMAGECOUNT, 31338).hex(" ").upper(),
           laser=message(LASERPOWER, 1).hex(" ").upper())


class ReplayTest(SimulatorTestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.directory = directory.name

    def write(self, name, text):
        path = os.path.join(self.directory, name)
        with open(path, "w", newline="\n") as f:
            f.write(text)
        return path

    def test_walks_the_recorded_counts_then_stays_at_the_last(self):
        sim = self.start("--replay", self.write("session.log", RECORDING))
        sock = self.client(sim)
        self.assertEqual([ask(sock, IMAGECOUNT) for _ in range(2)], [31337, 31338])
        self.assertEqual(ask(self.client(sim), IMAGECOUNT), 31338)
        # Recorded without an answer: none comes, and the connection stays.
        sock.sendall(message(LASERPOWER, 1))
        self.assertEqual(ask(sock, IMAGECOUNT), 31338)

    def test_a_request_never_recorded(self):
        recording = self.write("session.log", RECORDING)
        miss = "replay miss: TALVO_MESSAGE_CONNECT set=1 value=1 not in the recording"
        for policy in ("close", "model"):
            with self.subTest(policy):
                sim = self.start("--replay", recording, "--replay-miss", policy, "--log")
                sock = self.client(sim)
                peer = "127.0.0.1:%d" % sock.getsockname()[1]
                # The reply to the request before it still goes out.
                sock.sendall(message(IMAGECOUNT) + message(CONNECT, 1))
                self.assertEqual(read_message(sock), message(IMAGECOUNT, 31337))
                if policy == "close":
                    assert_closed_by_peer(self, sock)
                    sim.wait_for_line(re.escape(f"{peer} close {miss}") + "$")
                    wait_for_stderr(sim, f"talvoW6Sim: {peer}: {miss}; connection closed")
                else:
                    self.assertEqual(read_message(sock), message(CONNECT, 1))
                    self.assertEqual(ask(sock, ACQUISITION, 1), 1)  # the model's own state
                self.assertEqual(sim.stop(), 0)

    def test_replay_timing_keeps_the_recorded_delay(self):
        sim = self.start("--replay", self.write("session.log", RECORDING), "--replay-timing")
        sock = self.client(sim)
        start = time.monotonic()
        self.assertEqual(ask(sock, IMAGECOUNT), 31337)
        self.assertGreaterEqual(time.monotonic() - start, 0.6)

    def test_record_through_the_proxy_then_replay_gives_the_same_client_output(self):
        counts = iter([1000003, 1000017, 1000042, 1000100])

        def server(request):
            type_ = parse_header(request).type
            if type_ == IMAGECOUNT:
                return message(IMAGECOUNT, next(counts))
            if type_ == TRIGGERCOUNT:  # answered with a type the client does not know
                return message(42, payload=bytes(range(8)))
            if type_ == LASERPOWER:  # a reply the client finds malformed
                return message(LASERPOWER, 1, magic=0x0118)
            return message(type_, 1)

        commands = ["c1", "a1", "fc", "fc", "tc", "fc", "n", "l1", "fc"]

        def session(port):
            client = Session("127.0.0.1", port)
            out = [client.command(line) for line in commands]
            status, rest = client.finish()
            self.assertEqual(status, 0)
            return "".join(out) + rest

        recording = os.path.join(self.directory, "proxied.log")
        with ScriptedServer(server) as scripted:
            sim = self.start("--upstream", f"127.0.0.1:{scripted.port}", "--record", recording)
            proxied = session(sim.port())
            self.assertEqual(sim.stop(), 0)
        for expected in ("// Count is at 1000003.", "Got Message this long: 21\n",
                         "ERROR, Malformed message received.", "// Count is at 1000100."):
            self.assertIn(expected, proxied)

        sim = self.start("--replay", recording)
        self.assertEqual(session(sim.port()), proxied)


    def test_a_recording_whose_last_line_was_cut_replays_its_whole_lines(self):
        cut = RECORDING + "2024-05-01T09:30:07.100Z 127.0.0.1:50413 in  01 18 0"
        sim = self.start("--replay", self.write("cut.log", cut))
        wait_for_stderr(sim, "talvoW6Sim: " + os.path.join(self.directory, "cut.log") +
                        ":9: warning: the last line has no line end: cut short, it is skipped "
                        "(bad message bytes '01 18 0', expected hexadecimal bytes like 01 18)")
        self.assertEqual([ask(self.client(sim), IMAGECOUNT) for _ in range(2)], [31337, 31338])


@unittest.skipUnless(SIM_PLATFORM == "posix", "needs /dev/full and a file-size limit")
class RecordFailureTest(SimulatorTestCase):
    """A recording that cannot be written is reported at once; the simulator
    goes on serving, and ends with status 1 and the count of lines lost."""

    def test_a_full_disk(self):
        sim = self.start("--record", "/dev/full")
        sock = self.client(sim)
        self.assertEqual(ask(sock, CONNECT, 1), 1)
        wait_for_stderr(sim, "talvoW6Sim: cannot record to '/dev/full': No space left on device; "
                             "trying again with each line")
        self.assertEqual(ask(sock, LASERPOWER, 1), 1)
        sock.close()
        self.assertEqual(sim.stop(), 1)
        self.assertRegex(sim.stderr[-1], r"^talvoW6Sim: \d+ lines of the traffic log not "
                                         r"recorded to '/dev/full'$")

    def test_a_file_size_limit(self):
        import resource
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "session.log")
            limit = 2000
            sim = self.start("--record", path, preexec_fn=lambda: resource.setrlimit(
                resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1])))
            sock = self.client(sim)
            for i in range(20):  # about 270 bytes of log each
                self.assertEqual(ask(sock, LASERPOWER, i % 2), i % 2)
            wait_for_stderr(sim, f"talvoW6Sim: cannot record to '{path}': File too large")
            self.assertEqual(sim.stop(), 1)
            self.assertRegex(sim.stderr[-1], r"^talvoW6Sim: \d+ lines of the traffic log not "
                                             rf"recorded to '{re.escape(path)}'$")
            with open(path) as f:
                recorded = f.read()
            self.assertEqual(len(recorded), limit)
            # Whole lines, but for the last one, cut short at the limit; what
            # it holds replays (a cut line that cannot be read is skipped).
            self.assertFalse(recorded.endswith("\n"))
            replay = self.start("--replay", path)
            self.assertEqual(ask(self.client(replay), LASERPOWER, 0), 0)


class OptionsTest(unittest.TestCase):
    def test_options_that_cannot_work_are_refused_before_listening(self):
        with tempfile.TemporaryDirectory() as directory:
            bad = os.path.join(directory, "bad.log")
            with open(bad, "w") as f:
                f.write("talvoW6Sim listening on 127.0.0.1:2020\n"
                        "2024-05-01T09:30:05.200Z 127.0.0.1:50412 in  01 18 0\n")
            script = os.path.join(directory, "script.txt")
            with open(script, "w") as f:
                f.write("set lasers 1\n")
            huge = os.path.join(directory, "huge.log")
            with open(huge, "wb") as f:
                f.truncate(300 * 2**20)  # sparse: no disk taken
            cases = [
                (["--script", script, "--record", script],
                 f"bad --record '{script}': it is the --script file"),
                (["--listen", "127.0.0.1:2021", "--upstream", "127.0.0.1:2021"],
                 "bad --upstream '127.0.0.1:2021': the simulator listens there itself"),
                (["--replay", huge], f"huge.log: {300 * 2**20} bytes, more than the "
                                     f"{256 * 2**20} a recording may have"),
                (["--upstream", "127.0.0.1:2021", "--replay", bad], "cannot be used together"),
                (["--upstream", "127.0.0.1:2021", "--speed", "10"], "--speed needs the device model"),
                (["--replay", bad], "bad.log:2: bad message bytes"),
                (["--replay", os.path.join(directory, "missing.log")], "missing.log: cannot be read"),
            ]
            for args, error in cases:
                with self.subTest(args=args):
                    result = subprocess.run(SIM + ["--listen", "127.0.0.1:0"] + args,
                                            capture_output=True, text=True, timeout=WAIT)
                    self.assertEqual(result.returncode, 2)
                    self.assertIn(error, result.stderr)
                    self.assertEqual(result.stdout, "")
            with open(script) as f:
                self.assertEqual(f.read(), "set lasers 1\n")


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""talvoW6Check run as a process against the simulator and against hostile
servers on loopback.

Settings (environment): TALVO_SIM and TALVO_SIM_PLATFORM, and
  TALVO_CHECK           command that starts the checker, split like a shell's
  TALVO_CHECK_PLATFORM  "posix" (default) or "windows"
(see talvo_support/programs.py).

Every run of the checker and every wait is bounded; nothing is timed, except
that a delayed reply cannot come before its delay.
"""

import os
import re
import socket
import struct
import subprocess
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ElementTree
from datetime import datetime, timezone
from typing import NamedTuple

from talvo_support.memory import peak_memory
from talvo_support.ports import free_port
from talvo_support.programs import CHECK, CHECK_PLATFORM
from talvo_support.simulator import WAIT, SimulatorTestCase
from talvo_support.wire import (
    ACQUISITION, CONNECT, IMAGECOUNT, INTERVAL, NONE, TRIGGERCOUNT, TYPE_NAMES, log_messages,
    message, parse_header, split_messages)

RUN_LIMIT = 300  # seconds: the bound on one run of the checker

READ_ONLY = ["tcp-connect"] + ["reply-" + name[len("TALVO_MESSAGE_"):].lower()
                               for name in TYPE_NAMES.values()] + ["two-connections"]
WRITE = ["write-camera", "write-lasers", "write-interval", "counts-monotonic",
         "write-acquisition", "write-restore"]
ROBUSTNESS = ["robust-unknown-type", "robust-bad-magic", "robust-short-header",
              "robust-mid-message"]
ALL = READ_ONLY + WRITE + ROBUSTNESS
# A checker that kept what a hostile server sends would pass this (each
# sends up to 64 MiB per connection); the checker's own peak is a few MiB,
# more with the sanitizers.
MEMORY_LIMIT_KIB = 48 * 1024
# A server that ends a connection at once: the checker sees it close or reset,
# or its request finds the connection gone.
CLOSED_OR_RESET = (r"none: (the server (closed|reset) the connection|the request could not be "
                   r"sent)")
# The same server, as the checks after the first see it: each opens a new
# connection, which may also end as it is made.
ENDED_AT_ONCE = (r"^(a reply within 300 ms: " + CLOSED_OR_RESET +
                 r"|a new connection: 127\.0\.0\.1:\d+: connect: )")


class Run(NamedTuple):
    status: int
    stdout: str
    stderr: str
    checks: dict       # id -> (status word, text), in the order printed
    table: dict        # type name -> (replies, median, slowest, in pieces)
    summary: str
    peak_kib: int


def run_check(*args, limit=RUN_LIMIT):
    """Runs the checker to its end and reads its output; fails on a hang."""
    process = subprocess.Popen(CHECK + [str(a) for a in args], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    output = {}
    readers = [threading.Thread(target=lambda name, stream: output.update({name: stream.read()}),
                                args=(name, stream), daemon=True)
               for name, stream in (("out", process.stdout), ("err", process.stderr))]
    for reader in readers:
        reader.start()
    stopped = threading.Event()
    peak = []
    sampler = threading.Thread(target=lambda: peak.append(peak_memory(process.pid, stopped)),
                               daemon=True)
    sampler.start()
    try:
        process.wait(limit)
        hung = False
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        hung = True
    stopped.set()
    sampler.join(WAIT)
    for reader in readers:
        reader.join(WAIT)
    process.stdout.close()
    process.stderr.close()
    if hung:
        raise AssertionError(f"talvoW6Check {args} still ran after {limit} s")
    stdout, stderr = output.get("out", ""), output.get("err", "")
    checks = {}
    table = {}
    for line in stdout.splitlines():
        if m := re.fullmatch(r"(ok  |FAIL|skip) (\S+)  (.*)", line):
            checks[m.group(2)] = (m.group(1).strip(), m.group(3))
        elif m := re.fullmatch(r"(TALVO_MESSAGE_\w+) +(\d+) +(\S+) +(\S+) +(\d+)", line):
            table[m.group(1)] = (int(m.group(2)), m.group(3), m.group(4), int(m.group(5)))
    lines = stdout.splitlines()
    return Run(process.returncode, stdout, stderr, checks, table, lines[-1] if lines else "",
               peak[0] if peak else 0)


def request_set_flags(log_lines):
    """The set flag of each request in a simulator traffic log, with its type."""
    requests = [parse_header(data) for direction, data, _ in log_messages(log_lines)
                if direction == "in"]
    return [(header.type, header.set_flag) for header in requests]


def log_of(sim):
    """Stops the simulator and returns every line it printed after the first."""
    sim.stop()
    lines = list(sim.stdout[1:])
    while not sim.lines.empty():
        line = sim.lines.get_nowait()
        if line is not None:
            lines.append(line)
    return lines


class CheckerTestCase(SimulatorTestCase):
    def assert_outcomes(self, run, expected):
        """Every check printed has the outcome given: a status word, or a
        (status word, pattern of its text) pair."""
        self.assertEqual(list(run.checks), list(expected), run.stdout)
        for check, want in expected.items():
            status, pattern = want if isinstance(want, tuple) else (want, "")
            with self.subTest(check=check):
                self.assertEqual(run.checks[check][0], status, run.checks[check][1])
                if pattern:
                    self.assertRegex(run.checks[check][1], pattern)


class AgainstTheModel(CheckerTestCase):
    def test_read_only_run_passes_and_sends_nothing_with_the_set_flag(self):
        sim = self.start("--log")
        run = run_check("127.0.0.1", sim.port())
        self.assertEqual(run.status, 0, run.stdout + run.stderr)
        expected = {check: "ok" for check in READ_ONLY}
        expected.update({check: ("skip", "only with --write") for check in WRITE})
        expected["counts-monotonic"] = ("skip", "acquisition is not running")
        expected.update({check: ("skip", "only with --robustness") for check in ROBUSTNESS})
        self.assert_outcomes(run, expected)
        self.assertRegex(run.checks["tcp-connect"][1], r"^connected to 127\.0\.0\.1:\d+ in ")
        self.assertRegex(run.checks["reply-connect"][1],
                         r"^20 replies of 17 bytes, each whole in one read with nothing after "
                         r"it; value 0 \(0 or 1\)$")
        self.assertRegex(run.checks["two-connections"][1], r"^served: ")
        self.assertEqual(set(run.table), set(TYPE_NAMES.values()))
        for name, (replies, _, _, pieces) in run.table.items():
            self.assertEqual((replies, pieces), (20, 0), name)
        self.assertEqual(run.summary, "19 checks: 9 passed, 0 failed, 10 skipped")

        flags = request_set_flags(log_of(sim))
        self.assertEqual({t for t, _ in flags}, set(TYPE_NAMES), "the log shows every type")
        self.assertEqual([f for f in flags if f[1] != 0], [])

    def test_write_and_robustness_pass_and_leave_the_state_as_found(self):
        fields = ("connected", "acquiring", "lasers", "interval")
        starts = [
            {},
            {"connected": 1, "acquiring": 1, "lasers": 1, "interval": 2500},
        ]
        for start in starts:
            with self.subTest(start=start):
                # The clock 1000 times faster: the counts rise while they are watched.
                sim = self.start_controlled("--speed", "1000", "--log")
                control = self.control(sim)
                for field, value in start.items():
                    self.assertEqual(control.command(f"set {field} {value}"), ["ok"])

                def state():
                    line = control.command("show state")[0]
                    return {f: re.search(rf"\b{f}=(\d+)", line).group(1) for f in fields}

                before = state()
                run = run_check("--write", "--robustness", "--rounds", "3",
                                "127.0.0.1", sim.port())
                self.assertEqual(run.status, 0, run.stdout + run.stderr)
                self.assert_outcomes(run, {check: "ok" for check in ALL})
                self.assertEqual(run.summary, "19 checks: 19 passed, 0 failed, 0 skipped")
                self.assertEqual(state(), before)
                restore = run.checks["write-restore"][1]
                self.assertRegex(restore, r"^restored .*; asked back, the state is as found at "
                                          r"the start: ")
                if start:
                    self.assertIn("acquisition running again", restore)
                counts = re.search(r"^image count (\d+) to (\d+), trigger count (\d+) to (\d+)",
                                   run.checks["counts-monotonic"][1])
                self.assertIsNotNone(counts, run.checks["counts-monotonic"])
                self.assertGreater(int(counts.group(2)), int(counts.group(1)))
                # The changes went out with the set flag, unlike in a read-only run.
                self.assertIn((CONNECT, 1), request_set_flags(log_of(sim)))

    def test_counts_seen_to_advance_at_real_speed(self):
        # The device at real time: the first trigger one interval (1000 ms)
        # after the start that --write makes.
        sim = self.start()
        run = run_check("--write", "--only", "counts-monotonic", "127.0.0.1", sim.port())
        self.assertEqual(run.status, 0, run.stdout + run.stderr)
        self.assert_outcomes(run, {
            "counts-monotonic": ("ok", r"^image count 0 to [1-9]\d*, trigger count 0 to [1-9]\d* "
                                       r"within \d+ ms of a watch of up to 3000 ms \(one interval "
                                       r"of 1000 ms and the time-out of 2000 ms\), \d+ asks, "
                                       r"while acquisition ran \(started for this\)$"),
            "write-restore": ("ok", "acquisition stopped, camera not connected"),
        })
        # No reply check ran: no table of reply times.
        self.assertNotIn("message type", run.stdout)

    def test_each_fault_that_breaks_the_client_fails_its_check(self):
        only = ["--only", "reply-none,reply-connect,reply-interval", "--rounds", "3",
                "--timeout", "300"]
        timed_out = r"^a reply within 300 ms: none within 300 ms \(round 1 of 3; "
        cases = [
            ("split=100,on=CONNECT",
             r"^the whole reply in the first read, as the client reads it: came in 2 reads "
             r"\(\d+ \+ \d+ bytes\); the client would report the reply in pieces \(3 of 3 "
             r"replies\)$"),
            ("garbage,on=CONNECT",
             r"^a reply starting with the magic number 0x1801 \(bytes 01 18\): it starts 18 01 00 "
             r"01 02 00 .*the "
             r"client reports it as malformed"),
            ("truncate=15,on=CONNECT",
             r"^a length equal to the payload bytes that came: length 4, 2 payload bytes came, "
             r"then nothing more within 300 ms"),
            ("delay=2000,on=CONNECT", timed_out),
            ("silent,on=CONNECT", timed_out),
            ("reset,on=CONNECT", "^a reply within 300 ms: " + CLOSED_OR_RESET),
        ]
        for fault, pattern in cases:
            with self.subTest(fault=fault):
                sim = self.start("--fault", fault)
                run = run_check(*only, "127.0.0.1", sim.port())
                self.assertEqual(run.status, 1, run.stdout + run.stderr)
                self.assert_outcomes(run, {"reply-none": "ok", "reply-connect": ("FAIL", pattern),
                                           "reply-interval": "ok"})
                if fault.startswith("split"):
                    self.assertEqual(run.table["TALVO_MESSAGE_CONNECT"][3], 3)
                self.assertEqual(run.summary, "3 checks: 2 passed, 1 failed, 0 skipped")
        with self.subTest(fault="close"):
            sim = self.start("--fault", "close")
            run = run_check(*only, "127.0.0.1", sim.port())
            self.assertEqual(run.status, 1, run.stdout + run.stderr)
            self.assert_outcomes(run, {check: ("FAIL", CLOSED_OR_RESET)
                                       for check in ("reply-none", "reply-connect",
                                                     "reply-interval")})

    def test_a_delay_within_the_time_out_passes_and_shows_in_the_table(self):
        sim = self.start("--fault", "delay=60,on=CONNECT")
        run = run_check("--only", "reply-none,reply-connect", "--rounds", "3",
                        "127.0.0.1", sim.port())
        self.assertEqual(run.status, 0, run.stdout + run.stderr)
        replies, median, slowest, _ = run.table["TALVO_MESSAGE_CONNECT"]
        self.assertEqual(replies, 3)
        self.assertGreaterEqual(float(median), 60.0)
        self.assertGreaterEqual(float(slowest), float(median))
        # Only the types asked have a row.
        self.assertEqual(set(run.table), {"TALVO_MESSAGE_NONE", "TALVO_MESSAGE_CONNECT"})

    def test_a_replayed_recording_passes(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        recording = os.path.join(directory.name, "session.log")
        recorder = self.start("--record", recording)
        first = run_check("--rounds", "3", "127.0.0.1", recorder.port())
        self.assertEqual(first.status, 0, first.stdout + first.stderr)
        recorder.stop()

        replayer = self.start("--replay", recording)
        run = run_check("--rounds", "3", "127.0.0.1", replayer.port())
        self.assertEqual(run.status, 0, run.stdout + run.stderr)
        self.assertEqual({c: s for c, (s, _) in run.checks.items()},
                         {c: s for c, (s, _) in first.checks.items()})
        self.assertEqual(run.summary, "19 checks: 9 passed, 0 failed, 10 skipped")

    def test_junit_report_reads_back(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        report = os.path.join(directory.name, "report.xml")
        sim = self.start("--fault", "split=100,on=CONNECT")
        began = datetime.now(timezone.utc).replace(microsecond=0, tzinfo=None)
        run = run_check("--rounds", "3", "--junit", report, "127.0.0.1", sim.port())
        ended = datetime.now(timezone.utc).replace(tzinfo=None)
        self.assertEqual(run.status, 1, run.stdout + run.stderr)

        suite = ElementTree.parse(report).getroot()
        self.assertEqual(suite.tag, "testsuite")
        # The same name whatever the port, the server beside it.
        self.assertEqual((suite.get("name"), suite.get("hostname")), ("talvoW6Check", "127.0.0.1"))
        self.assertEqual([(p.get("name"), p.get("value")) for p in suite.iter("property")],
                         [("server", f"127.0.0.1:{sim.port()}")])
        stamp = datetime.strptime(suite.get("timestamp"), "%Y-%m-%dT%H:%M:%S")
        self.assertTrue(began <= stamp <= ended, (began, stamp, ended))
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("skipped")),
                         ("19", "1", "10"))
        cases = suite.findall("testcase")
        self.assertEqual([case.get("name") for case in cases], ALL)
        for case in cases:
            status, text = run.checks[case.get("name")]
            with self.subTest(check=case.get("name")):
                failure, skipped = case.find("failure"), case.find("skipped")
                self.assertEqual((failure is not None, skipped is not None),
                                 (status == "FAIL", status == "skip"))
                if failure is not None:
                    self.assertEqual(failure.get("type"), "FAIL")
                    self.assertEqual(failure.get("message"), text)
                    self.assertEqual(failure.text, text)
                    self.assertIn("came in 2 reads", text)
                if skipped is not None:
                    self.assertEqual(skipped.get("message"), text)
                self.assertGreaterEqual(float(case.get("time")), 0)


class CommandLine(CheckerTestCase):
    def test_help_version_list_and_usage_errors(self):
        shown = run_check("--help")
        self.assertEqual(shown.status, 0)
        self.assertTrue(shown.stdout.startswith("Usage: talvoW6Check [OPTION]..."), shown.stdout)
        self.assertIn("--version", shown.stdout)
        version = run_check("--version")
        self.assertEqual((version.status, version.stderr), (0, ""))
        self.assertRegex(version.stdout, r"\AtalvoW6Check \d+\.\d+\.\d+\n\Z")
        listed = run_check("--list")
        self.assertEqual(listed.status, 0)
        self.assertEqual([line.split("  ")[0] for line in listed.stdout.splitlines()], ALL)
        cases = [
            (["--only", "reply-none,nope"], "unknown check 'nope' in --only"),
            (["--rounds", "0"], "bad --rounds '0': must be 1 to 100000"),
            (["--timeout", "soon"], "bad --timeout 'soon'"),
            (["--bogus"], "unknown option '--bogus'"),
            (["--version=yes"], "option --version takes no value"),
            (["127.0.0.1", "2020", "extra"],
             "unexpected argument 'extra': only a server address and a port are taken"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                run = run_check(*args)
                self.assertEqual(run.status, 2)
                self.assertEqual(run.stdout, "")
                # The one line that says what is wrong stays in sight.
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 2, run.stderr)
                self.assertTrue(lines[0].startswith(f"talvoW6Check: {error}"), lines[0])
                self.assertEqual(lines[1], "Try 'talvoW6Check --help' for more information.")

    def test_no_connection_is_status_2_with_the_reason(self):
        port = free_port()
        run = run_check("--timeout", "1000", "127.0.0.1", port)
        self.assertEqual(run.status, 2, run.stdout + run.stderr)
        self.assertRegex(run.checks["tcp-connect"][1],
                         rf"^a connection to 127\.0\.0\.1:{port} within 1000 ms: Unable to connect "
                         rf"to server! \(127\.0\.0\.1:{port}: connect: ")
        self.assertEqual({s for c, (s, _) in run.checks.items() if c != "tcp-connect"}, {"skip"})
        self.assertEqual(run.summary, "19 checks: 0 passed, 1 failed, 18 skipped")
        self.assertIn(f"talvoW6Check: Cannot connect to server at 127.0.0.1:{port}: Unable to "
                      "connect to server!", run.stderr)

        unknown = run_check("127.0.0.1", "no-such-service-here")
        self.assertEqual(unknown.status, 2, unknown.stdout + unknown.stderr)
        self.assertRegex(unknown.stderr, r"Cannot connect to server at "
                                         r"127\.0\.0\.1:no-such-service-here: getaddrinfo "
                                         r"failed: -?\d+ \(")

    def test_a_report_that_cannot_be_written_is_status_2(self):
        sim = self.start()
        with tempfile.TemporaryDirectory() as directory:
            report = os.path.join(directory, "missing", "report.xml")
            run = run_check("--junit", report, "127.0.0.1", sim.port())
        self.assertEqual(run.status, 2)
        self.assertEqual(run.stdout, "")
        self.assertIn("cannot write the JUnit report", run.stderr)

    @unittest.skipIf(CHECK_PLATFORM != "posix" or not hasattr(os, "mkfifo"), "FIFOs are POSIX")
    def test_a_fifo_report_waits_for_its_reader_only_within_the_time_out(self):
        sim = self.start()
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        fifo = os.path.join(directory.name, "report.fifo")
        os.mkfifo(fifo)
        args = ["--only", "tcp-connect", "--timeout", "300", "--junit", fifo,
                "127.0.0.1", sim.port()]

        # Nobody reads: refused before any check, not held for ever.
        alone = run_check(*args, limit=60)
        self.assertEqual(alone.status, 2, alone.stdout + alone.stderr)
        self.assertEqual(alone.stdout, "")
        self.assertIn(f"cannot write the JUnit report '{fifo}': no reader opened it within 300 ms",
                      alone.stderr)

        # A reader: the report goes through the FIFO, whole.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        read = run_check(*args, limit=60)
        self.assertEqual(read.status, 0, read.stdout + read.stderr)
        data = b""
        while chunk := os.read(reader, 65536):
            data += chunk
        suite = ElementTree.fromstring(data)
        self.assertEqual((suite.get("name"), suite.get("tests")), ("talvoW6Check", "1"))

    def test_every_address_of_a_name_is_tried(self):
        try:
            found = {a[4][0] for a in socket.getaddrinfo("localhost", 2020, type=socket.SOCK_STREAM)}
        except OSError:
            found = set()
        if not {"127.0.0.1", "::1"} <= found:
            self.skipTest(f"localhost is not both 127.0.0.1 and ::1 here: {found}")
        # Whichever of the two comes first, one of these runs finds the
        # simulator only at the second.
        for listen, shown in (("127.0.0.1:0", r"127\.0\.0\.1"), ("[::1]:0", r"\[::1\]")):
            with self.subTest(listen=listen):
                sim = self.start(listen=(listen,))
                run = run_check("--only", "tcp-connect,reply-none", "--rounds", "2",
                                "localhost", sim.port())
                self.assertEqual(run.status, 0, run.stdout + run.stderr)
                self.assertRegex(run.checks["tcp-connect"][1], rf"^connected to {shown}:\d+ in ")


def answer(request):
    type_ = parse_header(request).type
    return message(type_) if type_ == NONE else message(type_, 1000 if type_ == INTERVAL else 1)


def requests(conn, stop, interval=1000):
    """Each whole request from `conn` as it comes, until the peer closes or
    the test ends. INTERVAL is answered, with `interval`, and not passed on:
    the last check of a run passes, and takes the time in which the
    checker's peak memory is read."""
    pending = b""
    while not stop.is_set():
        try:
            chunk = conn.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            return
        found, pending = split_messages(pending + chunk)
        for request in found:
            if parse_header(request).type == INTERVAL:
                conn.sendall(message(INTERVAL, interval))
            else:
                yield request


def pour(conn, stop, chunk, total=64 << 20):
    """Sends `chunk` again and again, up to `total` bytes, while the peer takes them."""
    sent = 0
    while sent < total and not stop.is_set():
        try:
            conn.sendall(chunk)
            sent += len(chunk)
        except socket.timeout:
            continue


def never_answers(conn, stop):
    for _ in requests(conn, stop):
        pass


def floods(conn, stop):
    # The flood's first bytes leave with the reply: sent apart, they missed
    # the checker's 2 ms grace time once in a few runs on a loaded machine.
    flood = message(NONE) * 4096
    for request in requests(conn, stop):
        conn.sendall(answer(request) + flood)
        pour(conn, stop, flood)


def announces_4_gib(conn, stop):
    for request in requests(conn, stop):
        conn.sendall(message(parse_header(request).type, length=0xFFFFFFFF))
        pour(conn, stop, bytes(65536))


def closes_at_once(conn, stop):
    pass


def resets_at_once(conn, stop):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def ignores_sets(conn, stop):
    """Answers every request with the state it starts with, whatever is set."""
    for request in requests(conn, stop):
        type_ = parse_header(request).type
        conn.sendall(message(type_) if type_ == NONE else message(type_, 0))


def counting(counts, acquiring=lambda: 1, interval=1000):
    """A device whose acquisition runs as `acquiring()` says, whose image and
    trigger counts are `counts()` at each ask and whose interval is
    `interval` ms."""
    def behaviour(conn, stop):
        for request in requests(conn, stop, interval):
            type_ = parse_header(request).type
            value = {ACQUISITION: acquiring, IMAGECOUNT: counts,
                     TRIGGERCOUNT: counts}.get(type_, lambda: 1)()
            conn.sendall(message(type_) if type_ == NONE else message(type_, value))
    return behaviour


class HostileServer:
    """Serves each connection on a free loopback port on a thread of its own
    with `behaviour(conn, stop)`, then closes it."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]

    def __enter__(self):
        self.threads[0].start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for thread in list(self.threads):
            thread.join(WAIT)
        self.listener.close()

    def _accept(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            conn.settimeout(0.2)
            thread = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _serve(self, conn):
        try:
            self.behaviour(conn, self.stop)
        except OSError:
            pass  # the checker went away
        finally:
            conn.close()


class ServerThatIgnoresSets(unittest.TestCase):
    def test_the_changes_fail_and_nothing_is_left_to_restore(self):
        with HostileServer(ignores_sets) as server:
            run = run_check("--write", "--only", "write-camera,write-interval", "--rounds", "1",
                            "127.0.0.1", server.port)
        self.assertEqual(run.status, 1, run.stdout + run.stderr)
        self.assertEqual(run.checks, {
            "write-camera": ("FAIL", "CONNECT 1: value 1: value 0"),
            "write-interval": ("FAIL", "INTERVAL 1500: value 1500: value 1000"),
            "write-restore": ("ok", "nothing to restore; asked back, the state is as found at the "
                                    "start: camera not connected, acquisition stopped, lasers off, "
                                    "interval 1000 ms"),
        })


class CountsThatDoNotBehave(unittest.TestCase):
    def test_counts_that_stand_or_go_down_fail_and_a_stop_is_not_judged(self):
        def going_down():
            left = iter(range(1000, 0, -1))
            return lambda: next(left)

        def stopping():
            answers = iter([1])
            return lambda: next(answers, 0)

        watch = r"for 1300 ms \(one interval of 1000 ms and the time-out of 300 ms\), \d+ asks"
        cases = [
            ("standing", counting(lambda: 5),
             ("FAIL", r"^image and trigger counts that advance while acquisition runs: the image "
                      r"count stood at 5 and the trigger count stood at 5 " + watch +
                      r"; acquisition running throughout$")),
            ("going down", counting(going_down()),
             ("FAIL", r"^an image count that does not go down while acquisition runs: it went "
                      r"from 1000 to 998, \d+ ms into the watch$")),
            ("stopped meanwhile", counting(lambda: 5, stopping()),
             ("skip", r"^image count 5 to 5, trigger count 5 to 5 over \d+ ms \(\d+ asks\), but "
                      r"acquisition stopped meanwhile \(ACQUISITION answered 0\)$")),
            ("no interval", counting(lambda: 5, interval=0),
             ("FAIL", r"^INTERVAL asked: a value of 1000 or more, as the client reports it: "
                      r"value 0$")),
        ]
        for name, behaviour, outcome in cases:
            with self.subTest(server=name), HostileServer(behaviour) as server:
                run = run_check("--only", "counts-monotonic", "--timeout", "300",
                                "127.0.0.1", server.port)
                self.assertEqual(run.status, 1 if outcome[0] == "FAIL" else 0,
                                 run.stdout + run.stderr)
                self.assertEqual(list(run.checks), ["counts-monotonic"], run.stdout)
                self.assertEqual(run.checks["counts-monotonic"][0], outcome[0])
                self.assertRegex(run.checks["counts-monotonic"][1], outcome[1])


class OneClientAtATime(unittest.TestCase):
    def test_a_second_connection_not_served_is_skipped_not_passed(self):
        # Connections wait in the listener's backlog while one is served.
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        listener.settimeout(0.2)
        stop = threading.Event()

        def serve():
            while not stop.is_set():
                try:
                    conn, _ = listener.accept()
                except socket.timeout:
                    continue
                with conn:
                    conn.settimeout(0.2)
                    try:
                        for request in requests(conn, stop):
                            conn.sendall(answer(request))
                    except OSError:
                        pass

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        self.addCleanup(thread.join, WAIT)
        self.addCleanup(stop.set)
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        report = os.path.join(directory.name, "report.xml")
        run = run_check("--only", "two-connections", "--timeout", "300", "--junit", report,
                        "127.0.0.1", listener.getsockname()[1])
        self.assertEqual(run.status, 0, run.stdout + run.stderr)
        self.assertEqual(run.checks, {"two-connections": (
            "skip", "not served: a second connection at once was accepted, but a reply within "
                    "300 ms: none within 300 ms; the first connection still answers; not "
                    "judged: a server may serve one client at a time")})
        self.assertEqual(run.summary, "1 check: 0 passed, 0 failed, 1 skipped")
        case = ElementTree.parse(report).getroot().find("testcase")
        self.assertEqual(case.find("skipped").get("message"), run.checks["two-connections"][1])


class HostileServers(unittest.TestCase):
    def test_each_gives_a_clear_fail_bounded_memory_and_no_hang(self):
        # Each server, and whether it serves INTERVAL as it should.
        cases = [
            (never_answers, r"^a reply within 300 ms: none within 300 ms \(round 1 of 3; "),
            (floods, r"^nothing after the reply: \d+ unasked bytes followed \(01 18 00 00 00 00 "
                     r"00 00 00 00 00 00 00 01 18 00 \.\.\.\); the client would take them for "
                     r"the next reply"),
            (announces_4_gib, r"^a length equal to the payload bytes that came: length "
                              r"4294967295, beyond the 1399 the format allows; \d+ payload bytes "
                              r"came"),
            (closes_at_once, ENDED_AT_ONCE),
            (resets_at_once, ENDED_AT_ONCE),
        ]
        for behaviour, pattern in cases:
            with self.subTest(server=behaviour.__name__), HostileServer(behaviour) as server:
                run = run_check("--only", "tcp-connect,reply-none,reply-connect,reply-interval",
                                "--rounds", "3", "--timeout", "300", "127.0.0.1", server.port)
                at_once = behaviour in (closes_at_once, resets_at_once)
                if at_once and run.checks["tcp-connect"][0] == "FAIL":
                    # Ended before the connection was seen to be made: no
                    # connection, as the client would say.
                    self.assertEqual(run.status, 2, run.stdout + run.stderr)
                    self.assertRegex(run.checks["tcp-connect"][1],
                                     r"Unable to connect to server! \(127\.0\.0\.1:\d+: connect: ")
                    self.assertIn("Cannot connect to server at", run.stderr)
                    continue
                self.assertEqual(run.status, 1, run.stdout + run.stderr)
                self.assertEqual(run.stderr, "")
                self.assertEqual(run.checks["tcp-connect"][0], "ok")
                for check in ("reply-none", "reply-connect"):
                    self.assertEqual(run.checks[check][0], "FAIL", run.stdout)
                    self.assertRegex(run.checks[check][1], pattern)
                self.assertEqual(run.checks["reply-interval"][0], "FAIL" if at_once else "ok")
                if CHECK_PLATFORM == "posix" and not at_once:
                    print(f"{behaviour.__name__}: peak {run.peak_kib} KiB")
                    self.assertGreater(run.peak_kib, 0, "no peak memory seen")
                    self.assertLess(run.peak_kib, MEMORY_LIMIT_KIB)


if __name__ == "__main__":
    unittest.main()

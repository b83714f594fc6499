#!/usr/bin/env python3
"""Hostile clients against the built simulator, over loopback.

Each hostile client runs beside a well-behaved one, which must keep getting
correct replies throughout. The simulator's command comes from TALVO_SIM
(see talvo_support/programs.py). Every wait is bounded.
"""

import os
import re
import select
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

from talvo_support.memory import HOG_LIMIT, MEMORY_GROWTH_LIMIT, memory_kib, with_small_quarantine
from talvo_support.programs import SIM_PLATFORM
from talvo_support.simulator import WAIT, SimulatorTestCase, assert_closed_by_peer, ask
from talvo_support.wire import (
    CONNECT, IMAGECOUNT, INTERVAL, LASERPOWER, NONE, TYPE_NAMES, message, read_message)

# The simulator serves this many clients at once and turns away the ones
# that come while it does.
CONNECTION_LIMIT = 64
STORM = 200
# A recording that answers one request with this many replies (about 30 MB
# of log), and a client that sends it this many times in one write.
FLOOD_REPLIES = 300_000
FLOOD_REQUESTS = 100
# The simulator's resident memory, all told, while that client does not read.
FLOOD_MEMORY_LIMIT = 64 * 2**20


class WellBehavedClient:
    """Switches the lasers back and forth and checks every answer."""

    def __init__(self, test, sim):
        self.test = test
        self.sock = test.client(sim)
        self.lasers = 0

    def check(self):
        self.lasers ^= 1
        self.test.assertEqual(ask(self.sock, LASERPOWER, self.lasers), self.lasers)
        self.test.assertEqual(ask(self.sock, NONE), None)


# Each load is run by a test of its own and, all together, by the memory test.

def header_one_byte_at_a_time(test, sim, good):
    sock = test.client(sim)
    request = message(INTERVAL, 1500)
    for i in range(len(request)):
        sock.sendall(request[i:i + 1])
        good.check()  # served while this header is incomplete
    test.assertEqual(read_message(sock), message(INTERVAL, 1500))
    test.assertEqual(ask(good.sock, INTERVAL), 1500)
    sock.close()


def framing_errors(test, sim, good):
    cases = [
        ("length 4 GiB", message(NONE, length=0xFFFFFFFF), "payload length 4294967295 too large"),
        # Only the two bytes of the magic number: no need to wait for a header.
        ("wrong magic", b"\x18\x01", "bad magic number 0x0118"),
        ("wrong magic after a message", message(CONNECT, 1) + message(NONE, magic=0xFFFF),
         "bad magic number 0xffff"),
    ]
    for name, request, error in cases:
        with test.subTest(name):
            errors_before = len(sim.stderr)
            sock = test.client(sim)
            sock.sendall(request)
            if request.startswith(message(CONNECT, 1)):
                test.assertEqual(read_message(sock), message(CONNECT, 1))
            assert_closed_by_peer(test, sock)
            sock.close()
            good.check()
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline:
                if any(error in line for line in sim.stderr[errors_before:]):
                    break
                time.sleep(0.01)
            test.assertTrue(any(error in line for line in sim.stderr[errors_before:]), sim.stderr)


class TrafficLog:
    """Follows the `--log` output of a simulator: which client ports it opened
    and closed, and why it closed them."""

    EVENT = re.compile(r"\S+ 127\.0\.0\.1:(\d+) (open|close (.*))")

    def __init__(self, sim):
        self.sim = sim
        self.opened = set()
        self.closed = {}  # port: reason

    def wait_until(self, test, condition, what):
        """Reads the log until `condition()` holds; fails with `what` after WAIT."""
        deadline = time.monotonic() + WAIT
        while not condition():
            try:
                line = self.sim.next_line(timeout=max(0.0, deadline - time.monotonic()))
            except AssertionError as error:
                test.fail(f"{what}: {error}")
            event = self.EVENT.fullmatch(line)
            if event and event[2] == "open":
                self.opened.add(int(event[1]))
            elif event:
                self.closed[int(event[1])] = event[3]


def connection_storm(test, sim, good, log=None):
    """200 connections opened at once, then dropped: half closed, half reset.

    Then as many new clients as the limit leaves room for beside the good one
    are all served: every slot has come free. With the simulator's traffic
    log (`log`), the test sees it take every connection, then close every
    dropped one, before the new clients come: each must be served at once.
    Without the log a new client may come before a drop is seen; it is turned
    away and another one tried, while those served add up.
    """
    room = CONNECTION_LIMIT - 1
    socks = [socket.create_connection(("127.0.0.1", sim.port()), timeout=WAIT)
             for _ in range(STORM)]
    if log:
        ports = {sock.getsockname()[1] for sock in socks}
        # Each one taken before any is dropped (one reset while it waits to be
        # taken is the listener's concern: net's unit tests).
        log.wait_until(
            test, lambda: ports <= log.opened and len(ports & log.closed.keys()) >= STORM - room,
            f"the simulator did not take the {STORM} connections")
        turned_away = ports & log.closed.keys()
        test.assertEqual({log.closed[port] for port in turned_away}, {"connection limit"})
        kept = ports - turned_away
        test.assertEqual(len(kept), room)
    for i, sock in enumerate(socks):
        if i % 2:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    good.check()
    if log:
        log.wait_until(test, lambda: kept <= log.closed.keys(),
                       "dropped connections not seen closed")

    others = []
    deadline = time.monotonic() + WAIT
    while len(others) < room:
        sock = test.client(sim)
        try:
            test.assertEqual(ask(sock, NONE), None)
            others.append(sock)
        except (EOFError, ConnectionError):
            # Turned away at the connection limit: not every drop is seen yet.
            sock.close()
            if log:
                test.fail("a new client turned away after every drop was seen")
            test.assertLess(time.monotonic(), deadline, "connection slots not freed")
            time.sleep(0.01)
    good.check()
    # The new clients finish sending and the simulator closes each in answer:
    # once all are seen closed, their slots are free for the next client.
    for sock in others:
        sock.shutdown(socket.SHUT_WR)
    for sock in others:
        assert_closed_by_peer(test, sock)
        sock.close()


def never_reads(test, sim, good):
    """A client that sends requests and reads none of its replies."""
    hog = test.client(sim)
    hog.setblocking(False)
    request = message(CONNECT)  # 13 bytes in, 17 bytes out
    chunk = request * 5000
    sent = 0
    sends = 0
    pushed_back = False
    while sent < HOG_LIMIT:
        _, writable, _ = select.select([], [hog], [], 2.0)
        if not writable:
            pushed_back = True
            break
        try:
            sent += hog.send(chunk[sent % len(chunk):])
        except BlockingIOError:
            continue
        sends += 1
        if sends % 20 == 0:
            good.check()  # served while the other one floods
    test.assertTrue(pushed_back, f"the simulator took {sent} bytes from a client that never reads")
    good.check()
    with sim.connect() as newcomer:
        test.assertEqual(ask(newcomer, NONE), None)

    # Once it reads, it gets every reply, in order, and is served again.
    whole, part = divmod(sent, len(request))
    replies = whole + (part > 0)
    hog.setblocking(True)
    hog.settimeout(WAIT)
    received = bytearray()

    def read_replies():
        while len(received) < replies * 17:
            chunk = hog.recv(1 << 20)
            if not chunk:
                break
            received.extend(chunk)

    reader = threading.Thread(target=read_replies, daemon=True)
    reader.start()
    if part:
        hog.sendall(request[part:])
    reader.join(timeout=60)
    test.assertFalse(reader.is_alive(), "replies did not come")
    expected = message(CONNECT, int(ask(good.sock, CONNECT)))
    test.assertEqual(len(received), replies * 17)
    test.assertEqual(bytes(received), expected * replies)
    test.assertEqual(ask(hog, LASERPOWER), good.lasers)
    hog.close()
    return sent


class HostileClientTest(SimulatorTestCase):
    def setUp(self):
        self.sim = self.start()
        self.good = WellBehavedClient(self, self.sim)
        self.good.check()

    def test_header_one_byte_at_a_time(self):
        header_one_byte_at_a_time(self, self.sim, self.good)

    def test_framing_errors_close_only_that_client(self):
        framing_errors(self, self.sim, self.good)

    def test_client_that_never_reads_is_pushed_back(self):
        never_reads(self, self.sim, self.good)


class ConnectionStormTest(SimulatorTestCase):
    def test_200_connections_opened_and_dropped(self):
        sim = self.start("--log")
        good = WellBehavedClient(self, sim)
        good.check()
        connection_storm(self, sim, good, TrafficLog(sim))


class MemoryTest(SimulatorTestCase):
    def test_memory_stays_bounded_under_hostile_load(self):
        with with_small_quarantine():
            sim = self.start()
        good = WellBehavedClient(self, sim)
        good.check()
        rss_before, hwm_before = memory_kib(sim.process.pid)
        sent = 0
        for _ in range(3):
            header_one_byte_at_a_time(self, sim, good)
            framing_errors(self, sim, good)
            connection_storm(self, sim, good)
            sent += never_reads(self, sim, good)
        rss_after, hwm_after = memory_kib(sim.process.pid)
        print(f"\nsimulator memory: VmRSS {rss_before} KiB -> {rss_after} KiB, "
              f"VmHWM {hwm_before} KiB -> {hwm_after} KiB; "
              f"{sent / 2**20:.1f} MiB from clients that never read",
              file=sys.stderr)
        self.assertLess((hwm_after - rss_before) * 1024, MEMORY_GROWTH_LIMIT)
        good.check()
        self.assertEqual(sim.stop(), 0)


def write_flood_recording(path):
    """A recording in the traffic log's format: one image count request
    answered by FLOOD_REPLIES counts, 0 upwards, then a bare request answered
    once."""
    peer = "2024-05-01T09:30:05.200Z 127.0.0.1:50412"
    name = TYPE_NAMES[IMAGECOUNT]
    with open(path, "w", newline="\n") as f:
        f.write("talvoW6Sim listening on 127.0.0.1:2020\n")
        f.write(f"{peer} open\n")
        f.write(f"{peer} in  {message(IMAGECOUNT).hex(' ').upper()} | {name} set=0 no value\n")
        f.writelines(f"{peer} out {message(IMAGECOUNT, i).hex(' ').upper()} | "
                     f"{name} set=1 value={i}\n" for i in range(FLOOD_REPLIES))
        bare = message(NONE).hex(" ").upper()
        f.write(f"{peer} in  {bare} | {TYPE_NAMES[NONE]} set=0 no value\n")
        f.write(f"{peer} out {bare} | {TYPE_NAMES[NONE]} set=0 no value\n")
        f.write(f"{peer} close peer closed\n")


class ReplayFloodTest(SimulatorTestCase):
    def test_a_request_with_very_many_recorded_replies_is_served_within_bounds(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        recording = os.path.join(directory.name, "flood.log")
        write_flood_recording(recording)
        with with_small_quarantine():
            sim = self.start("--replay", recording)
        # Memory is read from /proc, where there is one and the simulator's
        # own process is the one started (not under Wine).
        measure = SIM_PLATFORM == "posix" and os.path.exists(f"/proc/{sim.process.pid}/status")

        flooder = self.client(sim)
        flooder.sendall(message(IMAGECOUNT) * FLOOD_REQUESTS)
        # The replies come as the flooder's socket takes them: wait until a
        # good part of them waits there unread.
        reply_size = len(message(IMAGECOUNT, 0))
        waiting = b""
        deadline = time.monotonic() + WAIT
        for _ in range(1000):
            waiting = flooder.recv(1 << 20, socket.MSG_PEEK)
            if len(waiting) >= 64 * 1024 or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        self.assertGreaterEqual(len(waiting), 64 * 1024)
        self.assertEqual(waiting[:3 * reply_size],
                         message(IMAGECOUNT, 0) + message(IMAGECOUNT, 1) + message(IMAGECOUNT, 2))

        # Another client is answered meanwhile; the flooder's memory stays
        # within bounds as long as it does not read.
        peak = 0
        for _ in range(5):
            other = self.client(sim)
            self.assertIsNone(ask(other, NONE))
            other.close()
            if measure:
                peak = max(peak, memory_kib(sim.process.pid)[1] * 1024)
            time.sleep(0.1)
        if measure:
            print(f"\nsimulator memory with a replay flood pending: VmHWM {peak // 1024} KiB",
                  file=sys.stderr)
            self.assertLess(peak, FLOOD_MEMORY_LIMIT)

        # It stops when asked, the flood still pending.
        self.assertEqual(sim.stop(), 0)


if __name__ == "__main__":
    unittest.main()

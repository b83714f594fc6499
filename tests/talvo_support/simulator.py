"""The simulator as a process: started on loopback ports it picks, its
output read line by line, stopped and reaped when the test ends.

Every wait is bounded (WAIT); under Wine a program is stopped with the
console's Ctrl-C, which Wine makes of a SIGINT.
"""

import queue
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from .control import Control
from .programs import SIM, SIM_PLATFORM
from .wire import message, read_message, value_of

# The requests to stop that the simulator answers by closing every connection
# and exiting with status 0. A Windows program has no signals; Wine turns a
# SIGINT into the console's Ctrl-C event, and a SIGTERM ends the program
# without telling it.
STOP_SIGNALS = {
    "posix": (signal.SIGTERM, signal.SIGINT),
    "windows": (signal.SIGINT,),
}[SIM_PLATFORM]
WAIT = 10.0  # seconds: the bound on every wait that is expected to succeed
# Seconds: replaying, the least time between the writes of a request's reply
# pieces (kReplayGap in simulator/connection_session.h).
REPLAY_GAP = 0.05
# Seconds: how much less than the gap two pieces' times in the traffic log
# may be apart. The gap runs on the loop's time; each log line takes the
# clock again as it is written, late by however long the busy machine held
# the simulator up after the first piece's time was taken. Still far over
# no gap at all.
LOG_SLACK = 0.025


def ask(sock, type_, value=None):
    """Sends a message and returns the value of its reply (None for a bare header)."""
    sock.sendall(message(type_, value))
    return value_of(read_message(sock))


def assert_closed_by_peer(test, sock):
    """The simulator closed `sock`: an end of stream or a reset, not a timeout."""
    try:
        test.assertEqual(sock.recv(100), b"")
    except ConnectionResetError:
        pass


class Simulator:
    """One simulator process, stopped and reaped when the test ends."""

    def __init__(self, *args, listen=("127.0.0.1:0",), read_output=True, **popen):
        """With `read_output` false, standard output is read up to the first
        line only, until read_output() is called."""
        argv = list(SIM)
        for address in listen:
            argv += ["--listen", address]
        self.process = subprocess.Popen(
            argv + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)
        self.lines = queue.Queue()
        self.stdout = []
        self.stderr = []
        self.readers = [
            threading.Thread(target=self._read, args=(self.process.stderr, self.stderr.append),
                             daemon=True),
        ]
        self.readers[0].start()
        if read_output:
            self.read_output()
            first = self.next_line()
        else:
            first = self.process.stdout.readline().rstrip("\n")
            self.stdout.append(first)
        match = re.fullmatch(r"talvoW6Sim listening on (.+)", first)
        if not match:
            raise AssertionError(f"unexpected first line {first!r}; stderr: {self.stderr}")
        self.addresses = match.group(1).split(" ")

    def read_output(self):
        """Reads standard output from now on, line by line, for next_line."""
        reader = threading.Thread(target=self._pump, args=(self.process.stdout, self.lines),
                                  daemon=True)
        self.readers.append(reader)
        reader.start()

    # A reader may still be waiting when close() closes its stream: under Wine
    # the wine server can hold the pipe's other end after the simulator ended.
    # That ends the reader; it is no failure of the test.
    @staticmethod
    def _read(stream, take):
        """Hands each line of `stream` to `take` until the stream ends."""
        try:
            for line in stream:
                take(line.rstrip("\n"))
        except (ValueError, OSError):
            pass

    @staticmethod
    def _pump(stream, lines):
        Simulator._read(stream, lines.put)
        lines.put(None)  # the end, for next_line

    def next_line(self, timeout=WAIT):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no output from the simulator") from None
        if line is None:
            raise AssertionError("simulator output ended; stderr: " + "\n".join(self.stderr))
        self.stdout.append(line)
        return line

    def wait_for_line(self, pattern):
        """The next output line that matches `pattern` (a regular expression)."""
        deadline = time.monotonic() + WAIT
        while True:
            line = self.next_line(timeout=max(0.0, deadline - time.monotonic()))
            if re.search(pattern, line):
                return line

    def port(self, index=0):
        return int(self.addresses[index].rsplit(":", 1)[1])

    def connect(self, index=0):
        host = self.addresses[index].rsplit(":", 1)[0].strip("[]")
        sock = socket.create_connection((host, self.port(index)), timeout=WAIT)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock

    def stop(self, sig=STOP_SIGNALS[0]):
        """Asks the simulator to stop; its exit status, once its output is all read."""
        self.process.send_signal(sig)
        status = self.process.wait(timeout=WAIT)
        for reader in self.readers:
            reader.join(timeout=WAIT)
        return status

    def close(self):
        if self.process.poll() is None:
            # A Windows program under Wine ends only when its process is killed.
            if SIM_PLATFORM == "windows":
                self.process.kill()
            else:
                self.process.terminate()
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=WAIT)
        self.process.stdout.close()
        self.process.stderr.close()


class SimulatorTestCase(unittest.TestCase):
    def start(self, *args, **kwargs):
        sim = Simulator(*args, **kwargs)
        self.addCleanup(sim.close)
        return sim

    def client(self, sim, index=0):
        sock = sim.connect(index)
        self.addCleanup(sock.close)
        return sock

    def start_controlled(self, *args, **kwargs):
        """A simulator with a control port on loopback, its port in
        `control_port`."""
        sim = self.start("--control", "127.0.0.1:0", *args, **kwargs)
        line = sim.next_line()
        match = re.fullmatch(r"talvoW6Sim control on 127\.0\.0\.1:(\d+)", line)
        self.assertIsNotNone(match, line)
        sim.control_port = int(match.group(1))
        return sim

    def control(self, sim):
        """A connection to the control port of a simulator from start_controlled."""
        sock = socket.create_connection(("127.0.0.1", sim.control_port), timeout=WAIT)
        self.addCleanup(sock.close)
        return Control(sock)

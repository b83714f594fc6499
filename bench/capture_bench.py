#!/usr/bin/env python3
"""A day's session replayed from a packet capture, against the same session
as a recording, in one run.

Writes a day of a client asking the image count once a second (86,400
exchanges on one connection: the request, the reply and the client's bare
acknowledgement, each a frame of its own, as tcpdump on loopback shows them)
as a pcap file with talvo_wire's writer, and the same exchanges as a
recording (the traffic log's format); --other adds traffic to another port
to the capture, which makes the file larger and not what is kept;
--reply-bytes N sends each reply N bytes a segment (1: the most records
for the bytes kept). Then, several times each, interleaved:
talvoW6Sim --replay FILE under talvo_peak_memory, timed from its start to
the line saying where it listens (the file read and the replay table built),
asked for the first counts, stopped. Reports the median load time, the peak
memory and the CPU time for each, with the files' sizes and the bytes of the
messages they hold.

Every run's replies are checked (the n-th image count asked gets n); the
script fails only on that. Nothing is timed against a target.
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

from e2e_bench import Failure, Server, machine, load

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from talvo_support.wire import (  # noqa: E402
    IMAGECOUNT, TcpStream, message, read_message, value_of, write_pcap)

START = 1_714_550_400.0  # 2024-05-01T08:00:00Z


def write_capture(path, exchanges, other, reply_bytes=0):
    """With `other`, each exchange comes with that many 1,400-byte segments
    of a stream to another port, which the replay skips; with `reply_bytes`,
    each reply is cut into segments of that many bytes."""
    s = TcpStream(client=("127.0.0.1", 40000), server=("127.0.0.1", 2020), start=START)
    bulk = TcpStream(client=("127.0.0.1", 40001), server=("127.0.0.1", 8080), start=START)
    packets = s.open(0.0) + (bulk.open(0.0) if other else [])
    ask = message(IMAGECOUNT)
    chunk = bytes(1400)
    for n in range(1, exchanges + 1):
        t = float(n)
        packets += s.send(ask, t=t)
        reply = message(IMAGECOUNT, n)
        cuts = range(reply_bytes, len(reply), reply_bytes) if reply_bytes else ()
        packets += s.reply(reply, t=t + 0.0004, cuts=cuts)
        packets.append(s.segment(False, n * len(ask), b"", t=t + 0.0005))  # the client's ACK
        for _ in range(other):
            packets += bulk.reply(chunk, t=t + 0.0006)
    packets += s.close(t=exchanges + 1.0)
    write_pcap(path, packets)


def write_recording(path, exchanges):
    base = datetime.fromtimestamp(START, timezone.utc)
    ask = message(IMAGECOUNT).hex(" ").upper()
    peer = "127.0.0.1:40000"

    def stamp(seconds):
        return (base + timedelta(seconds=seconds)).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"

    with open(path, "w", newline="\n") as f:
        f.write("talvoW6Sim listening on 127.0.0.1:2020\n")
        f.write(f"{stamp(0)} {peer} open\n")
        for n in range(1, exchanges + 1):
            f.write(f"{stamp(n)} {peer} in  {ask} | TALVO_MESSAGE_IMAGECOUNT set=0\n")
            f.write(f"{stamp(n + 0.0004)} {peer} out {message(IMAGECOUNT, n).hex(' ').upper()}"
                    f" | TALVO_MESSAGE_IMAGECOUNT set=1 value={n}\n")
        f.write(f"{stamp(exchanges + 1)} {peer} close peer closed\n")


def payload_bytes(exchanges):
    return exchanges * (len(message(IMAGECOUNT)) + len(message(IMAGECOUNT, 1)))


def replay_once(args, path, workdir, tag):
    usage = os.path.join(workdir, f"usage-{tag}")
    errors = os.path.join(workdir, f"errors-{tag}")
    started = time.monotonic()
    server = Server([args.peak_memory, usage, args.simulator, "--listen", "127.0.0.1:0",
                     "--replay", path], f"talvoW6Sim --replay {os.path.basename(path)}",
                    usage_path=usage, errors_path=errors)
    loaded = time.monotonic() - started
    try:
        with socket.create_connection(("127.0.0.1", int(server.port)), timeout=10) as sock:
            for n in (1, 2, 3):
                sock.sendall(message(IMAGECOUNT))
                got = value_of(read_message(sock))
                if got != n:
                    raise Failure(f"{tag}: image count {n} replayed as {got}")
    finally:
        server.stop()
    with open(errors) as f:
        # The line that says what was loaded, and nothing else.
        said = [line for line in f.read().splitlines()
                if not line.startswith(f"talvoW6Sim: replaying {path} ")]
        if said:
            raise Failure(f"{tag}: talvoW6Sim wrote to standard error: {said[0]}")
    with open(usage) as f:
        maxrss, user, system = f.read().split()
    return loaded, int(maxrss), float(user) + float(system)


def main():
    build = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--simulator", default=os.path.join(build, "simulator/talvoW6Sim"))
    parser.add_argument("--peak-memory", default=os.path.join(build, "bench/talvo_peak_memory"))
    parser.add_argument("--exchanges", type=int, default=86_400,
                        help="exchanges in the session (default: a day, one a second)")
    parser.add_argument("--runs", type=int, default=5, help="runs of each file (default 5)")
    parser.add_argument("--other", type=int, default=0, metavar="N",
                        help="with each exchange, N 1,400-byte segments to another port "
                             "in the capture (default 0)")
    parser.add_argument("--reply-bytes", type=int, default=0, metavar="N",
                        help="each reply in segments of N bytes (default: one segment)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="capture-bench-") as workdir:
        files = {"capture": os.path.join(workdir, "day.pcap"),
                 "recording": os.path.join(workdir, "day.log")}
        write_capture(files["capture"], args.exchanges, args.other, args.reply_bytes)
        write_recording(files["recording"], args.exchanges)
        results = {kind: [] for kind in files}
        for run in range(args.runs):
            for kind, path in files.items():
                results[kind].append(replay_once(args, path, workdir, f"{kind}-{run}"))

        print(f"# {machine()}; load {load()}")
        print(f"# {args.exchanges} exchanges, {payload_bytes(args.exchanges)} bytes of messages; "
              f"median of {args.runs} runs (range)")
        print("| --replay | file size | load time, s | peak memory, KiB | CPU, s |")
        print("|---|---|---|---|---|")
        for kind, path in files.items():
            loaded, rss, cpu = zip(*results[kind])
            print(f"| {kind} | {os.path.getsize(path):,} B | "
                  f"{statistics.median(loaded):.2f} ({min(loaded):.2f} … {max(loaded):.2f}) | "
                  f"{statistics.median(rss):,} ({min(rss):,} … {max(rss):,}) | "
                  f"{statistics.median(cpu):.2f} |")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        sys.exit(f"capture_bench: {e}")

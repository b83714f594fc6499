#!/usr/bin/env python3
"""The Wireshark dissector's cost per frame, beside Wireshark's own Modbus/TCP
dissector on the same shape of capture, in one run.

Writes captures with talvo_wire's writer, each as tcpdump on loopback shows
a session: one TCP connection, for each exchange the request, the reply and
the client's bare acknowledgement, a frame each:

- clean: the client asking the image count, every reply whole;
- faults: the same with, in every 10 exchanges, one reply split over two
  segments, one reply with its magic number's bytes swapped and one request
  left unanswered;
- waiting: every request first, then every reply (all the requests waiting);
- unframed: the clean session with, every 10 exchanges, a run of 10
  1,400-byte segments of stray bytes from the server;
- pieces: every reply in 1-byte segments;
- modbus: the clean session's exchanges as Modbus/TCP on port 502 (read two
  holding registers: a 12-byte request, a 13-byte reply);
- other: the clean session's shape and sizes on a port no dissector has, so
  that TCP tries the heuristic dissectors on every segment.

Two references bound what a Lua dissector can reach on the clean session:
"Lua, empty", a Lua dissector on the port that returns at once (the cost of
calling Lua for each segment), and "Lua, items only", one that adds each
message's tree items, sets its columns and does nothing else: no state, no
matching, no checks (the cost of the items through Wireshark's Lua API).
A third bounds the heuristic: "other, Lua heuristic, empty", a Lua
heuristic dissector that declines every segment at once (the cost of
Wireshark calling Lua at all on unrelated traffic).

Each at two sizes (--exchanges N and --scale times N; one with --scale 1),
decoded by `tshark -n -r FILE -T fields -e FIELD`, two-pass (-2) and one-pass, with the
dissector loaded (-X lua_script:) except for Modbus/TCP and for the "other"
capture's run without it. Start-up is subtracted: each command's time on a
capture of the handshake alone, in the same round. Times are tshark's CPU
time (user and system), steadier than the wall clock on a shared machine.
Rounds interleave every command; the figures are medians of the rounds.

With --instructions, each command runs under valgrind's cachegrind and the
figure is the instructions it executed, start-up subtracted as above: the
same on every run and every machine, where CPU time on a shared one varies by
a third between runs; one round is enough. Instructions are not time (a cache
miss costs hundreds of them), so both are reported.

Every run's output is checked (a line per frame, the field present on the
frames that carry a message's end); the script fails only on that. The
targets are reported as met or missed, never asserted.
"""

import argparse
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

from e2e_bench import Failure, machine, load

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from talvo_support.wire import IMAGECOUNT, MAGIC, TcpStream, message, write_pcap  # noqa: E402

SCRIPT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                       "wireshark", "talvo.lua"))
START = 1_714_550_400.0
OTHER_PORT = 47811  # no dissector of Wireshark's is registered on it
STRAY = bytes((32 + i % 90) for i in range(1400))  # no 01 18 in it

# name: (server port, field, dissector loaded)
SHAPES = {
    "clean": (2020, "talvo.type", True),
    "faults": (2020, "talvo.type", True),
    "waiting": (2020, "talvo.type", True),
    "unframed": (2020, "talvo.type", True),
    "pieces": (2020, "talvo.type", True),
    "modbus": (502, "modbus.func_code", False),
    "other": (OTHER_PORT, "tcp.len", True),
    "other, no dissector": (OTHER_PORT, "tcp.len", False),
    "other, Lua heuristic, empty": (OTHER_PORT, "tcp.len", "declines.lua"),
    "Lua, empty": (2020, "talvo.type", "empty.lua"),
    "Lua, items only": (2020, "talvo.type", "items.lua"),
}

# The references' scripts, written into the run's folder.
REFERENCES = {
    "empty.lua": """
local p = Proto("talvo", "reference: the Lua call alone")
p.fields = { ProtoField.uint16("talvo.type", "Type", base.DEC) }
function p.dissector(tvb, pinfo, root)
    return tvb:len()
end
DissectorTable.get("tcp.port"):add(2020, p)
""",
    "items.lua": """
local p = Proto("talvo", "reference: the tree items alone")
local f = {
    magic = ProtoField.uint16("talvo.magic", "Magic number", base.HEX),
    reserved = ProtoField.bytes("talvo.reserved", "Reserved"),
    set_flag = ProtoField.uint8("talvo.set_flag", "Set flag", base.DEC),
    type = ProtoField.uint16("talvo.type", "Type", base.DEC),
    length = ProtoField.uint32("talvo.length", "Payload length", base.DEC),
    value = ProtoField.int32("talvo.value", "Value", base.DEC),
    reply = ProtoField.uint8("talvo.reply", "Direction", base.DEC),
    link = ProtoField.framenum("talvo.response_in", "Response in", base.NONE),
}
p.fields = f
function p.dissector(tvb, pinfo, root)
    local size = tvb:len()
    if root.text ~= nil then
        local tree = root:add(p, tvb(0, size))
        tree:add_le(f.magic, tvb(0, 2))
        tree:add(f.reserved, tvb(2, 1))
        tree:add(f.set_flag, tvb(3, 1))
        tree:add_le(f.type, tvb(4, 2))
        tree:add(f.reserved, tvb(6, 3))
        tree:add_le(f.length, tvb(9, 4))
        if size == 17 then
            tree:add_le(f.value, tvb(13, 4))
        end
        tree:add(f.reply, 0):set_generated()
        tree:add(f.link, pinfo.number):set_generated()
        tree:append_text(", Request: TALVO_MESSAGE_IMAGECOUNT set=0 no value")
    end
    pinfo.cols.protocol = "TALVO"
    pinfo.cols.info = "Request: TALVO_MESSAGE_IMAGECOUNT set=0 no value"
    return size
end
DissectorTable.get("tcp.port"):add(2020, p)
""",
    "declines.lua": """
local p = Proto("talvo", "reference: a heuristic that declines at once")
function p.dissector(tvb, pinfo, root)
    return 0
end
p:register_heuristic("tcp", function(tvb, pinfo, root) return false end)
""",
}


def modbus_request(n):
    return struct.pack(">HHHBBHH", n & 0xFFFF, 0, 6, 1, 3, 0, 2)


def modbus_reply(n):
    return struct.pack(">HHHBBBI", n & 0xFFFF, 0, 7, 1, 3, 4, n & 0xFFFFFFFF)


def write_capture(path, shape, exchanges):
    """Writes the capture; returns how many of its frames must carry the field."""
    port = SHAPES[shape][0]
    s = TcpStream(client=("127.0.0.1", 40000), server=("127.0.0.1", port), start=START)
    packets = s.open(0.0)
    if exchanges == 0:
        write_pcap(path, packets)
        return frames_in(path) if SHAPES[shape][1] == "tcp.len" else 0
    marked = 0
    sent = 0
    if shape == "waiting":
        ask = message(IMAGECOUNT)
        for n in range(1, exchanges + 1):
            packets += s.send(ask, t=float(n))
        for n in range(1, exchanges + 1):
            packets += s.reply(message(IMAGECOUNT, n), t=exchanges + float(n))
            packets.append(s.segment(False, exchanges * len(ask), b"", t=exchanges + n + 0.0001))
        marked = 2 * exchanges
    for n in range(1, exchanges + 1 if shape != "waiting" else 0):
        t = float(n)
        if shape == "modbus":
            ask, reply = modbus_request(n), modbus_reply(n)
        elif shape.startswith("other"):
            ask, reply = b"\x02" + bytes(12), b"\x02" + bytes(16)
        else:
            ask, reply = message(IMAGECOUNT), message(IMAGECOUNT, n)
        cuts = ()
        if shape == "faults" and n % 10 == 3:
            cuts = (7,)
        elif shape == "faults" and n % 10 == 5:
            reply = struct.pack("<H", ((MAGIC & 0xFF) << 8) | (MAGIC >> 8)) + reply[2:]
        elif shape == "pieces":
            cuts = range(1, len(reply))
        packets += s.send(ask, t=t)
        sent += len(ask)
        if shape == "faults" and n % 10 == 7:
            marked += 1
            continue  # no reply
        packets += s.reply(reply, t=t + 0.0004, cuts=cuts)
        packets.append(s.segment(False, sent, b"", t=t + 0.0005))
        if shape == "unframed" and n % 10 == 0:
            for k in range(10):
                packets += s.reply(STRAY, t=t + 0.0006 + k * 0.00001)
        marked += 2
    packets += s.close(t=2.0 * exchanges + 2.0)
    write_pcap(path, packets)
    # tcp.len is on every frame.
    return frames_in(path) if SHAPES[shape][1] == "tcp.len" else marked


def frames_in(path):
    """Frames of a pcap file written by write_pcap (16-byte record headers)."""
    count = 0
    with open(path, "rb") as f:
        f.seek(24)
        while True:
            header = f.read(16)
            if len(header) < 16:
                return count
            incl = struct.unpack("<I", header[8:12])[0]
            f.seek(incl, 1)
            count += 1


def run_tshark(tshark, script, home, path, shape, two_pass, instructions=False):
    """tshark's CPU seconds (or with `instructions` the instructions it
    executed) and its output lines."""
    _, field, loaded = SHAPES[shape]
    if isinstance(loaded, str):
        script = os.path.join(home, loaded)
    counter = (["valgrind", "--tool=cachegrind", "--cache-sim=no", "--cachegrind-out-file=/dev/null"]
               if instructions else [])
    command = [*counter, tshark, "-n", *(["-2"] if two_pass else []),
               *(["-X", f"lua_script:{script}"] if loaded else []),
               "-r", path, "-T", "fields", "-e", field]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(command, stdout=out, stderr=err, env=dict(os.environ, HOME=home))
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read().decode(), err.read().decode()
    figure = usage.ru_utime + usage.ru_stime
    if instructions:
        count = re.search(r"I\s+refs:\s+([\d,]+)", stderr)
        if not count:
            raise Failure(f"{' '.join(command)}: no instruction count: {stderr.strip()}")
        figure = int(count.group(1).replace(",", ""))
        # valgrind's own lines, which name the command and its capture
        stderr = "\n".join(line for line in stderr.splitlines() if not re.match(r"(==|--)\d+(==|--)", line))
    if process.returncode != 0 or "Lua" in stderr:
        raise Failure(f"{' '.join(command)}: status {process.returncode}: {stderr.strip()}")
    return figure, stdout.splitlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tshark", default=shutil.which("tshark") or "tshark")
    parser.add_argument("--script", default=SCRIPT,
                        help="the dissector (default: wireshark/talvo.lua of this tree)")
    parser.add_argument("--exchanges", type=int, default=5_000,
                        help="exchanges in the smaller captures (default 5,000)")
    parser.add_argument("--scale", type=int, default=4,
                        help="the larger captures have this many times the exchanges (default 4; "
                             "1: no larger captures)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    parser.add_argument("--shapes", nargs="+", choices=list(SHAPES), default=list(SHAPES),
                        help="the captures to run (default all)")
    parser.add_argument("--instructions", action="store_true",
                        help="count the instructions executed (under valgrind) instead of CPU time")
    args = parser.parse_args()
    if not shutil.which(args.tshark):
        print("dissector_bench: tshark is not installed", file=sys.stderr)
        sys.exit(77)
    if args.instructions and not shutil.which("valgrind"):
        print("dissector_bench: valgrind is not installed", file=sys.stderr)
        sys.exit(77)
    unit, scale = ("instructions", 1) if args.instructions else ("CPU µs", 1e6)
    # --scale 1: one size, without the column that compares two
    sizes = sorted({args.exchanges, args.exchanges * args.scale})
    passes = [True, False]

    with tempfile.TemporaryDirectory(prefix="dissector-bench-") as workdir:
        home = os.path.join(workdir, "home")  # no personal copy of the dissector
        os.mkdir(home)
        for name, text in REFERENCES.items():
            with open(os.path.join(home, name), "w") as f:
                f.write(text)
        files, marked, frames = {}, {}, {}
        for shape in args.shapes:
            for size in [0] + sizes:
                path = os.path.join(workdir, f"{shape.replace(', ', '-').replace(' ', '-')}-{size}.pcap")
                marked[shape, size] = write_capture(path, shape, size)
                if shape == "Lua, empty":
                    marked[shape, size] = 0  # it adds no field
                files[shape, size] = path
                frames[shape, size] = frames_in(path)

        times = {}
        for _ in range(args.rounds):
            for shape in args.shapes:
                for two_pass in passes:
                    for size in [0] + sizes:
                        elapsed, lines = run_tshark(args.tshark, args.script, home, files[shape, size], shape,
                                                    two_pass, args.instructions)
                        if len(lines) != frames[shape, size]:
                            raise Failure(f"{shape}, {size} exchanges: {len(lines)} lines for "
                                          f"{frames[shape, size]} frames")
                        found = sum(1 for line in lines if line)
                        if found != marked[shape, size]:
                            raise Failure(f"{shape}, {size} exchanges: {SHAPES[shape][1]} on {found} "
                                          f"frames, {marked[shape, size]} expected")
                        times.setdefault((shape, two_pass, size), []).append(elapsed)

        def per_frame(shape, two_pass, size):
            """Microseconds (or instructions) per frame, median of the rounds,
            each round's start-up subtracted."""
            return statistics.median(
                (t - t0) / frames[shape, size] * scale
                for t, t0 in zip(times[shape, two_pass, size], times[shape, two_pass, 0]))

        def round_ratios(a, b, two_pass, size):
            return statistics.median(
                ((ta - ta0) / frames[a, size]) / ((tb - tb0) / frames[b, size])
                for ta, ta0, tb, tb0 in zip(times[a, two_pass, size], times[a, two_pass, 0],
                                            times[b, two_pass, size], times[b, two_pass, 0]))

        print(f"# {machine()}; load {load()}; {args.tshark}; {args.script}")
        print(f"# median of {args.rounds} rounds, start-up subtracted; {unit} per frame")
        print("| capture | exchanges | frames | two-pass | one-pass | × Modbus/TCP, two-pass | "
              "× Modbus/TCP, one-pass | larger / smaller, two-pass |")
        print("|---|---|---|---|---|---|---|---|")
        for shape in args.shapes:
            for size in sizes:
                row = [shape, f"{size:,}", f"{frames[shape, size]:,}"]
                row += [f"{per_frame(shape, p, size):,.{0 if args.instructions else 1}f}" for p in passes]
                if "modbus" in args.shapes and not shape.startswith("other"):
                    row += [f"{round_ratios(shape, 'modbus', p, size):.2f}" for p in passes]
                else:
                    row += ["", ""]
                row.append(f"{per_frame(shape, True, size) / per_frame(shape, True, sizes[0]):.2f}"
                           if size != sizes[0] else "")
                print("| " + " | ".join(row) + " |")

        print()
        if "modbus" in args.shapes and "clean" in args.shapes:
            for p in passes:
                ratio = round_ratios("clean", "modbus", p, sizes[-1])
                print(f"clean session, {'two' if p else 'one'}-pass, {sizes[-1]:,} exchanges: "
                      f"{ratio:.2f} times Modbus/TCP per frame (target 1.5 or less): "
                      f"{'met' if ratio <= 1.5 else 'MISSED'}")
        if "other" in args.shapes and "other, no dissector" in args.shapes:
            for p in passes:
                cost = round_ratios("other", "other, no dissector", p, sizes[-1]) - 1
                print(f"heuristic on other traffic, {'two' if p else 'one'}-pass: "
                      f"{cost * 100:+.1f}% per frame (target 3% or less): "
                      f"{'met' if cost <= 0.03 else 'MISSED'}")
        if "other, Lua heuristic, empty" in args.shapes and "other, no dissector" in args.shapes:
            for p in passes:
                cost = round_ratios("other, Lua heuristic, empty", "other, no dissector", p, sizes[-1]) - 1
                print(f"a Lua heuristic that declines at once, on other traffic, "
                      f"{'two' if p else 'one'}-pass: {cost * 100:+.1f}% per frame")
        for shape in args.shapes if len(sizes) > 1 else ():
            growth = per_frame(shape, True, sizes[-1]) / per_frame(shape, True, sizes[0])
            print(f"{shape}: per frame at {sizes[-1]:,} exchanges {growth:.2f} times that at "
                  f"{sizes[0]:,} (linear: 1.25 or less): {'met' if growth <= 1.25 else 'MISSED'}")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        sys.exit(f"dissector_bench: {e}")

#!/usr/bin/env python3
"""End-to-end benchmark of talvoW6Client on loopback.

Runs the same scripted command lines (a mix of every command, a few of them
rejected) through

  - the client against talvoW6Sim,
  - the minimal loop (talvo_minimal_loop: the same blocking exchange and
    nothing else, the limit) against the same simulator,
  - both against a server that only echoes (talvo_echo_server),

several runs of each, interleaved, and reports the median commands per
second, the CPU time per command and the peak memory (ru_maxrss). Then the
simulator's own rate with several minimal loops at once, the client's peak
memory for a short and a long run, and the time from start to the first
prompt with its peak memory, for the client, the minimal loop and the minimal
C client (talvo_minimal_client: a console client in plain C that makes the
client's system calls up to its first prompt and out again), the reference
for the client's start-up. Last, the latency that talvoW6Sim's proxy mode
(--upstream) adds to one round trip, side by side with socat and HAProxy
(tcp mode) relaying to the same echo server, against the direct round trip
(talvo_round_trip: one connection to each, blocks of round trips
interleaved round by round). And what the simulator's web console costs its
rate with several minimal loops at once, its event stream read at full
speed and its page shown in headless Chromium (bench/web_watcher.py).

Every run's exit status and output are checked (every sent command got its
reply); the script fails only on that. Targets are reported as met or
missed, never asserted.
"""

import argparse
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from talvo_support.ports import free_port  # noqa: E402

# One cycle of the scripted session: the camera is connected and acquiring,
# the operator mostly asks for counts and states, sets the interval and the
# lasers, and now and then types a command the client rejects.
CYCLE = [
    "c1", "a1", "fc", "tc", "n", "c", "i1500", "fc", "tc", "i",
    "l0", "fc", "tc", "c5", "n", "c", "fc", "s", "tc", "i999",
]
REJECTED = {"c5", "s", "i999"}

# The programs, by option, and where a build folder has them.
PROGRAMS = {
    "--client": "console/talvoW6Client",
    "--simulator": "simulator/talvoW6Sim",
    "--minimal-loop": "bench/talvo_minimal_loop",
    "--minimal-client": "bench/talvo_minimal_client",
    "--echo-server": "bench/talvo_echo_server",
    "--peak-memory": "bench/talvo_peak_memory",
    "--round-trip": "bench/talvo_round_trip",
}

# The relays the simulator's proxy mode is compared with, from the system, and
# where Debian puts them.
PEERS = {"--socat": "socat", "--haproxy": "haproxy"}
PEER_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])
# Exit status when a peer is not installed: the proxy comparison cannot run.
MISSING_PEER = 77

PROMPT = b":> "
# Growth of the peak memory between the short and the long run that still
# counts as not growing. The peak of the same run varies by up to about
# 100 KiB from one run to the next; a leak of 3 bytes per command would
# exceed this bound at 100,000 commands.
MEMORY_SLACK_KIB = 256
# Start-up targets against the minimal C client: time at most this many times
# its time, peak memory at most this much above its peak.
STARTUP_RATIO_TARGET = 1.2
STARTUP_MEMORY_TARGET_KIB = 1024


def command_lines(count):
    return [CYCLE[i % len(CYCLE)] for i in range(count)]


def sent_count(lines):
    return sum(1 for line in lines if line not in REJECTED)


class Failure(Exception):
    pass


class MissingPeer(Failure):
    pass


class Usage:
    """What talvo_peak_memory wrote about one program's run."""

    def __init__(self, path):
        with open(path) as f:
            maxrss, user, system = f.read().split()
        self.maxrss_kib = int(maxrss)
        self.cpu_seconds = float(user) + float(system)


class Result:
    def __init__(self, seconds, usage, commands):
        self.seconds = seconds
        self.rate = commands / seconds
        self.cpu_us = usage.cpu_seconds * 1e6 / commands
        self.maxrss_kib = usage.maxrss_kib


def wait_bounded(process, timeout, what):
    """Waits for a process started in a session of its own; after `timeout`
    seconds the whole session is killed. Returns the exit status."""
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        raise Failure(f"{what}: no end after {timeout:.0f} s")


def run_timeout(commands):
    return 60 + commands * 0.005


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


class Server:
    """talvoW6Sim or the echo server, listening on a free loopback port.
    With a usage file the server runs under talvo_peak_memory; with an
    errors file its standard error goes there."""

    def __init__(self, argv, name, usage_path=None, errors_path=None):
        self.name = name
        self.usage_path = usage_path
        with open(errors_path or os.devnull, "wb") as ferr:
            # Unbuffered, so that a line read leaves the next in the pipe,
            # where select() sees it.
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, bufsize=0,
                                            stderr=ferr if errors_path else None,
                                            start_new_session=True)
        line = self.next_line()
        match = re.search(r"127\.0\.0\.1:(\d+)", line)
        if not match:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            raise Failure(f"{name} did not say where it listens: {line!r}")
        self.port = match.group(1)
        self.maxrss_kib = None
        # The server itself: the launcher's child when there is a launcher.
        self.pid = self.process.pid
        if usage_path:
            with open(f"/proc/{self.pid}/task/{self.pid}/children") as f:
                self.pid = int(f.read().split()[0])

    def next_line(self, timeout=10):
        """The next line of its standard output ("" when none came in time)."""
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        return self.process.stdout.readline().decode(errors="replace") if ready else ""

    def cpu_seconds(self):
        """CPU time the server has used so far."""
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.process.returncode is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        status = wait_bounded(self.process, 10, self.name)
        self.process.stdout.close()
        if status not in (0, -signal.SIGTERM, 128 + signal.SIGTERM):
            raise Failure(f"{self.name}: exit status {status} after SIGTERM")
        if self.usage_path:
            self.maxrss_kib = Usage(self.usage_path).maxrss_kib


class Relay:
    """socat or HAProxy listening on a free loopback port. `argv_for(port)`
    gives the command line; a start that does not come to accept (its port
    taken meanwhile) is tried again on another port, 3 times at most. What
    it prints goes to a file in `workdir`."""

    def __init__(self, argv_for, name, workdir):
        self.name = name
        self.errors = os.path.join(workdir, f"{name}.err")
        for _ in range(3):
            self.port = str(free_port())
            with open(self.errors, "wb") as ferr:
                self.process = subprocess.Popen(argv_for(self.port), stdin=subprocess.DEVNULL,
                                                stdout=ferr, stderr=ferr, start_new_session=True)
            if self._accepting(5):
                return
            if self.process.poll() is None:
                os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        raise Failure(f"{name} did not come to listen: {read_text(self.errors).strip()!r}")

    def _accepting(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", int(self.port)), timeout=1):
                    pass
                # A port taken by another program meanwhile: ours has ended.
                time.sleep(0.05)
                return self.process.poll() is None
            except OSError:
                time.sleep(0.02)
        return False

    def stop(self):
        if self.process.returncode is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        status = wait_bounded(self.process, 10, self.name)
        if status not in (0, -signal.SIGTERM, 128 + signal.SIGTERM):
            raise Failure(f"{self.name}: exit status {status} after SIGTERM: "
                          f"{read_text(self.errors).strip()!r}")


class Bench:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.command_files = {}

    def commands_file(self, count):
        if count not in self.command_files:
            path = os.path.join(self.workdir, f"commands-{count}.txt")
            with open(path, "w") as f:
                f.write("".join(line + "\n" for line in command_lines(count)))
            self.command_files[count] = path
        return self.command_files[count]

    def program(self, kind, port):
        exe = {"client": self.args.client, "limit": self.args.minimal_loop,
               "c-client": self.args.minimal_client, **self.args.other_clients}[kind]
        return [exe, "127.0.0.1", port]

    def measured(self, argv, tag):
        """`argv` run under talvo_peak_memory, and where its usage goes."""
        usage = os.path.join(self.workdir, f"{tag}.usage")
        return [self.args.peak_memory, usage] + argv, usage

    def start(self, kind, port, count, tag):
        """Starts one session reading `count` scripted lines from a file."""
        out = os.path.join(self.workdir, f"{tag}.out")
        err = os.path.join(self.workdir, f"{tag}.err")
        argv, usage = self.measured(self.program(kind, port), tag)
        with open(self.commands_file(count), "rb") as fin, \
                open(out, "wb") as fout, open(err, "wb") as ferr:
            started = time.perf_counter()
            process = subprocess.Popen(argv, stdin=fin, stdout=fout, stderr=ferr,
                                       start_new_session=True)
        return started, process, out, err, usage

    def finish(self, kind, count, started, process, out, err, usage, tag):
        """Waits for a session; returns its seconds and a check of its run."""
        status = wait_bounded(process, run_timeout(count), tag)
        seconds = time.perf_counter() - started

        def check():
            check_session(kind, count, status, read_text(out), read_text(err), tag)
            os.remove(out)
            os.remove(err)
            return Usage(usage)

        return seconds, check

    def session(self, kind, port, count, tag):
        seconds, check = self.finish(kind, count, *self.start(kind, port, count, tag), tag)
        return Result(seconds, check(), count)

    def concurrent(self, server, clients, count, tag, others=None):
        """`clients` minimal loops at once; their total rate, their peak
        memory and the share of one core the server was busy. With a list
        as `others`, the share of one core that the rest of the machine
        (neither the server nor the loops) was busy is appended to it."""
        port = server.port
        cpu_before = server.cpu_seconds()
        machine_before = machine_busy_seconds()
        started = [self.start("limit", port, count, f"{tag}-{i}") for i in range(clients)]
        finished = [self.finish("limit", count, *s, f"{tag}-{i}") for i, s in enumerate(started)]
        # From the first start to the last end.
        seconds = max(s[0] + f[0] for s, f in zip(started, finished)) - started[0][0]
        server_seconds = server.cpu_seconds() - cpu_before
        machine_seconds = machine_busy_seconds() - machine_before
        busy = server_seconds / seconds
        usages = [check() for _, check in finished]
        if others is not None:
            loops = sum(u.cpu_seconds for u in usages)
            others.append(max(0.0, machine_seconds - server_seconds - loops) / seconds)
        return clients * count / seconds, max(u.maxrss_kib for u in usages), busy

    def startup_time(self, kind, port, tag):
        """Time from start to the first prompt, started straight from here."""
        start = time.perf_counter()
        process = subprocess.Popen(self.program(kind, port), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        seen = b""
        deadline = start + 10
        while PROMPT not in seen:
            ready, _, _ = select.select([process.stdout], [], [], max(0, deadline - time.perf_counter()))
            chunk = os.read(process.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                raise Failure(f"{tag}: no prompt; output {seen!r}")
            seen += chunk
        seconds = time.perf_counter() - start
        process.stdin.close()
        while os.read(process.stdout.fileno(), 4096):
            pass
        process.stdout.close()
        status = wait_bounded(process, 10, tag)
        if status != 0:
            raise Failure(f"{tag}: exit status {status}")
        return seconds

    def startup_memory(self, kind, port, tag):
        """Peak memory of a session that ends at its first prompt."""
        argv, usage = self.measured(self.program(kind, port), tag)
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            out, _ = process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            raise Failure(f"{tag}: no end after 10 s")
        if process.returncode != 0 or PROMPT not in out:
            raise Failure(f"{tag}: exit status {process.returncode}, output {out!r}")
        return Usage(usage).maxrss_kib


def check_session(kind, count, status, out, err, tag):
    """Every scripted line was read, every sent command got one reply."""
    lines = command_lines(count)
    sent = sent_count(lines)
    if kind == "limit":
        expected = f"minimal loop: {count} lines, {sent} sent, {sent} replies"
        if status != 0 or expected not in err:
            raise Failure(f"{tag}: status {status}, expected {expected!r}, got {err.strip()!r}")
        return
    counts = {
        "prompt": (out.count(":> "), count + 1),
        "waiting line": (out.count("waiting for reply...\n"), sent),
        "reply report": (out.count("Got Message this long: "), sent),
        "failure": (out.count("failed to") + out.count("Malformed"), 0),
        "closing line": (out.count("Client Connection Closed"), 1),
    }
    wrong = {k: v for k, v in counts.items() if v[0] != v[1]}
    if status != 0 or wrong:
        raise Failure(f"{tag}: status {status}, (seen, expected): {wrong}; stderr {err.strip()!r}")


def machine_busy_seconds():
    """CPU time the whole machine has been busy, every core together."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]  # idle and waiting for I/O
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def median(values):
    return statistics.median(values)


def spread(values, fmt):
    return f"{fmt.format(min(values))}..{fmt.format(max(values))}"


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores"


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def verdict(met):
    return "met" if met else "MISSED"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    build = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "build")
    parser.add_argument("--build", default=os.path.normpath(build),
                        help="build folder the programs are taken from (default: build/ "
                             "of this source tree)")
    for option, path in PROGRAMS.items():
        parser.add_argument(option, help=f"path of {os.path.basename(path)} "
                                         f"(default: BUILD/{path})")
    parser.add_argument("--commands", type=int, default=20000,
                        help="scripted command lines per run (default 20000)")
    parser.add_argument("--runs", type=int, default=9,
                        help="runs of each configuration, interleaved (default 9)")
    parser.add_argument("--concurrent", type=int, default=4,
                        help="minimal loops at once against the simulator (default 4)")
    parser.add_argument("--memory-commands", type=int, nargs=2, default=[1000, 100000],
                        metavar=("SHORT", "LONG"),
                        help="command lines of the two runs whose peak memory is compared")
    parser.add_argument("--memory-runs", type=int, default=3,
                        help="runs of each of the two, interleaved (default 3)")
    parser.add_argument("--startup-runs", type=int, default=21,
                        help="start-ups of each program, interleaved (default 21)")
    parser.add_argument("--startup-only", action="store_true",
                        help="measure only start-up and its peak memory")
    parser.add_argument("--startup-also", action="append", default=[], metavar="NAME=PATH",
                        help="another build of the client to start in the same rounds "
                             "(repeatable), to compare builds side by side")
    for option, name in PEERS.items():
        parser.add_argument(option, help=f"path of {name} (default: found on PATH, "
                                         "/usr/sbin or /sbin)")
    parser.add_argument("--proxy-rounds", type=int, default=40,
                        help="rounds of the proxy comparison (default 40)")
    parser.add_argument("--proxy-trips", type=int, default=1000,
                        help="round trips to each server per round (default 1000)")
    parser.add_argument("--proxy-block", type=int, default=1,
                        help="round trips in a row to one server before the next server's "
                             "turn (default 1)")
    parser.add_argument("--proxy-cpu", default="first",
                        help="the CPU that the proxy comparison's programs all run on: a "
                             "number, 'first' (default: the first this script may use) or "
                             "'any' (where the system places them)")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--proxy-only", action="store_true",
                       help="measure only the latency the proxy mode adds, beside socat "
                            "and HAProxy")
    which.add_argument("--no-proxy", action="store_true",
                       help="leave the proxy comparison out")
    which.add_argument("--web-only", action="store_true",
                       help="measure only what the simulator's web console costs its "
                            "throughput, watched at full speed")
    parser.add_argument("--no-web", action="store_true",
                        help="leave the web console's cost out")
    parser.add_argument("--web-watchers", default="events,browser",
                        help="who watches the web console, comma-separated: 'events' (a "
                             "reader of its event stream) and 'browser' (the page in "
                             "headless Chromium); default both")
    parser.add_argument("--watcher-python", default="/usr/bin/python3",
                        help="the interpreter of bench/web_watcher.py, which sees Debian's "
                             "python3-selenium (default /usr/bin/python3)")
    args = parser.parse_args()
    if args.startup_only and (args.proxy_only or args.web_only):
        parser.error("--startup-only excludes --proxy-only and --web-only")
    if args.web_only and args.no_web:
        parser.error("--web-only and --no-web exclude each other")
    args.web_watchers = [w for w in args.web_watchers.split(",") if w]
    if not set(args.web_watchers) <= {"events", "browser"}:
        parser.error("--web-watchers: expected 'events' and/or 'browser'")
    args.other_clients = {}
    for entry in args.startup_also:
        name, _, path = entry.partition("=")
        if not name or not os.access(path, os.X_OK) or name in ("client", "limit", "c-client"):
            parser.error(f"--startup-also {entry!r}: expected NAME=PATH of an executable")
        args.other_clients[name] = path
    for option, path in PROGRAMS.items():
        name = option[2:].replace("-", "_")
        if getattr(args, name) is None:
            setattr(args, name, os.path.join(args.build, path))
        if not os.access(getattr(args, name), os.X_OK):
            parser.error(f"{getattr(args, name)} is not an executable; build first "
                         "(cmake --preset default && cmake --build --preset default)")
    if args.commands < len(CYCLE) or args.runs < 1 or args.concurrent < 1 \
            or args.startup_runs < 1 or args.memory_runs < 1 or min(args.memory_commands) < 1 \
            or args.proxy_rounds < 1 or args.proxy_trips < 1 \
            or not 1 <= args.proxy_block <= args.proxy_trips:
        parser.error("counts must be positive, and --commands at least one cycle "
                     f"({len(CYCLE)} lines)")

    allowed = sorted(os.sched_getaffinity(0))
    if args.proxy_cpu == "first":
        args.proxy_cpu = allowed[0]
    elif args.proxy_cpu != "any":
        if not args.proxy_cpu.isdigit() or int(args.proxy_cpu) not in allowed:
            parser.error(f"--proxy-cpu {args.proxy_cpu}: expected one of {allowed}, "
                         "'first' or 'any'")
        args.proxy_cpu = int(args.proxy_cpu)
    with_proxy = args.proxy_only or not (args.no_proxy or args.startup_only or args.web_only)
    with_web = args.web_only or not (args.no_web or args.startup_only or args.proxy_only)
    if with_proxy:
        for option, name in PEERS.items():
            attr = option[2:]
            given = getattr(args, attr)
            if given and not os.access(given, os.X_OK):
                parser.error(f"{option} {given}: not an executable")
            found = given or shutil.which(name, path=PEER_PATH)
            if not found:
                raise MissingPeer(f"{name} not found: the proxy comparison needs it "
                                  "(scripts/install-deps.sh test installs it; "
                                  "--no-proxy leaves the comparison out)")
            setattr(args, attr, found)

    load_before = load()
    throughput = memory = startup = proxy = sim = web = None
    with tempfile.TemporaryDirectory(prefix="talvo-bench-") as workdir:
        bench = Bench(args, workdir)
        if not (args.proxy_only or args.web_only):
            sim_argv, sim_usage = bench.measured([args.simulator, "--listen", "127.0.0.1:0"],
                                                 "sim")
            sim = Server(sim_argv, "talvoW6Sim", sim_usage)
            echo = None
            try:
                if not args.startup_only:
                    echo = Server([args.echo_server], "talvo_echo_server")
                    throughput = measure_throughput(bench, sim, echo)
                    memory = measure_memory_growth(bench, sim)
                startup = measure_startup(bench, sim)
            finally:
                if echo:
                    echo.stop()
                sim.stop()
        if with_proxy:
            proxy = measure_proxy(args, workdir)
        if with_web:
            web = measure_web(bench)

    print(f"{time.strftime('%Y-%m-%d %H:%M')}; machine: {machine()}; "
          f"load average {load_before} before, {load()} after")
    if throughput:
        report_throughput(args, *throughput)
        report_memory_growth(args, memory)
    if startup:
        report_startup(args, *startup)
        print(f"talvoW6Sim peak memory over the whole benchmark: {sim.maxrss_kib} KiB")
    if proxy:
        report_proxy(args, proxy)
    if web:
        report_web(args, web)
    return 0


NAMES = {"client": "talvoW6Client", "limit": "minimal loop (limit)",
         "c-client": "minimal C client"}


def measure_throughput(bench, sim, echo):
    args = bench.args
    n = args.commands
    configs = [
        ("client", "simulator", sim.port),
        ("limit", "simulator", sim.port),
        ("client", "echo", echo.port),
        ("limit", "echo", echo.port),
    ]
    results = {(kind, server): [] for kind, server, _ in configs}
    together = []
    together_rss = []
    together_busy = []
    for run in range(args.runs):
        # Each run starts with another configuration, so that none always
        # runs first or last.
        order = configs[run % len(configs):] + configs[:run % len(configs)]
        for kind, server, port in order:
            results[(kind, server)].append(bench.session(kind, port, n, f"{kind}-{server}-{run}"))
        rate, rss, busy = bench.concurrent(sim, args.concurrent, n, f"together-{run}")
        together.append(rate)
        together_rss.append(rss)
        together_busy.append(busy)
    return configs, results, together, together_rss, together_busy


def measure_memory_growth(bench, sim):
    short, long_ = bench.args.memory_commands
    memory = {short: [], long_: []}
    for run in range(bench.args.memory_runs):
        for count in (short, long_):
            memory[count].append(bench.session("client", sim.port, count,
                                               f"memory-{count}-{run}").maxrss_kib)
    return memory


def measure_startup(bench, sim):
    """Start-up time and peak memory of each program, interleaved round by
    round, each round in another order; and the launcher's own floor."""
    kinds = ["client", "c-client", "limit", *bench.args.other_clients]
    times = {kind: [] for kind in kinds}
    rss = {kind: [] for kind in kinds}
    for run in range(bench.args.startup_runs):
        order = kinds[run % len(kinds):] + kinds[:run % len(kinds)]
        for kind in order:
            tag = f"startup-{kind}-{run}"
            times[kind].append(bench.startup_time(kind, sim.port, tag))
            rss[kind].append(bench.startup_memory(kind, sim.port, tag))
    # What the launcher itself makes every measured program show at least.
    floor_argv, floor_usage = bench.measured(["true"], "floor")
    if subprocess.run(floor_argv, timeout=10).returncode != 0:
        raise Failure("talvo_peak_memory cannot run true")
    return times, rss, Usage(floor_usage).maxrss_kib


class Watcher:
    """bench/web_watcher.py watching the web console at `url` until stop()."""

    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web_watcher.py")

    def __init__(self, python, kind, url):
        self.kind = kind
        self.process = subprocess.Popen([python, self.SCRIPT, kind, url],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        start_new_session=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 60)
        line = self.process.stdout.readline().decode(errors="replace") if ready else ""
        if line.strip() != "ready":
            self.process.kill()
            self.process.wait()
            raise Failure(f"web watcher ({kind}) did not come to watch: {line!r}")

    def stop(self):
        """Ends the watch; returns the line saying what it saw."""
        try:
            out, _ = self.process.communicate(b"", timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            raise Failure(f"web watcher ({self.kind}): no end after 60 s")
        if self.process.returncode != 0:
            raise Failure(f"web watcher ({self.kind}): exit status {self.process.returncode}")
        return out.decode(errors="replace").strip()


WEB_CONFIGS = {
    "none": "no web console",
    "idle": "web console, nobody watching",
    "events": "web console, event stream read",
    "browser": "web console, page in Chromium",
}


def measure_web(bench):
    """The simulator's rate with several minimal loops at once, without the
    web console and with it, nobody watching and watched at full speed,
    each round in another order; and the simulator's CPU per command."""
    args = bench.args
    configs = ["none", "idle", *args.web_watchers]
    plain = Server([args.simulator, "--listen", "127.0.0.1:0"], "talvoW6Sim")
    web = None
    try:
        web = Server([args.simulator, "--listen", "127.0.0.1:0", "--web", "127.0.0.1:0"],
                     "talvoW6Sim --web")
        match = re.search(r"web console on (http://\S+)", web.next_line())
        if not match:
            raise Failure("talvoW6Sim --web did not say where its console is")
        url = match.group(1)
        rates = {c: [] for c in configs}
        cpu_us = {c: [] for c in configs}
        others = {c: [] for c in configs}
        seen = {c: [] for c in configs}
        for run in range(args.runs):
            order = configs[run % len(configs):] + configs[:run % len(configs)]
            for config in order:
                watcher = None
                if config in ("events", "browser"):
                    watcher = Watcher(args.watcher_python, config, url)
                server = plain if config == "none" else web
                rate, _, busy = bench.concurrent(server, args.concurrent, args.commands,
                                                 f"web-{config}-{run}", others[config])
                if watcher:
                    seen[config].append(watcher.stop())
                rates[config].append(rate)
                cpu_us[config].append(busy / rate * 1e6)
        return configs, rates, cpu_us, others, seen
    finally:
        if web:
            web.stop()
        plain.stop()


def report_web(args, web):
    configs, rates, cpu_us, others, seen = web
    print(f"The web console's cost: {args.concurrent} minimal loops at once through the "
          f"simulator, {args.commands} commands each, {args.runs} rounds; median (range)")
    print(f"{'':32} {'commands/s':>24} {'of no console':>14} {'sim CPU us/cmd':>15} "
          f"{'rest of machine':>16}")
    for config in configs:
        ratios = [r / base for r, base in zip(rates[config], rates["none"])]
        print(f"{WEB_CONFIGS[config]:32} {median(rates[config]):8.0f} "
              f"({spread(rates[config], '{:.0f}'):>13}) {median(ratios):14.3f} "
              f"{median(cpu_us[config]):15.2f} {median(others[config]) * 100:13.0f} %")
    print("(sim CPU: the simulator's own time per command; rest of machine: the share of one "
          "core busy with neither the simulator nor the loops, the watcher's)")
    for config in configs:
        if seen[config]:
            print(f"  {WEB_CONFIGS[config]}, last round: {seen[config][-1]}")
    for config in configs[1:]:
        ratios = [r / base for r, base in zip(rates[config], rates["none"])]
        ratio_line(f"{WEB_CONFIGS[config]} over no web console, commands/s", ratios,
                   f"; target at least 0.95: {verdict(median(ratios) >= 0.95)}")
    print()


def ratio_line(text, values, target=""):
    print(f"{text}: {median(values):.3f} ({spread(values, '{:.3f}')}){target}")


def report_throughput(args, configs, results, together, together_rss, together_busy):
    n = args.commands
    print(f"{n} commands per run ({sent_count(command_lines(n))} sent, the rest rejected), "
          f"{args.runs} runs of each, interleaved; median (range)")
    print()
    print(f"{'':36} {'commands/s':>24} {'CPU us/cmd':>11} {'peak KiB':>9}")
    for kind, server, _ in configs:
        rs = results[(kind, server)]
        rates = [r.rate for r in rs]
        print(f"{NAMES[kind] + ' -> ' + server:36} "
              f"{median(rates):8.0f} ({spread(rates, '{:.0f}'):>13}) "
              f"{median([r.cpu_us for r in rs]):11.1f} "
              f"{max(r.maxrss_kib for r in rs):9d}")
    print(f"{str(args.concurrent) + ' minimal loops -> simulator, total':36} "
          f"{median(together):8.0f} ({spread(together, '{:.0f}'):>13}) "
          f"{'':11} {max(together_rss):9d}")
    print(f"talvoW6Sim busy with {args.concurrent} minimal loops: "
          f"{median(together_busy) * 100:.0f}% of one core "
          f"({spread([b * 100 for b in together_busy], '{:.0f}')}%)")
    print()

    def ratios(a, b):
        """Each round's rate of `a` over the same round's rate of `b`: runs
        close in time share the machine's load, which their ratio cancels."""
        return [x.rate / y.rate for x, y in zip(results[a], results[b])]

    client_limit = ratios(("client", "simulator"), ("limit", "simulator"))
    print("ratios: median of the rounds' ratios (range)")
    ratio_line("client / limit against the simulator", client_limit,
               f"; target 0.95 or better: {verdict(median(client_limit) >= 0.95)}")
    ratio_line("client / limit against the echo server",
               ratios(("client", "echo"), ("limit", "echo")))
    sim_echo = ratios(("client", "simulator"), ("client", "echo"))
    ratio_line("client against the simulator / against the echo server", sim_echo,
               f"; target within 5%: {verdict(abs(1 - median(sim_echo)) <= 0.05)}")
    ratio_line("limit against the simulator / against the echo server",
               ratios(("limit", "simulator"), ("limit", "echo")))


def report_memory_growth(args, memory):
    short, long_ = args.memory_commands
    peak = {count: median(values) for count, values in memory.items()}
    growth = peak[long_] - peak[short]
    print(f"client peak memory, median of {args.memory_runs} runs: {peak[short]:.0f} KiB at "
          f"{short} commands, {peak[long_]:.0f} KiB at {long_} commands, growth {growth:+.0f} KiB "
          f"(target no growth, within {MEMORY_SLACK_KIB} KiB: "
          f"{verdict(growth <= MEMORY_SLACK_KIB)})")


def report_startup(args, times, rss, floor):
    print()
    print(f"start-up to the first prompt, {args.startup_runs} runs of each, interleaved; "
          "median (range)")
    def paired(kind):
        """Each round's time of `kind` over the same round's C client time."""
        return [c / m for c, m in zip(times[kind], times["c-client"])]

    for kind in times:
        ms = [t * 1e3 for t in times[kind]]
        print(f"  {NAMES.get(kind, kind):22} {median(ms):6.2f} ms ({spread(ms, '{:.2f}'):>11}), "
              f"x{median(paired(kind)):.2f} of the C client's, "
              f"peak {median(rss[kind]):6.0f} KiB ({spread(rss[kind], '{:.0f}')})")
    paired = paired("client")
    ratio_line("client / minimal C client, start-up time", paired,
               f"; target {STARTUP_RATIO_TARGET} or less: "
               f"{verdict(median(paired) <= STARTUP_RATIO_TARGET)}")
    above = median(rss["client"]) - median(rss["c-client"])
    print(f"client peak memory above the minimal C client's: {above:+.0f} KiB; target "
          f"{STARTUP_MEMORY_TARGET_KIB} KiB or less: "
          f"{verdict(above <= STARTUP_MEMORY_TARGET_KIB)}")
    print(f"(peak memory is measured through talvo_peak_memory; `true` measures {floor} KiB "
          "through it)")

# The servers of the proxy comparison, in talvo_round_trip's order: the echo
# server straight, then the three relays in front of it.
PROXY_TARGETS = ["direct", "talvoW6Sim", "socat", "HAProxy"]
PROXY_NAMES = {
    "direct": "echo server, direct",
    "talvoW6Sim": "talvoW6Sim --upstream",
    "socat": "socat",
    "HAProxy": "HAProxy, tcp mode",
}
PROXY_PEERS = ["socat", "HAProxy"]
QUANTILES = ["p50", "p90", "p99", "max"]


def haproxy_config(workdir, port, upstream):
    """HAProxy relaying TCP from the loopback port to the echo server: one
    thread, as the simulator has, no logging, as the others have none."""
    path = os.path.join(workdir, "haproxy.cfg")
    with open(path, "w") as f:
        f.write(f"""global
    nbthread 1

defaults
    mode tcp
    timeout connect 10s
    timeout client 1m
    timeout server 1m

frontend relay
    bind 127.0.0.1:{port}
    default_backend echo

backend echo
    server echo 127.0.0.1:{upstream}
""")
    return path


def measure_proxy(args, workdir):
    """Round trips to the echo server, straight and through each relay, from
    one talvo_round_trip run; returns {target: [{quantile: ns} per round]}.

    Every program of it runs on one CPU unless --proxy-cpu any: on a virtual
    machine, waking a process on another CPU can cost several times a whole
    loopback round trip, and where the system places each process changes
    from moment to moment, so that one relay, or the direct path, would pay
    it for a while and another not."""
    allowed = os.sched_getaffinity(0)
    servers = []
    try:
        if args.proxy_cpu != "any":
            # Inherited by every program started from here on.
            os.sched_setaffinity(0, {args.proxy_cpu})
        echo = Server([args.echo_server], "talvo_echo_server")
        servers.append(echo)
        upstream = f"127.0.0.1:{echo.port}"
        sim = Server([args.simulator, "--listen", "127.0.0.1:0", "--upstream", upstream],
                     "talvoW6Sim --upstream", errors_path=os.path.join(workdir, "sim.err"))
        servers.append(sim)
        # Nagle's delay off on both sides, as the simulator and HAProxy have it.
        socat = Relay(lambda port: [args.socat, f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,"
                                    "fork,nodelay", f"TCP:{upstream},nodelay"], "socat", workdir)
        servers.append(socat)
        haproxy = Relay(lambda port: [args.haproxy, "-db", "-f",
                                      haproxy_config(workdir, port, echo.port)], "haproxy", workdir)
        servers.append(haproxy)

        ports = [echo.port, sim.port, socat.port, haproxy.port]
        argv = [args.round_trip, str(args.proxy_rounds), str(args.proxy_trips),
                str(args.proxy_block)] + \
            [f"127.0.0.1:{port}" for port in ports]
        # At most 1 ms a round trip, ten times what a slow run takes.
        timeout = 30 + args.proxy_rounds * (args.proxy_trips + 100) * len(ports) * 0.001
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            raise Failure(f"talvo_round_trip: no end after {timeout:.0f} s")
        if process.returncode != 0:
            raise Failure(f"talvo_round_trip: exit status {process.returncode}: "
                          f"{err.decode(errors='replace').strip()!r}")
    finally:
        os.sched_setaffinity(0, allowed)
        for server in reversed(servers):
            server.stop()

    rounds = {target: [None] * args.proxy_rounds for target in PROXY_TARGETS}
    for line in out.decode().splitlines():
        words = line.split()
        values = dict(zip(words[4::2], map(int, words[5::2])))
        rounds[PROXY_TARGETS[int(words[3])]][int(words[1])] = values
    if any(None in values for values in rounds.values()):
        raise Failure(f"talvo_round_trip: a round is missing from its output {out!r}")
    return rounds


def report_proxy(args, rounds):
    def added(target, q):
        """Each round's quantile of `target` less the same round's direct one."""
        return [(p[q] - d[q]) / 1e3 for p, d in zip(rounds[target], rounds["direct"])]

    print()
    print(f"latency a relay adds to one round trip: {args.proxy_rounds} rounds of "
          f"{args.proxy_trips} round trips to each server, {args.proxy_block} in a row, "
          "interleaved, "
          + ("on any CPU" if args.proxy_cpu == "any" else f"all on CPU {args.proxy_cpu}")
          + "; per round the relay's quantile less the direct one; median of the rounds "
          "(range), us")
    print(f"  {'':24} {'round trip p50':>14} {'added p50':>20} {'added p99':>22}")
    for target in PROXY_TARGETS:
        p50 = [r["p50"] / 1e3 for r in rounds[target]]
        line = f"  {PROXY_NAMES[target]:24} {median(p50):14.1f}"
        if target != "direct":
            for q, width in (("p50", 20), ("p99", 22)):
                values = added(target, q)
                text = f"{median(values):.1f} ({spread(values, '{:.1f}')})"
                line += f" {text:>{width}}"
        print(line)
    best = min(PROXY_PEERS, key=lambda peer: median(added(peer, "p50")))
    for q in ("p50", "p99"):
        ratios = [s / b for s, b in zip(added("talvoW6Sim", q), added(best, q)) if b > 0]
        dropped = args.proxy_rounds - len(ratios)
        note = f"; {dropped} rounds left out, the peer adding nothing in them" if dropped else ""
        if not ratios:
            print(f"talvoW6Sim / {best}, added {q}: no round where {best} added time")
            continue
        target = (f"; target 1.00 or less: {verdict(median(ratios) <= 1.0)}"
                  if q == "p50" else "")
        ratio_line(f"talvoW6Sim / {best} (the better peer), added {q}, median of the "
                   f"rounds' ratios", ratios, target + note)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except MissingPeer as missing:
        print(f"e2e_bench: {missing}", file=sys.stderr)
        sys.exit(MISSING_PEER)
    except Failure as failure:
        print(f"e2e_bench: {failure}", file=sys.stderr)
        sys.exit(1)

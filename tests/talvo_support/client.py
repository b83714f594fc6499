"""The console client as a process: run to its end with its input given at
once, or driven line by line as an operator would; and what it prints that
never changes (the prompt, the help, the closing line).
"""

import os
import re
import select
import subprocess
import time

from .programs import CLIENT, CLIENT_PLATFORM

RUN_TIMEOUT = 60  # seconds: the bound on a run of the client to its end
SESSION_WAIT = 20.0  # seconds: the bound on each wait of a session driven line by line

PROMPT = ":> "
# The line the client ends with before it waits for a key.
CLOSING_LINE = "Client Connection Closed, Press Any Key to Exit..."
CLOSING = CLOSING_LINE + "\n"
SELF = "processTalvoMessage(): "
HELP = (
    "COMMANDS\n"
    "--------------------------------------\t\n"
    "n\t\t- Send NONE message to test comms\t\n"
    "c[0,1] - Tell System to Connect\t\t\n"
    "a[0,1] - start acquisition\t\t\t\t\n"
    "l[0,1] - turn off/on lasers            \n"
    "i[X]   - set interval to X milliseconds\n"
    "tc     - retrieve trigger count\t\t\n"
    "fc     - retrieve frame count\t\t\t\n"
    "s - Get all status\t\t\t\t\t\t\n"
    "x - Exit program\t\t\t\t\t\t\n"
    "--------------------------------------\t\n"
)
USAGE = (
    "talvoW6Client.exe [serverip] [serverport]\t\t\t\t\t\n"
    "-------------------------------------------\t\t\t\t\n"
    "This client code does single message interaction with\t\t\n"
    "the tcp server running autonomous acquisition code for a\t\n"
    "Talvo W6 camera.\t\t\t\t\t\t\t\t\t\t\t\n"
)


def run_client(args, stdin=b""):
    """Runs the client to its end; returns (exit status, standard output)."""
    done = subprocess.run(CLIENT + [str(a) for a in args], input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    out = done.stdout.decode("latin-1")
    if CLIENT_PLATFORM == "windows":
        # Text-mode output ends every line with a carriage return and line feed.
        bare = re.search(r"(?<!\r)\n", out)
        assert bare is None, f"line feed without carriage return in {out!r}"
        out = out.replace("\r\n", "\n")
    return done.returncode, out


def exchange(announcement, *report):
    """What the client prints for a request it sends: what it sends, that it
    waits, then `report`, what it made of the reply."""
    return f"Sending Message {announcement}\nwaiting for reply...\n" + "".join(report)


class Session:
    """Drives the client line by line through pipes, as an operator would."""

    def __init__(self, host, port):
        self.process = subprocess.Popen(CLIENT + [host, str(port)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        self.pending = b""
        self.until_prompt()

    def until_prompt(self):
        deadline = time.monotonic() + SESSION_WAIT
        while PROMPT.encode() not in self.pending:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"no prompt after {self.pending!r}")
            ready, _, _ = select.select([self.process.stdout], [], [], remaining)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    raise EOFError(f"client ended after {self.pending!r}")
                self.pending += chunk
        text, _, self.pending = self.pending.partition(PROMPT.encode())
        return text.decode("latin-1").replace("\r\n", "\n")

    def command(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        return self.until_prompt()

    def count(self, line):
        out = self.command(line)
        match = re.search(r"// Count is at (-?\d+)\.\n$", out)
        if match is None:
            raise AssertionError(f"no count in {out!r}")
        return int(match.group(1))

    def finish(self):
        out, _ = self.process.communicate(b"x\n", timeout=SESSION_WAIT)
        text = (self.pending + out).decode("latin-1").replace("\r\n", "\n")
        return self.process.returncode, text

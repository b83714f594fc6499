"""The client in a real terminal: a pane of a private tmux server.

A small shell script runs in the pane: it records the terminal's settings
(`stty -g`), starts the client, and when the client has ended records its exit
status and the settings again. A test types into the pane and reads the
screen back.
"""

import os
import shutil
import subprocess
import tempfile
import time

from .programs import CLIENT

WAIT = 20  # seconds: the longest any one thing on the screen may take
# Run from inside another tmux session too, the private server stays separate.
TMUX_ENVIRONMENT = {name: value for name, value in os.environ.items() if name != "TMUX"}

RUN_SCRIPT = """\
cd "$(dirname "$0")"
trap : INT
stty -g > before
sh -c 'echo $$ > pid; exec "$@"' client "$@"
status=$?
stty -g > after
echo $status > status.part && mv status.part status
"""


class Pane:
    """The client running in a tmux pane, with what the run script recorded."""

    def __init__(self, test, args, wait=WAIT, command=None):
        self.test = test
        self.wait = wait
        self.dir = tempfile.mkdtemp(prefix="talvo-terminal-")
        self.tmux = ["tmux", "-S", os.path.join(self.dir, "tmux.socket"), "-f", "/dev/null"]
        script = os.path.join(self.dir, "run.sh")
        with open(script, "w") as f:
            f.write(RUN_SCRIPT)
        self.run("new-session", "-d", "-x", "120", "-y", "50", "-s", "client",
                 "sh", script, *(command or CLIENT), *[str(a) for a in args],
                 ";", "set-option", "-t", "client", "remain-on-exit", "on")

    def close(self):
        subprocess.run(self.tmux + ["kill-server"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=TMUX_ENVIRONMENT, timeout=WAIT)
        shutil.rmtree(self.dir, ignore_errors=True)

    def run(self, *args):
        return subprocess.run(self.tmux + list(args), check=True, stdout=subprocess.PIPE,
                              env=TMUX_ENVIRONMENT, timeout=WAIT).stdout.decode()

    def keys(self, *keys):
        self.run("send-keys", "-t", "client", *keys)

    def type(self, text):
        self.run("send-keys", "-t", "client", "-l", text)

    def lines(self):
        """Every line the pane has shown, without trailing blank lines and
        without the line that tmux adds when the run script has ended."""
        text = self.run("capture-pane", "-p", "-J", "-S", "-", "-t", "client")
        lines = [line.rstrip() for line in text.split("\n")
                 if not line.startswith("Pane is dead")]
        while lines and not lines[-1]:
            lines.pop()
        return lines

    def recorded(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read().strip()
        except FileNotFoundError:
            return None

    def until(self, what, check):
        deadline = time.monotonic() + self.wait
        while not (result := check()):
            if time.monotonic() > deadline:
                self.test.fail(f"no {what} within {self.wait} s; the pane shows:\n"
                               + "\n".join(self.lines()))
            time.sleep(0.05)
        return result

    def until_last_line(self, expected):
        self.until(f"last line {expected!r}", lambda: (self.lines() or [""])[-1] == expected)

    def prompts(self):
        return [line for line in self.lines() if line.startswith(":>")]

    def command(self, text):
        """Enters `text` and waits until the next prompt is shown."""
        count = len(self.prompts())
        self.type(text)
        self.keys("Enter")
        self.until("next prompt", lambda: len(self.prompts()) == count + 1
                   and self.lines()[-1] == ":>")

    def exit_status(self):
        """The client's exit status, once the run script has recorded it."""
        return int(self.until("exit status", lambda: self.recorded("status")))

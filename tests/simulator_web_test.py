#!/usr/bin/env python3
"""The simulator's web console as a process: its start-up line and token,
the token's checks on the API, its option's errors, and the mode it shows
in front of a real server and replaying a recording. The page itself is
the browser suite's.

Settings (environment): TALVO_SIM and TALVO_SIM_PLATFORM (see
talvo_support/programs.py). Every wait is bounded.
"""

import json
import os
import socket
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

from talvo_support.programs import SIM
from talvo_support.simulator import WAIT, SimulatorTestCase, ask
from talvo_support.web import OPENER, WebConsole
from talvo_support.wire import IMAGECOUNT, message

RECORDING = """talvoW6Sim listening on 127.0.0.1:2020
2024-05-01T09:30:05.100Z 127.0.0.1:50412 open
2024-05-01T09:30:05.200Z 127.0.0.1:50412 in  {count} | TALVO_MESSAGE_IMAGECOUNT set=0 no value
2024-05-01T09:30:05.800Z 127.0.0.1:50412 out {reply} | TALVO_MESSAGE_IMAGECOUNT set=1 value=31337
2024-05-01T09:30:07.000Z 127.0.0.1:50412 close peer closed
""".format(count=message(IMAGECOUNT).hex(" ").upper(),
           reply=message(IMAGECOUNT, 31337).hex(" ").upper())


def get(url, headers=None):
    """(status, body as text) of a GET with these headers alone."""
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with OPENER.open(request, timeout=WAIT) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


class WebTestCase(SimulatorTestCase):
    def start_web(self, *args, web="127.0.0.1:0"):
        """A simulator with the web console, as its line names it in `web`."""
        sim = self.start("--web", web, *args)
        sim.web = WebConsole(sim.next_line())
        return sim


class WebConsoleProcessTest(WebTestCase):
    def test_the_line_follows_the_control_line_with_a_fresh_token_each_run(self):
        sim = self.start("--control", "127.0.0.1:0", "--web", "127.0.0.1:0")
        self.assertRegex(sim.next_line(), r"^talvoW6Sim control on 127\.0\.0\.1:\d+$")
        first = WebConsole(sim.next_line())
        self.assertRegex(first.host, r"^127\.0\.0\.1:\d+$")
        self.assertEqual(first.state()["mode"], {"kind": "model"})
        second = self.start_web()
        self.assertNotEqual(first.token, second.web.token)

    def test_an_ipv6_address_goes_in_brackets(self):
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback here")
        sim = self.start_web(web="[::1]:0")
        self.assertRegex(sim.web.host, r"^\[::1\]:\d+$")
        self.assertEqual(sim.web.state()["mode"], {"kind": "model"})

    def test_the_api_needs_the_token(self):
        sim = self.start_web()
        url = f"http://{sim.web.host}/api/state"
        token = sim.web.token
        wrong = "0" * 32 if token != "0" * 32 else "1" * 32
        cases = [
            ("query", url + "?token=" + token, {}, 200),
            ("bearer", url, {"Authorization": "Bearer " + token}, 200),
            ("none", url, {}, 403),
            ("wrong query", url + "?token=" + wrong, {}, 403),
            ("wrong bearer", url, {"Authorization": "Bearer " + wrong}, 403),
        ]
        for name, address, headers, expected in cases:
            with self.subTest(name):
                status, body = get(address, headers)
                self.assertEqual(status, expected, body)
                if expected == 200:
                    self.assertEqual(json.loads(body)["device"]["camera"], 0)
                else:
                    self.assertIn("talvoW6Sim web console on http://", body)

    def test_a_bad_address_is_a_usage_error_and_a_port_in_use_a_runtime_error(self):
        for address in ("localhost:8080", "127.0.0.1", "127.0.0.1:65536"):
            with self.subTest(address):
                result = subprocess.run(SIM + ["--listen", "127.0.0.1:0", "--web", address],
                                        capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(f"bad --web '{address}'", result.stderr)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            result = subprocess.run(
                SIM + ["--listen", "127.0.0.1:0", "--web", f"127.0.0.1:{port}"],
                capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("talvoW6Sim: ", result.stderr)
        self.assertNotIn("web console on", result.stdout)


class WebConsoleModeTest(WebTestCase):
    def test_in_front_of_a_real_server_the_mode_names_it(self):
        with socket.socket() as server:
            server.bind(("127.0.0.1", 0))
            server.listen(1)
            upstream = "127.0.0.1:%d" % server.getsockname()[1]
            sim = self.start_web("--upstream", upstream)
            state = sim.web.state()
        self.assertEqual(state["mode"], {"kind": "proxy", "upstream": upstream})
        self.assertIsNone(state["device"])

    def test_replaying_the_mode_names_the_file_and_counts_matches_and_misses(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "session.log")
            with open(path, "w", newline="\n") as f:
                f.write(RECORDING)
            sim = self.start_web("--replay", path, "--replay-miss", "model")
            self.assertEqual(sim.web.state()["mode"],
                             {"kind": "replay", "file": path, "matched": 0, "missed": 0})
            sock = self.client(sim)
            self.assertEqual(ask(sock, IMAGECOUNT), 31337)
            self.assertEqual(ask(sock, IMAGECOUNT), 31337)
            ask(sock, IMAGECOUNT, 5)  # not recorded: the model answers
            self.assertEqual(sim.web.state()["mode"],
                             {"kind": "replay", "file": path, "matched": 2, "missed": 1})
            sim.close()


if __name__ == "__main__":
    unittest.main()

"""The simulator's web console from outside a browser: the address its
start-up line prints, and its API called with the token as a bearer.
"""

import json
import re
import urllib.error
import urllib.request

from .simulator import WAIT
WEB_LINE = re.compile(
    r"talvoW6Sim web console on (http://(?P<host>[^/]+)/)\?token=(?P<token>[0-9a-f]{32})")
# Straight to loopback, whatever proxy the environment names.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class WebConsole:
    """The console as the simulator's start-up line names it."""

    def __init__(self, line):
        match = WEB_LINE.fullmatch(line)
        if match is None:
            raise AssertionError(f"not the web console's line: {line!r}")
        self.printed = line.rsplit(" ", 1)[1]  # the address a person opens
        self.base = match.group(1)
        self.host = match.group("host")
        self.token = match.group("token")

    def request(self, path, body=None):
        """(status, body as text) of a request with the token as a bearer."""
        request = urllib.request.Request(
            self.base.rstrip("/") + path, data=None if body is None else body.encode(),
            headers={"Authorization": f"Bearer {self.token}"})
        try:
            with OPENER.open(request, timeout=WAIT) as response:
                return response.status, response.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    def state(self):
        status, body = self.request("/api/state")
        if status != 200:
            raise AssertionError(f"GET /api/state answered {status}: {body!r}")
        return json.loads(body)

    def command(self, line):
        status, body = self.request("/api/command", line)
        if status != 200:
            raise AssertionError(f"POST /api/command answered {status}: {body!r}")
        return json.loads(body)

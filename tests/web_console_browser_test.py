#!/usr/bin/python3
"""The simulator's web console in headless Chromium: the page follows a real
client's session, its buttons change the device, the faults and the cable,
and a page from another origin can neither read nor change anything.

Settings (environment): TALVO_SIM, TALVO_CLIENT (see
talvo_support/programs.py) and TALVO_SCREENSHOT_DIR, where the screenshot of
a session goes (a temporary folder without it). Runs under Debian's
/usr/bin/python3, which sees python3-selenium. Every wait is bounded.
"""

import http.server
import json
import os
import re
import tempfile
import threading
import time
import unittest

from selenium.webdriver.support.ui import Select

from talvo_support.browser import Browser
from talvo_support.client import Session
from talvo_support.ports import free_port
from talvo_support.simulator import WAIT, SimulatorTestCase
from talvo_support.web import WebConsole
from talvo_support.wire import IMAGECOUNT, NONE, message, read_message

FOLLOW = 1.0  # seconds: how soon the page shows what a client did
MALFORMED = "ERROR, Malformed message received."
# What the client prints when the server closed its connection under it.
LOST = "failed to receive."


class WebConsoleTestCase(SimulatorTestCase):
    def start_console(self, *args):
        """A simulator with a web console on loopback, and a browser."""
        sim = self.start("--web", "127.0.0.1:0", *args)
        console = WebConsole(sim.wait_for_line(r"^talvoW6Sim web console on "))
        browser = Browser()
        self.addCleanup(browser.close)
        return sim, console, browser

    def open_page(self, browser, console):
        """Opens the printed address; the token then lives in the cookie."""
        browser.open(console.printed)
        # The token left the address bar for the cookie.
        browser.wait_until(lambda: browser.driver.current_url == console.base,
                           message=f"still at {browser.driver.current_url}")
        browser.wait_until(lambda: browser.field("interval_ms") == "1000",
                           message="the device fields did not show")

    def session(self, sim):
        session = Session("127.0.0.1", sim.port())

        def end():
            if session.process.poll() is None:
                session.process.kill()
            session.process.communicate(timeout=WAIT)

        self.addCleanup(end)
        return session


def traffic_rows(browser):
    """(peer, event, decoded) of each row of the traffic table."""
    # One script for the whole table: a request per cell takes seconds.
    return [tuple(row) for row in browser.driver.execute_script(
        "return Array.from(document.querySelectorAll('#traffic-table tbody tr'),"
        "                  (row) => Array.from(row.cells).slice(1).map((c) => c.textContent));")]


class PageFollowsSessionTest(WebConsoleTestCase):
    def test_client_session_faults_and_cable(self):
        # The device clock 100 times faster: counts that rise on the chart.
        sim, console, browser = self.start_console("--speed", "100")
        self.open_page(browser, console)
        for name, value in (("camera", "0"), ("acquiring", "0"), ("lasers", "0"),
                            ("interval_ms", "1000"), ("frame_count", "0"),
                            ("trigger_count", "0")):
            with self.subTest(field=name):
                self.assertEqual(browser.field(name), value)

        # The page's own controls change the device.
        browser.find('[aria-label="Turn on lasers"]').click()
        browser.find('input[aria-labelledby="label-interval_ms"]').send_keys("2500\n")
        browser.wait_until(lambda: (browser.field("lasers"), browser.field("interval_ms"))
                           == ("1", "2500"), message="the page's controls changed nothing")
        device = console.state()["device"]
        self.assertEqual((device["lasers"], device["interval_ms"]), (1, 2500))

        # A client's requests show in the fields and the traffic within a second.
        client = self.session(sim)
        for command, name in (("c1", "camera"), ("a1", "acquiring")):
            client.command(command)
            browser.wait_until(lambda name=name: browser.field(name) == "1", FOLLOW,
                               f"{name} did not follow {command}")
        count = client.count("fc")
        browser.wait_until(lambda: int(browser.field("frame_count")) >= count, FOLLOW,
                           f"frame_count did not reach the client's {count}")
        for kind in ("in", "out"):
            browser.wait_until(
                lambda kind=kind: any(event == kind and "TALVO_MESSAGE_IMAGECOUNT" in decoded
                                      for _, event, decoded in traffic_rows(browser)),
                FOLLOW, f"no IMAGECOUNT {kind} row")

        # A fault added with a click garbles the client's next reply; its
        # button removes it.
        browser.find("#fault-text").send_keys("garbage")
        browser.find("#fault-add").click()
        browser.wait_until(lambda: [f["text"] for f in console.state()["faults"]] == ["garbage"],
                           message="the fault was not added")
        browser.wait_until(lambda: browser.find_all("#fault-list li"), message="no fault listed")
        self.assertIn(MALFORMED, client.command("fc"))
        # The command line runs any command and shows its reply.
        browser.find("#command-text").send_keys("show faults")
        browser.find("#command-form button").click()
        browser.wait_until(lambda: browser.find("#command-reply").text
                           == "> show faults\n1 garbage", message="no reply to show faults")
        self.save_screenshot(browser)
        browser.find("#fault-list li button").click()
        browser.wait_until(lambda: console.state()["faults"] == [], message="not removed")
        browser.wait_until(lambda: not browser.find_all("#fault-list li"),
                           message="the removed fault is still listed")
        self.assertNotIn(MALFORMED, client.command("fc"))

        # Unplugged, the client's connection ends and it says so; plugged
        # again, a new client is answered.
        browser.find("#unplug").click()
        browser.wait_until(lambda: browser.find("#cable-state").text == "unplugged",
                           message="the cable did not show unplugged")
        self.assertIn(LOST, client.command("n"))
        browser.find("#plug").click()
        browser.wait_until(lambda: browser.find("#cable-state").text == "plugged",
                           message="the cable did not show plugged")
        self.assertIn("TALVO_MESSAGE_NONE", self.session(sim).command("n"))

        self.assertEqual(browser.console_errors(), [])

    def save_screenshot(self, browser):
        folder = os.environ.get("TALVO_SCREENSHOT_DIR") or tempfile.mkdtemp()
        path = os.path.join(folder, "web_console.png")
        self.assertTrue(browser.driver.save_screenshot(path), path)


class TrafficTableTest(WebConsoleTestCase):
    def test_flood_paused_bounded_and_filtered(self):
        sim, console, browser = self.start_console()
        self.open_page(browser, console)
        browser.find("#traffic-pause").click()
        # Requests in one write, then one frame count: more lines than the
        # table keeps, and fewer bytes than an event stream may hold back.
        flood = 600
        sock = self.client(sim)
        sock.sendall(message(NONE) * flood + message(IMAGECOUNT))
        for _ in range(flood + 1):
            read_message(sock)
        def waiting():
            match = re.search(r"(\d+) waiting", browser.find("#traffic-counts").text)
            return match is not None and int(match.group(1)) >= 2 * flood

        browser.wait_until(waiting, message="the paused table did not count the lines waiting")
        time.sleep(0.3)  # a few frames, in which a paused table must stay as it is
        self.assertEqual(traffic_rows(browser), [])

        # Resumed, the table keeps the newest 500 rows, the frame count last.
        browser.find("#traffic-pause").click()
        browser.wait_until(lambda: len(traffic_rows(browser)) == 500,
                           message="the resumed table did not fill to its bound")
        rows = traffic_rows(browser)
        self.assertEqual(rows[-1][1], "out")
        self.assertIn("TALVO_MESSAGE_IMAGECOUNT", rows[-1][2])

        # Filtered by type, then by a peer that is not there.
        Select(browser.find("#filter-type")).select_by_value("IMAGECOUNT")
        browser.wait_until(lambda: [event for _, event, _ in traffic_rows(browser)]
                           == ["in", "out"], message="the type filter let other rows through")
        peer = "127.0.0.1:%d" % sock.getsockname()[1]
        self.assertEqual({row[0] for row in traffic_rows(browser)}, {peer})
        browser.find("#filter-peer").send_keys("127.0.0.2")
        browser.wait_until(lambda: traffic_rows(browser) == [],
                           message="the peer filter let other rows through")


# A page of another origin that tries the console's API with the browser's
# cookie, and writes what came of each try into #results.
HOSTILE_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>elsewhere</title></head><body>
<pre id="results"></pre>
<script>
const target = "%(base)s";
const results = {};
function report(name, outcome) {
  results[name] = outcome;
  document.getElementById("results").textContent = JSON.stringify(results);
}
fetch(target + "api/state", {credentials: "include"})
  .then((r) => r.text()).then((t) => report("read", "read " + t),
                               (e) => report("read", "failed " + e));
fetch(target + "api/command", {method: "POST", credentials: "include",
                               body: "set lasers 1"})
  .then((r) => r.text()).then((t) => report("command", "read " + t),
                               (e) => report("command", "failed " + e));
fetch(target + "api/command", {method: "POST", credentials: "include", mode: "no-cors",
                               body: "fault add close"})
  .then(() => report("blind", "sent"), (e) => report("blind", "failed " + e));
const events = new EventSource(target + "api/events", {withCredentials: true});
events.addEventListener("state", (e) => report("events", "read " + e.data));
events.addEventListener("error", () => { events.close(); report("events", "failed"); });
</script></body></html>
"""


class OtherOriginTest(WebConsoleTestCase):
    def serve(self, page):
        """Serves `page` at / on another loopback port; its address."""
        body = page.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()), Handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 10)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return "http://127.0.0.1:%d/" % server.server_address[1]

    def test_other_origin_reads_and_changes_nothing(self):
        _, console, browser = self.start_console()
        # The browser holds the console's cookie, which a page of another
        # port on the same host is sent with.
        self.open_page(browser, console)
        before = console.state()

        browser.open(self.serve(HOSTILE_PAGE % {"base": console.base}))
        def finished():
            results = json.loads(browser.find("#results").text or "{}")
            return results if set(results) == {"read", "command", "blind", "events"} else None

        results = browser.wait_until(finished, message="the other page did not finish its tries")
        for name in ("read", "command", "events"):
            with self.subTest(attempt=name):
                self.assertTrue(results[name].startswith("failed"), results[name])
        # The blind request is sent but refused: nothing changed. A moment
        # for the request to reach the simulator, were it let through.
        time.sleep(0.3)
        after = console.state()
        self.assertEqual(after["device"], before["device"])
        self.assertEqual(after["faults"], [])

        # The same request from the console's own page does change it.
        browser.open(console.base)
        browser.wait_until(lambda: browser.field("lasers") == "0")
        reply = browser.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/api/command', {method: 'POST', credentials: 'same-origin',"
            "                       body: 'set lasers 1'})"
            "  .then((r) => r.json()).then(done, (e) => done(String(e)));")
        self.assertEqual(reply, {"ok": True, "text": "ok\n"})
        self.assertEqual(console.state()["device"]["lasers"], 1)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""Watches talvoW6Sim's web console at full speed, for e2e_bench.py.

  web_watcher.py events URL    reads the event stream as fast as it comes
  web_watcher.py browser URL   shows the page in headless Chromium

URL is the address talvoW6Sim printed (http://ADDR:PORT/?token=TOKEN). The
watcher prints "ready" once it watches, then watches until its standard
input ends, and prints what it saw in one line. The browser needs Debian's
python3-selenium, which Debian's /usr/bin/python3 sees.
"""

import os
import re
import select
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

URL = re.compile(r"^http://(\[[0-9a-fA-F:]+\]|[0-9.]+):(\d+)/\?token=([0-9a-f]+)$")


def stdin_ended(timeout):
    ready, _, _ = select.select([sys.stdin], [], [], timeout)
    return bool(ready) and not os.read(sys.stdin.fileno(), 4096)


def watch_events(host, port, token):
    address = host.strip("[]")
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(10)
    sock.connect((address, int(port)))
    sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: {host}:{port}\r\n"
                 f"Authorization: Bearer {token}\r\n\r\n".encode())
    first = sock.recv(65536)
    if not first.startswith(b"HTTP/1.1 200"):
        raise SystemExit(f"web_watcher: the event stream was refused: {first[:80]!r}")
    print("ready", flush=True)
    received = len(first)
    traffic = first.count(b"event: traffic")
    dropped = first.count(b"event: dropped")
    sock.setblocking(False)
    while True:
        ready, _, _ = select.select([sock, sys.stdin], [], [], 10)
        if sys.stdin in ready and not os.read(sys.stdin.fileno(), 4096):
            break
        if sock in ready:
            chunk = sock.recv(1 << 20)
            if not chunk:
                raise SystemExit("web_watcher: the event stream ended")
            received += len(chunk)
            # Counted in C by bytes.count; an event's name cut between two
            # reads is missed, which a figure of this size does not feel.
            traffic += chunk.count(b"event: traffic")
            dropped += chunk.count(b"event: dropped")
    sock.close()
    print(f"event stream: {received} bytes, {traffic} traffic events, "
          f"{dropped} notices of lines dropped", flush=True)


def watch_browser(url):
    from talvo_support.browser import Browser

    browser = Browser()
    try:
        browser.open(url)
        browser.wait_until(lambda: browser.field("camera") not in ("", "\u2014"),
                           message="the page shows no device")
        print("ready", flush=True)
        while not stdin_ended(10):
            pass
        rows = len(browser.find_all("#traffic-table tbody tr"))
        errors = browser.console_errors()
        print(f"browser: {rows} traffic rows shown, {len(errors)} console errors", flush=True)
    finally:
        browser.close()


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("events", "browser"):
        raise SystemExit(__doc__)
    match = URL.match(sys.argv[2])
    if not match:
        raise SystemExit(f"web_watcher: not a console address: {sys.argv[2]!r}")
    if sys.argv[1] == "events":
        watch_events(*match.groups())
    else:
        watch_browser(sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# A stand-in for Chromium started with --remote-debugging-pipe: it speaks the
# DevTools channel on descriptors 3 (read) and 4 (write), one JSON text per
# NUL byte, and shows its "windows" only there.
#
# The first start is the browser; a later one, while the browser runs, hands
# its --app address over (the file "handover" in the journal's folder) and
# ends, as Chromium does. The browser
#   - answers Target.setDiscoverTargets by announcing its pages, each first
#     on its start page (the --app address) and then on the address that page
#     sends the window on to;
#   - writes every message it receives ("recv …") and every page it has
#     announced ("page ID ADDRESS") to the journal, one per line;
#   - on SIGUSR1 closes its newest window (Target.targetDestroyed), and ends
#     when none is left (with $DL_STANDIN_LINGER set it runs on, showing
#     nothing); on SIGUSR2 reloads it (Target.targetInfoChanged with the same
#     id and address).
# With $DL_STANDIN_NO_CHANNEL set it takes no channel: asked for one, it ends
# at once with status 1; without, it waits for its end.
# The journal is the file $DL_STANDIN_JOURNAL.
import json
import os
import re
import select
import signal
import sys

journal = os.environ["DL_STANDIN_JOURNAL"]
folder = os.path.dirname(journal)
browser_pid = os.path.join(folder, "browser.pid")
handover = os.path.join(folder, "handover")


def note(text):
    with open(journal, "a") as out:
        out.write(text + "\n")


def app_address(args):
    for a in args:
        if a.startswith("--app="):
            return a[len("--app="):]
    return ""


def running(pid):
    # An ended browser not yet reaped takes no window.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


address = app_address(sys.argv[1:])
channel = "--remote-debugging-pipe" in sys.argv[1:]
note("start %d %s%s" % (os.getpid(), address, "" if channel else " without a channel"))
if not channel or os.environ.get("DL_STANDIN_NO_CHANNEL"):
    # A browser that takes no channel: it fails at once when asked for one,
    # else it shows its window where nobody follows it.
    if channel:
        sys.exit(1)
    signal.pause()
    sys.exit(0)
try:
    with open(browser_pid) as f:
        first = int(f.read().strip() or "0")
except (OSError, ValueError):
    first = 0
if first and running(first):
    with open(handover, "a") as out:
        out.write(address + "\n")
    sys.exit(0)
with open(browser_pid, "w") as f:
    f.write(str(os.getpid()))

pages = []  # [target id, url]
discovering = False
next_target = 1
closing = []
reloading = []
handed = 0


def send(message):
    data = (json.dumps(message) + "\0").encode()
    while data:
        data = data[os.write(4, data):]


def info(page):
    return {"targetId": page[0], "type": "page", "title": "", "url": page[1], "attached": False}


def open_page(url):
    global next_target
    page = ["T%d" % next_target, url]
    next_target += 1
    pages.append(page)
    if discovering:
        announce(page)


def announce(page):
    send({"method": "Target.targetCreated", "params": {"targetInfo": info(page)}})
    # The start page sends the window on to its address.
    path = page[1][len("file://"):] if page[1].startswith("file://") else ""
    try:
        with open(path) as f:
            found = re.search(r'location\.replace\("([^"]*)"\)', f.read())
    except OSError:
        found = None
    if found:
        page[1] = found.group(1)
        send({"method": "Target.targetInfoChanged", "params": {"targetInfo": info(page)}})
    note("page %s %s" % (page[0], page[1]))


signal.signal(signal.SIGUSR1, lambda *_: closing.append(1))
signal.signal(signal.SIGUSR2, lambda *_: reloading.append(1))
open_page(address)
pending = b""
while True:
    while closing:
        closing.pop()
        if pages:
            page = pages.pop()
            send({"method": "Target.targetDestroyed", "params": {"targetId": page[0]}})
        if not pages and not os.environ.get("DL_STANDIN_LINGER"):
            sys.exit(0)
    while reloading:
        reloading.pop()
        if pages:
            send({"method": "Target.targetInfoChanged", "params": {"targetInfo": info(pages[-1])}})
    try:
        with open(handover) as f:
            lines = f.read().splitlines()
    except OSError:
        lines = []
    for url in lines[handed:]:
        open_page(url)
    handed = len(lines)
    try:
        readable, _, _ = select.select([3], [], [], 0.05)
    except InterruptedError:
        continue
    if not readable:
        continue
    chunk = os.read(3, 65536)
    if not chunk:
        sys.exit(0)
    pending += chunk
    while b"\0" in pending:
        text, pending = pending.split(b"\0", 1)
        note("recv " + text.decode())
        message = json.loads(text)
        send({"id": message.get("id"), "result": {}})
        if message.get("method") == "Target.setDiscoverTargets":
            discovering = True
            for page in pages:
                announce(page)

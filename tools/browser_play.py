#!/usr/bin/python3
"""Plays two pages through a running proxy in headless chromium.

Drives Debian's chromium over the DevTools protocol: sets the session cookie,
opens the first page, reads the marks the scripts put into its DOM, follows
the link with the given id to the second page, reads that one too, and saves
a screenshot of each page. Prints one JSON object with what it saw.
"""
import argparse
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

import websocket


def chromium_command(user_data_dir):
    command = [
        "/usr/bin/chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + user_data_dir, "--remote-debugging-port=0", "about:blank",
    ]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    return command


class DevTools:
    """One websocket to the browser; commands wait for their answer, events queue up."""

    def __init__(self, url, timeout):
        self.timeout = timeout
        self.socket = websocket.create_connection(url, timeout=timeout)
        self.next_id = 0
        self.events = queue.Queue()

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.socket.send(json.dumps(message))
        while True:
            reply = json.loads(self.socket.recv())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                return reply.get("result", {})
            self.events.put(reply)

    def wait_event(self, method, session):
        deadline = time.monotonic() + self.timeout
        while True:
            while not self.events.empty():
                event = self.events.get()
                if event.get("method") == method and event.get("sessionId") == session:
                    return event
            if time.monotonic() > deadline:
                raise RuntimeError("no " + method + " event")
            event = json.loads(self.socket.recv())
            if event.get("method") == method and event.get("sessionId") == session:
                return event


def devtools_url(process, timeout):
    found = queue.Queue()

    def read():
        for line in process.stderr:
            if "DevTools listening on " in line:
                found.put(line.split("DevTools listening on ", 1)[1].strip())
                return

    threading.Thread(target=read, daemon=True).start()
    return found.get(timeout=timeout)


def page_view(tools, session, marks_selector):
    expression = (
        "JSON.stringify({title: document.title, location: location.pathname, "
        "marks: Array.from(document.querySelectorAll(%s)).map(e => e.textContent), "
        "text: document.body ? document.body.innerText : ''})" % json.dumps(marks_selector))
    result = tools.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session)
    return json.loads(result["result"]["value"])


def screenshot(tools, session, path):
    import base64
    data = tools.call("Page.captureScreenshot", {"format": "png"}, session)["data"]
    with open(path, "wb") as out:
        out.write(base64.b64decode(data))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--cookie", required=True)
    parser.add_argument("--link-id", required=True)
    parser.add_argument("--marks", required=True, help="CSS selector of the scripts' marks")
    parser.add_argument("--output-dir", required=True)
    parser.add_argument("--timeout", type=float, default=30)
    args = parser.parse_args()
    os.makedirs(args.output_dir, exist_ok=True)
    base = "http://127.0.0.1:%d" % args.port

    # The browser's helpers may still be writing their profile while it ends.
    with tempfile.TemporaryDirectory(prefix="trevalo-chromium-", ignore_cleanup_errors=True) as profile:
        process = subprocess.Popen(chromium_command(profile), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        try:
            tools = DevTools(devtools_url(process, args.timeout), args.timeout)
            target = tools.call("Target.createTarget", {"url": "about:blank"})["targetId"]
            session = tools.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
            tools.call("Page.enable", {}, session)
            tools.call("Network.enable", {}, session)
            name, value = args.cookie.split("=", 1)
            tools.call("Network.setCookie", {"name": name, "value": value, "url": base + "/"}, session)

            tools.call("Page.navigate", {"url": base + args.path}, session)
            tools.wait_event("Page.loadEventFired", session)
            first = page_view(tools, session, args.marks)
            screenshot(tools, session, os.path.join(args.output_dir, "first-page.png"))

            clicked = tools.call("Runtime.evaluate", {
                "expression": "(() => { const a = document.getElementById(%s); if (!a) return false; "
                              "a.click(); return true; })()" % json.dumps(args.link_id),
                "returnByValue": True}, session)
            if not clicked["result"]["value"]:
                raise RuntimeError("no link with id " + args.link_id)
            tools.wait_event("Page.loadEventFired", session)
            second = page_view(tools, session, args.marks)
            screenshot(tools, session, os.path.join(args.output_dir, "second-page.png"))
            print(json.dumps({"first": first, "second": second}))
        finally:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Loads a page in headless Chromium and drives it over the DevTools protocol on a pipe.

drive_page.py PROFILE URL [--chromium-flag...] STEP...
  set:ID=VALUE   sets the value of the element with that id
  click:ID       clicks it
  wait:ID=TEXT   waits until its text is TEXT (fails at once when it shows another
                 text that begins with "error" or "no answer")
  save:ID=FILE   writes its text into the file

The browser trusts what the NSS database under $HOME/.pki/nssdb trusts; nothing else.
Exit status 0 when every step passed, 1 otherwise, with the reason on standard output.
"""
import fcntl
import json
import os
import signal
import subprocess
import sys
import time

TIMEOUT = 60


def high(fd):
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return moved


def give_up(signal_number, frame):
    raise RuntimeError("the browser did not answer in time")


class Browser:
    def __init__(self, profile, extra_flags):
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--remote-debugging-pipe"] + extra_flags
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        # The protocol runs on the child's descriptors 3 (commands) and 4 (answers); ours sit
        # above them so that placing them in the child overwrites none.
        commands_read, self.commands = (high(fd) for fd in os.pipe())
        self.answers, answers_write = (high(fd) for fd in os.pipe())

        def place_pipe():
            os.dup2(commands_read, 3)
            os.dup2(answers_write, 4)

        self.process = subprocess.Popen(["chromium"] + flags + ["about:blank"], preexec_fn=place_pipe,
                                        pass_fds=(3, 4), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        os.close(commands_read)
        os.close(answers_write)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def send(self, method, params=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        while True:
            answer = self.receive()
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(method + ": " + json.dumps(answer["error"]))
                return answer["result"]

    def receive(self):
        while b"\0" not in self.buffer:
            chunk = os.read(self.answers, 65536)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def attach(self):
        targets = self.send("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.send("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True})["sessionId"]

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise RuntimeError(expression + ": " + json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    def close(self):
        self.process.kill()
        self.process.wait()


def element(element_id):
    return "document.getElementById(%s)" % json.dumps(element_id)


def wait_until(condition, what):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        value = condition()
        if value is not None:
            return value
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def run(browser, url, steps):
    browser.attach()
    browser.send("Page.navigate", {"url": url})
    wait_until(lambda: True if browser.evaluate("document.readyState") == "complete" else None, url)
    for step in steps:
        kind, _, rest = step.partition(":")
        element_id, _, value = rest.partition("=")
        if kind == "set":
            browser.evaluate("%s.value = %s" % (element(element_id), json.dumps(value)))
        elif kind == "click":
            browser.evaluate("%s.click()" % element(element_id))
        elif kind == "wait":
            def settled():
                text = browser.evaluate("%s.textContent" % element(element_id))
                if text == value:
                    return text
                if text.startswith("error") or text.startswith("no answer"):
                    raise RuntimeError("%s shows %r" % (element_id, text))
                return None
            wait_until(settled, "%s to show %r" % (element_id, value))
        elif kind == "save":
            with open(value, "w", encoding="utf-8") as out:
                out.write(browser.evaluate("%s.textContent" % element(element_id)))
        else:
            raise RuntimeError("unknown step " + step)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    # A browser that stops answering its pipe would block a read for ever.
    signal.signal(signal.SIGALRM, give_up)
    signal.alarm(3 * TIMEOUT)
    flags = [a for a in sys.argv[3:] if a.startswith("--")]
    steps = [a for a in sys.argv[3:] if not a.startswith("--")]
    browser = Browser(sys.argv[1], flags)
    try:
        run(browser, sys.argv[2], steps)
    except Exception as error:  # the test shows the reason
        print("drive_page: %s" % error)
        return 1
    finally:
        browser.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

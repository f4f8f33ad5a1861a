"""Headless Chromium (Debian's package `chromium`) driven over the DevTools
protocol on a pipe, with nothing beyond Python's standard library.

The browser runs as

    chromium --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage
             --remote-debugging-pipe --user-data-dir=<temporary> about:blank

--headless=new: the full browser without a window; --no-sandbox: Chromium
refuses to start as root with its sandbox, and CI runs as root;
--disable-gpu: there is no GPU; --disable-dev-shm-usage: a container's
/dev/shm is small; --remote-debugging-pipe: DevTools protocol messages,
JSON ended by a NUL byte, are read from descriptor 3 and written to
descriptor 4.
"""

import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

FLAGS = ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
         "--remote-debugging-pipe", "--no-first-run", "--no-default-browser-check")


def chromium_path():
    """The browser's path, or None where Debian's chromium is not installed."""
    return shutil.which("chromium")


def high_descriptor(fd):
    """The same open file on a descriptor of 10 or more; closes `fd`."""
    high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return high


class BrowserError(RuntimeError):
    pass


class Page:
    """One page of a headless browser, with every console error, uncaught
    exception and browser log error it reported since it was opened."""

    def __init__(self, browser, session):
        self.browser = browser
        self.session = session
        self.errors = []

    def call(self, method, timeout=60, **params):
        return self.browser.call(method, params, self.session, timeout)

    def navigate(self, url, timeout=60):
        """Loads `url` and waits for its load event."""
        self.browser.loaded.discard(self.session)
        answer = self.call("Page.navigate", url=url)
        if answer.get("errorText"):
            raise BrowserError(f"navigating to {url}: {answer['errorText']}")
        deadline = time.monotonic() + timeout
        while self.session not in self.browser.loaded:
            self.browser.read_one(deadline)

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page."""
        answer = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in answer:
            raise BrowserError(f"{expression}: {answer['exceptionDetails']}")
        return answer["result"].get("value")


class Browser:
    """A headless Chromium of its own (profile in a temporary directory),
    ended by its pid when closed."""

    def __init__(self, workdir, path=None):
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=workdir)
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # The protocol's descriptors are 3 and 4 in the browser: the shell
        # moves the pipe ends there before it runs the browser, from numbers
        # that cannot be 3 or 4 themselves.
        to_browser_r, from_browser_w = (high_descriptor(to_browser_r),
                                        high_descriptor(from_browser_w))
        script = (f'exec "$0" "$@" 3<&{to_browser_r} 4>&{from_browser_w} '
                  f'{to_browser_r}<&- {from_browser_w}>&-')
        with open(os.path.join(workdir, "chromium.log"), "wb") as log:
            self.process = subprocess.Popen(
                ["bash", "-c", script, path or chromium_path(), *FLAGS,
                 f"--user-data-dir={self.profile}", "about:blank"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                pass_fds=(to_browser_r, from_browser_w))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer = b""
        self.next_id = 0
        self.answers = {}
        self.pages = {}
        self.loaded = set()

    def close(self):
        try:
            if self.process.poll() is None:
                self.call("Browser.close", {}, timeout=10)
                self.process.wait(timeout=10)
        except (BrowserError, OSError, subprocess.TimeoutExpired):
            pass
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            os.close(self.to_browser)
            os.close(self.from_browser)
            shutil.rmtree(self.profile, ignore_errors=True)

    def send(self, message):
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")

    def read_one(self, deadline):
        """Reads and dispatches one message; raises when none comes in time."""
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                raise BrowserError("the browser did not answer in time")
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                raise BrowserError(f"the browser ended (status {self.process.poll()})")
            self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\0", 1)
        self.dispatch(json.loads(raw))

    def dispatch(self, message):
        if "id" in message:
            self.answers[message["id"]] = message
            return
        page = self.pages.get(message.get("sessionId"))
        if page is None:
            return
        method, params = message["method"], message.get("params", {})
        if method == "Page.loadEventFired":
            self.loaded.add(page.session)
        elif method == "Runtime.exceptionThrown":
            page.errors.append(f"exception: {params['exceptionDetails']}")
        elif method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
            page.errors.append(f"console.{params['type']}: {params['args']}")
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            entry = params["entry"]
            page.errors.append(f"{entry['source']}: {entry['text']} {entry.get('url', '')}")

    def call(self, method, params, session=None, timeout=60):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        self.send(message)
        deadline = time.monotonic() + timeout
        while self.next_id not in self.answers:
            self.read_one(deadline)
        answer = self.answers.pop(self.next_id)
        if "error" in answer:
            raise BrowserError(f"{method}: {answer['error']}")
        return answer.get("result", {})

    def new_page(self):
        """A blank page that reports its console errors."""
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})
        page = Page(self, session["sessionId"])
        self.pages[page.session] = page
        for domain in ("Page", "Runtime", "Log"):
            page.call(f"{domain}.enable")
        return page

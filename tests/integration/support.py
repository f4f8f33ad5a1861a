"""Helpers for the process-level tests: start the real binary with a
temporary configuration file and log, talk HTTP to it, stop it by pid."""

import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

PROGRAM = "shaperstat"
VERSION = "1.0.0"
DEFAULT_PORT = 9062
DEFAULT_LOG_PATH = "/var/log/shaperstat.log"
START_TIMEOUT = 15.0
STOP_TIMEOUT = 15.0

PROTOBUF_ACCEPT = ("application/vnd.google.protobuf; "
                   "proto=io.prometheus.client.MetricFamily; encoding=delimited")
TEXT_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"

# One line of the configured log: level, RFC 3339 time with up to nine
# fraction digits, caller, then the message after two blanks.
LOG_LINE = re.compile(
    r"^\[(?P<level>ERROR|WARNING|INFO|DEBUG)\] "
    r"(?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{1,9})?(?:Z|[+-]\d\d:\d\d))  "
    r"\[(?P<file>[^\]:]+):(?P<line>\d+)\]:  (?P<message>.*)$")

# One line of the start-up log on standard error.
STARTUP_LINE = re.compile(r"^\[(?P<level>error|warning|info|debug)\] (?P<message>.*)$")


def binary():
    path = os.environ.get("SHAPERSTAT_BINARY")
    if not path:
        raise unittest.SkipTest("SHAPERSTAT_BINARY is not set; run these tests through ctest")
    return path


def free_port():
    """A port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def config_text(port, log_path, **extra):
    """A configuration file: `port`, `log.log_path`, and any further keys.
    Keys of `extra` named log_<key> go into the `log` mapping."""
    lines = []
    if port is not None:
        lines.append(f"port: {port}")
    log_keys = {key[4:]: value for key, value in extra.items() if key.startswith("log_")}
    if log_path is not None:
        log_keys["log_path"] = log_path
    if log_keys:
        lines.append("log:")
        lines.extend(f"  {key}: {value}" for key, value in log_keys.items())
    lines.extend(f"{key}: {value}" for key, value in extra.items() if not key.startswith("log_"))
    return "\n".join(lines) + "\n"


class Workspace:
    """A temporary directory for one test's configuration, log and output."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="shaperstat-it-")
        self.log_path = os.path.join(self.path, "logs", "shaperstat.log")

    def write(self, name, text):
        path = os.path.join(self.path, name)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        return path

    def read_log(self, path=None):
        with open(path or self.log_path, encoding="utf-8") as log:
            return log.read()

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Exporter:
    """One running binary. Its standard output and error go to files so that
    a chatty process can never block on a full pipe."""

    def __init__(self, workspace, args, name="run"):
        self.workspace = workspace
        self.stdout_path = os.path.join(workspace.path, f"{name}.stdout")
        self.stderr_path = os.path.join(workspace.path, f"{name}.stderr")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([binary(), *args], stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=err)

    @property
    def pid(self):
        return self.process.pid

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8") as out:
            return out.read()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8") as err:
            return err.read()

    def wait_listening(self, port, host="127.0.0.1", timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(
                    f"exited with {self.process.returncode} before listening on {port}:\n"
                    f"{self.stderr()}")
            try:
                with socket.create_connection((host, port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"nothing listens on {host}:{port} after {timeout}s")

    def send(self, signum):
        if self.process.poll() is None:
            os.kill(self.process.pid, signum)

    def wait(self, timeout=STOP_TIMEOUT):
        return self.process.wait(timeout=timeout)

    def stop(self, signum=signal.SIGTERM):
        """Sends the signal and returns the exit status."""
        self.send(signum)
        return self.wait()

    def kill(self):
        """Cleanup: ends the process by its pid if it still runs."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=STOP_TIMEOUT)


def run_to_exit(args, timeout=STOP_TIMEOUT):
    """Runs the binary to its end: (exit status, stdout, stderr)."""
    process = subprocess.Popen([binary(), *args], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = process.communicate(timeout=timeout)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    return process.returncode, out, err


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-cased names
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower())

    @property
    def text(self):
        return self.body.decode("utf-8")


def request(port, path, method="GET", headers=None, body=None, host="127.0.0.1"):
    connection = http.client.HTTPConnection(host, port, timeout=30)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        payload = answer.read()
        return Response(answer.status, {k.lower(): v for k, v in answer.getheaders()}, payload)
    finally:
        connection.close()


def sample_lines(text):
    return [line for line in text.splitlines() if line and not line.startswith("#")]


SAMPLE = re.compile(r"^(?P<name>[a-zA-Z_:][a-zA-Z0-9_:]*)(?P<labels>\{.*\})? (?P<value>\S+)$")


def sample_keys(text):
    """The name and label set of every sample, values left out."""
    keys = set()
    for line in sample_lines(text):
        match = SAMPLE.match(line)
        if not match:
            raise AssertionError(f"not a sample line: {line!r}")
        keys.add(match.group("name") + (match.group("labels") or ""))
    return keys


def family_names(text):
    return [line.split()[2] for line in text.splitlines() if line.startswith("# TYPE ")]


def log_messages(text):
    """The messages of the configured log's lines, with their levels."""
    return [(m.group("level"), m.group("message"))
            for m in map(LOG_LINE.match, text.splitlines()) if m]


def startup_messages(text):
    return [(m.group("level"), m.group("message"))
            for m in map(STARTUP_LINE.match, text.splitlines()) if m]


class ExporterTestCase(unittest.TestCase):
    """Gives each test a workspace and starts binaries that are always
    stopped (by pid) and cleaned up, also when the test fails."""

    def setUp(self):
        self.fresh_workspace()

    def fresh_workspace(self):
        """A new workspace, for example for each case of a table."""
        self.workspace = Workspace()
        self.addCleanup(self.workspace.remove)
        return self.workspace

    def start(self, args, name="run"):
        exporter = Exporter(self.workspace, args, name)
        self.addCleanup(exporter.kill)
        return exporter

    def start_serving(self, extra_args=(), name="run", **config):
        """Starts the binary on a free port with a temporary config and log;
        returns (exporter, port) once it listens."""
        port = free_port()
        path = self.workspace.write(f"{name}.yaml",
                                    config_text(port, self.workspace.log_path, **config))
        exporter = self.start(["--config", path, *extra_args], name)
        exporter.wait_listening(port)
        return exporter, port

    def config_file(self, text, name="config.yaml"):
        return self.workspace.write(name, text)

    def wait_for_log(self, needle, timeout=5.0, path=None):
        deadline = time.monotonic() + timeout
        text = ""
        while time.monotonic() < deadline:
            if os.path.exists(path or self.workspace.log_path):
                text = self.workspace.read_log(path)
                if needle in text:
                    return text
            time.sleep(0.05)
        self.fail(f"{needle!r} not in the log after {timeout}s:\n{text}")

"""The real binary as a process: a free port, a configuration file, start,
wait until it listens, stop by its pid; its standard output and error go to
files, so that a chatty process never blocks on a full pipe."""

import http.client
import os
import re
import signal
import socket
import subprocess
import time
import unittest

START_TIMEOUT = 20.0
STOP_TIMEOUT = 15.0
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# One line of the configured log: level, RFC 3339 time with up to nine
# fraction digits, caller, then the message after two blanks.
LOG_LINE = re.compile(
    r"^\[(?P<level>ERROR|WARNING|INFO|DEBUG)\] "
    r"(?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{1,9})?(?:Z|[+-]\d\d:\d\d))  "
    r"\[(?P<file>[^\]:]+):(?P<line>\d+)\]:  (?P<message>.*)$")

# One line of the start-up log on standard error.
STARTUP_LINE = re.compile(r"^\[(?P<level>error|warning|info|debug)\] (?P<message>.*)$")


def binary():
    """The binary under test, named by SHAPERSTAT_BINARY; skips without it."""
    path = os.environ.get("SHAPERSTAT_BINARY")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest(
            "SHAPERSTAT_BINARY does not name the exporter binary; run these tests through ctest")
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


def log_messages(text):
    """(level, message) of each line of the configured log."""
    return [(m.group("level"), m.group("message"))
            for m in map(LOG_LINE.match, text.splitlines()) if m]


def startup_messages(text):
    """(level, message) of each line of the start-up log on standard error."""
    return [(m.group("level"), m.group("message"))
            for m in map(STARTUP_LINE.match, text.splitlines()) if m]


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


class Exporter:
    """One running binary, started with `args` in `workdir`; `name` tells the
    files of several runs in one directory apart; `popen_extra` goes to
    subprocess.Popen (pass_fds, preexec_fn)."""

    def __init__(self, workdir, args, name="run", binary_path=None, env=None, **popen_extra):
        self.stdout_path = os.path.join(workdir, f"{name}.stdout")
        self.stderr_path = os.path.join(workdir, f"{name}.stderr")
        self.port = None
        self.log_path = None
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                [binary_path or binary(), *args], stdin=subprocess.DEVNULL, stdout=out,
                stderr=err, env={**os.environ, **env} if env else None, **popen_extra)

    @classmethod
    def serve(cls, workdir, name="run", extra_args=(), binary_path=None, env=None,
              log_path=None, **config):
        """Starts the binary on a free port with a configuration file of its
        own (<name>.yaml, logging to <name>.log unless `log_path` says
        otherwise) and returns it once it listens; ends it if it does not."""
        port = free_port()
        log_path = log_path or os.path.join(workdir, f"{name}.log")
        config_path = os.path.join(workdir, f"{name}.yaml")
        with open(config_path, "w", encoding="utf-8") as out:
            out.write(config_text(port, log_path, **config))
        exporter = cls(workdir, ["--config", config_path, *extra_args], name, binary_path, env)
        exporter.port, exporter.log_path = port, log_path
        try:
            exporter.wait_listening(port)
        except BaseException:
            exporter.kill()
            raise
        return exporter

    @property
    def pid(self):
        return self.process.pid

    def url(self, path="/metrics"):
        return f"http://127.0.0.1:{self.port}{path}"

    def stdout(self):
        return read_text(self.stdout_path)

    def stderr(self):
        return read_text(self.stderr_path)

    def log_text(self):
        return read_text(self.log_path)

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
        raise AssertionError(f"nothing listens on {host}:{port} after {timeout}s:\n"
                             f"{self.stderr()}")

    def send(self, signum):
        if self.process.poll() is None:
            os.kill(self.process.pid, signum)

    def wait(self, timeout=STOP_TIMEOUT):
        return self.process.wait(timeout=timeout)

    def stop(self, signum=signal.SIGTERM, timeout=STOP_TIMEOUT):
        """Sends the signal and returns the exit status; a process that does
        not end in time is killed and reported."""
        self.send(signum)
        try:
            return self.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"the exporter did not end within {timeout}s of {signum!r}")

    def kill(self):
        """Cleanup: ends the process by its pid if it still runs."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=STOP_TIMEOUT)

    def cpu_seconds(self):
        """User and system time the process has used so far."""
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # After the command: state is field 3, utime 14 and stime 15 (1-based).
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS

    def open_files(self):
        """How many descriptors the process holds open."""
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def settled_open_files(self, quiet=0.5, timeout=10.0):
        """open_files() once the count has held still for `quiet` seconds: a
        connection its client has just closed takes the server a moment to
        close as well."""
        deadline = time.monotonic() + timeout
        count, since = self.open_files(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.05)
            now = self.open_files()
            if now != count:
                count, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return count
        raise AssertionError(f"the descriptor count did not hold still within {timeout}s")

    def memory_kb(self):
        """VmRSS and VmHWM of the process, in KiB."""
        values = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    values[key] = int(rest.split()[0])
        return values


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


def scrape_between(port, read, attempts=5, pause=0.5):
    """One scrape taken between two calls of `read` (tc's readings) that
    return the same: (that reading, the scrape's answer). Tried again while the
    readings differ or the scrape fails."""
    status = None
    for _ in range(attempts):
        before = read()
        answer = request(port, "/metrics")
        after = read()
        status = answer.status
        if status == 200 and before == after:
            return after, answer
        time.sleep(pause)
    raise AssertionError(f"tc's readings kept moving, or the scrape failed ({status})")


def request(port, path, method="GET", headers=None, body=None, host="127.0.0.1", timeout=60):
    """One HTTP request on a connection of its own; any status is an answer."""
    connection = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        payload = answer.read()
        return Response(answer.status, {k.lower(): v for k, v in answer.getheaders()}, payload)
    finally:
        connection.close()

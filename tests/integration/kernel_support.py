"""Helpers for the end-to-end test against the running kernel.

Readings of `tc` inside a namespace, a parser of the Prometheus text
exposition, a builder of test namespaces that always removes what it made, and
a runner of the exporter process that ends it by its pid.
"""

import json
import os
import re
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

# The statistics compared, and the keys `tc -j` gives them.
COUNTERS = ("bytes", "packets", "drops", "overlimits", "requeues", "qlen", "backlog")

# Metric names of the common statistics, by statistic.
QDISC_METRICS = {
    "bytes": "qdisc_bytes_total",
    "packets": "qdisc_packets_total",
    "drops": "qdisc_drops_total",
    "overlimits": "qdisc_overlimits_total",
    "requeues": "qdisc_requeues_total",
    "qlen": "qdisc_qlen_total",
    "backlog": "qdisc_backlog_total",
    "bps": "qdisc_bps",
    "pps": "qdisc_pps",
}
CLASS_METRICS = {
    "bytes": "class_bytes_total",
    "packets": "class_packets_total",
    "drops": "class_drops_total",
    "overlimits": "class_overlimits_total",
    "requeues": "class_requeue_total",
    "qlen": "class_qlen_total",
    "backlog": "class_backlog_total",
    "bps": "class_bps",
    "pps": "class_pps",
}

OBJECT_LABELS = ("namespace", "device", "kind", "handle", "parent")


def run(args, check=True, timeout=30):
    """Runs a command; on failure raises with its output."""
    done = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if check and done.returncode != 0:
        raise RuntimeError(
            "command failed ({}): {}\n{}{}".format(
                done.returncode, " ".join(args), done.stdout, done.stderr))
    return done


def in_ns(ns, *args):
    return ["ip", "netns", "exec", ns, *args]


# --- readings of tc --------------------------------------------------------

class Reading:
    """One object's statistics as tc shows them.

    Counters are exact integers (None when tc shows no statistics at all).
    Rates are closed intervals (low, high) in bytes and packets per second,
    since tc's text form rounds them; None when the object has no estimator.
    """

    def __init__(self, counters, bps=None, pps=None):
        self.counters = counters
        self.bps = bps
        self.pps = pps

    def __repr__(self):
        return "Reading({}, bps={}, pps={})".format(self.counters, self.bps, self.pps)


def qdisc_parent(entry):
    if entry.get("root"):
        return "root"
    return entry.get("parent", "none")


def read_qdiscs(ns):
    """{(device, kind, handle, parent): Reading} of every qdisc of `ns` but lo's."""
    out = run(in_ns(ns, "tc", "-s", "-d", "-j", "qdisc", "show")).stdout
    readings = {}
    for entry in json.loads(out):
        if entry["dev"] == "lo":
            continue
        key = (entry["dev"], entry["kind"], entry["handle"], qdisc_parent(entry))
        if key in readings:
            raise AssertionError("tc shows qdisc {} twice in {}".format(key, ns))
        readings[key] = reading_of_json(entry)
    return readings


def reading_of_json(entry):
    if "bytes" not in entry:
        return Reading(None)
    counters = {name: int(entry[name]) for name in COUNTERS}
    bps = (int(entry["rate"]),) * 2 if "rate" in entry else None
    pps = (int(entry["pps"]),) * 2 if "pps" in entry else None
    return Reading(counters, bps, pps)


def read_classes(ns, device):
    """{(device, kind, handle, parent): Reading} of the classes of one device.

    iproute2 6.1 prints classes as text even when asked for JSON; both forms
    are read.
    """
    out = run(in_ns(ns, "tc", "-s", "-d", "-j", "class", "show", "dev", device)).stdout
    try:
        entries = json.loads(out) if out.strip() else []
    except json.JSONDecodeError:
        text = run(in_ns(ns, "tc", "-s", "-d", "class", "show", "dev", device)).stdout
        return parse_class_text(device, text)
    readings = {}
    for entry in entries:
        key = (device, entry["class"], entry["handle"], qdisc_parent(entry))
        readings[key] = reading_of_json(entry)
    return readings


CLASS_HEADER = re.compile(r"^class (\S+) (\S+) (?:(root)|parent (\S+))")
SENT = re.compile(
    r"Sent (\d+) bytes (\d+) pkt \(dropped (\d+), overlimits (\d+) requeues (\d+)\)")
EST_RATE = re.compile(r"\brate (\d+)([KMGT]?)bit (\d+)pps")
BACKLOG = re.compile(r"\bbacklog (\d+)([KM]?)b (\d+)p requeues (\d+)")
RATE_UNITS = {"": 1, "K": 10**3, "M": 10**6, "G": 10**9, "T": 10**12}


def rate_interval(value, unit):
    """Bytes per second that tc's printout `<value><unit>bit` can stand for.

    tc prints the bit rate in the largest unit that divides it, or truncated
    once it reaches a thousand of the smaller unit.
    """
    scale = RATE_UNITS[unit]
    low_bits = value * scale
    high_bits = low_bits if scale == 1 else low_bits + scale - 1
    return (low_bits // 8, -(-high_bits // 8))


def size_interval(value, unit):
    """Bytes that tc's printout of a size can stand for (it rounds to Kb/Mb)."""
    if unit == "":
        return (value, value)
    if unit == "K":
        return (value * 1024 - 15, value * 1024 + 15)
    return (value * 1024 * 1024 - 1023, value * 1024 * 1024 + 1023)


def parse_class_text(device, text):
    readings = {}
    blocks = []
    for line in text.splitlines():
        header = CLASS_HEADER.match(line)
        if header:
            blocks.append((header, []))
        elif blocks:
            blocks[-1][1].append(line)
    for header, body_lines in blocks:
        kind, handle, root, parent = header.groups()
        key = (device, kind, handle, "root" if root else parent)
        if key in readings:
            raise AssertionError("tc shows class {} twice".format(key))
        readings[key] = class_reading_of_text("\n".join(body_lines))
    return readings


def class_reading_of_text(body):
    sent = SENT.search(body)
    if not sent:
        return Reading(None)
    counters = dict(zip(("bytes", "packets", "drops", "overlimits", "requeues"),
                        (int(v) for v in sent.groups())))
    backlog = BACKLOG.search(body)
    if not backlog:
        raise AssertionError("tc class printout without backlog line:\n" + body)
    low, high = size_interval(int(backlog.group(1)), backlog.group(2))
    counters["backlog"] = low if low == high else (low, high)
    counters["qlen"] = int(backlog.group(3))
    bps = pps = None
    rate = EST_RATE.search(body)
    if rate:
        bps = rate_interval(int(rate.group(1)), rate.group(2))
        pps = (int(rate.group(3)),) * 2
    return Reading(counters, bps, pps)


def read_namespace(ns):
    """(qdiscs, classes) of one namespace, each {(ns, device, kind, handle, parent): Reading}."""
    qdiscs = {(ns,) + key: value for key, value in read_qdiscs(ns).items()}
    classes = {}
    for device in sorted({key[1] for key in qdiscs}):
        for key, value in read_classes(ns, device).items():
            classes[(ns,) + key] = value
    return qdiscs, classes


def read_namespaces(names):
    qdiscs, classes = {}, {}
    for ns in names:
        q, c = read_namespace(ns)
        qdiscs.update(q)
        classes.update(c)
    return qdiscs, classes


def counters_of(readings):
    """The counters alone, to tell whether anything moved between two readings."""
    return {key: reading.counters for key, reading in readings.items()}


# --- the Prometheus text exposition ---------------------------------------

SAMPLE_LINE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})?\s+(\S+)(?:\s+-?\d+)?$")
LABEL_PAIR = re.compile(r'\s*([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"\s*(,|$)')
UNESCAPE = {"\\\\": "\\", '\\"': '"', "\\n": "\n"}


def parse_labels(text):
    labels = {}
    at = 0
    while at < len(text):
        pair = LABEL_PAIR.match(text, at)
        if not pair or pair.end() == at:
            raise AssertionError("unreadable labels: {{{}}}".format(text))
        value = re.sub(r'\\[\\"n]', lambda m: UNESCAPE[m.group(0)], pair.group(2))
        if pair.group(1) in labels:
            raise AssertionError("label {} twice in {{{}}}".format(pair.group(1), text))
        labels[pair.group(1)] = value
        at = pair.end()
    return labels


class Sample:
    def __init__(self, name, labels, value):
        self.name = name
        self.labels = labels
        self.value = value

    def __repr__(self):
        return "{}{} {}".format(self.name, self.labels, self.value)


def parse_exposition(text):
    """The samples of a text exposition; raises on an unreadable or repeated series."""
    samples = []
    seen = set()
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        match = SAMPLE_LINE.match(line)
        if not match:
            raise AssertionError(
                "line {} of the exposition is no sample: {!r}".format(number, line))
        name, label_text, value = match.groups()
        labels = parse_labels(label_text or "")
        series = (name, tuple(sorted(labels.items())))
        if series in seen:
            raise AssertionError("series repeated in the exposition: {!r}".format(line))
        seen.add(series)
        samples.append(Sample(name, labels, float(value)))
    return samples


def scrape(url, timeout=60):
    """(status, body) of one GET."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as response:
            return response.status, response.read().decode("utf-8")
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode("utf-8", "replace")


# --- namespaces -----------------------------------------------------------

class NamespaceUnavailable(RuntimeError):
    pass


class Namespaces:
    """Network namespaces made by one test; `remove` deletes exactly those."""

    def __init__(self):
        self.names = []

    def add(self, name):
        made = run(["ip", "netns", "add", name], check=False)
        if made.returncode != 0:
            raise NamespaceUnavailable("ip netns add {}: {}".format(name, made.stderr.strip()))
        self.names.append(name)
        # No IPv6 router solicitations or DAD that would move counters later.
        for key in ("all", "default"):
            run(in_ns(name, "sysctl", "-qw", "net.ipv6.conf.{}.disable_ipv6=1".format(key)),
                check=False)
        run(["ip", "-n", name, "link", "set", "lo", "up"])

    def remove(self):
        failures = []
        while self.names:
            name = self.names.pop()
            done = run(["ip", "netns", "del", name], check=False)
            if done.returncode != 0:
                failures.append("{}: {}".format(name, done.stderr.strip()))
        if failures:
            raise RuntimeError("could not remove namespaces: " + "; ".join(failures))


def add_veth(ns_a, name_a, ns_b, name_b, queues=1):
    """A veth pair between two namespaces, both ends up."""
    extra = ["numtxqueues", str(queues), "numrxqueues", str(queues)] if queues > 1 else []
    run(["ip", "link", "add", name_a, "netns", ns_a, *extra,
         "type", "veth", "peer", "name", name_b, "netns", ns_b, *extra])
    for ns, name in ((ns_a, name_a), (ns_b, name_b)):
        run(["ip", "-n", ns, "link", "set", name, "up"])


def tc(ns, *args):
    run(in_ns(ns, "tc", *args))


# --- traffic --------------------------------------------------------------

# A paced UDP sender: destination, port, datagram count, payload size,
# interval in seconds and skb priority (0 keeps the default).
UDP_SENDER = """
import socket, sys, time
dst, port, count, size, interval, priority = sys.argv[1:7]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if int(priority, 0):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_PRIORITY, int(priority, 0))
payload = b"x" * int(size)
for _ in range(int(count)):
    try:
        s.sendto(payload, (dst, int(port)))
    except OSError:
        pass
    time.sleep(float(interval))
"""


class Traffic:
    """UDP senders inside namespaces; `stop` ends the ones still running, by pid."""

    def __init__(self):
        self.processes = []

    def send(self, ns, dst, count, size=1000, interval=0.05, priority=0, port=9):
        process = subprocess.Popen(
            in_ns(ns, "python3", "-c", UDP_SENDER, dst, str(port), str(count), str(size),
                  str(interval), hex(priority)),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.processes.append(process)

    def wait(self, timeout=60):
        errors = []
        for process in self.processes:
            _, err = process.communicate(timeout=timeout)
            if process.returncode != 0:
                errors.append("sender {} ended with {}: {}".format(
                    " ".join(process.args[:4]), process.returncode, err.strip()))
        self.processes = []
        if errors:
            raise RuntimeError("\n".join(errors))

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                os.kill(process.pid, signal.SIGKILL)
                process.wait()
        self.processes = []


# --- the exporter ---------------------------------------------------------

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Exporter:
    """The exporter binary run with a config file of its own; stopped by its pid."""

    def __init__(self, binary, workdir):
        self.binary = binary
        self.port = free_port()
        self.log_path = os.path.join(workdir, "shaperstat.log")
        self.config_path = os.path.join(workdir, "shaperstat.yaml")
        self.stdout_path = os.path.join(workdir, "stdout.txt")
        self.stderr_path = os.path.join(workdir, "stderr.txt")
        with open(self.config_path, "w") as config:
            config.write("log:\n  level: debug\n  log_path: {}\n".format(self.log_path))
            config.write("address: 127.0.0.1\nport: {}\n".format(self.port))
        self.process = None

    @property
    def url(self):
        return "http://127.0.0.1:{}/metrics".format(self.port)

    def start(self, timeout=20):
        with open(self.stdout_path, "w") as out, open(self.stderr_path, "w") as err:
            self.process = subprocess.Popen([self.binary, "--config", self.config_path],
                                            stdout=out, stderr=err)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("exporter ended with {} before listening: {}".format(
                    self.process.returncode, self.output()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("exporter did not listen on port {} within {}s: {}".format(
            self.port, timeout, self.output()))

    def output(self):
        parts = []
        for path in (self.stdout_path, self.stderr_path):
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    parts.append(f.read())
        return "\n".join(parts)

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        os.kill(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()
            raise RuntimeError("exporter did not end within 10s of SIGTERM")

    def log_lines(self):
        with open(self.log_path, errors="replace") as f:
            return f.read().splitlines()

"""tc's view of traffic control, the reference reading: `tc -s -d -j qdisc
show` (JSON) and `tc -s -d class show` (text: iproute2 6.1 prints classes as
text even when asked for JSON).

Each qdisc or class becomes a dict shaped like an entry of tc's JSON: kind,
handle, parent ("root" for a root), and the statistics tc printed. A value
tc prints rounded (sizes in Kb/Mb, rates in Kbit and up) is the closed
interval (low, high) it can stand for; exact values are integers.
"""

import json
import re

from .topology import in_ns, run

CLASS_HEADER = re.compile(r"^class (\S+) (\S+) (?:(root)|parent (\S+))")
# tc prints the queue record's counters without the "Sent" part where the
# kernel sent no basic record (the flow classes of fq_codel and cake).
SENT = re.compile(r"Sent (\d+) bytes (\d+) pkt")
DROPPED = re.compile(r"\(dropped (\d+), overlimits (\d+) requeues (\d+)\)")
BACKLOG = re.compile(r"\bbacklog (\d+)([KM]?)b (\d+)p requeues (\d+)")
EST_RATE = re.compile(r"\brate (\d+)([KMGT]?)bit (\d+)pps")
RATE_UNITS = {"": 1, "K": 10**3, "M": 10**6, "G": 10**9, "T": 10**12}
# An htb class's configuration on its header line (`tc -d`): rate and ceil in
# bits, the buckets as sizes ("burst 4Kb/1 mpu 0b cburst 1599b/1").
HTB_CONFIG = re.compile(r"\brate (\d+)([KMGT]?)bit ceil (\d+)([KMGT]?)bit\b.*"
                        r"\bburst (\d+)([KM]?)b\b.*\bcburst (\d+)([KM]?)b\b")
COUNTERS = ("bytes", "packets", "drops", "overlimits", "requeues", "qlen", "backlog")


def exact_or_interval(low, high):
    return low if low == high else (low, high)


def rate_interval(value, unit):
    """Bytes per second that tc's printout `<value><unit>bit` can stand for.

    tc prints the bit rate in the largest unit that divides it, or truncated
    once it reaches a thousand of the smaller unit.
    """
    scale = RATE_UNITS[unit]
    low_bits = value * scale
    high_bits = low_bits if scale == 1 else low_bits + scale - 1
    return exact_or_interval(low_bits // 8, -(-high_bits // 8))


def size_interval(value, unit):
    """Bytes that tc's printout of a size can stand for (it rounds to Kb/Mb)."""
    if unit == "":
        return value
    if unit == "K":
        return (value * 1024 - 15, value * 1024 + 15)
    return (value * 1024 * 1024 - 1023, value * 1024 * 1024 + 1023)


def load_json(text):
    """tc's JSON with two faults of iproute2 6.1 mended: hfsc writes its
    options as bare text, and fq writes the key "throttled" twice (the second
    is kept as "throttled#2")."""
    text = re.sub(r'"options":\{([^"{}][^{}]*)\}',
                  lambda m: '"options":' + json.dumps({"text": m.group(1).strip()}), text)

    def keep_repeats(pairs):
        obj = {}
        for key, value in pairs:
            name, n = key, 1
            while name in obj:
                n += 1
                name = f"{key}#{n}"
            obj[name] = value
        return obj

    return json.loads(text, object_pairs_hook=keep_repeats) if text.strip() else []


def parent_of(entry):
    """The parent as the exporter labels it: "root", a handle, or "none"."""
    if entry.get("root"):
        return "root"
    return entry.get("parent", "none")


def parse_class_text(text):
    """The classes of `tc -s -d class show` text, in the order printed."""
    classes = []
    for line in text.splitlines():
        header = CLASS_HEADER.match(line)
        if header:
            kind, handle, root, parent = header.groups()
            classes.append({"kind": kind, "handle": handle, "parent": "root" if root else parent})
            read_htb_config(line, classes[-1])
        elif classes:
            read_class_line(line, classes[-1])
    return classes


def read_htb_config(line, entry):
    """An htb class's rate and ceil (bytes per second) and its two buckets
    (bytes), as entry["htb_rate"], "htb_ceil", "htb_burst", "htb_cburst"."""
    m = HTB_CONFIG.search(line)
    if m is None:
        return
    rate, rate_unit, ceil, ceil_unit, burst, burst_unit, cburst, cburst_unit = m.groups()
    entry["htb_rate"] = rate_interval(int(rate), rate_unit)
    entry["htb_ceil"] = rate_interval(int(ceil), ceil_unit)
    entry["htb_burst"] = size_interval(int(burst), burst_unit)
    entry["htb_cburst"] = size_interval(int(cburst), cburst_unit)


def read_class_line(line, entry):
    if m := SENT.search(line):
        entry.update(zip(("bytes", "packets"), map(int, m.groups())))
    if m := DROPPED.search(line):
        entry.update(zip(("drops", "overlimits", "requeues"), map(int, m.groups())))
    if m := BACKLOG.search(line):
        entry["backlog"] = size_interval(int(m.group(1)), m.group(2))
        entry["qlen"] = int(m.group(3))
    if m := EST_RATE.search(line):
        entry["rate"] = rate_interval(int(m.group(1)), m.group(2))
        entry["pps"] = int(m.group(3))


def read_qdiscs(ns):
    """Every qdisc of namespace `ns` as tc shows it."""
    return load_json(run(in_ns(ns, "tc", "-s", "-d", "-j", "qdisc", "show")).stdout)


def read_classes(ns, device):
    """The classes of one device, read from tc's JSON where it gives JSON."""
    out = run(in_ns(ns, "tc", "-s", "-d", "-j", "class", "show", "dev", device)).stdout
    try:
        entries = load_json(out)
    except json.JSONDecodeError:
        text = run(in_ns(ns, "tc", "-s", "-d", "class", "show", "dev", device)).stdout
        return parse_class_text(text)
    return [dict(entry, kind=entry["class"], parent=parent_of(entry)) for entry in entries]


def as_interval(value):
    return value if isinstance(value, tuple) else (value, value)


class Reading:
    """One object's statistics as tc shows them: counters (None when tc shows
    no statistics at all), and the rates as intervals in bytes and packets
    per second (None when the object has no estimator)."""

    def __init__(self, entry):
        self.counters = {name: entry[name] for name in COUNTERS} if "bytes" in entry else None
        self.bps = as_interval(entry["rate"]) if self.counters and "rate" in entry else None
        self.pps = as_interval(entry["pps"]) if self.counters and "pps" in entry else None

    def __repr__(self):
        return f"Reading({self.counters}, bps={self.bps}, pps={self.pps})"


def keyed(ns, device, entries, what, found):
    """Adds the entries to `found` by (ns, device, kind, handle, parent)."""
    for entry in entries:
        key = (ns, device, entry["kind"], entry["handle"], parent_of(entry))
        if key in found:
            raise AssertionError(f"tc shows {what} {key} twice")
        found[key] = Reading(entry)


def read_namespace(ns):
    """(qdiscs, classes) of one namespace but lo's, each
    {(ns, device, kind, handle, parent): Reading}."""
    qdiscs, classes = {}, {}
    entries = [q for q in read_qdiscs(ns) if q["dev"] != "lo"]
    for device in sorted({q["dev"] for q in entries}):
        keyed(ns, device, [q for q in entries if q["dev"] == device], "qdisc", qdiscs)
        keyed(ns, device, read_classes(ns, device), "class", classes)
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

"""Readers of a scrape in the Prometheus text format and in the delimited
protocol-buffer format. Both give a Scrape: the samples by (metric name,
sorted label pairs), the family types, and any series seen twice.

The protocol-buffer reader decodes the values of gauges, counters and
untyped metrics; of summaries and histograms it records the type only.
"""

import math
import re
import struct

PROTOBUF_ACCEPT = ("application/vnd.google.protobuf; "
                   "proto=io.prometheus.client.MetricFamily; encoding=delimited")
TEXT_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"

# Metric names of the common statistics of qdiscs and of classes, by the
# statistic's name in the netlink reader.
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

SAMPLE_LINE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})?\s+(\S+)(?:\s+-?\d+)?$")
LABEL_PAIR = re.compile(r'\s*([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"\s*(,|$)')
UNESCAPE = {"\\\\": "\\", '\\"': '"', "\\n": "\n"}
SPECIAL_VALUES = {"+Inf": math.inf, "-Inf": -math.inf, "NaN": math.nan}
# MetricFamily.type, and the Metric field that holds the value of each
# type decoded here (its field 1 is the double).
PROTO_TYPES = {0: "counter", 1: "gauge", 2: "summary", 3: "untyped", 4: "histogram"}
VALUE_FIELDS = {"counter": 3, "gauge": 2, "untyped": 5}


class Sample:
    def __init__(self, name, labels, value):
        self.name = name
        self.labels = labels  # {name: value}
        self.value = value

    def __repr__(self):
        return f"{self.name}{self.labels} {self.value}"


class Scrape:
    def __init__(self):
        self.samples = {}  # {(name, ((label, value), ...) sorted): value}
        self.types = {}  # {family name: type}
        self.families = []  # family names in the order given, repeats kept
        self.duplicates = []  # keys of series seen more than once

    def add(self, name, labels, value):
        key = (name, tuple(sorted(labels.items())))
        if key in self.samples:
            self.duplicates.append(key)
        self.samples[key] = value

    def add_family(self, name, kind):
        self.families.append(name)
        self.types[name] = kind

    def series(self):
        """Every sample as a Sample; raises if a series was seen twice."""
        if self.duplicates:
            raise AssertionError(f"series repeated in the exposition: {self.duplicates[:5]}")
        return [Sample(name, dict(labels), value) for (name, labels), value in self.samples.items()]


def parse_labels(text):
    labels = {}
    at = 0
    while at < len(text):
        pair = LABEL_PAIR.match(text, at)
        if not pair or pair.end() == at:
            raise AssertionError(f"unreadable labels: {{{text}}}")
        value = re.sub(r'\\[\\"n]', lambda m: UNESCAPE[m.group(0)], pair.group(2))
        if pair.group(1) in labels:
            raise AssertionError(f"label {pair.group(1)} twice in {{{text}}}")
        labels[pair.group(1)] = value
        at = pair.end()
    return labels


def parse_value(text):
    return SPECIAL_VALUES[text] if text in SPECIAL_VALUES else float(text)


def parse_text(text):
    """The text format; raises on a line that is neither comment nor sample."""
    scrape = Scrape()
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(None, 3)
            scrape.add_family(name, kind)
            continue
        if line.startswith("#"):
            continue
        match = SAMPLE_LINE.match(line)
        if not match:
            raise AssertionError(f"line {number} of the exposition is no sample: {line!r}")
        name, label_text, value = match.groups()
        scrape.add(name, parse_labels(label_text or ""), parse_value(value))
    return scrape


def read_varint(data, offset):
    value, shift = 0, 0
    while True:
        byte = data[offset]
        offset += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, offset
        shift += 7


def read_fields(message):
    """The fields of one protocol-buffer message: (number, wire type, value),
    length-delimited and fixed-size values as bytes."""
    offset, fields = 0, []
    while offset < len(message):
        key, offset = read_varint(message, offset)
        number, wire_type = key >> 3, key & 7
        if wire_type == 0:
            value, offset = read_varint(message, offset)
        elif wire_type == 1:
            value, offset = message[offset:offset + 8], offset + 8
        elif wire_type == 2:
            length, offset = read_varint(message, offset)
            value, offset = message[offset:offset + length], offset + length
        elif wire_type == 5:
            value, offset = message[offset:offset + 4], offset + 4
        else:
            raise AssertionError(f"unexpected wire type {wire_type}")
        fields.append((number, wire_type, value))
    if offset != len(message):
        raise AssertionError("message overruns its length")
    return fields


def read_delimited(body):
    """The length-prefixed messages of a delimited stream."""
    offset, messages = 0, []
    while offset < len(body):
        length, offset = read_varint(body, offset)
        messages.append(body[offset:offset + length])
        offset += length
    if offset != len(body):
        raise AssertionError("last message overruns the body")
    return messages


class Family:
    """A MetricFamily: name (1), help (2), type (3) and its metrics (4), each
    as (labels, value); the value is None where the type is not decoded."""

    def __init__(self, message):
        self.name, self.help, self.type, self.metrics = "", "", 0, []
        raw_metrics = []
        for number, _, value in read_fields(message):
            if number == 1:
                self.name = value.decode()
            elif number == 2:
                self.help = value.decode()
            elif number == 3:
                self.type = value
            elif number == 4:
                raw_metrics.append(value)
        self.metrics = [self.decode_metric(m) for m in raw_metrics]

    @property
    def type_name(self):
        return PROTO_TYPES.get(self.type, str(self.type))

    def decode_metric(self, message):
        labels, value = {}, None
        value_field = VALUE_FIELDS.get(self.type_name)
        for number, _, payload in read_fields(message):
            if number == 1:
                pair = {n: v.decode() for n, _, v in read_fields(payload)}
                labels[pair.get(1, "")] = pair.get(2, "")
            elif number == value_field:
                value = 0.0  # an unset double is zero
                for n, _, v in read_fields(payload):
                    if n == 1:
                        value = struct.unpack("<d", v)[0]
        return labels, value


def parse_protobuf(body):
    """The delimited protocol-buffer format."""
    scrape = Scrape()
    for message in read_delimited(body):
        family = Family(message)
        scrape.add_family(family.name, family.type_name)
        if family.type_name in VALUE_FIELDS:
            for labels, value in family.metrics:
                scrape.add(family.name, labels, value)
    return scrape


def family_names(text):
    """The families of a text exposition in the order given, repeats kept."""
    return parse_text(text).families


def sample_keys(text):
    """The name and label set of every sample of a text exposition."""
    return set(parse_text(text).samples)

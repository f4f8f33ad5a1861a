"""Reads a Prometheus scrape in the text format and in the delimited protobuf
format, each into {(metric name, ((label, value), ...)): value}.

Summaries and histograms are not read: the comparison covers gauges,
counters and untyped samples, and lists the other families by name.
"""

import math
import re
import struct

SAMPLE_LINE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})?\s+(\S+)(\s+-?\d+)?$")
LABEL_PAIR = re.compile(r'\s*([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"\s*(,|$)')
SIMPLE_TYPES = {"gauge", "counter", "untyped"}
PROTO_TYPES = {0: "counter", 1: "gauge", 2: "summary", 3: "untyped", 4: "histogram"}


def _unescape(value):
    return re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), value)


def _parse_labels(text):
    labels = []
    body = text[1:-1]
    pos = 0
    while pos < len(body):
        match = LABEL_PAIR.match(body, pos)
        if not match:
            raise ValueError(f"bad label set {text}")
        labels.append((match.group(1), _unescape(match.group(2))))
        pos = match.end()
    return tuple(sorted(labels))


def _float(text):
    return {"+Inf": math.inf, "-Inf": -math.inf, "NaN": math.nan}.get(text) or float(text)


class Scrape:
    def __init__(self):
        self.samples = {}
        self.types = {}
        self.duplicates = []

    def add(self, name, labels, value):
        key = (name, labels)
        if key in self.samples:
            self.duplicates.append(key)
        self.samples[key] = value


def parse_text(text):
    scrape = Scrape()
    for line in text.splitlines():
        if not line.strip():
            continue
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(None, 3)
            scrape.types[name] = kind
            continue
        if line.startswith("#"):
            continue
        match = SAMPLE_LINE.match(line)
        if not match:
            raise ValueError(f"bad sample line: {line}")
        name = match.group(1)
        if scrape.types.get(name, "untyped") not in SIMPLE_TYPES:
            continue
        labels = _parse_labels(match.group(2)) if match.group(2) else ()
        scrape.add(name, labels, _float(match.group(3)))
    return scrape


def _varint(data, pos):
    result = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        result |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return result, pos
        shift += 7


def _fields(data):
    """(field number, wire type, value) of one message; length-delimited values
    as bytes, 64-bit ones as raw 8 bytes."""
    pos = 0
    while pos < len(data):
        key, pos = _varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = _varint(data, pos)
        elif wire == 1:
            value, pos = data[pos:pos + 8], pos + 8
        elif wire == 2:
            length, pos = _varint(data, pos)
            value, pos = data[pos:pos + length], pos + length
        elif wire == 5:
            value, pos = data[pos:pos + 4], pos + 4
        else:
            raise ValueError(f"unsupported wire type {wire}")
        yield number, wire, value


def _metric(data):
    labels, value = [], None
    for number, _, payload in _fields(data):
        if number == 1:  # LabelPair
            pair = {n: v.decode() for n, _, v in _fields(payload)}
            labels.append((pair.get(1, ""), pair.get(2, "")))
        elif number in (2, 3, 5):  # Gauge, Counter, Untyped: value is field 1
            value = 0.0
            for n, _, v in _fields(payload):
                if n == 1:
                    value = struct.unpack("<d", v)[0]
    return tuple(sorted(labels)), value


def parse_protobuf(data):
    scrape = Scrape()
    pos = 0
    while pos < len(data):
        length, pos = _varint(data, pos)
        family = data[pos:pos + length]
        pos += length
        name, kind, metrics = "", "counter", []
        for number, _, value in _fields(family):
            if number == 1:
                name = value.decode()
            elif number == 3:
                kind = PROTO_TYPES.get(value, str(value))
            elif number == 4:
                metrics.append(value)
        scrape.types[name] = kind
        if kind not in SIMPLE_TYPES:
            continue
        for metric in metrics:
            labels, value = _metric(metric)
            scrape.add(name, labels, value)
    return scrape

#!/usr/bin/env python3
"""Measures the exporter against the kernel-read floor on the topology in place.

Run inside bench/topology.sh (which sets BENCH_NAMESPACES). Appends one JSON
record per case to --out. `measure.py render RESULTS README` writes the table.
"""

import argparse
import json
import math
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from shaperstat_test import topology as ks
from shaperstat_test.exporter import Exporter
from shaperstat_test.exposition import PROTOBUF_ACCEPT, parse_text

FORMATS = {
    "text": {},
    "gzip": {"Accept-Encoding": "gzip"},
    "proto": {"Accept": PROTOBUF_ACCEPT},
}
EXPECTED_ENCODING = {"text": None, "gzip": "gzip", "proto": None}
MIN_CPU_WINDOW_S = 1.0  # scrape at least this long when measuring CPU time
MAX_CPU_SCRAPES = 400
KERNEL_WAYS = ("floor", "decoded", "kernel")  # the floor program's ways of reading


def log(message):
    print(f"measure: {message}", file=sys.stderr, flush=True)


# --- the floor program ---


class Floor:
    """The floor program in its serving mode: one repetition per request."""

    def __init__(self, binary, filters=False):
        self.proc = subprocess.Popen([binary, "--serve", *(["--filters"] if filters else [])],
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.runs = {way: [] for way in KERNEL_WAYS + FLOOR_AMID_SCRAPES}

    def once(self, way, amid_scrapes=None):
        """One repetition of `way`. Floor repetitions run among the scrapes are
        kept apart, under `amid_scrapes`: "beside" for the one right after a
        scrape, which starts with caches the scrape has just used, "between"
        for the one after it."""
        self.proc.stdin.write(way + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("floor program ended")
        fields = dict(pair.split("=", 1) for pair in line.split())
        fields.pop("way")
        run = {k: float(v) for k, v in fields.items()}
        self.runs[f"{way}_{amid_scrapes}_scrapes" if amid_scrapes else way].append(run)
        return run

    def summary(self, *ways):
        runs = [run for way in ways for run in self.runs[way]]
        wall = [r["wall_ms"] for r in runs]
        last = runs[-1]
        return {
            "repetitions": len(runs),
            "median_ms": statistics.median(wall),
            "p90_ms": sorted(wall)[int(0.9 * (len(wall) - 1))],
            "cpu_median_ms": statistics.median(r["cpu_ms"] for r in runs),
            "namespaces_seen": [min(r["namespaces"] for r in runs),
                                max(r["namespaces"] for r in runs)],
            "failures": sum(r["failures"] for r in runs),
            **{k: last[k] for k in ("namespaces", "links", "qdiscs", "classes", "filters")},
        }

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


# The floor's repetitions among the scrapes: right after one, and right after that.
FLOOR_AMID_SCRAPES = ("floor_beside_scrapes", "floor_between_scrapes")

# The floor the scrapes are judged against: every repetition that follows
# another one, in the burst before the exporter starts and between the scrapes.
FLOOR_WARM = ("floor", "floor_between_scrapes")


# --- the exporter process ---


# glibc malloc settings of the comparison run: one arena instead of one per
# thread, and a fixed mmap threshold, so that large buffers go back to the system.
MALLOC_TUNED = {"MALLOC_ARENA_MAX": "1", "MALLOC_MMAP_THRESHOLD_": "131072"}


def start_exporter(binary, level, workdir, env=None, extra_args=()):
    return Exporter.serve(workdir, f"shaperstat-{level}", extra_args=extra_args,
                          binary_path=binary, env=env, log_level=level)


RECEIVE_ROOM = 1 << 20  # bytes asked of each recv_into
_receive_buffer = bytearray(16 << 20)  # kept from scrape to scrape, grown when short


class ChunkWalk:
    """Follows the chunk framing of a chunked body as it arrives: `pieces` are
    the (start, end) spans of chunk data in the buffer; `done` after the last."""

    def __init__(self, start):
        self.next_header = start
        self.pieces = []
        self.done = False

    def advance(self, buffer, filled):
        while not self.done:
            line_end = buffer.find(b"\r\n", self.next_header, filled)
            if line_end < 0:
                return
            size = int(bytes(buffer[self.next_header:line_end]).split(b";")[0], 16)
            data_end = line_end + 2 + size
            if filled < data_end + 2:
                return
            if size == 0:  # no trailers are sent: the last chunk ends the body
                self.done = True
                return
            self.pieces.append((line_end + 2, data_end))
            self.next_header = data_end + 2


def read_response(sock):
    """Status, headers (lower-case names), body of one HTTP/1.1 response with a
    Content-Length or in chunks, and the moment its last byte came in. It is
    read with recv_into into one buffer kept between scrapes: a client's own
    reading should cost little next to the scrape (http.client spends about
    20 ms on an 8 MB body, a fifth of the scrape it measures). The body is
    copied out of the buffer after that moment."""
    global _receive_buffer
    filled = 0
    head_end = -1
    expected = None  # with a Content-Length
    chunks = None  # in chunks
    while not (expected is not None and filled >= expected or chunks is not None and chunks.done):
        if len(_receive_buffer) - filled < RECEIVE_ROOM:
            _receive_buffer.extend(bytes(len(_receive_buffer)))
        got = sock.recv_into(memoryview(_receive_buffer)[filled:], RECEIVE_ROOM)
        if got == 0:
            raise RuntimeError("connection closed before the whole response")
        filled += got
        if head_end < 0:
            head_end = _receive_buffer.find(b"\r\n\r\n", 0, filled)
            if head_end >= 0:
                status, headers = parse_head(bytes(_receive_buffer[:head_end]))
                if headers.get("transfer-encoding", "").lower() == "chunked":
                    chunks = ChunkWalk(head_end + 4)
                else:
                    expected = head_end + 4 + int(headers["content-length"])
        if chunks is not None:
            chunks.advance(_receive_buffer, filled)
    complete = time.perf_counter()
    received = memoryview(_receive_buffer)
    if chunks is not None:
        return status, headers, b"".join(received[a:b] for a, b in chunks.pieces), complete
    return status, headers, bytes(received[head_end + 4:expected]), complete


def parse_head(head):
    """Status code and headers (lower-case names) of a response head."""
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers


def get(port, path, fields=None):
    """One GET on a new connection: seconds until the whole body is in, status,
    headers, body."""
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    for name, value in (fields or {}).items():
        request += f"{name}: {value}\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=120) as sock:
        start = time.perf_counter()
        sock.sendall((request + "\r\n").encode())
        status, headers, body, complete = read_response(sock)
    return complete - start, status, headers, body


def scrape(port, form):
    """One scrape on a new connection: seconds until the whole body is in, body."""
    elapsed, status, headers, body = get(port, "/metrics", FORMATS[form])
    encoding = headers.get("content-encoding")
    content_type = headers.get("content-type", "")
    if status != 200:
        raise RuntimeError(f"scrape {form}: status {status}: {body[:200]!r}")
    if encoding != EXPECTED_ENCODING[form]:
        raise RuntimeError(f"scrape {form}: Content-Encoding {encoding!r}")
    if form == "proto" and "protobuf" not in content_type:
        raise RuntimeError(f"scrape proto: Content-Type {content_type!r}")
    return elapsed, body


def check_coverage(body, namespaces):
    """The text exposition must hold samples of every benchmark namespace."""
    text = body.decode()
    missing = [ns for ns in namespaces if f'namespace="{ns}"' not in text]
    if missing:
        raise RuntimeError(f"exposition lacks namespaces {missing}")
    return sum(1 for line in text.splitlines() if line and not line.startswith("#"))


def measure_format(exporter, floor, form, repetitions):
    """Scrapes in one form, each right after two repetitions of the floor: one
    that follows the last scrape, and one that follows it, as the burst's do.
    The second kind makes the floor see the machine's pace while the scrapes
    run, not only before them.

    The exporter idles while the floor runs, so its CPU time is its own."""
    first, body = scrape(exporter.port, form)
    count = max(repetitions, min(MAX_CPU_SCRAPES, math.ceil(MIN_CPU_WINDOW_S / first)))
    latencies = []
    cpu = 0.0
    for _ in range(count):
        floor.once("floor", amid_scrapes="beside")
        floor.once("floor", amid_scrapes="between")
        cpu_before = exporter.cpu_seconds()
        elapsed, body = scrape(exporter.port, form)
        cpu += exporter.cpu_seconds() - cpu_before
        latencies.append(elapsed)
    return {
        "scrapes": count,
        "median_ms": statistics.median(latencies) * 1e3,
        "p90_ms": sorted(latencies)[int(0.9 * (count - 1))] * 1e3,
        "cpu_ms": cpu * 1e3 / count,
        "bytes": len(body),
    }


def measure_tree(exporter, floor, namespaces, repetitions):
    """Requests of the tree page's JSON, each a fresh reading (a second after
    the last one: requests within a second share one), each after the same
    two floor repetitions as a scrape."""
    latencies = []
    cpu = 0.0
    last = 0.0
    for _ in range(repetitions + 1):
        floor.once("floor", amid_scrapes="beside")
        floor.once("floor", amid_scrapes="between")
        time.sleep(max(0.0, last + TREE_SHARED_S - time.monotonic()))
        last = time.monotonic()
        cpu_before = exporter.cpu_seconds()
        elapsed, status, _, body = get(exporter.port, "/api/v1/tree")
        cpu += exporter.cpu_seconds() - cpu_before
        if status != 200:
            raise RuntimeError(f"tree: status {status}: {body[:200]!r}")
        latencies.append(elapsed)
    tree = json.loads(body)
    missing = set(namespaces) - {ns["name"] for ns in tree["namespaces"]}
    if missing:
        raise RuntimeError(f"tree lacks namespaces {sorted(missing)}")
    # The first request has no reading before it to take rates against.
    latencies = latencies[1:]
    return {
        "requests": len(latencies),
        "median_ms": statistics.median(latencies) * 1e3,
        "p90_ms": sorted(latencies)[int(0.9 * (len(latencies) - 1))] * 1e3,
        "cpu_ms": cpu * 1e3 / (len(latencies) + 1),
        "bytes": len(body),
    }


TREE_SHARED_S = 1.05  # past the second in which a reading answers again

MARK_WINDOW = 10  # scrapes before each mark whose lowest RSS is the mark's


def long_run(exporter, scrapes):
    """RSS at intervals over `scrapes` text scrapes. Each mark is the lowest
    VmRSS read after each of the MARK_WINDOW scrapes before it (VmHWM as read
    last): what is left after a scrape swings by a megabyte or two with what
    the allocator happens to keep at the top of its heap, while a leak raises
    the lowest reading too."""
    marks = {0: exporter.memory_kb()}
    step = max(1, scrapes // 4)
    window = []
    started = time.monotonic()
    for i in range(1, scrapes + 1):
        scrape(exporter.port, "text")
        window = (window + [exporter.memory_kb()])[-MARK_WINDOW:]
        if i % step == 0 or i == scrapes:
            marks[i] = dict(window[-1], VmRSS=min(m["VmRSS"] for m in window))
    log(f"long run: {scrapes} scrapes in {time.monotonic() - started:.0f} s")
    return {str(k): v for k, v in marks.items()}


def load_average():
    with open("/proc/loadavg") as f:
        return [float(x) for x in f.read().split()[:3]]


def measure_floor(floor, args):
    log(f"{args.case}: floor and the exporter's kernel access")
    for _ in range(args.warmup):
        for way in KERNEL_WAYS:
            floor.once(way)
    floor.runs = {way: [] for way in KERNEL_WAYS + FLOOR_AMID_SCRAPES}
    for i in range(args.repetitions):
        # the order rotates, so that no way always follows the same one
        for k in range(len(KERNEL_WAYS)):
            floor.once(KERNEL_WAYS[(i + k) % len(KERNEL_WAYS)])


def measure_forms(args, floor, workdir, namespaces, record):
    """Every form at log level warn, then the memory-growth run if asked. On
    the topology with filters, the exporter reads them, and so does the floor."""
    exporter = start_exporter(args.exporter, "warn", workdir,
                              extra_args=FILTERS_ON if args.filters else ())
    try:
        for _ in range(args.warmup):
            _, body = scrape(exporter.port, "text")
        record["samples"] = check_coverage(body, namespaces)
        for form in FORMATS:
            log(f"{args.case}: {form}")
            record[form] = measure_format(exporter, floor, form, args.repetitions)
        record["memory_kb"] = exporter.memory_kb()
        if args.tree_run:
            log(f"{args.case}: tree page")
            record["tree"] = measure_tree(exporter, floor, namespaces, args.repetitions)
        if args.long_scrapes:
            log(f"{args.case}: {args.long_scrapes} scrapes for memory growth")
            record["long_run"] = long_run(exporter, args.long_scrapes)
    finally:
        exporter.stop()


# The collectors of filters and actions, off unless switched on.
FILTERS_ON = ("--collector.filters", "--collector.actions")

# Further text runs under other conditions: option, record key, log level,
# environment and arguments of the exporter.
TEXT_RUNS = [
    ("info_run", "text_info", "info", None, ()),
    ("malloc_run", "text_malloc", "warn", MALLOC_TUNED, ()),
    ("with_filters_run", "text_with_filters", "warn", None, FILTERS_ON),
]


def measure_text_run(args, floor, workdir, level, env, extra_args):
    exporter = start_exporter(args.exporter, level, workdir, env=env, extra_args=extra_args)
    try:
        for _ in range(args.warmup):
            scrape(exporter.port, "text")
        result = measure_format(exporter, floor, "text", args.repetitions)
        result["memory_kb"] = exporter.memory_kb()
    finally:
        exporter.stop()
    if os.path.exists(exporter.log_path):
        result["log_bytes"] = os.path.getsize(exporter.log_path)
    return result


def measure(args):
    namespaces = os.environ.get("BENCH_NAMESPACES", "").split()
    if not namespaces:
        sys.exit("measure.py: BENCH_NAMESPACES is empty (run it inside topology.sh)")
    record = {"case": args.case, "namespaces": args.namespaces, "pairs": args.pairs,
              "filters": args.filters, "load_before": load_average()}
    floor = Floor(args.floor, filters=args.filters)
    try:
        measure_floor(floor, args)
        with tempfile.TemporaryDirectory(prefix="sbench-exporter.") as workdir:
            measure_forms(args, floor, workdir, namespaces, record)
            for option, key, level, env, extra_args in TEXT_RUNS:
                if getattr(args, option):
                    log(f"{args.case}: text at log level {level}, environment {env}, "
                        f"arguments {extra_args}")
                    record[key] = measure_text_run(args, floor, workdir, level, env, extra_args)
        for way in KERNEL_WAYS + FLOOR_AMID_SCRAPES:
            record[way] = floor.summary(way)
        record["floor_burst"] = record["floor"]
        record["floor"] = floor.summary(*FLOOR_WARM)
    finally:
        floor.close()
    record["load_after"] = load_average()
    with open(args.out, "a") as f:
        f.write(json.dumps(record) + "\n")
    log(f"{args.case}: floor {record['floor']['median_ms']:.2f} ms, "
        f"text {record['text']['median_ms']:.2f} ms")


# --- namespaces only processes hold ---

def start_holders(count):
    """`count` processes, each in a network namespace of its own."""
    holders = [subprocess.Popen(["unshare", "--net", "--", "sleep", "3600"])
               for _ in range(count)]
    own = os.readlink("/proc/self/ns/net")
    deadline = time.monotonic() + 30
    while any(os.readlink(f"/proc/{h.pid}/ns/net") == own for h in holders):
        if time.monotonic() > deadline:
            raise RuntimeError("holders did not enter their namespaces")
        time.sleep(0.05)
    return holders


def bind_namespaces(holders, folder):
    """Each holder's namespace bound to a file named after its pid in
    `folder`; returns the files bound."""
    bound = []
    for holder in holders:
        path = os.path.join(folder, str(holder.pid))
        open(path, "w").close()
        subprocess.run(["mount", "--bind", f"/proc/{holder.pid}/ns/net", path], check=True)
        bound.append(path)
    return bound


def count_read(exporter, names):
    _, body = scrape(exporter.port, "text")
    text = body.decode()
    return sum(f'shaperstat_namespace_info{{namespace="{name}"' in text for name in names)


def alternate_scrapes(first, second, repetitions):
    """Text scrapes of two exporters in turn, the order alternating from round
    to round, after three warm-up scrapes each: the two lists of times (ms)
    and each exporter's CPU time per scrape (ms)."""
    exporters = (first, second)
    for exporter in exporters:
        for _ in range(3):
            scrape(exporter.port, "text")
    times = ([], [])
    cpu = [0.0, 0.0]
    for i in range(repetitions):
        for which in (0, 1) if i % 2 == 0 else (1, 0):
            cpu_before = exporters[which].cpu_seconds()
            times[which].append(scrape(exporters[which].port, "text")[0] * 1e3)
            cpu[which] += exporters[which].cpu_seconds() - cpu_before
    return times, [c * 1e3 / repetitions for c in cpu]


def scan_rounds(args, holders, workdir):
    """Both exporters started and scraped in turn; the files bound are
    unbound before the folder goes."""
    folder = os.path.join(workdir, "netns")
    os.mkdir(folder)
    bound = []
    exporters = []
    try:
        bound = bind_namespaces(holders, folder)
        for name, extra in (("processes", ("--collector.netns.processes",)),
                            ("files", ("--collector.netns.dir", folder))):
            os.mkdir(os.path.join(workdir, name))
            exporters.append(start_exporter(args.exporter, "warn", os.path.join(workdir, name),
                                            extra_args=extra))
        by_processes, by_files = exporters
        held = [os.readlink(f"/proc/{h.pid}/ns/net") for h in holders]
        names = [os.path.basename(path) for path in bound]
        for exporter, wanted, how in ((by_processes, held, "as the processes'"),
                                      (by_files, names, "as files")):
            read = count_read(exporter, wanted)
            if read < args.holders:
                raise RuntimeError(f"{read} of {args.holders} namespaces read {how}")
        return alternate_scrapes(by_processes, by_files, args.repetitions)
    finally:
        for exporter in exporters:
            exporter.stop()
        for path in bound:
            subprocess.run(["umount", path], check=False)


def measure_scan(args):
    """The text scrape of `holders` namespaces read as the processes' (the
    pass over /proc each scrape, entry through each process), against the same
    namespaces named by files (bound in a folder of the benchmark's own, read
    with --collector.netns.dir). Both exporters run at once and are scraped in
    turn, so that both readings see the same machine."""
    holders = start_holders(args.holders)
    try:
        with tempfile.TemporaryDirectory(prefix="sbench-scan.") as workdir:
            (processes_ms, files_ms), cpu_ms = scan_rounds(args, holders, workdir)
    finally:
        for holder in holders:
            holder.kill()
            holder.wait()
    shares = sorted((p - f) / p for p, f in zip(processes_ms, files_ms))
    record = {"kind": "netns_scan", "holders": args.holders,
              "processes_ms": statistics.median(processes_ms),
              "files_ms": statistics.median(files_ms),
              "paired_share": statistics.median(shares),
              "processes_cpu_ms": cpu_ms[0], "files_cpu_ms": cpu_ms[1], "load": load_average()}
    with open(args.out, "a") as f:
        f.write(json.dumps(record) + "\n")
    log(f"{args.holders} process-held namespaces: {record['processes_ms']:.2f} ms, "
        f"as files: {record['files_ms']:.2f} ms, median share of the paired rounds "
        f"{record['paired_share'] * 100:.1f}%; CPU per scrape {cpu_ms[0]:.1f} and "
        f"{cpu_ms[1]:.1f} ms")


# --- the kernel probes' overhead ---

# The cases of the probes' overhead: each an exporter's probe switches. Every
# flood of a case is paired with a flood right before or after it with the
# probes off (an exporter without the switches runs throughout).
PROBE_CASES = [
    ("qdisc_latency", ("--collector.qdisc_latency",)),
    ("qdisc_drop_reasons", ("--collector.qdisc_drop_reasons",)),
    ("both", ("--collector.qdisc_latency", "--collector.qdisc_drop_reasons")),
]
FLOOD_SENDER, FLOOD_TARGET = "10.254.0.1", "10.254.0.2"
# The discipline the flood goes through, and the one taken where the kernel
# lacks it (this machine's kernel has no fq_codel): tc arguments after "root".
FLOOD_QDISCS = [("fq_codel", ["handle", "1:", "fq_codel"]),
                ("htb", ["handle", "1:", "htb", "default", "1"])]
HTB_FLOOD_CLASS = ["parent", "1:", "classid", "1:1", "htb", "rate", "10gbit", "quantum", "60000"]


def flood_link(ns, dev, peer):
    """The flood's veth pair inside `ns`: `dev` sends to an address whose
    (permanent) neighbour entry names a MAC that its peer does not own, so the
    peer takes every datagram in and frees it as dropped (reason otherhost)
    with no reply. Returns the name of the root discipline on `dev`."""
    ks.add_veth(ns, dev, ns, peer)
    ks.run(["ip", "-n", ns, "addr", "add", f"{FLOOD_SENDER}/24", "dev", dev])
    ks.run(["ip", "-n", ns, "neigh", "replace", FLOOD_TARGET, "lladdr", "02:00:00:00:fe:02",
            "dev", dev, "nud", "permanent"])
    for kind, args in FLOOD_QDISCS:
        if ks.run(["tc", "-n", ns, "qdisc", "add", "dev", dev, "root", *args],
                  check=False).returncode == 0:
            if kind == "htb":
                ks.tc(ns, "class", "add", "dev", dev, *HTB_FLOOD_CLASS)
            return kind
    raise RuntimeError(f"none of {[k for k, _ in FLOOD_QDISCS]} could be set on {dev}")


def flood(args, ns):
    """One flood: the sender's packets, wall and CPU nanoseconds."""
    done = subprocess.run(["ip", "netns", "exec", ns, args.flood, FLOOD_TARGET,
                           str(args.seconds)], capture_output=True, text=True, check=True)
    return {k: int(v) for k, v in (pair.split("=") for pair in done.stdout.split())}


def scrape_samples(exporter):
    return parse_text(scrape(exporter.port, "text")[1].decode()).series()


def probed_flood(args, workdir, ns, dev, name, switches):
    """A flood while an exporter with the probe switches runs, scraped once
    before (its collectors must succeed: the probes are attached) and, with
    the latency probe, once after, which must show the flood timed."""
    exporter = start_exporter(args.exporter, "warn", workdir, extra_args=switches)
    try:
        health = {s.labels["collector"]: s.value for s in scrape_samples(exporter)
                  if s.name == "shaperstat_scrape_collector_success"}
        for collector in (switch.rsplit(".", 1)[1] for switch in switches):
            if health.get(collector) != 1:
                raise RuntimeError(f"{name}: collector {collector} failed: {health}")
        run = flood(args, ns)
        if "--collector.qdisc_latency" in switches:
            timed = [s.value for s in scrape_samples(exporter)
                     if s.name == "qdisc_latency_seconds_count"
                     and s.labels.get("namespace") == ns and s.labels.get("device") == dev]
            if not timed or timed[0] < run["packets"] / 2:
                raise RuntimeError(f"{name}: the latency probe timed {timed} of "
                                   f"{run['packets']} packets")
    finally:
        exporter.stop()
    return run


def ns_per_packet(run):
    """The sender's CPU time per packet."""
    return run["cpu_ns"] / run["packets"]


def packets_per_second(run):
    return run["packets"] * 1e9 / run["wall_ns"]


def probe_rounds(args, workdir, ns, dev):
    """Each case's (probes off, probes on) pairs of floods, one pair per case
    and round; the cases take turns, and the order within a pair alternates
    from round to round."""
    pairs = {name: [] for name, _ in PROBE_CASES}
    baseline = start_exporter(args.exporter, "warn", os.path.join(workdir, "off"))
    try:
        scrape(baseline.port, "text")
        for i in range(args.rounds):
            for k in range(len(PROBE_CASES)):
                name, switches = PROBE_CASES[(i + k) % len(PROBE_CASES)]
                on_dir = os.path.join(workdir, name)
                if i % 2:
                    on = probed_flood(args, on_dir, ns, dev, name, switches)
                    off = flood(args, ns)
                else:
                    off = flood(args, ns)
                    on = probed_flood(args, on_dir, ns, dev, name, switches)
                pairs[name].append((off, on))
            log(f"probes: round {i + 1} of {args.rounds}: " + ", ".join(
                f"{name} {ns_per_packet(p[-1][0]):.0f} -> {ns_per_packet(p[-1][1]):.0f} ns"
                for name, p in pairs.items()))
    finally:
        baseline.stop()
    return pairs


def measure_probes(args):
    """A UDP flood through a veth pair in a namespace of its own, the probes
    off and on in turn (see probe_rounds). Per case: the medians of the
    sender's CPU time per packet and of its packets per second, with the
    probes off and on, and the median over the pairs of the difference in CPU
    time per packet."""
    # The namespace goes on a stop as well.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    ns = f"sbench-probes-{os.getpid()}"
    dev, peer = f"sbp{os.getpid()}a", f"sbp{os.getpid()}b"
    namespaces = ks.Namespaces()
    record = {"kind": "probe_overhead", "seconds": args.seconds, "rounds": args.rounds,
              "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
              "load_before": load_average()}
    try:
        namespaces.add(ns)
        record["qdisc"] = flood_link(ns, dev, peer)
        with tempfile.TemporaryDirectory(prefix="sbench-probes.") as workdir:
            for name in ["off"] + [name for name, _ in PROBE_CASES]:
                os.mkdir(os.path.join(workdir, name))
            pairs = probe_rounds(args, workdir, ns, dev)
    finally:
        namespaces.remove()
    record["cases"] = {}
    for name, case_pairs in pairs.items():
        offs, ons = [p[0] for p in case_pairs], [p[1] for p in case_pairs]
        record["cases"][name] = {
            "off_ns_per_packet": statistics.median(map(ns_per_packet, offs)),
            "on_ns_per_packet": statistics.median(map(ns_per_packet, ons)),
            "off_packets_per_second": statistics.median(map(packets_per_second, offs)),
            "on_packets_per_second": statistics.median(map(packets_per_second, ons)),
            "added_ns": statistics.median(ns_per_packet(on) - ns_per_packet(off)
                                          for off, on in case_pairs),
            "sender_cpu_share": statistics.median(r["cpu_ns"] / r["wall_ns"]
                                                  for r in offs + ons),
        }
    record["load_after"] = load_average()
    with open(args.out, "a") as f:
        f.write(json.dumps(record) + "\n")
    log("probes: " + ", ".join(f"{name} {c['added_ns']:+.0f} ns per packet"
                               for name, c in record["cases"].items()))


def churn_file(workdir, namespace, pairs):
    """A tc batch that changes the rate of every pair's class 1:10 twice
    (back to where it was): each change takes RTNL, as an operator's or a
    controller's reshaping does."""
    path = os.path.join(workdir, f"churn-{namespace}.tc")
    with open(path, "w") as f:
        for rate in ("50mbit", "60mbit"):
            for i in range(pairs):
                f.write(f"class change dev a{i} parent 1:1 classid 1:10 htb rate {rate} "
                        "ceil 100mbit quantum 1514\n")
    return path


def timed_scrapes(exporter, seconds):
    """Text scrapes one after another for `seconds`: their times (ms)."""
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        times.append(scrape(exporter.port, "text")[0] * 1e3)
    return times


def summary(times):
    ordered = sorted(times)
    return {"scrapes": len(ordered), "median_ms": statistics.median(ordered),
            "p99_ms": ordered[int(0.99 * (len(ordered) - 1))], "max_ms": ordered[-1]}


def measure_contention(args):
    """Text scrapes with the tree left alone, then while `tc -batch` changes
    every pair's class 1:10 over and over in each namespace (each change
    takes RTNL, which the exporter's dumps need too)."""
    namespaces = os.environ["BENCH_NAMESPACES"].split()
    with tempfile.TemporaryDirectory(prefix="sbench-rtnl.") as workdir:
        exporter = start_exporter(args.exporter, "warn", workdir)
        churners = []
        try:
            for _ in range(3):
                scrape(exporter.port, "text")
            quiet = timed_scrapes(exporter, args.seconds)
            batches = [(ns, churn_file(workdir, ns, args.pairs)) for ns in namespaces]
            loop = 'while tc -n "$0" -batch "$1"; do :; done'
            churners = [subprocess.Popen(["sh", "-c", loop, ns, path]) for ns, path in batches]
            started = time.monotonic()
            busy = timed_scrapes(exporter, args.seconds)
            churn_seconds = time.monotonic() - started
        finally:
            for churner in churners:
                churner.kill()
                churner.wait()
            exporter.stop()
    record = {"kind": "rtnl_contention", "case": args.case, "quiet": summary(quiet),
              "churn": summary(busy), "churners": len(churners),
              "churn_seconds": churn_seconds, "load": load_average()}
    with open(args.out, "a") as f:
        f.write(json.dumps(record) + "\n")
    log(f"{args.case}: text scrape median {record['quiet']['median_ms']:.1f} ms quiet, "
        f"{record['churn']['median_ms']:.1f} ms while tc changes the tree "
        f"(max {record['churn']['max_ms']:.1f} ms)")


# --- the report ---

BEGIN = "<!-- results:begin (regenerated by bench/run.sh) -->"
END = "<!-- results:end -->"


def ratio(value, floor):
    return f"{value / floor:.2f}x" if floor > 0 else "n/a"


def mb(kb):
    return f"{kb / 1024:.1f}"


def render_table(records):
    rows = [
        "| topology | links / qdiscs / classes / filter entries read | floor ms (CPU ms) "
        "| decoded on one socket "
        "per namespace ms (ratio) | exporter's kernel access ms (ratio) "
        "| text ms (ratio) | gzip ms (ratio) | proto ms (ratio) "
        "| CPU/scrape ms text / gzip / proto "
        "(text to floor CPU) | RSS / HWM MB | size text / gzip / proto KB | samples |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in records:
        f = r["floor"]
        floor_ms = f["median_ms"]
        # The other two ways run in the burst only: beside the burst's floor.
        burst_ms = r["floor_burst"]["median_ms"]
        cpu = " / ".join(f"{r[x]['cpu_ms']:.1f}" for x in FORMATS)
        cpu_ratio = ratio(r["text"]["cpu_ms"], f["cpu_median_ms"])
        sizes = " / ".join(f"{r[x]['bytes'] / 1024:.0f}" for x in FORMATS)
        rows.append(
            f"| {r['case']} | {int(f['links'])} / {int(f['qdiscs'])} / {int(f['classes'])} "
            f"/ {int(f.get('filters', 0))} "
            f"| {floor_ms:.2f} ({f['cpu_median_ms']:.2f}) "
            f"| {r['decoded']['median_ms']:.2f} ({ratio(r['decoded']['median_ms'], burst_ms)}) "
            f"| {r['kernel']['median_ms']:.2f} ({ratio(r['kernel']['median_ms'], burst_ms)}) "
            + "".join(f"| {r[x]['median_ms']:.2f} ({ratio(r[x]['median_ms'], floor_ms)}) "
                      for x in FORMATS)
            + f"| {cpu} ({cpu_ratio}) "
            f"| {mb(r['memory_kb']['VmRSS'])} / {mb(r['memory_kb']['VmHWM'])} "
            f"| {sizes} | {r['samples']} |"
        )
    return rows


# The scrape's cost at each scale: (namespaces, pairs, form, at most this many
# times the floor of the same case).
SCALE_TARGETS = [
    (1, 10, "text", 2.0),
    (1, 1000, "text", 1.25), (1, 1000, "gzip", 1.4), (1, 1000, "proto", 1.4),
    (100, 10, "text", 1.3), (100, 10, "gzip", 1.5), (100, 10, "proto", 1.5),
    (1, 10000, "text", 1.1),
]
FORM_NAMES = {"text": "text", "gzip": "gzip", "proto": "protobuf"}
# RSS at the largest cases, at most this many MB.
RSS_TARGETS = [(1, 1000, 30), (1, 10000, 60)]


def case_name(namespaces, pairs):
    return (f"{pairs:,} pairs" if namespaces == 1
            else f"{namespaces} namespaces x {pairs:,} pairs")


def render_scale_targets(by_case, verdict):
    lines = []
    for namespaces, pairs, form, limit in SCALE_TARGETS:
        r = by_case.get((namespaces, pairs, False))
        if not r:
            continue
        ratio = r[form]["median_ms"] / r["floor"]["median_ms"]
        # The verdict is against the floor's warm repetitions; the ratio to the
        # ones run right after a scrape shows what the scrape leaves in the caches.
        after = r[form]["median_ms"] / r["floor_beside_scrapes"]["median_ms"]
        lines.append(f"| {FORM_NAMES[form]} scrape at {case_name(namespaces, pairs)} within "
                     f"{limit}x the floor | {ratio:.2f}x (against the floor run right after "
                     f"a scrape: {after:.2f}x) | {verdict(ratio <= limit)} |")
    for namespaces, pairs, limit in RSS_TARGETS:
        r = by_case.get((namespaces, pairs, False))
        if r:
            rss = r["memory_kb"]["VmRSS"] / 1024
            lines.append(f"| RSS at {case_name(namespaces, pairs)} at most {limit} MB "
                         f"| {rss:.1f} MB | {verdict(rss <= limit)} |")
    return lines


def render_targets(records):
    by_case = {(r["namespaces"], r["pairs"], r.get("filters", False)): r for r in records}

    def verdict(ok):
        return "met" if ok else "**missed**"

    lines = render_scale_targets(by_case, verdict)
    big = by_case.get((1, 1000, False))
    mid = by_case.get((1, 100, False))
    filtered = by_case.get((1, 1000, True))
    if big:
        if "long_run" in big:
            marks = big["long_run"]
            keys = sorted(marks, key=int)
            # The first mark follows the scrapes of all three forms; the growth
            # is judged from the second one on, after text scrapes alone.
            base_key, last_key = keys[1], keys[-1]
            start = marks[base_key]["VmRSS"]
            steps = ", ".join(f"{k}: {mb(v['VmRSS'])}"
                              for k, v in sorted(marks.items(), key=lambda kv: int(kv[0])))
            # Growth beyond 1 MB of the marks' lowest readings counts as growth.
            grown = marks[last_key]["VmRSS"] - start
            lines.append(f"| no RSS growth over {last_key} scrapes at 1,000 pairs "
                         f"| RSS MB after n scrapes: {steps} "
                         f"(HWM {mb(marks[last_key]['VmHWM'])}); "
                         f"growth from {base_key} to {last_key}: "
                         f"{grown / 1024:+.1f} MB | {verdict(grown <= 1024)} |")
    if big and "tree" in big:
        tree_ratio = big["tree"]["median_ms"] / big["floor"]["median_ms"]
        lines.append("| tree page refresh (/api/v1/tree, a fresh reading with rates) at "
                     f"1,000 pairs within 1.5x the floor | {tree_ratio:.2f}x "
                     f"({big['tree']['median_ms']:.2f} ms, CPU {big['tree']['cpu_ms']:.1f} ms, "
                     f"{big['tree']['bytes'] / 1024:.0f} KB of JSON) "
                     f"| {verdict(tree_ratio <= 1.5)} |")
    if big and "text_with_filters" in big:
        cost = big["text_with_filters"]["median_ms"] / big["text"]["median_ms"]
        lines.append("| text scrape at 1,000 pairs (no filters) with the collectors of filters "
                     f"and actions switched on ({' '.join(FILTERS_ON)}), against the same "
                     "scrape as the exporter starts (no filter dump) "
                     f"| {cost:.2f}x ({big['text_with_filters']['median_ms']:.2f} ms against "
                     f"{big['text']['median_ms']:.2f} ms) "
                     "| not a target: the price of switching them on |")
    if filtered:
        ratio = filtered["text"]["median_ms"] / filtered["floor"]["median_ms"]
        lines.append("| text scrape at 1,000 pairs with two filters each within 1.3x the floor "
                     f"| {ratio:.2f}x | {verdict(ratio <= 1.3)} |")
    if big and mid:
        growth = big["text"]["median_ms"] / mid["text"]["median_ms"]
        cpu_growth = big["text"]["cpu_ms"] / mid["text"]["cpu_ms"]
        floor_growth = big["floor"]["median_ms"] / mid["floor"]["median_ms"]
        floor_cpu_growth = big["floor"]["cpu_median_ms"] / mid["floor"]["cpu_median_ms"]
        lines.append("| text scrape time from 100 to 1,000 pairs grows at most 12x "
                     f"| {growth:.2f}x "
                     f"(CPU time per scrape: {cpu_growth:.2f}x; the floor itself: "
                     f"{floor_growth:.2f}x, its CPU time {floor_cpu_growth:.2f}x) "
                     f"| {verdict(growth <= 12)} |")
    if not lines:
        return []
    return ["| target | measured | verdict |", "|---|---|---|"] + lines


def render_info(records):
    lines = []
    for r in records:
        if "text_info" in r:
            info = r["text_info"]
            floor_ms = r["floor"]["median_ms"]
            lines.append(
                f"At log level info ({r['case']}): text scrape {info['median_ms']:.2f} ms "
                f"({ratio(info['median_ms'], floor_ms)} the floor; level warn: "
                f"{r['text']['median_ms']:.2f} ms), CPU {info['cpu_ms']:.1f} ms per scrape, "
                f"log written: {info['log_bytes'] / 1024:.0f} KB "
                f"over {info['scrapes'] + 3} scrapes."
            )
        if "text_malloc" in r:
            tuned = r["text_malloc"]
            settings = " ".join(f"{k}={v}" for k, v in MALLOC_TUNED.items())
            lines.append(
                f"With {settings} ({r['case']}): RSS / HWM "
                f"{mb(tuned['memory_kb']['VmRSS'])} / {mb(tuned['memory_kb']['VmHWM'])} MB "
                f"after {tuned['scrapes'] + 3} text scrapes (default settings: "
                f"{mb(r['memory_kb']['VmRSS'])} / {mb(r['memory_kb']['VmHWM'])} MB), text scrape "
                f"{tuned['median_ms']:.2f} ms, CPU {tuned['cpu_ms']:.1f} ms per scrape."
            )
    return lines


def render_conditions(records, meta):
    lines = [f"Run on {meta.get('date', '?')}, kernel {meta.get('kernel', '?')}, "
             f"{meta.get('cpus', '?')} CPUs ({meta.get('cpu_model', '?')}), "
             f"build type {meta.get('build_type', '?')}."]
    for r in records:
        lines.append(
            f"- {r['case']}: load average before {r['load_before'][0]:.2f}, "
            f"after {r['load_after'][0]:.2f}; "
            f"floor median {r['floor']['median_ms']:.2f} ms, "
            f"p90 {r['floor']['p90_ms']:.2f} ms over "
            f"{r['floor']['repetitions']} repetitions (in the burst before the exporter "
            f"starts: median {r['floor_burst']['median_ms']:.2f} ms over "
            f"{r['floor_burst']['repetitions']}; between the scrapes: median "
            f"{r['floor_between_scrapes']['median_ms']:.2f} ms over "
            f"{r['floor_between_scrapes']['repetitions']}; right after a scrape: median "
            f"{r['floor_beside_scrapes']['median_ms']:.2f} ms over "
            f"{r['floor_beside_scrapes']['repetitions']}); "
            f"namespaces read {int(r['floor_beside_scrapes']['namespaces_seen'][0])} to "
            f"{int(r['floor_beside_scrapes']['namespaces_seen'][1])}"
        )
    return lines


def render_scan(records):
    lines = []
    for r in records:
        share = r["paired_share"]
        lines.append(f"| the pass over /proc and entry through processes at {r['holders']} "
                     "process-held namespaces, at most 10% of the text scrape "
                     f"| {share * 100:.1f}% (median of the rounds; medians "
                     f"{r['processes_ms']:.2f} ms read as the processes', "
                     f"{r['files_ms']:.2f} ms as files, scraped in turn; CPU per scrape "
                     f"{r['processes_cpu_ms']:.1f} and {r['files_cpu_ms']:.1f} ms) "
                     f"| {'met' if share <= 0.1 else '**missed**'} |")
    return lines


PROBE_TARGET_NS = 150  # added per packet with both probes on, at most


def render_probes(records):
    """The probes' overhead: a table per run, and its target row."""
    table, targets = [], []
    for r in records:
        table += [f"Kernel probes' overhead (UDP flood of 64-byte datagrams through a veth pair, "
                  f"root {r['qdisc']}; {r['rounds']} pairs of {r['seconds']:g} s floods per "
                  f"case; run on {r['date']}, load average {r['load_before'][0]:.2f} before, "
                  f"{r['load_after'][0]:.2f} after):", "",
                  "| probes on | sender CPU ns/packet, off / on | packets/s, off / on "
                  "| added ns/packet (median of the pairs) |",
                  "|---|---|---|---|"]
        for name, c in r["cases"].items():
            table.append(f"| {name} | {c['off_ns_per_packet']:.0f} / {c['on_ns_per_packet']:.0f} "
                         f"| {c['off_packets_per_second']:.0f} / "
                         f"{c['on_packets_per_second']:.0f} | {c['added_ns']:+.0f} |")
        both = r["cases"]["both"]["added_ns"]
        targets.append(f"| both kernel probes on: at most {PROBE_TARGET_NS} ns added per packet "
                       f"of a UDP flood through a veth pair | {both:+.0f} ns "
                       f"| {'met' if both <= PROBE_TARGET_NS else '**missed**'} |")
    return table, targets


def render_contention(records):
    lines = []
    for r in records:
        quiet, churn = r["quiet"], r["churn"]
        lines.append(f"Under RTNL contention ({r['case']}; `tc -batch` changing every pair's "
                     f"class 1:10 in a loop, {r['churners']} at once): text scrape median "
                     f"{churn['median_ms']:.1f} ms, p99 {churn['p99_ms']:.1f} ms, longest "
                     f"{churn['max_ms']:.1f} ms over {churn['scrapes']} scrapes "
                     f"(left alone: median {quiet['median_ms']:.1f} ms, longest "
                     f"{quiet['max_ms']:.1f} ms); the longest is "
                     f"{churn['max_ms'] / 10000 * 100:.1f}% of Prometheus' default 10 s "
                     "scrape timeout.")
    return lines


def render(args):
    with open(args.results) as f:
        everything = [json.loads(line) for line in f if line.strip()]
    records = [r for r in everything if "kind" not in r]
    scans = [r for r in everything if r.get("kind") == "netns_scan"]
    probe_table, probe_targets = render_probes(
        [r for r in everything if r.get("kind") == "probe_overhead"])
    contention = [r for r in everything if r.get("kind") == "rtnl_contention"]
    meta = json.loads(args.meta) if args.meta else {}
    block = [BEGIN, ""]
    block += render_table(records)
    targets = render_targets(records)
    if scans or probe_targets:
        targets = (targets or ["| target | measured | verdict |", "|---|---|---|"])
        targets += render_scan(scans) + probe_targets
    block += [""] + targets
    if probe_table:
        block += [""] + probe_table
    block += [""] + render_info(records)
    if contention:
        block += [""] + render_contention(contention)
    block += ["", "Load conditions:", ""] + render_conditions(records, meta)
    block += ["", END]
    with open(args.readme) as f:
        readme = f.read()
    pattern = re.compile(re.escape(BEGIN) + ".*?" + re.escape(END), re.S)
    if not pattern.search(readme):
        sys.exit(f"measure.py: {args.readme} lacks the result markers")
    readme = pattern.sub(lambda _: "\n".join(block), readme)
    with open(args.readme, "w") as f:
        f.write(readme)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    m = sub.add_parser("measure")
    m.add_argument("--exporter", required=True)
    m.add_argument("--floor", required=True)
    m.add_argument("--case", required=True)
    m.add_argument("--namespaces", type=int, required=True)
    m.add_argument("--pairs", type=int, required=True)
    m.add_argument("--out", required=True)
    m.add_argument("--repetitions", type=int, default=15)
    m.add_argument("--warmup", type=int, default=3)
    m.add_argument("--long-scrapes", type=int, default=0)
    m.add_argument("--info-run", action="store_true")
    m.add_argument("--malloc-run", action="store_true")
    m.add_argument("--with-filters-run", action="store_true")
    m.add_argument("--filters", action="store_true")
    m.add_argument("--tree-run", action="store_true")
    n = sub.add_parser("scan")
    n.add_argument("--exporter", required=True)
    n.add_argument("--holders", type=int, default=500)
    n.add_argument("--out", required=True)
    n.add_argument("--repetitions", type=int, default=15)
    p = sub.add_parser("probes")
    p.add_argument("--exporter", required=True)
    p.add_argument("--flood", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--rounds", type=int, default=15)
    p.add_argument("--seconds", type=float, default=1.0)
    c = sub.add_parser("contention")
    c.add_argument("--exporter", required=True)
    c.add_argument("--case", required=True)
    c.add_argument("--pairs", type=int, required=True)
    c.add_argument("--out", required=True)
    c.add_argument("--seconds", type=float, default=20)
    r = sub.add_parser("render")
    r.add_argument("results")
    r.add_argument("readme")
    r.add_argument("--meta", default="")
    args = parser.parse_args()
    if args.command == "measure":
        measure(args)
    elif args.command == "scan":
        measure_scan(args)
    elif args.command == "probes":
        measure_probes(args)
    elif args.command == "contention":
        measure_contention(args)
    else:
        render(args)


if __name__ == "__main__":
    main()

"""The exporter against the running kernel.

A dozen network namespaces joined by veth pairs carry the qdisc shapes this
kernel has (HTB trees with fifo leaves, tbf, the fifos, mq on a multi-queue
veth, ingress, rate estimators). UDP traffic runs between them and stops; then
one scrape of the real binary is compared, object by object and field by
field, with `tc -s -d` in the same namespaces, read just before and just after
the scrape.
"""

import os
import shutil
import tempfile
import time
import unittest

from shaperstat_test import tc_reading as tcr
from shaperstat_test import topology
from shaperstat_test.exporter import Exporter, binary, log_messages, request
from shaperstat_test.exposition import CLASS_METRICS, OBJECT_LABELS, QDISC_METRICS, parse_text
from shaperstat_test.traffic import Target, send_burst

PID = os.getpid()
NAMESPACE_COUNT = 12


def ns_name(index):
    return "sst-{}-{:02d}".format(PID, index)


def dev_name(pair, side):
    return "s{}-{}{}".format(PID, pair, side)


def address(pair, side):
    return "10.77.{}.{}".format(pair, 1 if side == "a" else 2)


# Veth pairs: (namespace of end "a", namespace of end "b", tx/rx queues).
PAIRS = [
    (0, 1, 1),
    (2, 3, 4),
    (4, 5, 1),
    (6, 7, 1),
    (8, 9, 1),
    (8, 10, 1),
]
# Namespace 11 has only its loopback device.

# Pair 0 carries the shared test shape, with rate estimators. tc commands
# per veth end of the others, "{dev}" standing for the device. Ends not named
# keep the kernel's default qdisc.
SHAPED_PAIR = 0
SHAPES = {
    (1, "a"): ["qdisc add dev {dev} root handle 1: mq"],
    (1, "b"): ["qdisc add dev {dev} root handle 3: bfifo limit 20000"],
    (2, "a"): ["qdisc add dev {dev} root handle 4: est 1sec 4sec pfifo limit 50"],
    # Slower than the traffic sent through it: drops and overlimits.
    (2, "b"): ["qdisc add dev {dev} root handle 5: est 1sec 4sec tbf rate 100kbit burst 4kb "
               "limit 3000"],
    (3, "a"): [
        "qdisc add dev {dev} root handle 1: htb default 20",
        "class add dev {dev} parent 1: classid 1:1 htb rate 200kbit ceil 200kbit",
        "class add dev {dev} parent 1: classid 1:2 htb rate 100kbit",
        "class add dev {dev} parent 1:1 classid 1:10 est 1sec 4sec htb rate 100kbit ceil 200kbit",
        "class add dev {dev} parent 1:1 classid 1:20 htb rate 50kbit ceil 100kbit",
        "qdisc add dev {dev} parent 1:10 handle 10: pfifo limit 20",
        "qdisc add dev {dev} parent 1:20 handle 20: bfifo limit 6000",
    ],
    (3, "b"): ["qdisc add dev {dev} ingress"],
    (5, "a"): ["qdisc add dev {dev} root handle 8: pfifo"],
    (5, "b"): ["qdisc add dev {dev} ingress"],
}

# UDP flows: (sending pair, sending side, skb priority). Priority 1:10 makes
# HTB put the packet in class 1:10 without a filter.
FLOWS = [
    (0, "a", 0),
    (0, "a", 0x10010),
    (0, "b", 0),
    (1, "a", 0),
    (1, "a", 0),
    (1, "b", 0),
    (2, "a", 0),
    (2, "b", 0),
    (3, "a", 0),
    (3, "a", 0x10010),
    (5, "a", 0),
]
FLOW_PACKETS = 60
FLOW_INTERVAL = 0.05
FLOW_SIZE = 1000

# Objects with a rate estimator on the path of the flows, as
# ("qdisc" or "class", pair, side, kind, handle, parent): their byte rate is
# still above zero shortly after the traffic stops.
ESTIMATED = [
    ("qdisc", 0, "a", "htb", "1:", "root"),
    ("class", 0, "a", "htb", "1:1", "root"),
    ("qdisc", 0, "b", "tbf", "1:", "root"),
    ("qdisc", 2, "a", "pfifo", "4:", "root"),
    ("qdisc", 2, "b", "tbf", "5:", "root"),
    ("class", 3, "a", "htb", "1:10", "1:1"),
]

HTB_CLASS_RECORD = ["class_htb_borrows_total", "class_htb_ctokens_seconds",
                    "class_htb_giants_total", "class_htb_lends_total", "class_htb_tokens_seconds"]
# What the exporter reads from htb's options: the classes' configuration and
# the qdisc's direct packets.
HTB_OPTIONS = ["class_htb_burst_bytes", "class_htb_cburst_bytes",
               "class_htb_ceil_bytes_per_second", "class_htb_rate_bytes_per_second",
               "qdisc_htb_direct_packets_total"]
COMMON_NAMES = set(QDISC_METRICS.values()) | set(CLASS_METRICS.values())
# One walk of the kernel per scrape, for every traffic-control collector.
WALKS_PER_SCRAPE = 1


def ns_of_end(pair, side):
    a, b, _ = PAIRS[pair]
    return ns_name(a if side == "a" else b)


def peer_address(pair, side):
    return address(pair, "b" if side == "a" else "a")


def build_topology(namespaces):
    for index in range(1, NAMESPACE_COUNT):
        namespaces.add(ns_name(index))
    for pair, (a, b, queues) in enumerate(PAIRS):
        topology.add_veth(ns_name(a), dev_name(pair, "a"), ns_name(b), dev_name(pair, "b"),
                          queues)
        for side in "ab":
            topology.run(["ip", "-n", ns_of_end(pair, side), "addr", "add",
                          address(pair, side) + "/24", "dev", dev_name(pair, side)])
    shared = topology.shape_commands(dev_name(SHAPED_PAIR, "a"), dev_name(SHAPED_PAIR, "b"),
                                     estimator=True)
    for side, command in shared:
        topology.tc(ns_of_end(SHAPED_PAIR, side), *command.split())
    for (pair, side), commands in SHAPES.items():
        for command in commands:
            topology.tc(ns_of_end(pair, side), *command.format(dev=dev_name(pair, side)).split())


def send_traffic():
    targets = [Target(ns_of_end(pair, side), peer_address(pair, side), priority)
               for pair, side, priority in FLOWS]
    send_burst(targets, FLOW_PACKETS, FLOW_SIZE, FLOW_PACKETS * FLOW_INTERVAL)


def wait_until_still(names, timeout=30):
    """Waits until the counters of the namespaces stop moving (queues drained)."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        qdiscs, classes = tcr.read_namespaces(names)
        now = (tcr.counters_of(qdiscs), tcr.counters_of(classes))
        if now == last:
            return
        last = now
        time.sleep(0.5)
    raise RuntimeError("tc counters still moving {}s after the traffic stopped".format(timeout))


class ExporterAgainstKernel(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        topology.require_namespaces()
        binary()  # skips without the binary, before anything is made
        namespaces = topology.namespaces_for(cls, (ns_name(0),))
        build_topology(namespaces)
        cls.names = list(namespaces.names)

        workdir = tempfile.mkdtemp(prefix="sst-{}-".format(PID))
        cls.addClassCleanup(shutil.rmtree, workdir, ignore_errors=True)
        cls.exporter = Exporter.serve(workdir, log_level="debug", address="127.0.0.1")
        cls.addClassCleanup(cls.exporter.kill)

        send_traffic()
        wait_until_still(cls.names)
        cls.take_snapshot()

    @classmethod
    def take_snapshot(cls, attempts=5):
        """tc, one scrape, tc again; repeated until no counter moved meanwhile."""
        cls.scrapes = 0
        for _ in range(attempts):
            before = tcr.read_namespaces(cls.names)
            try:
                answer = request(cls.exporter.port, "/metrics")
            except OSError as error:
                raise RuntimeError("scrape failed: {}\nexporter output:\n{}".format(
                    error, cls.exporter.stderr())) from error
            cls.status, cls.body = answer.status, answer.text
            cls.scrapes += 1
            after = tcr.read_namespaces(cls.names)
            if all(tcr.counters_of(b) == tcr.counters_of(a) for b, a in zip(before, after)):
                cls.before, cls.after = before, after
                return
            time.sleep(1)
        raise RuntimeError("tc counters moved during every one of {} scrapes".format(attempts))

    # --- helpers ---

    def samples(self):
        self.assertEqual(200, self.status, self.body[:2000])
        return parse_text(self.body).series()

    def own_samples(self):
        """The samples of the test's namespaces' objects (the scrape's health
        samples name namespaces too, without a device)."""
        names = set(self.names)
        return [s for s in self.samples()
                if s.labels.get("namespace") in names and "device" in s.labels]

    def exported_objects(self, metrics):
        """{(namespace, device, kind, handle, parent): {statistic: value}}."""
        statistic_of = {name: stat for stat, name in metrics.items()}
        objects = {}
        for sample in self.own_samples():
            if sample.name not in statistic_of:
                continue
            self.assertEqual(set(OBJECT_LABELS), set(sample.labels), sample)
            key = tuple(sample.labels[label] for label in OBJECT_LABELS)
            objects.setdefault(key, {})[statistic_of[sample.name]] = sample.value
        return objects

    def assert_same_objects(self, exported, read, what):
        missing = sorted(set(read) - set(exported))
        extra = sorted(set(exported) - set(read))
        if missing or extra:
            self.fail("{}\nmissing from the scrape:\n  {}\nnot shown by tc:\n  {}".format(
                what, "\n  ".join(map(str, missing)), "\n  ".join(map(str, extra))))

    # The value comparisons cover the objects both sides show; a missing or
    # extra object is the object-set tests' finding.
    def counter_mismatches(self, exported, read, what):
        mismatches = []
        for key in sorted(set(read) & set(exported)):
            values = exported[key]
            counters = read[key].counters
            for stat in tcr.COUNTERS:
                # tc shows no statistics where the kernel sends no counters;
                # the kernel's compatibility record then holds zeros.
                expected = 0 if counters is None else counters[stat]
                got = values.get(stat)
                ok = (got is not None and
                      (expected[0] <= got <= expected[1] if isinstance(expected, tuple)
                       else got == expected))
                if not ok:
                    mismatches.append("{} {} {}: exporter {} tc {}".format(
                        what, key, stat, got, expected))
        return mismatches

    def rate_mismatches(self, exported, metrics_before, metrics_after, what):
        mismatches = []
        for key in sorted(set(metrics_before) & set(exported)):
            before, after = metrics_before[key], metrics_after[key]
            for stat in ("bps", "pps"):
                got = exported[key].get(stat)
                high, low = getattr(before, stat), getattr(after, stat)
                if high is None and low is None:
                    bounds = (0, 0)  # no estimator: the kernel reports zero
                elif high is None or low is None:
                    mismatches.append("{} {}: estimator came or went during the scrape".format(
                        what, key))
                    continue
                else:
                    # With the traffic stopped the estimate only decays.
                    bounds = (low[0], high[1])
                if got is None or not bounds[0] <= got <= bounds[1]:
                    mismatches.append("{} {} {}: exporter {} tc between {} and {}".format(
                        what, key, stat, got, bounds[0], bounds[1]))
        return mismatches

    # --- tests ---

    def test_scrape_is_well_formed_and_has_only_common_statistics_and_htbs_own(self):
        samples = self.own_samples()  # parsing fails on a repeated series
        self.assertTrue(samples, "no sample of the test's namespaces")
        other = sorted({s.name for s in samples} - COMMON_NAMES)
        # Beyond them only the HTB class record and what htb's options hold
        # (test_class_economics checks their values); no other qdisc_htb_*: the
        # kernel sends HTB's record with classes only.
        self.assertEqual(sorted(HTB_CLASS_RECORD + HTB_OPTIONS), other,
                         "samples of the test's namespaces beyond the common ones")
        self.assertNotIn("lo", {s.labels["device"] for s in samples})
        self.assertIn("exporter_build_info", {s.name for s in self.samples()})

    def test_same_qdiscs_as_tc(self):
        qdiscs = self.exported_objects(QDISC_METRICS)
        self.assert_same_objects(qdiscs, self.before[0], "qdiscs")
        kinds = {key[2] for key in qdiscs}
        for kind in ("htb", "tbf", "pfifo", "bfifo", "mq", "pfifo_fast", "ingress", "noqueue"):
            self.assertIn(kind, kinds)
        for key, values in qdiscs.items():
            self.assertEqual(set(QDISC_METRICS), set(values), key)

    def test_same_classes_as_tc(self):
        classes = self.exported_objects(CLASS_METRICS)
        # A class for which the kernel keeps no statistics (tbf's) comes with an
        # empty statistics nest and a zero-filled legacy record; tc prints no
        # counters for it, and the exporter exports none.
        counted = {key: r for key, r in self.before[1].items() if r.counters is not None}
        self.assertIn("tbf", {key[2] for key, r in self.before[1].items() if r.counters is None})
        self.assert_same_objects(classes, counted, "classes")
        self.assertEqual({"htb", "mq"}, {key[2] for key in classes})
        for key, values in classes.items():
            self.assertEqual(set(CLASS_METRICS), set(values), key)

    def test_counters_equal_tc(self):
        qdiscs = self.exported_objects(QDISC_METRICS)
        mismatches = (
            self.counter_mismatches(qdiscs, self.before[0], "qdisc") +
            self.counter_mismatches(self.exported_objects(CLASS_METRICS), self.before[1],
                                    "class"))
        if mismatches:
            self.fail("exporter and tc differ:\n" + "\n".join(mismatches))
        # The comparison means something: traffic reached the shapes, and the
        # slow ones dropped.
        for pair, side, _ in FLOWS:
            ns, dev = ns_of_end(pair, side), dev_name(pair, side)
            roots = [key for key in self.before[0] if key[:2] == (ns, dev) and key[4] == "root"]
            self.assertEqual(1, len(roots), (ns, dev))
            self.assertGreater(qdiscs.get(roots[0], {}).get("packets", 0), 0, roots[0])
        self.assertTrue(any(r.counters["drops"] for r in self.before[0].values() if r.counters))

    def test_rates_within_the_decay_of_the_estimate(self):
        mismatches = (
            self.rate_mismatches(self.exported_objects(QDISC_METRICS), self.before[0],
                                 self.after[0], "qdisc") +
            self.rate_mismatches(self.exported_objects(CLASS_METRICS), self.before[1],
                                 self.after[1], "class"))
        if mismatches:
            self.fail("exporter and tc differ:\n" + "\n".join(mismatches))
        exported = {"qdisc": self.exported_objects(QDISC_METRICS),
                    "class": self.exported_objects(CLASS_METRICS)}
        for table, pair, side, kind, handle, parent in ESTIMATED:
            key = (ns_of_end(pair, side), dev_name(pair, side), kind, handle, parent)
            self.assertGreater(exported[table].get(key, {}).get("bps", 0), 0, (table, key))

    def test_walk_is_logged(self):
        lines = self.exporter.log_text().splitlines()
        messages = log_messages("\n".join(lines))
        starts = messages.count(("INFO", "Start collecting qdisc metrics"))
        listings = messages.count(("INFO", "get net namespace list"))
        self.assertEqual(WALKS_PER_SCRAPE * self.scrapes, starts, lines[-20:])
        self.assertEqual(starts, listings)
        self.assertIn(("DEBUG", "add default netns"), messages)
        netns_lists = [text for level, text in messages
                       if level == "DEBUG" and text.startswith("get netns list: ")]
        self.assertTrue(netns_lists)
        for name in self.names:
            self.assertIn(name, netns_lists[-1])
        complaints = [text for level, text in messages if level in ("WARNING", "ERROR")
                      and any(name in text for name in self.names)]
        self.assertEqual([], complaints)


if __name__ == "__main__":
    unittest.main()

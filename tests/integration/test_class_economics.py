"""HTB class economics against the running kernel.

Two namespaces joined by a veth pair; one end carries an HTB tree whose leaf
is guaranteed less than the traffic sent through it, so it borrows from its
parent up to the ceil; a few datagrams carry the qdisc's own id as their
priority, which sends them past every class (direct packets). After the
traffic stops, one scrape of the real binary is compared with `tc -s -d class
show` and `tc -s -d -j qdisc show`, read just before and just after it: lends,
borrows and giants as counters, tokens and ctokens converted from psched ticks
(64 ns) to seconds, rate and ceil in bytes per second, burst and cburst in
bytes, and the qdisc's direct packets.
"""

import os
import re
import shutil
import tempfile
import time
import unittest

from shaperstat_test import tc_reading
from shaperstat_test import topology as ks
from shaperstat_test import traffic
from shaperstat_test.exporter import Exporter, binary, scrape_between
from shaperstat_test.exposition import parse_text

PID = os.getpid()
NS_A = "sst-cx-{}-a".format(PID)
NS_B = "sst-cx-{}-b".format(PID)
DEV_A = "cx{}a".format(PID)
DEV_B = "cx{}b".format(PID)
PSCHED_TICK_SECONDS = 64e-9

TREE = [
    "qdisc add dev {dev} root handle 1: htb default 10",
    "class add dev {dev} parent 1: classid 1:1 htb rate 2mbit ceil 2mbit",
    "class add dev {dev} parent 1:1 classid 1:10 htb rate 400kbit ceil 2mbit",
    "class add dev {dev} parent 1:1 classid 1:20 htb rate 400kbit ceil 2mbit",
    "qdisc add dev {dev} parent 1:10 handle 10: pfifo limit 50",
    "qdisc add dev {dev} parent 1:20 handle 20: bfifo limit 30000",
]

# The configured rate and ceil of each class, in bytes per second.
CONFIGURED = {"1:1": (250000, 250000), "1:10": (50000, 250000), "1:20": (50000, 250000)}
# skb priority 1:0, the qdisc's own id: htb sends the packet directly.
DIRECT_PRIORITY = 0x10000
DIRECT_DATAGRAMS = 20

# tc's record lines below a class header, and the families they become.
ECONOMICS = {
    "lended": ("class_htb_lends_total", 1.0),
    "borrowed": ("class_htb_borrows_total", 1.0),
    "giants": ("class_htb_giants_total", 1.0),
    "tokens": ("class_htb_tokens_seconds", PSCHED_TICK_SECONDS),
    "ctokens": ("class_htb_ctokens_seconds", PSCHED_TICK_SECONDS),
}
RECORD_NUMBER = re.compile(r"\b(lended|borrowed|giants|tokens|ctokens): (-?\d+)")
HEADER = re.compile(r"^class htb (\S+) (?:parent (\S+)|root)")
# The configuration on a class's header line (tc_reading's keys; rounded
# values are intervals), and the families it becomes.
CONFIGURATION = {
    "htb_rate": "class_htb_rate_bytes_per_second",
    "htb_ceil": "class_htb_ceil_bytes_per_second",
    "htb_burst": "class_htb_burst_bytes",
    "htb_cburst": "class_htb_cburst_bytes",
}


def read_economics():
    """{handle: {tc key: number}} of the htb classes on DEV_A."""
    text = ks.run(ks.in_ns(NS_A, "tc", "-s", "-d", "class", "show", "dev", DEV_A)).stdout
    classes = {}
    current = None
    for line in text.splitlines():
        header = HEADER.match(line)
        if header:
            current = classes.setdefault(header.group(1), {})
            tc_reading.read_htb_config(line, current)
            continue
        if current is not None:
            for key, number in RECORD_NUMBER.findall(line):
                current[key] = int(number)
    return classes


def read_direct_packets():
    """direct_packets_stat of the htb qdisc on DEV_A."""
    for qdisc in tc_reading.read_qdiscs(NS_A):
        if qdisc["dev"] == DEV_A and qdisc["kind"] == "htb":
            return qdisc["options"]["direct_packets_stat"]
    raise AssertionError("no htb qdisc on {}".format(DEV_A))


def within(value, reading):
    """Whether a value is what tc printed (an interval where tc rounds)."""
    low, high = reading if isinstance(reading, tuple) else (reading, reading)
    return low <= value <= high


class HtbClassEconomics(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        ks.require_namespaces()
        binary_path = binary()

        ks.namespaces_for(cls, (NS_A, NS_B))
        ks.add_veth(NS_A, DEV_A, NS_B, DEV_B)
        ks.run(ks.in_ns(NS_A, "ip", "addr", "add", "10.78.0.1/24", "dev", DEV_A))
        ks.run(ks.in_ns(NS_B, "ip", "addr", "add", "10.78.0.2/24", "dev", DEV_B))
        for command in TREE:
            ks.tc(NS_A, *command.format(dev=DEV_A).split())

        workdir = tempfile.mkdtemp(prefix="sst-cx-{}-".format(PID))
        cls.addClassCleanup(shutil.rmtree, workdir, ignore_errors=True)
        cls.exporter = Exporter.serve(workdir, binary_path=binary_path, address="127.0.0.1")
        cls.addClassCleanup(cls.exporter.kill)

        # About 4 Mbit/s for 1.5 s into a leaf guaranteed 400 kbit/s: the leaf
        # borrows up to its 2 Mbit/s ceil and the rest is dropped or queued.
        traffic.send_burst([traffic.Target(NS_A, "10.78.0.2")], count=750, size=1000, seconds=1.5)
        traffic.send_burst([traffic.Target(NS_A, "10.78.0.2", DIRECT_PRIORITY)],
                           count=DIRECT_DATAGRAMS, size=200, seconds=0.2)
        time.sleep(1.0)  # let the queue drain; the record stays still afterwards
        reading, answer = scrape_between(
            cls.exporter.port, lambda: (read_economics(), read_direct_packets()))
        cls.tc_classes, cls.tc_direct_packets = reading
        cls.samples = parse_text(answer.text).series()
        cls.body = answer.text

    def exported(self, family, handle):
        found = [s for s in self.samples
                 if s.name == family and s.labels.get("device") == DEV_A
                 and s.labels.get("handle") == handle]
        self.assertEqual(len(found), 1, "{} of {}: {}".format(family, handle, found))
        self.assertEqual(found[0].labels["namespace"], NS_A)
        self.assertEqual(found[0].labels["kind"], "htb")
        return found[0].value

    def test_the_leaf_borrowed(self):
        leaf = self.tc_classes.get("1:10")
        self.assertIsNotNone(leaf, self.tc_classes)
        self.assertGreater(leaf.get("borrowed", 0), 0, "traffic did not make the leaf borrow")
        self.assertGreater(self.exported("class_htb_borrows_total", "1:10"), 0)

    def test_every_class_record_matches_tc(self):
        self.assertEqual(set(self.tc_classes), {"1:1", "1:10", "1:20"})
        for handle, readings in self.tc_classes.items():
            for key, (family, unit) in ECONOMICS.items():
                with self.subTest(handle=handle, statistic=key):
                    self.assertIn(key, readings, "tc printed no {}".format(key))
                    value = self.exported(family, handle)
                    self.assertAlmostEqual(value / unit, readings[key], delta=1e-6 * max(
                        1.0, abs(readings[key])))

    def test_every_class_configuration_matches_tc(self):
        for handle, readings in self.tc_classes.items():
            for key, family in CONFIGURATION.items():
                with self.subTest(handle=handle, option=key):
                    self.assertIn(key, readings, "tc printed no {}".format(key))
                    value = self.exported(family, handle)
                    self.assertTrue(within(value, readings[key]),
                                    "{} exported, tc printed {}".format(value, readings[key]))
            with self.subTest(handle=handle, option="configured rates"):
                self.assertEqual((self.exported("class_htb_rate_bytes_per_second", handle),
                                  self.exported("class_htb_ceil_bytes_per_second", handle)),
                                 CONFIGURED[handle])

    def test_direct_packets_match_tc(self):
        self.assertGreater(self.tc_direct_packets, 0, "no packet went out directly")
        self.assertLessEqual(self.tc_direct_packets, DIRECT_DATAGRAMS)
        self.assertEqual(self.exported("qdisc_htb_direct_packets_total", "1:"),
                         self.tc_direct_packets)

    def test_counters_are_typed_as_counters_and_the_rest_as_gauges(self):
        families = dict(ECONOMICS)
        families.update({key: (family, 1.0) for key, family in CONFIGURATION.items()})
        families["direct_pkts"] = ("qdisc_htb_direct_packets_total", 1.0)
        for key, (family, unit) in families.items():
            with self.subTest(family=family):
                kind = "counter" if family.endswith("_total") else "gauge"
                self.assertIn("# TYPE {} {}\n".format(family, kind), self.body)


if __name__ == "__main__":
    unittest.main()

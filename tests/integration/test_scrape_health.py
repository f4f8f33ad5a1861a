"""The scrape's health samples against the real kernel.

An entry of /var/run/netns that is an ordinary file cannot be entered: the
scrape shows it as a failed namespace, every collector of traffic-control
objects as failed, and the failure in the lifetime count of its kind, while
every other namespace's series are complete (as tc shows them). The health
families come in every exposition form with their types.
"""

import os
import shutil
import tempfile
import unittest

from shaperstat_test import tc_reading as tcr
from shaperstat_test import topology
from shaperstat_test.exporter import Exporter, binary, request
from shaperstat_test.exposition import parse_protobuf, parse_text

NETNS_DIR = "/var/run/netns"
PID = os.getpid()
NS_A = "sst-health-{}-a".format(PID)
NS_B = "sst-health-{}-b".format(PID)
UNREADABLE = "sst-health-{}-file".format(PID)
OBJECT_LABELS = ("namespace", "device", "kind", "handle", "parent")
FAMILIES = {
    "shaperstat_scrape_collector_success": "gauge",
    "shaperstat_scrape_collector_duration_seconds": "gauge",
    "shaperstat_scrape_namespace_success": "gauge",
    "shaperstat_scrape_namespace_duration_seconds": "gauge",
    "shaperstat_scrape_errors_total": "counter",
}
ERROR_KINDS = {"namespace_list", "namespace_name", "namespace_open", "link_list", "qdisc_dump",
               "class_dump", "filter_dump", "decode", "collector_panic", "process_scan"}
PROTOBUF = ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
            "encoding=delimited")
OPENMETRICS = "application/openmetrics-text;version=1.0.0"


def by_label(samples, name, label):
    return {s.labels[label]: s.value for s in samples if s.name == name}


class UnreadableNamespaceTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        topology.require_namespaces()
        binary()  # skips without the binary, before anything is made
        topology.namespaces_for(cls, (NS_A, NS_B))
        topology.add_veth(NS_A, "ha", NS_B, "hb")
        for end, command in topology.shape_commands("ha", "hb"):
            topology.tc(NS_A if end == "a" else NS_B, *command.split())
        path = os.path.join(NETNS_DIR, UNREADABLE)
        with open(path, "w", encoding="ascii"):
            pass
        cls.addClassCleanup(lambda: os.path.exists(path) and os.unlink(path))

        workdir = tempfile.mkdtemp(prefix="sst-{}-".format(PID))
        cls.addClassCleanup(shutil.rmtree, workdir, ignore_errors=True)
        cls.exporter = Exporter.serve(workdir, address="127.0.0.1")
        cls.addClassCleanup(cls.exporter.kill)

    def scrape(self, accept=None):
        headers = {"Accept": accept} if accept else {}
        answer = request(self.exporter.port, "/metrics", headers=headers, timeout=20)
        self.assertEqual(200, answer.status, answer.body[:2000])
        return answer

    def samples(self):
        return parse_text(self.scrape().text).series()

    def test_the_unreadable_entry_fails_its_namespace_and_every_object_collector(self):
        samples = self.samples()
        namespaces = by_label(samples, "shaperstat_scrape_namespace_success", "namespace")
        self.assertEqual(0, namespaces.pop(UNREADABLE))
        for name in (NS_A, NS_B, "default"):
            self.assertEqual(1, namespaces[name], name)
        durations = by_label(samples, "shaperstat_scrape_namespace_duration_seconds", "namespace")
        self.assertEqual(set(durations), set(namespaces) | {UNREADABLE})
        self.assertTrue(all(d >= 0 for d in durations.values()), durations)

        collectors = by_label(samples, "shaperstat_scrape_collector_success", "collector")
        self.assertEqual(1, collectors.pop("build_info"))
        self.assertIn("qdisc", collectors)
        self.assertIn("class_htb", collectors)
        self.assertEqual({0}, set(collectors.values()), collectors)
        self.assertEqual(
            set(collectors) | {"build_info"},
            set(by_label(samples, "shaperstat_scrape_collector_duration_seconds", "collector")))

    def test_the_failure_is_counted_by_kind_for_the_process_lifetime(self):
        # Other entries of the directory (not this test's) may fail too: the
        # counts can only grow, the unreadable entry's by one a scrape at least.
        first = by_label(self.samples(), "shaperstat_scrape_errors_total", "kind")
        second = by_label(self.samples(), "shaperstat_scrape_errors_total", "kind")
        self.assertEqual(ERROR_KINDS, set(first))
        self.assertEqual(ERROR_KINDS, set(second))
        self.assertGreaterEqual(first["namespace_open"], 1)
        self.assertGreaterEqual(second["namespace_open"], first["namespace_open"] + 1)
        for kind in ERROR_KINDS:
            self.assertGreaterEqual(second[kind], first[kind], kind)

    def test_every_other_namespace_is_complete(self):
        qdiscs, classes = tcr.read_namespaces((NS_A, NS_B))
        # A class that tc shows without statistics (tbf's) has no series.
        counted = {key for key, reading in classes.items() if reading.counters is not None}
        samples = self.samples()
        for prefix, read in (("qdisc_", set(qdiscs)), ("class_", counted)):
            exported = {tuple(s.labels[label] for label in OBJECT_LABELS) for s in samples
                        if s.name.startswith(prefix) and s.labels["namespace"] in (NS_A, NS_B)}
            self.assertEqual(read, exported, prefix)
        self.assertTrue(counted, "the shape has classes with statistics")

    def test_the_families_are_typed_in_every_form(self):
        text = parse_text(self.scrape().text)
        openmetrics = parse_text(self.scrape(OPENMETRICS).text)
        protobuf = parse_protobuf(self.scrape(PROTOBUF).body).types
        for name, kind in FAMILIES.items():
            with self.subTest(family=name):
                self.assertEqual(kind, text.types[name])
                self.assertEqual(kind, protobuf[name])
                # OpenMetrics names a counter family without its _total.
                family = name[:-len("_total")] if kind == "counter" else name
                self.assertEqual(kind, openmetrics.types[family])
                self.assertTrue(any(s.name == name for s in openmetrics.series()))


if __name__ == "__main__":
    unittest.main()

"""Name filters and collector switches against the real kernel.

Three namespaces of this test: "keep" with two veth pairs (an HTB tree on
one end of each, TBF and ingress on the other), "drop", shaped the same, and
"flows", where an sfq qdisc is tried. The filters leave out a namespace and a
device, which must not be read at all (the debug log tells), while every
series of what they let through is there as tc lists it. A switched-off
collector's families are absent while the other families are complete.
"""

import os
import shutil
import tempfile
import unittest

from shaperstat_test import topology as ks
from shaperstat_test.exporter import (
    Exporter, binary, config_text, free_port, log_messages, request, run_to_exit)
from shaperstat_test.exposition import CLASS_METRICS, QDISC_METRICS, parse_text
from shaperstat_test.tc_reading import read_namespace

PID = os.getpid()
KEEP = f"sst-flt-{PID}-keep"
DROP = f"sst-flt-{PID}-drop"
FLOWS = f"sst-flt-{PID}-flows"
OURS = (KEEP, DROP, FLOWS)
# A name on which a backtracking matcher of "(a*)*b" would never finish.
LONG = "a" * 200 + f"-sst-flt-{PID}"


def shape_pair(ns, dev_a, dev_b):
    ks.add_veth(ns, dev_a, ns, dev_b)
    for end, command in ks.shape_commands(dev_a, dev_b):
        ks.tc(ns, *command.split())


def object_keys(scrape, family):
    """(namespace, device, kind, handle, parent) of each sample of a family,
    in this test's namespaces only."""
    return {(s.labels["namespace"], s.labels["device"], s.labels["kind"], s.labels["handle"],
             s.labels["parent"])
            for s in scrape.series() if s.name == family and s.labels["namespace"] in OURS}


class FilterTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.binary = binary()
        ks.require_namespaces()
        ks.namespaces_for(cls, (*OURS, LONG))
        for ns in (KEEP, DROP):
            shape_pair(ns, "ka", "kb")
            shape_pair(ns, "xa", "xb")
        ks.add_veth(FLOWS, "fa", FLOWS, "fb")
        sfq = ks.run(ks.in_ns(FLOWS, "tc", "qdisc", "add", "dev", "fa", "root", "handle", "1:",
                              "sfq"), check=False)
        cls.sfq_problem = sfq.stderr.strip() if sfq.returncode != 0 else None
        cls.workdir = tempfile.mkdtemp(prefix=f"sst-flt-{PID}-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, ignore_errors=True)

    def serve(self, name, extra_args=(), **config):
        exporter = Exporter.serve(self.workdir, name=name, binary_path=self.binary,
                                  extra_args=extra_args, log_level="debug", **config)
        self.addCleanup(exporter.kill)
        return exporter

    def scrape(self, exporter):
        answer = request(exporter.port, "/metrics", timeout=60)
        self.assertEqual(200, answer.status, answer.body[:2000])
        return parse_text(answer.text)

    def tc_listing(self, namespaces, devices=None):
        """(qdiscs, classes) keys as tc lists them, of the given namespaces
        and devices."""
        qdiscs, classes = set(), set()
        for ns in namespaces:
            q, c = read_namespace(ns)
            qdiscs |= {key for key in q if devices is None or key[1] in devices}
            # A class that tc shows without statistics (tbf's) has no samples.
            classes |= {key for key, reading in c.items()
                        if (devices is None or key[1] in devices) and reading.counters}
        return qdiscs, classes

    def assert_exactly(self, scrape, qdiscs, classes):
        for family in QDISC_METRICS.values():
            self.assertEqual(qdiscs, object_keys(scrape, family), family)
        for family in ("class_bytes_total", "class_packets_total"):
            self.assertEqual(classes, object_keys(scrape, family), family)

    def test_excluded_namespace_and_device_are_not_read(self):
        # The namespace filter from the configuration file, the device
        # filter from the command line.
        exporter = self.serve(
            "exclude", extra_args=["--collector.device-exclude", "x[ab]"],
            filters=f"{{netns_exclude: '{DROP}|{FLOWS}'}}")
        scrape = self.scrape(exporter)
        qdiscs, classes = self.tc_listing([KEEP], devices={"ka", "kb"})
        self.assertTrue(classes, "the HTB tree has classes")
        self.assert_exactly(scrape, qdiscs, classes)

        debug = [message for level, message in log_messages(exporter.log_text())
                 if level == "DEBUG"]
        for ns in (DROP, FLOWS):
            self.assertIn(f"Skipping netns {ns}: left out by the namespace filters", debug)
        for device in ("xa", "xb"):
            self.assertIn(
                f"Skipping device {device} in netns {KEEP}: left out by the device filters", debug)
        # Nothing of the left-out namespace was read: beside the list of
        # namespaces, the one line of the log that names it says it was skipped.
        about_drop = [m for _, m in log_messages(exporter.log_text())
                      if DROP in m and not m.startswith("get netns list: ")]
        self.assertEqual([f"Skipping netns {DROP}: left out by the namespace filters"],
                         about_drop)

    def test_included_namespace_and_device_only(self):
        # The command line wins over the configuration file's filters.
        exporter = self.serve(
            "include",
            extra_args=["--collector.netns-include", DROP, "--collector.device-include", "xa"],
            filters=f"{{netns_include: '{KEEP}', device_include: 'ka'}}")
        scrape = self.scrape(exporter)
        qdiscs, classes = self.tc_listing([DROP], devices={"xa"})
        self.assertTrue(classes)
        self.assert_exactly(scrape, qdiscs, classes)
        devices = {s.labels["device"] for s in scrape.series() if "device" in s.labels}
        self.assertEqual({"xa"}, devices)  # nor anything of the default namespace

    def test_switched_off_collectors_leave_only_their_families_out(self):
        exporter = self.serve(
            "switches", extra_args=["--no-collector.qdisc", "--no-collector.class_htb",
                                    "--no-collector.class_htb_options"],
            collectors="{class: true, qdisc_htb: false, qdisc_htb_options: false}")
        scrape = self.scrape(exporter)
        families = {s.name for s in scrape.series()}
        self.assertFalse(families & set(QDISC_METRICS.values()))
        self.assertFalse({f for f in families if f.startswith(("qdisc_htb_", "class_htb_"))})
        qdiscs, classes = self.tc_listing([KEEP, DROP])
        for family in ("class_bytes_total", "class_packets_total", "class_qlen_total"):
            self.assertEqual(classes, object_keys(scrape, family), family)
        self.assertLessEqual(set(CLASS_METRICS.values()), families)

        # The landing page tells which collectors run.
        page = request(exporter.port, "/").text
        for name, state in (("qdisc", "off"), ("class_htb", "off"), ("qdisc_htb", "off"),
                            ("class", "on"), ("flow_classes", "on")):
            self.assertIn(f'<tr class="{state}"><td>{name}</td><td>{state}</td></tr>', page)

    def test_bad_regular_expression_or_collector_name_stops_start_up(self):
        cases = (
            ([], "filters: {netns_exclude: 'sst-('}",
             "for --collector.netns-exclude (configuration key filters.netns_exclude)"),
            (["--collector.device-include", "[eth"], "",
             "for --collector.device-include (configuration key filters.device_include)"),
            ([], "collectors: {qdisc_hbt: false}", 'unknown collector "qdisc_hbt"'),
        )
        for args, extra, message in cases:
            with self.subTest(message):
                path = os.path.join(self.workdir, "bad.yaml")
                with open(path, "w", encoding="utf-8") as out:
                    out.write(config_text(free_port(), os.path.join(self.workdir, "bad.log"))
                              + extra + "\n")
                status, out, err = run_to_exit(["--config", path, *args])
                self.assertEqual(1, status, err)
                self.assertIn(message, err)
                self.assertNotIn("Listening", out)

    def test_pathological_expression_on_a_long_name_answers_and_stops(self):
        cases = (("(a*)*b", False), ("(a*)*-sst-flt-[0-9]+", True))
        for pattern, admitted in cases:
            with self.subTest(pattern):
                exporter = self.serve(f"long-{admitted}",
                                      extra_args=["--collector.netns-include", pattern])
                answer = request(exporter.port, "/metrics", timeout=20)
                self.assertEqual(200, answer.status, answer.body[:2000])
                read = {s.labels["namespace"] for s in parse_text(answer.text).series()
                        if s.name == "shaperstat_scrape_namespace_success"}
                self.assertEqual(admitted, LONG in read)
                self.assertNotIn(KEEP, read)
                self.assertEqual(0, exporter.stop())

    def test_flow_classes_switched_off_keep_the_qdisc_figures(self):
        if self.sfq_problem is not None:
            self.skipTest(f"this kernel has no sfq qdisc: {self.sfq_problem}")
        exporter = self.serve("flows", extra_args=["--no-collector.flow_classes",
                                                   "--collector.netns-include", FLOWS])
        scrape = self.scrape(exporter)
        qdiscs, _ = self.tc_listing([FLOWS])
        self.assertIn((FLOWS, "fa", "sfq", "1:", "root"), qdiscs)
        self.assertEqual(qdiscs, object_keys(scrape, "qdisc_bytes_total"))
        self.assertFalse({s for s in scrape.series() if s.name.startswith("class_")
                          and s.labels.get("kind") == "sfq"})


if __name__ == "__main__":
    unittest.main()

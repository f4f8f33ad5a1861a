"""Names that are not UTF-8, on the running kernel.

A namespace and a device whose names hold bytes that are no UTF-8 stand
beside ordinary ones. Such a name costs nothing but its own spelling: it is
exported with the odd bytes escaped (\\xNN), logged once and counted, and
every series of the ordinary namespaces, "default" included, is still there,
as `tc -s -d` lists them.
"""

import os
import shutil
import tempfile
import unittest

from shaperstat_test import tc_reading as tcr
from shaperstat_test import topology as ks
from shaperstat_test.exporter import Exporter, binary, request
from shaperstat_test.exposition import parse_text

PID = os.getpid()
# Python spells a byte that is no UTF-8 as a lone surrogate; the operating
# system gets the byte itself.
ODD = {0xFF: "\udcff", 0xFE: "\udcfe"}

NS_A = "sst-esc-{}-a".format(PID)
NS_M = "sst-esc-{}-m".format(PID)
NS_Z = "sst-esc-{}-z".format(PID)
NS_ODD = "sst-esc-{}-{}".format(PID, ODD[0xFF])  # sorts after the others, before "default"
DEV_A, DEV_ODD_NS = "ea{}".format(PID), "eb{}".format(PID)
DEV_ODD, DEV_Z = "em{}{}".format(PID, ODD[0xFE]), "ez{}".format(PID)

TBF = ("root", "tbf", "rate", "1mbit", "burst", "10kb", "latency", "50ms")


def exported(name):
    """The label value a name is exported as."""
    for byte, char in ODD.items():
        name = name.replace(char, "\\x{:02x}".format(byte))
    return name


def qdisc_series(samples, namespace):
    return {(s.labels["device"], s.labels["kind"], s.labels["handle"], s.labels["parent"])
            for s in samples
            if s.name == "qdisc_bytes_total" and s.labels["namespace"] == namespace}


def listed_qdiscs(ns):
    """(device, kind, handle, parent) of every qdisc with counters that tc lists, lo's aside."""
    return {(e["dev"], e["kind"], e["handle"], tcr.parent_of(e)) for e in tcr.read_qdiscs(ns)
            if e["dev"] != "lo" and tcr.Reading(e).counters is not None}


class NamesThatAreNoUtf8(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        ks.require_namespaces()
        binary_path = binary()

        ks.namespaces_for(cls, (NS_A, NS_M, NS_Z, NS_ODD))
        ks.add_veth(NS_A, DEV_A, NS_ODD, DEV_ODD_NS)
        ks.add_veth(NS_M, DEV_ODD, NS_Z, DEV_Z)
        for ns, dev in ((NS_A, DEV_A), (NS_ODD, DEV_ODD_NS), (NS_M, DEV_ODD), (NS_Z, DEV_Z)):
            ks.tc(ns, "qdisc", "add", "dev", dev, *TBF)

        workdir = tempfile.mkdtemp(prefix="sst-esc-{}-".format(PID))
        cls.addClassCleanup(shutil.rmtree, workdir, ignore_errors=True)
        cls.exporter = Exporter.serve(workdir, binary_path=binary_path, log_level="debug",
                                      address="127.0.0.1")
        cls.addClassCleanup(cls.exporter.kill)
        cls.scrapes = [request(cls.exporter.port, "/metrics") for _ in range(2)]

    def samples(self, scrape=-1):
        answer = self.scrapes[scrape]
        self.assertEqual(answer.status, 200, answer.body)
        return parse_text(answer.text).series()

    def test_every_series_of_the_ordinary_namespaces_is_there(self):
        samples = self.samples()
        for ns in (NS_A, NS_Z, "default"):
            with self.subTest(namespace=ns):
                listed = listed_qdiscs(ns)
                self.assertEqual(qdisc_series(samples, ns), listed)

    def test_the_odd_names_are_exported_escaped(self):
        samples = self.samples()
        for ns, dev in ((NS_ODD, DEV_ODD_NS), (NS_M, DEV_ODD)):
            with self.subTest(namespace=exported(ns)):
                # tc gives the root tbf a handle of its own choosing.
                shapes = {(d, kind, parent)
                          for d, kind, _, parent in qdisc_series(samples, exported(ns))}
                self.assertEqual(shapes, {(exported(dev), "tbf", "root")})

    def test_each_odd_name_is_counted_and_logged_once(self):
        for scrape in range(len(self.scrapes)):
            counts = [s.value for s in self.samples(scrape)
                      if s.name == "shaperstat_invalid_label_values_total"]
            self.assertEqual(counts, [2.0])
        logged = [line for line in self.exporter.log_text().splitlines() if "exported as" in line]
        self.assertEqual(len(logged), 2, "\n".join(logged))
        for name in (NS_ODD, DEV_ODD):
            self.assertEqual(sum(exported(name).replace("\\", "\\\\") in line for line in logged),
                             1, name)


if __name__ == "__main__":
    unittest.main()

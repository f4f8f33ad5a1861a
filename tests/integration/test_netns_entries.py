"""Entries of /var/run/netns that are no network namespace.

A FIFO under /var/run/netns once held every worker of the exporter in open()
for as long as no writer came. It must be a logged, skipped entry: the scrape
answers at its normal pace with the samples of the namespace listed after it,
and the exporter stops promptly.
"""

import os
import shutil
import tempfile
import time
import unittest

from shaperstat_test import topology as ks
from shaperstat_test.exporter import Exporter, binary, request
from shaperstat_test.exposition import parse_text

NETNS_DIR = "/var/run/netns"
PID = os.getpid()
FIFO = "sst-fifo-{}".format(PID)
NAMESPACE = "sst-fifo-{}-ns".format(PID)  # listed after the FIFO


class FifoEntryTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        binary_path = binary()
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to add entries to {}".format(NETNS_DIR))
        ks.namespaces_for(cls, (NAMESPACE,))
        ks.run(["ip", "-n", NAMESPACE, "link", "add", "fa", "type", "veth", "peer", "name", "fb"])
        for name in ("fa", "fb"):  # up, each gets a noqueue qdisc
            ks.run(["ip", "-n", NAMESPACE, "link", "set", name, "up"])
        os.mkfifo(os.path.join(NETNS_DIR, FIFO))
        cls.addClassCleanup(os.unlink, os.path.join(NETNS_DIR, FIFO))

        workdir = tempfile.mkdtemp(prefix="sst-{}-".format(PID))
        cls.addClassCleanup(shutil.rmtree, workdir, ignore_errors=True)
        cls.exporter = Exporter.serve(workdir, binary_path=binary_path, log_level="debug",
                                      address="127.0.0.1")
        cls.addClassCleanup(cls.exporter.kill)

    def test_fifo_is_skipped_within_one_scrape_and_the_exporter_stops(self):
        started = time.monotonic()
        answer = request(self.exporter.port, "/metrics", timeout=20)
        self.assertEqual(200, answer.status, answer.body[:2000])
        self.assertLess(time.monotonic() - started, 10)
        devices = {s.labels["device"] for s in parse_text(answer.text).series()
                   if s.labels.get("namespace") == NAMESPACE and "device" in s.labels}
        self.assertEqual({"fa", "fb"}, devices)
        warnings = [line for line in self.exporter.log_text().splitlines()
                    if line.startswith("[WARNING]") and FIFO + " " in line]
        self.assertEqual(1, len(warnings), warnings)
        self.assertIn("not a network namespace", warnings[0])

        started = time.monotonic()
        self.exporter.stop(timeout=10)  # raises when SIGTERM does not end it in time
        self.assertLess(time.monotonic() - started, 5)


if __name__ == "__main__":
    unittest.main()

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

import kernel_support as ks

NETNS_DIR = "/var/run/netns"
PID = os.getpid()
FIFO = "sst-fifo-{}".format(PID)
NAMESPACE = "sst-fifo-{}-ns".format(PID)  # listed after the FIFO


class FifoEntryTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        binary = os.environ.get("SHAPERSTAT_BINARY")
        if not binary:
            raise unittest.SkipTest("SHAPERSTAT_BINARY is not set")
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to add entries to {}".format(NETNS_DIR))
        namespaces = ks.Namespaces()
        cls.addClassCleanup(namespaces.remove)
        try:
            namespaces.add(NAMESPACE)
        except ks.NamespaceUnavailable as error:
            raise unittest.SkipTest("cannot make network namespaces: {}".format(error))
        ks.run(["ip", "-n", NAMESPACE, "link", "add", "fa", "type", "veth", "peer", "name", "fb"])
        for name in ("fa", "fb"):  # up, each gets a noqueue qdisc
            ks.run(["ip", "-n", NAMESPACE, "link", "set", name, "up"])
        os.mkfifo(os.path.join(NETNS_DIR, FIFO))
        cls.addClassCleanup(os.unlink, os.path.join(NETNS_DIR, FIFO))

        workdir = tempfile.mkdtemp(prefix="sst-{}-".format(PID))
        cls.addClassCleanup(shutil.rmtree, workdir, ignore_errors=True)
        cls.exporter = ks.Exporter(binary, workdir)
        cls.addClassCleanup(cls.exporter.stop)
        cls.exporter.start()

    def test_fifo_is_skipped_within_one_scrape_and_the_exporter_stops(self):
        started = time.monotonic()
        status, body = ks.scrape(self.exporter.url, timeout=20)
        self.assertEqual(200, status, body[:2000])
        self.assertLess(time.monotonic() - started, 10)
        devices = {s.labels.get("device") for s in ks.parse_exposition(body)
                   if s.labels.get("namespace") == NAMESPACE}
        self.assertEqual({"fa", "fb"}, devices)
        warnings = [line for line in self.exporter.log_lines()
                    if line.startswith("[WARNING]") and FIFO + " " in line]
        self.assertEqual(1, len(warnings), warnings)
        self.assertIn("not a network namespace", warnings[0])

        started = time.monotonic()
        self.exporter.stop()  # raises when SIGTERM does not end it within 10 s
        self.assertLess(time.monotonic() - started, 5)


if __name__ == "__main__":
    unittest.main()

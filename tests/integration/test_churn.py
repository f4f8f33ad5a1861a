"""Scrapes while the kernel's traffic-control state churns, on the running kernel.

Two namespaces stay for the whole test, with an HTB tree on a veth pair.
Meanwhile other namespaces come and go, each with links, qdiscs and classes
added and removed, while the exporter is scraped without pause for a bounded
time. Every answer is 200 and holds every series of the namespaces that
stayed; afterwards the exporter's descriptors and resident memory are back
near where they started.
"""

import os
import shutil
import tempfile
import threading
import time
import unittest

from shaperstat_test import topology as ks
from shaperstat_test.exporter import Exporter, binary, request
from shaperstat_test.exposition import parse_text

PID = os.getpid()
CHURN_SECONDS = float(os.environ.get("SHAPERSTAT_CHURN_SECONDS", "40"))
STAY = ["sst-churn-{}-s{}".format(PID, i) for i in range(2)]
WARM_UP_SCRAPES = 30
# Memory may settle a little above its first level (allocator caches, the
# largest answer's buffers); a leak over hundreds of scrapes goes far past this.
RSS_TOLERANCE_KIB = 16 * 1024
# A sanitized build keeps freed memory in quarantine (256 MiB by default),
# which would look like growth; without it the growth is the program's own.
ASAN_OPTIONS = ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0")))

HTB = [
    "qdisc add dev {dev} root handle 1: htb default 10",
    "class add dev {dev} parent 1: classid 1:1 htb rate 10mbit",
    "class add dev {dev} parent 1:1 classid 1:10 htb rate 5mbit ceil 10mbit",
    "qdisc add dev {dev} parent 1:10 handle 10: pfifo limit 50",
]


def tc_lines(ns, dev, lines):
    for line in lines:
        ks.tc(ns, *line.format(dev=dev).split())


def series_of(samples, namespaces):
    return {(s.name, tuple(sorted(s.labels.items()))) for s in samples
            if s.name in ("qdisc_bytes_total", "class_bytes_total")
            and s.labels.get("namespace") in namespaces}


class Churn:
    """Namespaces with links, qdiscs and classes made and removed in a loop on
    a thread of its own; each round removes all it made."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.rounds = 0
        self.error = None
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        deadline = time.monotonic() + self.seconds
        try:
            while time.monotonic() < deadline:
                self.round(self.rounds)
                self.rounds += 1
        except Exception as error:  # reported by the test, not lost on the thread
            self.error = error

    def round(self, number):
        made = ks.Namespaces()
        try:
            a, b = ("sst-churn-{}-c{}{}".format(PID, number, side) for side in "ab")
            made.add(a)
            made.add(b)
            dev_a, dev_b = "ca{}".format(PID), "cb{}".format(PID)
            ks.add_veth(a, dev_a, b, dev_b)
            tc_lines(a, dev_a, HTB)
            ks.tc(a, "class", "add", "dev", dev_a, "parent", "1:1", "classid", "1:20", "htb",
                  "rate", "1mbit")
            ks.tc(b, "qdisc", "add", "dev", dev_b, "root", "tbf", "rate", "1mbit", "burst",
                  "10kb", "latency", "50ms")
            ks.tc(a, "class", "del", "dev", dev_a, "classid", "1:20")
            ks.tc(b, "qdisc", "del", "dev", dev_b, "root")
            ks.run(["ip", "-n", a, "link", "del", dev_a])
        finally:
            made.remove()


class ScrapesDuringChurn(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        ks.require_namespaces()
        binary_path = binary()
        ks.namespaces_for(cls, STAY)
        ks.add_veth(STAY[0], "sa{}".format(PID), STAY[1], "sb{}".format(PID))
        tc_lines(STAY[0], "sa{}".format(PID), HTB)
        tc_lines(STAY[1], "sb{}".format(PID), HTB)

        workdir = tempfile.mkdtemp(prefix="sst-churn-{}-".format(PID))
        cls.addClassCleanup(shutil.rmtree, workdir, ignore_errors=True)
        cls.exporter = Exporter.serve(workdir, binary_path=binary_path,
                                      env={"ASAN_OPTIONS": ASAN_OPTIONS}, log_level="debug",
                                      address="127.0.0.1")
        cls.addClassCleanup(cls.exporter.kill)

    def scrape_samples(self):
        answer = request(self.exporter.port, "/metrics")
        self.assertEqual(answer.status, 200, answer.body[:2000])
        return parse_text(answer.text).series()

    def open_files_and_rss(self):
        return self.exporter.settled_open_files(), self.exporter.memory_kb()["VmRSS"]

    def test_answers_stay_whole_and_resources_come_back(self):
        stayed = set()
        for _ in range(WARM_UP_SCRAPES):
            stayed = series_of(self.scrape_samples(), STAY)
        # Two HTB trees: a qdisc and a pfifo leaf, two classes each.
        self.assertEqual(len(stayed), 8, sorted(stayed))
        fds_before, rss_before = self.open_files_and_rss()

        churn = Churn(CHURN_SECONDS)
        churn.thread.start()
        scrapes = 0
        while churn.thread.is_alive():
            got = series_of(self.scrape_samples(), STAY)
            self.assertEqual(got, stayed, "scrape {} during churn round {}".format(
                scrapes, churn.rounds))
            scrapes += 1
        churn.thread.join()
        self.assertIsNone(churn.error)
        self.assertGreater(churn.rounds, 0)
        self.assertGreater(scrapes, churn.rounds)

        for _ in range(5):
            self.assertEqual(series_of(self.scrape_samples(), STAY), stayed)
        fds_after, rss_after = self.open_files_and_rss()
        self.assertEqual(fds_after, fds_before, "descriptors after {} scrapes".format(scrapes))
        self.assertLessEqual(rss_after, rss_before + RSS_TOLERANCE_KIB,
                             "VmRSS {} KiB before, {} KiB after {} scrapes and {} rounds".format(
                                 rss_before, rss_after, scrapes, churn.rounds))


if __name__ == "__main__":
    unittest.main()

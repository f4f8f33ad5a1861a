"""The collectors of the kernel probes against the running kernel.

Two namespaces joined by a veth pair; the sending end has a tbf with a small
limit, given a burst it cannot hold. With the probe collectors switched on,
the drops the exporter counts by reason sum to tbf's own drop count, and every
packet the tbf sent was timed or counted as untimed; switched off, neither
family appears and the exporter loads no BPF program; without the
capabilities, each collector logs once what it lacks and fails alone.
"""

import json
import os
import shutil
import tempfile
import time
import unittest

from shaperstat_test import topology as ks
from shaperstat_test import traffic
from shaperstat_test.exporter import (Exporter, binary, config_text, free_port, read_text, request,
                                      scrape_between)
from shaperstat_test.exposition import parse_text

PID = os.getpid()
NS_A = "sst-pr-{}-a".format(PID)
NS_B = "sst-pr-{}-b".format(PID)
DEV_A = "pr{}a".format(PID)
DEV_B = "pr{}b".format(PID)
SWITCHES = ("--collector.qdisc_drop_reasons", "--collector.qdisc_latency")
FAMILIES = ("qdisc_drop_reason_packets_total", "qdisc_latency_seconds",
            "qdisc_latency_untimed_packets_total")
# The probes' program names (as the kernel keeps them).
PROGRAMS = {"sst_count_drop", "sst_enqueue", "sst_dequeue"}


def tbf_counters():
    """tbf's (drops, packets sent)."""
    text = ks.run(ks.in_ns(NS_A, "tc", "-s", "-j", "qdisc", "show", "dev", DEV_A)).stdout
    for qdisc in json.loads(text):
        if qdisc["kind"] == "tbf":
            return qdisc["drops"], qdisc["packets"]
    raise AssertionError("no tbf on {}: {}".format(DEV_A, text))


def loaded_programs():
    """bpftool's listing of the BPF programs loaded on the machine."""
    return json.loads(ks.run(["bpftool", "prog", "show", "-j"]).stdout or "[]")


def bpf_programs():
    """The BPF programs loaded on the machine, by id: their names."""
    return {p["id"]: p.get("name") for p in loaded_programs()}


def dequeue_misses():
    """How often the kernel skipped the dequeue probe because a probe already
    ran on that CPU (a softirq's dequeue inside another's), summed over the
    probe's programs loaded now: those dequeues are not seen at all."""
    return sum(p.get("recursion_misses", 0) for p in loaded_programs()
               if p.get("name") == "sst_dequeue")


def ours_loaded_since(before):
    """The names of the probes' programs loaded since the reading `before`
    (other processes on the machine may hold programs of their own)."""
    return {name for i, name in bpf_programs().items() if i not in before and name in PROGRAMS}


class ProbeCollectors(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        ks.require_namespaces()
        if not os.path.exists("/sys/kernel/btf/vmlinux"):
            raise unittest.SkipTest("the kernel has no BTF: the probes cannot load")
        if shutil.which("bpftool") is None:
            raise unittest.SkipTest("needs bpftool to list the BPF programs loaded")
        cls.binary_path = binary()
        ks.namespaces_for(cls, (NS_A, NS_B))
        # Without IPv6 the link sends nothing of its own (address detection,
        # listener reports): every packet through the tbf is the test's.
        for ns in (NS_A, NS_B):
            ks.run(ks.in_ns(ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                            "net.ipv6.conf.default.disable_ipv6=1"))
        ks.add_veth(NS_A, DEV_A, NS_B, DEV_B)
        ks.run(ks.in_ns(NS_A, "ip", "addr", "add", "10.81.0.1/24", "dev", DEV_A))
        ks.run(ks.in_ns(NS_B, "ip", "addr", "add", "10.81.0.2/24", "dev", DEV_B))
        ks.run(ks.in_ns(NS_A, "ip", "neigh", "add", "10.81.0.2", "lladdr", "02:00:00:00:00:02",
                        "dev", DEV_A))
        ks.tc(NS_A, *"qdisc add dev {} root handle 1: tbf rate 1mbit burst 3000 limit 4000".format(
            DEV_A).split())
        cls.workdir = tempfile.mkdtemp(prefix="sst-pr-{}-".format(PID))
        cls.addClassCleanup(shutil.rmtree, cls.workdir, ignore_errors=True)

    def serve(self, name, switches):
        exporter = Exporter.serve(self.workdir, name=name, binary_path=self.binary_path,
                                  address="127.0.0.1", extra_args=switches)
        self.addCleanup(exporter.kill)
        return exporter

    def test_drops_by_reason_sum_to_tbfs_drops_and_every_packet_sent_is_timed_or_counted(self):
        programs = bpf_programs()
        exporter = self.serve("on", SWITCHES)
        self.assertEqual(ours_loaded_since(programs), PROGRAMS)
        # Read once the probes are attached: what the tbf sends from here on,
        # they see.
        before = tbf_counters()
        misses_before = dequeue_misses()
        traffic.send_burst([traffic.Target(NS_A, "10.81.0.2")], count=200, size=1000,
                           seconds=0.05)
        time.sleep(0.5)  # the queue drains at 1mbit
        (drops, sent), answer = scrape_between(exporter.port, tbf_counters)
        drops, sent = drops - before[0], sent - before[1]
        self.assertGreater(drops, 0, "tbf dropped nothing")
        samples = parse_text(answer.text).series()
        ours = [s for s in samples if s.labels.get("namespace") == NS_A
                and s.labels.get("device") == DEV_A]
        by_reason = {s.labels["reason"]: s.value for s in ours
                     if s.name == "qdisc_drop_reason_packets_total"}
        self.assertEqual(sum(by_reason.values()), drops, by_reason)
        self.assertTrue(all(r.startswith(("qdisc_", "fq_", "cake_")) for r in by_reason),
                        by_reason)

        def of_tbf(family):
            return [s for s in ours if s.name == family and s.labels["handle"] == "1:"]
        counts = of_tbf("qdisc_latency_seconds_count")
        self.assertEqual(len(counts), 1, [s for s in ours if s.name.startswith("qdisc_lat")])
        untimed = {s.labels["reason"]: s.value
                   for s in of_tbf("qdisc_latency_untimed_packets_total")}
        self.assertEqual(set(untimed), {"missed_enqueue"})
        # Each packet that left the tbf since the probes were attached was
        # timed or counted as untimed (the tbf was idle until the burst),
        # but for dequeues the kernel did not let the probe see.
        self.assertGreater(counts[0].value, 0)
        unseen = sent - counts[0].value - sum(untimed.values())
        self.assertGreaterEqual(unseen, 0, untimed)
        self.assertLessEqual(unseen, dequeue_misses() - misses_before, untimed)
        infinite = [s.value for s in of_tbf("qdisc_latency_seconds_bucket")
                    if s.labels["le"] == "+Inf"]
        self.assertEqual(infinite, [counts[0].value])
        health = {s.labels["collector"]: s.value for s in samples
                  if s.name == "shaperstat_scrape_collector_success"}
        self.assertEqual((health.get("qdisc_drop_reasons"), health.get("qdisc_latency")),
                         (1, 1))

    def test_switched_off_nothing_is_loaded_and_neither_family_appears(self):
        programs = bpf_programs()
        exporter = self.serve("off", ())
        answer = request(exporter.port, "/metrics")
        self.assertEqual(answer.status, 200)
        self.assertEqual(ours_loaded_since(programs), set())
        for family in FAMILIES:
            self.assertNotIn(family, answer.text)

    def test_without_the_capabilities_it_fails_alone_and_says_what_is_missing(self):
        if shutil.which("setpriv") is None:
            self.skipTest("needs setpriv to drop capabilities")
        port, name = free_port(), "nocaps"
        log_path = os.path.join(self.workdir, name + ".log")
        config_path = os.path.join(self.workdir, name + ".yaml")
        with open(config_path, "w", encoding="utf-8") as out:
            out.write(config_text(port, log_path))
        dropped = "-bpf,-perfmon,-sys_admin"
        exporter = Exporter(self.workdir, ["--bounding-set=" + dropped, "--inh-caps=" + dropped,
                                           self.binary_path, "--config", config_path, *SWITCHES],
                            name, binary_path="setpriv")
        self.addCleanup(exporter.kill)
        exporter.wait_listening(port)
        answer = request(port, "/metrics")
        self.assertEqual(answer.status, 200)
        samples = parse_text(answer.text).series()
        health = {s.labels["collector"]: s.value for s in samples
                  if s.name == "shaperstat_scrape_collector_success"}
        self.assertEqual((health.get("qdisc_drop_reasons"), health.get("qdisc_latency")),
                         (0, 0))
        # Without CAP_SYS_ADMIN no other namespace can be entered; the
        # exporter's own is still read.
        self.assertTrue(any(s.name == "qdisc_packets_total" and s.labels["namespace"] == "default"
                            for s in samples))
        for family in FAMILIES:
            self.assertNotIn(family, answer.text)
        said = [line for line in read_text(log_path).splitlines() if "CAP_BPF" in line]
        self.assertEqual(len(said), 2, read_text(log_path))
        self.assertEqual([("qdisc_drop_reasons:" in line, "qdisc_latency:" in line)
                          for line in said], [(True, False), (False, True)])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Judges the kernel probes' run in the test guest (guest-scenario.sh,
exercise_probes): the scrape taken after the traffic against tc's qdisc list
of the same moment.

    check-probes.py RUNDIR

RUNDIR/probes holds metrics.txt and qdisc.json (`tc -s -j qdisc show` of the
probes' namespace). Every packet the root netem sent was timed or counted as
untimed, and nearly all of the timed ones waited its 20 ms, within the bucket
(2^-6 s, 2^-5 s]; the drops of the pfifo below the tbf are all counted, under
the reason qdisc_drop, on its device. Both collectors' scrapes succeeded.

Exit status: 0 when everything holds, 1 otherwise.
"""

import json
import os
import sys

from shaperstat_test import exposition

NAMESPACE = "vm-probe"
NETEM_DEVICE, NETEM_HANDLE = "tc-netem", "1:"
DROP_DEVICE, PFIFO_HANDLE = "tc-tbfdrop", "10:"
# The netem delay (20 ms) lies in the bucket between these bounds (seconds).
DELAY_BUCKET = ("0.015625", "0.03125")
IN_BUCKET_SHARE = 0.9
COLLECTORS = ("qdisc_latency", "qdisc_drop_reasons")


def tc_qdisc(qdiscs, dev, handle):
    for q in qdiscs:
        if q["dev"] == dev and q["handle"] == handle:
            return q
    raise SystemExit(f"tc lists no qdisc {handle} on {dev}: {qdiscs}")


def of_device(samples, name, dev, **labels):
    """The samples of family member `name` on `dev`, by their other labels."""
    wanted = {"namespace": NAMESPACE, "device": dev, **labels}
    return [s for s in samples
            if s.name == name and all(s.labels.get(k) == v for k, v in wanted.items())]


def value_of(samples, name, dev, **labels):
    found = of_device(samples, name, dev, **labels)
    return found[0].value if len(found) == 1 else None


def check_latency(samples, netem, problems):
    labels = {"handle": NETEM_HANDLE}
    count = value_of(samples, "qdisc_latency_seconds_count", NETEM_DEVICE, **labels)
    if not count:
        problems.append(f"no packet of the netem timed (count {count})")
        return
    low, high = (value_of(samples, "qdisc_latency_seconds_bucket", NETEM_DEVICE, le=le, **labels)
                 for le in DELAY_BUCKET)
    untimed = sum(s.value for s in of_device(samples, "qdisc_latency_untimed_packets_total",
                                             NETEM_DEVICE, **labels))
    in_bucket = (high or 0) - (low or 0)
    print(f"netem: {count:.0f} timed, {untimed:.0f} untimed, tc sent {netem['packets']}; "
          f"{in_bucket:.0f} in ({DELAY_BUCKET[0]} s, {DELAY_BUCKET[1]} s]")
    if count + untimed != netem["packets"]:
        problems.append(f"netem: {count} timed + {untimed} untimed packets, tc sent "
                        f"{netem['packets']}")
    if in_bucket < IN_BUCKET_SHARE * count:
        problems.append(f"netem: only {in_bucket} of {count} delays in "
                        f"({DELAY_BUCKET[0]} s, {DELAY_BUCKET[1]} s]")


def check_drops(samples, pfifo, problems):
    by_reason = {s.labels["reason"]: s.value
                 for s in of_device(samples, "qdisc_drop_reason_packets_total", DROP_DEVICE)}
    print(f"pfifo below tbf: tc counts {pfifo['drops']} drops; by reason: {by_reason}")
    if pfifo["drops"] == 0:
        problems.append("the pfifo dropped nothing: the burst did not overrun it")
    if by_reason.get("qdisc_drop") != pfifo["drops"] or sum(by_reason.values()) != pfifo["drops"]:
        problems.append(f"drops by reason {by_reason}, the pfifo's own count {pfifo['drops']} "
                        "(all under qdisc_drop)")


def check_health(samples, problems):
    health = {s.labels["collector"]: s.value for s in samples
              if s.name == "shaperstat_scrape_collector_success"}
    for collector in COLLECTORS:
        if health.get(collector) != 1:
            problems.append(f"collector {collector}: success {health.get(collector)} "
                            "(the guest's shaperstat.log says why)")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check-probes.py RUNDIR")
    where = os.path.join(sys.argv[1], "probes")
    with open(os.path.join(where, "metrics.txt")) as f:
        samples = exposition.parse_text(f.read()).series()
    with open(os.path.join(where, "qdisc.json")) as f:
        qdiscs = json.load(f)
    problems = []
    check_health(samples, problems)
    check_latency(samples, tc_qdisc(qdiscs, NETEM_DEVICE, NETEM_HANDLE), problems)
    check_drops(samples, tc_qdisc(qdiscs, DROP_DEVICE, PFIFO_HANDLE), problems)
    for problem in problems:
        print(f"MISMATCH probes: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

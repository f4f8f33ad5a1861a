#!/usr/bin/env python3
"""Compares one scrape of the exporter with the kernel's own view, as `tc`
printed it in the same guest (guest-scenario.sh writes RUNDIR).

    compare.py RUNDIR
    compare.py --dumps-only DIR

With --dumps-only, DIR holds no scrape (tests/data/kernel, for instance): only
the raw dumps are checked against tc's readings beside them.

Every qdisc_* and class_* sample must match a qdisc or class that tc listed,
with the value tc printed, and every qdisc and class that tc listed must have
its full set of samples: zero mismatches, no missing and no extra samples.
Where tc does not print a field (iproute2 6.1 leaves out some fields, or
prints them only when they are not zero), the value comes from the raw netlink
dump captured just before. Values that the kernel changes while no packet
moves (PIE's drop probability decays on a timer) may lie anywhere between the
tc readings taken before and after the scrape. The text and the protobuf
scrape must carry the same samples.

Likewise every filter_* and action_* sample must match a filter (or one of
its actions) of tc's filter lists, read from tc's text (tc_filters; its JSON
of the same lists must agree with the text), and every filter tc listed must
have its filter_info, naming the class, device and match tc shows, and each
of its actions its counters (a policer its configuration too). The counters
lie between tc's readings before and after the scrape; sizes and rates that
tc rounds within the interval its printout stands for.

Exit status: 0 when everything matches, 1 otherwise.
"""

import glob
import json
import math
import os
import struct
import sys
from dataclasses import dataclass

from shaperstat_test import exposition
from shaperstat_test import netlink
from shaperstat_test import tc_filters
from shaperstat_test import tc_reading

LABELS = exposition.OBJECT_LABELS
UINT64_MAX = (1 << 64) - 1
SFB_MAX_PROB = 0xFFFF


# How a value appears in tc's output (iproute2 6.1):
ALWAYS = "always"  # always printed
IF_NONZERO = "if nonzero"  # printed only when not zero; absent means 0
IF_PRINTED = "if printed"  # printed under a condition of its own; else raw dump
NEVER = "never"  # not printed; raw dump
CLOCK = "clock"  # fq: absent while no flow is throttled, then tied to the clock
# Not printed; the raw dump's reading, which counts down with the clock from
# the moment of that dump when it is not zero (fq_codel: the time to the next
# drop of a flow left in its dropping state), so a later scrape reads less.
COUNTING_DOWN = "counting down"


@dataclass(frozen=True)
class Row:
    metric: str
    tc_key: str  # key in tc's JSON (qdiscs) or text (classes); None: not printed
    shown: str  # one of ALWAYS, IF_NONZERO, IF_PRINTED, NEVER, CLOCK, COUNTING_DOWN
    offset: object = 0  # raw dump: offset in the record, name of a common counter, or (option
    # rows) the function of the options that computes the value
    fmt: str = "I"  # raw dump: struct format of the field
    scale: float = 1.0  # tc prints value / scale
    factor: float = 1.0  # the exporter exports the raw field times factor


# Common statistics: metric -> tc key, and the counter of the raw dump
# (TCA_STATS2, rates from TCA_STATS). tc prints the rates only where there is
# an estimator, and a class's counters only when the kernel sends them (a red
# class comes with an empty TCA_STATS2); the exporter exports only those.
TC_KEYS = {"bps": "rate"}
RATES = ("bps", "pps")
COMMON_QDISC = [Row(metric, TC_KEYS.get(stat, stat), IF_PRINTED if stat in RATES else ALWAYS, stat)
                for stat, metric in exposition.QDISC_METRICS.items()]
COMMON_CLASS = [Row(metric, TC_KEYS.get(stat, stat), IF_PRINTED, stat)
                for stat, metric in exposition.CLASS_METRICS.items()]
# The keys of a class's counters in tc's text.
CLASS_COUNTERS = {"bytes", "packets", "drops", "overlimits", "qlen", "backlog", "requeues"}
# Extended statistics of a qdisc: metric -> tc JSON key, and where the field
# lies in the kernel's record (Linux 6.1 layouts).
XSTATS = {
    "fq_codel": [  # struct tc_fq_codel_xstats, type word 0 then tc_fq_codel_qd_stats
        Row("qdisc_fq_codel_ce_mark", "ce_mark", IF_NONZERO, 28),
        Row("qdisc_fq_codel_drop_overlimit", "drop_overlimit", ALWAYS, 8),
        Row("qdisc_fq_codel_drop_overmemory", "drop_overmemory", IF_NONZERO, 36),
        Row("qdisc_fq_codel_ecn_mark", "ecn_mark", ALWAYS, 12),
        Row("qdisc_fq_codel_maxpacket", "maxpacket", ALWAYS, 4),
        Row("qdisc_fq_codel_memory_usage", "memory_used", IF_NONZERO, 32),
        Row("qdisc_fq_codel_new_flow_count", "new_flow_count", ALWAYS, 16),
        Row("qdisc_fq_codel_new_flows_len", "new_flows_len", ALWAYS, 20),
    ],
    "fq": [  # struct tc_fq_qd_stats; tc prints "throttled" twice: flows, then the counter
        Row("qdisc_fq_gc_flows", "gc", ALWAYS, 0, "Q"),
        Row("qdisc_fq_high_prio_packets", "highprio", ALWAYS, 8, "Q"),
        Row("qdisc_fq_tcp_retrans", "retrans", IF_NONZERO, 16, "Q"),
        Row("qdisc_fq_throttled", "throttled#2", ALWAYS, 24, "Q"),
        Row("qdisc_fq_throttled_flows", "throttled", ALWAYS, 72),
        Row("qdisc_fq_flows_p_limit", "flows_plimit", IF_NONZERO, 32, "Q"),
        Row("qdisc_fq_packets_too_long", "pkts_too_long", IF_PRINTED, 40, "Q"),
        Row("qdisc_fq_allocation_errors", "alloc_errors", IF_PRINTED, 48, "Q"),
        Row("qdisc_fq_time_next_delayed_flow", "next_packet_delay", CLOCK, 56, "q"),
        Row("qdisc_fq_flows", "flows", ALWAYS, 64),
        Row("qdisc_fq_inactive_flows", "inactive", ALWAYS, 68),
        Row("qdisc_fq_unthrottled_latency_ns", "latency", IF_NONZERO, 76),
        Row("qdisc_fq_ce_mark", "ce_mark", IF_NONZERO, 80, "Q"),
        Row("qdisc_fq_horizon_drops", None, NEVER, 88, "Q"),
        Row("qdisc_fq_horizon_caps", None, NEVER, 96, "Q"),
        Row("qdisc_fq_fast_path_packets", None, NEVER, 104, "Q"),
    ],
    "codel": [  # struct tc_codel_xstats
        Row("qdisc_codel_ce_mark", "ce_mark", IF_NONZERO, 32),
        Row("qdisc_codel_count", "count", ALWAYS, 4),
        Row("qdisc_codel_drop_next", "drop_next", ALWAYS, 16, "i"),
        Row("qdisc_codel_drop_overlimit", "drop_overlimit", ALWAYS, 20),
        Row("qdisc_codel_dropping", "dropping", IF_PRINTED, 28),
        Row("qdisc_codel_ecn_mark", "ecn_mark", ALWAYS, 24),
        Row("qdisc_codel_ldelay", "ldelay", ALWAYS, 12),
        Row("qdisc_codel_max_packet", "maxpacket", ALWAYS, 0),
    ],
    "pie": [  # struct tc_pie_xstats with dq_rate_estimating at 16 (40 bytes)
        Row("qdisc_pie_avg_dq_rate", "avg_dq_rate", IF_PRINTED, 12),
        Row("qdisc_pie_delay", "delay", ALWAYS, 8),
        Row("qdisc_pie_dropped", "dropped", ALWAYS, 24),
        Row("qdisc_pie_ecn_mark", "ecn_mark", ALWAYS, 36),
        Row("qdisc_pie_maxq", "maxq", ALWAYS, 32),
        Row("qdisc_pie_overlimit", "overlimit", ALWAYS, 28),
        Row("qdisc_pie_packets_in", "pkts_in", ALWAYS, 20),
        Row("qdisc_pie_prob", "prob", ALWAYS, 0, "Q", UINT64_MAX),
    ],
    "red": [  # struct tc_red_xstats
        Row("qdisc_red_early", "early", ALWAYS, 0),
        Row("qdisc_red_marked", "marked", ALWAYS, 12),
        Row("qdisc_red_other", "other", ALWAYS, 8),
        Row("qdisc_red_pdrop", "pdrop", ALWAYS, 4),
    ],
    "choke": [  # struct tc_choke_xstats
        Row("qdisc_choke_early", "early", ALWAYS, 0),
        Row("qdisc_choke_marked", "marked", ALWAYS, 12),
        Row("qdisc_choke_matched", "matched", ALWAYS, 16),
        Row("qdisc_choke_other", "other", ALWAYS, 8),
        Row("qdisc_choke_pdrop", "pdrop", ALWAYS, 4),
    ],
    "sfb": [  # struct tc_sfb_xstats; tc prints the probabilities as fractions
        Row("qdisc_sfb_avg_probe", "avgprob", ALWAYS, 32, "I", SFB_MAX_PROB),
        Row("qdisc_sfb_bucketdrop", "bucketdrop", ALWAYS, 8),
        Row("qdisc_sfb_childdrop", "childdrop", ALWAYS, 16),
        Row("qdisc_sfb_earlydrop", "earlydrop", ALWAYS, 0),
        Row("qdisc_sfb_marked", "marked", ALWAYS, 20),
        Row("qdisc_sfb_maxprob", "maxprob", ALWAYS, 28, "I", SFB_MAX_PROB),
        Row("qdisc_sfb_maxqlen", "maxqlen", ALWAYS, 24),
        Row("qdisc_sfb_penaltydrop", "penaltydrop", ALWAYS, 4),
        Row("qdisc_sfb_queuedrop", "queuedrop", ALWAYS, 12),
    ],
    "fq_pie": [  # struct tc_fq_pie_xstats
        Row("qdisc_fq_pie_packets_in_total", "pkts_in", ALWAYS, 0),
        Row("qdisc_fq_pie_dropped_total", "dropped", ALWAYS, 4),
        Row("qdisc_fq_pie_overlimit_total", "overlimit", ALWAYS, 8),
        Row("qdisc_fq_pie_overmemory_total", "overmemory", ALWAYS, 12),
        Row("qdisc_fq_pie_ecn_mark_total", "ecn_mark", ALWAYS, 16),
        Row("qdisc_fq_pie_new_flow_count_total", "new_flow_count", ALWAYS, 20),
        Row("qdisc_fq_pie_new_flows_len", "new_flows_len", ALWAYS, 24),
        Row("qdisc_fq_pie_old_flows_len", "old_flows_len", ALWAYS, 28),
        Row("qdisc_fq_pie_memory_usage_bytes", "memory_used", ALWAYS, 32),
    ],
    "hhf": [  # struct tc_hhf_xstats
        Row("qdisc_hhf_drop_overlimit_total", "drop_overlimit", ALWAYS, 0),
        Row("qdisc_hhf_hh_overlimit_total", "hh_overlimit", ALWAYS, 4),
        Row("qdisc_hhf_hh_tot_count_total", "tot_hh", ALWAYS, 8),
        Row("qdisc_hhf_hh_cur_count", "cur_hh", ALWAYS, 12),
    ],
    # The kernel attaches these three records to classes only, so a qdisc
    # dump carries none of them; the rows apply if a qdisc ever does.
    "sfq": [Row("qdisc_sfq_allot", None, NEVER, 0, "i")],  # struct tc_sfq_xstats
    "hfsc": [  # struct tc_hfsc_stats
        Row("qdisc_hfsc_level", None, NEVER, 20),
        Row("qdisc_hfsc_period", None, NEVER, 16),
        Row("qdisc_hfsc_rtwork", None, NEVER, 8, "Q"),
        Row("qdisc_hfsc_work", None, NEVER, 0, "Q"),
    ],
    "htb": [  # struct tc_htb_xstats
        Row("qdisc_htb_borrows", None, NEVER, 4),
        Row("qdisc_htb_ctokens", None, NEVER, 16, "i"),
        Row("qdisc_htb_giants", None, NEVER, 8),
        Row("qdisc_htb_lends", None, NEVER, 0),
    ],
}
# Records the kernel sends with classes, as class families: the raw record is
# the reading (tc 6.1 prints some of them rounded, others not at all). Ticks
# are psched ticks of 64 ns; fq_codel's class form follows its type word.
PSCHED_TICK = 64e-9
MICROSECOND = 1e-6
CLASS_XSTATS = {
    "htb": [  # struct tc_htb_xstats
        Row("class_htb_lends_total", None, NEVER, 0),
        Row("class_htb_borrows_total", None, NEVER, 4),
        Row("class_htb_giants_total", None, NEVER, 8),
        Row("class_htb_tokens_seconds", None, NEVER, 12, "i", factor=PSCHED_TICK),
        Row("class_htb_ctokens_seconds", None, NEVER, 16, "i", factor=PSCHED_TICK),
    ],
    "hfsc": [  # struct tc_hfsc_stats
        Row("class_hfsc_work_bytes_total", None, NEVER, 0, "Q"),
        Row("class_hfsc_rtwork_bytes_total", None, NEVER, 8, "Q"),
        Row("class_hfsc_periods_total", None, NEVER, 16),
        Row("class_hfsc_level", None, NEVER, 20),
    ],
    "sfq": [Row("class_sfq_allot_bytes", None, NEVER, 0, "i")],  # struct tc_sfq_xstats
    "fq_codel": [  # struct tc_fq_codel_xstats, class form
        Row("class_fq_codel_deficit_bytes", None, NEVER, 4, "i"),
        Row("class_fq_codel_ldelay_seconds", None, NEVER, 8, factor=MICROSECOND),
        Row("class_fq_codel_count", None, NEVER, 12),
        Row("class_fq_codel_lastcount", None, NEVER, 16),
        Row("class_fq_codel_dropping", None, NEVER, 20),
        Row("class_fq_codel_drop_next_seconds", None, COUNTING_DOWN, 24, "i",
            factor=MICROSECOND),
    ],
    "drr": [Row("class_drr_deficit_bytes", None, NEVER, 0)],  # struct tc_drr_stats
    "qfq": [  # struct tc_qfq_stats
        Row("class_qfq_weight", None, NEVER, 0),
        Row("class_qfq_lmax_bytes", None, NEVER, 4),
    ],
}
FQ_CODEL_XSTATS_CLASS = 1
# cake's statistics are a nest of attributes in TCA_STATS2's TCA_STATS_APP:
# the qdisc's own (offset: the TCA_CAKE_STATS_* type), then a nest of tins,
# each a nest of TCA_CAKE_TIN_STATS_* (one entry each of tc's "tins" array).
# tc prints them all; the tins' times in microseconds.
NEST = "nest"
CAKE = [
    Row("qdisc_cake_capacity_estimate_bytes_per_second", "capacity_estimate", ALWAYS, 2, NEST),
    Row("qdisc_cake_memory_limit_bytes", "memory_limit", ALWAYS, 3, NEST),
    Row("qdisc_cake_memory_used_bytes", "memory_used", ALWAYS, 4, NEST),
    Row("qdisc_cake_average_network_header_offset_bytes", "avg_hdr_offset", ALWAYS, 5, NEST),
    Row("qdisc_cake_min_network_size_bytes", "min_network_size", ALWAYS, 6, NEST),
    Row("qdisc_cake_max_network_size_bytes", "max_network_size", ALWAYS, 7, NEST),
    Row("qdisc_cake_min_adjusted_size_bytes", "min_adj_size", ALWAYS, 8, NEST),
    Row("qdisc_cake_max_adjusted_size_bytes", "max_adj_size", ALWAYS, 9, NEST),
]
CAKE_TIN_STATS = 10
CAKE_TINS = [
    Row("qdisc_cake_tin_sent_packets_total", "sent_packets", ALWAYS, 2, NEST),
    Row("qdisc_cake_tin_sent_bytes_total", "sent_bytes", ALWAYS, 3, NEST),
    Row("qdisc_cake_tin_dropped_packets_total", "drops", ALWAYS, 4, NEST),
    Row("qdisc_cake_tin_ecn_marked_packets_total", "ecn_mark", ALWAYS, 8, NEST),
    Row("qdisc_cake_tin_ack_dropped_packets_total", "ack_drops", ALWAYS, 6, NEST),
    Row("qdisc_cake_tin_backlog_bytes", "backlog_bytes", ALWAYS, 11, NEST),
    Row("qdisc_cake_tin_threshold_rate_bytes_per_second", "threshold_rate", ALWAYS, 12, NEST),
    Row("qdisc_cake_tin_target_seconds", "target_us", ALWAYS, 13, NEST, MICROSECOND,
        MICROSECOND),
    Row("qdisc_cake_tin_interval_seconds", "interval_us", ALWAYS, 14, NEST, MICROSECOND,
        MICROSECOND),
    Row("qdisc_cake_tin_way_indirect_hits_total", "way_indirect_hits", ALWAYS, 15, NEST),
    Row("qdisc_cake_tin_way_misses_total", "way_misses", ALWAYS, 16, NEST),
    Row("qdisc_cake_tin_way_collisions_total", "way_collisions", ALWAYS, 17, NEST),
    Row("qdisc_cake_tin_peak_delay_seconds", "peak_delay_us", ALWAYS, 18, NEST, MICROSECOND,
        MICROSECOND),
    Row("qdisc_cake_tin_average_delay_seconds", "avg_delay_us", ALWAYS, 19, NEST, MICROSECOND,
        MICROSECOND),
    Row("qdisc_cake_tin_base_delay_seconds", "base_delay_us", ALWAYS, 20, NEST, MICROSECOND,
        MICROSECOND),
    Row("qdisc_cake_tin_sparse_flows", "sparse_flows", ALWAYS, 21, NEST),
    Row("qdisc_cake_tin_bulk_flows", "bulk_flows", ALWAYS, 22, NEST),
    Row("qdisc_cake_tin_unresponsive_flows", "unresponsive_flows", ALWAYS, 23, NEST),
    Row("qdisc_cake_tin_max_packet_size_bytes", "max_pkt_len", ALWAYS, 24, NEST),
    Row("qdisc_cake_tin_flow_quantum_bytes", "flow_quantum", ALWAYS, 25, NEST),
]
# The tins' names as `tc -s qdisc show` heads their columns, by diffserv mode.
EIGHT_TINS = [f"Tin {i}" for i in range(8)]
CAKE_TIN_NAMES = {
    "diffserv3": ["Bulk", "Best Effort", "Voice"],
    "diffserv4": ["Bulk", "Best Effort", "Video", "Voice"],
    "diffserv8": EIGHT_TINS,
    "precedence": EIGHT_TINS,
    "besteffort": ["Tin 0"],
}
SCENARIO_CAKE_MODES = {"diffserv3", "diffserv4", "besteffort"}
# Kinds with a collector of their own whose qdiscs carry a record on Linux.
KINDS_WITH_QDISC_RECORD = {"fq_codel", "fq", "codel", "pie", "red", "choke", "sfb", "fq_pie",
                           "hhf"}
# Kinds with a collector whose record the kernel sends with classes only.
KINDS_WITH_CLASS_RECORD = {"htb", "hfsc", "sfq"}
# Every kind the guest scenario sets up, and the class kinds it must yield.
SCENARIO_QDISC_KINDS = {"fq_codel", "fq", "codel", "pie", "red", "choke", "sfb", "sfq", "hfsc",
                        "htb", "tbf", "mq", "ingress", "clsact", "cake", "fq_pie", "hhf",
                        "drr", "qfq"}
SCENARIO_CLASS_KINDS = {"htb", "hfsc", "mq", "drr", "qfq", "fq_codel"}
FRACTION_TOLERANCE = 1e-5  # tc prints fractions with six significant digits
CLOCK_TOLERANCE_NS = 50_000_000
GUEST_RUN_SECONDS = 120  # longer than the whole scenario: raw dump to last scrape
MAX_LISTED = 200


# ---------------------------------------------------------------- options

# Values the exporter reads from the options (TCA_OPTIONS) the kernel sends
# with an object. tc prints them among the qdisc's JSON "options" and on an
# htb class's header line (rates and sizes rounded: intervals); each is also
# computed from the raw dump's options and must equal it exactly.
TCA_HTB_PARMS, TCA_HTB_INIT, TCA_HTB_RATE64, TCA_HTB_CEIL64 = 1, 2, 6, 7
NANOSECONDS_PER_PSCHED_TICK = 64


def htb_direct_packets(options):
    return float(netlink.field(options[TCA_HTB_INIT], 16, "I"))  # struct tc_htb_glob


def htb_class_config(options):
    """(rate, ceil, burst, cburst) of struct tc_htb_opt and the 64-bit rates:
    rates in bytes per second, the buckets (psched ticks) in bytes at the rate
    as tc prints them (whole microseconds, then whole bytes)."""
    parms = options[TCA_HTB_PARMS]
    rate, ceil = netlink.field(parms, 8, "I"), netlink.field(parms, 20, "I")
    if TCA_HTB_RATE64 in options:
        rate = netlink.field(options[TCA_HTB_RATE64], 0, "Q")
    if TCA_HTB_CEIL64 in options:
        ceil = netlink.field(options[TCA_HTB_CEIL64], 0, "Q")

    def bucket(bytes_per_second, ticks):
        return float(int(bytes_per_second * (ticks * NANOSECONDS_PER_PSCHED_TICK // 1000) / 1e6))

    return (float(rate), float(ceil), bucket(rate, netlink.field(parms, 24, "I")),
            bucket(ceil, netlink.field(parms, 28, "I")))


QDISC_OPTIONS = {
    "htb": [Row("qdisc_htb_direct_packets_total", "direct_packets_stat", ALWAYS,
                htb_direct_packets)],
}
CLASS_OPTIONS = {
    "htb": [
        Row("class_htb_rate_bytes_per_second", "htb_rate", ALWAYS,
            lambda options: htb_class_config(options)[0]),
        Row("class_htb_ceil_bytes_per_second", "htb_ceil", ALWAYS,
            lambda options: htb_class_config(options)[1]),
        Row("class_htb_burst_bytes", "htb_burst", ALWAYS,
            lambda options: htb_class_config(options)[2]),
        Row("class_htb_cburst_bytes", "htb_cburst", ALWAYS,
            lambda options: htb_class_config(options)[3]),
    ],
}


def expect_option_rows(rows, labels, tc_obj, tc_after, raw_obj, problems):
    """The samples of option rows: within tc's reading (an interval where tc
    rounds) and equal to the value computed from the raw dump."""
    expected = []
    for row in rows:
        values = [t[row.tc_key] for t in (tc_obj, tc_after) if t and row.tc_key in t]
        where = f"{row.metric} {dict(labels)}"
        if not values:
            problems.append(f"tc did not print {row.tc_key} for {where}")
            continue
        e = Expected(row.metric, labels, row, values)
        if raw_obj is not None:
            e.raw_value = row.offset(raw_obj.options)
            reason = Expected(row.metric, labels, row, values).judge(e.raw_value)
            if reason:
                problems.append(f"raw dump holds {e.raw_value} for {where}: {reason}")
        expected.append(e)
    return expected


# ---------------------------------------------------------------- tc readers

def load_tc_json(path):
    with open(path) as f:
        return tc_reading.load_json(f.read())


def parse_tc_classes(path):
    """The classes of `tc -s -d class show dev X` (text: no JSON for classes in
    iproute2 6.1), each as a dict like a qdisc of tc's JSON."""
    with open(path) as f:
        return tc_reading.parse_class_text(f.read())


# ---------------------------------------------------------------- expectation

@dataclass
class Expected:
    """One sample the scrape must hold, and how its value is judged."""
    metric: str
    labels: tuple
    row: Row
    tc_values: list  # tc's readings (before, after), or empty
    raw_value: float = None  # from the raw dump, where tc has no reading
    clock_range: tuple = None  # (low, high) allowed for the clock-bound value

    def judge(self, value):
        """None when the value is right, else the reason."""
        if self.clock_range:
            low, high = self.clock_range
            return None if low <= value <= high else f"outside clock range [{low}, {high}]"
        if self.tc_values:
            # A value that tc rounds is the interval it stands for.
            flat = [x for v in self.tc_values for x in (v if isinstance(v, tuple) else (v,))]
            readings = [v * self.row.scale if self.row.scale != 1 else v for v in flat]
            low, high = min(readings), max(readings)
            slack = FRACTION_TOLERANCE * max(abs(high), 1.0) if self.row.scale != 1 else 0
            if not low - slack <= value <= high + slack:
                return f"tc printed {self.tc_values}"
            if self.raw_value is not None and value != self.raw_value:
                return f"raw dump holds {self.raw_value}"
            return None
        if value == self.raw_value:
            return None
        return f"raw dump holds {self.raw_value}"


def raw_field(obj, row):
    if row.fmt == NEST:
        return float(obj.nest[row.offset]) * row.factor
    if isinstance(row.offset, str):
        return float(obj.stats[row.offset]) if obj.stats else None
    return float(netlink.field(obj.xstats, row.offset, row.fmt)) * row.factor


def expect_row(row, labels, tc_obj, tc_after, raw_obj, clock, problems):
    tc_values = [t[row.tc_key] for t in (tc_obj, tc_after)
                 if t is not None and row.tc_key and row.tc_key in t]
    expected = Expected(row.metric, labels, row, tc_values)
    where = f"{row.metric} {dict(labels)}"
    if tc_values:
        # The raw dump, read here independently of the exporter, must agree
        # with tc wherever the value did not move between tc's two readings.
        if raw_obj is not None and (raw_obj.stats or not isinstance(row.offset, str)):
            raw_value = raw_field(raw_obj, row)
            reason = expected.judge(raw_value)
            if reason and len(set(tc_values)) == 1:
                problems.append(f"raw dump holds {raw_value} for {where}: {reason}")
        return expected
    if row.shown == ALWAYS:
        problems.append(f"tc did not print {row.tc_key} for {where}")
        return None
    if raw_obj is None:
        problems.append(f"no raw dump entry for {where}")
        return None
    expected.raw_value = raw_field(raw_obj, row)
    if row.shown == IF_NONZERO and expected.raw_value != 0:
        problems.append(f"tc left out {row.tc_key} but the raw dump holds "
                        f"{expected.raw_value} for {where}")
    if row.shown == COUNTING_DOWN and expected.raw_value != 0:
        expected.clock_range = (expected.raw_value - GUEST_RUN_SECONDS, expected.raw_value)
    if row.shown == CLOCK and clock:
        # No throttled flow: the kernel reports ~0 + timer_slack - now as signed.
        slack = tc_obj.get("options", {}).get("timer_slack", 10000)
        before, after = clock
        expected.clock_range = (slack - 1 - after - CLOCK_TOLERANCE_NS,
                                slack - 1 - before + CLOCK_TOLERANCE_NS)
    return expected


def label_tuple(ns, dev, kind, handle, parent):
    return tuple(sorted(zip(LABELS, (ns, dev, kind, handle, parent))))


def expected_samples(rundir, problems, coverage):
    clock = read_clock(rundir)
    expected = []
    for ns in namespaces(rundir):
        links = read_json(os.path.join(rundir, f"links-{ns}.json"))
        names = {link["index"]: link["name"] for link in links}
        exported = [link["name"] for link in links if not link["loopback"]]
        raw_qdiscs = {(names.get(o.ifindex), o.handle_text(), o.parent_text()): o
                      for o in netlink.read_dump(os.path.join(rundir, f"qdisc-{ns}.bin"))}
        after_path = os.path.join(rundir, "after", f"qdisc-{ns}.json")
        after = {qdisc_key(q): q for q in load_tc_json(after_path)} if os.path.exists(
            after_path) else {}
        for q in load_tc_json(os.path.join(rundir, f"qdisc-{ns}.json")):
            if q["dev"] not in exported:
                continue
            key = qdisc_key(q)
            raw = raw_qdiscs.get(key)
            labels = label_tuple(ns, q["dev"], q["kind"], key[1], key[2])
            coverage.setdefault("qdisc kinds", set()).add(q["kind"])
            for row in COMMON_QDISC:
                expected.append(expect_row(row, labels, q, after.get(key), raw, clock, problems))
            if raw is None:
                problems.append(f"qdisc {key} of {ns} is not in the raw dump")
                continue
            if raw.xstats is not None and q["kind"] in XSTATS:
                coverage.setdefault("qdisc records", set()).add(q["kind"])
                for row in XSTATS[q["kind"]]:
                    expected.append(expect_row(row, labels, q, after.get(key), raw, clock,
                                               problems))
            elif q["kind"] in KINDS_WITH_CLASS_RECORD:
                coverage.setdefault("no qdisc record", set()).add(q["kind"])
            if q["kind"] in QDISC_OPTIONS:
                coverage.setdefault("qdisc options", set()).add(q["kind"])
                expected += expect_option_rows(
                    QDISC_OPTIONS[q["kind"]], labels, q.get("options"),
                    after.get(key, {}).get("options"), raw, problems)
            if q["kind"] == "cake":
                expected += expected_cake(labels, q, after.get(key), raw, clock, problems)
                coverage.setdefault("cake modes", set()).add(q["options"].get("diffserv"))
        for dev in exported:
            expected += expected_classes(rundir, ns, dev, problems, coverage, clock)
    return [e for e in expected if e is not None]


@dataclass
class Nest:
    """A nest of numeric attributes, read like a raw dump entry."""
    nest: dict
    stats: dict = None


def read_nest(data):
    """{type: value} of a nest's 32- and 64-bit attributes, and {type: payload}."""
    payloads = netlink.attributes(data)
    numbers = {t: struct.unpack_from({4: "=I", 8: "=Q"}[len(p)], p)[0]
               for t, p in payloads.items() if len(p) in (4, 8)}
    return numbers, payloads


def expected_cake(labels, q, q_after, raw, clock, problems):
    """The cake qdisc's own samples and those of each tin, judged by tc's JSON
    and, independently of the exporter, by the raw dump's nest."""
    where = dict(labels)
    if raw.app is None:
        problems.append(f"cake qdisc {where} sent no TCA_STATS_APP")
        return []
    numbers, payloads = read_nest(raw.app)
    expected = [expect_row(row, labels, q, q_after, Nest(numbers), clock, problems)
                for row in CAKE]
    tins = [read_nest(p)[0] for _, p in sorted(netlink.attributes(
        payloads.get(CAKE_TIN_STATS, b"")).items())]
    printed = q.get("tins", [])
    printed_after = (q_after or {}).get("tins", [])
    names = CAKE_TIN_NAMES.get(q["options"].get("diffserv"), [])
    if not (len(tins) == len(printed) == len(names)):
        problems.append(f"cake qdisc {where}: {len(tins)} tins in the dump, {len(printed)} "
                        f"printed by tc, {len(names)} named for its mode")
        return expected
    for index, (tin, name) in enumerate(zip(tins, names)):
        tin_labels = tuple(sorted(labels + (("tin", str(index)), ("tin_name", name))))
        after = printed_after[index] if index < len(printed_after) else None
        for row in CAKE_TINS:
            expected.append(expect_row(row, tin_labels, printed[index], after, Nest(tin), clock,
                                       problems))
    return expected


def expected_classes(rundir, ns, dev, problems, coverage, clock):
    raw = {(o.handle_text(), o.parent_text()): o for o in netlink.read_dump(
        os.path.join(rundir, f"class-{ns}-{dev}.bin"))}
    expected = []
    for c in parse_tc_classes(os.path.join(rundir, f"class-{ns}-{dev}.txt")):
        key = (c["handle"], c["parent"])
        raw_obj = raw.pop(key, None)
        if raw_obj is None:
            problems.append(f"class {key} of {ns}/{dev} is not in the raw dump")
        labels = label_tuple(ns, dev, c["kind"], c["handle"], c["parent"])
        coverage.setdefault("class kinds", set()).add(c["kind"])
        printed = {key for key in CLASS_COUNTERS if key in c}
        for row in COMMON_CLASS:
            # A counter tc does not print was not sent by the kernel (a red
            # class, the byte counts of a flow class): it is not exported,
            # and a class without any counter is not exported at all.
            if not printed or (row.tc_key in CLASS_COUNTERS and row.tc_key not in printed):
                continue
            if isinstance(c.get(row.tc_key), tuple):  # rounded by tc: the raw dump's value
                row = Row(row.metric, None, NEVER, row.offset)
            expected.append(expect_row(row, labels, c, None, raw_obj, clock, problems))
        for row in class_record_rows(c["kind"], raw_obj):
            expected.append(expect_row(row, labels, c, None, raw_obj, clock, problems))
        if c["kind"] in CLASS_OPTIONS:
            coverage.setdefault("class options", set()).add(c["kind"])
            expected += expect_option_rows(CLASS_OPTIONS[c["kind"]], labels, c, None, raw_obj,
                                           problems)
    for key in raw:
        problems.append(f"class {key} of {ns}/{dev} is in the raw dump but tc did not list it")
    return expected


def class_record_rows(kind, raw_obj):
    """The rows of a class's record, where the kernel sent one the exporter reads."""
    rows = CLASS_XSTATS.get(kind, [])
    if raw_obj is None or raw_obj.xstats is None or not rows:
        return []
    if kind == "fq_codel" and netlink.field(raw_obj.xstats, 0, "I") != FQ_CODEL_XSTATS_CLASS:
        return []
    return rows


def qdisc_key(q):
    return (q["dev"], q["handle"], tc_reading.parent_of(q))


# ---------------------------------------------------------------- filters

# The samples of a filter and of its actions, read from tc's text of the
# filter list (tc_filters: JSON leaves out some of them): metric, what tc
# prints, and (offset) where the reader keeps the value.
FILTER_INFO = Row("filter_info", "filter line", ALWAYS)
U32_HITS = [  # "(rule hit N success M)", where the kernel counts them (CONFIG_CLS_U32_PERF)
    Row("filter_u32_lookups_total", "rule hit", IF_PRINTED, 0),
    Row("filter_u32_matches_total", "success", IF_PRINTED, 1),
]
# "match v/m at off (success K )": the packets each key matched, likewise.
U32_KEY_HITS = Row("filter_u32_key_matches_total", "key success", IF_PRINTED)
ACTION_COUNTERS = [  # "Sent B bytes P pkt (dropped D, overlimits O requeues R)"
    Row("action_packets_total", "pkt", ALWAYS, "packets"),
    Row("action_bytes_total", "bytes", ALWAYS, "bytes"),
    Row("action_drops_total", "dropped", ALWAYS, "drops"),
    Row("action_overlimits_total", "overlimits", ALWAYS, "overlimits"),
]
POLICE = [  # a policer's line, rates and sizes rounded; the bucket also in ticks (-raw)
    Row("action_police_rate_bytes_per_second", "rate", ALWAYS, "rate"),
    Row("action_police_peakrate_bytes_per_second", "peakrate", IF_NONZERO, "peakrate"),
    Row("action_police_burst_bytes", "burst [ticks]", ALWAYS, "burst"),
    Row("action_police_mtu_bytes", "mtu", ALWAYS, "mtu"),
]
POLICE_PACKETS = [  # a policer of packets
    Row("action_police_rate_packets_per_second", "pkts_rate", IF_PRINTED, "pkts_rate"),
    Row("action_police_burst_packets", "pkts_burst", IF_PRINTED, "pkts_burst"),
]
FILTER_ROWS = [FILTER_INFO] + U32_HITS + [U32_KEY_HITS] + ACTION_COUNTERS + POLICE + POLICE_PACKETS
FILTER_PREFIXES = ("filter_", "action_")
FILTER_LABELS = ("namespace", "device", "parent", "chain", "prio", "filter_kind", "filter_handle")
# The keys of a flower filter that its match shows, in tc's order; tc prints
# more.
FLOWER_MATCH_KEYS = {"indev", "vlan_id", "vlan_prio", "dst_mac", "src_mac", "eth_type", "ip_proto",
                     "dst_ip", "src_ip", "dst_port", "src_port"}
# What the scenario's filters must show between them (setup_filters in
# guest-scenario.sh).
SCENARIO_FILTER_KINDS = {"u32", "flower", "matchall", "fw", "basic", "bpf"}
SCENARIO_ACTION_KINDS = {"police", "mirred", "gact", "skbedit"}
SCENARIO_HOOKS = {"ffff:", "ffff:fff2", "ffff:fff3"}
SCENARIO_MIRRED = {"Egress Mirror", "Egress Redirect", "Ingress Mirror", "Ingress Redirect"}
# The flower filter on tc-filter's clsact egress hook polices the burst with
# "police rate 1mbit burst 10k drop": 125000 bytes per second, a bucket of
# 10240 bytes.
POLICED_DEVICE = "tc-filter"
POLICED_PARENT = "ffff:fff3"
CONFIGURED_POLICER = {"action_police_rate_bytes_per_second": 125000.0,
                      "action_police_burst_bytes": 10240.0}


@dataclass
class Listed(Expected):
    """A series that stands for an object tc lists: its labels carry what tc
    shows, and its value is 1."""

    def judge(self, value):
        return None if value == 1 else "an info series is 1"


def filter_parents(qdiscs, exported):
    """(device, parent) of every list of filters the exporter reads: each
    qdisc's own (but noqueue's: no handle) and the hooks of ingress and
    clsact, as write_filter_readings (guest-scenario.sh) read them."""
    for q in qdiscs:
        if q["dev"] not in exported:
            continue
        if q["kind"] == "ingress":
            yield q["dev"], "ffff:fff2"
        elif q["kind"] == "clsact":
            yield q["dev"], "ffff:fff2"
            yield q["dev"], "ffff:fff3"
        elif q["handle"] != "0:":
            yield q["dev"], q["handle"]


def read_filter_lists(directory, ns, parents, problems, when="before the scrape"):
    """{(device, parent): [Filter]} of one reading of tc's filter lists in a
    namespace (write_filter_readings in guest-scenario.sh), from the text,
    each list checked against tc's JSON of it; None without a reading."""
    path = os.path.join(directory, f"filter-parents-{ns}.txt")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        read = [tuple(line.split()) for line in f if line.strip()]
    where = f"{ns} ({when})"
    if sorted(read) != sorted(parents):
        problems.append(f"{where}: filters read of {read}, where the qdiscs have {parents}")
    if not read:
        return {}
    with open(os.path.join(directory, f"filters-{ns}.txt")) as f:
        texts = tc_filters.split_batch(f.read())
    with open(os.path.join(directory, f"filters-{ns}.json")) as f:
        lines = [line for line in f.read().splitlines() if line.strip()]
    if not len(texts) == len(lines) == len(read):
        problems.append(f"{where}: {len(read)} filter lists asked for, {len(texts)} in tc's "
                        f"text, {len(lines)} in its JSON")
        return {}
    found = {}
    for (dev, parent), text, line in zip(read, texts, lines):
        found[(dev, parent)] = tc_filters.parse_text(text, parent)
        try:
            listed = tc_filters.parse_json(line, parent)
        except ValueError as e:
            problems.append(f"{where}: tc's JSON of the filters of {dev} {parent}: {e}")
            continue
        for reason in tc_filters.disagreements(found[(dev, parent)], listed):
            problems.append(f"{where}: tc's text and JSON of {dev} {parent}: {reason}")
    return found


def filter_match(f):
    """The match label of a filter, from what tc printed."""
    if f.kind == "u32":
        return " ".join(f.u32_keys)
    if f.kind == "flower":
        return " ".join(f"{key} {value}" for key, value in f.flower_keys
                        if key in FLOWER_MATCH_KEYS)
    if f.kind == "fw":
        return f"mark {f.handle}"
    return f.bpf_program


def police_values(action):
    """A policer's configuration as the exporter reads it (bytes, packets):
    tc's printouts, the bucket narrowed by its ticks at the printed rate."""
    police = dict(action.police)
    police.setdefault("peakrate", 0)  # tc prints no peak rate where none is set
    if "burst_ticks" in police and "rate" in police and "burst" in police:
        rate = tc_reading.as_interval(police["rate"])
        low, high = (tc_filters.bucket_bytes(r, police["burst_ticks"]) for r in rate)
        printed = tc_reading.as_interval(police["burst"])
        low, high = max(low, printed[0]), min(high, printed[1])
        police["burst"] = low if low == high else (low, high)
        if low > high:  # tc's two printouts disagree: the rounded size stands
            police["burst"] = printed if printed[0] != printed[1] else printed[0]
    return police


def action_rows(action):
    rows = list(ACTION_COUNTERS)
    if action.kind == "police":
        rows += POLICE
        if "pkts_rate" in action.police:
            rows += POLICE_PACKETS
    return rows


def action_reading(action, row):
    """The value of a row in one reading of an action; None where absent."""
    if action is None:
        return None
    if row in ACTION_COUNTERS:
        return None if action.stats is None else action.stats[row.offset]
    return police_values(action).get(row.offset)


def expected_filters(rundir, problems, coverage):
    """The filter_* and action_* samples of every filter tc listed, its
    values bracketed by tc's readings before and after the scrape."""
    expected = []
    moved = 0
    for ns in namespaces(rundir):
        links = read_json(os.path.join(rundir, f"links-{ns}.json"))
        exported = {link["name"] for link in links if not link["loopback"]}
        qdiscs = load_tc_json(os.path.join(rundir, f"qdisc-{ns}.json"))
        parents = list(filter_parents(qdiscs, exported))
        before = read_filter_lists(rundir, ns, parents, problems)
        if before is None:
            problems.append(f"no tc reading of the filters of {ns}")
            continue
        after = read_filter_lists(os.path.join(rundir, "after"), ns, parents, problems,
                                  "after the scrape") or {}
        for (dev, parent), filters in sorted(before.items()):
            for f in filters:
                if not f.is_filter:
                    coverage.setdefault("u32 hash tables", set()).add(f.handle)
                    continue
                f_after = next((g for g in after.get((dev, parent), [])
                                if g.identity == f.identity), None)
                if after and f_after is None:
                    problems.append(f"filter {f.identity} of {ns}/{dev} is gone after the scrape")
                note_filter_coverage(ns, dev, f, f_after, coverage)
                found, moves = expected_of_filter(ns, dev, f, f_after, problems)
                expected += found
                moved += moves
    if moved:
        print(f"note: {moved} filter and action values moved between tc's readings")
    return expected


def expected_of_filter(ns, dev, f, f_after, problems):
    labels = tuple(sorted(zip(FILTER_LABELS, (ns, dev, f.parent, str(f.chain), str(f.prio),
                                              f.kind, f.handle))))
    target = next((a.target for a in f.actions if a.target), "")
    info = tuple(sorted(labels + (("classid", f.classid), ("target_device", target),
                                  ("match", filter_match(f)))))
    expected = [Listed(FILTER_INFO.metric, info, FILTER_INFO, [1])]
    moved = 0
    readings = []
    if f.u32_hits is not None:
        for row in U32_HITS:
            values = [g.u32_hits[row.offset] for g in (f, f_after)
                      if g is not None and g.u32_hits is not None]
            readings.append((row, labels, values))
    for index, (key, hits) in enumerate(zip(f.u32_keys, f.u32_key_hits)):
        key_labels = tuple(sorted(labels + (("key", str(index)),
                                            ("key_match", key.removeprefix("match ")))))
        values = [hits]
        if f_after is not None and index < len(f_after.u32_key_hits):
            values.append(f_after.u32_key_hits[index])
        readings.append((U32_KEY_HITS, key_labels, values))
    after_actions = {a.order: a for a in (f_after.actions if f_after else [])}
    for action in f.actions:
        action_labels = tuple(sorted(labels + (("action", action.kind), (
            "action_index", "" if action.index is None else str(action.index)))))
        for row in action_rows(action):
            values = [action_reading(a, row) for a in (action, after_actions.get(action.order))]
            values = [v for v in values if v is not None]
            readings.append((row, action_labels, values))
    for row, row_labels, values in readings:
        where = f"{row.metric} {dict(row_labels)}"
        if not values:
            problems.append(f"tc printed no {row.tc_key} for {where}")
            continue
        moved += len(set(values)) > 1
        expected.append(Expected(row.metric, row_labels, row, values))
    return expected, moved


def note_filter_coverage(ns, dev, f, f_after, coverage):
    coverage.setdefault("filter kinds", set()).add(f.kind)
    coverage.setdefault("filter parents", set()).add(f.parent)
    if f.kind == "u32" and f.classid and not f.handle.startswith("800:"):
        coverage.setdefault("u32 nodes of a table of their own", set()).add(f.handle)
    if f.u32_hits is not None:
        coverage.setdefault("u32 counters", set()).add(f.handle)
    if f.u32_key_hits:
        coverage.setdefault("u32 key counters", set()).add(f.handle)
    for action in f.actions:
        coverage.setdefault("action kinds", set()).add(action.kind)
        if action.mirred:
            coverage.setdefault("mirred", set()).add(action.mirred)
        if action.kind == "police":
            coverage.setdefault("policers", {}).setdefault((ns, action.index), []).append(
                (dev, f, f_after))
            if "pkts_rate" in action.police:
                coverage.setdefault("packet policers", set()).add((ns, action.index))


def check_filter_coverage(coverage, problems):
    wanted = [("filter kinds", SCENARIO_FILTER_KINDS), ("action kinds", SCENARIO_ACTION_KINDS),
              ("filter parents", SCENARIO_HOOKS), ("mirred", SCENARIO_MIRRED)]
    for what, kinds in wanted:
        missing = kinds - coverage.get(what, set())
        if missing:
            problems.append(f"{what} the scenario should have made but tc did not list: "
                            f"{sorted(missing)}")
    if not coverage.get("filter parents", set()) - SCENARIO_HOOKS:
        problems.append("no filter of a qdisc's own list")
    for what in ("u32 hash tables", "u32 nodes of a table of their own", "u32 counters",
                 "u32 key counters", "packet policers"):
        if not coverage.get(what):
            problems.append(f"tc listed no {what}")
    if not any(len(used) > 1 for used in coverage.get("policers", {}).values()):
        problems.append("no policer is shared by two filters")


def check_configured_policer(scrape, coverage, problems):
    """The flower filter that polices the burst: it dropped packets, its
    counters in the scrape are tc's, and the scrape holds the configured rate
    and bucket (which tc prints rounded)."""
    found = [(ns, dev, f, f_after) for (ns, _), used in coverage.get("policers", {}).items()
             for dev, f, f_after in used
             if dev == POLICED_DEVICE and f.parent == POLICED_PARENT and f.kind == "flower"]
    if len(found) != 1:
        problems.append(f"{len(found)} flower policers on {POLICED_DEVICE} {POLICED_PARENT}")
        return
    ns, dev, f, f_after = found[0]
    readings = [next(a for a in g.actions if a.kind == "police") for g in (f, f_after) if g]
    labels = dict(zip(FILTER_LABELS, (ns, dev, f.parent, str(f.chain), str(f.prio), f.kind,
                                      f.handle)), action="police",
                  action_index=str(readings[0].index))
    key = tuple(sorted(labels.items()))
    if not readings[0].stats or readings[0].stats["drops"] == 0:
        problems.append(f"the policer {labels} dropped nothing: {readings[0].stats}")
        return
    wanted = dict(CONFIGURED_POLICER)
    for row in ACTION_COUNTERS:
        if row.offset in ("packets", "drops"):
            values = {a.stats[row.offset] for a in readings}
            wanted[row.metric] = min(values) if len(values) == 1 else (min(values), max(values))
    for name, want in wanted.items():
        value = scrape.samples.get((name, key))
        low, high = tc_reading.as_interval(want)
        if value is None or not low <= value <= high:
            problems.append(f"{name} {labels} = {value}, where it should be {want}")
    print(f"policer of the burst ({f.kind} on {dev} {f.parent}): tc {readings[-1].stats}; "
          "scrape " + ", ".join(f"{name} {scrape.samples.get((name, key))}" for name in wanted))


# ---------------------------------------------------------------- run files

def namespaces(rundir):
    return sorted(os.path.basename(p)[len("links-"):-len(".json")]
                  for p in glob.glob(os.path.join(rundir, "links-*.json")))


def read_json(path):
    with open(path) as f:
        return json.load(f)


def read_clock(rundir):
    """The guest's clock (ns) before and after the scrape; None without a scrape."""
    values = []
    for name in ("clock-before", "clock-after"):
        path = os.path.join(rundir, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            values.append(int(f.read().strip()))
    return tuple(values)


# ---------------------------------------------------------------- comparison

# The exporter's account of each scrape: its times (and failure counts) are
# the scrape's own, so two scrapes carry the same series with other values.
OWN_SCRAPE_HEALTH = "shaperstat_scrape_"

# The kernel probes' families, judged apart (check-probes.py): they count
# packets, not what tc lists.
PROBE_PREFIXES = ("qdisc_latency_", "qdisc_drop_reason_")


def compare_formats(text, proto, expected, problems):
    """The protobuf scrape must carry the text scrape's samples. The two are
    separate scrapes, so a clock-bound value may differ: each is judged alone."""
    if text.types != proto.types:
        diff = set(text.types.items()) ^ set(proto.types.items())
        problems.append(f"text and protobuf disagree on families: {sorted(diff)[:10]}")
    by_key = {(e.metric, e.labels): e for e in expected}
    for key in sorted(set(text.samples) | set(proto.samples)):
        a, b = text.samples.get(key), proto.samples.get(key)
        e = by_key.get(key)
        if a is not None and b is not None and e is not None and e.clock_range:
            reason = e.judge(b)
            if reason:
                problems.append(f"protobuf {key[0]} {dict(key[1])} = {b}: {reason}")
            continue
        if key[0].startswith(OWN_SCRAPE_HEALTH) and a is not None and b is not None:
            continue
        if key[0].startswith(PROBE_PREFIXES):
            continue  # judged apart; the protobuf reader leaves histograms out
        same = a == b or (a is not None and b is not None and math.isnan(a) and math.isnan(b))
        if not same:
            problems.append(f"text {a} / protobuf {b} for {key[0]} {dict(key[1])}")


def compare_with_tc(scrape, expected, problems):
    """Judges every expected sample; returns per-metric (checked, wrong) counts.
    A missing sample whose twin in the scrape differs only in labels of
    SPELLED_LABELS is judged by the twin's value, and the label difference is
    reported once per distinct pair of spellings."""
    counts = {}
    wanted = {(e.metric, e.labels): e for e in expected}
    extra = {k: v for k, v in scrape.samples.items()
             if k[0].startswith(("qdisc_", "class_") + FILTER_PREFIXES)
             and not k[0].startswith(PROBE_PREFIXES) and k not in wanted}
    twins = {}
    for key in extra:
        twins.setdefault((key[0], strip_spellings(key[1])), []).append(key)
    spellings = {}
    for key, e in wanted.items():
        checked, wrong = counts.get(e.metric, (0, 0))
        value = scrape.samples.get(key)
        reason = None
        if value is None:
            found = twins.get((key[0], strip_spellings(key[1])), [])
            if len(found) == 1 and found[0] in extra:
                twin = found[0]
                value = extra.pop(twin)
                spelled = tuple((n, a, b) for (n, a), (_, b) in zip(key[1], twin[1]) if a != b)
                spellings[spelled] = spellings.get(spelled, 0) + 1
                reason = "labels differ"
            else:
                reason = "missing"
        value_reason = e.judge(value) if value is not None else None
        if value_reason:
            problems.append(f"{e.metric} {dict(e.labels)} = {value}: {value_reason}")
        elif reason == "missing":
            problems.append(f"{e.metric} {dict(e.labels)}: missing")
        if reason or value_reason:
            wrong += 1
        counts[e.metric] = (checked + 1, wrong)
    for spelled, n in sorted(spellings.items()):
        text = ", ".join(f"{name} label {got!r} where tc prints {want!r}"
                         for name, want, got in spelled)
        problems.append(f"{text} ({n} samples; their values were checked)")
    for key, value in sorted(extra.items()):
        problems.append(f"unexpected sample {key[0]} {dict(key[1])} = {value}")
        checked, wrong = counts.get(key[0], (0, 0))
        counts[key[0]] = (checked, wrong + 1)
    return counts


# Labels that spell out what tc prints of an object (rather than which object
# it is): a sample that differs from the expected one only in these is judged
# as the expected one, and the difference reported.
SPELLED_LABELS = {"handle", "parent", "filter_handle", "classid", "target_device", "match"}


def strip_spellings(labels):
    return tuple((n, v) for n, v in labels if n not in SPELLED_LABELS)


def check_coverage(scrape, coverage, problems):
    missing = SCENARIO_QDISC_KINDS - coverage.get("qdisc kinds", set())
    if missing:
        problems.append(f"qdisc kinds the scenario should have made but tc did not list: "
                        f"{sorted(missing)}")
    missing = SCENARIO_CLASS_KINDS - coverage.get("class kinds", set())
    if missing:
        problems.append(f"class kinds missing: {sorted(missing)}")
    missing = KINDS_WITH_QDISC_RECORD - coverage.get("qdisc records", set())
    if missing:
        problems.append(f"no qdisc carried the record of: {sorted(missing)}")
    missing = SCENARIO_CAKE_MODES - coverage.get("cake modes", set())
    if missing:
        problems.append(f"no cake qdisc of the modes {sorted(missing)}")
    unexpected = KINDS_WITH_CLASS_RECORD & coverage.get("qdisc records", set())
    if unexpected:
        print(f"note: qdiscs of {sorted(unexpected)} carried a record of their own")
    for side, kinds in (("qdisc options", QDISC_OPTIONS), ("class options", CLASS_OPTIONS)):
        missing = set(kinds) - coverage.get(side, set())
        if missing:
            problems.append(f"no {side} read for: {sorted(missing)}")
    if not any(k[0] == "exporter_build_info" for k in scrape.samples):
        problems.append("exporter_build_info is missing")


def check_cake_flows(rundir, problems):
    """The flow classes of the cake qdisc set up after the main scrape
    (RUNDIR/cake-flows): the exporter's second scrape must hold every one that
    tc listed, more than fit the first message of a dump on a fresh socket."""
    where = os.path.join(rundir, "cake-flows")
    shown = {(c["handle"], c["parent"])
             for c in parse_tc_classes(os.path.join(where, "class.txt")) if c["kind"] == "cake"}
    with open(os.path.join(where, "metrics.txt")) as f:
        scrape = exposition.parse_text(f.read())
    exported = set()
    for name, labels in scrape.samples:
        labels = dict(labels)
        if name.startswith("class_") and labels.get("device") == "tc-cakeflows":
            exported.add((labels["handle"], labels["parent"]))
    print(f"cake flow classes: tc lists {len(shown)}, the exporter {len(exported)}")
    if len(shown) < 30:
        problems.append(f"cake-flows: tc lists only {len(shown)} flow classes, too few to "
                        "need a second message")
    for key in sorted(shown - exported):
        problems.append(f"cake-flows: class {key} listed by tc is not exported")
    for key in sorted(exported - shown):
        problems.append(f"cake-flows: class {key} exported but not listed by tc")


def print_table(counts):
    tables = [XSTATS, CLASS_XSTATS, QDISC_OPTIONS, CLASS_OPTIONS]
    rows = [(r.metric, r.tc_key or "(raw dump)", r.shown)
            for r in COMMON_QDISC + COMMON_CLASS + [r for t in tables for v in t.values()
                                                    for r in v] + CAKE + CAKE_TINS + FILTER_ROWS]
    width = max(len(r[0]) for r in rows)
    print(f"{'metric':<{width}}  {'tc key':<18} {'tc prints it':<12} checked wrong")
    for metric, key, shown in rows:
        checked, wrong = counts.get(metric, (0, 0))
        print(f"{metric:<{width}}  {key:<18} {shown:<12} {checked:>7} {wrong:>5}")


def read_scrapes(rundir, problems):
    with open(os.path.join(rundir, "metrics.txt")) as f:
        text = exposition.parse_text(f.read())
    with open(os.path.join(rundir, "metrics.pb"), "rb") as f:
        proto = exposition.parse_protobuf(f.read())
    for scrape, name in ((text, "text"), (proto, "protobuf")):
        for key in scrape.duplicates:
            problems.append(f"{name} scrape repeats {key[0]} {dict(key[1])}")
    return text, proto


def main():
    args = sys.argv[1:]
    dumps_only = args[:1] == ["--dumps-only"]
    if dumps_only:
        args = args[1:]
    if len(args) != 1:
        sys.exit("usage: compare.py [--dumps-only] RUNDIR")
    rundir = args[0]
    problems = []
    coverage = {}
    text, proto = (None, None) if dumps_only else read_scrapes(rundir, problems)
    expected = expected_samples(rundir, problems, coverage)
    if text is not None:
        expected += expected_filters(rundir, problems, coverage)
        compare_formats(text, proto, expected, problems)
        counts = compare_with_tc(text, expected, problems)
        check_coverage(text, coverage, problems)
        check_filter_coverage(coverage, problems)
        check_configured_policer(text, coverage, problems)
        check_cake_flows(rundir, problems)
        print_table(counts)

    print(f"qdisc kinds: {' '.join(sorted(coverage.get('qdisc kinds', [])))}")
    print(f"class kinds: {' '.join(sorted(coverage.get('class kinds', [])))}")
    print(f"kernel sends no qdisc record for: "
          f"{' '.join(sorted(coverage.get('no qdisc record', [])))}")
    scraped = "no scrape" if text is None else f"{len(text.samples)} in the scrape"
    print(f"{len(expected)} samples expected, {scraped}, {len(problems)} problems")
    for problem in problems[:MAX_LISTED]:
        print(f"MISMATCH {problem}")
    if len(problems) > MAX_LISTED:
        print(f"... and {len(problems) - MAX_LISTED} more")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

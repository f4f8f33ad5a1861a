#!/usr/bin/env python3
"""Writes shaperstat's Grafana dashboard (importable JSON).

The dashboard is described below as data: rows of time-series panels, each
with its unit and its queries. Every query is limited by the dashboard's
variables (data source, instance, namespace, device); rates come from the
recording rules in deploy/prometheus/shaperstat.rules.yml where there is one.

Usage: make-dashboard.py [OUTPUT]     (default: deploy/grafana/shaperstat.json)
       make-dashboard.py --check FILE (exit status 1 if FILE differs)
"""

import json
import pathlib
import sys

DEFAULT_OUTPUT = pathlib.Path(__file__).resolve().parent.parent / "deploy/grafana/shaperstat.json"

# The series of the links chosen in the variables.
LINK = 'instance=~"$instance", namespace=~"$namespace", device=~"$device"'
QDISC_LEGEND = "{{namespace}} {{device}} {{kind}} {{handle}}"
CLASS_LEGEND = "{{namespace}} {{device}} {{kind}} class {{handle}}"
FQ_CODEL_LEGEND = "{{namespace}} {{device}} {{handle}}"


def per_qdisc(family, legend=QDISC_LEGEND, extra=""):
    """One series per qdisc (or class) of the chosen links."""
    return (f"{family}{{{LINK}{extra}}}", legend)


def rate_of(family, legend=QDISC_LEGEND, extra=""):
    """A rate the recording rules do not keep, over Grafana's rate window."""
    return (f"rate({family}{{{LINK}{extra}}}[$__rate_interval])", legend)


# Rows of panels: (row title, [(panel title, unit, description, [(query, legend)][, kind])]);
# the kind is a key of PANEL_KINDS, "timeseries" where none is given.
ROWS = [
    ("Drops and overlimits", [
        ("Drops by qdisc", "pps", "Packets each qdisc dropped, per second.",
         [per_qdisc("shaperstat:qdisc_drops:rate1m")]),
        ("Overlimits by qdisc", "pps",
         "Times per second a qdisc held a packet back because a limit (rate, ceiling) was reached.",
         [per_qdisc("shaperstat:qdisc_overlimits:rate1m")]),
        ("Egress drop share by device", "percentunit",
         "Dropped packets of a link's root qdisc, as a share of its dropped and sent packets.",
         [(f"shaperstat:device_drops:rate5m{{{LINK}}} / (shaperstat:device_drops:rate5m{{{LINK}}}"
           f" + shaperstat:device_packets:rate5m{{{LINK}}})", "{{namespace}} {{device}}")]),
        ("Requeues by qdisc", "pps", "Packets per second the driver handed back to a qdisc.",
         [per_qdisc("shaperstat:qdisc_requeues:rate1m")]),
    ]),
    ("Queues", [
        ("Backlog by qdisc", "bytes", "Bytes waiting in each qdisc.",
         [per_qdisc("qdisc_backlog_total")]),
        ("Queue length by qdisc", "short", "Packets waiting in each qdisc.",
         [per_qdisc("qdisc_qlen_total")]),
    ]),
    ("Throughput", [
        ("Egress throughput by device", "bps",
         "Bits per second sent by the root qdisc of each link.",
         [("8 * sum by (namespace, device) "
           f"(shaperstat:qdisc_bytes:rate1m{{{LINK}, parent=\"root\"}})",
           "{{namespace}} {{device}}")]),
        ("Packets by qdisc", "pps", "Packets per second each qdisc sent.",
         [per_qdisc("shaperstat:qdisc_packets:rate1m")]),
        ("Throughput by class", "bps", "Bits per second sent by each class.",
         [(f"8 * shaperstat:class_bytes:rate1m{{{LINK}}}", CLASS_LEGEND)]),
        ("Drops by class", "pps", "Packets each class dropped, per second.",
         [per_qdisc("shaperstat:class_drops:rate1m", CLASS_LEGEND)]),
    ]),
    ("HTB", [
        ("HTB classes over their rate", "pps",
         "Times per second an HTB class could not send at its own rate: it borrowed from its "
         "parent or, when its parent had nothing to lend, it was at its ceiling.",
         [per_qdisc("shaperstat:class_overlimits:rate1m", CLASS_LEGEND, ', kind="htb"')]),
        ("HTB class throughput", "bps", "Bits per second sent by each HTB class.",
         [(f"8 * shaperstat:class_bytes:rate1m{{{LINK}, kind=\"htb\"}}", CLASS_LEGEND)]),
        ("HTB class backlog", "short", "Packets waiting in each HTB class.",
         [per_qdisc("class_qlen_total", CLASS_LEGEND, ', kind="htb"')]),
    ]),
    ("Policers", [
        ("Policer drops", "pps",
         "Packets per second each police action of a filter dropped (labelled by device, the "
         "filter's parent and handle, and the action's index).",
         [(f"shaperstat:action_police_drops:rate5m{{{LINK}}}",
           "{{namespace}} {{device}} {{parent}} {{filter_handle}} police {{action_index}}")]),
        ("Top policed devices", "pps",
         "The ten links whose policers drop the most packets per second, all their policers "
         "together.",
         [("topk(10, sum by (namespace, device) "
           f"(shaperstat:action_police_drops:rate5m{{{LINK}}}))", "{{namespace}} {{device}}")]),
    ]),
    ("FQ-CoDel", [
        ("FQ-CoDel drops and marks", "pps",
         "Packets per second dropped because the queue was full or over its memory limit, and "
         "marked with ECN or CE instead of being dropped.",
         [rate_of("qdisc_fq_codel_drop_overlimit", FQ_CODEL_LEGEND + " overlimit"),
          rate_of("qdisc_fq_codel_drop_overmemory", FQ_CODEL_LEGEND + " overmemory"),
          rate_of("qdisc_fq_codel_ecn_mark", FQ_CODEL_LEGEND + " ECN mark"),
          rate_of("qdisc_fq_codel_ce_mark", FQ_CODEL_LEGEND + " CE mark")]),
        ("FQ-CoDel new flows", "short",
         "New flows per second, and the flows now in the new-flow list.",
         [rate_of("qdisc_fq_codel_new_flow_count", FQ_CODEL_LEGEND + " new per second"),
          per_qdisc("qdisc_fq_codel_new_flows_len", FQ_CODEL_LEGEND + " in the new list")]),
        ("FQ-CoDel memory", "bytes", "Memory the queued packets take.",
         [per_qdisc("qdisc_fq_codel_memory_usage", FQ_CODEL_LEGEND)]),
        ("FQ-CoDel largest packet", "bytes", "The largest packet the qdisc has seen.",
         [per_qdisc("qdisc_fq_codel_maxpacket", FQ_CODEL_LEGEND)]),
    ]),
    ("FQ", [
        ("FQ flows", "short", "Flows the qdisc tracks, those without packets, and those throttled.",
         [per_qdisc("qdisc_fq_flows", FQ_CODEL_LEGEND + " flows"),
          per_qdisc("qdisc_fq_inactive_flows", FQ_CODEL_LEGEND + " inactive"),
          per_qdisc("qdisc_fq_throttled_flows", FQ_CODEL_LEGEND + " throttled")]),
        ("FQ throttling and drops", "pps",
         "Per second: flows throttled to their pacing rate, packets dropped over the per-flow "
         "limit, past the time horizon, or too long.",
         [rate_of("qdisc_fq_throttled", FQ_CODEL_LEGEND + " throttled"),
          rate_of("qdisc_fq_flows_p_limit", FQ_CODEL_LEGEND + " over flow limit"),
          rate_of("qdisc_fq_horizon_drops", FQ_CODEL_LEGEND + " horizon drops"),
          rate_of("qdisc_fq_packets_too_long", FQ_CODEL_LEGEND + " too long")]),
        ("FQ garbage-collected flows", "short", "Flows removed per second after going idle.",
         [rate_of("qdisc_fq_gc_flows", FQ_CODEL_LEGEND)]),
    ]),
    ("Kernel probes (--collector.qdisc_latency, --collector.qdisc_drop_reasons)", [
        ("Queue delay", "s",
         "Time packets waited in the root qdiscs of the chosen links, from enqueue to dequeue: "
         "packets per second in each delay bucket.",
         [(f"sum by (le) (rate(qdisc_latency_seconds_bucket{{{LINK}}}[$__rate_interval]))",
           "{{le}}")], "heatmap"),
        ("Queue delay p99 by root qdisc", "s",
         "The delay that 1 in 100 packets of each root qdisc exceeded.",
         [("histogram_quantile(0.99, sum by (namespace, device, handle, le) "
           f"(rate(qdisc_latency_seconds_bucket{{{LINK}}}[$__rate_interval])))",
           "{{namespace}} {{device}} {{handle}}")]),
        ("Drops by reason", "pps",
         "Packets the qdiscs of each link dropped per second, by the kernel's drop reason.",
         [rate_of("qdisc_drop_reason_packets_total", "{{namespace}} {{device}} {{reason}}")]),
    ]),
    ("Scrape health", [
        ("Exporter up", "short", "1 when Prometheus scraped the exporter successfully.",
         [('up{instance=~"$instance"}', "{{instance}}")]),
        ("Scrape duration", "s", "How long a scrape of the exporter took.",
         [('scrape_duration_seconds{instance=~"$instance"}', "{{instance}}")]),
        ("Samples per scrape", "short", "Samples the exporter returned per scrape.",
         [('scrape_samples_scraped{instance=~"$instance"}', "{{instance}}")]),
        ("Whole scrapes", "short",
         "1 when every collector, and every namespace, came through the scrape whole; 0 when "
         "some failed (shaperstat_scrape_*_success tell which).",
         [('min by (instance) (shaperstat_scrape_collector_success{instance=~"$instance"})',
           "{{instance}} collectors"),
          ('min by (instance) (shaperstat_scrape_namespace_success{instance=~"$instance"})',
           "{{instance}} namespaces")]),
        ("Walk failures", "short",
         "Failures per second that the exporter logged while reading the kernel, by kind.",
         [('rate(shaperstat_scrape_errors_total{instance=~"$instance"}[$__rate_interval])',
           "{{instance}} {{kind}}")]),
        ("Time per namespace", "s",
         "How long each scrape spent on a namespace: entering it, its dumps and the "
         "collectors' work on its objects.",
         [('shaperstat_scrape_namespace_duration_seconds{instance=~"$instance", '
           'namespace=~"$namespace"}', "{{instance}} {{namespace}}")]),
    ]),
]

DATASOURCE = {"type": "prometheus", "uid": "${datasource}"}


def variable(name, label, query):
    return {
        "name": name,
        "label": label,
        "type": "query",
        "datasource": DATASOURCE,
        "query": {"query": query, "refId": f"{name}-values"},
        "definition": query,
        "refresh": 2,
        "multi": True,
        "includeAll": True,
        "allValue": ".*",
        "current": {"selected": True, "text": ["All"], "value": ["$__all"]},
        "sort": 1,
    }


def templating():
    return {"list": [
        {"name": "datasource", "label": "Data source", "type": "datasource",
         "query": "prometheus", "current": {}, "hide": 0},
        variable("instance", "Instance", 'label_values(qdisc_packets_total, instance)'),
        variable("namespace", "Namespace",
                 'label_values(qdisc_packets_total{instance=~"$instance"}, namespace)'),
        variable("device", "Device",
                 'label_values(qdisc_packets_total{instance=~"$instance", '
                 'namespace=~"$namespace"}, device)'),
    ]}


def timeseries_fields(unit):
    return {"defaults": {"unit": unit, "custom": {"fillOpacity": 10}}, "overrides": []}


def timeseries_options(_unit):
    return {"legend": {"displayMode": "table", "placement": "bottom", "calcs": ["mean", "max"]},
            "tooltip": {"mode": "multi", "sort": "desc"}}


def heatmap_fields(_unit):
    return {"defaults": {}, "overrides": []}


def heatmap_options(unit):
    """The buckets as Prometheus gives them (no recalculation), `unit` on the y axis."""
    return {"calculate": False, "yAxis": {"unit": unit}, "cellValues": {"unit": "pps"},
            "color": {"mode": "scheme", "scheme": "Oranges", "steps": 64},
            "rowsFrame": {"layout": "auto"}, "tooltip": {"show": True, "yHistogram": True},
            "legend": {"show": True}}


# Per panel kind: its field configuration and options from the unit, and the
# target fields its queries add (the format their results are read in).
PANEL_KINDS = {
    "timeseries": (timeseries_fields, timeseries_options, {}),
    "heatmap": (heatmap_fields, heatmap_options, {"format": "heatmap"}),
}


def panel(panel_id, x, y, row):
    title, unit, description, queries, *kind = row
    kind = kind[0] if kind else "timeseries"
    fields, options, target_fields = PANEL_KINDS[kind]
    return {
        "id": panel_id,
        "type": kind,
        "title": title,
        "description": description,
        "datasource": DATASOURCE,
        "gridPos": {"h": 8, "w": 12, "x": x, "y": y},
        "fieldConfig": fields(unit),
        "options": options(unit),
        "targets": [{"refId": chr(ord("A") + i), "datasource": DATASOURCE, "expr": expr,
                     "legendFormat": legend, "range": True, **target_fields}
                    for i, (expr, legend) in enumerate(queries)],
    }


def panels():
    out, y, next_id = [], 0, 1
    for row_title, row_panels in ROWS:
        out.append({"id": next_id, "type": "row", "title": row_title, "collapsed": False,
                    "gridPos": {"h": 1, "w": 24, "x": 0, "y": y}, "panels": []})
        next_id += 1
        y += 1
        for i, shown in enumerate(row_panels):
            out.append(panel(next_id, 12 * (i % 2), y + 8 * (i // 2), shown))
            next_id += 1
        y += 8 * ((len(row_panels) + 1) // 2)
    return out


def dashboard():
    return {
        "__inputs": [{"name": "DS_PROMETHEUS", "label": "Prometheus", "type": "datasource",
                      "pluginId": "prometheus", "pluginName": "Prometheus"}],
        "__requires": [{"type": "grafana", "id": "grafana", "name": "Grafana", "version": "9.0.0"},
                       {"type": "datasource", "id": "prometheus", "name": "Prometheus",
                        "version": "1.0.0"},
                       {"type": "panel", "id": "timeseries", "name": "Time series", "version": ""},
                       {"type": "panel", "id": "heatmap", "name": "Heatmap", "version": ""}],
        "uid": "shaperstat",
        "title": "shaperstat: traffic control",
        "description": "Queueing disciplines and classes of every network namespace, "
                       "from the shaperstat exporter.",
        "tags": ["shaperstat", "traffic-control"],
        "timezone": "",
        "editable": True,
        "graphTooltip": 1,
        "refresh": "30s",
        "schemaVersion": 37,
        "version": 1,
        "time": {"from": "now-1h", "to": "now"},
        "templating": templating(),
        "annotations": {"list": []},
        "links": [],
        "panels": panels(),
    }


def render():
    return json.dumps(dashboard(), indent=2) + "\n"


def main():
    args = sys.argv[1:]
    if args[:1] == ["--check"] and len(args) == 2:
        if pathlib.Path(args[1]).read_text() != render():
            sys.exit(f"{args[1]} differs from what make-dashboard.py writes; run it again")
        return
    if len(args) > 1:
        sys.exit(__doc__)
    out = pathlib.Path(args[0]) if args else DEFAULT_OUTPUT
    out.write_text(render())


if __name__ == "__main__":
    main()

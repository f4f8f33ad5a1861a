#!/usr/bin/env python3
"""Checks of the operator's files: the dashboard's queries on their own, and
the installed package inside the test guest (guest-package.sh).

    deploy_checks.py as-rules DASHBOARD
        Prints a Prometheus rule file with every query of the dashboard as a
        recording rule (variables at "All"), for `promtool check rules`.

    deploy_checks.py scrape TCBEFORE SCRAPE TCAFTER NAMESPACE...
        Every qdisc that `tc -s -j qdisc show` lists on the test links (pk-*,
        pp-*) of NAMESPACE appears in SCRAPE with its kind, handle and parent,
        and its byte and packet counts lie between tc's readings taken before
        (TCBEFORE) and after (TCAFTER) the scrape. The readings are JSON files
        mapping namespace to tc's output.
    deploy_checks.py tc NAMESPACE...
        Prints that JSON mapping for NAMESPACE...
    deploy_checks.py dashboard DASHBOARD PROMETHEUS_URL
        Every query of the Grafana dashboard, with its variables at "All", and
        every variable's values, evaluated by the Prometheus at PROMETHEUS_URL,
        returns data; every rule Prometheus loaded evaluates without error.
        Waits up to a minute for the first rates.
"""

import json
import re
import subprocess
import sys
import time
import urllib.parse
import urllib.request

TEST_LINK = re.compile(r"^p[kp]-")
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)\{(.*)\} (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')
# Values of the dashboard's variables and Grafana's rate window.
SUBSTITUTIONS = {"$instance": ".*", "$namespace": ".*", "$device": ".*", "$__rate_interval": "1m"}
LABEL_VALUES = re.compile(r"^label_values\((.*),\s*(\w+)\)$")
DEADLINE_SECONDS = 60


def fail(message):
    sys.exit(f"package: FAIL: {message}")


def tc_qdiscs(namespace):
    command = ["tc", "-s", "-j", "qdisc", "show"]
    if namespace != "default":
        command[1:1] = ["-n", namespace]
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def scraped_qdiscs(path):
    """(namespace, device, kind, handle, parent) -> {family: value} of the qdisc_ families."""
    found = {}
    with open(path) as text:
        for line in text:
            match = SAMPLE.match(line.strip())
            if not match or not match.group(1).startswith("qdisc_"):
                continue
            labels = dict(LABEL.findall(match.group(2)))
            key = tuple(labels.get(k) for k in ("namespace", "device", "kind", "handle", "parent"))
            found.setdefault(key, {})[match.group(1)] = float(match.group(3))
    return found


def qdisc_key(namespace, qdisc):
    return (namespace, qdisc["dev"], qdisc["kind"], qdisc["handle"], qdisc.get("parent", "root"))


def check_scrape(before_path, scrape_path, after_path, namespaces):
    with open(before_path) as f:
        before = json.load(f)
    with open(after_path) as f:
        after = json.load(f)
    scraped = scraped_qdiscs(scrape_path)
    problems, checked = [], 0
    for namespace in namespaces:
        earlier = {qdisc_key(namespace, q): q for q in before[namespace]}
        for qdisc in after[namespace]:
            if not TEST_LINK.match(qdisc["dev"]):
                continue
            key = qdisc_key(namespace, qdisc)
            samples = scraped.get(key)
            if samples is None:
                problems.append(f"{key} is not in the scrape")
                continue
            for family, field in (("qdisc_bytes_total", "bytes"),
                                  ("qdisc_packets_total", "packets")):
                low, high, value = earlier[key][field], qdisc[field], samples.get(family)
                if value is None or not low <= value <= high:
                    problems.append(f"{key} {family} = {value}, tc read {low} before, {high} after")
            checked += 1
    if problems:
        fail("the scrape disagrees with tc:\n  " + "\n  ".join(problems))
    if checked < 2 * len(namespaces):
        fail(f"only {checked} test qdiscs found in {namespaces}")
    print(f"scrape: {checked} qdiscs agree with tc")


def api(base, path, **params):
    url = f"{base}/api/v1/{path}?{urllib.parse.urlencode(params, doseq=True)}"
    with urllib.request.urlopen(url, timeout=30) as reply:
        body = json.load(reply)
    if body.get("status") != "success":
        fail(f"{url}: {body}")
    return body["data"]


def substitute(text):
    for name, value in SUBSTITUTIONS.items():
        text = text.replace(name, value)
    return text


def dashboard_queries(dashboard, base):
    """(what, callable returning the number of results) for every query and variable."""
    queries = []
    for variable in dashboard["templating"]["list"]:
        if variable["type"] != "query":
            continue
        match = LABEL_VALUES.match(substitute(variable["definition"]))
        if not match:
            fail(f"variable {variable['name']}: unknown query {variable['definition']}")
        selector, label = match.groups()
        queries.append((f"variable {variable['name']}",
                        lambda s=selector, name=label: len(api(base, f"label/{name}/values",
                                                               **{"match[]": s}))))
    for title, expr in panel_queries(dashboard):
        queries.append((f"{title}: {expr}",
                        lambda e=expr: len(api(base, "query", query=e)["result"])))
    return queries


def panel_queries(dashboard):
    return [(panel["title"], substitute(target["expr"]))
            for panel in dashboard["panels"] for target in panel.get("targets", [])]


def print_as_rules(path):
    with open(path) as f:
        queries = panel_queries(json.load(f))
    rules = [{"record": f"dashboard:query{i}", "expr": expr} for i, (_, expr) in enumerate(queries)]
    json.dump({"groups": [{"name": "dashboard", "rules": rules}]}, sys.stdout, indent=1)


def check_dashboard(path, base):
    with open(path) as f:
        dashboard = json.load(f)
    pending = dashboard_queries(dashboard, base)
    deadline = time.monotonic() + DEADLINE_SECONDS
    while True:
        counts = [(what, run()) for what, run in pending]
        empty = [what for what, count in counts if count == 0]
        if not empty or time.monotonic() > deadline:
            break
        time.sleep(2)
    for what, count in counts:
        print(f"{count:4d}  {what}")
    if empty:
        fail("queries without data:\n  " + "\n  ".join(empty))
    rules = [rule for group in api(base, "rules")["groups"] for rule in group["rules"]]
    broken = [f"{r['name']}: {r.get('lastError')}" for r in rules if r["health"] != "ok"]
    if not rules or broken:
        fail(f"rules not healthy ({len(rules)} loaded): {broken}")
    print(f"dashboard: {len(counts)} queries return data; {len(rules)} rules healthy")


def main():
    args = sys.argv[1:]
    if len(args) >= 5 and args[0] == "scrape":
        check_scrape(args[1], args[2], args[3], args[4:])
    elif len(args) >= 2 and args[0] == "tc":
        json.dump({ns: tc_qdiscs(ns) for ns in args[1:]}, sys.stdout)
    elif len(args) == 2 and args[0] == "as-rules":
        print_as_rules(args[1])
    elif len(args) == 3 and args[0] == "dashboard":
        check_dashboard(args[1], args[2].rstrip("/"))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()

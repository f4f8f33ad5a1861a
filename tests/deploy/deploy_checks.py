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
    deploy_checks.py sample SCRAPE FAMILY[=VALUE] [LABEL=VALUE]...
        Prints the samples of FAMILY in SCRAPE that carry every LABEL=VALUE
        (and the value VALUE); fails when there is none.
    deploy_checks.py kubernetes FOLDER
        The Kubernetes manifests of FOLDER (deploy/kubernetes) against the
        exporter (its --help, from the binary SHAPERSTAT_BINARY names), the
        packaged configuration, the rules and the Debian version: the table
        KUBERNETES_CHECKS below. Exit status 77 without PyYAML.
"""

import json
import os
import re
import subprocess
import sys
import time
import urllib.parse
import urllib.request
from pathlib import Path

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


def check_sample(path, family, wanted):
    family, _, value = family.partition("=")
    wanted = dict(pair.split("=", 1) for pair in wanted)
    with open(path) as text:
        found = [line.strip() for line in text if (match := SAMPLE.match(line.strip()))
                 and match.group(1) == family
                 and (not value or float(match.group(3)) == float(value))
                 and wanted.items() <= dict(LABEL.findall(match.group(2))).items()]
    if not found:
        fail(f"no {family} sample with {wanted}{f' and value {value}' if value else ''} in {path}")
    print("\n".join(found))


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


# --- Kubernetes manifests -------------------------------------------------

ROOT = Path(__file__).resolve().parents[2]
# Where `ip netns`, containerd and CRI-O name namespaces; the exporter reads it
# always.
NETNS_DIR = "/var/run/netns"
# Every capability the DaemonSet may add, with what the exporter does with it.
CAPABILITY_USES = {
    "SYS_ADMIN": "setns() into each network namespace",
    "SYS_PTRACE": "reading /proc/PID/ns/net of processes of other users",
}
# Target labels the Prometheus operator puts on every series of a PodMonitor
# that the exporter's own series carry too (the network namespace; the pod
# owning it); left there, they would displace the exporter's.
CLASHING_TARGET_LABELS = ("namespace", "pod")
SKIP = 77


def dig(node, *path):
    """node[path[0]][path[1]]...; None where a step is missing."""
    for step in path:
        if isinstance(node, dict):
            node = node.get(step)
        elif isinstance(node, list) and isinstance(step, int) and step < len(node):
            node = node[step]
        else:
            return None
    return node


def flag_name(arg):
    return arg.split("=", 1)[0]


def flag_values(args, name):
    """Values of --name=VALUE and of --name VALUE in args."""
    values = []
    for i, arg in enumerate(args):
        if arg.startswith(name + "="):
            values.append(arg[len(name) + 1:])
        elif arg == name and i + 1 < len(args):
            values.append(args[i + 1])
    return values


def is_subset(labels, of):
    return bool(labels) and all(of.get(key) == value for key, value in labels.items())


class Manifests:
    """The documents of a folder and the exporter they deploy."""

    def __init__(self, folder, help_text):
        import yaml  # only this subcommand needs it; the guest runs the others
        self.files, self.unparsed = {}, []
        for path in sorted(Path(folder).glob("*.y*ml")):
            try:
                with open(path) as text:
                    documents = [d for d in yaml.safe_load_all(text) if d is not None]
            except yaml.YAMLError as error:
                self.unparsed.append(f"{path.name}: {error}")
                continue
            self.files[path.name] = documents
        self.by_kind = {}
        for documents in self.files.values():
            for document in documents:
                self.by_kind.setdefault(dig(document, "kind"), []).append(document)
        self.help = help_text
        self.daemonset = self.only("DaemonSet")
        self.service = self.only("Service")
        self.podmonitor = self.only("PodMonitor")
        self.pod = dig(self.daemonset, "spec", "template") or {}
        self.pod_labels = dig(self.pod, "metadata", "labels") or {}
        self.container = dig(self.pod, "spec", "containers", 0) or {}
        self.args = [str(a) for a in (self.container.get("args") or [])]
        self.ports = self.container.get("ports") or []
        with open(ROOT / "deploy" / "shaperstat.yaml") as text:
            self.packaged_config = yaml.safe_load(text)

    def only(self, kind):
        documents = self.by_kind.get(kind, [])
        return documents[0] if len(documents) == 1 else {}

    def port_named(self, reference):
        """The container port a probe, Service or PodMonitor names (by name or number)."""
        for port in self.ports:
            if reference in (port.get("name"), port.get("containerPort")):
                return port
        return None

    def volume(self, mount):
        for volume in dig(self.pod, "spec", "volumes") or []:
            if volume.get("name") == mount.get("name"):
                return volume
        return {}

    def mount_at(self, path):
        for mount in self.container.get("volumeMounts") or []:
            if mount.get("mountPath", "").rstrip("/") == path.rstrip("/"):
                return mount
        return None

    def help_default(self, flag):
        """The default --help shows for a flag ("--flag DIR=/default")."""
        match = re.search(re.escape(flag) + r" \S+?=(\S+)", self.help)
        return match.group(1) if match else None


def check_documents(m):
    problems = list(m.unparsed)
    problems += [f"{name} holds no manifest" for name, found in m.files.items() if not found]
    for name, documents in m.files.items():
        for document in documents:
            missing = [f for f in ("apiVersion", "kind") if not dig(document, f)]
            if not dig(document, "metadata", "name"):
                missing.append("metadata.name")
            if missing:
                problems.append(f"{name}: a document without {', '.join(missing)}")
    for kind in ("DaemonSet", "Service", "PodMonitor"):
        count = len(m.by_kind.get(kind, []))
        if count != 1:
            problems.append(f"{count} {kind} documents, not one")
    namespaces = {dig(d, "metadata", "namespace") for ds in m.files.values() for d in ds}
    if len(namespaces) != 1 or None in namespaces:
        problems.append(f"the objects are not all in one namespace: {sorted(map(str, namespaces))}")
    return problems


def check_image(m):
    with open(ROOT / "debian" / "changelog") as text:
        version = re.match(r"\S+ \(([^)]+)\)", text.readline()).group(1)
    image = m.container.get("image", "")
    problems = []
    if image.rsplit("/", 1)[-1] != f"shaperstat:{version}":
        problems.append(f"image {image!r} is not the package's shaperstat:{version}")
    host = image.split("/", 1)[0]
    if "/" not in image or not ("." in host or ":" in host or host == "localhost"):
        problems.append(f"image {image!r} names no registry: the runtimes read docker.io/library/")
    if m.container.get("imagePullPolicy") != "IfNotPresent":
        problems.append("a locally loaded image needs imagePullPolicy IfNotPresent")
    return problems


def check_selector(m):
    selector = dig(m.daemonset, "spec", "selector", "matchLabels") or {}
    return [] if is_subset(selector, m.pod_labels) else [
        f"the selector {selector} does not match the pod's labels {m.pod_labels}"]


def check_flags(m):
    unknown = [arg for arg in m.args if arg.startswith("-") and not re.search(
        r"(?<![\w.-])" + re.escape(flag_name(arg)) + r"(?![\w.-])", m.help)]
    return [f"{arg}: not an option of the exporter" for arg in unknown]


def check_listen(m):
    addresses = flag_values(m.args, "--web.listen-address")
    if len(addresses) != 1:
        return [f"{len(addresses)} --web.listen-address arguments, not one"]
    host, _, port = addresses[0].rpartition(":")
    problems = []
    if host not in ("", "0.0.0.0", "[::]"):
        problems.append(f"listens on {host} only: kubelet and Prometheus reach the node's address")
    declared = [p.get("containerPort") for p in m.ports]
    if not port.isdigit() or declared != [int(port)]:
        problems.append(f"listens on port {port}, the container declares {declared}")
    if any(p.get("hostPort") not in (None, p.get("containerPort")) for p in m.ports):
        problems.append("with hostNetwork the host port is the container's")
    return problems


def check_probes(m):
    problems = []
    for probe in ("livenessProbe", "readinessProbe"):
        port = dig(m.container, probe, "httpGet", "port")
        if port is None or m.port_named(port) is None:
            problems.append(f"{probe} asks port {port}, which the container does not declare")
    annotations = dig(m.pod, "metadata", "annotations") or {}
    scrape_port = annotations.get("prometheus.io/port")
    if scrape_port is not None and m.port_named(int(scrape_port)) is None:
        problems.append(f"prometheus.io/port {scrape_port} is not the container's port")
    return problems


def check_service(m):
    spec = m.service.get("spec") or {}
    problems = []
    if spec.get("clusterIP") != "None":
        problems.append("not headless (clusterIP: None)")
    if not is_subset(spec.get("selector") or {}, m.pod_labels):
        problems.append(f"selector {spec.get('selector')} does not select the pods {m.pod_labels}")
    ports = [p for p in spec.get("ports") or [] if p.get("name") == "metrics"]
    if len(ports) != 1 or m.port_named(ports[0].get("targetPort")) is None:
        problems.append(f"no port 'metrics' targeting the container's port: {spec.get('ports')}")
    return problems


def check_podmonitor(m):
    spec = m.podmonitor.get("spec") or {}
    problems = []
    if m.podmonitor.get("apiVersion") != "monitoring.coreos.com/v1":
        problems.append(f"apiVersion {m.podmonitor.get('apiVersion')}")
    if not is_subset(dig(spec, "selector", "matchLabels") or {}, m.pod_labels):
        problems.append(f"selector {spec.get('selector')} does not select the pods {m.pod_labels}")
    namespace = dig(m.daemonset, "metadata", "namespace")
    names = dig(spec, "namespaceSelector", "matchNames")
    if names is not None and namespace not in names:
        problems.append(f"namespaceSelector {names} leaves out {namespace}")
    endpoints = spec.get("podMetricsEndpoints") or []
    if not endpoints:
        problems.append("no podMetricsEndpoints")
    for endpoint in endpoints:
        problems += check_endpoint(m, endpoint)
    job = m.pod_labels.get(spec.get("jobLabel"))
    with open(ROOT / "deploy" / "prometheus" / "shaperstat.rules.yml") as text:
        rule_jobs = set(re.findall(r'job="([^"]+)"', text.read()))
    if {job} != rule_jobs:
        problems.append(f"job {job!r} (jobLabel {spec.get('jobLabel')}), "
                        f"the rules select {sorted(rule_jobs)}")
    return problems


def check_endpoint(m, endpoint):
    problems = []
    port = endpoint.get("port")
    if m.port_named(port) is None or not isinstance(port, str):
        problems.append(f"port {port!r} does not name the container's port")
    path = m.packaged_config.get("metricsPath", "/metrics")
    if endpoint.get("path", "/metrics") != path:
        problems.append(f"path {endpoint.get('path')}; the exporter serves {path}")
    if not endpoint.get("honorLabels"):
        dropped = [r.get("regex", "") for r in endpoint.get("relabelings") or []
                   if r.get("action", "").lower() == "labeldrop"]
        for label in CLASHING_TARGET_LABELS:
            if not any(re.fullmatch(regex, label) for regex in dropped):
                problems.append(f"the operator's target label {label!r} displaces the exporter's")
    return problems


def check_security(m):
    context = m.container.get("securityContext") or {}
    capabilities = context.get("capabilities") or {}
    added = set(capabilities.get("add") or [])
    problems = []
    for key, wanted in (("readOnlyRootFilesystem", True), ("allowPrivilegeEscalation", False)):
        if context.get(key) is not wanted:
            problems.append(f"{key} is not {wanted}")
    if context.get("privileged"):
        problems.append("privileged")
    if capabilities.get("drop") != ["ALL"]:
        problems.append(f"capabilities dropped: {capabilities.get('drop')}, not [ALL]")
    problems += [f"capability {c} is added for nothing the exporter does"
                 for c in sorted(added - CAPABILITY_USES.keys())]
    with open(ROOT / "deploy" / "systemd" / "shaperstat.service") as text:
        unit = re.findall(r"^AmbientCapabilities=(.*)$", text.read(), re.MULTILINE)
    wanted = {c.removeprefix("CAP_") for line in unit for c in line.split()}
    if "--collector.netns.processes" in map(flag_name, m.args):
        wanted.add("SYS_PTRACE")
        if not dig(m.pod, "spec", "hostPID"):
            problems.append("--collector.netns.processes without hostPID sees no node process")
    problems += [f"{c} is missing: {CAPABILITY_USES.get(c, 'the unit grants it')}"
                 for c in sorted(wanted - added)]
    return problems


def check_host(m):
    spec = m.pod.get("spec") or {}
    problems = []
    if not spec.get("hostNetwork"):
        problems.append("no hostNetwork: the exporter's own namespace would be the pod's")
    elif spec.get("dnsPolicy") != "ClusterFirstWithHostNet":
        problems.append(f"dnsPolicy {spec.get('dnsPolicy')} with hostNetwork")
    everywhere = [t for t in spec.get("tolerations") or []
                  if t.get("operator") == "Exists" and not t.get("key") and not t.get("effect")]
    if not everywhere:
        problems.append("no toleration of every taint: tainted nodes go without")
    return problems


def check_mounts(m):
    read = [NETNS_DIR, *flag_values(m.args, "--collector.netns.dir")]
    read += flag_values(m.args, "--collector.netns.pods-log-dir") or [
        m.help_default("--collector.netns.pods-log-dir")]
    problems = []
    for folder in read:
        mount = m.mount_at(folder)
        host = dig(m.volume(mount or {}), "hostPath", "path")
        if mount is None or host is None or host.rstrip("/") != folder.rstrip("/"):
            problems.append(f"{folder} is not mounted from the host's {folder}")
        elif not mount.get("readOnly"):
            problems.append(f"{folder} is mounted writable")
    netns = m.mount_at(NETNS_DIR) or {}
    if netns.get("mountPropagation") != "HostToContainer":
        problems.append(f"{NETNS_DIR}: namespaces named later stay unseen without HostToContainer")
    log_dir = str(Path(dig(m.packaged_config, "log", "log_path")).parent)
    log = m.mount_at(log_dir)
    if log is None or log.get("readOnly") or not m.volume(log):
        problems.append(f"{log_dir}, where the packaged configuration logs, is not writable")
    return problems


KUBERNETES_CHECKS = (
    ("every document parses; one DaemonSet, Service and PodMonitor, in one namespace",
     check_documents),
    ("the image is the package's version, used as loaded", check_image),
    ("the DaemonSet's selector matches its pods", check_selector),
    ("every flag of the container's args is one the exporter knows", check_flags),
    ("it listens on every address at the container's one port", check_listen),
    ("both probes and the scrape annotation ask the container's port", check_probes),
    ("the Service is headless, selects the pods and targets their port", check_service),
    ("the PodMonitor selects the pods, scrapes the port and path, job and labels intact",
     check_podmonitor),
    ("read-only root, no escalation, capabilities: drop ALL, add what the exporter uses",
     check_security),
    ("the node's network and processes; every node", check_host),
    ("every folder read is the host's, read-only; netns HostToContainer; log writable",
     check_mounts),
)


def check_kubernetes(folder):
    try:
        import yaml  # noqa: F401
    except ImportError:
        print("skipped: PyYAML is missing (python3-yaml)")
        sys.exit(SKIP)
    binary = os.environ.get("SHAPERSTAT_BINARY")
    if not binary:
        sys.exit("kubernetes: SHAPERSTAT_BINARY does not name the exporter binary")
    answer = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=30)
    help_text = answer.stdout + answer.stderr
    if answer.returncode != 0 or "--web.listen-address" not in help_text:
        sys.exit(f"kubernetes: {binary} --help failed:\n{help_text}")
    manifests = Manifests(folder, help_text)
    failed = 0
    for what, check in KUBERNETES_CHECKS:
        problems = check(manifests)
        print(f"{'FAIL' if problems else 'ok':4}  {what}")
        for problem in problems:
            print(f"        {problem}")
        failed += bool(problems)
    if failed:
        sys.exit(f"kubernetes: {failed} of {len(KUBERNETES_CHECKS)} checks failed")
    print(f"kubernetes: {len(KUBERNETES_CHECKS)} checks of {len(manifests.files)} files pass")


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
    elif len(args) >= 3 and args[0] == "sample":
        check_sample(args[1], args[2], args[3:])
    elif len(args) == 2 and args[0] == "kubernetes":
        check_kubernetes(args[1])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()

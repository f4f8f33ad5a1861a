"""The live tree page (/tree) as a browser shows it, over a real tree.

One namespace of this test whose name holds a double quote, with a veth pair
in it whose ends are a plain name and "<b>x": the plain end carries an HTB
tree (1: > 1:1 > 1:10, 5mbit guaranteed up to a 10mbit ceil, with fq_codel
under 1:10, or pfifo where the kernel has no fq_codel), "<b>x" a 1mbit HTB
class over a bfifo of three datagrams. Both ends send UDP datagrams the
whole time to addresses that their static neighbour entries put behind the
other end, so both trees see traffic without a second namespace: about
8 Mbit/s through 1:10 (more than it is guaranteed: it borrows) and 2 Mbit/s
into the 1mbit class, whose bfifo drops what the class cannot send.

/api/v1/tree read twice from here: the rate of 1:10 is its byte counter's
difference over the interval the answer states, and each byte counter lies
between tc's, read just before and just after the request. Then headless
Chromium (shaperstat_test.browser) opens the page with a refresh every
second: the class shows tc's rate and ceil, its leaf under it; each object
shows the rates of the reading the page holds, marked dropping and borrowing
exactly where that reading says so, and backlogged where it held a backlog in
that reading and the one before (never on the first); the odd names stay
text; elements keep their open state across refreshes, and a closed device
holds nothing; the filter boxes show matches with their ancestors; the
interval chosen sets the pace, and a hidden page does not refresh until it is
shown again; no console error. A screenshot of the page is kept in the
system's temporary directory.
"""

import base64
import datetime
import json
import math
import os
import re
import shutil
import struct
import sys
import tempfile
import threading
import time
import unittest

from shaperstat_test import tc_reading
from shaperstat_test import topology as ks
from shaperstat_test import traffic
from shaperstat_test.browser import Browser, chromium_path
from shaperstat_test.exporter import Exporter, binary, request

PID = os.getpid()
# ip accepts a double quote in a namespace name (iproute2 6.1); the single
# quote is there for an ip that would refuse it.
NAMESPACE_CHOICES = (f'sst-tree-{PID}-"q', f"sst-tree-{PID}-'q")
SHAPED = f"tt{PID}"
ODD = "<b>x"  # markup as a device name: the page must show it as text
SHAPED_NET, ODD_NET = "10.79.1", "10.79.2"

# The leaf of 1:10: fq_codel, or pfifo on a kernel built without it.
LEAF_KINDS = ("fq_codel", "pfifo")
TREE = [
    "qdisc add dev {dev} root handle 1: htb default 10",
    "class add dev {dev} parent 1: classid 1:1 htb rate 10mbit",
    "class add dev {dev} parent 1:1 classid 1:10 htb rate 5mbit ceil 10mbit",
]
LEAF = "qdisc add dev {dev} parent 1:10 handle 10: {kind}"
# On "<b>x": a 1mbit class over a bfifo that holds three datagrams; what is
# sent through it is twice as much, and the bfifo drops the rest (HTB and the
# fifos are in every kernel that has traffic control at all).
DROPPER = [
    "qdisc add dev {dev} root handle 2: htb default 1",
    "class add dev {dev} parent 2: classid 2:1 htb rate 1mbit",
    "qdisc add dev {dev} parent 2:1 handle 21: bfifo limit 3000",
]
# Datagrams of 1000 bytes per second, by the device they leave through.
SEND_RATES = {SHAPED: 1000, ODD: 250}
DATAGRAM = 1000
TRAFFIC_LIMIT_SECONDS = 300

VIEWPORT = (1280, 900)
PAGE_TIMEOUT = 30
RATE_UNITS = {"": 1, "K": 1e3, "M": 1e6, "G": 1e9, "T": 1e12}
SCALED = re.compile(r"(-?\d+(?:\.\d+)?)([KMGT]?)")

# The tree element whose data-key is `key`, or undefined.
FIND = "(key) => [...document.querySelectorAll('[data-key]')].find(e => e.dataset.key === key)"

# Opens every closed tree element under a namespace's (children appear as
# their parents open, so this is called until what is looked for is there).
EXPAND = f"""(ns) => {{
  const root = ({FIND})(ns);
  if (!root) return false;
  root.open = true;
  for (const d of root.querySelectorAll('details[data-key]:not([open])')) d.open = true;
  return true;
}}"""

# The page's objects under a namespace, and the reading they show: fetched
# again from the page, which answers with the same reading while it is
# shared (under a second old); null when the page shows another one.
SNAPSHOT = f"""(async (ns) => {{
  const time = document.getElementById('reading-time');
  if (!time) return null;
  const shown = time.dateTime;
  const answer = await fetch('/api/v1/tree', {{cache: 'no-store'}});
  const data = await answer.json();
  if (new Date(data.time * 1000).toISOString() !== shown || time.dateTime !== shown) return null;
  const root = ({FIND})(ns);
  if (!root) return null;
  const nodes = {{}};
  for (const e of root.querySelectorAll('details.node[data-key]')) {{
    const part = (selector) => {{
      const p = e.querySelector(':scope > summary ' + selector);
      return p ? {{text: p.textContent, title: p.title, left: p.style.left,
                   width: p.style.width}} : null;
    }};
    nodes[e.dataset.key] = {{
      classes: [...e.classList], object: e.dataset.object, kind: e.dataset.kind,
      handle: e.dataset.handle, rate: part('.stat.rate'), pps: part('.stat.pps'),
      htb: part('.htb-rate'), fill: part('.bar .fill'), marker: part('.bar .guaranteed'),
      marks: part('.marks'),
    }};
  }}
  return {{data, nodes}};
}})"""


# The keys of a namespace's element and of every tree element under it.
SHOWN_UNDER = f"""(ns) => {{
  const root = ({FIND})(ns);
  return root ? [ns, ...[...root.querySelectorAll('[data-key]')].map(e => e.dataset.key)] : [];
}}"""
# The keys of the namespaces shown.
SHOWN_NAMESPACES = ("[...document.querySelectorAll('details.namespace')]"
                    ".map(e => e.dataset.key)")


def iso_time(data):
    """A reading's time as the page's <time> element holds it."""
    milliseconds = math.floor(data["time"] * 1000)  # as a JavaScript Date takes it
    moment = datetime.datetime.fromtimestamp(milliseconds // 1000, datetime.timezone.utc)
    moment = moment.replace(microsecond=milliseconds % 1000 * 1000)
    return moment.isoformat(timespec="milliseconds").replace("+00:00", "Z")


def seconds_between(earlier, later):
    parse = datetime.datetime.fromisoformat
    return (parse(later) - parse(earlier)).total_seconds()


def node_key(ns, device, obj, handle, parent):
    return "/".join((ns, device, obj, handle, parent))


def json_nodes(data, ns):
    """{key: node} of every object of namespace `ns` in a reading."""
    found = {}

    def visit(device, node):
        key = node_key(ns, device, node["object"], node["handle"], node["parent"])
        if node["object"] == "action":
            key += "/" + node["kind"]
        found[key] = node
        for child in node.get("children", []):
            visit(device, child)

    for namespace in data["namespaces"]:
        if namespace["name"] == ns:
            for device in namespace["devices"]:
                for node in device["nodes"]:
                    visit(device["name"], node)
    return found


def scaled_value(text, suffix):
    """The number a scaled text such as "8.02Mbit" or "1.1Kpps" stands for."""
    match = re.fullmatch(SCALED.pattern + re.escape(suffix), text)
    if match is None:
        raise AssertionError(f"{text!r} is not a number ending in {suffix}")
    return float(match.group(1)) * RATE_UNITS[match.group(2)]


def close_to_three_digits(shown, exact):
    """Whether a number shown with three significant digits stands for `exact`."""
    return abs(shown - exact) <= 0.0051 * abs(exact) + 1e-9


class Sender(threading.Thread):
    """UDP datagrams at a steady pace from inside a namespace until stopped
    (or TRAFFIC_LIMIT_SECONDS have passed): `rates` maps addresses to
    datagrams per second."""

    def __init__(self, ns, rates):
        super().__init__(daemon=True)
        self.ns, self.rates = ns, rates
        self.stopped = threading.Event()

    def run(self):
        flows = {address: traffic.flow_sockets(traffic.Target(self.ns, address))
                 for address in self.rates}
        payload = bytes(DATAGRAM)
        start = time.monotonic()
        sent = dict.fromkeys(self.rates, 0)
        try:
            while not self.stopped.wait(0.01):
                elapsed = time.monotonic() - start
                if elapsed > TRAFFIC_LIMIT_SECONDS:
                    break
                for address, per_second in self.rates.items():
                    while sent[address] < elapsed * per_second:
                        sockets = flows[address]
                        try:
                            sockets[sent[address] % len(sockets)].send(payload)
                        except OSError:
                            pass  # queue or buffer full: that datagram is not sent
                        sent[address] += 1
        finally:
            for sock in (s for sockets in flows.values() for s in sockets):
                sock.close()

    def stop(self):
        self.stopped.set()
        self.join(timeout=10)


def make_namespace(test_class):
    namespaces = ks.Namespaces()
    test_class.addClassCleanup(namespaces.remove)
    refused = []
    for name in NAMESPACE_CHOICES:
        try:
            namespaces.add(name)
            return name
        except ks.NamespaceUnavailable as error:
            refused.append(str(error))
    raise unittest.SkipTest("cannot make the test namespace: " + "; ".join(refused))


def mac_of(ns, device):
    out = ks.run(["ip", "-n", ns, "-j", "link", "show", "dev", device]).stdout
    return json.loads(out)[0]["address"]


def build_topology(ns):
    """The veth pair, its addresses and static neighbours, and the qdiscs:
    ({device: address of what is sent through it}, the kind of 1:10's leaf)."""
    ks.add_veth(ns, SHAPED, ns, ODD)
    macs = {device: mac_of(ns, device) for device in (SHAPED, ODD)}
    targets = {}
    for device, peer, net in ((SHAPED, ODD, SHAPED_NET), (ODD, SHAPED, ODD_NET)):
        ks.run(["ip", "-n", ns, "addr", "add", f"{net}.1/24", "dev", device])
        # A neighbour behind the device whose address is the peer end's:
        # what is sent to it leaves through the device's qdisc, and the
        # peer, which does not forward, drops it.
        ks.run(["ip", "-n", ns, "neigh", "add", f"{net}.2", "lladdr", macs[peer], "dev", device,
                "nud", "permanent"])
        targets[device] = f"{net}.2"
    for command in TREE:
        ks.tc(ns, *command.format(dev=SHAPED).split())
    for command in DROPPER:
        ks.tc(ns, *command.format(dev=ODD).split())
    refused = []
    for kind in LEAF_KINDS:
        done = ks.run(ks.in_ns(ns, "tc", *LEAF.format(dev=SHAPED, kind=kind).split()),
                      check=False)
        if done.returncode == 0:
            return targets, kind
        refused.append(f"{kind}: {done.stderr.strip()}")
    raise AssertionError("no leaf qdisc under 1:10: " + "; ".join(refused))


def tc_class_counters(ns, handle):
    """(bytes, packets) of a class of SHAPED as tc shows it."""
    for entry in tc_reading.read_classes(ns, SHAPED):
        if entry["handle"] == handle:
            return entry["bytes"], entry["packets"]
    raise AssertionError(f"tc shows no class {handle} on {SHAPED}")


def tc_rate_and_ceil(ns, handle):
    """"rate X ceil Y" of an htb class, as tc prints it."""
    out = ks.run(ks.in_ns(ns, "tc", "class", "show", "dev", SHAPED)).stdout
    for line in out.splitlines():
        if line.startswith(f"class htb {handle} "):
            match = re.search(r"\brate \S+ ceil \S+", line)
            if match:
                return match.group(0)
    raise AssertionError(f"tc shows no rate and ceil of {handle}:\n{out}")


class TreePageTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        ks.require_namespaces()
        binary_path = binary()
        if chromium_path() is None:
            raise unittest.SkipTest("needs Debian's chromium (scripts/install-deps.sh installs it)")
        cls.ns = make_namespace(cls)
        targets, cls.leaf_kind = build_topology(cls.ns)
        cls.class_key = node_key(cls.ns, SHAPED, "class", "1:10", "1:1")
        cls.leaf_key = node_key(cls.ns, SHAPED, "qdisc", "10:", "1:10")
        cls.dropper_key = node_key(cls.ns, ODD, "qdisc", "21:", "2:1")

        cls.workdir = tempfile.mkdtemp(prefix=f"sst-tree-{PID}-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, ignore_errors=True)
        cls.sender = Sender(cls.ns, {targets[dev]: rate for dev, rate in SEND_RATES.items()})
        cls.sender.start()
        cls.addClassCleanup(cls.sender.stop)
        cls.exporter = Exporter.serve(cls.workdir, binary_path=binary_path, address="127.0.0.1")
        cls.addClassCleanup(cls.exporter.kill)
        time.sleep(1.0)  # traffic under way before the first reading
        # Before the browser asks: these two are then readings one after the other.
        cls.api_readings = [cls.read_api()]
        time.sleep(1.2)  # past the second that shares one reading among requests
        cls.api_readings.append(cls.read_api())

        cls.browser = Browser(cls.workdir)
        cls.addClassCleanup(cls.browser.close)
        cls.page = cls.browser.new_page()
        width, height = VIEWPORT
        cls.page.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                      deviceScaleFactor=1, mobile=False)
        cls.open_page()

    @classmethod
    def open_page(cls):
        """Loads the page, has it refresh every second, and opens the test's
        namespace down to 1:10's leaf and the bfifo."""
        cls.page.navigate(cls.exporter.url("/tree"))
        cls.set_interval(1)
        cls.expand_until(f"({FIND})({json.dumps(cls.leaf_key)}) && "
                         f"({FIND})({json.dumps(cls.dropper_key)})")

    @classmethod
    def set_interval(cls, seconds):
        cls.page.evaluate(f"(s => {{ s.value = '{seconds}'; "
                          "s.dispatchEvent(new Event('change')); })"
                          "(document.getElementById('interval'))")

    @classmethod
    def read_api(cls):
        """(tc's counters of 1:10 before, the tree, tc's after)."""
        before = tc_class_counters(cls.ns, "1:10")
        answer = request(cls.exporter.port, "/api/v1/tree")
        after = tc_class_counters(cls.ns, "1:10")
        if answer.status != 200:
            raise AssertionError(f"/api/v1/tree answered {answer.status}: {answer.text}")
        return before, json.loads(answer.text), after

    @classmethod
    def wait_for(cls, expression, what, timeout=PAGE_TIMEOUT):
        deadline = time.monotonic() + timeout
        value = None
        while time.monotonic() < deadline:
            value = cls.page.evaluate(expression)
            if value:
                return value
            time.sleep(0.2)
        raise AssertionError(f"{what}: not within {timeout}s (last {value!r}); "
                             f"page errors {cls.page.errors}")

    @classmethod
    def expand_until(cls, expression):
        cls.wait_for(f"({EXPAND})({json.dumps(cls.ns)}) && Boolean({expression})",
                     "the tree shows the test's objects")

    def element(self, key, expression):
        """`expression` of the element `e` with data-key `key`."""
        return self.page.evaluate(f"(e => e && {expression})(({FIND})({json.dumps(key)}))")

    def reading_times(self, count):
        """Waits for `count` new readings on the page; their times."""
        times = [self.page.evaluate("document.getElementById('reading-time').dateTime")]
        for _ in range(count):
            times.append(self.wait_for(
                f"(t => t !== {json.dumps(times[-1])} && t)"
                "(document.getElementById('reading-time').dateTime)", "a new reading"))
        return times[1:]

    def snapshot(self):
        """(the reading the page shows, its objects under the test's namespace)."""
        for _ in range(20):
            answer = self.page.call("Runtime.evaluate",
                                    expression=f"({SNAPSHOT})({json.dumps(self.ns)})",
                                    awaitPromise=True, returnByValue=True)
            if "exceptionDetails" in answer:
                raise AssertionError(f"snapshot: {answer['exceptionDetails']}")
            value = answer["result"].get("value")
            if value:
                return value["data"], value["nodes"]
            time.sleep(0.3)
        raise AssertionError("the page never showed the reading it fetched again")

    def test_api_rate_is_the_counter_difference_over_the_interval(self):
        (_, first, _), (_, second, _) = self.api_readings
        self.assertIsNone(first["interval_seconds"])
        interval = second["interval_seconds"]
        # One reading after the other: the interval is the time between them
        # (stated by two clocks, the wall's and the monotonic one).
        self.assertAlmostEqual(second["time"] - first["time"], interval, delta=0.05)
        old = json_nodes(first, self.ns)[self.class_key]
        new = json_nodes(second, self.ns)[self.class_key]
        self.assertNotIn("rates", old, "no rates on the first reading")
        # 5mbit and 10mbit, in bytes per second as the JSON gives rates.
        self.assertEqual(625000, new["values"]["htb_rate_bytes_per_second"])
        self.assertEqual(1250000, new["values"]["htb_ceil_bytes_per_second"])
        for name in ("bytes_total", "packets_total"):
            with self.subTest(counter=name):
                expected = (new["values"][name] - old["values"][name]) / interval
                self.assertGreater(expected, 0, "no traffic through 1:10")
                self.assertAlmostEqual(new["rates"][name], expected, delta=1e-9 * expected)
        for before, tree, after in self.api_readings:
            values = json_nodes(tree, self.ns)[self.class_key]["values"]
            with self.subTest(time=tree["time"]):
                self.assertLessEqual(before[0], values["bytes_total"])
                self.assertLessEqual(values["bytes_total"], after[0])
                self.assertLessEqual(before[1], values["packets_total"])
                self.assertLessEqual(values["packets_total"], after[1])

    def test_htb_class_shows_tc_rate_and_ceil_above_its_leaf(self):
        text = self.element(self.class_key, "e.querySelector(':scope > summary .htb-rate')"
                                            ".textContent")
        self.assertEqual(tc_rate_and_ceil(self.ns, "1:10"), text)
        self.assertEqual("rate 5Mbit ceil 10Mbit", text)
        self.assertEqual(["class", "htb", "1:10"], self.element(
            self.class_key, "[e.dataset.object, e.dataset.kind, e.dataset.handle]"))
        self.assertEqual(self.class_key, self.element(
            self.leaf_key, "e.parentElement.closest('details.node').dataset.key"))
        self.assertEqual(["qdisc", self.leaf_kind, "10:"], self.element(
            self.leaf_key, "[e.dataset.object, e.dataset.kind, e.dataset.handle]"))

    def test_objects_show_the_rates_and_marks_of_their_reading(self):
        data, shown = self.snapshot()
        nodes = json_nodes(data, self.ns)
        self.assertEqual(set(nodes), set(shown), "every object of the namespace is on the page")
        self.assertGreater(nodes[self.class_key]["rates"]["bytes_total"], 0)
        for key, node in nodes.items():
            page, rates, values = shown[key], node.get("rates", {}), node["values"]
            with self.subTest(key=key):
                if "bytes_total" in rates:
                    exact = rates["bytes_total"]
                    self.assertTrue(close_to_three_digits(
                        scaled_value(page["rate"]["text"], "bit"), 8 * exact),
                        f"{page['rate']['text']} for {exact} bytes/s")
                    self.assertAlmostEqual(
                        float(page["rate"]["title"].removesuffix(" bytes/s")), exact, delta=0.051)
                if "packets_total" in rates:
                    self.assertTrue(close_to_three_digits(
                        scaled_value(page["pps"]["text"], "pps"), rates["packets_total"]),
                        f"{page['pps']['text']} for {rates['packets_total']} packets/s")
                self.assertEqual(rates.get("drops_total", 0) > 0, "dropping" in page["classes"])
                self.assertEqual("dropping" in page["classes"], "dropping" in page["marks"]["text"])
                if node["object"] == "class" and node["kind"] == "htb":
                    guaranteed = values["htb_rate_bytes_per_second"]
                    ceil = values["htb_ceil_bytes_per_second"]
                    borrowing = rates.get("bytes_total", 0) > guaranteed
                    self.assertEqual(borrowing, "borrowing" in page["classes"])
                    self.assertAlmostEqual(float(page["marker"]["left"].rstrip("%")),
                                           100 * guaranteed / ceil, delta=0.1)
                    self.assertAlmostEqual(
                        float(page["fill"]["width"].rstrip("%")),
                        100 * min(rates.get("bytes_total", 0) / ceil, 1), delta=0.1)
        # 8 Mbit/s through a class guaranteed 5: it borrows.
        self.assertIn("borrowing", shown[self.class_key]["classes"])

    def test_dropping_qdisc_is_marked_while_it_drops(self):
        self.wait_for(f"({FIND})({json.dumps(self.dropper_key)})?.classList.contains('dropping')",
                      "the bfifo on <b>x marked dropping")
        data, shown = self.snapshot()
        self.assertGreater(json_nodes(data, self.ns)[self.dropper_key]["rates"]["drops_total"], 0)
        self.assertIn("dropping", shown[self.dropper_key]["classes"])
        self.assertIn("dropping", shown[self.dropper_key]["marks"]["text"])

    def test_odd_names_are_text(self):
        self.assertIsNone(self.page.evaluate("document.querySelector('b')"))
        self.assertEqual(self.ns, self.element(self.ns, "e.querySelector('summary .name')"
                                                        ".textContent"))
        self.assertEqual(ODD, self.element(f"{self.ns}/{ODD}", "e.querySelector('summary .name')"
                                                               ".textContent"))
        body = self.page.evaluate("document.body.textContent")
        self.assertIn(self.ns, body)
        self.assertIn(ODD, body)

    def test_open_state_survives_refreshes_and_closed_devices_hold_nothing(self):
        device = f"{self.ns}/{ODD}"
        self.addCleanup(self.expand_until, f"({FIND})({json.dumps(self.dropper_key)})")
        self.element(device, "(e.querySelector(':scope > summary').click(), true)")
        self.reading_times(2)
        self.assertIs(False, self.element(device, "e.open"))
        self.assertEqual(0, self.element(device, "e.querySelectorAll('[data-key]').length"))
        self.assertIs(True, self.element(self.class_key, "e.open"))
        self.assertIs(True, self.element(self.leaf_key, "e.isConnected"))
        self.element(device, "(e.querySelector(':scope > summary').click(), true)")
        self.wait_for(f"Boolean(({FIND})({json.dumps(self.dropper_key)}))",
                      "the bfifo back on reopening")

    def test_filters_show_matches_with_their_ancestors(self):
        keys = {(key.split("/")[1], node["object"], node["handle"]): key
                for key, node in json_nodes(self.api_readings[-1][1], self.ns).items()}
        shaped, odd = f"{self.ns}/{SHAPED}", f"{self.ns}/{ODD}"
        odd_all = {self.ns, odd, keys[ODD, "qdisc", "2:"], keys[ODD, "class", "2:1"],
                   self.dropper_key}
        # (box, text, the elements shown in the test's namespace, the namespaces
        # shown where no other namespace can hold a match).
        cases = [
            ("kind", self.leaf_kind, {
                self.ns, shaped, keys[SHAPED, "qdisc", "1:"], keys[SHAPED, "class", "1:1"],
                self.class_key, self.leaf_key}, None),
            ("kind", "BFIFO", odd_all, None),
            ("device", "<b>", odd_all, {self.ns}),
            ("namespace", f"sst-tree-{PID}-", None, {self.ns}),
        ]
        under = f"({SHOWN_UNDER})({json.dumps(self.ns)})"
        for name, value, elements, namespaces in cases:
            with self.subTest(filter=name, value=value):
                self.addCleanup(self.set_filter, name, "")
                self.set_filter(name, value)
                self.expand_until("true")
                for refresh in (False, True):
                    if refresh:
                        self.reading_times(1)
                    if elements is not None:
                        self.assertEqual(elements, set(self.page.evaluate(under)), refresh)
                    if namespaces is not None:
                        self.assertEqual(namespaces, set(self.page.evaluate(SHOWN_NAMESPACES)),
                                         refresh)
                self.set_filter(name, "")

    def set_filter(self, name, value):
        self.page.evaluate(f"(i => {{ i.value = {json.dumps(value)}; "
                           "i.dispatchEvent(new Event('input')); })"
                           f"(document.getElementById('filter-{name}'))")

    def test_refreshes_pause_while_hidden(self):
        front = self.browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        try:
            self.assertIs(True, self.page.evaluate("document.hidden"))
            time.sleep(1.5)  # a request under way when the page was hidden ends
            still = self.page.evaluate("document.getElementById('reading-time').dateTime")
            time.sleep(3.5)
            self.assertEqual(still, self.page.evaluate(
                "document.getElementById('reading-time').dateTime"), "refreshed while hidden")
        finally:
            self.browser.call("Target.closeTarget", {"targetId": front})
        self.wait_for("!document.hidden", "the page shown again", 5)
        self.assertNotEqual(still, self.wait_for(
            f"(t => t !== {json.dumps(still)} && t)"
            "(document.getElementById('reading-time').dateTime)", "a reading once shown", 5))

    def test_backlog_stands_over_two_readings_and_the_interval_sets_the_pace(self):
        self.addCleanup(self.open_page)
        first = None
        for _ in range(5):
            self.page.navigate(self.exporter.url("/tree"))  # refreshes every 5 s
            shown = self.wait_for("document.getElementById('reading-time')?.dateTime",
                                  "a first reading")
            data, nodes = self.snapshot()
            backlogs = {k: n["values"].get("backlog_total", 0)
                        for k, n in json_nodes(data, self.ns).items()}
            if iso_time(data) == shown and any(backlogs.values()):
                first = backlogs
                break
        self.assertIsNotNone(first, "no first reading with a backlog (the bfifo's) came")
        self.assertEqual([], [key for key, node in nodes.items()
                              if "backlogged" in node["classes"]], "backlog in one reading alone")

        (second_time,) = self.reading_times(1)
        data, nodes = self.snapshot()
        self.assertEqual(second_time, iso_time(data), "the snapshot is not the second reading")
        for key, node in json_nodes(data, self.ns).items():
            with self.subTest(key=key):
                standing = node["values"].get("backlog_total", 0) > 0 and first[key] > 0
                self.assertEqual(standing, "backlogged" in nodes[key]["classes"])
        self.assertTrue(4.5 <= seconds_between(shown, second_time) <= 8,
                        f"5 s asked, {shown} then {second_time}")

        self.set_interval(1)
        later = self.reading_times(3)
        self.assertTrue(0.9 <= seconds_between(later[1], later[2]) <= 3,
                        f"1 s asked, {later[1]} then {later[2]}")

    def test_refreshes_report_no_errors_and_the_page_is_kept_as_a_picture(self):
        self.reading_times(3)
        self.assertEqual([], self.page.errors)
        self.assertTrue(self.page.evaluate("document.getElementById('fetch-error').hidden"))
        self.assertEqual("shaperstat — tree", self.page.evaluate("document.title"))
        self.assertEqual([self.exporter.url("/")], self.page.evaluate(
            "[...document.querySelectorAll('a[href]')].map(a => a.href)"))
        height = self.page.evaluate("document.documentElement.scrollHeight")
        width = VIEWPORT[0]
        shot = self.page.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                              clip={"x": 0, "y": 0, "width": width, "height": height, "scale": 1})
        png = base64.b64decode(shot["data"])
        self.assertEqual(b"\x89PNG\r\n\x1a\n", png[:8])
        self.assertEqual((width, height), struct.unpack(">II", png[16:24]))
        path = os.path.join(tempfile.gettempdir(), f"sst-tree-{PID}.png")
        with open(path, "wb") as out:
            out.write(png)
        print(f"screenshot of the tree page: {path}", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()

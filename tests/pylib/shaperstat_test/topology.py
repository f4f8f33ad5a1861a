"""Test namespaces and links, and the traffic-control shape that the
integration tests and the benchmark build on them.

    python3 -m shaperstat_test.topology tc-batch PAIRS [--filters]
    python3 -m shaperstat_test.topology commands DEV_A DEV_B

The first prints the shape of PAIRS veth pairs a<i>/b<i> as a `tc -batch`
file (with the benchmark's filters when asked), the second the shape of one
pair as lines "<end> <tc command>".
"""

import os
import shutil
import subprocess
import sys
import unittest

# The shape on one veth pair: an HTB tree with a pfifo under each leaf class
# on end "a", TBF and ingress on end "b". "{est}" is where a rate estimator
# goes on the objects that can carry one.
SHAPE = (
    ("a", "qdisc add dev {dev} root handle 1: {est}htb default 20"),
    ("a", "class add dev {dev} parent 1: classid 1:1 {est}htb rate 100mbit ceil 100mbit "
          "quantum 1514"),
    ("a", "class add dev {dev} parent 1:1 classid 1:10 htb rate 60mbit ceil 100mbit quantum 1514"),
    ("a", "class add dev {dev} parent 1:1 classid 1:20 htb rate 40mbit ceil 100mbit quantum 1514"),
    ("a", "qdisc add dev {dev} parent 1:10 handle 10: pfifo limit 100"),
    ("a", "qdisc add dev {dev} parent 1:20 handle 20: pfifo limit 100"),
    ("b", "qdisc add dev {dev} root handle 1: {est}tbf rate 50mbit burst 32kbit latency 50ms"),
    ("b", "qdisc add dev {dev} handle ffff: ingress"),
)
ESTIMATOR = "est 1sec 4sec "
# Filters the benchmark adds to the shape when asked: on "a", a u32 filter of
# the HTB root steering one address into class 1:10; on "b", an ingress u32
# filter with an action (a mirror to "a": the kernels of the build machines
# have no police action).
FILTERS = (
    ("a", "filter add dev {dev} parent 1: protocol ip prio 1 u32 match ip dst 198.18.0.1/32 "
          "flowid 1:10"),
    ("b", "filter add dev {dev} parent ffff: protocol all prio 1 u32 match u32 0 0 "
          "action mirred egress mirror dev {peer}"),
)


def shape_commands(dev_a, dev_b, estimator=False, filters=False):
    """(end, tc command) of the shape on the pair dev_a/dev_b, with the
    benchmark's filters when asked."""
    devices = {"a": dev_a, "b": dev_b}
    peers = {"a": dev_b, "b": dev_a}
    est = ESTIMATOR if estimator else ""
    lines = SHAPE + (FILTERS if filters else ())
    return [(end, command.format(dev=devices[end], peer=peers[end], est=est))
            for end, command in lines]


def run(args, check=True, timeout=30):
    """Runs a command; on failure raises with its output."""
    done = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if check and done.returncode != 0:
        raise RuntimeError(f"command failed ({done.returncode}): {' '.join(args)}\n"
                           f"{done.stdout}{done.stderr}")
    return done


def in_ns(ns, *args):
    """A command run inside the named network namespace ("default" is the
    one the process is in)."""
    if ns == "default":
        return list(args)
    return ["ip", "netns", "exec", ns, *args]


def tc(ns, *args):
    run(in_ns(ns, "tc", *args))


def require_namespaces():
    """Skips the calling test where namespaces, links and qdiscs cannot be
    made: without root or without iproute2."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root to make network namespaces and qdiscs")
    for tool in ("ip", "tc"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest(f"needs iproute2 ({tool} not found)")


class NamespaceUnavailable(RuntimeError):
    pass


class Namespaces:
    """Network namespaces made by one test; `remove` deletes exactly those."""

    def __init__(self):
        self.names = []

    def add(self, name):
        made = run(["ip", "netns", "add", name], check=False)
        if made.returncode != 0:
            raise NamespaceUnavailable(f"ip netns add {name}: {made.stderr.strip()}")
        self.names.append(name)
        # No IPv6 router solicitations or DAD that would move counters later.
        run(in_ns(name, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                  "net.ipv6.conf.default.disable_ipv6=1"), check=False)
        run(["ip", "-n", name, "link", "set", "lo", "up"])

    def remove(self):
        failures = []
        while self.names:
            name = self.names.pop()
            done = run(["ip", "netns", "del", name], check=False)
            if done.returncode != 0:
                failures.append(f"{name}: {done.stderr.strip()}")
        if failures:
            raise RuntimeError("could not remove namespaces: " + "; ".join(failures))


def namespaces_for(test_class, names):
    """Makes the named namespaces for a test class, removed when the class is
    done; skips the class where they cannot be made."""
    namespaces = Namespaces()
    test_class.addClassCleanup(namespaces.remove)
    try:
        for name in names:
            namespaces.add(name)
    except NamespaceUnavailable as error:
        raise unittest.SkipTest(f"cannot make network namespaces: {error}")
    return namespaces


def add_veth(ns_a, name_a, ns_b, name_b, queues=1):
    """A veth pair between two namespaces, both ends up."""
    extra = ["numtxqueues", str(queues), "numrxqueues", str(queues)] if queues > 1 else []
    run(["ip", "link", "add", name_a, "netns", ns_a, *extra,
         "type", "veth", "peer", "name", name_b, "netns", ns_b, *extra])
    for ns, name in ((ns_a, name_a), (ns_b, name_b)):
        run(["ip", "-n", ns, "link", "set", name, "up"])


def main(args):
    filters = args[2:] == ["--filters"]
    if len(args) in (2, 3) and args[0] == "tc-batch" and args[1].isdigit() and (
            len(args) == 2 or filters):
        for i in range(int(args[1])):
            for _, command in shape_commands(f"a{i}", f"b{i}", filters=filters):
                print(command)
    elif len(args) == 3 and args[0] == "commands":
        for end, command in shape_commands(args[1], args[2]):
            print(end, command)
    else:
        sys.exit("usage: python3 -m shaperstat_test.topology tc-batch PAIRS [--filters] | "
                 "commands DEV_A DEV_B")


if __name__ == "__main__":
    main(sys.argv[1:])

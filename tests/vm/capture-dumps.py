#!/usr/bin/env python3
"""Captures raw traffic-control netlink dumps in network namespaces.

    capture-dumps.py OUTDIR [NS[=NAME]...]

For each namespace NS given (by its name under /var/run/netns; "default" is
the one this process starts in), written under NAME (default: NS), or else
for each namespace named under /var/run/netns and for "default", writes:

  qdisc-<ns>.bin          reply to RTM_GETQDISC (zero tcmsg, flags 0x301)
  class-<ns>-<dev>.bin    reply to RTM_GETTCLASS for one link (tcm_ifindex =
                          the link, tcm_handle 0xFFFFFFFF), one per link except
                          loopback
  links-<ns>.json         the namespace's links, in kernel order:
                          [{"index": n, "name": s, "loopback": b}, ...]
  filter-<ns>-<dev>-<parent>.bin
                          reply to RTM_GETTFILTER for one parent of one link
                          (tcm_ifindex = the link, tcm_parent = PARENT, eight
                          hex digits: a qdisc's handle, or the hook ffff:fff2
                          or ffff:fff3), for every parent the qdisc dump shows
                          whose dump lists at least one filter
  filter-<ns>-<dev>-<parent>.json
                          `tc -s -d -j filter show dev DEV parent PARENT`,
                          read right after that dump
  filter-<ns>-<dev>-<parent>.txt
                          `tc -s -d -raw filter show dev DEV parent PARENT`
                          (the text: iproute2 6.1 writes a policer's rate,
                          bucket and mtu there only), read right after that

A .bin file holds the reply messages exactly as the kernel sent them: every
datagram of the dump concatenated, up to and including the NLMSG_DONE message.
"""

import json
import os
import subprocess
import sys

from shaperstat_test import netlink


def tc_filter_reading(options, dev, parent):
    """tc's filter list of one parent, run inside the current namespace."""
    command = ["tc", *options, "filter", "show", "dev", dev, "parent",
               netlink.format_classid(parent)]
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def capture_filters(outdir, name, qdisc_dump, names):
    for ifindex, parent in netlink.filter_parents(netlink.read_dump_bytes(qdisc_dump)):
        raw = netlink.dump_filters(ifindex, parent)
        if not any(t == netlink.RTM_NEWTFILTER for t, _ in netlink.messages(raw)):
            continue
        dev = names[ifindex]
        base = os.path.join(outdir, f"filter-{name}-{dev}-{parent:08x}")
        with open(base + ".bin", "wb") as out:
            out.write(raw)
        with open(base + ".json", "w") as out:
            out.write(tc_filter_reading(["-s", "-d", "-j"], dev, parent))
        with open(base + ".txt", "w") as out:
            out.write(tc_filter_reading(["-s", "-d", "-raw"], dev, parent))


def capture_namespace(outdir, ns, name):
    with netlink.inside(ns):
        qdisc_dump = netlink.dump_qdiscs()
        with open(os.path.join(outdir, f"qdisc-{name}.bin"), "wb") as out:
            out.write(qdisc_dump)
        listed = netlink.links()
        with open(os.path.join(outdir, f"links-{name}.json"), "w") as out:
            json.dump([{"index": i, "name": n, "loopback": lo} for i, n, lo in listed], out,
                      indent=1)
        for index, dev, loopback in listed:
            if loopback:
                continue
            with open(os.path.join(outdir, f"class-{name}-{dev}.bin"), "wb") as out:
                out.write(netlink.dump_classes(index))
        capture_filters(outdir, name, qdisc_dump, {i: n for i, n, _ in listed})


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: capture-dumps.py OUTDIR [NS[=NAME]...]")
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    chosen = [arg.partition("=") for arg in sys.argv[2:]]
    if not chosen:
        chosen = [(ns, "", "") for ns in netlink.named_namespaces() + ["default"]]
    for ns, _, name in chosen:
        capture_namespace(outdir, ns, name or ns)


if __name__ == "__main__":
    main()

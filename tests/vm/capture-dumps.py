#!/usr/bin/env python3
"""Captures raw traffic-control netlink dumps in every network namespace.

    capture-dumps.py OUTDIR

For each namespace named under /var/run/netns, and for the namespace this
process starts in ("default"), writes:

  qdisc-<ns>.bin          reply to RTM_GETQDISC (zero tcmsg, flags 0x301)
  class-<ns>-<dev>.bin    reply to RTM_GETTCLASS for one link (tcm_ifindex =
                          the link, tcm_handle 0xFFFFFFFF), one per link except
                          loopback
  links-<ns>.json         the namespace's links, in kernel order:
                          [{"index": n, "name": s, "loopback": b}, ...]

A .bin file holds the reply messages exactly as the kernel sent them: every
datagram of the dump concatenated, up to and including the NLMSG_DONE message.
"""

import json
import os
import sys

from shaperstat_test import netlink


def capture_namespace(outdir, ns):
    with netlink.inside(ns):
        with open(os.path.join(outdir, f"qdisc-{ns}.bin"), "wb") as out:
            out.write(netlink.dump_qdiscs())
        listed = netlink.links()
        with open(os.path.join(outdir, f"links-{ns}.json"), "w") as out:
            json.dump([{"index": i, "name": n, "loopback": lo} for i, n, lo in listed], out,
                      indent=1)
        for index, name, loopback in listed:
            if loopback:
                continue
            with open(os.path.join(outdir, f"class-{ns}-{name}.bin"), "wb") as out:
                out.write(netlink.dump_classes(index))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: capture-dumps.py OUTDIR")
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    for ns in netlink.named_namespaces() + ["default"]:
        capture_namespace(outdir, ns)


if __name__ == "__main__":
    main()

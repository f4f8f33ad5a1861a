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

import ctypes
import json
import os
import socket
import struct
import sys

NETNS_DIR = "/var/run/netns"
CLONE_NEWNET = 0x40000000

NLMSG_HEADER = struct.Struct("=IHHII")  # len, type, flags, seq, pid
NLMSG_ERROR = 2
NLMSG_DONE = 3
DUMP_REQUEST_FLAGS = 0x301  # NLM_F_REQUEST | NLM_F_DUMP

RTM_GETLINK = 18
RTM_GETQDISC = 38
RTM_GETTCLASS = 42
IFINFOMSG = struct.Struct("=BxHiII")  # family, type, index, flags, change
TCMSG = struct.Struct("=BxxxiIII")  # family, ifindex, handle, parent, info
IFLA_IFNAME = 3
IFF_LOOPBACK = 0x8

libc = ctypes.CDLL(None, use_errno=True)


def enter_namespace(fd):
    if libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"setns: {os.strerror(err)}")


def dump(msg_type, payload):
    """Sends one dump request; returns the raw reply bytes up to NLMSG_DONE."""
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE) as sock:
        sock.bind((0, 0))
        request = NLMSG_HEADER.pack(NLMSG_HEADER.size + len(payload), msg_type,
                                    DUMP_REQUEST_FLAGS, 1, 0) + payload
        sock.send(request)
        received = bytearray()
        while True:
            chunk = sock.recv(1 << 20)
            received += chunk
            for msg_type_seen, body in messages(chunk):
                if msg_type_seen == NLMSG_ERROR:
                    error = struct.unpack_from("=i", body)[0]
                    if error != 0:
                        raise OSError(-error, f"netlink dump {msg_type}: {os.strerror(-error)}")
                if msg_type_seen in (NLMSG_DONE, NLMSG_ERROR):
                    return bytes(received)


def messages(data):
    offset = 0
    while offset + NLMSG_HEADER.size <= len(data):
        length, msg_type, _, _, _ = NLMSG_HEADER.unpack_from(data, offset)
        if length < NLMSG_HEADER.size:
            break
        yield msg_type, data[offset + NLMSG_HEADER.size:offset + length]
        offset += (length + 3) & ~3


def attributes(data, offset):
    while offset + 4 <= len(data):
        length, attr_type = struct.unpack_from("=HH", data, offset)
        if length < 4:
            break
        yield attr_type & 0x3FFF, data[offset + 4:offset + length]
        offset += (length + 3) & ~3


def links():
    """The namespace's links as (index, name, is_loopback), in kernel order."""
    found = []
    for msg_type, body in messages(dump(RTM_GETLINK, IFINFOMSG.pack(0, 0, 0, 0, 0))):
        if msg_type != 16:  # RTM_NEWLINK
            continue
        _, _, index, flags, _ = IFINFOMSG.unpack_from(body)
        name = ""
        for attr_type, value in attributes(body, IFINFOMSG.size):
            if attr_type == IFLA_IFNAME:
                name = value.split(b"\0", 1)[0].decode()
        found.append((index, name, bool(flags & IFF_LOOPBACK)))
    return found


def capture_namespace(outdir, ns):
    with open(os.path.join(outdir, f"qdisc-{ns}.bin"), "wb") as out:
        out.write(dump(RTM_GETQDISC, TCMSG.pack(0, 0, 0, 0, 0)))
    listed = links()
    with open(os.path.join(outdir, f"links-{ns}.json"), "w") as out:
        json.dump([{"index": i, "name": n, "loopback": lo} for i, n, lo in listed], out, indent=1)
    for index, name, loopback in listed:
        if loopback:
            continue
        with open(os.path.join(outdir, f"class-{ns}-{name}.bin"), "wb") as out:
            out.write(dump(RTM_GETTCLASS, TCMSG.pack(0, index, 0xFFFFFFFF, 0, 0)))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: capture-dumps.py OUTDIR")
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    names = sorted(os.listdir(NETNS_DIR)) if os.path.isdir(NETNS_DIR) else []
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    try:
        for ns in names:
            fd = os.open(os.path.join(NETNS_DIR, ns), os.O_RDONLY)
            try:
                enter_namespace(fd)
            finally:
                os.close(fd)
            capture_namespace(outdir, ns)
        enter_namespace(own)
        capture_namespace(outdir, "default")
    finally:
        os.close(own)


if __name__ == "__main__":
    main()

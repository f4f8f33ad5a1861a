"""The kernel's own traffic-control dumps over rtnetlink: requests sent from
inside a network namespace, and readers of the raw replies.

A dump is a sequence of netlink messages as the kernel sent them: each a
16-byte struct nlmsghdr, then for RTM_NEWQDISC / RTM_NEWTCLASS /
RTM_NEWTFILTER a 20-byte struct tcmsg and route attributes, each message
padded to four bytes, ending with NLMSG_DONE.
"""

import contextlib
import ctypes
import os
import socket
import struct

NETNS_DIR = "/var/run/netns"
CLONE_NEWNET = 0x40000000

NLMSG_HEADER = struct.Struct("=IHHII")  # len, type, flags, seq, pid
TCMSG = struct.Struct("=BxxxiIII")  # family, ifindex, handle, parent, info
IFINFOMSG = struct.Struct("=BxHiII")  # family, type, index, flags, change
NLMSG_ERROR = 2
NLMSG_DONE = 3
DUMP_REQUEST_FLAGS = 0x301  # NLM_F_REQUEST | NLM_F_DUMP
RTM_NEWLINK = 16
RTM_GETLINK = 18
RTM_NEWQDISC = 36
RTM_GETQDISC = 38
RTM_NEWTCLASS = 40
RTM_GETTCLASS = 42
RTM_NEWTFILTER = 44
RTM_GETTFILTER = 46
IFLA_IFNAME = 3
IFF_LOOPBACK = 0x8

TCA_KIND = 1
TCA_OPTIONS = 2
TCA_STATS = 3
TCA_XSTATS = 4
TCA_STATS2 = 7
# Nested in TCA_STATS2:
TCA_STATS_BASIC = 1  # struct gnet_stats_basic: bytes u64, packets u32
TCA_STATS_RATE_EST = 2  # struct gnet_stats_rate_est: bps, pps
TCA_STATS_QUEUE = 3  # struct gnet_stats_queue: qlen, backlog, drops, requeues, overlimits
TCA_STATS_APP = 4  # the discipline's own statistics (cake: a nest, sent only here)
TCA_STATS_PKT64 = 8
# struct tc_stats: bytes u64, packets, drops, overlimits, bps, pps, qlen, backlog u32
TC_STATS = struct.Struct("=QIIIIIII")
TC_H_ROOT = 0xFFFFFFFF
TC_H_INGRESS_HOOK = 0xFFFFFFF2  # ffff:fff2, the ingress qdisc's and clsact's ingress hook
TC_H_EGRESS_HOOK = 0xFFFFFFF3  # ffff:fff3, clsact's egress hook

_libc = ctypes.CDLL(None, use_errno=True)


# ---------------------------------------------------------------- namespaces

def enter_namespace(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"setns: {os.strerror(err)}")


@contextlib.contextmanager
def inside(ns):
    """Runs the body in network namespace `ns` (by its name under
    /var/run/netns; "default" is the one the process is in), then returns.
    Sockets made there stay in that namespace."""
    if ns == "default":
        yield
        return
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    try:
        target = os.open(os.path.join(NETNS_DIR, ns), os.O_RDONLY)
        try:
            enter_namespace(target)
        finally:
            os.close(target)
        yield
    finally:
        enter_namespace(own)
        os.close(own)


def named_namespaces():
    return sorted(os.listdir(NETNS_DIR)) if os.path.isdir(NETNS_DIR) else []


# ---------------------------------------------------------------- messages

def messages(data):
    """(type, body) of each netlink message in `data`."""
    offset = 0
    while offset + NLMSG_HEADER.size <= len(data):
        length, msg_type, _, _, _ = NLMSG_HEADER.unpack_from(data, offset)
        if length < NLMSG_HEADER.size or offset + length > len(data):
            raise ValueError(f"bad netlink message length {length} at {offset}")
        yield msg_type, data[offset + NLMSG_HEADER.size:offset + length]
        offset += (length + 3) & ~3
    if offset < len(data):
        raise ValueError(f"{len(data) - offset} stray bytes after the last message")


def attributes(data, offset=0):
    """{type: payload} of the route attributes from `offset` on."""
    found = {}
    while offset + 4 <= len(data):
        length, attr_type = struct.unpack_from("=HH", data, offset)
        if length < 4:
            break
        found[attr_type & 0x3FFF] = data[offset + 4:offset + length]
        offset += (length + 3) & ~3
    return found


def dump(msg_type, payload):
    """Sends one dump request in the current namespace; returns the raw reply,
    every datagram up to and including NLMSG_DONE."""
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE) as sock:
        sock.bind((0, 0))
        sock.send(NLMSG_HEADER.pack(NLMSG_HEADER.size + len(payload), msg_type,
                                    DUMP_REQUEST_FLAGS, 1, 0) + payload)
        received = bytearray()
        while True:
            chunk = sock.recv(1 << 20)
            received += chunk
            for seen, body in messages(chunk):
                if seen == NLMSG_ERROR:
                    error = struct.unpack_from("=i", body)[0]
                    if error != 0:
                        raise OSError(-error, f"netlink dump {msg_type}: {os.strerror(-error)}")
                if seen in (NLMSG_DONE, NLMSG_ERROR):
                    return bytes(received)


def dump_qdiscs():
    return dump(RTM_GETQDISC, TCMSG.pack(0, 0, 0, 0, 0))


def dump_classes(ifindex):
    return dump(RTM_GETTCLASS, TCMSG.pack(0, ifindex, TC_H_ROOT, 0, 0))


def dump_filters(ifindex, parent):
    """The filters of every chain of one parent of a link: a qdisc's handle or
    a hook (TC_H_INGRESS_HOOK, TC_H_EGRESS_HOOK)."""
    return dump(RTM_GETTFILTER, TCMSG.pack(0, ifindex, 0, parent, 0))


def filter_parents(qdiscs):
    """(ifindex, parent) of every place a qdisc of the list (read_dump's
    objects) can hold filters, as the exporter asks for them: the handle of
    each qdisc that has one, the ingress hook of an ingress qdisc and both
    hooks of clsact."""
    parents = []
    for qdisc in qdiscs:
        if qdisc.kind == "ingress":
            hooks = [TC_H_INGRESS_HOOK]
        elif qdisc.kind == "clsact":
            hooks = [TC_H_INGRESS_HOOK, TC_H_EGRESS_HOOK]
        else:
            hooks = [qdisc.handle] if qdisc.handle else []
        parents += [(qdisc.ifindex, hook) for hook in hooks]
    return parents


def links():
    """The current namespace's links as (index, name, is_loopback), in kernel order."""
    found = []
    for msg_type, body in messages(dump(RTM_GETLINK, IFINFOMSG.pack(0, 0, 0, 0, 0))):
        if msg_type != RTM_NEWLINK:
            continue
        _, _, index, flags, _ = IFINFOMSG.unpack_from(body)
        name = attributes(body, IFINFOMSG.size).get(IFLA_IFNAME, b"")
        found.append((index, name.split(b"\0", 1)[0].decode(), bool(flags & IFF_LOOPBACK)))
    return found


# ---------------------------------------------------------------- tc objects

def format_classid(handle):
    """A handle as tc prints a class id: root, none, :1, 1:, 1:10."""
    major, minor = handle >> 16, handle & 0xFFFF
    if handle == TC_H_ROOT:
        return "root"
    if handle == 0:
        return "none"
    if major == 0:
        return f":{minor:x}"
    if minor == 0:
        return f"{major:x}:"
    return f"{major:x}:{minor:x}"


def format_qdisc_handle(handle):
    """A qdisc handle as tc prints it: only the major number, 0 included."""
    return f"{handle >> 16:x}:"


class TcObject:
    """One qdisc, class or filter of a dump."""

    def __init__(self, msg_type, body):
        _, self.ifindex, self.handle, self.parent, _ = TCMSG.unpack_from(body)
        attrs = attributes(body, TCMSG.size)
        self.is_qdisc = msg_type == RTM_NEWQDISC
        self.kind = attrs.get(TCA_KIND, b"").split(b"\0", 1)[0].decode()
        self.xstats = attrs.get(TCA_XSTATS)
        self.options = attributes(attrs.get(TCA_OPTIONS, b""))
        self.has_stats2 = TCA_STATS2 in attrs
        self.app = attributes(attrs[TCA_STATS2]).get(TCA_STATS_APP) if self.has_stats2 else None
        self.stats = counters(attrs)

    def handle_text(self):
        return format_qdisc_handle(self.handle) if self.is_qdisc else format_classid(self.handle)

    def parent_text(self):
        return format_classid(self.parent)


def counters(attrs):
    """The common counters as tc shows them: from TCA_STATS2 where present
    (packets from TCA_STATS_PKT64 when the kernel sends it), else from
    TCA_STATS; rates from TCA_STATS. None without either attribute."""
    found = {}
    if TCA_STATS in attrs and len(attrs[TCA_STATS]) >= TC_STATS.size:
        found.update(zip(("bytes", "packets", "drops", "overlimits", "bps", "pps", "qlen",
                          "backlog"), TC_STATS.unpack_from(attrs[TCA_STATS])))
    if TCA_STATS2 in attrs:
        nested = attributes(attrs[TCA_STATS2])
        if TCA_STATS_BASIC in nested:
            basic = struct.unpack_from("=QI", nested[TCA_STATS_BASIC])
            found.update(zip(("bytes", "packets"), basic))
        if TCA_STATS_PKT64 in nested:
            found["packets"] = struct.unpack_from("=Q", nested[TCA_STATS_PKT64])[0]
        if TCA_STATS_QUEUE in nested:
            found.update(zip(("qlen", "backlog", "drops", "requeues", "overlimits"),
                             struct.unpack_from("=IIIII", nested[TCA_STATS_QUEUE])))
        if TCA_STATS_RATE_EST in nested and TCA_STATS not in attrs:
            found.update(zip(("bps", "pps"), struct.unpack_from("=II", nested[TCA_STATS_RATE_EST])))
    if not found:
        return None
    for name in ("bytes", "packets", "drops", "overlimits", "bps", "pps", "qlen", "backlog",
                 "requeues"):
        found.setdefault(name, 0)
    return found


def read_dump(path):
    """The qdiscs, classes or filters of one dump file, in dump order."""
    with open(path, "rb") as f:
        return read_dump_bytes(f.read(), path)


def read_dump_bytes(data, name="dump"):
    """The qdiscs, classes or filters of a raw dump, in dump order."""
    objects = []
    done = False
    for msg_type, body in messages(data):
        if msg_type == NLMSG_DONE:
            done = True
        elif msg_type in (RTM_NEWQDISC, RTM_NEWTCLASS, RTM_NEWTFILTER):
            objects.append(TcObject(msg_type, body))
    if not done:
        raise ValueError(f"{name}: no NLMSG_DONE")
    return objects


def field(record, offset, fmt):
    """One little-endian field of an extended-statistics record; bytes past the
    payload read as zero (the kernel's record may be shorter than the newest
    layout)."""
    size = struct.calcsize("<" + fmt)
    chunk = bytes(record[offset:offset + size]).ljust(size, b"\0")
    return struct.unpack("<" + fmt, chunk)[0]

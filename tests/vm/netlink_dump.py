"""Reads the raw traffic-control dumps that capture-dumps.py writes.

A dump file is a sequence of netlink messages as the kernel sent them: each a
16-byte struct nlmsghdr, then for RTM_NEWQDISC / RTM_NEWTCLASS a 20-byte struct
tcmsg and route attributes, each message padded to four bytes, ending with
NLMSG_DONE.
"""

import struct

NLMSG_HEADER = struct.Struct("=IHHII")
TCMSG = struct.Struct("=BxxxiIII")
NLMSG_DONE = 3
RTM_NEWQDISC = 36
RTM_NEWTCLASS = 40

TCA_KIND = 1
TCA_STATS = 3
TCA_XSTATS = 4
TCA_STATS2 = 7
# Nested in TCA_STATS2:
TCA_STATS_BASIC = 1  # struct gnet_stats_basic: bytes u64, packets u32
TCA_STATS_RATE_EST = 2  # struct gnet_stats_rate_est: bps, pps
TCA_STATS_QUEUE = 3  # struct gnet_stats_queue: qlen, backlog, drops, requeues, overlimits
TCA_STATS_PKT64 = 8
# struct tc_stats: bytes u64, packets, drops, overlimits, bps, pps, qlen, backlog u32
TC_STATS = struct.Struct("=QIIIIIII")

TC_H_ROOT = 0xFFFFFFFF


def messages(data):
    offset = 0
    while offset + NLMSG_HEADER.size <= len(data):
        length, msg_type, _, _, _ = NLMSG_HEADER.unpack_from(data, offset)
        if length < NLMSG_HEADER.size or offset + length > len(data):
            raise ValueError(f"bad netlink message length {length} at {offset}")
        yield msg_type, data[offset + NLMSG_HEADER.size:offset + length]
        offset += (length + 3) & ~3
    if offset != len(data):
        raise ValueError(f"{len(data) - offset} stray bytes after the last message")


def attributes(data, offset=0):
    found = {}
    while offset + 4 <= len(data):
        length, attr_type = struct.unpack_from("=HH", data, offset)
        if length < 4:
            break
        found[attr_type & 0x3FFF] = data[offset + 4:offset + length]
        offset += (length + 3) & ~3
    return found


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
    """One qdisc or class of a dump."""

    def __init__(self, msg_type, body):
        _, self.ifindex, self.handle, self.parent, _ = TCMSG.unpack_from(body)
        attrs = attributes(body, TCMSG.size)
        self.is_qdisc = msg_type == RTM_NEWQDISC
        self.kind = attrs.get(TCA_KIND, b"").split(b"\0", 1)[0].decode()
        self.xstats = attrs.get(TCA_XSTATS)
        self.has_stats2 = TCA_STATS2 in attrs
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
    """The qdiscs or classes of one dump file, in dump order."""
    with open(path, "rb") as f:
        data = f.read()
    objects = []
    done = False
    for msg_type, body in messages(data):
        if msg_type == NLMSG_DONE:
            done = True
        elif msg_type in (RTM_NEWQDISC, RTM_NEWTCLASS):
            objects.append(TcObject(msg_type, body))
    if not done:
        raise ValueError(f"{path}: no NLMSG_DONE")
    return objects


def field(record, offset, fmt):
    """One little-endian field of an extended-statistics record; bytes past the
    payload read as zero (the kernel's record may be shorter than the newest
    layout)."""
    size = struct.calcsize("<" + fmt)
    chunk = bytes(record[offset:offset + size]).ljust(size, b"\0")
    return struct.unpack("<" + fmt, chunk)[0]

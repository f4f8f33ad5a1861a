"""A bounded burst of UDP datagrams through test links.

    python3 -m shaperstat_test.traffic COUNT SIZE SECONDS NS/ADDRESS[/PRIORITY]...

For each target, opens sockets inside network namespace NS ("default" is the
namespace this process is in) and sends COUNT datagrams of SIZE bytes to
ADDRESS, spread over four flows (source ports), half of them marked
ECN-capable so that disciplines with ECN enabled mark instead of dropping;
PRIORITY (e.g. 0x10020) sets the skb priority, which HTB maps to a class of
that id without a filter. Targets are served in turn, one datagram each, and
the rounds are spread evenly over about SECONDS (never slower than the
machine allows), so that every queue stays loaded long enough for its
controller to act. Sends that the kernel refuses (queue full, buffer full)
are counted and skipped; the burst never blocks.
"""

import socket
import sys
import time

from .netlink import inside

FLOWS = 4
PORT = 9  # discard
ECT0 = 0x02
SEND_BUFFER = 4 << 20
SO_SNDBUFFORCE = 32


class Target:
    def __init__(self, ns, address, priority=0):
        self.ns, self.address, self.priority = ns, address, priority

    @classmethod
    def parse(cls, text):
        ns, address, *priority = text.split("/")
        return cls(ns, address, int(priority[0], 0) if priority else 0)


def flow_sockets(target):
    sockets = []
    with inside(target.ns):
        for flow in range(FLOWS):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, SEND_BUFFER)
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, ECT0 if flow % 2 else 0)
            if target.priority:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_PRIORITY, target.priority)
            sock.setblocking(False)
            sock.connect((target.address, PORT))
            sockets.append(sock)
    return sockets


def send_burst(targets, count, size, seconds):
    """Sends the burst; returns how many sends the kernel refused."""
    flows = [flow_sockets(target) for target in targets]
    payload = bytes(size)
    refused = 0
    start = time.monotonic()
    try:
        for i in range(count):
            for sockets in flows:
                try:
                    sockets[i % FLOWS].send(payload)
                except OSError:
                    refused += 1
            ahead = start + (i + 1) * seconds / count - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
    finally:
        for sock in (s for sockets in flows for s in sockets):
            sock.close()
    return refused


def main(args):
    if len(args) < 4:
        sys.exit("usage: python3 -m shaperstat_test.traffic COUNT SIZE SECONDS "
                 "NS/ADDRESS[/PRIORITY]...")
    count, size, seconds = int(args[0]), int(args[1]), float(args[2])
    targets = [Target.parse(text) for text in args[3:]]
    start = time.monotonic()
    refused = send_burst(targets, count, size, seconds)
    print(f"traffic: {count} x {len(targets)} datagrams of {size} bytes in "
          f"{time.monotonic() - start:.1f} s, {refused} refused")


if __name__ == "__main__":
    main(sys.argv[1:])

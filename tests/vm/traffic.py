#!/usr/bin/env python3
"""Sends a bounded burst of UDP datagrams through the test links.

    traffic.py COUNT SIZE SECONDS NS/ADDRESS...

For each target, opens sockets inside network namespace NS ("default" is the
namespace this process starts in) and sends COUNT datagrams of SIZE bytes to
ADDRESS, spread over four flows (source ports), half of them marked ECN-capable
so that disciplines with ECN enabled mark instead of dropping. Targets are
served in turn, one datagram each, and the rounds are spread evenly over about
SECONDS (never slower than the machine allows), so that every queue stays
loaded long enough for its controller to act. Sends that the kernel refuses
(queue full, buffer full) are counted and skipped; the burst never blocks.
"""

import ctypes
import os
import socket
import sys
import time

NETNS_DIR = "/var/run/netns"
CLONE_NEWNET = 0x40000000
FLOWS = 4
PORT = 9  # discard
ECT0 = 0x02
SEND_BUFFER = 4 << 20

libc = ctypes.CDLL(None, use_errno=True)


def enter_namespace(fd):
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


def enter_named_namespace(name):
    fd = os.open(os.path.join(NETNS_DIR, name), os.O_RDONLY)
    try:
        enter_namespace(fd)
    finally:
        os.close(fd)


def flow_sockets(address):
    sockets = []
    for flow in range(FLOWS):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, 32, SEND_BUFFER)  # SO_SNDBUFFORCE
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, ECT0 if flow % 2 else 0)
        sock.setblocking(False)
        sock.connect((address, PORT))
        sockets.append(sock)
    return sockets


def main():
    if len(sys.argv) < 5:
        sys.exit("usage: traffic.py COUNT SIZE SECONDS NS/ADDRESS...")
    count, size, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    targets = []
    for target in sys.argv[4:]:
        ns, address = target.split("/", 1)
        if ns == "default":
            enter_namespace(own)
        else:
            enter_named_namespace(ns)
        targets.append(flow_sockets(address))
    enter_namespace(own)
    os.close(own)

    payload = bytes(size)
    refused = 0
    start = time.monotonic()
    for i in range(count):
        for sockets in targets:
            try:
                sockets[i % FLOWS].send(payload)
            except OSError:
                refused += 1
        ahead = start + (i + 1) * seconds / count - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
    for sockets in targets:
        for sock in sockets:
            sock.close()
    print(f"traffic: {count} x {len(targets)} datagrams of {size} bytes in "
          f"{time.monotonic() - start:.1f} s, {refused} refused")


if __name__ == "__main__":
    main()

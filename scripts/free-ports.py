#!/usr/bin/env python3
"""free-ports.py [N]: prints N (default 1) distinct loopback ports, each free for
both TCP and UDP, on one line.

They are picked below the kernel's ephemeral range: a port taken from that range
and let go may be handed to any outgoing connection before the service that is
meant to listen on it starts (the whole test suite makes many)."""
import random
import socket
import sys


def ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    high = ephemeral_low() - 1
    low = min(20000, high - 1000)
    picked = []
    for port in random.sample(range(low, high + 1), high + 1 - low):
        if len(picked) == count:
            break
        if free(port):
            picked.append(port)
    if len(picked) < count:
        sys.exit("no free ports")
    print(" ".join(map(str, picked)))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""free-ports.py [N]: prints N (default 1) distinct loopback ports, each free for
both TCP and UDP, on one line.

Dealt as testsupport's FreeServicePorts deals them (testsupport/src/FreePort.cpp):
in turn from one counter that every test process shares, from 10000 to 17999,
where neither the system's own port choice (the ephemeral range) nor the voice
tests' port scans (20000 and up) take one before the service binds it."""
import fcntl
import os
import random
import socket
import sys

LOW, HIGH = 10000, 18000
COUNTER = "/tmp/ombrix-test-ports-%d" % os.getuid()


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
    fd = os.open(COUNTER, os.O_RDWR | os.O_CREAT, 0o600)
    with os.fdopen(fd, "r+") as counter:
        fcntl.flock(counter, fcntl.LOCK_EX)
        try:
            port = int(counter.read().strip() or 0)
        except ValueError:
            port = 0
        if not LOW <= port < HIGH:
            port = random.randrange(LOW, HIGH)
        picked = []
        for _ in range(HIGH - LOW):
            if len(picked) == count:
                break
            if port >= HIGH:
                port = LOW
            if free(port):
                picked.append(port)
            port += 1
        counter.seek(0)
        counter.truncate()
        counter.write("%d\n" % port)
    if len(picked) < count:
        sys.exit("no free ports")
    print(" ".join(map(str, picked)))


if __name__ == "__main__":
    main()

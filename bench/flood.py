#!/usr/bin/env python3
"""Keeps COUNT connections that never send a byte open to a server, from the source addresses given
(comma-separated, taken in turn), opening a new one whenever one is closed or refused, for SECONDS.

  flood.py PORT COUNT SOURCES SECONDS

Prints "ready" once COUNT connections were opened the first time, and at the end "opened N" (all
the connections opened, reopenings included).
"""
import select
import socket
import sys
import time


def main():
    port, count, sources, seconds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].split(","), float(sys.argv[4])
    live = {}
    opened = 0
    turn = 0
    poller = select.poll()

    def open_one():
        nonlocal opened, turn
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((sources[turn % len(sources)], 0))
        turn += 1
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            return
        live[s.fileno()] = s
        poller.register(s, select.POLLIN)
        opened += 1

    for _ in range(count):
        open_one()
    print("ready", flush=True)
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        for fd, _ in poller.poll(100):
            s = live.pop(fd, None)
            if s is None:
                continue
            poller.unregister(fd)
            s.close()
        while len(live) < count and time.monotonic() - t0 < seconds:
            before = len(live)
            open_one()
            if len(live) == before:
                break
    print("opened %d" % opened, flush=True)


main()

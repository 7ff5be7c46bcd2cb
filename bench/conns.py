#!/usr/bin/env python3
"""Opens many TCP connections to a server and holds them, as the load benchmarks need.

  conns.py idle   PORT COUNT                 connect and send nothing
  conns.py stall  PORT COUNT SOURCES PATH    send a request head announcing a body that never comes,
                                             from the source addresses given (comma-separated,
                                             taken in turn)

Prints "ready" once every connection is open, then "closed N SECONDS" each time the count of
connections the server has closed grows, and "end N" (connections still open) when every
connection is closed, LIMIT seconds (environment, default 120) have passed or, for idle ones,
standard input closes.
"""
import os
import select
import socket
import sys
import time


def main():
    mode, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    sources = sys.argv[4].split(",") if mode == "stall" else ["127.0.0.1"]
    path = sys.argv[5] if mode == "stall" else "/"
    limit = float(os.environ.get("LIMIT", "120"))
    socks = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((sources[i % len(sources)], 0))
        s.connect(("127.0.0.1", port))
        if mode == "stall":
            s.sendall(("PUT %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" % path).encode())
        socks.append(s)
    t0 = time.monotonic()
    print("ready", flush=True)
    open_ = {s.fileno(): s for s in socks}
    poller = select.poll()
    for s in socks:
        poller.register(s, select.POLLIN)
    if mode == "idle":  # the stalled ones end on their own, or at the limit
        poller.register(sys.stdin, select.POLLIN)
    closed = 0
    while time.monotonic() - t0 < limit:
        events = poller.poll(500)
        stop = False
        for fd, _ in events:
            if fd == sys.stdin.fileno():
                stop = True
                continue
            s = open_.get(fd)
            if s is None:
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                poller.unregister(fd)
                del open_[fd]
                s.close()
                closed += 1
                print("closed %d %.1f" % (closed, time.monotonic() - t0), flush=True)
        if stop or not open_:
            break
    print("end %d" % len(open_), flush=True)


main()

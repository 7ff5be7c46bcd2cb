#!/usr/bin/env python3
"""Readers of a download that take one byte a second: PER connections from each of the source
addresses given (comma-separated), each asking for PATH, for SECONDS.

  slowreaders.py PORT PER SOURCES PATH SECONDS

Prints "ready" once every request is sent, and at the end "cut N" (connections the server ended).
"""
import socket
import sys
import time


def main():
    port, per, sources, path, seconds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].split(","), sys.argv[4], float(sys.argv[5])
    socks = []
    for src in sources:
        for _ in range(per):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            s.bind((src, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode())
            s.setblocking(False)
            socks.append(s)
    print("ready", flush=True)
    t0 = time.monotonic()
    cut = set()
    while time.monotonic() - t0 < seconds:
        for s in socks:
            if s in cut:
                continue
            try:
                if s.recv(1) == b"":
                    cut.add(s)
            except BlockingIOError:
                pass
            except OSError:
                cut.add(s)
        time.sleep(1)
    print("cut %d" % len(cut), flush=True)


main()

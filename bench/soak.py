#!/usr/bin/env python3
"""Many phones at once against a running Kivo, for a while: the load of a classroom.

  soak.py HOST KEY DATA PID SECONDS PHONES SHARED SHARED_NAME

Each phone (a thread with a source address of its own, 192.0.2.11 and up, which the caller put on
lo) polls "/api/list" once a second, as the page does, and between polls does one thing after
another, chosen at random: uploads a file of 1 to 50 MiB in 8 MiB chunks and checks that the saved
file holds exactly the bytes sent (then removes it, so the disk stays as it was); starts an upload
and gives it up, half of the time by dropping the connection in the middle of a chunk, always
ending with "/api/abort"; downloads a random range of the shared file (SHARED on disk, SHARED_NAME
in the list) and compares it with the file; or posts and reads the clipboard. Kivo's resident
memory, threads and open files are sampled every few seconds.

Prints one line per kind of request (done, errors by cause), the samples, and a last line
"soak: ok" or "soak: FAILED ..."; exits 1 on any error or when memory or open files grew: the
last quarter of the samples must average within 10 % of the first quarter.
"""
import collections
import hashlib
import http.client
import json
import os
import random
import socket
import struct
import sys
import threading
import time

MIB = 1 << 20
CHUNK = 8 * MIB


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.done = collections.Counter()
        self.errors = collections.defaultdict(collections.Counter)
        self.bytes = collections.Counter()

    def ok(self, kind, n=0):
        with self.lock:
            self.done[kind] += 1
            self.bytes[kind] += n

    def fail(self, kind, why):
        with self.lock:
            self.errors[kind][why] += 1


class Phone:
    def __init__(self, n, args, tally, stop):
        self.n, self.args, self.tally, self.stop = n, args, tally, stop
        self.src = "192.0.2.%d" % (11 + n)
        self.rng = random.Random(n)
        self.base = self.rng.randbytes(MIB)
        self.conn = None

    def connect(self):
        c = http.client.HTTPConnection(self.args["host"], 8765, timeout=60, source_address=(self.src, 0))
        c.connect()
        c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return c

    def request(self, method, path, body=None, headers=None):
        """One request on the phone's kept connection; a fresh connection when it was closed."""
        sep = "&" if "?" in path else "?"
        path = path + sep + "k=" + self.args["key"]
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = self.connect()
            try:
                self.conn.request(method, path, body=body, headers=headers or {})
                r = self.conn.getresponse()
                data = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return r.status, data, r
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError) as e:
                # a kept connection the server closed while idle: say so only when a fresh one fails
                self.conn.close()
                self.conn = None
                if attempt == 1:
                    raise
        raise RuntimeError("unreachable")

    def block(self, seed, k):
        return struct.pack("<QQ", seed, k) + self.base[16:]

    def content(self, seed, off, n):
        first, last = off // MIB, (off + n - 1) // MIB
        data = b"".join(self.block(seed, k) for k in range(first, last + 1))
        return data[off - first * MIB: off - first * MIB + n]

    def upload(self):
        size = self.rng.randint(1, 50) * MIB - self.rng.randint(0, 4096)
        seed = self.rng.getrandbits(63)
        name = "soak-%d-%d.bin" % (self.n, seed)
        st, body, _ = self.request("POST", "/api/init?name=%s&size=%d" % (name, size))
        if st != 200:
            return self.tally.fail("upload", "init %d" % st)
        uid = json.loads(body)["id"]
        h = hashlib.sha256()
        for off in range(0, size, CHUNK):
            data = self.content(seed, off, min(CHUNK, size - off))
            h.update(data)
            st, body, _ = self.request("PUT", "/api/chunk?id=%s&off=%d" % (uid, off), body=data)
            if st != 200:
                self.request("POST", "/api/abort?id=" + uid)
                return self.tally.fail("upload", "chunk %d" % st)
        st, body, _ = self.request("POST", "/api/done?id=" + uid)
        if st != 200:
            return self.tally.fail("upload", "done %d" % st)
        saved = os.path.join(self.args["data"], json.loads(body)["name"])
        g = hashlib.sha256()
        with open(saved, "rb") as f:
            while True:
                b = f.read(4 * MIB)
                if not b:
                    break
                g.update(b)
        os.remove(saved)
        if g.digest() != h.digest():
            return self.tally.fail("upload", "saved bytes differ")
        self.tally.ok("upload", size)

    def aborted(self):
        size = self.rng.randint(1, 50) * MIB
        st, body, _ = self.request("POST", "/api/init?name=soak-abort-%d.bin&size=%d" % (self.n, size))
        if st != 200:
            return self.tally.fail("abort", "init %d" % st)
        uid = json.loads(body)["id"]
        seed = self.rng.getrandbits(63)
        if size > CHUNK:
            st, _, _ = self.request("PUT", "/api/chunk?id=%s&off=0" % uid, body=self.content(seed, 0, CHUNK))
            if st != 200:
                return self.tally.fail("abort", "chunk %d" % st)
        if self.rng.random() < 0.5:
            # the phone leaves in the middle of a chunk: half a body, then the connection goes
            s = socket.create_connection((self.args["host"], 8765), timeout=30, source_address=(self.src, 0))
            n = min(CHUNK, size)
            s.sendall(("PUT /api/chunk?id=%s&off=0&k=%s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                       % (uid, self.args["key"], n)).encode())
            s.sendall(self.content(seed, 0, n // 2))
            s.close()
        st, _, _ = self.request("POST", "/api/abort?id=" + uid)
        if st != 200:
            return self.tally.fail("abort", "abort %d" % st)
        self.tally.ok("abort")

    def download(self):
        size = self.args["shared_size"]
        start = self.rng.randrange(size)
        n = min(size - start, self.rng.randint(1, 64) * MIB)
        if self.conn is None:
            self.conn = self.connect()
        self.conn.request("GET", "/f/%s?k=%s" % (self.args["shared_name"], self.args["key"]),
                          headers={"Range": "bytes=%d-%d" % (start, start + n - 1)})
        r = self.conn.getresponse()
        if r.status != 206:
            r.read()
            return self.tally.fail("download", "status %d" % r.status)
        # compared piece by piece: fifty phones must not hold their ranges whole
        got = 0
        with open(self.args["shared"], "rb") as f:
            f.seek(start)
            while True:
                piece = r.read(MIB)
                if not piece:
                    break
                if piece != f.read(len(piece)):
                    self.conn.close()
                    self.conn = None
                    return self.tally.fail("download", "bytes differ")
                got += len(piece)
        if got != n:
            return self.tally.fail("download", "%d bytes of %d" % (got, n))
        self.tally.ok("download", n)

    def clip(self):
        text = "soak %d %d" % (self.n, self.rng.getrandbits(32))
        st, _, _ = self.request("POST", "/api/clip", body=text.encode())
        if st != 200:
            return self.tally.fail("clipboard", "post %d" % st)
        st, body, _ = self.request("GET", "/api/clip")
        if st != 200 or "text" not in json.loads(body):
            return self.tally.fail("clipboard", "get %d" % st)
        self.tally.ok("clipboard")

    def poll(self):
        st, body, _ = self.request("GET", "/api/list")
        if st != 200:
            return self.tally.fail("list", "status %d" % st)
        rows = json.loads(body)
        if not any(r.get("name") == self.args["shared_name"] for r in rows):
            return self.tally.fail("list", "shared file missing")
        self.tally.ok("list", len(body))

    def run(self):
        time.sleep(self.rng.random())  # not all at once
        next_poll = time.monotonic()
        work = [(self.upload, 40), (self.aborted, 10), (self.download, 35), (self.clip, 15)]
        while not self.stop.is_set():
            try:
                if time.monotonic() >= next_poll:
                    next_poll = time.monotonic() + 1
                    self.poll()
                    continue
                fn = self.rng.choices([w[0] for w in work], [w[1] for w in work])[0]
                fn()
            except Exception as e:  # noqa: BLE001 - every failure is counted by its kind
                kind = "connection"
                self.tally.fail(kind, type(e).__name__)
                if self.conn:
                    self.conn.close()
                self.conn = None
                time.sleep(0.2)


def sample(pid):
    with open("/proc/%d/status" % pid) as f:
        st = dict(line.split(":", 1) for line in f if ":" in line)
    rss = int(st["VmRSS"].split()[0])
    threads = int(st["Threads"])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return rss, threads, fds


def main():
    host, key, data, pid, secs, phones, shared, shared_name = sys.argv[1:9]
    pid, secs, phones = int(pid), float(secs), int(phones)
    args = {"host": host, "key": key, "data": data, "shared": shared, "shared_name": shared_name,
            "shared_size": os.path.getsize(shared)}
    tally, stop = Tally(), threading.Event()
    threads = [threading.Thread(target=Phone(i, args, tally, stop).run, daemon=True) for i in range(phones)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    samples = []
    every = max(2.0, secs / 40)
    while time.monotonic() - t0 < secs:
        samples.append((time.monotonic() - t0,) + sample(pid))
        time.sleep(min(every, max(0.0, secs - (time.monotonic() - t0))))
    stop.set()
    for t in threads:
        t.join(120)
    elapsed = time.monotonic() - t0
    after = (elapsed,) + sample(pid)
    print("soak: %d phones for %.0f s" % (phones, elapsed))
    print("%-10s %8s %12s  %s" % ("kind", "done", "MB", "errors by cause"))
    errors = 0
    for kind in ("list", "upload", "abort", "download", "clipboard", "connection"):
        errs = tally.errors.get(kind, {})
        errors += sum(errs.values())
        print("%-10s %8d %12.0f  %s" % (kind, tally.done[kind], tally.bytes[kind] / 1e6,
                                        ", ".join("%s: %d" % kv for kv in sorted(errs.items())) or "0"))
    print("%8s %10s %8s %6s" % ("second", "RSS (KiB)", "threads", "fds"))
    for s in samples:
        print("%8.0f %10d %8d %6d" % s)
    print("%8.0f %10d %8d %6d  (the phones gone)" % after)
    # the first tenth is the phones arriving
    steady = [s for s in samples if s[0] >= elapsed / 10] or samples
    q = max(1, len(steady) // 4)
    first, last = steady[:q], steady[-q:]
    avg = lambda rows, i: sum(r[i] for r in rows) / len(rows)  # noqa: E731
    growth = {name: avg(last, i) / max(1, avg(first, i)) for name, i in (("RSS", 1), ("fds", 3))}
    print("last quarter vs first: RSS %.2fx, fds %.2fx (goal: within 1.10x)" % (growth["RSS"], growth["fds"]))
    print("errors: %d" % errors)
    problems = []
    if errors:
        problems.append("%d errors" % errors)
    if tally.done["upload"] == 0 or tally.done["download"] == 0:
        problems.append("no upload or no download completed")
    problems += ["%s grew %.2fx" % kv for kv in growth.items() if kv[1] > 1.10]
    print("soak: ok" if not problems else "soak: FAILED " + "; ".join(problems))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()

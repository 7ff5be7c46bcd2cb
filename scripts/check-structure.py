#!/usr/bin/env python3
"""Checks the shape of src/ from its #include lines: the layers, the platform seam and the stores.

- No include cycle runs through start-up or the route table, and none spans more than three
  modules (a header and its source are one module).
- No portable file (neither _linux nor _windows) includes a POSIX, Win32 or GTK header or holds
  a platform #ifdef.
- No header hands out a store's lock or table.
Exits 1 with the reasons when any of these fails.
"""
import os
import re
import sys

src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
files = sorted(f for f in os.listdir(src) if f.endswith((".h", ".cpp")))
problems = []

def module(name):
    return name.rsplit(".", 1)[0]

def platform_file(name):
    return module(name).endswith(("_linux", "_windows"))

local = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
system = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.M)
os_headers = re.compile(
    r'^(unistd\.h|fcntl\.h|dirent\.h|poll\.h|signal\.h|pwd\.h|netdb\.h|ifaddrs\.h|execinfo\.h|dlfcn\.h|'
    r'spawn\.h|strings\.h|termios\.h|sys/.*|arpa/.*|netinet/.*|net/.*|linux/.*|'
    r'windows\.h|winsock2\.h|ws2tcpip\.h|shellapi\.h|shlobj\.h|winhttp\.h|bcrypt\.h|iphlpapi\.h|'
    r'gtk/.*|gdk/.*|glib\.h|glib/.*|gio/.*|webkit2/.*|X11/.*|openssl/.*|curl/.*|magic\.h)$')
platform_ifdef = re.compile(r'^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b(_WIN32|_WIN64|__linux__|__unix__|__APPLE__|WIN32)\b', re.M)

graph = {}
for f in files:
    text = open(os.path.join(src, f), encoding="utf-8").read()
    m = module(f)
    graph.setdefault(m, set())
    for inc in local.findall(text):
        if os.path.exists(os.path.join(src, inc)) and module(inc) != m:
            graph[m].add(module(inc))
    if not platform_file(f):
        for inc in system.findall(text):
            if os_headers.match(inc):
                problems.append(f"{f}: portable file includes <{inc}>")
        if platform_ifdef.search(text):
            problems.append(f"{f}: platform #if in a portable file")
    if f.endswith(".h"):
        for line in text.splitlines():
            if re.search(r'\bstd::(recursive_|shared_)?mutex\s*&', line) and not line.strip().startswith("//"):
                problems.append(f"{f}: hands out a lock: {line.strip()}")
            if re.match(r'^\s*extern\s+std::(recursive_|shared_)?mutex\b', line):
                problems.append(f"{f}: exports a lock: {line.strip()}")
            if re.search(r'^\s*std::(map|unordered_map|vector|set)<.*>&\s*\w+Locked\s*\(', line):
                problems.append(f"{f}: hands out a table: {line.strip()}")

# Tarjan's strongly connected components over the module graph.
index, low, stack, on, sccs, counter = {}, {}, [], set(), [], [0]
sys.setrecursionlimit(10000)
def visit(v):
    index[v] = low[v] = counter[0]
    counter[0] += 1
    stack.append(v)
    on.add(v)
    for w in graph.get(v, ()):
        if w not in index:
            visit(w)
            low[v] = min(low[v], low[w])
        elif w in on:
            low[v] = min(low[v], index[w])
    if low[v] == index[v]:
        comp = []
        while True:
            w = stack.pop()
            on.discard(w)
            comp.append(w)
            if w == v:
                break
        sccs.append(sorted(comp))
for v in sorted(graph):
    if v not in index:
        visit(v)

for comp in sccs:
    if len(comp) < 2:
        continue
    if {"startup", "routes"} & set(comp):
        problems.append("include cycle through start-up or routes: " + " ".join(comp))
    elif len(comp) > 3:
        problems.append(f"include cycle of {len(comp)} modules: " + " ".join(comp))

for m in ("startup", "routes"):
    users = sorted(k for k, deps in graph.items() if m in deps and k not in ("kivo", "startup"))
    if users:
        problems.append(f"{m} is included by {', '.join(users)}")

if problems:
    print("\n".join(problems))
    sys.exit(1)
cycles = [c for c in sccs if len(c) > 1]
print(f"{len(graph)} modules; largest include cycle: {max((len(c) for c in cycles), default=0)} modules; "
      "no OS header in portable files; no store lock or table handed out")

#!/usr/bin/env python3
"""Checks the shape of src/ from its files and #include lines.

- src/ holds the layer folders below and a few loose files. A file includes headers by their path
  from src/ ("http/server.h"), and only of its own folder or one below it, so no two folders can
  include each other through any chain.
- The platform seam: a portable file (neither NAME_linux/NAME_windows nor in a linux/ or windows/
  folder) includes no POSIX, Win32 or GTK header, holds no platform #ifdef, and includes nothing
  of one system's side.
- Handlers ("void handleX(request&, response&)") are declared and defined in api/ only; the route
  table maps paths to them and writes no answer of its own.
- No header hands out a store's lock or table; no include cycle inside a folder spans more than
  three modules; no source file is over 600 lines.
- Paths reach std::filesystem and file streams only through fsPath() (platform/fspath.h), the one
  conversion that reads UTF-8 on every system.
Exits 1 with the reasons when any of these fails.
"""
import os
import re
import sys

# Top to bottom: a file may include headers of its own folder and of the folders after it.
LAYERS = [
    ("window", "the window plug-in, outside the core"),
    ("program", "the entry point, start-up and the route table"),
    ("tools", "the release and icon tools"),
    ("api", "handlers, by route family"),
    ("stores", "every shared table, each owning its lock"),
    ("http", "the server, admission, replies, bodies, ranges, content types"),
    ("desktop", "the hooks the core keeps for the window"),
    ("base", "log, clock, resets, globals, JSON files, names"),
    ("platform", "the operating system's twins and the text forms it speaks"),
]
RANK = {name: i for i, (name, _) in enumerate(LAYERS)}
LOOSE_MAX = 4
MAX_LINES = 600

src = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src"))
problems = []

loose = []
for entry in sorted(os.listdir(src)):
    if os.path.isdir(os.path.join(src, entry)):
        if entry not in RANK:
            problems.append(f"{entry}/: not a layer folder ({', '.join(RANK)})")
    else:
        loose.append(entry)
if len(loose) > LOOSE_MAX:
    problems.append(f"{len(loose)} loose files in src/ (at most {LOOSE_MAX}): {' '.join(loose)}")

files = []
for dirpath, _, names in os.walk(src):
    for n in names:
        if n.endswith((".h", ".cpp")):
            files.append(os.path.relpath(os.path.join(dirpath, n), src).replace(os.sep, "/"))
files.sort()
# headers made by the build, included by their name alone
generated = {"version.h"}


def layer(path):
    return path.split("/")[0] if "/" in path else None


def module(path):
    return path.rsplit(".", 1)[0]


def platform_file(path):
    parts = path.split("/")
    return module(parts[-1]).endswith(("_linux", "_windows")) or "linux" in parts[:-1] or "windows" in parts[:-1]


local = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
system = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.M)
os_headers = re.compile(
    r'^(unistd\.h|fcntl\.h|dirent\.h|poll\.h|signal\.h|pwd\.h|netdb\.h|ifaddrs\.h|execinfo\.h|dlfcn\.h|'
    r'spawn\.h|strings\.h|termios\.h|sys/.*|arpa/.*|netinet/.*|net/.*|linux/.*|'
    r'windows\.h|winsock2\.h|ws2tcpip\.h|shellapi\.h|shlobj\.h|winhttp\.h|bcrypt\.h|iphlpapi\.h|'
    r'gtk/.*|gdk/.*|glib\.h|glib/.*|gio/.*|webkit2/.*|X11/.*|openssl/.*|curl/.*|magic\.h)$')
platform_ifdef = re.compile(r'^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b(_WIN32|_WIN64|__linux__|__unix__|__APPLE__|WIN32)\b', re.M)
handler_decl = re.compile(r'^\s*(?:static\s+)?void\s+(handle\w*)\s*\(\s*(?:const\s+)?request\s*&\s*\w*\s*,\s*response\s*&', re.M)
answer_call = re.compile(r'\b(writeBody|writeJSON|writeError|sendFile|serveFile)\s*\(')

graph = {}
for f in files:
    text = open(os.path.join(src, f), encoding="utf-8").read()
    lines = text.count("\n") + (0 if text.endswith("\n") else 1)
    if lines > MAX_LINES:
        problems.append(f"{f}: {lines} lines (at most {MAX_LINES})")
    here = layer(f)
    m = module(f)
    graph.setdefault(m, set())
    for inc in local.findall(text):
        if inc in generated:
            continue
        if not os.path.exists(os.path.join(src, inc)):
            problems.append(f"{f}: includes \"{inc}\", which is no path from src/")
            continue
        there = layer(inc)
        if here and there and RANK[there] < RANK[here]:
            problems.append(f"{f}: includes {inc}, of {there}/, a layer above {here}/")
        if not platform_file(f) and platform_file(inc):
            problems.append(f"{f}: portable file includes {inc}, of one system's side")
        if module(inc) != m and layer(inc) == here:
            graph[m].add(module(inc))
    if not platform_file(f):
        for inc in system.findall(text):
            if os_headers.match(inc):
                problems.append(f"{f}: portable file includes <{inc}>")
        if platform_ifdef.search(text):
            problems.append(f"{f}: platform #if in a portable file")
    if here != "api":
        for name in handler_decl.findall(text):
            problems.append(f"{f}: handler {name} outside api/")
    if f.startswith("program/routes"):
        for call in answer_call.findall(text):
            problems.append(f"{f}: the route table answers by itself ({call}); a handler in api/ should")
    if f.endswith(".h"):
        for line in text.splitlines():
            if re.search(r'\bstd::(recursive_|shared_)?mutex\s*&', line) and not line.strip().startswith("//"):
                problems.append(f"{f}: hands out a lock: {line.strip()}")
            if re.match(r'^\s*extern\s+std::(recursive_|shared_)?mutex\b', line):
                problems.append(f"{f}: exports a lock: {line.strip()}")
            if re.search(r'^\s*std::(map|unordered_map|vector|set)<.*>&\s*\w+Locked\s*\(', line):
                problems.append(f"{f}: hands out a table: {line.strip()}")

# Paths reach the system only through platform/fspath (fsPath): a std::filesystem::path made from a
# std::string is read in the narrow code page on Windows, which loses every letter outside it. A
# call of std::filesystem, a path variable made, or a file stream opened, must start from fsPath(),
# from another path (a variable declared as one, or what a std::filesystem call gave back).
fs_use = re.compile(r'\b((?:std::filesystem|fs)::\w+|std::[io]?fstream)\s*(\w+\s*)?\(')
fs_assign = re.compile(r'\b(?:std::filesystem|fs)::path\s+(\w+)\s*=\s*([^;]*);')
fs_var = re.compile(r'\b(?:std::filesystem|fs)::path\s*&?\s*(\w+)\b')
fs_types_without_paths = {"file_time_type", "perms", "file_type", "copy_options", "directory_options",
                          "perm_options", "space_info", "file_status", "filesystem_error"}


def first_argument(text, at):
    depth, i = 0, at
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif c == "," and depth == 0:
            break
        i += 1
    return text[at:i].strip()


def from_a_path(arg, path_vars):
    if not arg or arg.startswith(("fsPath(", "fs::", "std::filesystem::")):
        return True
    first = re.match(r'[A-Za-z_]\w*', arg)
    return bool(first) and first.group(0) in path_vars


for f in files:
    if f.startswith(("platform/fspath", "tools/")):
        continue
    with open(os.path.join(src, f), encoding="utf-8") as fh:
        text = fh.read()
    code = re.sub(r'//[^\n]*', "", text)
    path_vars = set(fs_var.findall(code))
    for m in fs_use.finditer(code):
        if m.group(1).split("::")[-1] in fs_types_without_paths:
            continue
        arg = first_argument(code, m.end())
        if not from_a_path(arg, path_vars):
            problems.append(f"{f}: {m.group(0)}{arg}...: a path made from text outside fsPath() (platform/fspath.h)")
    for name, value in fs_assign.findall(code):
        if not from_a_path(value.strip(), path_vars - {name}):
            problems.append(f"{f}: path {name} = {value.strip()}: made from text outside fsPath() (platform/fspath.h)")
    if not platform_file(f) and re.search(r'\bfopen\s*\(', code):
        problems.append(f"{f}: fopen in a portable file: open files through the platform twins or fsPath()")

# Tarjan's strongly connected components over the module graph of each folder.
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
    if len(comp) > 3:
        problems.append(f"include cycle of {len(comp)} modules: " + " ".join(comp))

if problems:
    print("\n".join(problems))
    sys.exit(1)
cycles = [c for c in sccs if len(c) > 1]
print(f"{len(files)} files in {len(LAYERS)} layers ({' > '.join(RANK)}), each including only its own "
      f"and lower layers; largest include cycle inside a folder: {max((len(c) for c in cycles), default=0)} "
      f"modules; no OS header in portable files; handlers only in api/; no store lock or table handed "
      f"out; no file over {MAX_LINES} lines")

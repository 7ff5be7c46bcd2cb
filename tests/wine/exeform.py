#!/usr/bin/env python3
"""What Windows reads from kivo.exe before it runs a line of it: the subsystem (objdump -p) and the
application manifest (resource type 24, id 1), read from the built file's resource directory.
    exeform.py KIVO.EXE OBJDUMP VERSION
"""
import re
import struct
import subprocess
import sys

exe, objdump, version = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []

headers = subprocess.run([objdump, "-p", exe], capture_output=True, text=True, check=True).stdout
subsystem = re.search(r"^Subsystem\s+(\S+)\s*(.*)$", headers, re.M)
if not subsystem or int(subsystem.group(1), 16) != 2:
    failures.append("subsystem is %s, not 2 (Windows GUI)" % (subsystem.group(0) if subsystem else "missing"))


def manifest(data):
    """The bytes of resource 24/1 (its first language), or None."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    dirs = opt + (112 if magic == 0x20B else 96)
    rsrc_rva, _ = struct.unpack_from("<II", data, dirs + 2 * 8)
    table = opt + opt_size
    spans = []
    for i in range(sections):
        at = table + 40 * i
        vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, at + 8)
        spans.append((va, max(vsize, rawsize), rawptr))

    def offset(rva):
        for va, size, raw in spans:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError("RVA %#x outside every section" % rva)

    base = offset(rsrc_rva)

    def entry(directory, want):
        named, ids = struct.unpack_from("<HH", data, directory + 12)
        for k in range(named + ids):
            ident, target = struct.unpack_from("<II", data, directory + 16 + 8 * k)
            if want is None or (not ident & 0x80000000 and ident == want):
                return target
        return None

    level = base
    for want in (24, 1):  # type, then name: each a subdirectory
        target = entry(level, want)
        if target is None or not target & 0x80000000:
            return None
        level = base + (target & 0x7FFFFFFF)
    # the language level: its first entry is the data entry
    target = entry(level, None)
    if target is None or target & 0x80000000:
        return None
    rva, size = struct.unpack_from("<II", data, base + target)
    at = offset(rva)
    return data[at:at + size]


with open(exe, "rb") as f:
    data = f.read()
text = manifest(data)
# the version record (VS_FIXEDFILEINFO after its signature) carries the one version of the build
major, minor, patch = (int(x) for x in version.split(".")[:3])
fixed = data.find(struct.pack("<I", 0xFEEF04BD))
if fixed < 0:
    failures.append("no version record")
else:
    ms, ls = struct.unpack_from("<II", data, fixed + 8)
    if (ms, ls) != (major << 16 | minor, patch << 16):
        failures.append("the version record says %d.%d.%d, not %s" % (ms >> 16, ms & 0xFFFF, ls >> 16, version))
if text is None:
    failures.append("no manifest resource (type 24, id 1)")
else:
    text = text.decode("utf-8")
    wanted = {
        "PerMonitorV2 DPI awareness": r"<dpiAwareness[^>]*>\s*PerMonitorV2\s*</dpiAwareness>",
        "per-monitor dpiAware for older systems": r"<dpiAware[^>]*>\s*true/pm\s*</dpiAware>",
        "long paths": r"<longPathAware[^>]*>\s*true\s*</longPathAware>",
        "UTF-8 code page": r"<activeCodePage[^>]*>\s*UTF-8\s*</activeCodePage>",
        "Common Controls 6": r'name="Microsoft\.Windows\.Common-Controls"\s+version="6\.0\.0\.0"',
        "Windows 10/11": r'<supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"',
        "no elevation": r'requestedExecutionLevel level="asInvoker"',
    }
    for what, pattern in wanted.items():
        if not re.search(pattern, text):
            failures.append("the manifest lacks %s" % what)

for f in failures:
    print("FAIL:", f)
if failures:
    sys.exit(1)
print("kivo.exe: Windows GUI subsystem, manifest with", text.count("\n") + 1, "lines as required")

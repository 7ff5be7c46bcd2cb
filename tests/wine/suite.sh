#!/bin/sh
# Runs one of the Linux build's test programs against kivo.exe (through kivo-wine.sh, named by
# KIVO_BINARY), then makes sure no kivo.exe it started is left running in the tests' Wine prefix:
# a test that killed the pid it started must have ended the Windows program with it.
#   suite.sh PROGRAM ARG...
set -u
. "$(dirname "$0")/wait.sh"
prog=$1
if [ ! -x "$prog" ]; then
  echo "missing: $prog, a program of the Linux build these tests run against kivo.exe." >&2
  echo "Build the Linux side first (make build, or: cmake --build build --target kivo program_e2e_test api_discovery_test)," >&2
  echo "or point -DKIVO_HOST_BUILD at the folder that holds it." >&2
  exit 1
fi
"$@"
rc=$?

# Wine names the Windows program first in its command line (the programs kivo.exe starts name it
# later, as an argument); its environment carries the prefix.
left=
for p in /proc/[0-9]*; do
  { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=${WINEPREFIX:-}" || continue
  { tr '\0' '\n' <"$p/cmdline"; } 2>/dev/null | head -n 1 | grep -qi 'kivo\.exe$' || continue
  left="$left ${p#/proc/}"
done
if [ -n "$left" ]; then
  echo "FAIL: kivo.exe still runs after the tests (pids$left):" >&2
  for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline" >&2; echo >&2; done
  kill -9 $left 2>/dev/null
  exit 1
fi
# The Wine server can keep a killed program's socket, and so the port, alive: say so here, where
# it happened, rather than in the next suite that cannot start.
port_free() { ! ss -ltn 2>/dev/null | grep -q ':8765 '; }
wait_until 10 port_free && exit $rc
echo "FAIL: port 8765 is still held after the tests:" >&2
ss -ltnp >&2
exit 1

#!/bin/sh
# Runs one of the Linux build's test programs against kivo.exe (through kivo-wine.sh, named by
# KIVO_BINARY), with a Wine server of the suites' own prefix (server.sh) that is ended afterwards;
# then makes sure no kivo.exe it started is left running and the port is free again.
#   suite.sh PROGRAM ARG...
set -u
. "$(dirname "$0")/wait.sh"
. "$(dirname "$0")/server.sh"
prog=$1
if [ ! -x "$prog" ]; then
  echo "missing: $prog, a program of the Linux build these tests run against kivo.exe." >&2
  echo "Build the Linux side first (make build, or: cmake --build build --target kivo program_e2e_test api_discovery_test)," >&2
  echo "or point -DKIVO_HOST_BUILD at the folder that holds it." >&2
  exit 1
fi
start_wine_server || { echo "FAIL: no Wine server for $WINEPREFIX" >&2; exit 1; }
"$@"
rc=$?

# a test that killed the pid it started must have ended the Windows program with it
left=$(kivo_pids | tr '\n' ' ')
if [ -n "$left" ]; then
  echo "FAIL: kivo.exe still runs after the tests (pids $left):" >&2
  for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline" >&2; echo >&2; done
  kill -9 $left 2>/dev/null
  end_wine_server
  exit 1
fi
# whatever socket the server kept for a killed program goes with it
end_wine_server
wait_until 10 port_free && exit $rc
echo "FAIL: port 8765 is still held after the tests:" >&2
ss -ltnp >&2
exit 1

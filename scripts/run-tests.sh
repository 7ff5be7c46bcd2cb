#!/usr/bin/env bash
# Runs every test through CTest inside a private network namespace, so that nothing the program
# sends (its discovery beacon included) can leave this machine. A second address on lo lets tests
# connect as a phone would: from an address that is not loopback.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."

inner='ip link set lo up && ip addr add 192.0.2.10/24 dev lo && exec ctest --test-dir "$0" --output-on-failure --no-tests=error -j "$(nproc)"'

# A Windows build's tests run under Wine. Wine's server creates the programs' sockets, so it must
# live inside the namespace: one is started there for the tests' prefix (any left from before is
# ended first), kept running so that each test starts in a fraction of a second, and ended after.
wine=$(sed -n 's/^KIVO_WINE:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null)
if [ -n "$wine" ] && [ -x "$wine" ]; then
  # Wine makes file names in the caller's character set: names outside ASCII need a UTF-8 locale
  case "$(locale charmap 2>/dev/null)" in UTF-8) ;; *) export LC_ALL=C.UTF-8 ;; esac
  prefix="$(cd "$build" && pwd)/wine-test"
  server="$(dirname "$wine")/wineserver"
  inner='ip link set lo up && ip addr add 192.0.2.10/24 dev lo &&
    export WINEPREFIX="$1" WINEDEBUG=-all && mkdir -p "$1" && { "$2" -k 2>/dev/null; "$2" -w; "$2" -p && "$3" wineboot -i >/dev/null 2>&1; } &&
    ctest --test-dir "$0" --output-on-failure --no-tests=error -j "$(nproc)"; rc=$?; "$2" -k; exit $rc'
  set -- "$prefix" "$server" "$wine"
else
  set --
fi

if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c "$inner" "$build" "$@"
elif unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net -- sh -c "$inner" "$build" "$@"
else
  # Never outside one: the program's beacon broadcasts to every interface of the machine.
  echo "run-tests: cannot make a private network namespace here (unshare --net failed, as root and as" >&2
  echo "run-tests: a user namespace); the tests start the program, which must never reach the real network" >&2
  exit 1
fi

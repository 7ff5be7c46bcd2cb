#!/usr/bin/env bash
# Runs every test through CTest inside a private network namespace, so that nothing the program
# sends (its discovery beacon included) can leave this machine. A second address on lo lets tests
# connect as a phone would: from an address that is not loopback.
set -uo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."

inner='ip link set lo up && ip addr add 192.0.2.10/24 dev lo && exec ctest --test-dir "$0" --output-on-failure --no-tests=error -j "$(nproc)"'

if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c "$inner" "$build"
elif unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net -- sh -c "$inner" "$build"
else
  echo "run-tests: cannot make a private network namespace here; running the tests without one" >&2
  echo "run-tests: tests that need a phone address are skipped" >&2
  exec ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)"
fi

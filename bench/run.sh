#!/usr/bin/env bash
# Runs every benchmark in bench/, one after the other so that none disturbs another's figures:
# each script with its own defaults, then each program built from a bench/*_bench.cpp (in a private
# network namespace, as everything that runs the program's code). A failing benchmark does not stop
# the others; the exit status tells whether any failed.
#   bash bench/run.sh [build-dir]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

failed=()
for script in bench/*.sh; do
  [ "$script" = bench/run.sh ] && continue
  [ "$script" = bench/lib.sh ] && continue
  echo "== $script"
  bash "$script" "$build" || failed+=("$script")
  echo
done

for src in bench/*_bench.cpp; do
  [ -e "$src" ] || continue
  prog="$build/$(basename "$src" .cpp)"
  echo "== $prog"
  if [ "$(id -u)" = 0 ]; then
    unshare --net -- sh -c 'ip link set lo up && exec "$0"' "$prog" || failed+=("$prog")
  else
    unshare --user --map-root-user --net -- sh -c 'ip link set lo up && exec "$0"' "$prog" || failed+=("$prog")
  fi
  echo
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "bench: failed: ${failed[*]}" >&2
  exit 1
fi

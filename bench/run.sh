#!/usr/bin/env bash
# Runs every benchmark in bench/, one after the other so that none disturbs another's figures:
# each script with its own defaults, then each program built from a bench/*_bench.cpp (in a private
# network namespace, as everything that runs the program's code). A failing benchmark does not stop
# the others; the exit status tells whether any failed. At the end, one summary: the line each
# benchmark wrote to $KIVO_BENCH_SUMMARY ("what|kivo|reference|ratio"), each a ratio against its
# reference measured in the same run.
#   bash bench/run.sh [build-dir]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

failed=()
KIVO_BENCH_SUMMARY=$(mktemp)
export KIVO_BENCH_SUMMARY
trap 'rm -f "$KIVO_BENCH_SUMMARY"' EXIT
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

echo "== summary (each against its reference in the same run; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
if [ -s "$KIVO_BENCH_SUMMARY" ]; then
  awk -F'|' '{ printf "%-40s %-28s %-40s %s\n", $1, $2, $3, $4 }' "$KIVO_BENCH_SUMMARY"
else
  echo "(no benchmark wrote a summary line)"
fi

if [ "${#failed[@]}" -gt 0 ]; then
  echo "bench: failed: ${failed[*]}" >&2
  exit 1
fi

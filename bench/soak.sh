#!/usr/bin/env bash
# Fifty phones at once for a while (bench/soak.py): uploads of 1 to 50 MiB checked byte for byte,
# uploads given up (some by dropping the connection mid-chunk), ranged downloads of a shared file
# checked against it, list polls once a second and the clipboard, each phone from an address of
# its own; Kivo's memory, threads and open files sampled over time. Errors are counted by kind of
# request and cause. The default run is short; give 600 seconds for the ten-minute soak.
# Runs in a private network namespace: everything stays on lo.
#   bash bench/soak.sh [build-dir] [seconds] [phones]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-60}
phones=${3:-50}
export LC_ALL=C

. bench/lib.sh
need_tools curl python3
need_built "$build" kivo
need_whole seconds "$secs" 10 3600
need_whole phones "$phones" 1 200
enter_netns --addr 192.0.2.10 "$0" "$build" "$secs" "$phones"
for i in $(seq 11 $((10 + phones))); do ip addr add "192.0.2.$i/32" dev lo; done

work=$(mktemp -d)
trap 'stop_kivo 2>/dev/null; kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/elsewhere/Album"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/elsewhere/film.bin"
for i in $(seq 1 50); do printf 'photo %s\n' "$i" >"$work/elsewhere/Album/$i.jpg"; done
for i in $(seq 1 500); do printf 'photo %s\n' "$i" >"$work/data/IMG_$i.jpg"; done

KIVO_DIR="$work/data" XDG_DATA_HOME="$work/xdg" BROWSER=true DISPLAY= WAYLAND_DISPLAY= \
  "$build/kivo" "$work/elsewhere/film.bin" "$work/elsewhere/Album" >/dev/null 2>&1 &
kivo_pid=$!
for _ in $(seq 200); do curl -s -o /dev/null 127.0.0.1:8765/ping 2>/dev/null && break; sleep 0.05; done
kivo_key=$(cat "$work/data/.kivo_key")

set +e
out=$(python3 bench/soak.py 192.0.2.10 "$kivo_key" "$work/data" "$kivo_pid" "$secs" "$phones" \
  "$work/elsewhere/film.bin" film.bin)
rc=$?
set -e
echo "$out"
if [ -n "${KIVO_BENCH_SUMMARY:-}" ]; then
  errs=$(awk '/^errors:/ {print $2}' <<<"$out")
  grow=$(awk '/^last quarter vs first:/ {print $6, $8}' <<<"$out" | tr -d ',')
  echo "soak, $phones phones, ${secs}s|${errs:-?} errors; RSS, fds ${grow:-?}|goal 0 errors, <= 1.10x|$(tail -1 <<<"$out")" \
    >>"$KIVO_BENCH_SUMMARY"
fi
exit "$rc"

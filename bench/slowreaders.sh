#!/usr/bin/env bash
# 640 readers of a 1 GiB download that take one byte a second (64 from each of 10 addresses),
# against two builds: how many of the laptop's pings and of another phone's pings and 1 MiB
# downloads are answered meanwhile, and the slowest of them. Probes every 0.5 s, each given 5 s.
# Runs in a private network namespace: everything stays on lo.
#   bash bench/slowreaders.sh [build-dir] [reference-build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ref=${2:-}
seconds=${3:-20}
. bench/lib.sh
need_tools curl python3
enter_netns "$0" "$build" "$ref" "$seconds"
ulimit -n 65536 2>/dev/null || true

work_folder
client_addresses 10
truncate -s 1G "$work/big.bin"

# the slowest of the times (s) on standard input, in ms
slowest() { awk 'BEGIN { m = 0 } { v = $1 * 1000; if (v > m) m = v } END { printf "%d", m }'; }

printf '%-20s %-16s %-16s %-16s %s\n' build "laptop pings" "phone pings" "phone 1 MiB" "slowest, ms (laptop / ping / 1 MiB)"
for b in "$build" $ref; do
  rm -rf "$work/data"
  start_kivo "$b/kivo" "$work/data"
  curl -s -o /dev/null -X POST --data-binary "[\"$work/big.bin\"]" "http://127.0.0.1:8765/api/share?k=$kivo_key"
  python3 bench/slowreaders.py 8765 64 "$list" "/f/big.bin?k=$kivo_key" "$seconds" > "$work/out" &
  readers=$!
  for _ in $(seq 300); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.1; done
  : > "$work/l"; : > "$work/p"; : > "$work/m"
  n=0
  while kill -0 "$readers" 2>/dev/null; do
    curl -s -m 5 -o /dev/null -w '%{http_code} %{time_total}\n' http://127.0.0.1:8765/ping >> "$work/l" || echo "0 5" >> "$work/l"
    curl -s -m 5 --interface "$phone" -o /dev/null -w '%{http_code} %{time_total}\n' http://127.0.0.1:8765/ping \
      >> "$work/p" || echo "0 5" >> "$work/p"
    curl -s -m 5 --interface "$phone" -r 0-1048575 -o /dev/null -w '%{http_code} %{time_total}\n' \
      "http://127.0.0.1:8765/f/big.bin?k=$kivo_key" >> "$work/m" || echo "0 5" >> "$work/m"
    n=$((n + 1))
    sleep 0.5
  done
  wait "$readers" || true
  stop_kivo
  ok() { awk -v want="$2" '$1 == want' "$1" | wc -l; }
  printf '%-20s %-16s %-16s %-16s %s / %s / %s   (%s)\n' "$b" "$(ok "$work/l" 200)/$n" "$(ok "$work/p" 200)/$n" \
    "$(ok "$work/m" 206)/$n" "$(awk '$1 == 200 { print $2 }' "$work/l" | slowest)" \
    "$(awk '$1 == 200 { print $2 }' "$work/p" | slowest)" "$(awk '$1 == 206 { print $2 }' "$work/m" | slowest)" \
    "$(grep cut "$work/out")"
done

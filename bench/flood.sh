#!/usr/bin/env bash
# A flood of connections without the key that fill the connection cap and are reopened as they
# close (64 from each of 130 addresses: 8320, more than the 8192 the cap allows), against two
# builds: how many of the laptop's requests (from loopback) and of another phone's (from an
# address of its own) are answered meanwhile, and the slowest of them. Probes every 0.2 s, each
# given 5 s.
# Runs in a private network namespace: everything stays on lo.
#   bash bench/flood.sh [build-dir] [reference-build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ref=${2:-}
seconds=${3:-15}
. bench/lib.sh
need_tools curl python3
enter_netns "$0" "$build" "$ref" "$seconds"
ulimit -n 65536 2>/dev/null || true

work_folder
client_addresses 130

printf '%-34s %-22s %-22s %s\n' build "laptop answered" "phone answered" "slowest answer, ms (laptop / phone)"
for b in "$build" $ref; do
  rm -rf "$work/data"
  start_kivo "$b/kivo" "$work/data"
  python3 bench/flood.py 8765 8320 "$list" "$seconds" > "$work/out" &
  flooder=$!
  for _ in $(seq 300); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.1; done
  lok=0 pok=0 n=0 lslow=0 pslow=0
  while kill -0 "$flooder" 2>/dev/null; do
    read -r lc lt < <(curl -s -m 5 -o /dev/null -w '%{http_code} %{time_total}\n' http://127.0.0.1:8765/ping || true)
    read -r pc pt < <(curl -s -m 5 --interface "$phone" -o /dev/null -w '%{http_code} %{time_total}\n' \
      http://127.0.0.1:8765/ping || true)
    n=$((n + 1))
    [ "${lc:-0}" = 200 ] && lok=$((lok + 1)) && lslow=$(awk -v a="$lslow" -v b="$lt" 'BEGIN { b *= 1000; print (b > a ? int(b) : a) }')
    [ "${pc:-0}" = 200 ] && pok=$((pok + 1)) && pslow=$(awk -v a="$pslow" -v b="$pt" 'BEGIN { b *= 1000; print (b > a ? int(b) : a) }')
    sleep 0.2
  done
  wait "$flooder" || true
  stop_kivo
  printf '%-34s %-22s %-22s %s / %s   (%s)\n' "$b" "$lok/$n" "$pok/$n" "$lslow" "$pslow" "$(grep opened "$work/out")"
done

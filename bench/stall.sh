#!/usr/bin/env bash
# 500 connections that send a request head announcing a 1000-byte body and then stall, from one
# address and from many: whether Kivo keeps answering a normal request meanwhile, and when it
# closes the stalled connections (goal: all within the stall limit plus 5 s). Two kinds: the
# request refused for want of the key (it must not wait for its body at all), and an upload
# chunk with the key, whose handler reads the body until it stops moving. One address gets
# only its per-address share; the rest are answered 503 at once.
# Runs in a private network namespace: everything stays on lo.
#   bash bench/stall.sh [build-dir] [rounds] [kinds] [stall-seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-3}
kinds=${3:-"refused chunk"}
stall=${4:-60}
. bench/lib.sh
need_tools curl python3
enter_netns "$0" "$build" "$rounds" "$kinds" "$stall"
ulimit -n 65536 2>/dev/null || true

work=$(mktemp -d)
trap 'stop_kivo 2>/dev/null; rm -rf "$work"' EXIT
one=192.0.2.20
many=()
for i in $(seq 21 70); do many+=("192.0.2.$i"); done
for a in "$one" "${many[@]}"; do ip addr add "$a/24" dev lo 2>/dev/null || true; done
manyList=$(IFS=,; echo "${many[*]}")

printf '%-8s %-6s %-6s %-10s %-16s %-12s %s\n' kind from round closed "last close, s" "still open" "slowest request meanwhile, ms"
for kind in $kinds; do
  for from in one many; do
    for round in $(seq "$rounds"); do
      rm -rf "$work/data"
      start_kivo "$build/kivo" "$work/data"
      url="http://127.0.0.1:8765/api/info?k=$kivo_key"
      path="/api/chunk?id=none&off=0"
      if [ "$kind" = chunk ]; then
        id=$(curl -s -X POST "http://127.0.0.1:8765/api/init?k=$kivo_key&name=s.bin&size=1000000" |
          python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
        path="/api/chunk?k=$kivo_key&id=$id&off=0"
      fi
      src=$one; [ "$from" = many ] && src=$manyList
      LIMIT=$((stall + 15)) python3 bench/conns.py stall 8765 500 "$src" "$path" > "$work/out" &
      client=$!
      for _ in $(seq 100); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.1; done
      slowest=0
      # a normal request every half second while the stalled connections are held
      while kill -0 "$client" 2>/dev/null; do
        ms=$(curl -s -m 10 -o /dev/null -w '%{time_total}' "$url" | awk '{ printf "%.0f", $1 * 1000 }')
        [ "$ms" -gt "$slowest" ] && slowest=$ms
        sleep 0.5
      done
      closed=$(awk '$1 == "closed" { n = $2; t = $3 } END { print n + 0 }' "$work/out")
      last=$(awk '$1 == "closed" { t = $3 } END { print t + 0 }' "$work/out")
      left=$(awk '$1 == "end" { print $2 }' "$work/out")
      stop_kivo
      printf '%-8s %-6s %-6s %-10s %-16s %-12s %s\n' "$kind" "$from" "$round" "$closed/500" "$last" "$left" "$slowest"
    done
  done
done

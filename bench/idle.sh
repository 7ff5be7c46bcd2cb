#!/usr/bin/env bash
# 5,000 connections held open and idle: Kivo's resident memory growth and thread count with them
# held, and the time a normal request takes meanwhile; min / median / max of the rounds. With
# KIVO_BASE=other-build/kivo the older build is measured in the same run. Runs in a private
# network namespace: everything stays on lo.
#   bash bench/idle.sh [build-dir] [connections] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${2:-5000}
rounds=${3:-3}
. bench/lib.sh
need_tools curl python3
enter_netns "$0" "$build" "$count" "$rounds"
ulimit -n 65536 2>/dev/null || true

work=$(mktemp -d)
trap 'stop_kivo 2>/dev/null; rm -rf "$work"' EXIT

status() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

declare -A grow threads reqms
for round in $(seq "$rounds"); do
  for entry in $(kivo_builds "$build"); do
    name=${entry%%=*}
    rm -rf "$work/data"
    start_kivo "${entry#*=}" "$work/data"
    url="http://127.0.0.1:8765/api/info?k=$kivo_key"
    curl -s -o /dev/null "$url"
    sleep 0.5
    rss0=$(status "$kivo_pid" VmRSS)
    coproc HOLD { LIMIT=60 python3 bench/conns.py idle 8765 "$count"; }
    read -r line <&"${HOLD[0]}"
    [ "$line" = ready ] || { echo "bench: the client could not open $count connections" >&2; exit 1; }
    sleep 2  # the server takes every one of them in
    rss1=$(status "$kivo_pid" VmRSS)
    thr=$(status "$kivo_pid" Threads)
    ms=$(curl -s -o /dev/null -w '%{time_total}' "$url" | awk '{ printf "%.1f", $1 * 1000 }')
    exec {HOLD[1]}>&-
    wait "$HOLD_PID" 2>/dev/null || true
    stop_kivo
    grow[$name]+="$(( (rss1 - rss0) / 1024 )) "
    threads[$name]+="$thr "
    reqms[$name]+="$ms "
  done
done

echo "$count idle connections held, min / median / max of $rounds rounds"
printf '%-8s %-26s %-22s %s\n' server "RSS growth MiB" threads "a request meanwhile, ms"
for entry in $(kivo_builds "$build"); do
  name=${entry%%=*}
  printf '%-8s %-26s %-22s %s\n' "$name" "$(printf '%s\n' ${grow[$name]} | mmm)" \
    "$(printf '%s\n' ${threads[$name]} | mmm)" "$(printf '%s\n' ${reqms[$name]} | mmm)"
done

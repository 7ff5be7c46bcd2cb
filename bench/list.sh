#!/usr/bin/env bash
# Latency of "/api/list" under wrk -c16 with 5,000 files and 20 folders (50 files each) in the data
# folder: the laptop's view (asked from 127.0.0.1) and a phone's (asked from 192.0.2.10, the test
# phone address on lo); and on one connection, the cost of one answer. Runs in a private network
# namespace: everything stays on lo.
#   bash bench/list.sh [build-dir] [seconds] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-10}
rounds=${3:-3}
export LC_ALL=C

if [ "${KIVO_BENCH_INNER:-}" != 1 ]; then
  for tool in wrk curl; do command -v $tool >/dev/null || { echo "bench: needs $tool (make deps)" >&2; exit 2; }; done
  [ -x "$build/kivo" ] || { echo "bench: no $build/kivo (cmake --build $build --target kivo)" >&2; exit 2; }
  case "$secs" in '' | *[!0-9]* | 0) echo "bench: seconds must be a whole number from 1" >&2; exit 2 ;; esac
  case "$rounds" in '' | *[!0-9]* | 0) echo "bench: rounds must be a whole number from 1" >&2; exit 2 ;; esac
  [ "$secs" -le 60 ] && [ "$rounds" -le 10 ] || { echo "bench: at most 60 seconds and 10 rounds" >&2; exit 2; }
  export KIVO_BENCH_INNER=1
  inner='ip link set lo up && ip addr add 192.0.2.10/24 dev lo && exec bash "$0" "$@"'
  if [ "$(id -u)" = 0 ]; then
    exec unshare --net -- sh -c "$inner" "$0" "$build" "$secs" "$rounds"
  fi
  exec unshare --user --map-root-user --net -- sh -c "$inner" "$0" "$build" "$secs" "$rounds"
fi

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

data="$work/data"
mkdir -p "$data"
for i in $(seq -w 1 5000); do printf 'photo %s\n' "$i" > "$data/IMG_$i.jpg"; done
for f in $(seq -w 1 20); do
  mkdir -p "$data/Album $f/day 1" "$data/Album $f/day 2"
  for i in $(seq -w 1 25); do
    printf 'a%s\n' "$i" > "$data/Album $f/day 1/$i.jpg"
    printf 'b%s\n' "$i" > "$data/Album $f/day 2/$i.jpg"
  done
done

KIVO_DIR="$data" BROWSER=true "$build/kivo" >/dev/null 2>&1 &
kivo=$!
for _ in $(seq 100); do curl -s -o /dev/null 127.0.0.1:8765/ping 2>/dev/null && break; sleep 0.05; done
key=$(cat "$data/.kivo_key")

for host in 127.0.0.1 192.0.2.10; do
  rows=$(curl -sf --max-time 10 "http://$host:8765/api/list?k=$key" | grep -o '"name":' | wc -l)
  [ "$rows" = 5020 ] || { echo "bench: the list from $host has $rows rows, not 5020" >&2; exit 1; }
done

# wrk's latency figures in milliseconds: "median p99 requests/s", on $2 connections
measure() {
  local out threads=2
  [ "$2" = 1 ] && threads=1
  out=$(wrk -t$threads -c"$2" -d"${secs}s" --latency "$1")
  if grep -q -E 'Non-2xx|Socket errors' <<<"$out"; then
    echo "bench: wrk saw failures on $1:" >&2
    grep -E 'Non-2xx|Socket errors' <<<"$out" >&2
    return 1
  fi
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /s$/) return v * 1000
      return v + 0
    }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Requests\/sec/ { rps = $2 }
    END { printf "%.2f %.2f %.0f\n", p50, p99, rps }' <<<"$out"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A res
for r in $(seq "$rounds"); do
  res[laptop.$r]=$(measure "http://127.0.0.1:8765/api/list?k=$key" 16) || exit 1
  res[phone.$r]=$(measure "http://192.0.2.10:8765/api/list?k=$key" 16) || exit 1
  # one connection: the time of one answer, without waiting behind others
  res[single.$r]=$(measure "http://127.0.0.1:8765/api/list?k=$key" 1) || exit 1
done
mem=$(awk '/VmHWM/ {print $2}' "/proc/$kivo/status")

echo "/api/list with 5,020 rows (5,000 files, 20 folders of 50 files), wrk -d${secs}s; median of $rounds rounds"
printf '%-26s %12s %10s %12s   %s\n' "view" "median (ms)" "p99 (ms)" "requests/s" "p99 of each round"
for view in laptop phone single; do
  case $view in
    laptop) label="laptop, -c16" ;;
    phone) label="phone (192.0.2.10), -c16" ;;
    single) label="laptop, -c1" ;;
  esac
  vals=()
  for r in $(seq "$rounds"); do vals+=("${res[$view.$r]}"); done
  col() { printf '%s\n' "${vals[@]}" | awk -v c="$1" '{ print $c }'; }
  printf '%-26s %12s %10s %12s   %s\n' "$label" "$(col 1 | median)" "$(col 2 | median)" "$(col 3 | median)" "$(col 2 | tr '\n' ' ')"
done
printf 'kivo peak memory (VmHWM): %s KiB\n' "$mem"

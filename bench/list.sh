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

. bench/lib.sh
need_tools wrk curl
need_built "$build" kivo
need_whole seconds "$secs" 1 60
need_whole rounds "$rounds" 1 10
enter_netns --addr 192.0.2.10 "$0" "$build" "$secs" "$rounds"

work_folder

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

start_kivo "$build/kivo" "$data"
key=$kivo_key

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

declare -A res
for r in $(seq "$rounds"); do
  res[laptop.$r]=$(measure "http://127.0.0.1:8765/api/list?k=$key" 16) || exit 1
  res[phone.$r]=$(measure "http://192.0.2.10:8765/api/list?k=$key" 16) || exit 1
  # one connection: the time of one answer, without waiting behind others
  res[single.$r]=$(measure "http://127.0.0.1:8765/api/list?k=$key" 1) || exit 1
done
mem=$(awk '/VmHWM/ {print $2}' "/proc/$kivo_pid/status")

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

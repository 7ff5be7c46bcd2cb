#!/usr/bin/env bash
# Kivo's resident memory, headless: idle right after start (VmRSS one second after the first answer
# on "/ping"), then the peak (VmHWM, reset before each step) while it moves 1 GiB down on one
# connection, 1 GiB up the way the page sends it (8 MiB chunks, six at a time) and 64 downloads at
# once. A fresh start for every round; with KIVO_BASE=other-build/kivo the older build takes its turn
# in every round (a before-and-after in one run). min / median / max of the rounds, in KiB.
# Runs in a private network namespace: everything stays on lo.
#   bash bench/memory.sh [build-dir] [size-MiB] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-1024}
rounds=${3:-3}
export LC_ALL=C

. bench/lib.sh
need_tools curl timeout
need_built "$build" kivo upclient
need_programs KIVO_BASE "${KIVO_BASE:-}"
need_whole size-MiB "$mib" 64 4096
need_whole rounds "$rounds" 1 10
enter_netns "$0" "$build" "$mib" "$rounds"

work_folder

size=$((mib * 1024 * 1024))
many=64
small=$((16 * 1024 * 1024))  # each of the 64 downloads
head -c "$size" /dev/urandom > "$work/src.bin"
head -c "$small" /dev/urandom > "$work/small.bin"

# The peak from here on: VmHWM starts again from the current VmRSS.
reset_peak() { echo 5 > "/proc/$kivo_pid/clear_refs"; }

# One fresh start of $2, its figures appended to the variables named $1.*
round() {
  local name=$1 bin=$2 data="$work/data-$1" id saved i pids=() api="http://127.0.0.1:8765/api"
  rm -rf "$data"
  mkdir -p "$data"
  cp "$work/src.bin" "$data/big.bin"
  cp "$work/small.bin" "$data/small.bin"
  start_kivo "$bin" "$data"
  sleep 1
  idle[$name]+="$(proc_status "$kivo_pid" VmRSS) "

  reset_peak
  timeout 300 curl -sf -o /dev/null "http://127.0.0.1:8765/f/big.bin?k=$kivo_key" || { echo "bench: download failed" >&2; return 1; }
  down[$name]+="$(proc_status "$kivo_pid" VmHWM) "

  reset_peak
  id=$(curl -sf -X POST "$api/init?k=$kivo_key&name=up.bin&size=$size" | sed -n 's/.*"id":"\([0-9a-f]*\)".*/\1/p')
  [ -n "$id" ] || { echo "bench: /api/init failed" >&2; return 1; }
  timeout 300 "$build/upclient" 127.0.0.1 8765 "$work/src.bin" $((8 * 1024 * 1024)) 6 \
    "/api/chunk?k=$kivo_key&id=$id&off={off}" >/dev/null || return 1
  saved=$(curl -sf -X POST "$api/done?id=$id&k=$kivo_key" | sed -n 's/.*"name":"\([^"]*\)".*/\1/p')
  [ -n "$saved" ] || { echo "bench: /api/done failed" >&2; return 1; }
  up[$name]+="$(proc_status "$kivo_pid" VmHWM) "

  reset_peak
  for i in $(seq "$many"); do
    timeout 300 curl -sf -o /dev/null -w '%{size_download}\n' "http://127.0.0.1:8765/f/small.bin?k=$kivo_key" >"$work/got$i" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || { echo "bench: one of the $many downloads failed" >&2; return 1; }; done
  cat "$work"/got* | awk -v s="$small" '$1 != s { bad = 1 } END { exit bad }' || { echo "bench: a download came short" >&2; return 1; }
  rm -f "$work"/got*
  par[$name]+="$(proc_status "$kivo_pid" VmHWM) "
  stop_kivo
  # the largest of the three steps is the peak of the whole round
  local d u p
  d=$(tr ' ' '\n' <<<"${down[$name]}" | grep -v '^$' | tail -1)
  u=$(tr ' ' '\n' <<<"${up[$name]}" | grep -v '^$' | tail -1)
  p=$(tr ' ' '\n' <<<"${par[$name]}" | grep -v '^$' | tail -1)
  peak[$name]+="$(printf '%s\n' "$d" "$u" "$p" | sort -n | tail -1) "
  rm -rf "$data"
  sync
}

declare -A idle down up par peak
names=(kivo)
declare -A bins=([kivo]="$build/kivo")
if [ -n "${KIVO_BASE:-}" ]; then names+=(base); bins[base]=$KIVO_BASE; fi
for r in $(seq "$rounds"); do
  # take turns at going first
  order=("${names[@]}")
  [ $((r % 2)) = 0 ] && [ "${#names[@]}" = 2 ] && order=(base kivo)
  for n in "${order[@]}"; do round "$n" "${bins[$n]}" || exit 1; done
done

m() { mmm <<<"$1"; }
echo "resident memory in KiB, min / median / max of $rounds rounds (fresh start each; $mib MiB each way)"
printf '%-6s %-38s %s\n' build step KiB
for n in "${names[@]}"; do
  printf '%-6s %-38s %s\n' "$n" "idle, 1 s after start (VmRSS)" "$(m "${idle[$n]}")"
  printf '%-6s %-38s %s\n' "$n" "peak, $mib MiB down" "$(m "${down[$n]}")"
  printf '%-6s %-38s %s\n' "$n" "peak, $mib MiB up (8 MiB chunks x6)" "$(m "${up[$n]}")"
  printf '%-6s %-38s %s\n' "$n" "peak, $many downloads at once" "$(m "${par[$n]}")"
  printf '%-6s %-38s %s\n' "$n" "peak of the three" "$(m "${peak[$n]}")"
done
echo "goals: idle under 12 MiB (12288 KiB), peak under 32 MiB (32768 KiB)"

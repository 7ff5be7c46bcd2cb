#!/usr/bin/env bash
# Peak memory of the program while 16 clients at once post 4 MiB of "[" to "/api/clear" (a JSON
# text nested four million deep), beside the same load on a reference build when one is given
# (for example the program before bodies were read within bounds). Peak = VmHWM of the process,
# less its peak before the load. Runs in a private network namespace: everything stays on lo.
#   bash bench/body.sh [build-dir] [reference-kivo]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
reference=${2:-}
export LC_ALL=C

. bench/lib.sh
need_tools curl
need_built "$build" kivo
[ -z "$reference" ] || [ -x "$reference" ] || { echo "bench: no reference program $reference" >&2; exit 2; }
enter_netns "$0" "$build" "$reference"

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
head -c 4194304 /dev/zero | tr '\0' '[' > "$work/body"

hwm() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

measure() {
  local label=$1 prog=$2 dir="$work/data-$1"
  mkdir -p "$dir"
  KIVO_DIR="$dir" BROWSER=true DISPLAY= WAYLAND_DISPLAY= "$prog" >"$work/$label.out" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do [ -s "$dir/.kivo_key" ] && curl -s -o /dev/null "http://127.0.0.1:8765/api/info?k=$(cat "$dir/.kivo_key")" && break; sleep 0.05; done
  local key before t0 t1 codes
  key=$(cat "$dir/.kivo_key")
  before=$(hwm $pid)
  t0=$(date +%s.%N)
  for i in $(seq 16); do
    curl -s -o /dev/null -w '%{http_code}\n' --data-binary "@$work/body" -H 'Content-Type: application/json' \
      "http://127.0.0.1:8765/api/clear?k=$key" >"$work/$label.$i" &
  done
  wait $(jobs -p | grep -v "^$pid$")
  t1=$(date +%s.%N)
  codes=$(sort "$work/$label".[0-9]* | uniq -c | tr -s ' \n' ' ')
  printf '%-10s peak +%6d KiB over %6d KiB  %5.2f s  answers:%s\n' "$label" $(( $(hwm $pid) - before )) "$before" \
    "$(echo "$t1 - $t0" | bc)" "$codes"
  kill $pid
  wait $pid 2>/dev/null || true
}

echo "16 concurrent POST /api/clear of 4 MiB of '['"
[ -z "$reference" ] || measure reference "$reference"
measure this "$build/kivo"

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
need_programs reference "$reference"
enter_netns "$0" "$build" "$reference"

work_folder
head -c 4194304 /dev/zero | tr '\0' '[' > "$work/body"

measure() {
  local label=$1 prog=$2 dir="$work/data-$1"
  start_headless "$prog" "$dir" "$work/$label.out"
  local pid=$kivo_pid key=$kivo_key before t0 t1 codes
  before=$(proc_status $pid VmHWM)
  t0=$(date +%s.%N)
  for i in $(seq 16); do
    curl -s -o /dev/null -w '%{http_code}\n' --data-binary "@$work/body" -H 'Content-Type: application/json' \
      "http://127.0.0.1:8765/api/clear?k=$key" >"$work/$label.$i" &
  done
  wait $(jobs -p | grep -v "^$pid$")
  t1=$(date +%s.%N)
  codes=$(sort "$work/$label".[0-9]* | uniq -c | tr -s ' \n' ' ')
  printf '%-10s peak +%6d KiB over %6d KiB  %5.2f s  answers:%s\n' "$label" \
    $(( $(proc_status $pid VmHWM) - before )) "$before" "$(echo "$t1 - $t0" | bc)" "$codes"
  stop_kivo
}

echo "16 concurrent POST /api/clear of 4 MiB of '['"
[ -z "$reference" ] || measure reference "$reference"
measure this "$build/kivo"

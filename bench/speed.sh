#!/usr/bin/env bash
# Throughput of the speed test on loopback: "/api/speed?mb=1024" downloaded with curl next to nginx
# sending a 1 GiB file with sendfile, in the same run, and a 1 GiB upload to "/api/speed". Runs in a
# private network namespace: everything stays on lo.
#   bash bench/speed.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}

. bench/lib.sh
need_tools curl nginx
enter_netns "$0" "$build" "$runs"

work_folder 'stop_nginx "$work";'

mkdir -p "$work/www"
chmod 755 "$work"  # nginx workers run as an unprivileged user
head -c 1073741824 /dev/urandom > "$work/www/big.bin"
start_nginx "$work" "$work/www" 8781

start_kivo "$build/kivo" "$work/data"
key=$kivo_key

# MiB/s of one transfer; curl reports bytes per second
rate() { awk '{printf "%.0f", $1 / 1048576}'; }
get() { curl -s --max-time 120 -o /dev/null -w '%{speed_download}\n' "$1" | rate; }
put() {
  curl -s --max-time 120 -o "$work/put.json" -w '%{speed_upload}\n' -T "$work/www/big.bin" "$1" | rate
  grep -q '"bytes":1073741824' "$work/put.json" || { echo "bench: upload not counted whole: $(cat "$work/put.json")" >&2; exit 1; }
}

printf '%-40s' "kivo GET /api/speed?mb=1024 (MiB/s)"
for _ in $(seq "$runs"); do k=$(get "http://127.0.0.1:8765/api/speed?mb=1024&k=$key"); printf ' %6s' "$k"; ks+=("$k"); done; echo
printf '%-40s' "nginx sendfile 1 GiB (MiB/s)"
for _ in $(seq "$runs"); do n=$(get "http://127.0.0.1:8781/big.bin"); printf ' %6s' "$n"; ns+=("$n"); done; echo
printf '%-40s' "kivo PUT /api/speed 1 GiB (MiB/s)"
for _ in $(seq "$runs"); do printf ' %6s' "$(put "http://127.0.0.1:8765/api/speed?k=$key")"; done; echo

best() { printf '%s\n' "$@" | sort -n | tail -1; }
kb=$(best "${ks[@]}"); nb=$(best "${ns[@]}")
awk -v k="$kb" -v n="$nb" 'BEGIN { printf "best download, kivo / nginx: %d / %d MiB/s = %.2f\n", k, n, k / n }'

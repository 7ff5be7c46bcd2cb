#!/usr/bin/env bash
# Requests per second and 99th-percentile latency of "/api/info" under wrk -t2, side by side in one
# run with nginx serving a small static file, at 32, 256 and 1000 connections; each figure is
# min / median / max of the rounds. With KIVO_BASE=other-build/kivo the older build is measured in
# the same run. Runs in a private network namespace: everything stays on lo.
#   bash bench/info.sh [build-dir] [seconds] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-8}
rounds=${3:-3}
. bench/lib.sh
need_tools wrk nginx curl
enter_netns "$0" "$build" "$secs" "$rounds"

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user and must read the files
trap 'stop_kivo 2>/dev/null; stop_nginx "$work"; rm -rf "$work"' EXIT
mkdir -p "$work/www"
# the size of the "/api/info" answer
printf '{"id":"0123456789ab","name":"bench","version":"2.3.0"}\n' > "$work/www/info.json"
start_nginx "$work" "$work/www"

# wrk's figures: requests/s and p99 in ms
measure() {
  wrk -t2 -c"$2" -d"${secs}s" --latency "$1" | awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { v = $2; u = 1
      if (v ~ /us$/) u = 0.001; else if (v ~ /ms$/) u = 1; else if (v ~ /s$/) u = 1000
      gsub(/[a-z]+$/, "", v); p99 = v * u }
    END { printf "%.0f %.2f\n", rps, p99 }'
}

conns=(32 256 1000)
declare -A rps p99
for round in $(seq "$rounds"); do
  for entry in $(kivo_builds "$build") nginx; do
    name=${entry%%=*}
    if [ "$name" = nginx ]; then
      url="http://127.0.0.1:8780/info.json"
    else
      rm -rf "$work/data"
      start_kivo "${entry#*=}" "$work/data"
      url="http://127.0.0.1:8765/api/info?k=$kivo_key"
    fi
    code=$(curl -s -o /dev/null -w '%{http_code}' "$url")
    [ "$code" = 200 ] || { echo "bench: $url answered $code" >&2; exit 1; }
    for c in "${conns[@]}"; do
      read -r r p < <(measure "$url" "$c")
      rps[$name.$c]+="$r "
      p99[$name.$c]+="$p "
    done
    [ "$name" = nginx ] || stop_kivo
  done
done

echo "wrk -t2 -d${secs}s on loopback, min / median / max of $rounds rounds"
printf '%-7s %-26s %-32s %-30s %s\n' conns server "requests/s" "p99 ms" "median vs nginx"
for c in "${conns[@]}"; do
  nmed=$(median <<<"${rps[nginx.$c]}")
  for entry in $(kivo_builds "$build") nginx; do
    name=${entry%%=*}
    med=$(median <<<"${rps[$name.$c]}")
    printf '%-7s %-26s %-32s %-30s %s\n' "$c" "$name" "$(printf '%s\n' ${rps[$name.$c]} | mmm)" \
      "$(printf '%s\n' ${p99[$name.$c]} | mmm)" "$(awk -v a="$med" -v b="$nmed" 'BEGIN { printf "%.2fx", a / b }')"
  done
done

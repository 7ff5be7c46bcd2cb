#!/usr/bin/env bash
# "/api/list" of a data folder of 5,000 and of 50,000 files under wrk -c16, the laptop's view
# (asked from 127.0.0.1) and a phone's (from 192.0.2.10), each asked plain and with
# "Accept-Encoding: gzip" as browsers send it, side by side in the same run with nginx's JSON
# autoindex of the same folder, and with nginx sending Kivo's answers as static files (the floor
# that the copy over loopback sets); the p99 latency of each of the rounds (min / median / max) and
# the peak resident memory (VmHWM; nginx: its processes together) at each size. Given a second build
# folder (for example one built from an older commit), measures that program too, in the same run.
# Runs in a private network namespace: everything stays on lo.
#   bash bench/listsize.sh [build-dir] [other-build-dir] [seconds] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
other=${2:-}
secs=${3:-5}
rounds=${4:-3}
export LC_ALL=C

. bench/lib.sh
need_tools wrk curl nginx
need_built "$build" kivo
[ -z "$other" ] || need_built "$other" kivo
need_whole seconds "$secs" 1 30
need_whole rounds "$rounds" 1 5
enter_netns --addr 192.0.2.10 "$0" "$build" "$other" "$secs" "$rounds"

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers run as another user
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# wrk's p99 in milliseconds; marked "!" when wrk saw failures (answers slower than its 2 s timeout
# count as failures, and then the p99 is of the answers that came)
p99() {
  local out mark=""
  out=$(wrk -t2 -c16 -d"${secs}s" --latency "$@")
  grep -q -E 'Non-2xx|Socket errors' <<<"$out" && mark="!"
  awk -v mark="$mark" 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v + 0 }
       $1 == "99%" { printf "%.2f%s\n", ms($2), mark }' <<<"$out"
}
hwm() { local t=0; for p in "$@"; do t=$((t + $(awk '/VmHWM/ {print $2}' "/proc/$p/status"))); done; echo "$t"; }
waitFor() { for _ in $(seq 400); do curl -s -o /dev/null "$1" 2>/dev/null && return 0; sleep 0.05; done; return 1; }

gz=(-H "Accept-Encoding: gzip")
row() {  # entries, server, then the four series, then the memory
  printf '%-8s %-28s %-24s %-24s %-24s %-24s %s\n' "$1" "$2" "$(printf '%s\n' $3 | mmm)" \
    "$(printf '%s\n' $4 | mmm)" "$(printf '%s\n' $5 | mmm)" "$(printf '%s\n' $6 | mmm)" "$7"
}
printf '%-8s %-28s %-24s %-24s %-24s %-24s %s\n' entries server "p99 laptop (ms)" "p99 phone (ms)" \
  "laptop, gzip (ms)" "phone, gzip (ms)" "peak RSS (KiB)"
for n in 5000 50000; do
  data="$work/data$n"
  mkdir -p "$data"
  for i in $(seq -w 1 "$n"); do printf 'photo %s\n' "$i" >"$data/IMG_$i.jpg"; done

  for b in "$build" ${other:+"$other"}; do
    KIVO_DIR="$data" XDG_DATA_HOME="$work/xdg" BROWSER=true DISPLAY= WAYLAND_DISPLAY= "$b/kivo" >/dev/null 2>&1 &
    kivo=$!
    waitFor 127.0.0.1:8765/ping || { echo "bench: $b/kivo did not start" >&2; exit 1; }
    key=$(cat "$data/.kivo_key")
    rows=$(curl -sf --max-time 30 "http://127.0.0.1:8765/api/list?k=$key" | grep -o '"name":' | wc -l)
    [ "$rows" = "$n" ] || { echo "bench: $b lists $rows rows, not $n" >&2; exit 1; }
    lap="" phone="" lapz="" phonez=""
    for _ in $(seq "$rounds"); do
      lap+=" $(p99 "http://127.0.0.1:8765/api/list?k=$key")"
      phone+=" $(p99 "http://192.0.2.10:8765/api/list?k=$key")"
      lapz+=" $(p99 "${gz[@]}" "http://127.0.0.1:8765/api/list?k=$key")"
      phonez+=" $(p99 "${gz[@]}" "http://192.0.2.10:8765/api/list?k=$key")"
    done
    mem=$(hwm "$kivo")
    # the very bytes of the answers, for nginx to send as files below
    if [ "$b" = "$build" ]; then
      mkdir -p "$work/static$n"
      curl -sf --max-time 30 -o "$work/static$n/laptop.json" "http://127.0.0.1:8765/api/list?k=$key"
      curl -sf --max-time 30 -o "$work/static$n/phone.json" "http://192.0.2.10:8765/api/list?k=$key"
    fi
    kill "$kivo"; wait "$kivo" 2>/dev/null || true
    row "$n" "kivo $b" "$lap" "$phone" "$lapz" "$phonez" "$mem"
  done

  # nginx: the same folder as its JSON autoindex, on port 8080 of both addresses
  ng="$work/nginx$n"
  mkdir -p "$ng/logs" "$ng/tmp"
  cat >"$ng/nginx.conf" <<CONF
worker_processes auto;
pid $ng/nginx.pid;
error_log $ng/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  gzip on;
  gzip_types application/json;
  client_body_temp_path $ng/tmp; proxy_temp_path $ng/tmp; fastcgi_temp_path $ng/tmp;
  uwsgi_temp_path $ng/tmp; scgi_temp_path $ng/tmp;
  server {
    listen 8080;
    location /d/ { alias $data/; autoindex on; autoindex_format json; }
    location /s/ { alias $work/static$n/; sendfile on; types { application/json json; } }
  }
}
CONF
  nginx -p "$ng" -c "$ng/nginx.conf" -g 'daemon off; master_process on;' &
  ngpid=$!
  waitFor 127.0.0.1:8080/d/ || { echo "bench: nginx did not start" >&2; exit 1; }
  rows=$(curl -sf "http://127.0.0.1:8080/d/" | grep -o '"name":' | wc -l)
  [ "$rows" = "$n" ] || { echo "bench: nginx lists $rows rows, not $n" >&2; exit 1; }
  lap="" phone="" lapz="" phonez=""
  for _ in $(seq "$rounds"); do
    lap+=" $(p99 "http://127.0.0.1:8080/d/")"
    phone+=" $(p99 "http://192.0.2.10:8080/d/")"
    lapz+=" $(p99 "${gz[@]}" "http://127.0.0.1:8080/d/")"
    phonez+=" $(p99 "${gz[@]}" "http://192.0.2.10:8080/d/")"
  done
  mem=$(hwm "$ngpid" $(pgrep -P "$ngpid"))
  row "$n" "nginx autoindex json" "$lap" "$phone" "$lapz" "$phonez" "$mem"
  # How fast the bytes of Kivo's own answers can go at all: the same files sent by nginx with
  # sendfile, nothing built (plain only: nginx would compress them anew for every request).
  lap="" phone=""
  for _ in $(seq "$rounds"); do
    lap+=" $(p99 "http://127.0.0.1:8080/s/laptop.json")"
    phone+=" $(p99 "http://192.0.2.10:8080/s/phone.json")"
  done
  kill "$ngpid"; wait "$ngpid" 2>/dev/null || true
  row "$n" "nginx, kivo's answer as file" "$lap" "$phone" "-" "-" "-"
  rm -rf "$data"
done
echo "! wrk saw failures in that round (timeouts: answers slower than 2 s)"
echo "wrk -t2 -c16 -d${secs}s, $rounds rounds; goals: p99 under 2 ms at 5,000 and 10 ms at 50,000, peak RSS under 48 MiB (49152 KiB) at 50,000"

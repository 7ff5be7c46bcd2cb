#!/usr/bin/env bash
# Requests per second and peak memory of "/api/info" under wrk, side by side in one run with
# nginx serving a small static file. Runs in a private network namespace: everything stays on lo.
#   bash bench/info.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-10}

if [ "${KIVO_BENCH_INNER:-}" != 1 ]; then
  for tool in wrk nginx; do command -v $tool >/dev/null || { echo "bench: needs $tool (make deps)" >&2; exit 2; }; done
  export KIVO_BENCH_INNER=1
  if [ "$(id -u)" = 0 ]; then
    exec unshare --net -- sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$build" "$secs"
  fi
  exec unshare --user --map-root-user --net -- sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$build" "$secs"
fi

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user and must read the files
trap 'kill $(jobs -p) 2>/dev/null; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT

# nginx with a 52-byte file, the size of the "/api/info" answer
mkdir -p "$work/www" "$work/ng"
printf '{"id":"0123456789ab","name":"bench","version":"2.3.0"}\n' > "$work/www/info.json"
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/ng/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/ng; proxy_temp_path $work/ng; fastcgi_temp_path $work/ng;
  uwsgi_temp_path $work/ng; scgi_temp_path $work/ng;
  server { listen 127.0.0.1:8780; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf"

KIVO_DIR="$work/data" BROWSER=true "$build/kivo" >/dev/null 2>&1 &
kivo=$!
for _ in $(seq 100); do curl -s -o /dev/null 127.0.0.1:8765/ 2>/dev/null && break; sleep 0.05; done
key=$(cat "$work/data/.kivo_key")

peak_kb() { awk '/VmHWM/ {s+=$2} END {print s+0}' "$@" 2>/dev/null; }

rps() { awk '/Requests\/sec/ {print $2}'; }

for url in "http://127.0.0.1:8765/api/info?k=$key" "http://127.0.0.1:8780/info.json"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "$url")
  [ "$code" = 200 ] || { echo "bench: $url answered $code" >&2; exit 1; }
done

echo "wrk -t2 -c32 -d${secs}s on loopback"
k=$(wrk -t2 -c32 -d"${secs}s" "http://127.0.0.1:8765/api/info?k=$key" | rps)
kmem=$(peak_kb /proc/$kivo/status)
n=$(wrk -t2 -c32 -d"${secs}s" "http://127.0.0.1:8780/info.json" | rps)
nmem=$(peak_kb $(for p in $(pgrep -f "nginx: (master|worker)"); do echo /proc/$p/status; done))
printf '%-28s %14s %16s\n' "server" "requests/s" "peak memory"
printf '%-28s %14s %13s KiB\n' "kivo /api/info" "$k" "$kmem"
printf '%-28s %14s %13s KiB\n' "nginx static file (all)" "$n" "$nmem"

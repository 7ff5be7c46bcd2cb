#!/usr/bin/env bash
# Download speed of one large file through "/f/", side by side in one run with nginx serving the
# same file with sendfile on: one curl connection, and six parallel curl range requests of one
# sixth each. Also Kivo's peak memory before and after the transfers (it must stay flat).
# Runs in a private network namespace: everything stays on lo.
#   bash bench/download.sh [build-dir] [size-MiB] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-1024}
rounds=${3:-3}

if [ "${KIVO_BENCH_INNER:-}" != 1 ]; then
  for tool in curl nginx; do command -v $tool >/dev/null || { echo "bench: needs $tool (make deps)" >&2; exit 2; }; done
  export KIVO_BENCH_INNER=1
  if [ "$(id -u)" = 0 ]; then
    exec unshare --net -- sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$build" "$mib" "$rounds"
  fi
  exec unshare --user --map-root-user --net -- sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$build" "$mib" "$rounds"
fi

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT

mkdir -p "$work/data" "$work/ng"
chmod 755 "$work" "$work/data"  # nginx's workers run as another user
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/data/big.bin"
size=$(stat -c %s "$work/data/big.bin")
cat "$work/data/big.bin" > /dev/null  # both servers read it from the page cache

cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/ng/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/ng; proxy_temp_path $work/ng; fastcgi_temp_path $work/ng;
  uwsgi_temp_path $work/ng; scgi_temp_path $work/ng;
  server { listen 127.0.0.1:8780; root $work/data; }
}
CONF
nginx -c "$work/nginx.conf"

KIVO_DIR="$work/data" BROWSER=true "$build/kivo" >/dev/null 2>&1 &
kivo=$!
for _ in $(seq 100); do curl -s -o /dev/null 127.0.0.1:8765/ 2>/dev/null && break; sleep 0.05; done
key=$(cat "$work/data/.kivo_key")

kurl="http://127.0.0.1:8765/f/big.bin?k=$key"
nurl="http://127.0.0.1:8780/big.bin"

now() { date +%s.%N; }
# bytes per second of one whole download on one connection
single() {
  local t0 t1 got
  t0=$(now)
  got=$(curl -sf --noproxy '*' -o /dev/null -w '%{size_download}' "$1")
  t1=$(now)
  [ "$got" = "$size" ] || { echo "bench: $1 gave $got bytes, not $size" >&2; exit 1; }
  awk -v s="$size" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", s / (b - a) }'
}
# bytes per second of six range requests of one sixth each, all at once
parallel6() {
  local t0 t1 part from to i pids=()
  part=$(( (size + 5) / 6 ))
  t0=$(now)
  for i in 0 1 2 3 4 5; do
    from=$(( i * part )); to=$(( from + part - 1 ))
    [ "$to" -ge "$size" ] && to=$(( size - 1 ))
    curl -sf --noproxy '*' -r "$from-$to" -o /dev/null -w '%{http_code} %{size_download}\n' "$1" >"$work/part$i" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  t1=$(now)
  got=$(cat "$work"/part? | awk '$1 == 206 { n += $2 } END { print n + 0 }')
  [ "$got" = "$size" ] || { echo "bench: six ranges of $1 gave $got bytes, not $size" >&2; exit 1; }
  awk -v s="$size" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", s / (b - a) }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mbs() { awk -v v="$1" 'BEGIN { printf "%.0f", v / 1e6 }'; }
hwm() { awk '/VmHWM/ {print $2}' "/proc/$kivo/status"; }

mem_before=$(hwm)
declare -A res
for kind in single parallel6; do
  for srv in kivo nginx; do
    url=$kurl; [ "$srv" = nginx ] && url=$nurl
    vals=()
    for _ in $(seq "$rounds"); do
      v=$($kind "$url") || exit 1
      vals+=("$v")
    done
    res[$kind.$srv]=$(printf '%s\n' "${vals[@]}" | median)
  done
done
mem_after=$(hwm)

echo "download of $mib MiB over loopback, median of $rounds rounds"
printf '%-34s %12s %12s %8s\n' "transfer" "kivo MB/s" "nginx MB/s" "ratio"
for kind in single parallel6; do
  label="one connection"; [ "$kind" = parallel6 ] && label="six ranges of one sixth each"
  k=${res[$kind.kivo]}; n=${res[$kind.nginx]}
  printf '%-34s %12s %12s %8s\n' "$label" "$(mbs "$k")" "$(mbs "$n")" "$(awk -v k="$k" -v n="$n" 'BEGIN { printf "%.2f", k / n }')"
done
printf 'kivo peak memory (VmHWM): %s KiB before, %s KiB after the transfers\n' "$mem_before" "$mem_after"
stats=$(curl -s "http://127.0.0.1:8765/api/stats?k=$key" || true)
echo "kivo statistics after the run: $stats"

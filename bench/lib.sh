# Helpers the benchmarks share (sourced, never run on its own): entering a private network
# namespace, starting and stopping Kivo builds on their fixed port, and min/median/max.

# Re-runs the calling script inside a private network namespace with loopback up.
enter_netns() {
  if [ "${KIVO_BENCH_INNER:-}" = 1 ]; then return 0; fi
  export KIVO_BENCH_INNER=1
  if [ "$(id -u)" = 0 ]; then
    exec unshare --net -- sh -c 'ip link set lo up && exec bash "$0" "$@"' "$@"
  fi
  exec unshare --user --map-root-user --net -- sh -c 'ip link set lo up && exec bash "$0" "$@"' "$@"
}

# The builds to measure: the one given, and the one in KIVO_BASE (another build folder's kivo,
# for a before-and-after in the same run) when set.
kivo_builds() {
  echo "kivo=$1/kivo"
  if [ -n "${KIVO_BASE:-}" ]; then echo "base=$KIVO_BASE"; fi
}

# Starts a Kivo binary on a fresh data folder; sets kivo_pid and kivo_key.
start_kivo() {
  local bin=$1 data=$2
  mkdir -p "$data"
  KIVO_DIR="$data" BROWSER=true "$bin" >/dev/null 2>&1 &
  kivo_pid=$!
  for _ in $(seq 200); do curl -s -o /dev/null 127.0.0.1:8765/ 2>/dev/null && break; sleep 0.05; done
  kivo_key=$(cat "$data/.kivo_key")
}

stop_kivo() {
  kill "$kivo_pid" 2>/dev/null || true
  wait "$kivo_pid" 2>/dev/null || true
  # the port must be free before the next start
  for _ in $(seq 100); do curl -s -o /dev/null 127.0.0.1:8765/ 2>/dev/null || break; sleep 0.05; done
}

# "min / median / max" of the numbers on standard input.
mmm() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit } printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR] }'
}

# nginx on 127.0.0.1:8780 serving folder $2, with its files in $1; sets nginx_pidfile.
start_nginx() {
  local work=$1 root=$2
  mkdir -p "$work/ng"
  cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/ng/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/ng; proxy_temp_path $work/ng; fastcgi_temp_path $work/ng;
  uwsgi_temp_path $work/ng; scgi_temp_path $work/ng;
  server { listen 127.0.0.1:8780 backlog=4096; root $root; }
}
CONF
  nginx -c "$work/nginx.conf"
  nginx_pidfile=$work/nginx.pid
}

# Helpers the benchmarks share (sourced, never run on its own): checking their arguments, tools and
# builds, entering a private network namespace, their work folder and clients' addresses, starting
# and stopping Kivo builds on their fixed port and nginx, a process's memory, min/median/max, and
# download rates.

# Re-runs the calling script (its "$0" and arguments, given) inside a private network namespace
# with loopback up; "--addr A" first also puts A/24 on lo there (the test phone's address).
enter_netns() {
  local up='ip link set lo up'
  if [ "${1:-}" = --addr ]; then
    up="$up && ip addr add $2/24 dev lo"
    shift 2
  fi
  if [ "${KIVO_BENCH_INNER:-}" = 1 ]; then return 0; fi
  export KIVO_BENCH_INNER=1
  if [ "$(id -u)" = 0 ]; then
    exec unshare --net -- sh -c "$up"' && exec bash "$0" "$@"' "$@"
  fi
  exec unshare --user --map-root-user --net -- sh -c "$up"' && exec bash "$0" "$@"' "$@"
}

# Stops the benchmark (status 2) unless every tool named is installed.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "bench: needs $tool (make deps)" >&2; exit 2; }
  done
}

# Stops the benchmark (status 2) unless build folder $1 holds every program named after it.
need_built() {
  local build=$1 bin
  shift
  for bin in "$@"; do
    [ -x "$build/$bin" ] || { echo "bench: no $build/$bin (cmake --build $build --target $*)" >&2; exit 2; }
  done
}

# Stops the benchmark (status 2) unless the argument called $1, of value $2, is a whole number from
# $3 to $4 (or from $3 up, with no $4).
need_whole() {
  local name=$1 value=$2 min=$3 max=${4:-}
  case "$value" in
    '' | *[!0-9]*) ;;
    *) [ "$((10#$value))" -ge "$min" ] && { [ -z "$max" ] || [ "$((10#$value))" -le "$max" ]; } && return 0 ;;
  esac
  echo "bench: $name must be a whole number from $min${max:+ to $max}" >&2
  exit 2
}

# Stops the benchmark (status 2) unless each program named after $1 (where they were named, for
# the message) is one; an empty name is passed over.
need_programs() {
  local where=$1 prog
  shift
  for prog in "$@"; do
    [ -z "$prog" ] || [ -x "$prog" ] || { echo "bench: $prog ($where) is no program" >&2; exit 2; }
  done
}

# A fresh folder for the benchmark's files in $work, and an exit trap that stops what the benchmark
# started (Kivo, its background jobs; $1: more to stop first, as shell text) and removes the folder
# (kept when KEEP is set, to look into). The trap keeps the benchmark's exit status: under set -e a
# kill with no job left would otherwise end a good run with status 2.
work_folder() {
  work=$(mktemp -d)
  trap 'stop_kivo 2>/dev/null; kill $(jobs -p) 2>/dev/null || true; '"${1:-}"'
    [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
}

# Clients from many addresses of their own: 192.0.2.1 to 192.0.2.$1 on lo, in the array sources and
# comma-separated in list; and another phone, 192.0.2.200, in phone.
client_addresses() {
  local i a
  sources=()
  for i in $(seq 1 "$1"); do sources+=("192.0.2.$i"); done
  phone=192.0.2.200
  for a in "${sources[@]}" "$phone"; do ip addr add "$a/24" dev lo 2>/dev/null || true; done
  list=$(IFS=,; echo "${sources[*]}")
}

# Field $2 of process $1's status: VmRSS and VmHWM in KiB, Threads as a count.
proc_status() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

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

# Starts Kivo binary $1 as on a machine without a screen (no display, a browser that does nothing)
# on data folder $2, its output appended to file $3, and waits until it answers with the key it
# wrote; sets kivo_pid, kivo_key, and kivo_took: the seconds from the start to that answer.
start_headless() {
  local bin=$1 data=$2 out=$3 t0
  mkdir -p "$data"
  t0=$(date +%s.%N)
  KIVO_DIR="$data" BROWSER=true DISPLAY= WAYLAND_DISPLAY= "$bin" >>"$out" 2>&1 &
  kivo_pid=$!
  for _ in $(seq 2000); do
    [ -s "$data/.kivo_key" ] && curl -s -o /dev/null "http://127.0.0.1:8765/api/info?k=$(cat "$data/.kivo_key")" && break
    sleep 0.01
  done
  kivo_took=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
  kivo_key=$(cat "$data/.kivo_key")
}

# Stops the Kivo that start_kivo or start_headless started, if one runs (an exit trap may call it
# at any time).
stop_kivo() {
  [ -n "${kivo_pid:-}" ] || return 0
  kill "$kivo_pid" 2>/dev/null || true
  wait "$kivo_pid" 2>/dev/null || true
  kivo_pid=
  # the port must be free before the next start
  for _ in $(seq 100); do curl -s -o /dev/null 127.0.0.1:8765/ 2>/dev/null || break; sleep 0.05; done
}

# The numbers on standard input (any number of them a line, blanks ignored), one a line, sorted.
numbers() { tr -s ' \t' '\n\n' | awk 'NF' | sort -g; }

# "min / median / max" of the numbers on standard input.
mmm() {
  numbers | awk '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit } printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR] }'
}

# The median of the numbers on standard input.
median() { numbers | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# nginx on 127.0.0.1, port $3 (8780 when not given), serving folder $2, with its files in $1;
# sets nginx_pidfile.
start_nginx() {
  local work=$1 root=$2 port=${3:-8780}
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
  server { listen 127.0.0.1:$port backlog=4096; root $root; }
}
CONF
  nginx -c "$work/nginx.conf"
  nginx_pidfile=$work/nginx.pid
}

# Stops the nginx whose files are in folder $1, if one runs.
stop_nginx() {
  [ ! -f "$1/nginx.pid" ] || kill "$(cat "$1/nginx.pid")" 2>/dev/null || true
}

# Bytes per second of one whole download of URL $1 ($2 bytes) on one connection.
rate_whole() {
  local url=$1 size=$2 t0 t1 got
  t0=$(date +%s.%N)
  got=$(curl -sf --noproxy '*' -o /dev/null -w '%{size_download}' "$url")
  t1=$(date +%s.%N)
  [ "$got" = "$size" ] || { echo "bench: $url gave $got bytes, not $size" >&2; return 1; }
  awk -v s="$size" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", s / (b - a) }'
}

# Bytes per second of six range requests of one sixth each of URL $1 ($2 bytes), all at once;
# their reports go to folder $3.
rate_ranged() {
  local url=$1 size=$2 dir=$3 t0 t1 part from to i got pids=()
  part=$(( (size + 5) / 6 ))
  t0=$(date +%s.%N)
  for i in 0 1 2 3 4 5; do
    from=$(( i * part )); to=$(( from + part - 1 ))
    [ "$to" -ge "$size" ] && to=$(( size - 1 ))
    curl -sf --noproxy '*' -r "$from-$to" -o /dev/null -w '%{http_code} %{size_download}\n' "$url" >"$dir/part$i" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i"; done
  t1=$(date +%s.%N)
  got=$(cat "$dir"/part? | awk '$1 == 206 { n += $2 } END { print n + 0 }')
  [ "$got" = "$size" ] || { echo "bench: six ranges of $url gave $got bytes, not $size" >&2; return 1; }
  awk -v s="$size" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", s / (b - a) }'
}

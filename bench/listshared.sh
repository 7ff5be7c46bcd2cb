#!/usr/bin/env bash
# "/api/list" with shared folders: 5,000 files in the data folder, once alone and once with 20
# folders of 50 files each shared from outside it (on the command line, as Send To does), under
# wrk -t2 -c16, in interleaved rounds (the program is started afresh for each); nginx sends the very
# bytes of each answer as a file in the same rounds, the floor of the copy over loopback. Then
# 50,000 files asked with "Accept-Encoding: gzip", beside nginx sending the same gzip bytes
# (gzip_static). The p99 of each round and their median; the summary lines go to $KIVO_BENCH_SUMMARY
# when it is set (bench/run.sh prints them together). With KIVO_BASE=other-build/kivo that build is
# measured too, in the same rounds.
# Runs in a private network namespace: everything stays on lo.
#   bash bench/listshared.sh [build-dir] [seconds] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-5}
rounds=${3:-3}
export LC_ALL=C

. bench/lib.sh
need_tools wrk curl nginx
need_built "$build" kivo
need_whole seconds "$secs" 1 60
need_whole rounds "$rounds" 1 15
enter_netns "$0" "$build" "$secs" "$rounds"

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers run as another user
trap 'stop_kivo 2>/dev/null; kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

files() { mkdir -p "$1"; for i in $(seq -w 1 "$2"); do printf 'photo %s\n' "$i" >"$1/IMG_$i.jpg"; done; }
files "$work/plain" 5000
cp -a "$work/plain" "$work/withshared"
shared=()
for f in $(seq -w 1 20); do
  d="$work/elsewhere/Album $f"
  mkdir -p "$d/day 1" "$d/day 2"
  for i in $(seq -w 1 25); do printf 'a%s\n' "$i" >"$d/day 1/$i.jpg"; printf 'b%s\n' "$i" >"$d/day 2/$i.jpg"; done
  shared+=("$d")
done
files "$work/big" 50000
gz=(-H "Accept-Encoding: gzip")

# wrk's p99 in milliseconds; the run fails when wrk saw failures. With kivo_pid set, Kivo's CPU
# time per answer (microseconds, user and system) goes to cpu_file: unlike a p99 it hardly moves
# when other work shares the machine.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
p99() {
  local out c0=""
  [ -n "${kivo_pid:-}" ] && c0=$(cpu_ticks "$kivo_pid")
  out=$(wrk -t2 -c16 -d"${secs}s" --latency "$@")
  if [ -n "$c0" ]; then
    awk -v a="$c0" -v b="$(cpu_ticks "$kivo_pid")" -v hz="$(getconf CLK_TCK)" \
      '/requests in/ { printf "%.1f\n", (b - a) * 1e6 / hz / $1 }' <<<"$out" >"$work/cpu"
  fi
  if grep -q -E 'Non-2xx|Socket errors' <<<"$out"; then
    echo "bench: wrk saw failures on ${*: -1}:" >&2
    grep -E 'Non-2xx|Socket errors' <<<"$out" >&2
    return 1
  fi
  awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v + 0 }
       $1 == "99%" { printf "%.3f\n", ms($2) }' <<<"$out"
}

# Kivo build $1 on data folder $2, sharing the rest; waits for a list of $3 rows.
run_kivo() {
  local bin=$1 data=$2 rows=$3
  shift 3
  rm -f "$data"/.kivo* "$data"/.shared.json "$data"/.push.json
  KIVO_DIR="$data" XDG_DATA_HOME="$work/xdg" BROWSER=true DISPLAY= WAYLAND_DISPLAY= "$bin" "$@" >/dev/null 2>&1 &
  kivo_pid=$!
  for _ in $(seq 400); do curl -s -o /dev/null 127.0.0.1:8765/ping 2>/dev/null && break; sleep 0.05; done
  kivo_key=$(cat "$data/.kivo_key")
  local got
  for _ in $(seq 100); do
    got=$(curl -sf --max-time 30 "http://127.0.0.1:8765/api/list?k=$kivo_key" | grep -o '"name":' | wc -l)
    [ "$got" = "$rows" ] && return 0
    sleep 0.1
  done
  echo "bench: $bin lists $got rows, not $rows" >&2
  return 1
}
# the page asks every second: the gzip form is made on the second ask of an unchanged answer
warm() { curl -sf -o /dev/null "${gz[@]}" "$1"; curl -sf -o /dev/null "${gz[@]}" "$1"; }

mkdir -p "$work/ng/logs" "$work/ng/tmp" "$work/static"
cat >"$work/ng/nginx.conf" <<CONF
worker_processes auto;
pid $work/ng/nginx.pid;
error_log $work/ng/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/ng/tmp; proxy_temp_path $work/ng/tmp; fastcgi_temp_path $work/ng/tmp;
  uwsgi_temp_path $work/ng/tmp; scgi_temp_path $work/ng/tmp;
  server {
    listen 127.0.0.1:8080;
    location /s/ { alias $work/static/; sendfile on; gzip_static on; types { application/json json; } }
  }
}
CONF

declare -A res cpu
builds=$(kivo_builds "$build")
for round in $(seq "$rounds"); do
  for entry in $builds; do
    name=${entry%%=*} bin=${entry#*=}
    run_kivo "$bin" "$work/plain" 5000
    res[plain.$name]+=" $(p99 "http://127.0.0.1:8765/api/list?k=$kivo_key")"
    cpu[plain.$name]+=" $(cat "$work/cpu")"
    [ "$round" = 1 ] && [ "$name" = kivo ] && curl -sf -o "$work/static/plain.json" "http://127.0.0.1:8765/api/list?k=$kivo_key"
    stop_kivo
    run_kivo "$bin" "$work/withshared" 5020 "${shared[@]}"
    res[shared.$name]+=" $(p99 "http://127.0.0.1:8765/api/list?k=$kivo_key")"
    cpu[shared.$name]+=" $(cat "$work/cpu")"
    warm "http://127.0.0.1:8765/api/list?k=$kivo_key"
    res[sharedgz.$name]+=" $(p99 "${gz[@]}" "http://127.0.0.1:8765/api/list?k=$kivo_key")"
    cpu[sharedgz.$name]+=" $(cat "$work/cpu")"
    if [ "$round" = 1 ] && [ "$name" = kivo ]; then
      curl -sf -o "$work/static/shared.json" "http://127.0.0.1:8765/api/list?k=$kivo_key"
      gzip -k -6 "$work/static/shared.json"
    fi
    stop_kivo
    run_kivo "$bin" "$work/big" 50000
    warm "http://127.0.0.1:8765/api/list?k=$kivo_key"
    res[biggz.$name]+=" $(p99 "${gz[@]}" "http://127.0.0.1:8765/api/list?k=$kivo_key")"
    cpu[biggz.$name]+=" $(cat "$work/cpu")"
    if [ "$round" = 1 ] && [ "$name" = kivo ]; then
      curl -sf -o "$work/static/big.json" "http://127.0.0.1:8765/api/list?k=$kivo_key"
      gzip -k -6 "$work/static/big.json"
    fi
    stop_kivo
  done
  kivo_pid=
  nginx -p "$work/ng" -c "$work/ng/nginx.conf" -g 'daemon off; master_process on;' &
  ngpid=$!
  for _ in $(seq 200); do curl -s -o /dev/null 127.0.0.1:8080/s/plain.json && break; sleep 0.05; done
  res[plain.nginx]+=" $(p99 "http://127.0.0.1:8080/s/plain.json")"
  res[shared.nginx]+=" $(p99 "http://127.0.0.1:8080/s/shared.json")"
  res[sharedgz.nginx]+=" $(p99 "${gz[@]}" "http://127.0.0.1:8080/s/shared.json")"
  res[biggz.nginx]+=" $(p99 "${gz[@]}" "http://127.0.0.1:8080/s/big.json")"
  kill "$ngpid"
  wait "$ngpid" 2>/dev/null || true
done

med() { printf '%s\n' ${res[$1]} | median; }
echo "/api/list p99 (ms) under wrk -t2 -c16 -d${secs}s, $rounds interleaved rounds: median (each round)"
printf '%-44s %-8s %10s %14s   %s\n' list server "p99 (ms)" "CPU/answer (us)" "p99 of each round"
for kind in plain shared sharedgz biggz; do
  case $kind in
    plain) label="5,000 files" ;;
    shared) label="5,000 files + 20 shared folders of 50" ;;
    sharedgz) label="5,000 files + 20 shared folders, gzip" ;;
    biggz) label="50,000 files, gzip" ;;
  esac
  for entry in $builds nginx=; do
    name=${entry%%=*}
    c=-
    [ "$name" = nginx ] || c=$(printf '%s\n' ${cpu[$kind.$name]} | median)
    printf '%-44s %-8s %10s %14s   %s\n' "$label" "$name" "$(med "$kind.$name")" "$c" "${res[$kind.$name]# }"
  done
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
echo "goals: shared folders within 1.5x of the list without them; 50,000 files with gzip under 5 ms"
cmed() { printf '%s\n' ${cpu[$1]} | median; }
echo "with shared folders vs without: p99 $(ratio "$(med shared.kivo)" "$(med plain.kivo)"), CPU per answer $(ratio "$(cmed shared.kivo)" "$(cmed plain.kivo)") (nginx sending the same bytes: p99 $(ratio "$(med shared.nginx)" "$(med plain.nginx)"))"
if [ -n "${KIVO_BENCH_SUMMARY:-}" ]; then
  {
    echo "list p99, 5,000 files|$(med plain.kivo) ms|nginx, same bytes $(med plain.nginx) ms|$(ratio "$(med plain.kivo)" "$(med plain.nginx)")"
    echo "list p99, + 20 shared folders|$(med shared.kivo) ms|nginx, same bytes $(med shared.nginx) ms|$(ratio "$(med shared.kivo)" "$(med shared.nginx)")"
    echo "list p99, shared folders vs none|$(med shared.kivo) ms|kivo without folders $(med plain.kivo) ms|$(ratio "$(med shared.kivo)" "$(med plain.kivo)") (goal <= 1.5x)"
    echo "list CPU/answer, shared folders vs none|$(cmed shared.kivo) us|kivo without folders $(cmed plain.kivo) us|$(ratio "$(cmed shared.kivo)" "$(cmed plain.kivo)")"
    echo "list p99, shared folders, gzip|$(med sharedgz.kivo) ms|nginx, same gzip bytes $(med sharedgz.nginx) ms|$(ratio "$(med sharedgz.kivo)" "$(med sharedgz.nginx)")"
    echo "list p99, 50,000 files, gzip|$(med biggz.kivo) ms|nginx, same gzip bytes $(med biggz.nginx) ms|$(ratio "$(med biggz.kivo)" "$(med biggz.nginx)") (goal < 5 ms)"
  } >>"$KIVO_BENCH_SUMMARY"
fi

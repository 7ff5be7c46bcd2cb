#!/usr/bin/env bash
# Download speed of one large file through "/f/", side by side in one run with nginx serving the
# same file with sendfile on and with a minimal Go net/http server around http.ServeContent (built
# here from bench/refserver.go): one curl connection, and six parallel curl range requests of one
# sixth each; min / median / max of the interleaved rounds (7 by default), and the server's CPU
# time per GiB sent (user and system, from /proc; nginx: its workers together), which hardly moves
# when other work shares the machine. With KIVO_BASE=other-build/kivo the older build is measured
# in the same run. Also Kivo's peak memory after the transfers (it must stay flat). Summary lines
# go to $KIVO_BENCH_SUMMARY when it is set (bench/run.sh).
# Runs in a private network namespace: everything stays on lo.
#   bash bench/download.sh [build-dir] [size-MiB] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-1024}
rounds=${3:-7}

. bench/lib.sh
if [ "${KIVO_BENCH_INNER:-}" != 1 ]; then
  need_tools curl nginx go
  gowork=$(mktemp -d)
  GO111MODULE=off GOCACHE="$gowork" GOPATH="$gowork" go build -o "$build/refserver" bench/refserver.go
  rm -rf "$gowork"
fi
enter_netns "$0" "$build" "$mib" "$rounds"

work_folder 'stop_nginx "$work";'

mkdir -p "$work/data" "$work/ng"
chmod 755 "$work" "$work/data"  # nginx's workers run as another user
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/data/big.bin"
size=$(stat -c %s "$work/data/big.bin")
# Read twice, so that every server reads it from the page cache with its pages already on the
# active list: the first read after that promotion pays for moving every page, and in the first
# round it would fall on whichever server comes first.
cat "$work/data/big.bin" > /dev/null
cat "$work/data/big.bin" > /dev/null

start_nginx "$work" "$work/data"
"$build/refserver" "$work/data" 127.0.0.1:8790 &
refpid=$!
for _ in $(seq 100); do curl -s -o /dev/null 127.0.0.1:8790/ 2>/dev/null && break; sleep 0.05; done

single() { rate_whole "$1" "$size"; }
parallel6() { rate_ranged "$1" "$size" "$work"; }
# CPU clock ticks (user and system) of the processes given
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat"))); done; echo "$t"; }
# milliseconds of CPU per GiB of the download, from the ticks before and after
cpu_per_gib() { awk -v a="$1" -v b="$2" -v hz="$(getconf CLK_TCK)" -v s="$size" 'BEGIN { printf "%.0f", (b - a) * 1000 / hz / (s / 1073741824) }'; }
mbs() { awk -v v="$1" 'BEGIN { printf "%.0f", v / 1e6 }'; }

declare -A res cpu
peak=""
for round in $(seq "$rounds"); do
  for entry in $(kivo_builds "$build") nginx go; do
    name=${entry%%=*}
    case $name in
      nginx) url="http://127.0.0.1:8780/big.bin" ;;
      go) url="http://127.0.0.1:8790/big.bin" ;;
      *)
        rm -rf "$work/data/.kivo"* "$work/data/.settings.json" 2>/dev/null || true
        start_kivo "${entry#*=}" "$work/data"
        url="http://127.0.0.1:8765/f/big.bin?k=$kivo_key" ;;
    esac
    case $name in
      nginx) procs=$(pgrep -P "$(cat "$nginx_pidfile")") ;;
      go) procs=$refpid ;;
      *) procs=$kivo_pid ;;
    esac
    for kind in single parallel6; do
      t0=$(ticks $procs)
      v=$($kind "$url") || exit 1
      res[$kind.$name]+="$(mbs "$v") "
      cpu[$kind.$name]+="$(cpu_per_gib "$t0" "$(ticks $procs)") "
    done
    if [ "$name" = kivo ]; then peak=$(awk '/VmHWM/ {print $2}' "/proc/$kivo_pid/status"); fi
    case $name in nginx | go) ;; *) stop_kivo ;; esac
  done
done

echo "download of $mib MiB over loopback, MB/s, min / median / max of $rounds interleaved rounds; server CPU per GiB (ms, median)"
printf '%-30s %-8s %-24s %-26s %s\n' transfer server "MB/s" "median: vs nginx, vs go" "CPU ms/GiB"
for kind in single parallel6; do
  label="one connection"; [ "$kind" = parallel6 ] && label="six ranges of one sixth each"
  n=$(printf '%s\n' ${res[$kind.nginx]} | median)
  g=$(printf '%s\n' ${res[$kind.go]} | median)
  for entry in $(kivo_builds "$build") nginx go; do
    name=${entry%%=*}
    m=$(printf '%s\n' ${res[$kind.$name]} | median)
    c=$(printf '%s\n' ${cpu[$kind.$name]} | median)
    printf '%-30s %-8s %-24s %-26s %s\n' "$label" "$name" "$(printf '%s\n' ${res[$kind.$name]} | mmm)" \
      "$(awk -v m="$m" -v n="$n" -v g="$g" 'BEGIN { printf "%.2fx, %.2fx", m / n, m / g }')" "$c"
  done
  if [ -n "${KIVO_BENCH_SUMMARY:-}" ]; then
    m=$(printf '%s\n' ${res[$kind.kivo]} | median)
    ck=$(printf '%s\n' ${cpu[$kind.kivo]} | median)
    cn=$(printf '%s\n' ${cpu[$kind.nginx]} | median)
    echo "download $mib MiB, $label|$m MB/s, CPU $ck ms/GiB|nginx $n MB/s, CPU $cn ms/GiB|$(awk -v m="$m" -v n="$n" -v a="$ck" -v b="$cn" 'BEGIN { printf "%.2fx speed, %.2fx CPU", m / n, a / b }') (goal >= 1.0x speed, <= 1.0x CPU)" >>"$KIVO_BENCH_SUMMARY"
  fi
done
printf 'kivo peak memory (VmHWM) after its last round: %s KiB\n' "$peak"

#!/usr/bin/env bash
# Folders as one zip: the rate of "/zip/" against the same bytes fetched as one file through "/f/",
# in one run, for a folder of large files and one of many small files, the first zip (every CRC
# read then) and the next (CRCs kept); min / median / max of the rounds, each on a fresh start.
# Then Kivo's memory while it zips a sparse folder of 10 GiB: resident size before, the most seen
# while sending, and the peak (VmHWM) after. Runs in a private network namespace.
#   bash bench/zip.sh [build-dir] [large-MiB] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-1024}
rounds=${3:-3}

. bench/lib.sh
need_whole size-MiB "$mib" 8
need_whole rounds "$rounds" 1 20
if [ "${KIVO_BENCH_INNER:-}" != 1 ]; then
  need_tools curl
  need_built "$build" kivo
fi
enter_netns "$0" "$build" "$mib" "$rounds"

work=$(mktemp -d)
trap 'stop_kivo 2>/dev/null; rm -rf "$work"' EXIT
data=$work/data
mkdir -p "$data/Large" "$data/Small"

# Large: 8 files of an eighth each; Small: 4,000 files of 32 KiB; each beside one file of the
# same bytes
part=$((mib / 8))
for i in 1 2 3 4 5 6 7 8; do head -c "$((part * 1024 * 1024))" /dev/urandom > "$data/Large/part$i.bin"; done
cat "$data"/Large/part*.bin > "$data/large.bin"
head -c $((4000 * 32 * 1024)) /dev/urandom > "$data/small.bin"
split -a 4 -d -b 32768 "$data/small.bin" "$data/Small/f"
cat "$data/large.bin" "$data/small.bin" "$data"/Large/* "$data"/Small/* > /dev/null  # all in the page cache

declare -A res
# Bytes per second of a whole GET of URL $1, checked against its Content-Length.
rate() {
  local size
  size=$(curl -sfI --noproxy '*' "$1" | tr -d '\r' | awk 'tolower($1) == "content-length:" { print $2 }')
  rate_whole "$1" "$size"
}
mbs() { awk -v v="$1" 'BEGIN { printf "%.0f", v / 1e6 }'; }
for round in $(seq "$rounds"); do
  rm -rf "$data/.kivo"* "$data/.settings.json" 2>/dev/null || true
  start_kivo "$build/kivo" "$data"
  for set in large small; do
    folder=Large; [ "$set" = small ] && folder=Small
    res[$set.zipfirst]+="$(mbs "$(rate "http://127.0.0.1:8765/zip/$folder?k=$kivo_key")") "
    res[$set.zipnext]+="$(mbs "$(rate "http://127.0.0.1:8765/zip/$folder?k=$kivo_key")") "
    res[$set.file]+="$(mbs "$(rate "http://127.0.0.1:8765/f/$set.bin?k=$kivo_key")") "
  done
  stop_kivo
done

echo "zip of a folder against the same bytes as one file, over loopback, MB/s, min / median / max of $rounds rounds"
printf '%-34s %-26s %-24s %s\n' folder fetch "MB/s" "median vs the file"
for set in large small; do
  label="8 files, $mib MiB"; [ "$set" = small ] && label="4,000 files of 32 KiB (125 MiB)"
  f=$(printf '%s\n' ${res[$set.file]} | median)
  for kind in file zipfirst zipnext; do
    what="the same bytes as one file"
    [ "$kind" = zipfirst ] && what="zip, first (reads CRCs)"
    [ "$kind" = zipnext ] && what="zip, next (CRCs kept)"
    m=$(printf '%s\n' ${res[$set.$kind]} | median)
    printf '%-34s %-26s %-24s %s\n' "$label" "$what" "$(printf '%s\n' ${res[$set.$kind]} | mmm)" \
      "$(awk -v m="$m" -v f="$f" 'BEGIN { printf "%.2fx", m / f }')"
  done
done

# memory: a sparse folder of 10 GiB (ten files of 1 GiB with a few bytes written in each)
rm -rf "$data/Large" "$data/Small" "$data/large.bin" "$data/small.bin"
mkdir -p "$data/Sparse"
for i in 0 1 2 3 4 5 6 7 8 9; do
  truncate -s 1G "$data/Sparse/s$i.bin"
  printf 'file %d' "$i" | dd of="$data/Sparse/s$i.bin" bs=1 seek=$((i * 1000000)) conv=notrunc status=none
done
rm -rf "$data/.kivo"* "$data/.settings.json" 2>/dev/null || true
start_kivo "$build/kivo" "$data"
before=$(awk '/VmRSS/ {print $2}' "/proc/$kivo_pid/status")
t0=$(date +%s.%N)
curl -sf --noproxy '*' -o /dev/null "http://127.0.0.1:8765/zip/Sparse?k=$kivo_key" &
cpid=$!
most=0
while kill -0 "$cpid" 2>/dev/null; do
  r=$(awk '/VmRSS/ {print $2}' "/proc/$kivo_pid/status")
  [ "$r" -gt "$most" ] && most=$r
  sleep 0.1
done
wait "$cpid"
t1=$(date +%s.%N)
peak=$(awk '/VmHWM/ {print $2}' "/proc/$kivo_pid/status")
stop_kivo
printf 'zip of a sparse 10 GiB folder: %s s; kivo resident before %s KiB, most while sending %s KiB, peak (VmHWM) %s KiB\n' \
  "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')" "$before" "$most" "$peak"

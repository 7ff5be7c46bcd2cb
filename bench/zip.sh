#!/usr/bin/env bash
# Folders as one zip: the rate of "/zip/" against the same bytes fetched as one file through "/f/",
# in one run, for a folder of large files and one of many small files, the first zip (every CRC
# read then) and the next (CRCs kept); min / median / max of the rounds, each on a fresh start, and
# the program's processor time per GiB sent (median). With a reference program (for example the
# build before a change) its rounds alternate with this build's, so both meet the same load.
# The small folder holds 4,000 files unless small-files says otherwise: its zip then lasts some
# 60 ms, which a curl start and a connection's setup weigh on; 16,000 make a steadier figure.
# Then Kivo's memory while it zips a sparse folder of 10 GiB: resident size before, the most seen
# while sending, and the peak (VmHWM) after. Runs in a private network namespace.
#   bash bench/zip.sh [build-dir] [large-MiB] [rounds] [reference-kivo or ''] [small-files]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-1024}
rounds=${3:-3}
reference=${4:-}
small=${5:-4000}

. bench/lib.sh
need_whole size-MiB "$mib" 8
need_whole rounds "$rounds" 1 20
need_whole small-files "$small" 16 100000
if [ "${KIVO_BENCH_INNER:-}" != 1 ]; then
  need_tools curl
  need_built "$build" kivo
  [ -z "$reference" ] || [ -x "$reference" ] || { echo "bench: no reference program $reference" >&2; exit 2; }
fi
enter_netns "$0" "$build" "$mib" "$rounds" "$reference" "$small"

work=$(mktemp -d)
trap 'stop_kivo 2>/dev/null; rm -rf "$work"' EXIT
data=$work/data
mkdir -p "$data/Large" "$data/Small"

# Large: 8 files of an eighth each; Small: small-files files of 32 KiB; each beside one file of the
# same bytes. A file and the members it is compared with are written in writes of one size: the
# size of the writes sets the size of the page cache's pieces, and a file written in 8 KiB pieces
# is sent a quarter slower than one written in 1 MiB pieces.
part=$((mib / 8))
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/random"
dd if="$work/random" of="$data/large.bin" bs=1M status=none
for i in 1 2 3 4 5 6 7 8; do
  dd if="$work/random" of="$data/Large/part$i.bin" bs=1M skip=$(((i - 1) * part)) count="$part" status=none
done
dd if=/dev/urandom of="$data/small.bin" bs=32k count="$small" status=none
rm "$work/random"
split -a 6 -d -b 32768 "$data/small.bin" "$data/Small/f"
# written out before any round (the disk's writing of thousands of fresh files would otherwise
# run through the first rounds), and all in the page cache
sync
cat "$data/large.bin" "$data/small.bin" "$data"/Large/* "$data"/Small/* > /dev/null

declare -A res cpu
progs=("$build/kivo")
[ -z "$reference" ] || progs+=("$reference")
ticks=$(getconf CLK_TCK)
# The rate of $2 (1 when not given) whole GETs of URL $1 one after the other, in MB/s, each
# checked against its Content-Length, into got_mbs; the program's processor seconds per GiB of
# them into got_cpu. Several GETs make a run long enough for the clock's ticks.
rate() {
  local size c0 c1 t0 t1 n=${2:-1} i
  size=$(curl -sfI --noproxy '*' "$1" | tr -d '\r' | awk 'tolower($1) == "content-length:" { print $2 }')
  c0=$(awk '{ print $14 + $15 }' "/proc/$kivo_pid/stat")
  t0=$(date +%s.%N)
  for i in $(seq "$n"); do
    got=$(curl -sf --noproxy '*' -o /dev/null -w '%{size_download}' "$1")
    [ "$got" = "$size" ] || { echo "bench: $1 gave $got bytes, not $size" >&2; return 1; }
  done
  t1=$(date +%s.%N)
  c1=$(awk '{ print $14 + $15 }' "/proc/$kivo_pid/stat")
  got_mbs=$(awk -v n="$n" -v s="$size" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", n * s / (b - a) / 1e6 }')
  got_cpu=$(awk -v n="$n" -v a="$c0" -v b="$c1" -v t="$ticks" -v s="$size" 'BEGIN { printf "%.2f", (b - a) / t / (n * s / 1073741824) }')
}
for round in $(seq "$rounds"); do
  for p in "${!progs[@]}"; do
    rm -rf "$data/.kivo"* "$data/.settings.json" 2>/dev/null || true
    start_kivo "${progs[$p]}" "$data"
    # The layout of a folder not yet walked: a HEAD answers once the walk is done.
    walked=$(curl -sf --noproxy '*' -I -o /dev/null -w '%{time_total}' "http://127.0.0.1:8765/zip/Small?k=$kivo_key")
    res[$p.walk]+="$(awk -v t="$walked" 'BEGIN { printf "%.1f", t * 1000 }') "
    # A phone sees the list before it can ask for a zip, and the list walks the folders: the
    # first zip below reads the CRCs, the walk was measured just above.
    curl -sf --noproxy '*' -o /dev/null "http://127.0.0.1:8765/api/list?k=$kivo_key"
    for set in large small; do
      folder=Large; [ "$set" = small ] && folder=Small
      for kind in zipfirst zipnext file; do
        url="http://127.0.0.1:8765/zip/$folder?k=$kivo_key"
        [ "$kind" = file ] && url="http://127.0.0.1:8765/f/$set.bin?k=$kivo_key"
        reps=1; [ "$set" = small ] && [ "$kind" != zipfirst ] && reps=4
        rate "$url" "$reps"
        res[$p.$set.$kind]+="$got_mbs "
        cpu[$p.$set.$kind]+="$got_cpu "
      done
    done
    stop_kivo
  done
done

echo "zip of a folder against the same bytes as one file, over loopback, MB/s, min / median / max of $rounds rounds (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-12s %-34s %-26s %-24s %-20s %s\n' program folder fetch "MB/s" "median vs the file" "CPU s/GiB (median)"
for p in "${!progs[@]}"; do
  name=this; [ "$p" = 1 ] && name=reference
  for set in large small; do
    label="8 files, $mib MiB"; [ "$set" = small ] && label="$(printf "%'d" "$small") files of 32 KiB ($((small / 32)) MiB)"
    f=$(printf '%s\n' ${res[$p.$set.file]} | median)
    for kind in file zipfirst zipnext; do
      what="the same bytes as one file"
      [ "$kind" = zipfirst ] && what="zip, first (reads CRCs)"
      [ "$kind" = zipnext ] && what="zip, next (CRCs kept)"
      m=$(printf '%s\n' ${res[$p.$set.$kind]} | median)
      c=-; [ -n "${cpu[$p.$set.$kind]:-}" ] && c=$(printf '%s\n' ${cpu[$p.$set.$kind]} | median)
      printf '%-12s %-34s %-26s %-24s %-20s %s\n' "$name" "$label" "$what" "$(printf '%s\n' ${res[$p.$set.$kind]} | mmm)" \
        "$(awk -v m="$m" -v f="$f" 'BEGIN { printf "%.2fx", m / f }')" "$c"
    done
  done
done

for p in "${!progs[@]}"; do
  name=this; [ "$p" = 1 ] && name=reference
  printf "%-12s the layout of %'d files not yet walked (a HEAD), ms: %s\n" "$name" "$small" "$(printf '%s\n' ${res[$p.walk]} | mmm)"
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

#!/usr/bin/env bash
# What the upload journal costs: one large upload sent as the page sends it (8 MiB chunks, six at
# a time), with the journal as it runs (safe against a killed process, whose writes stay in the page
# cache), with it flushing each partial file's data before it names them (KIVO_UPLOAD_SYNC=1: safe
# against a power cut too), and, with KIVO_BASE set to another build's kivo without the journal, by that build; all in every
# round, taking turns. Also how often the journal was written during the upload (its file replaced,
# seen by its inode). Runs in a private network namespace: everything stays on lo.
#   bash bench/journal.sh [build-dir] [size-MiB] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-1024}
rounds=${3:-3}
export LC_ALL=C

. bench/lib.sh
if [ "${KIVO_BENCH_INNER:-}" != 1 ]; then
  need_tools curl python3 timeout
  need_built "$build" kivo upclient
  need_programs KIVO_BASE ${KIVO_BASE:-}
  need_whole size-MiB "$mib" 8 4096
  need_whole rounds "$rounds" 1
fi
enter_netns "$0" "$build" "$mib" "$rounds"

chunk=$((8 * 1024 * 1024))
size=$((mib * 1024 * 1024))
work=$(mktemp -d)
watcher=
trap 'stop_kivo 2>/dev/null; [ -z "$watcher" ] || kill "$watcher" 2>/dev/null; rm -rf "$work"' EXIT
head -c "$size" /dev/urandom > "$work/src.bin"
cat "$work/src.bin" > /dev/null

rate() { awk -v s="$size" -v t="$1" 'BEGIN { printf "%.0f", s / t / 1e6 }'; }
settle() { rm -rf "$@"; sync; }
warm() { dd if=/dev/zero of="$work/warm.bin" bs=8M count=$((mib / 8)) status=none; settle "$work/warm.bin"; }

# Counts the journal's replacements (a new inode each) until it is stopped; the count goes to $1.
watch_journal() {
  python3 - "$work/data/.uploads.json" "$1" <<'PY' &
import os, signal, sys, time
path, out = sys.argv[1], sys.argv[2]
seen, count = None, 0
def done(*_):
    open(out, "w").write(str(count))
    sys.exit(0)
signal.signal(signal.SIGTERM, done)
while True:
    try:
        ino = os.stat(path).st_ino
        if ino != seen:
            seen, count = ino, count + 1
    except FileNotFoundError:
        pass
    time.sleep(0.002)
PY
  watcher=$!
}

# MB/s of the chunks of one upload to a fresh start of program $1 (with environment $2), checked
# byte for byte; the journal's writes per second during the chunks (counted over one second when
# they take less) go to $work/writes.
round() {
  local bin=$1 env=$2 id tc name
  rm -rf "$work/data"
  mkdir -p "$work/data"
  KIVO_DIR="$work/data" BROWSER=true env $env "$bin" >/dev/null 2>&1 &
  kivo_pid=$!
  for _ in $(seq 200); do curl -s -o /dev/null 127.0.0.1:8765/ 2>/dev/null && break; sleep 0.05; done
  key=$(cat "$work/data/.kivo_key")
  id=$(curl -sf -X POST "127.0.0.1:8765/api/init?k=$key&name=big.bin&size=$size" | sed -n 's/.*"id":"\([0-9a-f]*\)".*/\1/p')
  watch_journal "$work/count"
  tc=$(timeout 300 "$build/upclient" 127.0.0.1 8765 "$work/src.bin" "$chunk" 6 "/api/chunk?k=$key&id=$id&off={off}" |
    awk '{ print $2 }') || return 1
  kill "$watcher"
  wait "$watcher" 2>/dev/null || true
  watcher=
  # a count over a whole second at least: the journal's pace is per second
  awk -v n="$(cat "$work/count")" -v t="$tc" 'BEGIN { printf "%.2f", n / (t > 1 ? t : 1) }' > "$work/writes"
  name=$(curl -sf -X POST "127.0.0.1:8765/api/done?id=$id&k=$key" | sed -n 's/.*"name":"\([^"]*\)".*/\1/p')
  stop_kivo
  cmp -s "$work/src.bin" "$work/data/$name" || { echo "bench: $bin saved other bytes than were sent" >&2; return 1; }
  settle "$work/data/$name"
  rate "$tc"
}

runs=("journal|$build/kivo|" "sync|$build/kivo|KIVO_UPLOAD_SYNC=1")
[ -z "${KIVO_BASE:-}" ] || runs+=("base|$KIVO_BASE|")
declare -A mb wr
sync
for r in $(seq "$rounds"); do
  order=("${runs[@]}")
  # take turns at going first
  for ((i = 0; i < r % ${#runs[@]}; i++)); do order=("${order[@]:1}" "${order[0]}"); done
  for run in "${order[@]}"; do
    IFS='|' read -r tag bin env <<<"$run"
    warm
    v=$(round "$bin" "$env") || exit 1
    mb[$tag]+="$v " wr[$tag]+="$(cat "$work/writes") "
  done
done

echo "upload of $mib MiB in 8 MiB chunks, six at a time, over loopback; $rounds rounds (min / median / max)"
row() { printf '%-64s %22s   %s\n' "$1" "$2" "${3:-}"; }
row "what" "MB/s" "journal writes per second of chunks (at least 1 s)"
row "kivo $build/kivo: journal" "$(echo "${mb[journal]}" | mmm)" "$(echo "${wr[journal]}" | mmm)"
row "kivo $build/kivo: journal, file flushed first (KIVO_UPLOAD_SYNC=1)" "$(echo "${mb[sync]}" | mmm)" "$(echo "${wr[sync]}" | mmm)"
if [ -n "${KIVO_BASE:-}" ]; then
  row "kivo $KIVO_BASE: no journal" "$(echo "${mb[base]}" | mmm)"
  k=$(echo "${mb[journal]}" | median) b=$(echo "${mb[base]}" | median)
  f=$(echo "${mb[sync]}" | median)
  ratio=$(awk -v k="$k" -v b="$b" 'BEGIN { printf "%.3f", k / b }')
  echo "ratio with the journal to without (medians): $ratio (goal: at least 0.95); with the flush:" \
    "$(awk -v f="$f" -v b="$b" 'BEGIN { printf "%.3f", f / b }')"
  [ -z "${KIVO_BENCH_SUMMARY:-}" ] ||
    echo "upload with the journal ($mib MiB)|$k MB/s|$b MB/s without ($KIVO_BASE)|$ratio" >> "$KIVO_BENCH_SUMMARY"
else
  echo "(KIVO_BASE unset: no build without the journal to compare with)"
fi

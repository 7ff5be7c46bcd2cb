#!/usr/bin/env bash
# A batch of small files picked on the phone page in Chromium (bench/batch.mjs): the delay before
# the first file goes, the files a second over the first and the last fifth of the batch, and that
# every file arrived. KIVO_BASE names other kivo programs measured in the same run (before and
# after: another build's page and server), each cut after the time limit. Runs in a private network
# namespace with the test phone's address on lo.
#   bash bench/batch.sh [build-dir] [files] [KiB] [limit-seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
files=${2:-2000}
kib=${3:-4}
limit=${4:-120}
export LC_ALL=C

. bench/lib.sh
if [ "${KIVO_BENCH_INNER:-}" != 1 ]; then
  need_tools node
  [ -x "${KIVO_CHROMIUM:-/usr/bin/chromium}" ] || { echo "bench: needs chromium (make deps)" >&2; exit 2; }
  [ -d tests/web/node_modules/playwright-core ] || { echo "bench: needs tests/web/node_modules (make deps)" >&2; exit 2; }
  need_built "$build" kivo
  for b in ${KIVO_BASE:-}; do [ -x "$b" ] || { echo "bench: $b (in KIVO_BASE) is no program" >&2; exit 2; }; done
  need_whole files "$files" 10 20000
  need_whole KiB "$kib" 1 1024
  need_whole limit-seconds "$limit" 10 1800
fi
enter_netns --addr 192.0.2.10 "$0" "$build" "$files" "$kib" "$limit"

args=("kivo=$build/kivo")
n=0
for b in ${KIVO_BASE:-}; do
  n=$((n + 1))
  args+=("base$n=$b")
done
exec node bench/batch.mjs "$files" "$kib" "$limit" "${args[@]}"

#!/usr/bin/env bash
# The Windows build's figures, measured in one run next to the Linux build's: kivo.exe's size
# (and stripped), the time of `make windows` in a clean build folder with the Windows libraries
# already built, the time of the Windows suite (scripts/run-tests.sh), and the rates of kivo.exe
# under Wine and of the Linux kivo for a download (whole on one connection, and six ranges of one
# sixth at once) and an upload as the page sends it (init, 8 MiB chunks six at a time, done),
# min / median / max of the rounds, both programs taking turns on the same files. Whatever runs the
# programs runs in a private network namespace, with a Wine server of its own started there.
#   bash bench/wine.sh [linux-build] [windows-build] [size-MiB] [rounds]
# linux-build must hold kivo and upclient, windows-build kivo.exe (make windows). KIVO_WINE_BUILD=0
# leaves out the clean build, KIVO_WINE_SUITE=0 the suite.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
winbuild=${2:-build-win}
mib=${3:-1024}
rounds=${4:-3}
# decimal points for awk; the character set stays the caller's, as Wine makes file names in it
export LC_NUMERIC=C

. bench/lib.sh
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

if [ "${KIVO_BENCH_INNER:-}" != 1 ]; then
  if [ ! -x "$winbuild/kivo.exe" ]; then
    echo "bench: no $winbuild/kivo.exe (make windows): the Windows figures are left out"
    exit 0
  fi
  need_built "$build" kivo upclient
  need_tools curl
  need_whole size-MiB "$mib" 8 4096
  need_whole rounds "$rounds" 1

  stripped=$(mktemp)
  x86_64-w64-mingw32-strip -o "$stripped" "$winbuild/kivo.exe"
  printf 'kivo.exe: %s bytes, stripped %s bytes (Linux kivo: %s bytes)\n' "$(stat -c %s "$winbuild/kivo.exe")" \
    "$(stat -c %s "$stripped")" "$(stat -c %s "$build/kivo")"
  rm -f "$stripped"

  if [ "${KIVO_WINE_BUILD:-1}" = 1 ]; then
    # a fresh folder with only the Windows libraries in it, as a second `make windows` finds them
    clean=$(mktemp -d "$PWD/build-win-bench.XXXXXX")
    cp -a "$winbuild/deps" "$clean/deps"
    t0=$(date +%s.%N)
    make --no-print-directory windows WINBUILD="$clean" WINJOBS="${WINJOBS:-4}" >"$clean.log" 2>&1 ||
      { echo "bench: make windows failed, see $clean.log" >&2; exit 1; }
    t1=$(date +%s.%N)
    printf 'make windows, clean build folder, libraries cached, %s jobs: %s s\n' "${WINJOBS:-4}" "$(secs "$t0" "$t1")"
    rm -rf "$clean" "$clean.log"
  fi

  if [ "${KIVO_WINE_SUITE:-1}" = 1 ]; then
    log=$(mktemp)
    t0=$(date +%s.%N)
    status=passed
    bash scripts/run-tests.sh "$winbuild" >"$log" 2>&1 || status="FAILED (see $log)"
    t1=$(date +%s.%N)
    printf 'Windows suite (%s): %s s, %s\n' "$(grep -o '[0-9]*% tests passed.*' "$log" | tail -1)" \
      "$(secs "$t0" "$t1")" "$status"
    [ "$status" = passed ] && rm -f "$log"
  fi
fi
enter_netns "$0" "$build" "$winbuild" "$mib" "$rounds"

wine=$(sed -n 's/^KIVO_WINE:FILEPATH=//p' "$winbuild/CMakeCache.txt")
[ -x "$wine" ] || { echo "bench: $winbuild names no Wine loader (KIVO_WINE)" >&2; exit 2; }
server="$(dirname "$wine")/wineserver"
export WINEPREFIX="$(cd "$winbuild" && pwd)/wine-bench" WINEDEBUG=-all BROWSER=true
mkdir -p "$WINEPREFIX"
# Wine's server makes the programs' sockets: it must be this namespace's own
"$server" -k 2>/dev/null || true
"$server" -w
"$server" -p
"$wine" wineboot -i >/dev/null 2>&1

work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; "$server" -k 2>/dev/null; rm -rf "$work"' EXIT
size=$((mib * 1024 * 1024))
chunk=$((8 * 1024 * 1024))
mkdir -p "$work/data"
head -c "$size" /dev/urandom >"$work/src.bin"
cp "$work/src.bin" "$work/data/big.bin"
cat "$work/src.bin" "$work/data/big.bin" >/dev/null  # both come from the page cache

base=http://127.0.0.1:8765
start() {
  case $1 in
    linux) KIVO_DIR="$work/data" "$build/kivo" >/dev/null 2>&1 & ;;
    windows) KIVO_DIR="$work/data" "$wine" "$winbuild/kivo.exe" >/dev/null 2>&1 & ;;
  esac
  pid=$!
  for _ in $(seq 600); do curl -s -o /dev/null "$base/ping" 2>/dev/null && break; sleep 0.1; done
  key=$(cat "$work/data/.kivo_key")
}
stop() {
  curl -s -o /dev/null -X POST "$base/api/quit?k=$key" || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  for _ in $(seq 100); do curl -s -o /dev/null "$base/ping" 2>/dev/null || break; sleep 0.1; done
}

# MB/s of init, every chunk and done, as each client clocks its own requests; the saved file is
# checked byte for byte and dropped
upload_rate() {
  local ti tc td id name
  curl -sf --max-time 60 -w '\ntime %{time_total}\n' -X POST "$base/api/init?k=$key&name=up.bin&size=$size" \
    >"$work/init" || { echo "bench: /api/init failed" >&2; return 1; }
  id=$(sed -n 's/.*"id":"\([0-9a-f]*\)".*/\1/p' "$work/init")
  ti=$(awk '/^time / { print $2 }' "$work/init")
  tc=$(timeout 600 "$build/upclient" 127.0.0.1 8765 "$work/src.bin" "$chunk" 6 "/api/chunk?k=$key&id=$id&off={off}" |
    awk '{ print $2 }') || return 1
  curl -sf --max-time 60 -w '\ntime %{time_total}\n' -X POST "$base/api/done?id=$id&k=$key" >"$work/done" ||
    { echo "bench: /api/done failed" >&2; return 1; }
  name=$(sed -n 's/.*"name":"\([^"]*\)".*/\1/p' "$work/done")
  td=$(awk '/^time / { print $2 }' "$work/done")
  cmp -s "$work/src.bin" "$work/data/$name" || { echo "bench: the upload saved other bytes" >&2; return 1; }
  rm -f "$work/data/$name"
  sync
  awk -v s="$size" -v a="$ti" -v b="$tc" -v c="$td" 'BEGIN { printf "%.0f", s / (a + b + c) / 1e6 }'
}

declare -A res
url() { echo "$base/f/big.bin?k=$key"; }
for r in $(seq "$rounds"); do
  order=(linux windows)
  [ $((r % 2)) = 0 ] && order=(windows linux)
  for who in "${order[@]}"; do
    start "$who"
    res[whole.$who]+="$(rate_whole "$(url)" "$size" | awk '{ printf "%.0f", $1 / 1e6 }') "
    res[ranged.$who]+="$(rate_ranged "$(url)" "$size" "$work" | awk '{ printf "%.0f", $1 / 1e6 }') "
    res[upload.$who]+="$(upload_rate) "
    stop
  done
done

echo "$mib MiB over loopback, MB/s, min / median / max of $rounds rounds; kivo.exe under Wine $("$wine" --version)"
printf '%-44s %-22s %-22s %s\n' transfer "Linux kivo" "kivo.exe under Wine" "Wine / Linux (medians)"
for kind in whole ranged upload; do
  case $kind in
    whole) label="download, one connection" ;;
    ranged) label="download, six ranges at once" ;;
    upload) label="upload, 8 MiB chunks six at a time" ;;
  esac
  l=$(echo "${res[$kind.linux]}" | median)
  w=$(echo "${res[$kind.windows]}" | median)
  printf '%-44s %-22s %-22s %s\n' "$label" "$(echo "${res[$kind.linux]}" | mmm)" \
    "$(echo "${res[$kind.windows]}" | mmm)" \
    "$(awk -v w="$w" -v l="$l" 'BEGIN { printf "%.2f", w / l }')"
done

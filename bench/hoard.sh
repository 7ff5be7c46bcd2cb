#!/usr/bin/env bash
# What a client holding the key can make the program hoard, beside a reference build when one is
# given (for example the program before these bounds): the hidden record after 12 clears of 4 MiB
# of names that match nothing (its size, and the next start's time to answer and memory), peak
# memory while 64 clears of 4 MiB of empty names run at once, and open files after 8,500 empty
# uploads from one phone (and whether the laptop's upload and a download still work then). Runs in a
# private network namespace: everything stays on lo.
#   bash bench/hoard.sh [build-dir] [reference-kivo]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
reference=${2:-}
export LC_ALL=C

. bench/lib.sh
need_tools curl python3
need_built "$build" kivo
need_programs reference "$reference"
enter_netns --addr 192.0.2.10 "$0" "$build" "$reference"

work_folder
# start_headless with only the system's own programs on PATH; sets pid and key as well
start() {
  PATH=/usr/bin:/bin start_headless "$1" "$2" "$2.out"
  pid=$kivo_pid key=$kivo_key
}

python3 - "$work" <<'PY'
import sys
w = sys.argv[1]
for r in range(12):
    names = ['"real%d.txt"' % r]
    size, i = 0, 0
    while size < (4 << 20) - 40:
        n = '"r%dn%d"' % (r, i)
        names.append(n)
        size += len(n) + 1
        i += 1
    open("%s/clear%d" % (w, r), "w").write("[" + ",".join(names) + "]")
body = "[" + ",".join(['""'] * ((4 << 20) // 3 - 1)) + "]"
open("%s/empties" % w, "w").write(body)
PY

measure() {
  local label=$1 prog=$2 dir="$work/data-$1" codes
  mkdir -p "$dir"
  for r in $(seq 0 11); do echo r > "$dir/real$r.txt"; done
  start "$prog" "$dir"
  for r in $(seq 0 11); do
    curl -s -o /dev/null --data-binary "@$work/clear$r" "http://127.0.0.1:8765/api/clear?k=$key"
  done
  local afterClears
  afterClears=$(proc_status $pid VmRSS)
  stop_kivo
  local t hidden
  hidden=$(stat -c %s "$dir/.hidden.json")
  start "$prog" "$dir"
  t=$kivo_took
  printf '%-10s 12 clears: .hidden.json %9d bytes, RSS %7d KiB after; next start answers in %5.2f s at %7d KiB\n' \
    "$label" "$hidden" "$afterClears" "$t" "$(proc_status $pid VmRSS)"

  local before
  before=$(proc_status $pid VmHWM)
  for i in $(seq 64); do
    curl -s -o /dev/null -w '%{http_code}\n' --data-binary "@$work/empties" "http://127.0.0.1:8765/api/clear?k=$key" \
      >"$work/$label.e$i" &
  done
  wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
  codes=$(sort "$work/$label".e* | uniq -c | tr -s ' \n' ' ')
  printf '%-10s 64 clears of 4 MiB of "": peak +%7d KiB  answers:%s\n' "$label" \
    $(( $(proc_status $pid VmHWM) - before )) "$codes"

  local fds0 fds1
  fds0=$(ls /proc/$pid/fd | wc -l)
  python3 - "$key" "$work/$label.inits" <<'PY'
import http.client, sys, collections
key, out = sys.argv[1], sys.argv[2]
c = collections.Counter()
# from a phone's address; the upload after it comes from the laptop
phone = lambda: http.client.HTTPConnection("127.0.0.1", 8765, source_address=("192.0.2.10", 0))
conn = phone()
for i in range(8500):
    try:
        conn.request("POST", "/api/init?k=%s&name=e%d&size=0" % (key, i))
        r = conn.getresponse(); r.read(); c[r.status] += 1
    except Exception:
        conn = phone(); c["error"] += 1
open(out, "w").write(" ".join("%s:%d" % kv for kv in sorted(c.items(), key=str)))
PY
  fds1=$(ls /proc/$pid/fd | wc -l)
  local up down id
  id=$(curl -s -X POST "http://127.0.0.1:8765/api/init?k=$key&name=after.txt&size=2" | sed -n 's/.*"id":"\([0-9a-f]*\)".*/\1/p')
  up=$(curl -s -o /dev/null -w '%{http_code}' -X PUT --data-binary hi "http://127.0.0.1:8765/api/chunk?k=$key&id=$id&off=0")
  down=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:8765/f/real3.txt?k=$key")
  printf '%-10s 8,500 empty inits: %s; open files %d -> %d; then a chunk %s, a download %s\n' \
    "$label" "$(cat "$work/$label.inits")" "$fds0" "$fds1" "$up" "$down"
  stop_kivo
}

[ -z "$reference" ] || measure reference "$reference"
measure this "$build/kivo"

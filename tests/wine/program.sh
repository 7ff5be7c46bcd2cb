#!/usr/bin/env bash
# kivo.exe under Wine, through its HTTP API as a phone uses it: the ping, the info with the key,
# the page, an upload in chunks (under a name Windows must take as UTF-16), a download with a byte
# range, and the quit. Runs inside the test namespace (scripts/run-tests.sh), whose Wine server
# makes the program's sockets.
#   program.sh KIVO.EXE WINE
set -uo pipefail
. "$(dirname "$0")/wait.sh"
exe=$1
wine=$2
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- program output:" >&2
  cat "$work/out" >&2 2>/dev/null
  exit 1
}

export WINEDEBUG=-all BROWSER=true KIVO_DIR="$work/data"
base=http://127.0.0.1:8765
# a path on the command line, with letters outside any narrow code page, is shared at start
printf 'shared' >"$work/ünï 📎.txt"
"$wine" "$exe" "$work/ünï 📎.txt" >"$work/out" 2>&1 &
pid=$!

ping=
pinged() {
  ping=$(curl -s -m 2 "$base/ping") && return 0
  kill -0 "$pid" 2>/dev/null || fail "kivo.exe ended before it served"
  return 1
}
wait_until 60 pinged
[[ "$ping" == *'"kivo":1'* ]] || fail "no ping answer: $ping"

key=$(cat "$work/data/.kivo_key")
[ "${#key}" -eq 12 ] || fail "the key file holds '$key'"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/api/info")" = 403 ] || fail "info answered without the key"
info=$(curl -s -w ' %{http_code}' "$base/api/info?k=$key")
[[ "$info" == *' 200' ]] || fail "info with the key: $info"

list=$(curl -s "$base/api/list?k=$key")
[[ "$list" == *'"name":"ünï 📎.txt"'* && "$list" == *'"shared":true'* ]] || fail "the path from the command line: $list"
[ "$(curl -s "$base/f/%C3%BCn%C3%AF%20%F0%9F%93%8E.txt?k=$key")" = shared ] || fail "the shared file's download"

curl -s -o "$work/page" -w '%{http_code}' "$base/?k=$key" >"$work/code"
[ "$(cat "$work/code")" = 200 ] || fail "the page: $(cat "$work/code")"
grep -q '"code":"[0-9]\{6\}"' "$work/page" || fail "the page carries no pairing code"

# an upload in two chunks, under a name with letters outside ASCII
head -c 300000 /dev/urandom >"$work/up.bin"
name='été 📦.bin'
enc=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$name")
init=$(curl -s -X POST "$base/api/init?k=$key&name=$enc&size=300000")
id=$(sed -n 's/.*"id": *"\([0-9a-f]*\)".*/\1/p' <<<"$init")
[ -n "$id" ] || fail "upload init: $init"
head -c 200000 "$work/up.bin" >"$work/c1"
tail -c 100000 "$work/up.bin" >"$work/c2"
for part in "0 c1" "200000 c2"; do
  set -- $part
  code=$(curl -s -o /dev/null -w '%{http_code}' -X PUT --data-binary "@$work/$2" "$base/api/chunk?k=$key&id=$id&off=$1")
  [ "$code" = 200 ] || fail "chunk at $1: $code"
done
done=$(curl -s -w ' %{http_code}' -X POST "$base/api/done?k=$key&id=$id")
[[ "$done" == *' 200' ]] || fail "upload done: $done"
cmp -s "$work/up.bin" "$work/data/$name" || fail "the saved file differs from what was sent"

# the same file back, a range of it
curl -s -D "$work/head" -o "$work/range" -H 'Range: bytes=1000-1999' "$base/f/$enc?k=$key"
grep -q '^HTTP/1.1 206' "$work/head" || fail "range: $(head -1 "$work/head")"
grep -qi '^Content-Range: bytes 1000-1999/300000' "$work/head" || fail "range: $(cat "$work/head")"
cmp -s "$work/range" <(tail -c +1001 "$work/up.bin" | head -c 1000) || fail "the range holds other bytes"
curl -s -o "$work/whole" "$base/f/$enc?k=$key"
cmp -s "$work/whole" "$work/up.bin" || fail "the whole download differs"

# a second start hands its path to the running instance (a POST through WinHTTP) and exits
printf 'second' >"$work/second.txt"
timeout 60 "$wine" "$exe" "$work/second.txt" >"$work/out2" 2>&1 || fail "second start: $(cat "$work/out2")"
list=$(curl -s "$base/api/list?k=$key")
[[ "$list" == *'"name":"second.txt"'* ]] || fail "the handed-over path is not shared: $list"

[ "$(curl -s -X POST "$base/api/quit?k=$key")" = bye ] || fail "quit"
ended() { ! kill -0 "$pid" 2>/dev/null; }
wait_until 10 ended || fail "kivo.exe still runs after quit"
wait "$pid"
status=$?
pid=
[ "$status" = 0 ] || fail "exit status $status"
echo "kivo.exe under Wine: ping, info, page, upload, ranged download, hand-off and quit all answered"

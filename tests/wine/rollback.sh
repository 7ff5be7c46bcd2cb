#!/usr/bin/env bash
# An update whose new Kivo.exe Windows will not start: the download is what the feed describes
# (its SHA-256 matches) but no program at all, as a program that an antivirus or the system's app
# control refuses looks to the running one. Kivo puts itself back, byte for byte, keeps serving,
# and the banner's state says why. Runs inside the test namespace, with the suites' Wine server.
#   rollback.sh KIVO.EXE WINE BUILT-IN-FEED
set -uo pipefail
. "$(dirname "$0")/wait.sh"
exe=$1
wine=$2
builtin_feed=$3
work=$(mktemp -d)
pid= server=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- program output:" >&2
  cat "$work/out" >&2 2>/dev/null
  echo "--- log:" >&2
  cat "$work/data/.kivo.log" >&2 2>/dev/null
  exit 1
}

feed_port=8791
local_feed=http://127.0.0.1:$feed_port
mkdir -p "$work/app" "$work/site" "$work/data"
# the copy reads its feed from here; nothing else of it changes
python3 - "$exe" "$work/app/Kivo.exe" "$builtin_feed" "$local_feed" <<'PY' || fail "can't point the copy at the local feed"
import sys
src, dst, feed, local = sys.argv[1:]
data = open(src, "rb").read()
f = feed.encode() + b"\0"
assert data.count(f) == 1 and len(local) < len(f), "the feed's address is not there once"
open(dst, "wb").write(data.replace(f, local.encode().ljust(len(f), b"\0")))
PY
cp "$work/app/Kivo.exe" "$work/placed.exe"
printf 'not a program, but what the feed describes\n' >"$work/site/Kivo-next.exe"
sum=$(sha256sum "$work/site/Kivo-next.exe" | cut -d' ' -f1)
printf '{"version":"99.0.0","notes":"Refused","exe":"%s/Kivo-next.exe","exeSha256":"%s"}' "$local_feed" "$sum" \
  >"$work/site/latest.json"
python3 -m http.server "$feed_port" --bind 127.0.0.1 --directory "$work/site" >"$work/site.log" 2>&1 &
server=$!
feed_up() { curl -s -m 1 -o /dev/null "$local_feed/latest.json"; }
wait_until 10 feed_up || fail "the feed is not served"

export WINEDEBUG=-all BROWSER=true KIVO_DIR="$work/data"
"$wine" "$work/app/Kivo.exe" >"$work/out" 2>&1 &
pid=$!
key=
state=
# the feed is read 5 s after start
asked() {
  kill -0 "$pid" 2>/dev/null || fail "Kivo.exe ended"
  [ -n "$key" ] || key=$(tr -d '[:space:]' 2>/dev/null <"$work/data/.kivo_key")
  [ -n "$key" ] || return 1
  state=$(curl -s -m 2 "http://127.0.0.1:8765/api/update?k=$key") || return 1
  [[ "$state" == *"$1"* ]]
}
wait_until 60 asked '"available":true' || fail "no update offered: $state"
applied=$(curl -s -X POST "http://127.0.0.1:8765/api/update/apply?k=$key")
[ "$applied" = '{"state":"downloading"}' ] || fail "apply answered $applied"
wait_until 60 asked '"state":"error"' || fail "no error after the refused start: $state"

[[ "$state" == *'"error":"the new version couldn'"'"'t start ('*'), so this one was put back"'* ]] ||
  fail "the banner does not say why: $state"
kill -0 "$pid" 2>/dev/null || fail "the old program ended"
cmp -s "$work/app/Kivo.exe" "$work/placed.exe" || fail "Kivo.exe is not the program that was there before"
[ ! -e "$work/app/Kivo.update.exe" ] || fail "the download was left beside Kivo.exe"
[ ! -e "$work/app/Kivo.old.exe" ] || fail "Kivo.old.exe was left"
[ "$(curl -s -m 2 http://127.0.0.1:8765/ping)" != "" ] || fail "Kivo.exe no longer serves"

[ "$(curl -s -X POST "http://127.0.0.1:8765/api/quit?k=$key")" = bye ] || fail "quit"
ended() { ! kill -0 "$pid" 2>/dev/null; }
wait_until 10 ended || fail "Kivo.exe still runs after quit"
pid=
echo "a new Kivo.exe that would not start was rolled back: $(sed 's/.*"error":"\([^"]*\)".*/\1/' <<<"$state")"

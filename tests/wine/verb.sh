#!/bin/sh
# Explorer's menu entry under Wine, as far as Wine's COM goes: the probe asks for the verb's drop
# target from its local server, as Explorer does, and drops a selection of three files on it. COM
# starts the kivo.exe that the running one registered, with "-Embedding"; that Kivo hands all
# three to the running one in one hand-off and ends. With no Kivo running, the one COM starts
# serves the selection itself. Runs inside the test namespace (ctest runs it as wine_verb).
#   verb.sh KIVO.EXE DESKTOP_PROBE.EXE WINE
set -u
. "$(dirname "$0")/wait.sh"
. "$(dirname "$0")/server.sh"
exe=$1
probe=$2
wine=$3
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  for p in $(kivo_pids); do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  printf "FAIL: %s\n" "$*" >&2
  for f in "$work"/*.txt "$work/data/.kivo.log"; do
    [ -f "$f" ] && { echo "--- $f:" >&2; cat "$f" >&2; }
  done
  exit 1
}
win() { printf 'Z:%s' "$1" | tr / '\\'; }

export WINEDEBUG=-all BROWSER=true KIVO_DIR
KIVO_DIR=$(win "$work/data")
base=http://127.0.0.1:8765
clsid='{7B9542A4-BA23-4933-954A-07DEC444726B}'
mkdir -p "$work/sel/Album é"
printf 'photo' >"$work/sel/Album é/1.jpg"
for f in a.txt 'ünï 📎.txt' 'b c.txt' d.txt; do printf '%s' "$f" >"$work/sel/$f"; done
log() { cat "$work/data/.kivo.log" 2>/dev/null; }
key() { cat "$work/data/.kivo_key"; }
list() { curl -s "$base/api/list?k=$(key)"; }
serving() { curl -s -m 2 "$base/ping" | grep -q '"kivo":1'; }
shared() {  # every name given is listed
  _l=$(list)
  for n in "$@"; do
    case $_l in *"\"name\":\"$n\""*) ;; *) return 1 ;; esac
  done
}
one_kivo() { [ "$(kivo_pids | wc -l)" -eq 1 ]; }
no_kivo() { [ -z "$(kivo_pids)" ]; }

# Wine's COM needs its RPC service. On a prefix this very server has just made, the service
# database stays locked and the service never starts; a server started afresh on the made prefix
# starts it at the first request.
rpcss_up() { "$wine" net start rpcss 2>&1 | tr -d '\r' | grep -q 'already running'; }
if ! wait_until 8 rpcss_up; then
  end_wine_server
  start_wine_server || fail "no Wine server"
  wait_until 30 rpcss_up || fail "Wine's RPC service does not start"
fi

"$wine" "$exe" >"$work/serving.txt" 2>&1 &
pid=$!
wait_until 60 serving || fail "kivo.exe did not serve"
# the start registers the verb's class with this kivo.exe as its server
server_is_kivo() {
  "$wine" reg query "HKCU\\Software\\Classes\\CLSID\\$clsid\\LocalServer32" 2>/dev/null | tr -d '\r' |
    grep -qF "\"$(win "$exe")\""
}
wait_until 20 server_is_kivo || fail "the verb's server is not registered: $("$wine" reg query "HKCU\\Software\\Classes\\CLSID\\$clsid" /s 2>&1)"
# Wine's COM looks classes up in HKLM\Software\Classes alone: its HKEY_CLASSES_ROOT is the
# machine's classes, without the user's that Windows lays over them. The user's entry is copied.
"$wine" reg add "HKLM\\Software\\Classes\\CLSID\\$clsid\\LocalServer32" /ve /d "\"$(win "$exe")\"" /f >/dev/null ||
  fail "the class could not be copied for Wine's COM"

# Explorer's selection: three items, one named outside ASCII, in one drop
timeout 60 "$wine" "$probe" drop "$(win "$work/sel/a.txt")" "$(win "$work/sel/ünï 📎.txt")" "$(win "$work/sel/b c.txt")" \
  >"$work/drop1.txt" 2>&1 || fail "the drop failed"
grep -q '^drop=0x00000000 effect=1' "$work/drop1.txt" || fail "the drop was not taken as a copy"
wait_until 20 shared a.txt 'ünï 📎.txt' 'b c.txt' || fail "the selection is not shared: $(list)"
wait_until 20 one_kivo || fail "the Kivo COM started did not end"
handed=$(log | grep -c "Explorer's menu: Sent 3 items to the running Kivo.")
[ "$handed" = 1 ] || fail "the three items did not go in one hand-off ($handed)"
[ "$(log | grep -c "Explorer's menu")" = 1 ] || fail "more than one hand-off from the menu"
echo "ok   three items dropped on the verb reach the running Kivo in one hand-off"

# a selection without file paths (items outside the file system) is refused, and the Kivo COM
# started says why in the log and ends without handing anything over
timeout 60 "$wine" "$probe" drop >"$work/drop0.txt" 2>&1
grep -q '^drop=0x80004005 effect=0' "$work/drop0.txt" || fail "a drop without paths was not refused"
wait_until 20 one_kivo || fail "the Kivo COM started for a drop without paths did not end"
no_paths_logged() { log | grep -q "nothing from Explorer's menu: the selection has no file paths (0x80040064)"; }
wait_until 10 no_paths_logged || fail "the reason is not in the log"
[ "$(log | grep -c "Explorer's menu: Sent")" = 1 ] || fail "a drop without paths was handed over"
echo "ok   a drop without file paths is refused with its reason"

[ "$(curl -s -X POST "$base/api/quit?k=$(key)")" = bye ] || fail "quit"
wait_until 10 no_kivo || fail "kivo.exe still runs after quit"
wait "$pid"
pid=

# no Kivo runs: the one COM starts serves the selection, a folder among it
# (the probe's own end may wait on Wine's COM after the drop: what counts is the drop's outcome)
timeout 30 "$wine" "$probe" drop "$(win "$work/sel/d.txt")" "$(win "$work/sel/Album é")" >"$work/drop2.txt" 2>&1
grep -q '^drop=0x00000000 effect=1' "$work/drop2.txt" || fail "the drop with no Kivo running failed"
wait_until 60 serving || fail "the Kivo COM started does not serve"
wait_until 20 shared d.txt 'Album é' || fail "the selection is not shared by the Kivo COM started: $(list)"
echo "ok   with no Kivo running, the one COM starts serves the selection"
[ "$(curl -s -X POST "$base/api/quit?k=$(key)")" = bye ] || fail "quit of the Kivo COM started"
wait_until 10 no_kivo || fail "the Kivo COM started still runs after quit"

#!/usr/bin/env bash
# The release's checks, after make dist (make test-dist):
#   - lintian finds no error in the package, and its menu entries pass desktop-file-validate;
#   - each feed lists its files with their true size and SHA-256;
#   - a copy of the Linux executable that reports an older version and reads the feed from
#     127.0.0.1 replaces itself with the release's executable and serves as the new version; so
#     does the Windows one under Wine;
#   - as root: the package installs with apt-get, the installed program answers /ping, reports an
#     older version through the banner with a link to the package instead of swapping itself, and
#     removing the package with --purge leaves none of its files behind.
# Every start of the program happens inside a private network namespace.
#   test-dist.sh BUILD
set -euo pipefail
inner=""
if [ "${1:-}" = --inner ]; then
  inner=$2
  shift 2
fi
build=${1:-build}
cd "$(dirname "$0")/.."

cache="$build/CMakeCache.txt"
[ -f "$cache" ] || { echo "test-dist: $cache is missing: run make dist first" >&2; exit 1; }
dist=$(sed -n 's/^KIVO_DIST_DIR:PATH=//p' "$cache")
release_url=$(sed -n 's/^KIVO_RELEASE_URL:STRING=//p' "$cache")
release_url=${release_url%/}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")
arch=$(dpkg --print-architecture)
deb="$dist/kivo_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "test-dist: $deb is missing: run make dist first" >&2; exit 1; }

port=8790
local_url="http://127.0.0.1:$port"

failures=0
fail() { echo "test-dist: FAILED: $*" >&2; failures=$((failures + 1)); }
pass() { echo "test-dist: ok: $* (at ${SECONDS}s)"; }

# patch_older SRC DST OLDER [FEED-FOLDER]: a copy of SRC reporting version OLDER and reading its
# feed (the Linux one unless FEED-FOLDER says otherwise) from the local server.
patch_older() {
  local folder=${4-/linux}
  python3 - "$1" "$2" "$version" "$3" "$release_url$folder" "$local_url$folder" <<'PY'
import sys
src, dst, version, older, feed, local = sys.argv[1:]
data = open(src, "rb").read()
v, o = version.encode() + b"\0", older.encode() + b"\0"
assert len(v) == len(o) and data.count(v) > 0, "no version text"
f = feed.encode() + b"\0"
assert data.count(f) == 1 and len(local) < len(f), "the feed's address is not there once"
data = data.replace(v, o).replace(f, local.encode().ljust(len(f), b"\0"))
open(dst, "wb").write(data)
PY
}

# ---- the program's runs, each inside the namespace (test-dist.sh --inner RUN BUILD WORK) ----
api() { curl -s --max-time 5 "http://127.0.0.1:8765$1"; }
field() { python3 -c 'import json,sys
try: v = json.loads(sys.stdin.read())
except ValueError: v = {}
print(json.dumps(v.get(sys.argv[1])) if isinstance(v, dict) else "null")' "$1"; }
# waits up to $1 seconds for the command that follows to succeed
within() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}
# starts exe headless (through $runner when set: Wine) with a data folder and home of its own
# under $1; PATH may lead with $3
runner=()
start_kivo() {
  mkdir -p "$1/data" "$1/home"
  env -u DISPLAY -u WAYLAND_DISPLAY KIVO_DIR="$1/data" HOME="$1/home" XDG_DATA_HOME="$1/home/.local/share" \
    BROWSER=true PATH="${3:+$3:}$PATH" "${runner[@]}" "$2" </dev/null >"$1/out.log" 2>&1 &
  pid=$!
  within 60 test -s "$1/data/.kivo_key" || { echo "no key in $1/data" >&2; return 1; }
  key=$(tr -d '[:space:]' <"$1/data/.kivo_key")
  within 20 sh -c 'curl -s --max-time 2 http://127.0.0.1:8765/ping | grep -q "\"kivo\":1"' ||
    { echo "$2 does not answer /ping" >&2; cat "$1/out.log" >&2; return 1; }
}
quit_kivo() {
  curl -s --max-time 5 -X POST "http://127.0.0.1:8765/api/quit?k=$key" >/dev/null || true
  within 10 sh -c '! curl -s --max-time 1 http://127.0.0.1:8765/ping >/dev/null' || kill -9 "$pid" 2>/dev/null || true
}
offered() { [ "$(api "/api/update?k=$key" | field available)" = true ]; }
serve() {
  python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/site" >"$work/site.log" 2>&1 &
  server=$!
  within 10 curl -s --max-time 1 -o /dev/null "$local_url/latest.json" || { echo "the feed is not served" >&2; return 1; }
}
expect() {  # what, got, wanted
  [ "$2" = "$3" ] || { echo "$1: got $2, wanted $3" >&2; return 1; }
}

# The copy in a folder of its own: it offers the release, downloads it, swaps and restarts.
swap_run() {
  local exe=$work/app/kivo artifact=$dist/kivo-$version-linux-$arch s
  serve
  swap "$exe" "$artifact" "$exe.update"
  pid=$(pgrep -f -x "$exe --after-update" | head -n1)
  quit_kivo
}

# The Windows download, unpacked into a folder of its own, under Wine: the same, as Kivo.exe.
windows_run() {
  local exe=$work/winapp/Kivo.exe wineserver
  wineserver="$(dirname "$wine")/wineserver"
  # Wine's server makes the program's sockets: it must be this namespace's own, in a prefix of its own
  export WINEPREFIX="$win_build/wine-dist" WINEDEBUG=-all
  mkdir -p "$WINEPREFIX"
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -p
  "$wine" wineboot -i >/dev/null 2>&1
  serve
  runner=("$wine")
  swap "$exe" "$dist/Kivo-$version.exe" "$work/winapp/Kivo.update.exe"
  quit_kivo
  "$wineserver" -k
}

# swap EXE ARTIFACT DOWNLOAD: EXE (reporting 2.2.9) offers the release, downloads it beside
# itself, swaps it in and restarts, and the new program serves as the release's version.
swap() {
  local exe=$1 artifact=$2 s
  start_kivo "$work/$(basename "$(dirname "$exe")")-run" "$exe"
  local first=$pid
  # the feed is read 5 s after start
  within 30 offered || { echo "no update offered: $(api "/api/update?k=$key")" >&2; return 1; }
  s=$(api "/api/update?k=$key")
  expect current "$(field current <<<"$s")" '"2.2.9"'
  expect version "$(field version <<<"$s")" "\"$version\""
  expect managed "$(field managed <<<"$s")" null
  expect apply "$(curl -s -X POST "http://127.0.0.1:8765/api/update/apply?k=$key")" '{"state":"downloading"}'
  within 30 sh -c "! kill -0 $first 2>/dev/null" || { echo "the old program did not end" >&2; return 1; }
  within 30 sh -c "curl -s --max-time 1 'http://127.0.0.1:8765/api/update?k=$key' | grep -q '\"current\":\"$version\"'" ||
    { echo "the new program does not serve: $(api "/api/update?k=$key")" >&2; return 1; }
  cmp -s "$exe" "$artifact" || { echo "$exe is not the release's executable" >&2; return 1; }
  [ ! -e "$3" ] || { echo "$3 is left" >&2; return 1; }
}

# The installed program: it serves; an older one offers the package and swaps nothing.
package_run() {
  local s exe=/usr/lib/kivo/kivo
  start_kivo "$work/installed" kivo
  expect "the program started as kivo" "$(readlink "/proc/$pid/exe")" "$exe"
  [ ! -e "$work/installed/home/.local/share/applications/kivo-send.desktop" ] ||
    { echo "the program wrote a send-to entry into the home folder" >&2; return 1; }
  quit_kivo

  serve
  patch_older "$exe" "$work/older" 2.2.9
  cat "$work/older" >"$exe"
  mkdir -p "$work/bin"
  printf '#!/bin/sh\necho "$1" >>"%s/opened"\n' "$work" >"$work/bin/xdg-open"
  chmod 755 "$work/bin/xdg-open"
  start_kivo "$work/packaged" kivo "$work/bin"
  within 30 offered || { echo "no update offered: $(api "/api/update?k=$key")" >&2; return 1; }
  s=$(api "/api/update?k=$key")
  expect managed "$(field managed <<<"$s")" true
  expect package "$(field package <<<"$s")" "\"$local_url/kivo_${version}_$arch.deb\""
  expect apply "$(curl -s -X POST "http://127.0.0.1:8765/api/update/apply?k=$key")" '{"state":"idle"}'
  # (at start, with no display, the page itself went to the browser)
  within 10 grep -qx "$local_url/kivo_${version}_$arch.deb" "$work/opened" ||
    { echo "the package was not handed to the browser: $(cat "$work/opened")" >&2; return 1; }
  sleep 1
  kill -0 "$pid" || { echo "the packaged program ended" >&2; return 1; }
  cmp -s "$exe" "$work/older" || { echo "the packaged program was replaced" >&2; return 1; }
  [ ! -e "$exe.update" ] && [ ! -e "$exe.old" ] || { echo "files were left beside $exe" >&2; return 1; }
  ! grep -q "GET /kivo-$version-linux" "$work/site.log" || { echo "the executable was downloaded" >&2; return 1; }
  quit_kivo
}

if [ -n "$inner" ]; then
  work=$2
  win_build=$(sed -n 's/^KIVO_WINDOWS_BUILD:PATH=//p' "$cache")
  wine=$(sed -n 's/^KIVO_WINE:FILEPATH=//p' "$win_build/CMakeCache.txt" 2>/dev/null || true)
  ip link set lo up
  # nothing started here outlives the run (a program left serving would keep the namespace)
  trap 'kill ${server:-} ${pid:-} $(pgrep -f -x "$work/app/kivo --after-update") 2>/dev/null || true
        [ -z "${WINEPREFIX:-}" ] || "$(dirname "$wine")/wineserver" -k 2>/dev/null || true' EXIT
  "$inner"
  exit
fi

# ---- the package's lint and its menu entries ----
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

lint=0
out=$(lintian --fail-on error --tag-display-limit 0 --display-info "$deb" 2>&1) || lint=$?
out=$(grep -v "^running with root privileges" <<<"$out" || true)
if [ "$lint" = 0 ]; then
  pass "lintian: no error${out:+ (its other findings follow)}"
else
  fail "lintian reports errors"
fi
[ -z "$out" ] || sed 's/^/    /' <<<"$out"

dpkg-deb -x "$deb" "$work/pkg"
for entry in "$work"/pkg/usr/share/applications/*.desktop; do
  if msg=$(desktop-file-validate "$entry" 2>&1) && [ -z "$msg" ]; then
    pass "desktop-file-validate $(basename "$entry")"
  else
    fail "desktop-file-validate $(basename "$entry"): $msg"
  fi
done
# each icon is a PNG image of the size its folder names
if msg=$(python3 - "$work/pkg/usr/share/icons/hicolor" <<'PY'
import os, struct, sys
bad = []
for size in (16, 24, 32, 48, 64, 128, 256, 512):
    path = os.path.join(sys.argv[1], "%dx%d" % (size, size), "apps", "kivo.png")
    try:
        head = open(path, "rb").read(24)
    except OSError as e:
        bad.append("%d: %s" % (size, e.strerror))
        continue
    if head[:8] != b"\x89PNG\r\n\x1a\n" or struct.unpack(">II", head[16:24]) != (size, size):
        bad.append("%d: not a %dx%d PNG image" % (size, size, size))
print("; ".join(bad))
sys.exit(1 if bad else 0)
PY
); then
  pass "the icon at 16 to 512 pixels"
else
  fail "icons: $msg"
fi

# ---- the feeds ----
for feed in "$dist/latest.json" "$dist/linux/latest.json"; do
  if msg=$(python3 - "$feed" "$dist" "$release_url" "$version" <<'PY'
import hashlib, json, os, sys, urllib.parse
feed, dist, base, version = sys.argv[1:]
f = json.load(open(feed))
assert f.get("version") == version, "version %r" % f.get("version")
assert "exe" in f, "no exe"
kinds = [k for k in f if k + "Sha256" in f]
for k in kinds:
    url = f[k]
    assert url.startswith(base + "/"), "%s is not under %s" % (url, base)
    path = os.path.join(dist, urllib.parse.unquote(url[len(base) + 1:]))
    data = open(path, "rb").read()
    assert f[k + "Size"] == len(data), "%s: size %s, file %d" % (k, f[k + "Size"], len(data))
    assert f[k + "Sha256"] == hashlib.sha256(data).hexdigest(), k + ": digest differs"
print(" ".join(kinds))
PY
  ); then
    pass "${feed#"$dist"/} lists $msg with their sizes and digests"
  else
    fail "${feed#"$dist"/}: $msg"
  fi
done

# The feed served from 127.0.0.1: the release itself, its addresses moved to the local server.
cp -r "$dist" "$work/site"
for feed in "$work/site/latest.json" "$work/site/linux/latest.json"; do
  python3 -c 'import sys; p,a,b=sys.argv[1:]; t=open(p).read(); open(p,"w").write(t.replace(a,b))' \
    "$feed" "$release_url" "$local_url"
done

# A private network namespace for the program's runs: as root, or as this user mapped to root in
# a user namespace of its own (as scripts/run-tests.sh does).
in_namespace() {
  if [ "$(id -u)" = 0 ]; then
    unshare --net -- bash "$0" --inner "$1" "$build" "$work"
  else
    unshare --user --map-root-user --net -- bash "$0" --inner "$1" "$build" "$work"
  fi
}
if ! unshare --net true 2>/dev/null && ! unshare --user --map-root-user --net true 2>/dev/null; then
  echo "test-dist: cannot make a private network namespace here: the program's runs are skipped" >&2
  exit $((failures > 0))
fi

# ---- a copy in a folder of its own replaces itself ----
mkdir -p "$work/app"
patch_older "$dist/kivo-$version-linux-$arch" "$work/app/kivo" 2.2.9
chmod 755 "$work/app/kivo"
if in_namespace swap_run; then
  pass "a copy reporting 2.2.9 updated itself from the release and serves $version"
else
  fail "the copy did not update itself"
fi

# ---- the Windows download replaces itself, under Wine ----
win_build=$(sed -n 's/^KIVO_WINDOWS_BUILD:PATH=//p' "$cache")
wine=$(sed -n 's/^KIVO_WINE:FILEPATH=//p' "$win_build/CMakeCache.txt" 2>/dev/null || true)
if [ -z "$wine" ] || [ ! -x "$wine" ]; then
  echo "test-dist: SKIPPED: no Wine in $win_build (make windows) for the Windows update"
else
  mkdir -p "$work/winapp"
  patch_older "$dist/Kivo-$version.exe" "$work/winapp/Kivo.exe" 2.2.9 ""
  if in_namespace windows_run; then
    pass "Kivo.exe reporting 2.2.9 updated itself from the release and serves $version"
  else
    fail "Kivo.exe did not update itself"
  fi
fi

# ---- the package ----
if [ "$(id -u)" != 0 ]; then
  echo "test-dist: SKIPPED: installing the package needs root (run make test-dist as root)"
else
  apt=(apt-get -y -qq -o DPkg::Lock::Timeout=120)
  dpkg-query -W kivo >/dev/null 2>&1 && "${apt[@]}" remove --purge kivo >/dev/null
  if DEBIAN_FRONTEND=noninteractive "${apt[@]}" install "$deb" >"$work/apt.log" 2>&1; then
    pass "apt-get install $(basename "$deb")"
    dpkg -L kivo >"$work/listed"
    if in_namespace package_run; then
      pass "the installed program answers /ping, offers the package and swaps nothing"
    else
      fail "the installed program"
    fi
    if DEBIAN_FRONTEND=noninteractive "${apt[@]}" remove --purge kivo >>"$work/apt.log" 2>&1; then
      left=""
      while IFS= read -r path; do
        [ "$path" != /. ] || continue
        [ -e "$path" ] || [ -L "$path" ] || continue
        # a folder that stays must be another package's too
        if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then continue; fi
        left="$left $path"
      done <"$work/listed"
      [ -z "$left" ] && pass "apt-get remove --purge left nothing of $(wc -l <"$work/listed") listed paths" ||
        fail "left behind after purge:$left"
    else
      fail "apt-get remove --purge kivo"; cat "$work/apt.log" >&2
    fi
  else
    fail "apt-get install"; cat "$work/apt.log" >&2
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "test-dist: $failures check(s) failed" >&2
  exit 1
fi
echo "test-dist: all checks passed"

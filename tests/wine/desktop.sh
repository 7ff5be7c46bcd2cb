#!/bin/sh
# The Windows desktop files under Wine: builds desktop_probe.exe with the mingw-w64 compiler and
# checks, from the Linux side, what each of its actions did. Needs the cross compiler, wine64,
# Xvfb and xclip; run it inside a private network namespace:
#   /work/shared/netns-run tests/wine/desktop.sh BUILD_DIR
# Screenshots of the warning box and the file dialog land in BUILD_DIR/wine-desktop.
set -u
here=$(cd "$(dirname "$0")" && pwd)
src=$here/../../src
build=$(cd "${1:?usage: desktop.sh BUILD_DIR}" && pwd)
out=$build/wine-desktop
mkdir -p "$out/obj"
cxx=x86_64-w64-mingw32-g++-posix
flags="-std=c++20 -O1 -Wall -Wextra -Werror -municode -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 -iquote $src -isystem $build/mingw-include"
objs=""
for f in clip_windows utf8 wintext sys_windows pick_windows sendto picked optimise_scripts update_windows \
         pickdialog_windows ui desktop_windows ui_windows webruntime desktop; do
  o=$out/obj/$f.o
  if [ ! -e "$o" ] || [ "$src/$f.cpp" -nt "$o" ]; then $cxx $flags -c "$src/$f.cpp" -o "$o" || exit 1; fi
  objs="$objs $o"
done
$cxx $flags -c "$here/desktop_probe.cpp" -o "$out/obj/desktop_probe.o" || exit 1
$cxx -municode -static -o "$out/desktop_probe.exe" $objs "$out/obj/desktop_probe.o" \
  -lcomdlg32 -lgdi32 -lole32 -ladvapi32 -lshell32 || exit 1

export WINEPREFIX=$out/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C.UTF-8
export DISPLAY=:${KIVO_XDISPLAY:-57}
Xvfb "$DISPLAY" -screen 0 1280x1024x24 -fbdir "$out" >"$out/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wineserver -k 2>/dev/null' EXIT
sleep 1
wine=/usr/lib/wine/wine64
probe=$out/desktop_probe.exe
failed=0
check() {  # what, got, wanted
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: got [$2], wanted [$3]"; failed=1; fi
}
contains() {  # what, text, part
  case "$2" in *"$3"*) echo "ok   $1" ;; *) echo "FAIL $1: [$3] not in [$2]"; failed=1 ;; esac
}

# child output in the console code page (é is one byte there) comes back as UTF-8
contains "console output decoded" "$($wine "$probe" console 'echo café ok')" "text=[café ok"

text='héllo from Kivo ✓ 𝄞'
$wine "$probe" clip-write "$text" 2500 >"$out/clip.txt" &
w=$!
sleep 1.5
check "clipboard write reaches X" "$(xclip -o -selection clipboard)" "$text"
wait $w
contains "own write's sequence recorded" "$(cat "$out/clip.txt")" "own seq"
seqs=$(sed -n 's/^own seq \([0-9]*\) now \([0-9]*\)$/\1 \2/p' "$out/clip.txt")
check "own write's sequence is the clipboard's" "$(echo "$seqs" | cut -d' ' -f1)" "$(echo "$seqs" | cut -d' ' -f2)"

printf 'from X ünïcode' | xclip -i -selection clipboard
sleep 0.3
contains "clipboard read from X" "$($wine "$probe" clip-read)" "text=[from X ünïcode]"

APPDATA='C:\users\kivo' $wine "$probe" sendto >/dev/null
reg=$($wine reg query 'HKCU\Software\Classes\*\shell\Kivo' /s | tr -d '\r')
exe=$(printf '%s\n' "$reg" | sed -n 's/^ *Icon *REG_SZ *\(.*\),0$/\1/p')
contains "menu text" "$reg" "(Default)    REG_SZ    Send to phone with Kivo"
check "menu icon is the executable" "$exe" "Z:$(printf '%s' "$probe" | tr / '\\\\')"
contains "menu command quotes exe and %1" "$reg" "\"$exe\" \"%1\""

contains "no web view runtime: the window says so" "$($wine "$probe" window)" "window=0"

shot() {  # name, action...
  name=$1
  shift
  $wine "$probe" "$@" >/dev/null 2>&1 &
  p=$!
  sleep 4
  python3 "$here/xwd2png.py" "$out/Xvfb_screen0" "$out/$name.png"
  drawn=$?
  kill $p 2>/dev/null
  wait $p 2>/dev/null
  wineserver -k 2>/dev/null
  if [ $drawn = 0 ]; then
    echo "ok   $name shown ($out/$name.png)"
  else
    echo "FAIL $name: nothing on the screen"
    failed=1
  fi
}
shot warning warn "Port 8765 is used by another program."
shot filedialog dialog

dir="$out/swap dir é"
rm -rf "$dir"
mkdir -p "$dir"
cp "$probe" "$dir/Kivo.exe"
cp "$probe" "$dir/Kivo.update.exe"
echo old >"$dir/Kivo.old.exe"
$wine "$dir/Kivo.exe" swap >"$out/swap.txt"
check "swap ends the old process" "$?" 0
sleep 3
check "swap: the new executable started with --after-update" "$(tr -d '\r' <"$dir/Kivo.exe.ran" 2>/dev/null)" after-update
check "swap: the download is in place, the old one gone" "$(cd "$dir" && ls | tr '\n' ' ')" "Kivo.exe Kivo.exe.ran "
rm -f "$dir/Kivo.exe.ran"
$wine "$dir/Kivo.exe" swap >"$out/swap2.txt"
check "swap without a download fails and keeps the process" "$?" 3
check "swap without a download leaves the executable" "$(cd "$dir" && ls | tr '\n' ' ')" "Kivo.exe "
exit $failed

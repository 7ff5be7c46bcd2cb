#!/bin/sh
# The Windows desktop files under Wine and Xvfb. desktop_probe.exe drives them one action a start,
# and kivo.exe itself runs the optimiser and the Wi-Fi advice; each check reads back from the Linux
# side what was done. Wine has only silent stubs of powershell.exe and netsh.exe: standin.exe,
# copied under those names into the prefix's system folder, records how it was started and answers
# as prepared here. The three programs come from the Windows build; run it inside the test
# namespace (ctest runs it as wine_desktop):
#   desktop.sh WINDOWS_BUILD_DIR
# Screenshots of the warning box and the file dialog land in WINDOWS_BUILD_DIR/wine-desktop.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wait.sh"
build=$(cd "${1:?usage: desktop.sh WINDOWS_BUILD_DIR}" && pwd)
out=$build/wine-desktop
probe=$build/desktop_probe.exe
kivo=$build/kivo.exe
for f in "$probe" "$kivo" "$build/standin.exe"; do
  [ -e "$f" ] || { echo "missing: $f (build the Windows suite: make test-windows)" >&2; exit 1; }
done
mkdir -p "$out"

# the Windows name of a Linux path (Wine's drive Z:)
win() { printf 'Z:%s' "$1" | tr / '\\'; }

wine=${KIVO_WINE:-/usr/lib/wine/wine64}
export WINEPREFIX=$out/prefix WINEDEBUG=-all LANG=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml=;powershell.exe,netsh.exe=n"
# a display of its own, whichever number is free
rm -f "$out/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -fbdir "$out" 3>"$out/display" >"$out/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wineserver -k 2>/dev/null' EXIT
wait_until 10 test -s "$out/display"
export DISPLAY=:$(cat "$out/display")
"$wine" wineboot -i >/dev/null 2>&1
sys32=$WINEPREFIX/drive_c/windows/system32
cp "$build/standin.exe" "$sys32/powershell.exe"
cp "$build/standin.exe" "$sys32/netsh.exe"
stand=$out/standin
rm -rf "$stand"
mkdir -p "$stand"
KIVO_STANDIN_DIR=$(win "$stand")
export KIVO_STANDIN_DIR

failed=0
check() {  # what, got, wanted
  if [ "$2" = "$3" ]; then echo "ok   $1"; else printf 'FAIL %s: got [%s], wanted [%s]\n' "$1" "$2" "$3"; failed=1; fi
}
contains() {  # what, text, part
  case "$2" in *"$3"*) echo "ok   $1" ;; *) printf 'FAIL %s: [%s] not in [%s]\n' "$1" "$3" "$2"; failed=1 ;; esac
}

# child output in the console code page (é is one byte there) comes back as UTF-8
contains "console output decoded" "$($wine "$probe" console 'echo café ok')" "text=[café ok"

text='héllo from Kivo ✓ 𝄞'
$wine "$probe" clip-write "$text" 4000 >"$out/clip.txt" &
w=$!
# the clipboard holds text ($1), as got
clip_is() {
  got=$(xclip -o -selection clipboard 2>/dev/null)
  [ "$got" = "$1" ]
}
# the probe owns the clipboard while it waits; a loaded machine starts it late
got=
seen_or_gone() { ! kill -0 $w 2>/dev/null || clip_is "$text"; }
wait_until 60 seen_or_gone
check "clipboard write reaches X" "$got" "$text"
wait $w
contains "own write's sequence recorded" "$(cat "$out/clip.txt")" "own seq"
seqs=$(sed -n 's/^own seq \([0-9]*\) now \([0-9]*\)$/\1 \2/p' "$out/clip.txt")
check "own write's sequence is the clipboard's" "$(echo "$seqs" | cut -d' ' -f1)" "$(echo "$seqs" | cut -d' ' -f2)"

printf 'from X ünïcode' | xclip -i -selection clipboard
# xclip serves the selection from the background once it has taken it
wait_until 10 clip_is 'from X ünïcode'
contains "clipboard read from X" "$($wine "$probe" clip-read)" "text=[from X ünïcode]"

# a copy its owner marked private (password managers do) is never read, whichever marker says so
for marker in exclude ignore history0 cloud0; do
  check "clipboard: text marked private ($marker) is not read" "$($wine "$probe" clip-secret $marker 'hunter2' | tr -d '\r')" "ok=0 text=[]"
done
check "clipboard: markers that allow it leave the text shared" "$($wine "$probe" clip-secret history1 'shared ok' | tr -d '\r')" "ok=1 text=[shared ok]"

: >"$stand/powershell.log"
lnk_file() { find "$WINEPREFIX/drive_c/users" -path '*/SendTo/Kivo.lnk' 2>/dev/null | head -n1; }
rm -f "$(lnk_file)"
$wine "$probe" sendto >/dev/null
for type in '*' Directory; do
  reg=$($wine reg query "HKCU\\Software\\Classes\\$type\\shell\\Kivo" /s | tr -d '\r')
  exe=$(printf '%s\n' "$reg" | sed -n 's/^ *Icon *REG_SZ *\(.*\),0$/\1/p')
  contains "menu text ($type)" "$reg" "(Default)    REG_SZ    Send to phone with Kivo"
  check "menu icon is the executable ($type)" "$exe" "Z:$(printf '%s' "$probe" | tr / '\\\\')"
  contains "menu command quotes exe and %1 ($type)" "$reg" "\"$exe\" \"%1\""
  contains "menu shown for any number of items ($type)" "$reg" "MultiSelectModel    REG_SZ    Player"
  contains "menu hands the selection to Kivo's drop target ($type)" "$reg" "CLSID    REG_SZ    {7B9542A4-BA23-4933-954A-07DEC444726B}"
done
lnk=$(lnk_file)
check "Send To shortcut: written" "$([ -n "$lnk" ] && echo yes)" yes
# the shell link keeps the target's path (as text, in the link's own record)
contains "Send To shortcut: it starts the executable" "$(LC_ALL=C grep -a -o 'desktop_probe\.exe' "$lnk" 2>/dev/null | head -n1)" "desktop_probe.exe"
check "Send To and the menu: no PowerShell and no reg.exe at start" "$(cat "$stand/powershell.log" 2>/dev/null)" ""

# the helper pickers, when the native dialog cannot be had: PowerShell's dialogs, read as UTF-8
: >"$stand/powershell.log"
printf 'Z:\\tmp\\a b.txt\r\nZ:\\tmp\\ünï 📎.txt\r\n\r\n' >"$stand/powershell.out"
check "file picker fallback: the chosen files" "$($wine "$probe" backup-pick | tr -d '\r')" "path=Z:\\tmp\\a b.txt
path=Z:\\tmp\\ünï 📎.txt
n=2"
contains "file picker fallback: PowerShell's file dialog, on its own thread model" "$(cat "$stand/powershell.log")" "-STA"
contains "file picker fallback: PowerShell's file dialog" "$(cat "$stand/powershell.log")" "OpenFileDialog"
: >"$stand/powershell.log"
printf 'Z:\\tmp\\Album é\r\n' >"$stand/powershell.out"
check "folder picker fallback: the chosen folder" "$($wine "$probe" backup-folder | tr -d '\r')" "path=Z:\\tmp\\Album é
n=1"
contains "folder picker fallback: PowerShell's folder dialog" "$(cat "$stand/powershell.log")" "FolderBrowserDialog"
printf 'Exception calling "ShowDialog"\r\n' >"$stand/powershell.out"
echo 1 >"$stand/powershell.rc"
check "folder picker fallback: a failed PowerShell picks nothing" "$($wine "$probe" backup-folder | tr -d '\r')" "n=0"
rm -f "$stand/powershell.out" "$stand/powershell.rc"

contains "no web view runtime: the window says so" "$($wine "$probe" window)" "window=0"

shot() {  # name, action...
  name=$1
  shift
  $wine "$probe" "$@" >/dev/null 2>&1 &
  p=$!
  python3 "$here/xwd2png.py" --wait "$out/Xvfb_screen0"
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
# the new executable starts a moment after the old one has ended, and removes the old one
swapped() {
  [ "$(tr -d '\r' <"$dir/Kivo.exe.ran" 2>/dev/null)" = after-update ] &&
    [ "$(cd "$dir" && ls | tr '\n' ' ')" = "Kivo.exe Kivo.exe.ran " ]
}
wait_until 30 swapped
check "swap: the new executable started with --after-update" "$(tr -d '\r' <"$dir/Kivo.exe.ran" 2>/dev/null)" after-update
check "swap: the download is in place, the old one gone" "$(cd "$dir" && ls | tr '\n' ' ')" "Kivo.exe Kivo.exe.ran "
rm -f "$dir/Kivo.exe.ran"
$wine "$dir/Kivo.exe" swap >"$out/swap2.txt"
check "swap without a download fails and keeps the process" "$?" 3
check "swap without a download leaves the executable" "$(cd "$dir" && ls | tr '\n' ' ')" "Kivo.exe "
# kivo.exe itself: the optimiser through an elevated PowerShell, the Wi-Fi advice from netsh
data=$out/kivo-data
rm -rf "$data"
: >"$stand/powershell.log"
KIVO_DIR=$(win "$data") BROWSER=true DISPLAY= "$wine" "$kivo" >"$out/kivo.txt" 2>&1 &
k=$!
base=http://127.0.0.1:8765
wait_until 30 curl -s -m 2 -o /dev/null "$base/ping"
key=$(cat "$data/.kivo_key")
# the menu entry each start writes comes first, without PowerShell
menu_is_kivo() { $wine reg query 'HKCU\Software\Classes\Directory\shell\Kivo' /v Icon 2>/dev/null | tr -d '\r' | grep -qF "$(win "$kivo"),0"; }
wait_until 20 menu_is_kivo
check "kivo.exe writes its menu entry at start" "$(menu_is_kivo && echo yes)" yes
check "kivo.exe starts no PowerShell to do it" "$(cat "$stand/powershell.log")" ""
: >"$stand/powershell.log"
# what the elevated script writes when it is done (ConvertTo-Json's layout)
printf '{\r\n    "state":  "done",\r\n    "undo":  false,\r\n    "log":  [\r\n "power plan: High performance"\r\n ]\r\n}' \
  >"$out/optimised.json"
printf '%s\n%s\n' "$(win "$out/optimised.json")" "$(win "$data/.optimise.json")" >"$stand/powershell.copy"
contains "optimiser: started" "$(curl -s -X POST "$base/api/optimise?k=$key")" '"state":"running"'
st=
optimiser_ended() {
  st=$(curl -s "$base/api/optimise/status?k=$key")
  case $st in *running*) return 1 ;; esac
}
wait_until 20 optimiser_ended
check "optimiser: the script's result is the answer" "$st" '{"log":["power plan: High performance"],"state":"done","undo":false}'
contains "optimiser: an elevated PowerShell runs the script written in the data folder" "$(cat "$stand/powershell.log")" \
  "-ExecutionPolicy Bypass -WindowStyle Hidden -File \"$(win "$data")/.optimise.ps1\""
check "optimiser: the script is removed once done" "$(ls -A "$data" | grep -c '^\.optimise\.ps1$')" 0
rm -f "$stand/powershell.copy"

# netsh writes in the console's code page
cp=$("$wine" "$probe" codepage | tr -dc 0-9)
python3 - "$cp" "$stand/netsh.out" <<'PY'
import sys
text = ("\r\nThere is 1 interface on the system: \r\n\r\n"
        "    Name                   : Wi-Fi\r\n"
        "    Description            : Intel(R) Wi-Fi 6 AX201 160MHz\r\n"
        "    State                  : connected\r\n"
        "    SSID                   : Café ünï\r\n"
        "    Radio type             : 802.11ax\r\n"
        "    Band                   : 5 GHz\r\n"
        "    Channel                : 36\r\n"
        "    Receive rate (Mbps)    : 1201\r\n"
        "    Transmit rate (Mbps)   : 1201\r\n"
        "    Signal                 : 92% \r\n")
open(sys.argv[2], "wb").write(text.encode("cp" + sys.argv[1]))
PY
link=$(curl -s "$base/api/link?k=$key")
contains "Wi-Fi advice: netsh's report read in its code page ($cp)" "$link" '"ssid":"Café ünï"'
contains "Wi-Fi advice: the band and the verdict" "$link" '"band":"5 GHz"'
contains "Wi-Fi advice: a fast link is good" "$link" '"verdict":"good"'
# by its full path in System32, never a netsh.exe found first beside the program
contains "Wi-Fi advice: netsh lists the interfaces" "$(cat "$stand/netsh.log" 2>/dev/null)" "\\system32\\netsh.exe wlan show interfaces"
# Wine's WLAN service knows no interface, so netsh is asked: on a German Windows its key names are
# translated, and the values' shapes and order tell the fields
python3 - "$cp" "$stand/netsh.out" <<'PY'
import sys
text = ("\r\nEs ist 1 Schnittstelle auf dem System vorhanden:\r\n\r\n"
        "    Name                   : WLAN\r\n"
        "    Beschreibung           : Intel(R) Wi-Fi 6 AX201 160MHz\r\n"
        "    GUID                   : 7c1a2b3c-0000-4000-8000-000000000001\r\n"
        "    Physische Adresse      : 3c:a9:f4:12:34:56\r\n"
        "    Status                 : Verbunden\r\n"
        "    SSID                   : Büro\r\n"
        "    AP BSSID               : 11:22:33:44:55:66\r\n"
        "    Band                   : 2,4 GHz\r\n"
        "    Kanal                  : 11\r\n"
        "    Funktyp                : 802.11n\r\n"
        "    Empfangsrate (MBit/s)  : 144\r\n"
        "    Übertragungsrate (MBit/s) : 144\r\n"
        "    Signal                 : 70 %\r\n")
open(sys.argv[2], "wb").write(text.encode("cp" + sys.argv[1], errors="replace"))
PY
link=$(curl -s "$base/api/link?k=$key")
contains "Wi-Fi advice: a German netsh read by its values' shapes" "$link" '"connected":true'
contains "Wi-Fi advice: the German channel gives the band" "$link" '"channel":"11"'
contains "Wi-Fi advice: the German report is graded" "$link" '"verdict":"slow"'
rm -f "$stand/netsh.out"
# the firewall is asked through its COM policy object, which Wine has without rules: an answer
# all the same, never a failure
fw=$(curl -s "$base/api/firewall?k=$key")
case $fw in
  '{"state":"'*) echo "ok   firewall advice answers ($fw)" ;;
  *) echo "FAIL firewall advice: [$fw]"; failed=1 ;;
esac
check "kivo.exe quits" "$(curl -s -X POST "$base/api/quit?k=$key")" bye
wait $k
check "kivo.exe ends with 0" "$?" 0
exit $failed

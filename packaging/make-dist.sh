#!/usr/bin/env bash
# Assembles the release in OUT (run by the CMake target dist, which passes the built files in the
# environment): the Debian package, the Windows zip and executable, the Linux executable, and the
# two feeds, replacing those of an earlier release.
set -euo pipefail
out=$1
: "${KIVO_VERSION:?}" "${KIVO_RELEASE_URL:?}" "${KIVO_PROGRAM:?}" "${KIVO_MODULE:?}" "${KIVO_ICON_TOOL:?}"
: "${KIVO_RELEASE_TOOL:?}" "${KIVO_LOADED_LIBS:?}" "${KIVO_WINDOWS_BUILD:?}"
notes=${KIVO_RELEASE_NOTES:-}
version=$KIVO_VERSION
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

win_zip="$KIVO_WINDOWS_BUILD/Kivo-$version-windows.zip"
win_exe="$KIVO_WINDOWS_BUILD/zip-stage/Kivo.exe"
if [ ! -f "$win_zip" ] || [ ! -f "$win_exe" ]; then
  echo "make-dist: $win_zip is missing: build it first (make windows)" >&2
  exit 1
fi

arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# staged where dpkg-shlibdeps expects a package's files: debian/PACKAGE
root="$work/src/debian/kivo"
umask 022

# The program and its window module in a folder of their own: the program looks for the module
# beside its own (resolved) path, and /usr/bin holds only the link to it.
install -d "$root/usr/lib/kivo" "$root/usr/bin"
strip_to() { strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$2" "$1"; }
strip_to "$KIVO_PROGRAM" "$root/usr/lib/kivo/kivo"
strip_to "$KIVO_MODULE" "$root/usr/lib/kivo/kivo-desktop.so"
chmod 0755 "$root/usr/lib/kivo/kivo"
chmod 0644 "$root/usr/lib/kivo/kivo-desktop.so"
ln -s ../lib/kivo/kivo "$root/usr/bin/kivo"

# The menu entry, the file managers' send-to entry for every user (the very text the program would
# otherwise write into each home folder, so that it finds its own and leaves the home alone), and
# the icon at the sizes desktops look for.
apps="$root/usr/share/applications"
install -d "$apps"
install -m 0644 "$here/kivo.desktop" "$apps/kivo.desktop"
"$KIVO_RELEASE_TOOL" sendto /usr/lib/kivo/kivo "$apps/kivo-send.desktop"
chmod 0644 "$apps/kivo-send.desktop"
for size in 16 24 32 48 64 128 256 512; do
  dir="$root/usr/share/icons/hicolor/${size}x${size}/apps"
  install -d "$dir"
  "$KIVO_ICON_TOOL" "$dir/kivo.png" "$size"
  chmod 0644 "$dir/kivo.png"
done

doc="$root/usr/share/doc/kivo"
install -d "$doc" "$root/usr/share/man/man1"
font_licence="$here/../web/font.LICENSE"
if [ ! -s "$font_licence" ]; then
  echo "make-dist: web/font.LICENSE is missing: run scripts/install-deps.sh, which fetches it with the font" >&2
  exit 1
fi
{
  cat "$here/copyright"
  echo
  cat "$font_licence"
} >"$doc/copyright"
chmod 0644 "$doc/copyright"
# dated by the last commit, so that the same sources give the same package
when=$(git -C "$here/.." log -1 --format=%ct 2>/dev/null || date +%s)
{
  echo "kivo ($version) stable; urgency=medium"
  echo
  echo "  * Release $version.${notes:+ $notes}"
  echo
  echo " -- Kivo developers <kivo@kivo.example>  $(LC_ALL=C date -u -R -d "@$when")"
} >"$work/changelog"
gzip -9n -c "$work/changelog" >"$doc/changelog.gz"
gzip -9n -c "$here/kivo.1" >"$root/usr/share/man/man1/kivo.1.gz"
chmod 0644 "$doc/changelog.gz" "$root/usr/share/man/man1/kivo.1.gz"

# Depends: what the program and its module link, and what the program loads by name when it
# first needs it (the stand-in linked with those libraries), as dpkg-shlibdeps finds them.
printf 'Source: kivo\n\nPackage: kivo\nArchitecture: any\n' >"$work/src/debian/control"
install -d -m 0755 "$root/DEBIAN"
cp "$KIVO_LOADED_LIBS" "$root/usr/lib/kivo/loaded-libs"
# (the module takes the program's own functions from the program: those are not missing)
depends=$(cd "$work/src" && dpkg-shlibdeps -O --warnings=0 -e debian/kivo/usr/lib/kivo/kivo \
            -e debian/kivo/usr/lib/kivo/kivo-desktop.so -e debian/kivo/usr/lib/kivo/loaded-libs 2>"$work/shlibdeps.log" |
          sed -n 's/^shlibs:Depends=//p')
rm "$root/usr/lib/kivo/loaded-libs"
# (its note that a build outside dpkg-buildpackage is not in "its package's directory" says nothing)
grep -v "should already be installed in their package's directory" "$work/shlibdeps.log" >&2 || true
if [ -z "$depends" ]; then
  echo "make-dist: dpkg-shlibdeps found no dependencies" >&2
  exit 1
fi

install -d -m 0755 "$root/DEBIAN"
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: kivo
Version: $version
Architecture: $arch
Maintainer: Kivo developers <kivo@kivo.example>
Installed-Size: $size
Depends: $depends
Recommends: xdg-utils
Suggests: iw, pkexec, zenity
Section: net
Priority: optional
Description: move files and clipboard text between a laptop and phones
 Kivo serves a web page on the local network. A phone opens it in its
 browser by scanning the QR code the laptop shows: no app is needed.
 .
 In the phone's browser: send files to the laptop (uploads resume after
 a dropped connection), save the files the laptop offers, and pass text
 to and from the laptop's clipboard.
 .
 On the laptop, Kivo shows the same page in a window: offer files and
 folders, see what arrives (with a desktop notification while the window
 is behind others), choose where files arrive, and stop a send at once.
 File managers get a "Send to phone with Kivo" entry.
 .
 Where the Kivo phone app is installed, it can also pair with the
 six-digit code and find the laptop on the network by itself.
CONTROL
chmod 0644 "$root/DEBIAN/control"

# only what an earlier release put there is removed: OUT is a setting, and may hold other things
mkdir -p "$out/linux"
rm -f "$out"/kivo_*.deb "$out"/Kivo-*-windows.zip "$out"/Kivo-*.exe "$out"/kivo-*-linux-* "$out/latest.json" \
  "$out/linux/latest.json"
deb="$out/kivo_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null

# The executables the self-update swaps in, and the Windows download.
linux_exe="$out/kivo-$version-linux-$arch"
cp "$root/usr/lib/kivo/kivo" "$linux_exe"
cp "$win_exe" "$out/Kivo-$version.exe"
cp "$win_zip" "$out/"

"$KIVO_RELEASE_TOOL" feed "$out/latest.json" "$version" "$KIVO_RELEASE_URL" "$notes" \
  exe="$out/Kivo-$version.exe" zip="$out/$(basename "$win_zip")"
"$KIVO_RELEASE_TOOL" feed "$out/linux/latest.json" "$version" "$KIVO_RELEASE_URL" "$notes" \
  exe="$linux_exe" deb="$deb"
echo "make-dist: $(cd "$out" && find . -type f | sort | tr '\n' ' ')"

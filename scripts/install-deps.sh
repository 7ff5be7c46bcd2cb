#!/usr/bin/env bash
# The one place that lists what Kivo needs from Debian. Installs only what is missing,
# so a second run on a ready machine costs a few dpkg queries.
#   install-deps.sh run      what building and running the program needs
#   install-deps.sh windows  what cross-building kivo.exe and running it under Wine needs, and the
#                            Windows builds of libpng, qrencode and GoogleTest
#   install-deps.sh test     all of it, and what the tests and benchmarks need (the default)
# A second argument names the Windows build folder (build-win); the Windows libraries are built
# into its deps folder once and kept there.
set -euo pipefail

what=${1:-test}
case "$what" in
  run | test | windows) ;;
  *) echo "usage: install-deps.sh [run|test|windows] [WINDOWS-BUILD-FOLDER]" >&2; exit 2 ;;
esac
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
win_build=${2:-build-win}
case "$win_build" in
  /*) ;;
  *) win_build="$root/$win_build" ;;
esac

run_packages=(
  # build
  build-essential
  cmake
  pkg-config
  git
  # Boost only as versioned 1.81 packages: the unversioned ones pull in 1.74, which conflicts
  libboost1.81-dev
  libboost-url1.81-dev
  nlohmann-json3-dev
  libssl-dev
  libcurl4-openssl-dev
  libqrencode-dev
  libpng-dev
  zlib1g-dev
  media-types
  libgtk-3-dev
  libwebkit2gtk-4.1-dev
  # run time helpers
  xdg-utils
  # the Wi-Fi link report and the optimiser's elevated script
  iw
  pkexec
)

test_packages=(
  # tests and benchmarks
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  iproute2
  util-linux
  curl
  # the download test checks the file names that real clients save
  wget
  wrk
  nginx-light
  # the download benchmark's reference server
  golang-go
  aria2
  # the tests read QR images back
  zbar-tools
  # the clipboard tests: another program on the virtual X server's clipboard
  xclip
  # the folder zips are read back by other programs' zip readers
  unzip
  libarchive-tools
  # the browser tests drive it headless, and WebKitGTK through its WebDriver
  chromium
  webkit2gtk-driver
  # the window's tests: a virtual X server, and a private session bus for the file manager stand-in
  xvfb
  xauth
  dbus-daemon
  # the structure check reads the sources' include lines
  python3
  # the fuzz targets (make fuzz): clang with libFuzzer and the sanitizers' runtime
  clang
  libclang-rt-14-dev
  # make dist and its checks: the package's dependencies, its lint, the menu entries' validation
  dpkg-dev
  lintian
  desktop-file-utils
)

# kivo.exe: the cross compiler (its posix thread model), zlib for Windows, Wine to run the program
# and its tests, and the sources of what Debian does not ship for Windows
windows_packages=(
  build-essential
  cmake
  pkg-config
  libboost1.81-dev
  libboost-url1.81-dev
  nlohmann-json3-dev
  g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64
  libz-mingw-w64-dev
  wine
  wine64
  googletest
  # apt-get source unpacks with dpkg-source
  dpkg-dev
  curl
  iproute2
  util-linux
)

case "$what" in
  run) packages=("${run_packages[@]}") ;;
  windows) packages=("${windows_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}" "${windows_packages[@]}") ;;
esac

# npm fetches the page's font; a Node.js from elsewhere that brings its own npm is kept.
if ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

# The page's font (Instrument Sans, latin, variable weight) comes from the npm registry before the
# build embeds it, with its licence, which goes with every release (make dist); neither is committed.
fetch_font() {
  local dest licence tmp file=instrument-sans-latin-wght-normal.woff2
  dest="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/web/font.woff2"
  licence="${dest%.woff2}.LICENSE"
  [ -s "$dest" ] && [ -s "$licence" ] && return 0
  echo "fetching the font into web/font.woff2, its licence into web/font.LICENSE"
  tmp=$(mktemp -d)
  if ! (cd "$tmp" && npm pack --silent @fontsource-variable/instrument-sans@5.3.0 >/dev/null &&
        tar -xzf ./*.tgz package/files/$file package/LICENSE); then
    rm -rf "$tmp"
    echo "install-deps: could not fetch @fontsource-variable/instrument-sans from the npm registry" >&2
    exit 1
  fi
  cp "$tmp/package/files/$file" "$dest"
  cp "$tmp/package/LICENSE" "$licence"
  rm -rf "$tmp"
}

# The browser tests' driver, pinned by tests/web/package-lock.json; it drives Debian's chromium and
# never downloads a browser of its own.
install_web_tests() {
  local web
  [ "$what" = test ] || return 0
  web="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/web"
  # npm keeps a copy of the lock it installed from: a checkout whose lock moved on installs again
  cmp -s "$web/package-lock.json" "$web/node_modules/.kivo-lock.json" 2>/dev/null && return 0
  echo "installing the browser tests' packages into tests/web"
  (cd "$web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --silent --no-audit --no-fund &&
     cp package-lock.json node_modules/.kivo-lock.json)
}

# libpng and qrencode for Windows, from the machine's own Debian source packages, and GoogleTest
# from Debian's googletest sources, cross-built as static libraries into the Windows build folder.
# The deb-src entries are derived from the apt sources this machine already uses and kept in a
# private apt state, so the system's apt configuration is never changed.
build_windows_deps() {
  local prefix="$win_build/deps" stamp tmp codename toolchain jobs
  stamp="$prefix/.built-1"
  [ "$what" = run ] && return 0
  [ -f "$stamp" ] && return 0
  echo "building libpng, qrencode and GoogleTest for Windows into $prefix"
  toolchain="$root/cmake/mingw-w64.cmake"
  jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  # shellcheck disable=SC1091
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  mkdir -p "$tmp/apt/lists/partial" "$tmp/apt/parts" "$tmp/src"
  apt-get indextargets --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)' |
    awk -v c="$codename" '$1 == "deb" && (c == "" || index($3, c) == 1) { print "deb-src " $2 " " $3 " " $4 }' |
    sort -u >"$tmp/apt/sources.list"
  if [ ! -s "$tmp/apt/sources.list" ]; then
    echo "install-deps: no Debian apt source on this machine to take the source packages from" >&2
    exit 1
  fi
  local apt=(apt-get -qq -o "Dir::Etc::SourceList=$tmp/apt/sources.list" -o "Dir::Etc::SourceParts=$tmp/apt/parts"
             -o "Dir::State::Lists=$tmp/apt/lists")
  "${apt[@]}" update
  # apt's download user writes into the folder
  chmod 777 "$tmp/src"
  # The newest version first, then the release's own when a mirror lacks a file of the newest (the
  # upstream tarball is all the build needs); the Debian patches are applied when they unpack.
  fetch_source() {
    local name=$1 dsc orig
    (cd "$tmp/src" && { "${apt[@]}" source --download-only "$name" 2>/dev/null ||
                        "${apt[@]}" source --download-only "$name/$codename" 2>/dev/null || true; })
    for dsc in $(ls -v "$tmp/src/${name}"_*.dsc 2>/dev/null | tac); do
      (cd "$tmp/src" && dpkg-source -q -x "$dsc" "$name" >/dev/null 2>&1) && return 0
      rm -rf "${tmp:?}/src/$name"
    done
    orig=$(ls -v "$tmp/src/${name}"_*.orig.tar.* 2>/dev/null | tail -n1)
    if [ -z "$orig" ]; then
      echo "install-deps: the source package $name could not be fetched" >&2
      exit 1
    fi
    mkdir -p "$tmp/src/$name"
    tar -xf "$orig" -C "$tmp/src/$name" --strip-components=1
  }
  fetch_source libpng1.6
  fetch_source qrencode
  local common=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKIVO_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release
                -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -Wno-dev)
  cmake -S "$tmp/src/libpng1.6" -B "$tmp/b-png" "${common[@]}" -DPNG_SHARED=OFF -DPNG_STATIC=ON \
    -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON >/dev/null
  cmake --build "$tmp/b-png" -j "$jobs" --target install >/dev/null
  cmake -S "$tmp/src/qrencode" -B "$tmp/b-qr" "${common[@]}" -DWITH_TOOLS=NO -DWITHOUT_PNG=ON >/dev/null
  cmake --build "$tmp/b-qr" -j "$jobs" --target install >/dev/null
  cmake -S /usr/src/googletest -B "$tmp/b-gtest" "${common[@]}" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON >/dev/null
  cmake --build "$tmp/b-gtest" -j "$jobs" --target install >/dev/null
  # qrencode is LGPL: its licence goes with the program, and the library's source is the Debian
  # source package named in it, which relinking kivo.exe with another build of it needs
  mkdir -p "$prefix/licences"
  cp "$tmp/src/qrencode/COPYING" "$prefix/licences/qrencode-COPYING.txt"
  ls "$tmp/src"/qrencode_*.dsc | xargs -n1 basename >"$prefix/licences/qrencode-source.txt"
  cp "$tmp/src/libpng1.6/LICENSE" "$prefix/licences/libpng-LICENSE.txt"
  rm -rf "$tmp"
  touch "$stamp"
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  fetch_font
  install_web_tests
  build_windows_deps
  exit 0
fi

sudo=""
if [ "$(id -u)" != 0 ]; then
  sudo="sudo"
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fetch_font
install_web_tests
build_windows_deps

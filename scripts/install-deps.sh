#!/usr/bin/env bash
# The one place that lists what Kivo needs from Debian. Installs only what is missing,
# so a second run on a ready machine costs a few dpkg queries.
#   install-deps.sh run    what building and running the program needs
#   install-deps.sh test   that and what the tests and benchmarks need (the default)
set -euo pipefail

what=${1:-test}
case "$what" in
  run | test) ;;
  *) echo "usage: install-deps.sh [run|test]" >&2; exit 2 ;;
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
  # the browser tests drive it headless, and WebKitGTK through its WebDriver
  chromium
  webkit2gtk-driver
  # the window's tests: a virtual X server, and a private session bus for the file manager stand-in
  xvfb
  xauth
  dbus-daemon
  # every Windows-bound file is compiled for Windows by the tests
  g++-mingw-w64-x86-64
  # the structure check reads the sources' include lines
  python3
  # the fuzz targets (make fuzz): clang with libFuzzer and the sanitizers' runtime
  clang
  libclang-rt-14-dev
)

packages=("${run_packages[@]}")
if [ "$what" = test ]; then
  packages+=("${test_packages[@]}")
fi

# npm fetches the page's font; a Node.js from elsewhere that brings its own npm is kept.
if ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

# The page's font (Instrument Sans, latin, variable weight) comes from the npm registry before the
# build embeds it; it is never committed.
fetch_font() {
  local dest tmp file=instrument-sans-latin-wght-normal.woff2
  dest="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/web/font.woff2"
  [ -s "$dest" ] && return 0
  echo "fetching the font into web/font.woff2"
  tmp=$(mktemp -d)
  if ! (cd "$tmp" && npm pack --silent @fontsource-variable/instrument-sans@5.3.0 >/dev/null &&
        tar -xzf ./*.tgz package/files/$file); then
    rm -rf "$tmp"
    echo "install-deps: could not fetch @fontsource-variable/instrument-sans from the npm registry" >&2
    exit 1
  fi
  cp "$tmp/package/files/$file" "$dest"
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

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  fetch_font
  install_web_tests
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

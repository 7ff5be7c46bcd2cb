#!/usr/bin/env bash
# The one place that lists what Kivo needs from Debian. Installs only what is missing,
# so a second run on a ready machine costs a few dpkg queries.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config git
  # Boost only as versioned 1.81 packages: the unversioned ones pull in 1.74, which conflicts
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  libqrencode-dev libpng-dev libmagic-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 util-linux curl wrk nginx-light
  # run time helpers
  xdg-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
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

#!/usr/bin/env bash
# Installs, from Debian's archive, everything the build, the demo and the tests need.
# Run as root on Debian 12; packages already present are left as they are.
set -euo pipefail

packages=(
  g++ cmake make pkg-config       # the build
  clang-format                    # layout check
  zlib1g-dev libdeflate-dev       # the engine's compressors
  libgtest-dev                    # unit tests
  libarchive-dev                  # independent ZIP reader for the unit tests
  python3 python3-pytest          # end-to-end tests
  unzip 7zip libarchive-tools     # independent readers for the end-to-end tests
  clang libclang-rt-14-dev        # fuzz targets under libFuzzer (tests/fuzz/run-fuzzers.sh)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]} (run this script as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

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
  openjdk-17-jdk-headless         # one more: Java's java.util.zip (ZipReader.java)
  strace                          # system-call failures caused by the fault tests
  g++-mingw-w64-x86-64-posix      # the Windows build
  libz-mingw-w64-dev              # the engine's compressor, for Windows
  dpkg-dev                        # apt-get source: libdeflate is built for Windows from it
  wine64                          # the end-to-end tests of the Windows build
)

# libdeflate is built for Windows from Debian's source package: a deb-src
# entry, made from the machine's own deb entries, lets apt-get source fetch it.
add_source_entry() {
  local list=/etc/apt/sources.list.d
  if [ -f "$list/debian.sources" ]; then
    sed 's/^Types: deb$/Types: deb-src/' "$list/debian.sources" > "$list/debian-src.sources"
  elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$list/debian-src.list"
  else
    echo "No apt sources file to derive a deb-src entry from" >&2
    return 1
  fi
}
has_libdeflate_source() { apt-cache showsrc libdeflate 2>/dev/null | grep -q '^Package: libdeflate'; }

if ! has_libdeflate_source; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "The libdeflate source package is not known to apt (run this script as root)" >&2
    exit 1
  fi
  if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d; then
    add_source_entry
  fi
  apt-get update -qq
fi

bash "$(dirname "$0")/apt-install.sh" "${packages[@]}"

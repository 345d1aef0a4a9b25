#!/usr/bin/env bash
# Packs programs already built into OUT_FOLDER:
#   Coffrelis-<version>-win64.zip          Coffrelis.exe, ZIPDLL.DLL, Coffrelis.ini, README.md
#   Coffrelis-<version>-linux-x86_64.tar.gz  Coffrelis, libzipdll.so, Coffrelis.ini, README.md
#   SHA256SUMS                             the two packages' SHA-256 sums
# Each unpacks into a folder of its own name; Coffrelis.ini is a sample job.
#   bash scripts/pack.sh LINUX_BIN_FOLDER WINDOWS_BIN_FOLDER OUT_FOLDER
# scripts/package.sh installs, builds both programs and packs them into dist/.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 LINUX_BIN_FOLDER WINDOWS_BIN_FOLDER OUT_FOLDER" >&2
  exit 2
fi
linux_bin="$(realpath "$1")"
win_bin="$(realpath "$2")"
out="$(realpath -m "$3")"
cd "$(dirname "$0")/.."

version="$(sed -n 's/^project(Coffrelis VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
rm -rf "$out"
mkdir -p "$out/stage"

# The sample job, the demo's own.
sample_ini() { cat scripts/Coffrelis.sample.ini; }

win="Coffrelis-$version-win64"
mkdir "$out/stage/$win"
x86_64-w64-mingw32-strip -o "$out/stage/$win/Coffrelis.exe" "$win_bin/Coffrelis.exe"
x86_64-w64-mingw32-strip -o "$out/stage/$win/ZIPDLL.DLL" "$win_bin/ZIPDLL.DLL"
sample_ini | sed 's/$/\r/' > "$out/stage/$win/Coffrelis.ini"
sed 's/$/\r/' README.md > "$out/stage/$win/README.md"
(cd "$out/stage" && python3 -m zipfile -c "../$win.zip" "$win")

linux="Coffrelis-$version-linux-x86_64"
mkdir "$out/stage/$linux"
strip -o "$out/stage/$linux/Coffrelis" "$linux_bin/Coffrelis"
strip -o "$out/stage/$linux/libzipdll.so" "$linux_bin/libzipdll.so"
sample_ini > "$out/stage/$linux/Coffrelis.ini"
cp README.md "$out/stage/$linux/README.md"
tar -C "$out/stage" -czf "$out/$linux.tar.gz" --owner=0 --group=0 "$linux"

rm -rf "$out/stage"
# Checked with `sha256sum -c SHA256SUMS`, or on Windows by comparing with
# `certutil -hashfile <package> SHA256`.
(cd "$out" && sha256sum "$win.zip" "$linux.tar.gz" > SHA256SUMS)
ls -l "$out"

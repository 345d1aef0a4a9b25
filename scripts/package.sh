#!/usr/bin/env bash
# Installs what is missing, builds both programs, and packs them into dist/:
#   Coffrelis-<version>-win64.zip          Coffrelis.exe, ZIPDLL.DLL, Coffrelis.ini, README.md
#   Coffrelis-<version>-linux-x86_64.tar.gz  Coffrelis, libzipdll.so, Coffrelis.ini, README.md
# Each unpacks into a folder of its own name; Coffrelis.ini is a sample job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh >/dev/null
bash scripts/build-win.sh >/dev/null

version="$(sed -n 's/^project(Coffrelis VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
rm -rf dist
mkdir -p dist/stage

sample_ini() {
  cat <<'INI'
; Coffrelis jobs: one section per job, run as "Coffrelis <job>".
; EXTENSION: the extensions to archive, without their dot, separated by commas
; or blanks. DELETE: any number other than 0 deletes each source once archived.
[Daily]
EXTENSION=log,csv
DELETE=1

[Keep]
EXTENSION=txt
DELETE=0
INI
}

win="Coffrelis-$version-win64"
mkdir "dist/stage/$win"
x86_64-w64-mingw32-strip -o "dist/stage/$win/Coffrelis.exe" build-win/bin/Coffrelis.exe
x86_64-w64-mingw32-strip -o "dist/stage/$win/ZIPDLL.DLL" build-win/bin/ZIPDLL.DLL
sample_ini | sed 's/$/\r/' > "dist/stage/$win/Coffrelis.ini"
sed 's/$/\r/' README.md > "dist/stage/$win/README.md"
(cd dist/stage && python3 -m zipfile -c "../$win.zip" "$win")

linux="Coffrelis-$version-linux-x86_64"
mkdir "dist/stage/$linux"
strip -o "dist/stage/$linux/Coffrelis" build/bin/Coffrelis
strip -o "dist/stage/$linux/libzipdll.so" build/bin/libzipdll.so
sample_ini > "dist/stage/$linux/Coffrelis.ini"
cp README.md "dist/stage/$linux/README.md"
tar -C dist/stage -czf "dist/$linux.tar.gz" --owner=0 --group=0 "$linux"

rm -rf dist/stage
ls -l dist

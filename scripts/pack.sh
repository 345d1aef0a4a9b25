#!/usr/bin/env bash
# Packs programs already built into OUT_FOLDER:
#   Coffrelis-<version>-win64.zip            Coffrelis.exe, ZIPDLL.DLL,
#                                            Coffrelis.sample.ini, README.md,
#                                            THIRD-PARTY-NOTICES
#   Coffrelis-<version>-linux-x86_64.tar.gz  Coffrelis, libzipdll.so,
#                                            Coffrelis.sample.ini, README.md,
#                                            THIRD-PARTY-NOTICES
#   SHA256SUMS                               the two packages' SHA-256 sums
# Each unpacks into a folder of its own name. No package holds a
# Coffrelis.ini: unpacked over an installed folder, it leaves the
# administrator's jobs as they are.
#   bash scripts/pack.sh LINUX_BIN_FOLDER WINDOWS_BIN_FOLDER OUT_FOLDER
# scripts/package.sh installs, builds both programs and packs them into dist/.
#
# The same binaries give the same packages, byte for byte, whenever and
# wherever they are packed: every entry has the time of the last commit
# (SOURCE_DATE_EPOCH, when set, wins), fixed owners and modes, and the
# entries come in name order (scripts/check-reproducible.sh checks it).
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
# Without git (a copy of the tree), the newest of the packed texts' times.
shipped_texts=(README.md THIRD-PARTY-NOTICES scripts/Coffrelis.sample.ini)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$PWD" ]; then
    SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)"
  else
    SOURCE_DATE_EPOCH="$(stat -c %Y "${shipped_texts[@]}" | sort -n | tail -n1)"
  fi
fi
rm -rf "$out"
mkdir -p "$out/stage"

# The README the packages carry: the source tree's, without what speaks of
# the tree alone (between "<!-- source tree only -->" and "<!-- end of source
# tree only -->" lines), each "<!-- packages only: TEXT -->" line made TEXT.
packaged_readme() {
  awk '
    $0 == "<!-- source tree only -->" { skip = 1; next }
    $0 == "<!-- end of source tree only -->" { skip = 0; next }
    /^<!-- packages only: .* -->$/ { sub(/^<!-- packages only: /, ""); sub(/ -->$/, ""); print; next }
    !skip
  ' README.md
}

# The texts every package carries, into folder $1, with lines ending in $2.
texts() {
  local folder="$1" end="$2"
  sed "s/\$/$end/" scripts/Coffrelis.sample.ini > "$folder/Coffrelis.sample.ini"
  packaged_readme | sed "s/\$/$end/" > "$folder/README.md"
  sed "s/\$/$end/" THIRD-PARTY-NOTICES > "$folder/THIRD-PARTY-NOTICES"
}

win="Coffrelis-$version-win64"
mkdir "$out/stage/$win"
# -p: the PE header keeps the binary's own time stamp (none: the build links
# with --no-insert-timestamp); strip would write the time of stripping there.
x86_64-w64-mingw32-strip -p -o "$out/stage/$win/Coffrelis.exe" "$win_bin/Coffrelis.exe"
x86_64-w64-mingw32-strip -p -o "$out/stage/$win/ZIPDLL.DLL" "$win_bin/ZIPDLL.DLL"
texts "$out/stage/$win" '\r'

linux="Coffrelis-$version-linux-x86_64"
mkdir "$out/stage/$linux"
strip -o "$out/stage/$linux/Coffrelis" "$linux_bin/Coffrelis"
strip -o "$out/stage/$linux/libzipdll.so" "$linux_bin/libzipdll.so"
texts "$out/stage/$linux" ''

# The modes, whatever the umask and the build left.
chmod 0755 "$out/stage/$win" "$out/stage/$linux"
chmod 0644 "$out/stage"/*/*
chmod 0755 "$out/stage/$win"/{Coffrelis.exe,ZIPDLL.DLL} "$out/stage/$linux"/{Coffrelis,libzipdll.so}

# Debian's own Python, so that its zlib deflates the entries.
/usr/bin/python3 - "$out/stage" "$win" "$out/$win.zip" "$SOURCE_DATE_EPOCH" <<'PY'
import os, sys, time, zipfile
stage, folder, package, epoch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
# ZIP times are local times from 1980 on: the commit's time in UTC, the same
# in every time zone.
date_time = max(time.gmtime(epoch)[:6], (1980, 1, 1, 0, 0, 0))
with zipfile.ZipFile(package, "w") as archive:
    entry = zipfile.ZipInfo(folder + "/", date_time)
    entry.create_system = 3
    entry.external_attr = 0o40755 << 16 | 0x10  # a folder, for Unix and DOS
    archive.writestr(entry, b"")
    for name in sorted(os.listdir(os.path.join(stage, folder))):
        path = os.path.join(stage, folder, name)
        entry = zipfile.ZipInfo(f"{folder}/{name}", date_time)
        entry.create_system = 3
        entry.external_attr = (0o100000 | os.stat(path).st_mode & 0o777) << 16
        with open(path, "rb") as source:
            archive.writestr(entry, source.read(), zipfile.ZIP_DEFLATED)
PY

tar -C "$out/stage" --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
  --mtime="@$SOURCE_DATE_EPOCH" "$linux" | gzip -9 -n > "$out/$linux.tar.gz"

rm -rf "$out/stage"
# Checked with `sha256sum -c SHA256SUMS`, or on Windows by comparing with
# `certutil -hashfile <package> SHA256`.
(cd "$out" && sha256sum "$win.zip" "$linux.tar.gz" > SHA256SUMS)
ls -l "$out"

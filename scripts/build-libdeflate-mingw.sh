#!/usr/bin/env bash
# Builds libdeflate for Windows (MinGW-w64, x86-64) from Debian's own source
# package: a static library, its header and a pkg-config file, installed into
# build-win/libdeflate (or the prefix given as first argument). Debian has no
# MinGW build of it. Needs the source entry that scripts/install-deps.sh adds.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="$(realpath -m "${1:-build-win/libdeflate}")"
if [ -f "$prefix/lib/libdeflate.a" ] && [ -f "$prefix/lib/pkgconfig/libdeflate.pc" ]; then
  exit 0
fi

cc=x86_64-w64-mingw32-gcc-posix
ar=x86_64-w64-mingw32-gcc-ar-posix
work="$prefix/source"
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && apt-get source -qq libdeflate >/dev/null 2>&1) || {
  echo "apt-get source libdeflate failed: is a deb-src entry present? (scripts/install-deps.sh adds one)" >&2
  exit 1
}
src="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libdeflate-*' | head -n1)"
version="${src##*/libdeflate-}"

mkdir -p "$work/obj" "$prefix/lib/pkgconfig" "$prefix/include"
objects=()
for c in "$src"/lib/*.c "$src"/lib/*/*.c; do
  object="$work/obj/$(basename "$(dirname "$c")")-$(basename "${c%.c}").o"
  "$cc" -O2 -std=c99 -I"$src" -c "$c" -o "$object"
  objects+=("$object")
done
rm -f "$prefix/lib/libdeflate.a"
"$ar" rcs "$prefix/lib/libdeflate.a" "${objects[@]}"
cp "$src/libdeflate.h" "$prefix/include/"
cat > "$prefix/lib/pkgconfig/libdeflate.pc" <<PC
prefix=\${pcfiledir}/../..
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: libdeflate
Description: Fast implementation of DEFLATE, zlib, and gzip (static, MinGW-w64)
Version: $version
Libs: -L\${libdir} -ldeflate
Cflags: -I\${includedir}
PC
echo "libdeflate $version for Windows in $prefix"

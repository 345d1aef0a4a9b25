#!/usr/bin/env bash
# Cross-builds the Windows program into build-win/ with MinGW-w64 (warnings
# are errors): build-win/bin holds Coffrelis.exe and its engine ZIPDLL.DLL,
# which need no DLL but Windows' own; build-win/test-engines the stand-in
# engines of the end-to-end tests.
#   bash scripts/build-win.sh           the normal build, in build-win/
#   bash scripts/build-win.sh shipped   the shipped files alone, without the
#                                       tests, in build-win-shipped/
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") dir=build-win; extra=() ;;
  shipped) dir=build-win-shipped; extra=(-DCOFFRELIS_TESTS=OFF) ;;
  *) echo "usage: $0 [shipped]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOFFRELIS_WERROR=ON "${extra[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"

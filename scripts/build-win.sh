#!/usr/bin/env bash
# Cross-builds the Windows program into build-win/ with MinGW-w64 (warnings
# are errors): build-win/bin holds Coffrelis.exe and its engine ZIPDLL.DLL,
# which need no DLL but Windows' own; build-win/test-engines the stand-in
# engines of the end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOFFRELIS_WERROR=ON >/dev/null
cmake --build build-win -j"$(nproc)"

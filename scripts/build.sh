#!/usr/bin/env bash
# Configures and builds into build/ (warnings are errors): build/bin holds the
# program Coffrelis and its engine library libzipdll.so side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOFFRELIS_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"

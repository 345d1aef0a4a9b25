#!/usr/bin/env bash
# Installs what is missing, builds the Linux and the Windows programs, and runs
# every test: unit tests, the end-to-end tests of the Linux program, and the
# same end-to-end tests of the Windows program under Wine (end_to_end_wine).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-format.sh
bash scripts/build.sh
bash scripts/build-win.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"

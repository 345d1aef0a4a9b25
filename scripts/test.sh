#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end-to-end),
# once on the normal build and once on the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-format.sh
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"
bash scripts/build.sh sanitize
ctest --test-dir build-sanitize --output-on-failure -j"$(nproc)"

#!/usr/bin/env bash
# Installs what is missing, builds the Linux and the Windows programs, and runs
# every test: unit tests, the end-to-end tests of the Linux program, the same
# end-to-end tests of the Windows program under Wine (end_to_end_wine), the
# demo's job and the two packages unpacked and run (readme_commands, and
# readme_commands_wine for the Windows one), then the Linux tests again on a
# sanitizer build, and last the packages rebuilt from two clean clones of the
# commit, which must be the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-format.sh
bash scripts/build.sh
bash scripts/build-win.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"
bash scripts/build.sh sanitize
# The Windows build is not a sanitizer build: its Wine run is not repeated;
# the demo and the packages are the normal build's.
ctest --test-dir build-sanitize --output-on-failure -j"$(nproc)" -E 'end_to_end_wine|readme_commands'
# Two more builds of the shipped files of each platform: about 5 minutes.
bash scripts/check-reproducible.sh

#!/usr/bin/env bash
# Installs what is missing, builds, then runs a real job on a demo folder:
# demo/ gets the program, its engine library, a Coffrelis.ini and a few
# files, and the job "Daily" archives them as a scheduler would
# (scripts/demo-job.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh >/dev/null
bash scripts/demo-job.sh build/bin demo

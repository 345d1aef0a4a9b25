#!/usr/bin/env bash
# Installs what is missing, builds both programs, and packs them into dist/
# (scripts/pack.sh):
#   Coffrelis-<version>-win64.zip            Coffrelis.exe, ZIPDLL.DLL,
#                                            Coffrelis.sample.ini, README.md,
#                                            THIRD-PARTY-NOTICES
#   Coffrelis-<version>-linux-x86_64.tar.gz  Coffrelis, libzipdll.so,
#                                            Coffrelis.sample.ini, README.md,
#                                            THIRD-PARTY-NOTICES
# Each unpacks into a folder of its own name. No package holds a
# Coffrelis.ini: unpacked over an installed folder, it leaves the
# administrator's jobs as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh >/dev/null
bash scripts/build-win.sh >/dev/null
bash scripts/pack.sh build/bin build-win/bin dist

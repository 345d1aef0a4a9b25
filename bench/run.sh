#!/usr/bin/env bash
# The benchmark in one command: installs the tools it compares against and the
# packages its inputs come from, builds the program if it is not built yet,
# then runs bench/bench.py (see `bash bench/run.sh --help` for the options).
# Each run takes the whole machine; docs/benchmark.md gives the durations.
#   bash bench/run.sh            every comparison, zopfli on the whole corpora too
#   bash bench/run.sh --targets  only the rows the targets compare (shorter)
#   bash bench/run.sh --quick    smoke run on small slices, a few minutes
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  linux-source-6.1 libllvm14      # the kernel source tar and the LLVM library are inputs
  manpages                        # more man pages for the small-files input
  zip unzip pigz 7zip python3     # the tools compared, and the archive checkers
  gcc libc6-dev                   # the 64-core shim and the floors (bench/cores_shim.c, safe_steps.c)
  time util-linux xz-utils        # taskset, xz; GNU time for anyone timing by hand
  gnuplot-nox                     # the plot
  # the varied samples (bench/corpus.py, VARIED_PACKAGES): sources, tables, docs, binaries
  python3.11 perl-modules-5.36 openjdk-17-source libstdc++-12-dev locales
  libllvm15 libclang1-14 g++-12 nodejs libz3-4 libx265-199 libicu72
)

bash scripts/apt-install.sh "${packages[@]}"

# The floor of level-12 compression links the same build's libdeflate.a.
if [ ! -x build/bin/Coffrelis ] || [ ! -f build/bin/libzipdll.so ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh >/dev/null
fi

# Debian's own Python: the one apt installed, whatever else is first on PATH.
exec /usr/bin/python3 bench/bench.py "$@"

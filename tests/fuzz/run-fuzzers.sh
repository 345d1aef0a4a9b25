#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/, then fuzzes each for the given
# seconds (default 60; 0 only builds).
#
#   bash tests/fuzz/run-fuzzers.sh [seconds] [target...]
#
# Targets: IniReader ExtensionList IntegerText Wildcard (default: all, one after another).
# Each starts from its seeds in tests/fuzz/corpus/<target> and keeps what it finds in
# build-fuzz/corpus/<target>; a failing input is written to build-fuzz/artifacts/.
# FUZZ_FLAGS adds libFuzzer flags, e.g. FUZZ_FLAGS="-fork=1 -ignore_crashes=1" to go on
# after a failing input. To take a few new inputs into the seeds, minimized:
#   build-fuzz/<target>Fuzz -merge=1 tests/fuzz/corpus/<target> build-fuzz/corpus/<target>
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"
shift || true
targets=("$@")
((${#targets[@]})) || targets=(IniReader ExtensionList IntegerText Wildcard)
bash scripts/apt-install.sh clang libclang-rt-14-dev  # libFuzzer and clang's sanitizers

out=build-fuzz
mkdir -p "$out/obj" "$out/artifacts"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined
  -fno-sanitize-recover=all -I. -Isrc -Itests/fuzz)
# One build at a time, should two runs start together.
exec 9>"$out/.build-lock"
flock 9
objects=()
for source in rules/*.cpp src/platform/*_posix.cpp; do
  object="$out/obj/$(basename "$source" .cpp).o"
  clang++ "${flags[@]}" -fsanitize=fuzzer-no-link -c "$source" -o "$object"
  objects+=("$object")
done
for target in "${targets[@]}"; do
  clang++ "${flags[@]}" -fsanitize=fuzzer "tests/fuzz/${target}Fuzz.cpp" "${objects[@]}" -ldl \
    -o "$out/${target}Fuzz"
done
flock -u 9

((seconds > 0)) || exit 0
for target in "${targets[@]}"; do
  mkdir -p "$out/corpus/$target"
  # INI inputs carry long names and values: let them grow past the limit.
  max_len=4096
  [ "$target" = IniReader ] && max_len=16384
  "$out/${target}Fuzz" "$out/corpus/$target" "tests/fuzz/corpus/$target" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/artifacts/$target-" -print_final_stats=1 ${FUZZ_FLAGS:-} \
    2>"$out/$target.log" || { tail -40 "$out/$target.log"; exit 1; }
  # The runs made: "Done N runs in S second(s)", or a fork run's last "#N: ..." line.
  echo "$target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$out/$target.log" ||
    grep -E '^#[0-9]+: cov' "$out/$target.log" | tail -n 1)"
done

#!/usr/bin/env bash
# Configures and builds (warnings are errors): build/bin holds the program
# Coffrelis and its engine library libzipdll.so side by side.
#   bash scripts/build.sh            the normal build, in build/
#   bash scripts/build.sh sanitize   the same with AddressSanitizer and
#                                    UndefinedBehaviorSanitizer, in build-sanitize/
#   bash scripts/build.sh shipped    the shipped files alone, without the
#                                    tests, in build-shipped/ (the same binaries
#                                    as the normal build's)
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") dir=build; extra=() ;;
  sanitize) dir=build-sanitize; extra=(-DCOFFRELIS_SANITIZE=ON) ;;
  shipped) dir=build-shipped; extra=(-DCOFFRELIS_TESTS=OFF) ;;
  *) echo "usage: $0 [sanitize|shipped]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOFFRELIS_WERROR=ON "${extra[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"

#!/usr/bin/env bash
# Checks that the packages can be rebuilt bit for bit: the current commit is
# cloned into two fresh folders whose paths differ in length, each clone
# builds its shipped files (scripts/build.sh shipped, scripts/build-win.sh
# shipped: the normal builds' settings, without the tests) and packs them
# (scripts/pack.sh), one after the other, the second under another umask and
# time zone. The two packages and SHA256SUMS must be the same bytes; if not,
# the differing files are named, down to the packages' members, and the
# clones are kept for a closer look (diffoscope shows where two files differ).
# Uncommitted changes are not checked: the clones hold the commit alone.
#   bash scripts/check-reproducible.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
root="$PWD"
commit="$(git rev-parse HEAD)"
# Both must take the commit's time, not one given from outside.
unset SOURCE_DATE_EPOCH

work="$(mktemp -d /tmp/coffrelis-reproducible.XXXXXX)"
first="$work/a"
second="$work/a-clone-with-a-longer-path/b"

build_and_pack() {
  local clone="$1"
  git clone -q --no-checkout "$root" "$clone"
  git -C "$clone" checkout -q --detach "$commit"
  (
    cd "$clone"
    bash scripts/build.sh shipped >/dev/null
    bash scripts/build-win.sh shipped >/dev/null
    bash scripts/pack.sh build-shipped/bin build-win-shipped/bin dist >/dev/null
  )
}

echo "check-reproducible: $commit, in $first and $second"
(umask 022 && export TZ=UTC && build_and_pack "$first")
(umask 077 && export TZ=NZST-12NZDT,M9.5.0,M4.1.0/3 && build_and_pack "$second")

# unpack PACKAGE FOLDER
unpack() {
  mkdir -p "$2"
  case "$1" in
    *.zip) unzip -q "$1" -d "$2" ;;
    *.tar.gz) tar -C "$2" -xzf "$1" ;;
  esac
}

# The members' names, modes, owners, sizes and times, in the package's order.
listing() {
  case "$1" in
    *.zip) zipinfo -T "$1" | sed '1,2d;$d' ;;
    *.tar.gz) tar --numeric-owner --full-time -tvzf "$1" ;;
  esac
}

status=0
for file in $({ ls "$first/dist"; ls "$second/dist"; } | sort -u); do
  a="$first/dist/$file" b="$second/dist/$file"
  if [ ! -f "$a" ] || [ ! -f "$b" ]; then
    echo "only in one build: $file"
    status=1
  elif ! cmp -s "$a" "$b"; then
    echo "differs: $file"
    status=1
    if [ "$file" != SHA256SUMS ]; then
      diff <(listing "$a") <(listing "$b") | sed 's/^/  /' || true
      unpack "$a" "$work/unpacked-a/$file"
      unpack "$b" "$work/unpacked-b/$file"
      (cd "$work" && diff -rq "unpacked-a/$file" "unpacked-b/$file") | sed 's/^/  /' || true
    fi
  fi
done
if [ "$status" -ne 0 ]; then
  echo "check-reproducible: the two builds differ; the clones stay in $work" >&2
  exit 1
fi
cat "$first/dist/SHA256SUMS"
rm -rf "$work"
echo "check-reproducible: the same packages from both clones (${SECONDS} s)"

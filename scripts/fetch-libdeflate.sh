#!/usr/bin/env bash
# Prints the path of libdeflate's upstream source tarball, fetching it first
# when the cache does not hold it yet. The engine is built on libdeflate 1.23,
# the version of Debian's current stable release: from 1.19 on it writes only
# complete Huffman codes, which the Windows shell's zip reader insists on
# (Debian 12 carries 1.14). Debian serves that release's tarball from its
# source archive, so apt fetches it and checks it against the signed index;
# the pinned SHA-256 below checks it once more, on every build.
#
# apt runs with a private configuration of its own (source list, lists and
# cache folders under the cache folder): one deb-src entry for the suite
# trixie, made from the machine's own Debian entry. The machine's apt sources
# and lists are left as they are.
#
# The cache folder: $COFFRELIS_CACHE, or ~/.cache/coffrelis; builds of any
# clone on this machine reuse it.
set -euo pipefail

version=1.23
tarball_name="libdeflate_${version}.orig.tar.gz"
sha256=1ab18349b9fb0ce8a0ca4116bded725be7dcbfa709e19f6f983d99df1fb8b25f
suite=trixie
cache="${COFFRELIS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/coffrelis}"
tarball="$cache/$tarball_name"

matches_pin() { echo "$sha256  $1" | sha256sum --check --status; }

if [ -f "$tarball" ] && matches_pin "$tarball"; then
  echo "$tarball"
  exit 0
fi

# The URI of the machine's own Debian archive: the first "deb" entry for a
# release suite (bookworm, not bookworm-updates or bookworm-security), in
# deb822 or one-line form.
debian_uri() {
  local list
  for list in /etc/apt/sources.list.d/*.sources; do
    [ -f "$list" ] || continue
    awk -v RS= '/(^|\n)Types:[^\n]*[[:space:]]deb([[:space:]]|$)/ &&
                /(^|\n)Suites:([^\n]*[[:space:]])?[a-z]+([[:space:]]|$)/ &&
                match($0, /(^|\n)URIs:[[:space:]]*[^[:space:]]+/) {
                  uri = substr($0, RSTART, RLENGTH); sub(/^\n?URIs:[[:space:]]*/, "", uri); print uri; exit }' "$list"
  done
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$list" ] || continue
    sed -nE 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+[a-z]+[[:space:]].*/\2/p' "$list"
  done
}
uri="$(debian_uri | head -n1)"
if [ -z "$uri" ]; then
  echo "fetch-libdeflate: no Debian archive entry in the machine's apt sources to derive a source entry from" >&2
  exit 1
fi

apt_dir="$cache/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
cat > "$apt_dir/sources.list" <<LIST
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main
LIST
apt_options=(
  -o Dir::Etc::sourcelist="$apt_dir/sources.list"
  -o Dir::Etc::sourceparts="$apt_dir/sources.list.d"
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::Cache="$apt_dir/cache"
  -o APT::Sandbox::User=root
)
apt-get "${apt_options[@]}" -qq update >&2
download="$(mktemp -d "$cache/download.XXXXXX")"
trap 'rm -rf "$download"' EXIT
# --tar-only: the archive serves this package's tarball but not its .dsc.
(cd "$download" && apt-get "${apt_options[@]}" -qq source --tar-only --download-only \
  libdeflate) >&2
if ! matches_pin "$download/$tarball_name"; then
  echo "fetch-libdeflate: $tarball_name does not have the pinned SHA-256 $sha256" >&2
  exit 1
fi
mv "$download/$tarball_name" "$tarball"
echo "$tarball"

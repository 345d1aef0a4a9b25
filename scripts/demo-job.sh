#!/usr/bin/env bash
# The demo's job, from a program already built: makes the demo folder (the
# program and engine library of BIN_FOLDER, a Coffrelis.ini and a few files),
# then runs the job "Daily" from another folder, as a scheduler would.
#   bash scripts/demo-job.sh BIN_FOLDER DEMO_FOLDER
# scripts/demo.sh installs, builds and runs it on demo/.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BIN_FOLDER DEMO_FOLDER" >&2
  exit 2
fi
bin="$(realpath "$1")"
demo="$(realpath -m "$2")"

rm -rf "$demo"
mkdir -p "$demo"
cp "$bin/Coffrelis" "$bin/libzipdll.so" "$demo/"
# The sample's jobs keep their sources; the demo's deletes them.
printf '[Daily]\nEXTENSION=log,csv\nDELETE=1\n' > "$demo/Coffrelis.ini"
seq 1 200000 | sed 's/^/2026-12-14 06:00:00 requete traitee numero /' > "$demo/serveur.log"
printf 'date;montant\n2026-12-01;12,50\n2026-12-02;8,00\n' > "$demo/ventes.csv"
echo "ancienne archive" > "$demo/ventes.zip"   # taken: the new one becomes "ventes (1).zip"
echo "notes du jour" > "$demo/notes.txt"

echo "== ./Coffrelis Daily (run from another folder: the program works in its own)"
(cd / && "$demo/Coffrelis" Daily)
echo
echo "== what $(basename "$demo")/ holds now"
ls -l "$demo"
echo
echo "== the archives, as unzip sees them"
for archive in "$demo"/*.zip; do
  unzip -v "$archive" 2>/dev/null | sed -n '4p' || true
done

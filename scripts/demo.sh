#!/usr/bin/env bash
# Installs what is missing, builds, then runs a real job on a demo folder:
# demo/ gets the program, its engine library, a Coffrelis.ini and a few
# files, and the job "Daily" archives them as a scheduler would.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh >/dev/null

rm -rf demo
mkdir demo
cp build/bin/Coffrelis build/bin/libzipdll.so demo/
cat > demo/Coffrelis.ini <<'INI'
; Coffrelis jobs: one section per job.
[Daily]
EXTENSION=log,csv
DELETE=1

[Keep]
EXTENSION=txt
DELETE=0
INI
seq 1 200000 | sed 's/^/2026-12-14 06:00:00 requete traitee numero /' > demo/serveur.log
printf 'date;montant\n2026-12-01;12,50\n2026-12-02;8,00\n' > demo/ventes.csv
echo "ancienne archive" > demo/ventes.zip   # taken: the new one becomes "ventes (1).zip"
echo "notes du jour" > demo/notes.txt

echo "== ./Coffrelis Daily (run from another folder: the program works in its own)"
(cd / && "$OLDPWD/demo/Coffrelis" Daily)
echo
echo "== what demo/ holds now"
ls -l demo
echo
echo "== the archives, as unzip sees them"
for archive in demo/*.zip; do
  unzip -v "$archive" 2>/dev/null | sed -n '4p' || true
done

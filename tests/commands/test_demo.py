"""The demo command's job (scripts/demo-job.sh, which scripts/demo.sh runs
after installing and building) on a fresh demo folder: it must print what the
README says it prints and leave what the README says it leaves."""

import re
import subprocess
from pathlib import Path

import pytest

from e2e_support import CRLF, RunReport, check_archive, show

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
JOB_HEADING = b"== ./Coffrelis Daily (run from another folder: the program works in its own)\n"
NEXT_HEADING = b"\n== what demo/ holds now\n"

pytestmark = pytest.mark.native_only("the demo runs the Linux program")


def readme_demo():
    """The README's demo: (the lines it shows printed, MB of log, MB of archive)."""
    text = README.read_text(encoding="utf-8")
    printed = re.search(r"It prints:\n\n```\n(.*?)```\n", text, re.S)
    assert printed, "README.md shows no printed demo output"
    sizes = re.search(r"`serveur\.zip` \(([\d.]+) MB of log in ([\d.]+) MB\)", text)
    assert sizes, "README.md gives no sizes for serveur.zip"
    return printed.group(1).splitlines(), sizes.group(1), sizes.group(2)


def demo_log():
    """The bytes of serveur.log as the demo writes it."""
    return b"".join(b"2026-12-14 06:00:00 requete traitee numero %d\n" % n
                    for n in range(1, 200001))


@pytest.fixture(scope="module")
def demo(tmp_path_factory, linux_bin):
    """Runs the demo's job on a demo folder: (its standard output, the folder)."""
    folder = tmp_path_factory.mktemp("fresh") / "demo"
    proc = subprocess.run(["bash", str(ROOT / "scripts/demo-job.sh"), str(linux_bin), str(folder)],
                          cwd=tmp_path_factory.mktemp("elsewhere"), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=300)
    assert proc.returncode == 0, (
        f"demo job failed ({proc.returncode}):\n{show(proc.stdout)}\n{show(proc.stderr)}")
    # Standard error holds the run's summary alone, as README.md says.
    said = RunReport(proc.stderr)
    assert said.other == b"" and said.files == [], show(proc.stderr)
    assert (said.job, said.archived, said.deleted, said.kept, said.failed) == (
        b"Daily", 2, 2, 0, 0), show(proc.stderr)
    return proc.stdout, folder


def test_demo_prints_what_the_readme_shows(demo):
    stdout, folder = demo
    assert stdout.startswith(JOB_HEADING), show(stdout)
    printed = stdout[len(JOB_HEADING):stdout.index(NEXT_HEADING)]
    assert printed.endswith(CRLF), show(printed)
    lines = printed[:-2].split(CRLF)
    expected, _, _ = readme_demo()
    expected = [line.replace("/…/demo", str(folder)).encode("utf-8") for line in expected]
    shown = show(CRLF.join(expected))
    assert lines == expected, f"the demo printed:\n{show(printed)}\nREADME.md shows:\n{shown}"


def test_demo_leaves_what_the_readme_says(demo):
    _, folder = demo
    names = {p.name for p in folder.iterdir()}
    assert names == {"Coffrelis", "libzipdll.so", "Coffrelis.ini", "serveur.zip",
                     "ventes (1).zip", "ventes.zip", "notes.txt"}
    assert (folder / "ventes.zip").read_bytes() == b"ancienne archive\n"
    assert (folder / "notes.txt").read_bytes() == b"notes du jour\n"
    log = demo_log()
    check_archive(folder / "serveur.zip", "serveur.log", log, stored=False, external=True)
    check_archive(folder / "ventes (1).zip", "ventes.csv",
                  b"date;montant\n2026-12-01;12,50\n2026-12-02;8,00\n", external=True)
    _, log_mb, archive_mb = readme_demo()
    assert f"{len(log) / 1e6:.1f}" == log_mb
    size = (folder / "serveur.zip").stat().st_size
    assert f"{size / 1e6:.{len(archive_mb.split('.')[1])}f}" == archive_mb, (
        f"serveur.zip is {size} bytes; README.md says {archive_mb} MB")

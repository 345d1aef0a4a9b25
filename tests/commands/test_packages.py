"""The packages (scripts/pack.sh, which scripts/package.sh runs after
installing and building), unpacked into an empty folder as a user would, and
a real job run from there with the sample Coffrelis.ini they carry: the Linux
package natively, the Windows one under Wine."""

import os
import re
import subprocess
from pathlib import Path

import pytest

from e2e_support import (Workspace, assert_blocks, cases, check_archive, file_line, native_only,
                         show, wine_only)

ROOT = Path(__file__).resolve().parents[2]
VERSION = re.search(rb"project\(Coffrelis VERSION ([0-9.]+)",
                    (ROOT / "CMakeLists.txt").read_bytes()).group(1).decode()

PACKAGES = {
    "linux": native_only("the Linux package runs natively",
                         f"Coffrelis-{VERSION}-linux-x86_64", ".tar.gz",
                         ["tar", "xzf"], {"Coffrelis", "libzipdll.so"}, b"\n"),
    "windows": wine_only("the Windows package runs under Wine",
                         f"Coffrelis-{VERSION}-win64", ".zip",
                         ["unzip", "-q"], {"Coffrelis.exe", "ZIPDLL.DLL"}, b"\r\n"),
}


@pytest.fixture(scope="module")
def dist(tmp_path_factory, linux_bin, windows_bin):
    out = tmp_path_factory.mktemp("dist")
    proc = subprocess.run(["bash", str(ROOT / "scripts/pack.sh"), str(linux_bin), str(windows_bin),
                           str(out)], stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    assert proc.returncode == 0, f"pack.sh failed:\n{show(proc.stdout)}\n{show(proc.stderr)}"
    return out


@pytest.mark.parametrize("name, suffix, unpack, programs, line_end", cases(PACKAGES))
def test_unpacked_package_runs_its_sample_jobs(dist, tmp_path, name, suffix, unpack, programs,
                                               line_end):
    package = dist / (name + suffix)
    assert {p.name for p in dist.iterdir()} >= {package.name}
    unpacked = tmp_path / "unpacked"
    unpacked.mkdir()
    proc = subprocess.run([*unpack, str(package)], cwd=unpacked, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)
    assert proc.returncode == 0, f"{unpack} failed:\n{show(proc.stdout)}{show(proc.stderr)}"
    assert os.listdir(unpacked) == [name], "the package unpacks into one folder of its own name"
    folder = unpacked / name
    assert {p.name for p in folder.iterdir()} == programs | {"Coffrelis.ini", "README.md"}
    readme = (ROOT / "README.md").read_bytes()
    assert (folder / "README.md").read_bytes() == readme.replace(b"\n", line_end)
    ini = (folder / "Coffrelis.ini").read_bytes()
    lines = ini.split(b"\n")
    assert len(lines) > 2 and lines[-1] == b""
    assert {line.endswith(b"\r") for line in lines[:-1]} == {line_end == b"\r\n"}

    ws = Workspace(tmp_path, None, None, f"unpacked/{name}", made=True)
    data = {n: ws.add(n) for n in ("serveur.log", "ventes.csv", "notes.txt")}
    out = ws.run("Daily")
    assert out.before == b""
    assert_blocks(out, [("csv", [[file_line(ws.p("ventes.csv"), ws.p("ventes.zip"))]]),
                        ("log", [[file_line(ws.p("serveur.log"), ws.p("serveur.zip"))]])])
    out = ws.run("Keep")
    assert out.before == b""
    assert_blocks(out, [("txt", [[file_line(ws.p("notes.txt"), ws.p("notes.zip"))]])])

    # Daily deletes its sources, Keep keeps them; every archive opens in independent readers.
    assert ws.names() == ws.base | {"serveur.zip", "ventes.zip", "notes.txt", "notes.zip"}
    assert ws.read("notes.txt") == data["notes.txt"]
    for source in data:
        check_archive(folder / (Path(source).stem + ".zip"), source, data[source], stored=False,
                      external=True)


def test_checksums_of_the_packages(dist):
    """SHA256SUMS names both packages, and `sha256sum -c` accepts it."""
    sums = (dist / "SHA256SUMS").read_text()
    named = {line.split("  ", 1)[1] for line in sums.splitlines()}
    assert named == {f"Coffrelis-{VERSION}-win64.zip", f"Coffrelis-{VERSION}-linux-x86_64.tar.gz"}
    proc = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=dist, capture_output=True,
                          timeout=60)
    assert proc.returncode == 0, show(proc.stdout + proc.stderr)
    # A package changed after packing fails the check.
    package = dist / f"Coffrelis-{VERSION}-win64.zip"
    original = package.read_bytes()
    try:
        package.write_bytes(original + b"\0")
        proc = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=dist, capture_output=True,
                              timeout=60)
        assert proc.returncode != 0
    finally:
        package.write_bytes(original)

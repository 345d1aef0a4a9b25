"""The packages (scripts/pack.sh, which scripts/package.sh runs after
installing and building), unpacked into an empty folder as a user would, and
real jobs run from there with the sample jobs they carry, copied into place as
the README says: the Linux package natively, the Windows one under Wine; and a
newer package unpacked over an installed folder, which keeps its job file. Packing the same binaries again,
elsewhere and otherwise, gives the same bytes; THIRD-PARTY-NOTICES, which both
carry, holds the notices owed word for word."""

import gzip
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path

import pytest

from e2e_support import (Workspace, assert_blocks, cases, check_archive, file_line, native_only,
                         show, usage_error, wine_only)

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


TEXTS = {"Coffrelis.sample.ini", "README.md", "THIRD-PARTY-NOTICES"}


def pack(linux_bin, windows_bin, out, env=None):
    proc = subprocess.run(["bash", str(ROOT / "scripts/pack.sh"), str(linux_bin), str(windows_bin),
                           str(out)], stdin=subprocess.DEVNULL, capture_output=True, timeout=300,
                          env=env)
    assert proc.returncode == 0, f"pack.sh failed:\n{show(proc.stdout)}\n{show(proc.stderr)}"
    return out


@pytest.fixture(scope="module")
def dist(tmp_path_factory, linux_bin, windows_bin):
    return pack(linux_bin, windows_bin, tmp_path_factory.mktemp("dist"))


def unpack_into(parent, package, unpack):
    """Unpacks package in parent as a user would; over what is there, the
    package's files replace theirs."""
    proc = subprocess.run([*unpack, str(package)], cwd=parent, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)
    assert proc.returncode == 0, f"{unpack} failed:\n{show(proc.stdout)}{show(proc.stderr)}"


@pytest.mark.parametrize("name, suffix, unpack, programs, line_end", cases(PACKAGES))
def test_unpacked_package_runs_its_sample_jobs(dist, tmp_path, name, suffix, unpack, programs,
                                               line_end):
    package = dist / (name + suffix)
    assert {p.name for p in dist.iterdir()} >= {package.name}
    unpacked = tmp_path / "unpacked"
    unpacked.mkdir()
    unpack_into(unpacked, package, unpack)
    assert os.listdir(unpacked) == [name], "the package unpacks into one folder of its own name"
    folder = unpacked / name
    assert {p.name for p in folder.iterdir()} == programs | TEXTS
    notices = (ROOT / "THIRD-PARTY-NOTICES").read_bytes()
    assert (folder / "THIRD-PARTY-NOTICES").read_bytes() == notices.replace(b"\n", line_end)
    assert (folder / "README.md").read_bytes() == packaged_readme().replace(b"\n", line_end)
    ini = (folder / "Coffrelis.sample.ini").read_bytes()
    lines = ini.split(b"\n")
    assert len(lines) > 2 and lines[-1] == b""
    assert {line.endswith(b"\r") for line in lines[:-1]} == {line_end == b"\r\n"}

    ws = Workspace(tmp_path, None, None, f"unpacked/{name}", made=True)
    data = {n: ws.add(n) for n in ("serveur.log", "ventes.csv", "notes.txt")}
    # Before the sample is copied into place, there is no job file, as ever.
    out = ws.run("Daily")
    assert out.after == usage_error(b"Le fichier " + ws.ini_path + b" n'existe pas.")
    shutil.copyfile(folder / "Coffrelis.sample.ini", folder / "Coffrelis.ini")
    out = ws.run("Daily")
    assert out.before == b""
    assert_blocks(out, [("csv", [[file_line(ws.p("ventes.csv"), ws.p("ventes.zip"))]]),
                        ("log", [[file_line(ws.p("serveur.log"), ws.p("serveur.zip"))]])])
    out = ws.run("Keep")
    assert out.before == b""
    assert_blocks(out, [("txt", [[file_line(ws.p("notes.txt"), ws.p("notes.zip"))]])])

    # The sample's jobs keep their sources; every archive opens in independent readers.
    assert ws.names() == ws.base | {"Coffrelis.ini", *data, "serveur.zip", "ventes.zip",
                                    "notes.zip"}
    for source in data:
        assert ws.read(source) == data[source]
        check_archive(folder / (Path(source).stem + ".zip"), source, data[source], stored=False,
                      external=True)


@pytest.mark.parametrize("name, suffix, unpack, programs, line_end", cases(PACKAGES))
def test_a_newer_package_unpacked_over_an_installed_folder_keeps_its_jobs(
        dist, tmp_path, name, suffix, unpack, programs, line_end):
    """An administrator's folder: the program as an older package left it,
    their own Coffrelis.ini and files. A newer package unpacked over it, as
    the README's upgrade says, brings the new program, engine and texts, and
    leaves the job file as it was."""
    package = dist / (name + suffix)
    unpack_into(tmp_path, package, unpack)
    folder = tmp_path / name
    old = {program: b"an older build of " + program.encode() for program in programs}
    for program, content in old.items():
        (folder / program).write_bytes(content)
    jobs = b"[Daily]" + line_end + b"EXTENSION=log" + line_end + b"DELETE=1" + line_end
    jobs += b"[Exports]" + line_end + b"EXTENSION=xml" + line_end
    (folder / "Coffrelis.ini").write_bytes(jobs)
    (folder / "Coffrelis.sample.ini").write_bytes(b"an older sample")

    upgrade = [*unpack[:-1], "-o", "-q"] if unpack[0] == "unzip" else unpack
    unpack_into(tmp_path, package, upgrade)
    assert (folder / "Coffrelis.ini").read_bytes() == jobs
    with tempfile.TemporaryDirectory() as fresh:
        unpack_into(fresh, package, unpack)
        for shipped in (*programs, "Coffrelis.sample.ini"):
            assert (folder / shipped).read_bytes() == (Path(fresh) / name / shipped).read_bytes()

    ws = Workspace(tmp_path, None, None, name, made=True)
    data = ws.add("acces.log")
    out = ws.run("Daily")
    assert_blocks(out, [("log", [[file_line(ws.p("acces.log"), ws.p("acces.zip"))]])])
    assert ws.names() == ws.base | {"acces.zip"}
    check_archive(folder / "acces.zip", "acces.log", data, stored=False)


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


def packaged_readme():
    """The README as the packages carry it: the source tree's, without its
    parts about the tree alone, with the lines meant for the packages."""
    kept, skipping = [], False
    for line in (ROOT / "README.md").read_bytes().split(b"\n"):
        if line == b"<!-- source tree only -->":
            skipping = True
        elif line == b"<!-- end of source tree only -->":
            skipping = False
        elif re.fullmatch(rb"<!-- packages only: (.*) -->", line):
            kept.append(re.fullmatch(rb"<!-- packages only: (.*) -->", line).group(1))
        elif not skipping:
            kept.append(line)
    return b"\n".join(kept)


def test_the_packaged_readme_speaks_of_what_the_packages_hold():
    """No path of the source tree (its scripts, docs, builds), but the
    whole of how to use, schedule and trust the tool."""
    readme = packaged_readme().decode("utf-8")
    assert [path for path in ("scripts/", "docs/", "bench/", "build/", "build-win/", "cmake/",
                              "tests/", "dist/", "](") if path in readme] == []
    for heading in ("## The packages", "## Using it", "## Scheduling", "## On Linux",
                    "## On Windows", "## What is done for safety", "## The engine's reports",
                    "## The archives"):
        assert heading in readme
    assert "<!--" not in readme and "The source tree holds the rest" in readme


def source_date_epoch():
    """The time pack.sh gives every entry: SOURCE_DATE_EPOCH when set, else the
    last commit's, else (a copy without git) the newest of the packed texts'."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    top = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=ROOT, capture_output=True,
                         text=True, timeout=60)
    if top.returncode == 0 and Path(top.stdout.strip()) == ROOT:
        return int(subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=ROOT, check=True,
                                  capture_output=True, text=True, timeout=60).stdout)
    texts = ("README.md", "THIRD-PARTY-NOTICES", "scripts/Coffrelis.sample.ini")
    return max(int((ROOT / text).stat().st_mtime) for text in texts)


PROGRAMS = {"Coffrelis", "libzipdll.so", "Coffrelis.exe", "ZIPDLL.DLL"}


def expected_mode(name):
    if name.endswith("/"):
        return 0o40755
    return 0o100755 if Path(name).name in PROGRAMS else 0o100644


def linux_entries(package):
    """(name, mode, owner, group, owner name, group name, time) of each member, in order."""
    with tarfile.open(package) as archive:
        return [(m.name + "/" * m.isdir(), m.mode | (0o40000 if m.isdir() else 0o100000), m.uid,
                 m.gid, m.uname, m.gname, m.mtime) for m in archive.getmembers()]


def windows_entries(package):
    """(name, mode, system, time) of each member, in order."""
    with zipfile.ZipFile(package) as archive:
        return [(i.filename, i.external_attr >> 16, i.create_system, i.date_time)
                for i in archive.infolist()]


@pytest.mark.native_only("the packages' bytes are the same whatever runs them")
def test_package_entries_carry_nothing_of_the_packing(dist):
    """Sorted entries, owned by 0:0 with fixed modes, all at the last commit's
    time (a ZIP's in UTC, to its two seconds), and a gzip header without a
    name or a time."""
    epoch = source_date_epoch()
    linux = dist / f"Coffrelis-{VERSION}-linux-x86_64.tar.gz"
    header = linux.read_bytes()[:10]
    assert header[:3] == b"\x1f\x8b\x08" and header[3] & 0x08 == 0, "gzip keeps a file name"
    assert header[4:8] == b"\0\0\0\0", "gzip keeps a time"
    entries = linux_entries(linux)
    names = [entry[0] for entry in entries]
    assert names == sorted(names) and len(names) == 1 + len(TEXTS) + 2
    assert entries == [(name, expected_mode(name), 0, 0, "", "", epoch) for name in names]

    windows = windows_entries(dist / f"Coffrelis-{VERSION}-win64.zip")
    names = [entry[0] for entry in windows]
    assert names == sorted(names) and len(names) == 1 + len(TEXTS) + 2
    stamp = time.gmtime(epoch)
    date_time = (*stamp[:5], stamp.tm_sec // 2 * 2)
    assert windows == [(name, expected_mode(name), 3, date_time) for name in names]


@pytest.mark.native_only("the packages' bytes are the same whatever runs them")
def test_packing_again_elsewhere_gives_the_same_bytes(dist, tmp_path, linux_bin, windows_bin):
    """The same binaries, copied with other times and modes and packed into
    a folder of another path under another umask and time zone."""
    copies = {}
    for name, folder, files in [("linux", linux_bin, ("Coffrelis", "libzipdll.so")),
                                ("windows", windows_bin, ("Coffrelis.exe", "ZIPDLL.DLL"))]:
        copies[name] = tmp_path / f"{name}-binaries-copied"
        copies[name].mkdir()
        for file in files:
            shutil.copyfile(folder / file, copies[name] / file)
            os.chmod(copies[name] / file, 0o700)
            os.utime(copies[name] / file, (1_000_000_000, 1_000_000_000))
    env = {**os.environ, "TZ": "NZST-12NZDT,M9.5.0,M4.1.0/3"}
    old_umask = os.umask(0o077)
    try:
        again = pack(copies["linux"], copies["windows"], tmp_path / "a" / "longer" / "dist", env)
    finally:
        os.umask(old_umask)
    assert sorted(p.name for p in again.iterdir()) == sorted(p.name for p in dist.iterdir())
    for file in dist.iterdir():
        assert (again / file.name).read_bytes() == file.read_bytes(), f"{file.name} differs"


def libdeflate_copying():
    """COPYING from the libdeflate tarball the build uses (scripts/fetch-libdeflate.sh)."""
    proc = subprocess.run(["bash", str(ROOT / "scripts/fetch-libdeflate.sh")], capture_output=True,
                          text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    with tarfile.open(proc.stdout.strip()) as tarball:
        copying = [m for m in tarball.getmembers()
                   if re.fullmatch(r"libdeflate-[^/]+/COPYING", m.name)]
        assert len(copying) == 1, "no COPYING at the tarball's top"
        return tarball.extractfile(copying[0]).read().decode()


def excerpt(path, first, last):
    """The lines of a file from the one starting with FIRST to the one starting with LAST."""
    text = Path(path).read_text()
    start = text.index("\n" + first) + 1
    end = text.index("\n", text.index("\n" + last, start) + 1) + 1
    return text[start:end]


GCC_COPYRIGHT = "/usr/share/doc/gcc-mingw-w64-base/copyright"
OWED_TEXTS = {
    "libdeflate's licence": libdeflate_copying,
    "GCC's terms and the libraries under the exception": lambda: excerpt(
        GCC_COPYRIGHT, "GCC is Copyright", " - libvtv"),
    "the GCC Runtime Library Exception": lambda: excerpt(
        GCC_COPYRIGHT, "GCC RUNTIME LIBRARY EXCEPTION", "requirements of the license of GCC."),
    "MinGW-w64's run time and winpthreads": lambda: Path(
        "/usr/share/doc/mingw-w64-x86-64-dev/copyright").read_text(),
}


@pytest.mark.native_only("the notices are the same text in both packages")
@pytest.mark.parametrize("owed", OWED_TEXTS.values(), ids=OWED_TEXTS.keys())
def test_notices_hold_the_owed_texts_word_for_word(owed):
    """Each text as its source gives it: libdeflate's tarball, and the
    copyright files of the Debian packages the Windows build links from."""
    text = owed()
    assert len(text.splitlines()) > 10
    assert text in (ROOT / "THIRD-PARTY-NOTICES").read_text()


@pytest.mark.native_only("the notices are the same text in both packages")
def test_notices_name_our_changes_to_libdeflate():
    """Every file our patches change, and the version built, are named."""
    notices = (ROOT / "THIRD-PARTY-NOTICES").read_text()
    version = re.search(r"^version=(\S+)$", (ROOT / "scripts/fetch-libdeflate.sh").read_text(),
                        re.M).group(1)
    assert f"libdeflate {version}" in notices
    changed = set()
    for patch in (ROOT / "cmake/libdeflate-patches").glob("*.patch"):
        changed |= set(re.findall(r"^diff --git a/(\S+) ", patch.read_text(), re.M))
    assert changed
    assert {name for name in changed if name not in notices} == set()

"""Archiving: one archive per matching file of the program's folder."""

import datetime
import os
import random
import shutil
import socket
import stat
import subprocess
import zipfile
from pathlib import Path

import pytest

from e2e_support import (ARCHIVE_EXISTS, HIDDEN, INI, NAME_FAILED, NOT_REGULAR,
                         OPEN_FAILED, READ_FAILED, Output, RunReport, STORED_SUFFIXES, TZ_OFFSET,
                         assert_attributes, assert_blocks, cases, check_archive, compressible,
                         delete_refused, said, enc, engine_error, engine_error_with_reason, ext_block,
                         extra_fields, file_line, is_absolute, native_only, ntfs_order,
                         usage_error, wine_only)


def test_road_of_one_file(ws):
    mtime = 1600000000  # 2020-09-13 12:26:40 UTC
    data = ws.add("a.txt", mode=0o640, mtime=mtime)
    # The mode as the file system keeps it: 0o640 here, 0o777 on exFAT or NTFS.
    mode = stat.S_IMODE(os.stat(ws.fs("a.txt")).st_mode)
    ws.job("txt", delete=1)
    out = ws.run("Daily")
    assert out.before == b""
    assert out.after == (
        b"\r\n"
        + enc("Début du traitement de l'extention txt\r\n")
        + b"Traitement de " + ws.p("a.txt") + enc(" zippé dans ") + ws.p("a.zip") + b"\r\n"
        + b"Fin du traitement de l'extention txt\r\n")
    assert ws.names() == ws.base | {"a.zip"}
    info = check_archive(ws.dir / "a.zip", "a.txt", data, stored=False, external=True)
    local = datetime.datetime.fromtimestamp(mtime + TZ_OFFSET, datetime.timezone.utc)
    assert info.date_time == (local.year, local.month, local.day,
                              local.hour, local.minute, local.second)
    timestamp = extra_fields(info.extra).get(0x5455)
    assert timestamp is not None, "no extended timestamp field"
    assert timestamp[0] & 1
    assert int.from_bytes(timestamp[1:5], "little", signed=True) == mtime
    assert_attributes(info, mode=mode, read_only=False)


# Central European rules, written out so that no time zone database is needed:
# UTC+1, and UTC+2 from the last Sunday of March, 01:00 UTC, to the last
# Sunday of October, 01:00 UTC.
TZ_WITH_SUMMER_TIME = "CET-1CEST,M3.5.0,M10.5.0/3"
SEASONS = {
    "winter.txt": ("2024-01-15 12:00:00", (2024, 1, 15, 13, 0, 0)),
    "first-summer-minute.txt": ("2024-03-31 01:00:00", (2024, 3, 31, 3, 0, 0)),
    "summer.txt": ("2024-07-15 12:00:00", (2024, 7, 15, 14, 0, 0)),
    "last-summer-minute.txt": ("2024-10-27 00:59:00", (2024, 10, 27, 2, 59, 0)),
    "first-winter-minute.txt": ("2024-10-27 01:00:00", (2024, 10, 27, 2, 0, 0)),
}


def test_dos_time_follows_the_offset_of_the_files_own_date(ws):
    """Whatever the offset on the day of the run, each file's DOS time is its
    local time under the rules of its own date."""
    ws.job("txt")
    for name, (utc, _) in SEASONS.items():
        moment = datetime.datetime.fromisoformat(utc).replace(tzinfo=datetime.timezone.utc)
        ws.add(name, mtime=moment.timestamp())
    ws.run("Daily", tz=TZ_WITH_SUMMER_TIME)
    for name, (_, local) in SEASONS.items():
        with zipfile.ZipFile(ws.dir / (name[:-4] + ".zip")) as zf:
            assert zf.infolist()[0].date_time == local, name


# file -> (its time in UTC, its DOS time under America/New_York), where the
# United States' rules changed in 2007: summer time from the second Sunday of
# March to the first Sunday of November, before from April to October.
YEARS_OF_OTHER_RULES = {
    "march-2006.txt": ("2006-03-20 12:00:00", (2006, 3, 20, 7, 0, 0)),
    "march-2026.txt": ("2026-03-20 12:00:00", (2026, 3, 20, 8, 0, 0)),
    "october-2006.txt": ("2006-10-31 12:00:00", (2006, 10, 31, 7, 0, 0)),
    "october-2026.txt": ("2026-10-31 12:00:00", (2026, 10, 31, 8, 0, 0)),
}


def test_dos_time_follows_the_rules_of_the_files_own_year(ws):
    """Where the time zone's rules changed over the years, each file's DOS
    time is its local time under the rules of its own year."""
    ws.job("txt")
    for name, (utc, _) in YEARS_OF_OTHER_RULES.items():
        moment = datetime.datetime.fromisoformat(utc).replace(tzinfo=datetime.timezone.utc)
        ws.add(name, mtime=moment.timestamp())
    ws.run("Daily", tz="America/New_York")
    for name, (_, local) in YEARS_OF_OTHER_RULES.items():
        with zipfile.ZipFile(ws.dir / (name[:-4] + ".zip")) as zf:
            assert zf.infolist()[0].date_time == local, name


def test_sources_stay_without_delete(ws):
    ws.job("txt")
    files = {name: ws.add(name) for name in ("a.txt", "b.txt", "c.txt")}
    out = ws.run("Daily")
    assert_blocks(out, [("txt", [[file_line(ws.p(n), ws.p(n[0] + ".zip"))] for n in files])])
    assert ws.names() == ws.base | set(files) | {"a.zip", "b.zip", "c.zip"}
    for name, data in files.items():
        assert ws.read(name) == data
        check_archive(ws.dir / (name[0] + ".zip"), name, data, stored=False)


# ------------------------------------------------------------ names taken

NAME_TAKEN = {
    "zip-present": (["a.zip"], "a (1).zip"),
    "zip-and-1-present": (["a.zip", "a (1).zip"], "a (2).zip"),
    "gap-is-used": (["a.zip", "a (2).zip"], "a (1).zip"),
    "ten": (["a.zip"] + [f"a ({n}).zip" for n in range(1, 10)], "a (10).zip"),
    "upper-case-zip-is-another-name": native_only("Linux file names tell letter case apart",
                                                  ["a.ZIP"], "a.zip"),
    "upper-case-zip-takes-the-name": wine_only("Windows file names ignore letter case",
                                               ["a.ZIP"], "a (1).zip"),
}


@pytest.mark.parametrize("present, archive", cases(NAME_TAKEN))
def test_archive_name_taken(ws, present, archive):
    ws.job("txt", delete=1)
    old = {name: ws.add(name, b"old archive " + name.encode()) for name in present}
    data = ws.add("a.txt")
    out = ws.run("Daily")
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p(archive)))
    assert ws.names() == ws.base | set(present) | {archive}
    for name, content in old.items():
        assert ws.read(name) == content
    check_archive(ws.dir / archive, "a.txt", data, stored=False)


def test_same_stem_in_two_extensions(ws):
    ws.job("txt,doc", delete=1)
    txt = ws.add("report.txt")
    doc = ws.add("report.doc")
    out = ws.run("Daily")
    assert out.after == (
        ext_block("doc", file_line(ws.p("report.doc"), ws.p("report.zip")))
        + ext_block("txt", file_line(ws.p("report.txt"), ws.p("report (1).zip"))))
    assert ws.names() == ws.base | {"report.zip", "report (1).zip"}
    check_archive(ws.dir / "report.zip", "report.doc", doc)
    check_archive(ws.dir / "report (1).zip", "report.txt", txt)


# ------------------------------------------------------------ deletion refused

# How a.txt is made read-only, or not: a mode (Wine takes a file without any
# write bit as read-only), or a flag of Windows' attrib.
LOCKS = {
    **{oct(mode): (mode, refused) for mode, refused in [
        (0o444, True), (0o400, True), (0o555, True), (0o000, True),
        (0o464, False), (0o446, False), (0o200, False)]},
    "attrib+r": wine_only("the read-only attribute is set with Windows' attrib", "+r", True),
}


@pytest.mark.parametrize("lock, refused", cases(LOCKS))
def test_read_only_source_is_archived_but_not_deleted(ws, lock, refused):
    ws.job("txt", delete=1)
    mode = lock if isinstance(lock, int) else None
    locked = ws.add("a.txt", mode=mode)
    if mode is None:
        ws.attrib("a.txt", lock)
    free = ws.add("b.txt")
    out = ws.run("Daily")
    first = [file_line(ws.p("a.txt"), ws.p("a.zip"))]
    if refused:
        first.append(delete_refused(ws.p("a.txt")))
    assert_blocks(out, [("txt", [first, [file_line(ws.p("b.txt"), ws.p("b.zip"))]])])
    # Standard error says which file stays, and why.
    assert [line.startswith(said("Non supprimé : ") + ws.said_p("a.txt") + b" (")
            for line in out.said.files] == ([True] if refused else [])
    assert (out.said.archived, out.said.deleted, out.said.failed) == (2, 1 if refused else 2, 0)
    assert ws.names() == ws.base | {"a.zip", "b.zip"} | ({"a.txt"} if refused else set())
    if refused:
        assert ws.read("a.txt") == locked
    info = check_archive(ws.dir / "a.zip", "a.txt", locked)
    assert_attributes(info, mode=mode, read_only=refused)
    check_archive(ws.dir / "b.zip", "b.txt", free)


def test_standard_error_names_a_file_left_exactly(ws):
    """A file whose name the report cannot spell (Cyrillic, where the
    Windows program prints Windows-1252): standard error names it exactly,
    so that two such files never look alike there."""
    ws.job("txt", delete=1)
    name = "отчёт.txt"
    ws.add(name, b"rapport\n" * 100, mode=0o444)
    ws.add("счёт.txt", b"facture\n" * 100, mode=0o444)
    out = ws.run("Daily")
    assert sorted(out.said.files) == sorted(
        said("Non supprimé : ") + ws.said_p(n) + b" (" + why + b")\r\n"
        for n, why in [(name, _read_only_reason(ws)), ("счёт.txt", _read_only_reason(ws))])


def _read_only_reason(ws):
    """Why a read-only file stays, as each system's program says it."""
    if ws.platform.name == "native":
        return said("en lecture seule")
    return said("refusé (lecture seule, ou programme en cours)")


@pytest.mark.native_only("the Windows shell holds the log open: Windows refuses its deletion itself")
def test_run_appending_to_its_own_log_in_the_folder_keeps_it(ws):
    """A scheduler's line such as `Coffrelis Daily >> coffrelis.log 2>&1`
    with the log beside the program and EXTENSION=log: the log is archived as
    it stood, but never deleted, so that every line of the run reaches it."""
    ws.job("log", delete=1)
    earlier = b"lines of an earlier run\r\n"
    (ws.dir / "coffrelis.log").write_bytes(earlier)
    ws.base.add("coffrelis.log")
    with open(ws.dir / "coffrelis.log", "ab") as log:
        proc = subprocess.run([str(ws.dir / ws.program), "Daily"], cwd=ws.cwd, stdout=log,
                              stderr=log, stdin=subprocess.DEVNULL, timeout=120,
                              env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                   "LC_ALL": "C.UTF-8"})
    assert proc.returncode == 0
    written = ws.read("coffrelis.log")
    assert written.startswith(earlier)
    # Standard error's lines are in the same log: the refusal's reason, then
    # the summary, last.
    lines = written[len(earlier):].splitlines(keepends=True)
    said = RunReport(lines[-1])
    assert (said.archived, said.deleted, said.failed) == (1, 0, 0)
    why = enc("Non supprimé : ") + ws.p("coffrelis.log") + enc(" (la sortie du traitement en cours)\r\n")
    assert why in lines
    out = Output(b"".join(line for line in lines[:-1] if line != why))
    assert out.after == ext_block("log", file_line(ws.p("coffrelis.log"), ws.p("coffrelis.zip")),
                                  delete_refused(ws.p("coffrelis.log")))
    assert ws.names() == ws.base | {"coffrelis.zip"}
    # The archive holds the log as it stood when archived: up to its own line.
    archived = zipfile.ZipFile(ws.dir / "coffrelis.zip").read("coffrelis.log")
    assert written.startswith(archived) and archived.endswith(
        file_line(ws.p("coffrelis.log"), ws.p("coffrelis.zip")) + b"\r\n")


def _held_for_writing(path):
    return open(path, "ab")


def _held_for_reading(path):
    return open(path, "rb")


HOLDERS = {"for-writing": _held_for_writing, "for-reading": _held_for_reading}


@pytest.mark.native_only("a Linux process's open file means nothing to a Windows program's deletion")
@pytest.mark.parametrize("hold", HOLDERS.values(), ids=HOLDERS.keys())
def test_source_another_program_has_open_is_archived_but_not_deleted(ws, hold):
    """Windows refuses to delete a file another program has open; so does
    the Linux program. The archive stays; the next file is deleted as usual."""
    ws.job("txt", delete=1)
    held = ws.add("a.txt")
    free = ws.add("b.txt")
    with hold(ws.dir / "a.txt"):
        out = ws.run("Daily")
    assert_blocks(out, [("txt", [
        [file_line(ws.p("a.txt"), ws.p("a.zip")), delete_refused(ws.p("a.txt"))],
        [file_line(ws.p("b.txt"), ws.p("b.zip"))]])])
    assert ws.names() == ws.base | {"a.txt", "a.zip", "b.zip"}
    assert ws.read("a.txt") == held
    check_archive(ws.dir / "a.zip", "a.txt", held)
    check_archive(ws.dir / "b.zip", "b.txt", free)


# ------------------------------------------------------------ refused by the engine

def test_hidden_file_is_not_taken(ws):
    ws.job("txt", delete=1)
    hidden = ws.add(".secret.txt")
    data = ws.add("a.txt")
    out = ws.run("Daily")
    assert_blocks(out, [("txt", [
        [file_line(ws.p(".secret.txt"), ws.p(".secret.zip")),
         engine_error(HIDDEN, ws.p(".secret.txt"))],
        [file_line(ws.p("a.txt"), ws.p("a.zip"))],
    ])])
    assert ws.names() == ws.base | {".secret.txt", "a.zip"}
    assert ws.read(".secret.txt") == hidden
    check_archive(ws.dir / "a.zip", "a.txt", data)


def test_file_named_only_dot_txt(ws):
    ws.job("txt", delete=1)
    data = ws.add(".txt")
    out = ws.run("Daily")
    assert out.after == ext_block("txt", file_line(ws.p(".txt"), ws.p(".zip")),
                                  engine_error(HIDDEN, ws.p(".txt")))
    assert ws.names() == ws.base | {".txt"}
    assert ws.read(".txt") == data


@pytest.mark.wine_only("the hidden attribute is set with Windows' attrib")
def test_file_with_hidden_attribute_is_not_taken(ws):
    ws.job("txt", delete=1)
    hidden = ws.add("secret.txt")
    ws.attrib("secret.txt", "+h")
    data = ws.add("a.txt")
    out = ws.run("Daily")
    assert_blocks(out, [("txt", [
        [file_line(ws.p("secret.txt"), ws.p("secret.zip")),
         engine_error(HIDDEN, ws.p("secret.txt"))],
        [file_line(ws.p("a.txt"), ws.p("a.zip"))],
    ])])
    assert ws.names() == ws.base | {"secret.txt", "a.zip"}
    assert ws.read("secret.txt") == hidden
    check_archive(ws.dir / "a.zip", "a.txt", data)


FOLDER_IN_PLACE = {
    "a.zip-folder": ([], "a.zip"),
    "a (1).zip-folder-after-a.zip-file": (["a.zip"], "a (1).zip"),
}


@pytest.mark.parametrize("files, folder", FOLDER_IN_PLACE.values(), ids=FOLDER_IN_PLACE.keys())
def test_folder_in_the_archive_place(ws, files, folder):
    ws.job("txt", delete=1)
    (ws.dir / folder).mkdir()
    old = {name: ws.add(name, b"old") for name in files}
    data = ws.add("a.txt")
    out = ws.run("Daily")
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p(folder)),
                                  engine_error(ARCHIVE_EXISTS, ws.p(folder)))
    assert ws.names() == ws.base | {"a.txt", folder} | set(old)
    assert ws.read("a.txt") == data
    assert os.listdir(ws.dir / folder) == []
    for name, content in old.items():
        assert ws.read(name) == content


LINK_WINE = ("Wine sees no entry in a Unix link that leads nowhere (and its rename then "
             "replaces the link); Windows has no such links")
LINK_IN_PLACE = {
    # A link is an entry of its own, taken whatever it leads to, unless it
    # leads to a folder: then, like a folder, it does not count as taken.
    "leading-nowhere": native_only(LINK_WINE, "nowhere", "a (1).zip"),
    "in-a-loop": native_only(LINK_WINE, "a.zip", "a (1).zip"),
    "to-a-file": ("other.dat", "a (1).zip"),
    "to-a-folder": ("real-folder", "a.zip"),
}


@pytest.mark.parametrize("target, archive", cases(LINK_IN_PLACE))
def test_link_in_the_archive_place(ws, target, archive):
    ws.job("txt", delete=1)
    (ws.dir / "real-folder").mkdir()
    other = ws.add("other.dat", b"the link's target")
    os.symlink(target, ws.dir / "a.zip")
    data = ws.add("a.txt")
    out = ws.run("Daily")
    left = ws.base | {"a.zip", "real-folder", "other.dat"}
    if archive == "a.zip":
        assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p(archive)),
                                      engine_error(ARCHIVE_EXISTS, ws.p(archive)))
        assert ws.names() == left | {"a.txt"}
        assert ws.read("a.txt") == data
    else:
        assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p(archive)))
        assert ws.names() == left | {archive}
        check_archive(ws.dir / archive, "a.txt", data)
    assert os.readlink(ws.dir / "a.zip") == target
    assert os.listdir(ws.dir / "real-folder") == []
    assert ws.read("other.dat") == other


def _make_folder(path):
    os.mkdir(path)
    return lambda: stat.S_ISDIR(os.lstat(path).st_mode)


def _make_fifo(path):
    os.mkfifo(path)
    return lambda: stat.S_ISFIFO(os.lstat(path).st_mode)


def _make_socket(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(str(path))
    return lambda: stat.S_ISSOCK(os.lstat(path).st_mode)


def _make_device_link(path):
    os.symlink("/dev/null", path)
    return lambda: os.readlink(path) == "/dev/null" and stat.S_ISCHR(os.stat("/dev/null").st_mode)


def _make_folder_link(path):
    os.mkdir(path.parent / "real-folder")
    os.symlink("real-folder", path)
    return lambda: os.readlink(path) == "real-folder" and os.listdir(path) == []


UNIX_ONLY_ENTRY = "a kind of entry that Windows has not: Wine cannot open it at all"
NOT_REGULAR_ENTRIES = {
    "folder": (_make_folder,),
    "named-pipe": native_only(UNIX_ONLY_ENTRY, _make_fifo),
    "socket": native_only(UNIX_ONLY_ENTRY, _make_socket),
    "link-to-device": native_only(UNIX_ONLY_ENTRY, _make_device_link),
    "link-to-folder": (_make_folder_link,),
}


@pytest.mark.parametrize("make", cases(NOT_REGULAR_ENTRIES))
def test_entry_that_is_not_a_regular_file(ws, make):
    ws.job("txt", delete=1)
    is_kind = make(ws.dir / "x.txt")
    data = ws.add("b.txt")
    left = ws.names() - ws.base - {"b.txt"}
    out = ws.run("Daily", timeout=60)
    assert_blocks(out, [("txt", [
        [file_line(ws.p("x.txt"), ws.p("x.zip")), engine_error(NOT_REGULAR, ws.p("x.txt"))],
        [file_line(ws.p("b.txt"), ws.p("b.zip"))],
    ])])
    assert ws.names() == ws.base | left | {"b.zip"}
    assert is_kind()
    check_archive(ws.dir / "b.zip", "b.txt", data)


def test_link_to_a_regular_file_is_archived(ws):
    ws.job("txt")
    data = ws.add("target.dat")
    os.symlink("target.dat", ws.dir / "link.txt")
    out = ws.run("Daily")
    assert out.after == ext_block("txt", file_line(ws.p("link.txt"), ws.p("link.zip")))
    assert ws.names() == ws.base | {"target.dat", "link.txt", "link.zip"}
    check_archive(ws.dir / "link.zip", "link.txt", data)


@pytest.mark.native_only("Wine's file search does not list a link that leads nowhere")
@pytest.mark.parametrize("target", ["missing.dat", "loop.txt"], ids=["dangling", "loop"])
def test_link_that_leads_nowhere(ws, target):
    ws.job("txt", delete=1)
    os.symlink(target, ws.dir / "loop.txt")
    data = ws.add("b.txt")
    out = ws.run("Daily")
    assert_blocks(out, [("txt", [
        [file_line(ws.p("loop.txt"), ws.p("loop.zip")),
         engine_error_with_reason(OPEN_FAILED, ws.p("loop.txt"))],
        [file_line(ws.p("b.txt"), ws.p("b.zip"))],
    ])])
    assert ws.names() == ws.base | {"loop.txt", "b.zip"}
    assert os.readlink(ws.dir / "loop.txt") == target
    check_archive(ws.dir / "b.zip", "b.txt", data)


def test_file_that_cannot_be_read(ws):
    """A link to the reading process's own memory: it opens, but reading fails."""
    ws.job("txt", delete=1)
    os.symlink("/proc/self/mem", ws.dir / "mem.txt")
    out = ws.run("Daily")
    assert_blocks(out, [("txt", [[file_line(ws.p("mem.txt"), ws.p("mem.zip")),
                                  engine_error_with_reason(READ_FAILED, ws.p("mem.txt"))]])])
    assert ws.names() == ws.base | {"mem.txt"}


def test_name_too_long_leaves_nothing(ws):
    """A source whose name takes all but four of the 255 characters a name
    may have, beside an archive of its name: the next archive's name, with
    " (1)", is one no file system gives. On Windows the path is beyond 260
    characters too, and still every file is seen and opened."""
    ws.job("txt", delete=1)
    stem = "x" * 251
    data = ws.add(stem + ".txt")
    ws.add(stem + ".zip", b"old")
    archive = stem + " (1).zip"
    out = ws.run("Daily")
    report = engine_error_with_reason(NAME_FAILED, ws.p(archive))
    assert_blocks(out, [("txt", [[file_line(ws.p(stem + ".txt"), ws.p(archive)), report]])])
    assert ws.names() == ws.base | {stem + ".txt", stem + ".zip"}
    assert ws.read(stem + ".txt") == data
    assert ws.read(stem + ".zip") == b"old"


# ------------------------------------------------------------ compression method

STORE_CASES = ([(f"f.{s}", s, True) for s in STORED_SUFFIXES] + [
    ("F.GIF", "gif", True),
    ("Photo.Png", "PNG", True),
    ("backup.tar.gz", "gz", True),
    ("lib.JAR", "jar", True),
    native_only("on Windows *.exe matches the program too: see test_extension_exe", "setup.exe",
                "exe", False),
    ("f.txt", "txt", False),
    ("backup.tar", "tar", False),
    ("f.zipx", "zipx", False),
    ("f.gz.txt", "txt", False),
    ("f.tgz2", "tgz2", False),
])


@pytest.mark.parametrize("name, extension, stored", cases(
    {(c.values if hasattr(c, "values") else c)[0]: c for c in STORE_CASES}))
def test_stored_suffixes(ws, name, extension, stored):
    ws.job(extension, delete=1)
    data = ws.add(name, compressible(name, 20000))
    archive = name.rsplit(".", 1)[0] + ".zip"
    if archive == name:  # f.zip is taken by the source itself
        archive = name.rsplit(".", 1)[0] + " (1).zip"
    out = ws.run("Daily")
    assert out.after == ext_block(extension, file_line(ws.p(name), ws.p(archive)))
    assert ws.names() == ws.base | {archive}
    check_archive(ws.dir / archive, name, data, stored=stored,
                  external=name in ("f.zip", "setup.exe", "F.GIF"))


@pytest.mark.wine_only("the Windows program's own name ends in .exe")
def test_extension_exe(ws):
    ws.job("exe", delete=1)
    data = ws.add("setup.exe", compressible("setup.exe", 20000))
    program = ws.read(ws.program)
    out = ws.run("Daily")
    assert_blocks(out, [("exe", [
        [file_line(ws.p("setup.exe"), ws.p("setup.zip"))],
        [file_line(ws.p(ws.program), ws.p("Coffrelis.zip")), delete_refused(ws.p(ws.program))],
    ])])
    assert ws.names() == ws.base | {"setup.zip", "Coffrelis.zip"}
    check_archive(ws.dir / "setup.zip", "setup.exe", data, stored=False, external=True)
    check_archive(ws.dir / "Coffrelis.zip", ws.program, program, stored=False)


@pytest.mark.parametrize("size", [1, 100, 200_000])
def test_file_that_does_not_shrink_is_stored(ws, size):
    ws.job("bin")
    data = ws.add("noise.bin", os.urandom(size))
    out = ws.run("Daily")
    assert out.after == ext_block("bin", file_line(ws.p("noise.bin"), ws.p("noise.zip")))
    check_archive(ws.dir / "noise.zip", "noise.bin", data, stored=True, external=True)


def test_many_files(ws):
    ws.job("dat", delete=1)
    files = {f"file{i:02d}.dat": ws.add(f"file{i:02d}.dat") for i in range(40)}
    out = ws.run("Daily")
    assert_blocks(out, [("dat", [[file_line(ws.p(n), ws.p(n[:-4] + ".zip"))] for n in files])])
    assert ws.names() == ws.base | {n[:-4] + ".zip" for n in files}
    for name, data in files.items():
        check_archive(ws.dir / (name[:-4] + ".zip"), name, data, stored=False)


@pytest.mark.native_only("the Windows program keeps the order of the system's own search")
def test_scan_order_does_not_depend_on_the_folders_history(make_ws):
    """The same names made in three orders, in three folders: the reports are
    the same, in NTFS's order (upper-cased UTF-16 code units, then bytes),
    and so are the numbers of taken archive names: x.TXT comes before x.txt
    and gets x.zip."""
    names = ["b.txt", "x.txt", "A.txt", "x.TXT", "Zed.txt", "_under.txt", "\u00e9t\u00e9.txt",
             "a b.txt", "c.txt", "10.txt", "9.txt"]
    orders = [names, list(reversed(names)), random.Random(24).sample(names, len(names))]
    expected = ntfs_order(names)
    assert expected[expected.index("x.TXT") + 1] == "x.txt"
    reports = []
    for number, order in enumerate(orders):
        ws = make_ws(f"order{number}").install()
        ws.job("txt", delete=0)
        for name in order:
            ws.add(name)
        out = ws.run("Daily")
        taken = {"x.TXT": "x.zip", "x.txt": "x (1).zip"}
        assert out.after == ext_block("txt", *(
            file_line(ws.p(name), ws.p(taken.get(name, name[:-4] + ".zip"))) for name in expected))
        reports.append(out.after.replace(os.fsencode(ws.dir), b"<folder>"))
        check_archive(ws.dir / "x.zip", "x.TXT", ws.read("x.TXT"))
    assert reports[0] == reports[1] == reports[2]


def test_small_binary_files_open_in_strict_readers(ws):
    # Small inputs with few repeated strings: where a compressor is tempted to
    # write an empty or one-codeword distance code, which the Windows shell's
    # zip folder refuses. check_archive walks every block of each archive.
    rng = random.Random(9)
    files = {f"b{size:03d}.bin": bytes(rng.randrange(16) * 16 for _ in range(size))
             for size in range(60, 501, 22)}
    files["pairs.bin"] = bytes(b for i in range(48) for b in (0, i))
    ws.job("bin", delete=1)
    for name, data in files.items():
        ws.add(name, data)
    out = ws.run("Daily")
    assert_blocks(out, [("bin", [[file_line(ws.p(n), ws.p(n[:-4] + ".zip"))] for n in files])])
    for name, data in files.items():
        check_archive(ws.dir / (name[:-4] + ".zip"), name, data, external=name == "pairs.bin")


def test_empty_file(ws):
    ws.job("txt", delete=1)
    ws.add("empty.txt", b"")
    out = ws.run("Daily")
    assert out.after == ext_block("txt", file_line(ws.p("empty.txt"), ws.p("empty.zip")))
    assert ws.names() == ws.base | {"empty.zip"}
    check_archive(ws.dir / "empty.zip", "empty.txt", b"", stored=True, external=True)


def test_large_compressible_file(ws):
    ws.job("log", delete=1)
    data = b"".join(b"%08d line of a log file, status=ok, user=coffrelis\n" % i
                    for i in range(100_000))
    assert len(data) > 4 * 1024 * 1024
    ws.add("big.log", data)
    out = ws.run("Daily")
    assert out.after == ext_block("log", file_line(ws.p("big.log"), ws.p("big.zip")))
    assert ws.names() == ws.base | {"big.zip"}
    info = check_archive(ws.dir / "big.zip", "big.log", data, stored=False, external=True)
    assert info.compress_size < len(data) // 4


# ------------------------------------------------------------ file names

NAMES = {
    "blanks": ("my notes.txt", "my notes.zip"),
    "leading-blank": (" lead.txt", " lead.zip"),
    "two-dots": ("a.b.txt", "a.b.zip"),
    "upper-case-extension": ("NOTES.TXT", "NOTES.zip"),
    "mixed-case-extension": ("Mixed.TxT", "Mixed.zip"),
    "utf8-accents": ("résumé.txt", "résumé.zip"),
    "utf8-blanks-accents": ("naïve café.txt", "naïve café.zip"),
    "latin1-byte": native_only("a file name that is not UTF-8: Wine cannot name it to Windows",
                               b"caf\xe9.txt", b"caf\xe9.zip"),
}


# Names Win32 would cut (a last blank or dot) beside the name they would
# become, in the scan's order: each is archived from its own bytes.
CUT_NAMES = {"point.txt.": "point.txt.zip", "trail.txt": "trail.zip",
             "trail.txt ": "trail (1).zip"}


@pytest.mark.parametrize("delete", (0, 1))
def test_names_ending_in_a_blank_or_a_dot_are_archived_from_their_own_file(ws, delete):
    """`trail.txt ` and `point.txt.` (made from the Linux side) beside
    `trail.txt`: Win32 would open `trail.txt` for either of the first, and
    put its bytes under their names. Each is archived from its own file,
    and deleted when the job says so."""
    ws.job("txt*", delete=delete)
    data = {name: ws.add(name, f"the content of [{name}]\n".encode() * 40) for name in CUT_NAMES}
    out = ws.run("Daily")
    assert out.after == ext_block("txt*", *(file_line(ws.p(name), ws.p(archive))
                                            for name, archive in CUT_NAMES.items()))
    assert ws.names() == ws.base | set(CUT_NAMES.values()) | (set() if delete else set(data))
    for name, archive in CUT_NAMES.items():
        check_archive(ws.dir / archive, name, data[name])
        if not delete:
            assert ws.read(name) == data[name]


@pytest.mark.parametrize("name, archive", cases(NAMES))
def test_file_names(ws, name, archive):
    ws.job("txt", delete=1)
    data = ws.add(name)
    out = ws.run("Daily")
    assert out.after == ext_block("txt", file_line(ws.p(name), ws.p(archive)))
    assert {os.fsencode(n) for n in ws.names()} == {
        os.fsencode(n) for n in ws.base} | {os.fsencode(archive)}
    info = check_archive(os.fsdecode(ws.fs(archive)), name, data, stored=False, external=True)
    raw = name if isinstance(name, bytes) else name.encode()
    if not raw.isascii():
        utf8 = True
        try:
            raw.decode("utf-8")
        except UnicodeDecodeError:
            utf8 = False
        assert bool(info.flag_bits & 0x800) == utf8


def test_program_folder_with_blank_and_dot(make_ws):
    ws = make_ws("my tools.d").install()
    ws.job("txt", delete=1)
    data = ws.add("README")
    data_txt = ws.add("a.txt")
    out = ws.run("Daily")
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
    assert ws.names() == ws.base | {"README", "a.zip"}
    assert ws.read("README") == data
    check_archive(ws.dir / "a.zip", "a.txt", data_txt)


# ------------------------------------------------------------ extensions

def test_extension_zip_archives_existing_archives_once(ws):
    ws.job("zip")
    inner = ws.dir / "a.zip"
    with zipfile.ZipFile(inner, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("inner.txt", compressible("inner", 5000))
    a_zip = ws.read("a.zip")
    b_zip = ws.add("b.zip", b"not really an archive " * 100)
    out = ws.run("Daily")
    assert_blocks(out, [("zip", [
        [file_line(ws.p("a.zip"), ws.p("a (1).zip"))],
        [file_line(ws.p("b.zip"), ws.p("b (1).zip"))],
    ])])
    assert ws.names() == ws.base | {"a.zip", "b.zip", "a (1).zip", "b (1).zip"}
    assert ws.read("a.zip") == a_zip
    check_archive(ws.dir / "a (1).zip", "a.zip", a_zip, stored=True, external=True)
    check_archive(ws.dir / "b (1).zip", "b.zip", b_zip, stored=True)


def test_extension_zip_with_delete(ws):
    ws.job("ZIP", delete=1)
    data = ws.add("a.zip", b"payload " * 1000)
    out = ws.run("Daily")
    assert out.after == ext_block("ZIP", file_line(ws.p("a.zip"), ws.p("a (1).zip")))
    assert ws.names() == ws.base | {"a (1).zip"}
    check_archive(ws.dir / "a (1).zip", "a.zip", data, stored=True)


def program_and_ini_archives(ws, out):
    """The archives of the program and of its Coffrelis.ini, which share a
    stem: the first of them the scan met gets Coffrelis.zip."""
    program_first = out.after.index(ws.p(ws.program) + enc(" zippé")) < out.after.index(ws.p(INI))
    first, second = "Coffrelis.zip", "Coffrelis (1).zip"
    return ({ws.program: first, INI: second} if program_first
            else {ws.program: second, INI: first})


def test_extension_star_matches_every_entry(make_ws):
    ws = make_ws("tools.d").install()
    ws.job("*", delete=0)
    ws.add("notes.txt")
    ws.add("README")
    sources = {name: ws.read(name) for name in ws.names()}
    assert set(sources) == {ws.program, ws.engine, INI, "notes.txt", "README"}
    engine_archive = ws.engine.rsplit(".", 1)[0] + ".zip"
    out = ws.run("Daily")

    def blocks(program_archive, ini_archive):
        return [("*", [
            [file_line(ws.p(ws.program), ws.p(program_archive))],
            [file_line(ws.p(INI), ws.p(ini_archive))],
            [file_line(ws.p(ws.engine), ws.p(engine_archive))],
            [file_line(ws.p("notes.txt"), ws.p("notes.zip"))],
            [file_line(ws.p("README"), ws.p("README.zip"))],
        ])]
    assert_blocks(out, blocks("Coffrelis.zip", "Coffrelis (1).zip"),
                  blocks("Coffrelis (1).zip", "Coffrelis.zip"))
    archives = {**program_and_ini_archives(ws, out), ws.engine: engine_archive,
                "notes.txt": "notes.zip", "README": "README.zip"}
    assert ws.names() == set(sources) | set(archives.values())
    for source, archive in archives.items():
        assert ws.read(source) == sources[source]
        check_archive(ws.dir / archive, source, sources[source])


OWN_FILE_NAMES = {
    "own-files-alone": (None, None),
    # Windows refuses the running program, under whichever of its names; the
    # job file and the engine are kept under any name alike.
    "hard-link-to-the-program": ("hard", "program"),
    "link-to-the-program": native_only(
        "a Unix link, which Wine sees through; a link is an entry of its own and goes",
        "soft", "program"),
    "hard-link-to-the-engine": ("hard", "engine"),
    "hard-link-to-the-job-file": ("hard", "job"),
}


@pytest.mark.parametrize("other_name, of", cases(OWN_FILE_NAMES))
def test_extension_star_with_delete_keeps_the_tools_own_files(make_ws, other_name, of):
    """Everything in the folder is archived, the tool's own files included,
    and deleted but for the running program, its engine library (writable
    here) and its job file, whose deletions are refused: the run goes on
    with its engine to the files listed after it, and the next run finds
    its job."""
    ws = make_ws("tools.d").install()
    ws.job("*", delete=1)
    ws.add("notes.txt")
    target = {"program": ws.program, "engine": ws.engine, "job": INI}.get(of)
    if other_name == "hard":
        os.link(ws.dir / target, ws.dir / "copy.bin")
    elif other_name == "soft":
        os.symlink(target, ws.dir / "copy.bin")
    sources = {name: ws.read(name) for name in ws.names()}
    engine_archive = ws.engine.rsplit(".", 1)[0] + ".zip"
    out = ws.run("Daily")

    def blocks(program_archive, ini_archive):
        groups = [
            [file_line(ws.p(ws.program), ws.p(program_archive)), delete_refused(ws.p(ws.program))],
            [file_line(ws.p(INI), ws.p(ini_archive)), delete_refused(ws.p(INI))],
            [file_line(ws.p(ws.engine), ws.p(engine_archive)), delete_refused(ws.p(ws.engine))],
            [file_line(ws.p("notes.txt"), ws.p("notes.zip"))],
        ]
        if other_name is not None:
            groups.append([file_line(ws.p("copy.bin"), ws.p("copy.zip"))]
                          + ([delete_refused(ws.p("copy.bin"))] if other_name == "hard" else []))
        return [("*", groups)]
    assert_blocks(out, blocks("Coffrelis.zip", "Coffrelis (1).zip"),
                  blocks("Coffrelis (1).zip", "Coffrelis.zip"))
    archives = {**program_and_ini_archives(ws, out), ws.engine: engine_archive,
                "notes.txt": "notes.zip"}
    if other_name is not None:
        archives["copy.bin"] = "copy.zip"
    kept = {ws.program, ws.engine, INI} | ({"copy.bin"} if other_name == "hard" else set())
    assert ws.names() == kept | set(archives.values())
    for name in kept:
        assert ws.read(name) == sources[name]
    for source, archive in archives.items():
        check_archive(ws.dir / archive, source, sources[source])


WILDCARDS = {
    "question-mark": ("t?t", ["a.txt", "b.tot", "e.TXT"], ["c.tt", "d.text", "f.txt.bak"]),
    "star-crosses-dots": ("t*", ["a.txt", "c.tt", "d.text", "g.tar.gz", "h.t"], ["i.dat", "j"]),
    "star-in-middle": native_only("Linux has no short names", "d*t",
                                  ["a.dat", "b.doc.txt", "c.DT"], ["d.data", "e.txt"]),
    "star-in-middle-short-names": wine_only(
        "Windows' search also matches the short name of d.data, D~….DAT", "d*t",
        ["a.dat", "b.doc.txt", "c.DT", "d.data"], ["e.txt"]),
    "dotted-extension": ("tar.gz", ["a.tar.gz", "b.TAR.GZ"], ["c.gz", "d.tar", "e.tgz"]),
}


@pytest.mark.parametrize("extension, matched, unmatched", cases(WILDCARDS))
def test_wildcards_in_extension(ws, extension, matched, unmatched):
    ws.job(extension, delete=1)
    files = {name: ws.add(name) for name in matched + unmatched}
    out = ws.run("Daily")
    archives = {name: name.rsplit(".", 1)[0] + ".zip" for name in matched}
    assert_blocks(out, [(extension, [[file_line(ws.p(n), ws.p(archives[n]))] for n in matched])])
    assert ws.names() == ws.base | set(unmatched) | set(archives.values())
    for name in unmatched:
        assert ws.read(name) == files[name]
    for name in matched:
        check_archive(ws.dir / archives[name], name, files[name])


ORDERS = {
    "b,a": ("b,a", ["a", "b"]),
    "case-ignored": ("B,a,c", ["a", "B", "c"]),
    "blanks-as-separators": ("doc txt  ,  csv", ["csv", "doc", "txt"]),
    "shorter-first": ("tx,t,txt", ["t", "tx", "txt"]),
    "quoted-item": ('"txt" ,doc', ["doc", "txt"]),
    "empty-item-skipped": ("txt,,doc", ["doc", "txt"]),
    "leading-comma": (",txt", ["txt"]),
    "trailing-comma": ("txt,", ["txt"]),
    "doubled-quote-in-quoted-item": native_only("a Windows file name holds no double quote",
                                                '"a""b",txt', ['a"b', "txt"]),
    "byte-above-0x7f": native_only("C.UTF-8 collation orders by code point",
                                   "é,txt", ["txt", "é"]),
    "accented-letter": wine_only("the user's locale sorts é with e", "é,txt", ["é", "txt"]),
}


@pytest.mark.parametrize("extension, order", cases(ORDERS))
def test_extensions_processed_in_sorted_order(ws, extension, order):
    """Every file is named f.<ext>, so the archive names tell the order too."""
    ws.job(extension)
    files = {ext: ws.add("f." + ext) for ext in order}
    out = ws.run("Daily")
    archives = ["f.zip"] + [f"f ({n}).zip" for n in range(1, len(order))]
    expected = b"".join(ext_block(ext, file_line(ws.p("f." + ext), ws.p(archive)))
                        for ext, archive in zip(order, archives))
    assert out.after == expected
    assert ws.names() == ws.base | {"f." + e for e in order} | set(archives)
    for ext, archive in zip(order, archives):
        check_archive(ws.dir / archive, "f." + ext, files[ext])


@pytest.fixture(scope="session")
def french_locale(tmp_path_factory):
    """The folder ($LOCPATH) of a French UTF-8 locale built for the tests
    (localedef, of the locales package), whatever locales the system has."""
    localedef = shutil.which("localedef")
    if localedef is None:
        pytest.skip("localedef (package locales) is missing: no French locale can be built")
    folder = tmp_path_factory.mktemp("locales")
    proc = subprocess.run([localedef, "-i", "fr_FR", "-f", "UTF-8", str(folder / "fr_FR.UTF-8")],
                          capture_output=True, timeout=120)
    assert proc.returncode == 0, f"localedef: {proc.stdout!r} {proc.stderr!r}"
    return folder


FRENCH = {
    "LC_COLLATE-alone": {"LC_COLLATE": "fr_FR.UTF-8"},
    "LANG-alone": {"LANG": "fr_FR.UTF-8"},
}


@pytest.mark.native_only("the Windows program sorts under Windows' locale (accented-letter above)")
@pytest.mark.parametrize("variables", FRENCH.values(), ids=FRENCH.keys())
def test_extensions_sorted_under_a_french_locale(ws, french_locale, variables):
    """French collation puts é between e and f, where the C locale puts it
    after f, whether the collation is set alone or through LANG."""
    ws.job("f,\u00e9,e")
    order = ["e", "\u00e9", "f"]
    files = {ext: ws.add("f." + ext) for ext in order}
    # Under LeakSanitizer (the sanitizer build), glibc's own leak with LOCPATH is let be.
    suppressions = Path(__file__).with_name("lsan-glibc.supp")
    out = ws.run("Daily", locale={"LOCPATH": str(french_locale), **variables},
                 env={"LSAN_OPTIONS": f"suppressions={suppressions}:print_suppressions=0"})
    archives = ["f.zip", "f (1).zip", "f (2).zip"]
    assert out.after == b"".join(ext_block(ext, file_line(ws.p("f." + ext), ws.p(archive)))
                                 for ext, archive in zip(order, archives))
    for ext, archive in zip(order, archives):
        check_archive(ws.dir / archive, "f." + ext, files[ext])


def test_extension_cannot_reach_another_folder(ws):
    ws.job("*/../elsewhere/*,txt/../*", delete=1)
    (ws.cwd / "a.txt").write_bytes(b"outside")
    (ws.dir.parent / "b.txt").write_bytes(b"outside")
    data = ws.add("c.txt")
    out = ws.run("Daily")
    if ws.platform.name == "native":
        assert out.after == ext_block("*/../elsewhere/*") + ext_block("txt/../*")
        assert ws.names() == ws.base | {"c.txt"}
        assert ws.read("c.txt") == data
    else:
        # Windows' search takes "*.txt/../*" for "*" in the program's own
        # folder: every entry there is met, and none elsewhere. The tool's
        # own files are not deleted.
        def blocks(program_archive, ini_archive):
            return [("*/../elsewhere/*", []), ("txt/../*", [
                [file_line(ws.p("c.txt"), ws.p("c.zip"))],
                [file_line(ws.p(ws.program), ws.p(program_archive)),
                 delete_refused(ws.p(ws.program))],
                [file_line(ws.p(INI), ws.p(ini_archive)), delete_refused(ws.p(INI))],
                [file_line(ws.p(ws.engine), ws.p("ZIPDLL.zip")), delete_refused(ws.p(ws.engine))],
            ])]
        assert_blocks(out, blocks("Coffrelis.zip", "Coffrelis (1).zip"),
                      blocks("Coffrelis (1).zip", "Coffrelis.zip"))
        assert ws.names() == ws.base | {"c.zip", "Coffrelis.zip", "Coffrelis (1).zip",
                                        "ZIPDLL.zip"}
        check_archive(ws.dir / "c.zip", "c.txt", data)
    assert set(os.listdir(ws.cwd)) == {"a.txt"}
    assert set(os.listdir(ws.dir.parent)) == {"app", "elsewhere", "b.txt"}


def test_same_extension_in_two_letter_cases(ws):
    ws.job("txt,TXT")
    data = ws.add("a.txt")
    out = ws.run("Daily")
    first = [file_line(ws.p("a.txt"), ws.p("a.zip"))]
    second = [file_line(ws.p("a.txt"), ws.p("a (1).zip"))]
    assert_blocks(out, [("txt", [first]), ("TXT", [second])],
                  [("TXT", [first]), ("txt", [second])])
    assert ws.names() == ws.base | {"a.txt", "a.zip", "a (1).zip"}
    check_archive(ws.dir / "a.zip", "a.txt", data)
    check_archive(ws.dir / "a (1).zip", "a.txt", data)


def test_extension_without_matching_file(ws):
    ws.job("doc,txt", delete=1)
    data = ws.add("a.txt")
    out = ws.run("Daily")
    assert out.after == (
        "\r\nDébut du traitement de l'extention doc\r\nFin du traitement de l'extention doc\r\n"
        .encode(ws.platform.encoding) + ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip"))))
    assert ws.names() == ws.base | {"a.zip"}
    check_archive(ws.dir / "a.zip", "a.txt", data)


# ------------------------------------------------------------ where the program looks

def test_current_folder_plays_no_part(ws):
    ws.job("doc", delete=1)
    data = ws.add("c.doc")
    (ws.cwd / INI).write_text("[Daily]\nEXTENSION=txt\nDELETE=1\n")
    (ws.cwd / "a.txt").write_bytes(b"in the current folder")
    (ws.cwd / "b.doc").write_bytes(b"also in the current folder")
    out = ws.run("Daily")
    assert out.after == ext_block("doc", file_line(ws.p("c.doc"), ws.p("c.zip")))
    assert ws.names() == ws.base | {"c.zip"}
    check_archive(ws.dir / "c.zip", "c.doc", data)
    assert set(os.listdir(ws.cwd)) == {INI, "a.txt", "b.doc"}
    assert (ws.cwd / "b.doc").read_bytes() == b"also in the current folder"


def test_sub_folders_are_not_searched(ws):
    ws.job("txt", delete=1)
    (ws.dir / "sub").mkdir()
    (ws.dir / "sub" / "b.txt").write_bytes(b"in a sub-folder")
    data = ws.add("a.txt")
    out = ws.run("Daily")
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
    assert ws.names() == ws.base | {"sub", "a.zip"}
    assert os.listdir(ws.dir / "sub") == ["b.txt"]
    check_archive(ws.dir / "a.zip", "a.txt", data)


def test_started_by_a_relative_path(ws):
    ws.job("txt", delete=1)
    data = ws.add("a.txt")
    out = ws.run("Daily", exe=os.path.join("..", ws.dir.name, ws.program))
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
    assert is_absolute(ws.p("a.zip"))
    check_archive(ws.dir / "a.zip", "a.txt", data)


def test_ini_in_current_folder_is_not_read(ws):
    (ws.cwd / INI).write_text("[Daily]\nEXTENSION=txt\n")
    (ws.cwd / "a.txt").write_bytes(b"in the current folder")
    out = ws.run("Daily")
    assert out.after == usage_error(b"Le fichier " + ws.ini_path + b" n'existe pas.")
    assert set(os.listdir(ws.cwd)) == {INI, "a.txt"}


@pytest.mark.native_only("/proc/self/exe names the link's target; Windows names the program by "
                         "the path it was started with")
def test_started_through_a_link_from_another_folder(make_ws):
    ws = make_ws().install()
    ws.job("txt", delete=1)
    data = ws.add("a.txt")
    linkdir = ws.dir.parent / "links"
    linkdir.mkdir()
    (linkdir / ws.program).symlink_to(ws.dir / ws.program)
    (linkdir / "b.txt").write_bytes(b"beside the link")
    out = ws.run("Daily", exe=linkdir / ws.program)
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
    assert ws.names() == ws.base | {"a.zip"}
    check_archive(ws.dir / "a.zip", "a.txt", data)
    assert set(os.listdir(linkdir)) == {ws.program, "b.txt"}


def test_renamed_program_reads_its_own_ini(make_ws):
    ws = make_ws().install(program="packer.v2")
    ws.write_ini("[Daily]\nEXTENSION=txt\n", name="packer.ini")
    out = ws.run("Daily")
    assert out.after == ext_block("txt")

    ws2 = make_ws("other").install(program="packer.v2")
    ws2.job("txt")  # Coffrelis.ini is not the renamed program's file
    out = ws2.run("Daily")
    assert out.after == usage_error(b"Le fichier " + ws2.p("packer.ini") + b" n'existe pas.")

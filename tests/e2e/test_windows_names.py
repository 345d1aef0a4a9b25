"""File names outside the Windows code page, and folders deeper than MAX_PATH.

The Windows program lists, opens, archives and deletes files by their UTF-16
names, whatever the ANSI code page can spell, and in folders whose full path
is longer than 260 characters. Its console stays Windows-1252: a character
that code page has not is printed as one ?. Each archive names its entry in
UTF-8, with the general-purpose flag bit 11 set for a name that is not ASCII.
The cases that make sense for the Linux program run on it too: there, names
are printed as the file system holds them.
"""

import datetime
import os
from pathlib import Path

import pytest

from e2e_support import (HIDDEN, INI, OPEN_FAILED, TZ_OFFSET, assert_attributes, assert_blocks,
                         cases, check_archive, compressible, cp1252_or_question, delete_refused,
                         engine_error, engine_error_with_reason, error_block, ext_block,
                         extra_fields, file_line, native_only, ntfs_order, printed, printed_path,
                         set_attributes, usage_error, windows_path, wine_only)

UTF8_FLAG = 0x800


def at(ws, name):
    """A file of the program's folder, as the program prints its full path."""
    return printed_path(ws.fs(name))


def archive_of(name):
    """The archive a file gets when its stem's .zip is free."""
    return name.rsplit(".", 1)[0] + ".zip"


def local_header(path):
    """(general-purpose flags, name bytes) of an archive's first local header."""
    with open(path, "rb") as f:
        head = f.read(30)
        assert head[:4] == b"PK\x03\x04", f"{path}: no local header first"
        name = f.read(int.from_bytes(head[26:28], "little"))
    return int.from_bytes(head[6:8], "little"), name


def check_named_archive(path, name, data):
    """The archive holds one entry named exactly as the file, in UTF-8, with
    the flag bit 11 set in both headers when the name is not ASCII; every
    reader opens it."""
    info = check_archive(path, name, data, external=True)
    flags, raw = local_header(path)
    assert raw == name.encode("utf-8"), f"{path}: local header names {raw!r}"
    if not name.isascii():
        assert info.flag_bits & UTF8_FLAG, f"{path}: central header lacks the UTF-8 flag"
        assert flags & UTF8_FLAG, f"{path}: local header lacks the UTF-8 flag"
    return info


def add(ws, name, mtime=None):
    """A data file of its own content (ws.add would spell its name in Windows-1252)."""
    return ws.add(name, compressible(name), mtime=mtime)


def assert_time(info, mtime):
    """The entry's DOS time (local, under the runs' fixed offset) and its
    extended timestamp are the file's own."""
    local = datetime.datetime.fromtimestamp(mtime + TZ_OFFSET, datetime.timezone.utc)
    assert info.date_time == (local.year, local.month, local.day,
                              local.hour, local.minute, local.second), info.filename
    timestamp = extra_fields(info.extra).get(0x5455)
    assert timestamp is not None, f"{info.filename}: no extended timestamp field"
    assert int.from_bytes(timestamp[1:5], "little", signed=True) == mtime, info.filename


# ------------------------------------------------------------ archiving

NAMES = ["Отчёт.txt", "Σύνοψη.txt", "报告.txt", "請求書.txt", "fête 🎉.txt", "plain.txt",
         "résumé.txt"]


@pytest.mark.parametrize("delete", (0, 1))
def test_names_outside_the_code_page_are_archived_under_their_own_names(ws, delete):
    """Each file is archived under its own stem, in the order the folder
    lists it, with its own time, and deleted when the job says so."""
    ws.job("txt", delete=delete)
    mtimes = {name: 1600000000 + 86400 * number for number, name in enumerate(NAMES)}
    data = {name: add(ws, name, mtimes[name]) for name in NAMES}
    out = ws.run("Daily")
    assert out.after == ext_block("txt", *(
        file_line(at(ws, name), at(ws, archive_of(name))) for name in ntfs_order(NAMES)))
    kept = set() if delete else set(data)
    assert ws.names() == ws.base | {archive_of(name) for name in NAMES} | kept
    for name in NAMES:
        info = check_named_archive(ws.dir / archive_of(name), name, data[name])
        assert_time(info, mtimes[name])
        assert_attributes(info, mode=None, read_only=False)
        if not delete:
            assert ws.read(name) == data[name]


# name -> how the Windows program prints it
CONSOLE_NAMES = {
    "ascii": ("plain.txt", b"plain.txt"),
    "latin-1-accents": ("résumé.txt", b"r\xe9sum\xe9.txt"),
    "windows-1252-above-latin-1": ("€ œuvre ‰ “ok”.txt", b"\x80 \x9cuvre \x89 \x93ok\x94.txt"),
    "cyrillic": ("Отчёт.txt", b"?????.txt"),
    "greek": ("Σύνοψη.txt", b"??????.txt"),
    "chinese": ("报告.txt", b"??.txt"),
    "outside-the-bmp": ("fête 🎉.txt", b"f\xeate ?.txt"),
    "two-outside-the-bmp": ("𝐀𝐁 x.txt", b"?? x.txt"),
    # Characters Windows' best-fit tables would turn into ASCII letters.
    "latin-without-best-fit": ("Łódź.txt", b"?\xf3d?.txt"),
    "full-width-without-best-fit": ("ＡＢＣ.txt", b"???.txt"),
    "infinity-without-best-fit": ("∞ loop.txt", b"? loop.txt"),
}


@pytest.mark.parametrize("name, windows", CONSOLE_NAMES.values(), ids=CONSOLE_NAMES.keys())
def test_console_spells_each_name_in_windows_1252(ws, name, windows):
    """The Windows program prints the Windows-1252 bytes of the names that
    code page spells, as it always did, and one ? for each other character;
    the Linux program prints the name's own bytes."""
    assert cp1252_or_question(name) == windows
    wine = ws.platform.name == "wine"
    spelt = windows if wine else name.encode("utf-8")
    archive = archive_of(name)
    ws.job("txt", delete=1)
    data = add(ws, name)
    out = ws.run("Daily")
    folder = printed_path(ws.dir) + (b"\\" if wine else b"/")
    assert out.after == ext_block("txt", file_line(folder + spelt,
                                                   folder + spelt[:-len(b"txt")] + b"zip"))
    assert ws.names() == ws.base | {archive}
    check_named_archive(ws.dir / archive, name, data)


# ------------------------------------------------------------ refused by the engine or the system

HIDING = {
    "hidden-attribute": wine_only("the hidden attribute is set with Windows' attrib",
                                  "报告.txt", "+h"),
    "leading-dot": (".报告.txt", None),
}


@pytest.mark.parametrize("hidden_name, flag", cases(HIDING))
def test_hidden_file_named_outside_the_code_page_is_reported_and_kept(ws, hidden_name, flag):
    ws.job("txt", delete=1)
    hidden = add(ws, hidden_name)
    if flag is not None:
        set_attributes(ws, hidden_name, flag)
    data = add(ws, "Отчёт.txt")
    out = ws.run("Daily")
    assert_blocks(out, [("txt", [
        [file_line(at(ws, hidden_name), at(ws, archive_of(hidden_name))),
         engine_error(HIDDEN, at(ws, hidden_name))],
        [file_line(at(ws, "Отчёт.txt"), at(ws, "Отчёт.zip"))],
    ])])
    assert ws.names() == ws.base | {hidden_name, "Отчёт.zip"}
    assert ws.read(hidden_name) == hidden
    check_named_archive(ws.dir / "Отчёт.zip", "Отчёт.txt", data)


def test_read_only_source_named_outside_the_code_page_is_archived_and_kept(ws):
    ws.job("txt", delete=1)
    locked = ws.add("Отчёт.txt", compressible("locked"), mode=0o444)
    free = add(ws, "报告.txt")
    out = ws.run("Daily")
    assert_blocks(out, [("txt", [
        [file_line(at(ws, "Отчёт.txt"), at(ws, "Отчёт.zip")), delete_refused(at(ws, "Отчёт.txt"))],
        [file_line(at(ws, "报告.txt"), at(ws, "报告.zip"))],
    ])])
    assert ws.names() == ws.base | {"Отчёт.txt", "Отчёт.zip", "报告.zip"}
    assert ws.read("Отчёт.txt") == locked
    info = check_named_archive(ws.dir / "Отчёт.zip", "Отчёт.txt", locked)
    assert_attributes(info, mode=0o444, read_only=True)
    check_named_archive(ws.dir / "报告.zip", "报告.txt", free)


# ------------------------------------------------------------ names taken

NAME_TAKEN = {
    "zip-present": (["报告.zip"], "报告.txt", "报告 (1).zip"),
    "zip-and-1-present": (["报告.zip", "报告 (1).zip"], "报告.txt", "报告 (2).zip"),
    # Ответ.zip prints as Отчёт.zip does, ?????.zip, but is another name.
    "printed-alike-is-free": (["Ответ.zip"], "Отчёт.txt", "Отчёт.zip"),
    "other-case-is-another-name": native_only("Linux file names tell letter case apart",
                                              ["ОТЧЁТ.zip"], "отчёт.txt", "отчёт.zip"),
    "other-case-takes-the-name": wine_only("Windows file names ignore letter case, in every "
                                           "alphabet",
                                           ["ОТЧЁТ.zip"], "отчёт.txt", "отчёт (1).zip"),
}


@pytest.mark.parametrize("present, name, archive", cases(NAME_TAKEN))
def test_archive_name_outside_the_code_page_taken(ws, present, name, archive):
    ws.job("txt", delete=1)
    old = {other: ws.add(other, b"old archive " + other.encode()) for other in present}
    data = add(ws, name)
    out = ws.run("Daily")
    assert out.after == ext_block("txt", file_line(at(ws, name), at(ws, archive)))
    assert ws.names() == ws.base | set(present) | {archive}
    for other, content in old.items():
        assert ws.read(other) == content
    check_named_archive(ws.dir / archive, name, data)


# ------------------------------------------------------------ the program's own folder

FOLDER_OUTSIDE = "Архив 报告"


def test_program_in_a_folder_named_outside_the_code_page(make_ws):
    """The program finds its job beside itself and works in its own folder
    whatever that folder's name holds."""
    ws = make_ws(FOLDER_OUTSIDE).install()
    ws.job("txt", delete=1)
    data = {name: add(ws, name) for name in ("a.txt", "Отчёт.txt")}
    out = ws.run("Daily")
    assert out.after == ext_block("txt", *(
        file_line(at(ws, name), at(ws, archive_of(name))) for name in ntfs_order(data)))
    assert ws.names() == ws.base | {"a.zip", "Отчёт.zip"}
    for name, content in data.items():
        check_named_archive(ws.dir / archive_of(name), name, content)


def test_missing_job_file_in_a_folder_named_outside_the_code_page(make_ws):
    ws = make_ws(FOLDER_OUTSIDE).install()
    data = add(ws, "a.txt")
    out = ws.run("Daily")
    assert out.after == usage_error(b"Le fichier " + at(ws, INI) + b" n'existe pas.")
    assert ws.names() == ws.base | {"a.txt"}
    assert ws.read("a.txt") == data


# ------------------------------------------------------------ folders deeper than MAX_PATH

def folder_of_length(tmp_path, part, length):
    """A folder under the case's own whose full path is length characters
    long, as a path relative to the case's folder: parts named from part,
    then one that makes up the length, each under 255 bytes. Its parents are
    made; the folder itself is left to the workspace."""
    root = os.path.realpath(tmp_path)
    parts = []
    while length - len(os.path.join(root, *parts)) - 1 > len(part) + 10:
        parts.append(f"{len(parts)} {part}")
    parts.append("z" * (length - len(os.path.join(root, *parts)) - 1))
    assert all(len(p.encode("utf-8")) < 255 for p in parts)
    assert len(os.path.join(root, *parts)) == length
    Path(root, *parts[:-1]).mkdir(parents=True)
    return os.path.join(*parts)


PART = "a folder whose name is rather long, as a shared drive's tree of projects has them"
LONG_NAME = "Отчёт " + "x" * 40 + ".txt"
DEEP_CASES = {
    # full path of the folder, part of its path, extension, files -> their archives,
    # archives present
    "two-files": (320, PART, "txt", {"a.txt": "a.zip", "Отчёт.txt": "Отчёт.zip"}, []),
    "name-taken": (320, PART, "txt", {"a.txt": "a (1).zip", "Отчёт.txt": "Отчёт.zip"},
                   ["a.zip"]),
    "name-ending-in-a-blank": (320, PART, "txt*", {"a.txt": "a.zip", "trail.txt ": "trail.zip",
                                                   "Отчёт.txt": "Отчёт.zip"}, []),
    "folder-named-outside-the-code-page": (320, " ".join(["папка проектов 项目"] * 3), "txt",
                                           {"a.txt": "a.zip", "Отчёт.txt": "Отчёт.zip"}, []),
    # The job's path is under 260 characters, the file's and its archive's over.
    "only-the-file-past-max-path": (230, PART, "txt",
                                    {"a.txt": "a.zip", LONG_NAME: archive_of(LONG_NAME)}, []),
}


@pytest.mark.parametrize("length, part, extension, files, present", DEEP_CASES.values(),
                         ids=DEEP_CASES.keys())
def test_folder_deeper_than_max_path(tmp_path, make_ws, length, part, extension, files, present):
    """The program, its engine and its job in a folder whose full path is
    longer than 260 characters, or files whose are: the job is found, every
    file archived and deleted."""
    ws = make_ws(folder_of_length(tmp_path, part, length)).install()
    assert any(len(windows_path(ws.fs(name))) > 260 for name in files)
    ws.job(extension, delete=1)
    old = {name: ws.add(name, b"old archive") for name in present}
    data = {name: add(ws, name) for name in files}
    out = ws.run("Daily")
    assert out.after == ext_block(extension, *(
        file_line(at(ws, name), at(ws, files[name])) for name in ntfs_order(files)))
    assert ws.names() == ws.base | set(old) | set(files.values())
    for name, content in old.items():
        assert ws.read(name) == content
    for name, archive in files.items():
        check_named_archive(ws.dir / archive, name, data[name])


# ------------------------------------------------------------ the job's extensions

# How Notepad saves a file that holds characters outside the code page.
UNICODE_JOBS = {
    "utf-16-le": lambda text: b"\xff\xfe" + text.encode("utf-16-le"),
    "utf-16-be": lambda text: b"\xfe\xff" + text.encode("utf-16-be"),
    "utf-8-with-bom": lambda text: b"\xef\xbb\xbf" + text.encode("utf-8"),
    "utf-8": lambda text: text.encode("utf-8"),
}


def write_job(ws, text, encode=UNICODE_JOBS["utf-16-le"]):
    (ws.dir / INI).write_bytes(encode(text.replace("\n", "\r\n")))
    ws.base.add(INI)


@pytest.mark.parametrize("encode", UNICODE_JOBS.values(), ids=UNICODE_JOBS.keys())
def test_extension_outside_the_code_page(ws, encode):
    """The extension is matched by its own characters and printed as one ?
    for each of them; the file is archived under its stem."""
    write_job(ws, "[Daily]\nEXTENSION=txt,данные\nDELETE=1\n", encode)
    txt = add(ws, "a.txt")
    other = add(ws, "отчёт.данные")
    out = ws.run("Daily")
    assert out.after == (
        ext_block("txt", file_line(at(ws, "a.txt"), at(ws, "a.zip")))
        + ext_block(printed("данные"), file_line(at(ws, "отчёт.данные"), at(ws, "отчёт.zip"))))
    assert ws.names() == ws.base | {"a.zip", "отчёт.zip"}
    check_named_archive(ws.dir / "a.zip", "a.txt", txt)
    check_named_archive(ws.dir / "отчёт.zip", "отчёт.данные", other)


def test_extensions_printed_alike_are_no_duplicate(ws):
    """данные and пароли both print as ??????: each is processed, with its
    own lines, and matches its own files only."""
    write_job(ws, "[Daily]\nEXTENSION=пароли,данные\nDELETE=1\n")
    first = add(ws, "a.данные")
    second = add(ws, "b.пароли")
    out = ws.run("Daily")
    assert out.after == (
        ext_block(printed("данные"), file_line(at(ws, "a.данные"), at(ws, "a.zip")))
        + ext_block(printed("пароли"), file_line(at(ws, "b.пароли"), at(ws, "b.zip"))))
    assert ws.names() == ws.base | {"a.zip", "b.zip"}
    check_named_archive(ws.dir / "a.zip", "a.данные", first)
    check_named_archive(ws.dir / "b.zip", "b.пароли", second)


def test_duplicate_extension_outside_the_code_page_stops_before_any_work(ws):
    write_job(ws, "[Daily]\nEXTENSION=данные,пароли,данные\nDELETE=1\n")
    sources = {name: add(ws, name) for name in ("a.данные", "b.пароли")}
    out = ws.run("Daily")
    assert out.before == b""
    assert out.after == error_block(b"Duplication d'extension a traiter ("
                                    + printed("данные") + b")")
    assert ws.names() == ws.base | set(sources)
    for name, content in sources.items():
        assert ws.read(name) == content


# ------------------------------------------------------------ the job's name

def test_job_named_outside_the_code_page_is_found_whatever_its_letter_case(ws):
    """The job's name comes from the command line as it was typed, and is
    matched with the section's ignoring letter case, Cyrillic included."""
    write_job(ws, "[Отчёты]\nEXTENSION=txt\nDELETE=1\n", UNICODE_JOBS["utf-8"])
    data = add(ws, "a.txt")
    out = ws.run("ОТЧЁТЫ")
    assert out.after == ext_block("txt", file_line(at(ws, "a.txt"), at(ws, "a.zip")))
    assert ws.names() == ws.base | {"a.zip"}
    check_named_archive(ws.dir / "a.zip", "a.txt", data)


def test_job_name_beyond_the_bmp_is_not_another_character(ws):
    """𝐀 (U+1D400) and 퐀 (U+D400) share their last 16 bits: a section named
    with the one is no section for the other."""
    write_job(ws, "[\U0001D400]\nEXTENSION=txt\nDELETE=1\n", UNICODE_JOBS["utf-16-le"])
    data = add(ws, "a.txt")
    out = ws.run("\uD400")
    assert out.after == usage_error(b"Pas de section " + printed("\uD400")
                                    + b" dans le fichier " + at(ws, INI))
    assert ws.names() == ws.base | {"a.txt"}
    assert ws.read("a.txt") == data
    found = ws.run("\U0001D400")
    assert found.after == ext_block("txt", file_line(at(ws, "a.txt"), at(ws, "a.zip")))


# ------------------------------------------------------------ an engine older than UTF-8 requests

NARROW = "the engine of version 172 is given names in the ANSI code page"
ENGINE_172_NAMES = {
    # names -> whether the engine refuses them
    "spelt-by-the-code-page": (["plain.txt", "résumé.txt", "€ œuvre.txt"], False),
    "outside-the-code-page": wine_only(NARROW, ["Отчёт.txt", "Łódź.txt", "ＡＢＣ.txt"], True),
    "outside-the-code-page-as-they-are": native_only(
        "the Linux program gives every engine its names as they are",
        ["Отчёт.txt", "Łódź.txt", "ＡＢＣ.txt"], False),
}


@pytest.mark.parametrize("names, refused", cases(ENGINE_172_NAMES))
def test_engine_of_version_172_with_names_outside_the_code_page(make_ws, names, refused):
    """The engine of version 172, the lowest the program takes, gets from
    the Windows program the names in the ANSI code page, as it always did:
    those the code page spells are archived; in the others, each character
    it has not is a ? (with no best fit: Łódź.txt is not Lódz.txt), a name
    the engine cannot open: reported under the name as printed, the file
    kept. The Linux program gives it the names as they are."""
    ws = make_ws().install(engine="v172")
    ws.job("txt", delete=1)
    data = {name: add(ws, name) for name in names}
    out = ws.run("Daily")
    assert out.before == b""
    assert_blocks(out, [("txt", [
        [file_line(at(ws, name), at(ws, archive_of(name)))]
        + ([engine_error_with_reason(OPEN_FAILED, at(ws, name))] if refused else [])
        for name in names])])
    if refused:
        assert ws.names() == ws.base | set(data)
        for name, content in data.items():
            assert ws.read(name) == content
        return
    assert ws.names() == ws.base | {archive_of(name) for name in names}
    for name, content in data.items():
        check_named_archive(ws.dir / archive_of(name), name, content)


# engine -> whether it refuses r.dał
BEST_FIT_PAIR = {
    "own-engine": ("real", False),
    "engine-172": wine_only(NARROW, "v172", True),
    "engine-172-as-they-are": native_only(
        "the Linux program gives every engine its names as they are", "v172", False),
}


@pytest.mark.parametrize("engine, refused", cases(BEST_FIT_PAIR))
def test_file_is_never_archived_from_its_best_fit(make_ws, engine, refused):
    """r.dał beside r.dal, with EXTENSION=dał: r.dał is archived from its
    own file; the engine of version 172 is not given r.dal (r.dał's best fit
    in Windows-1252) in its stead. r.dal is no file of the job, and r.dał is
    deleted only once archived."""
    ws = make_ws().install(engine=engine)
    write_job(ws, "[Daily]\nEXTENSION=dał\nDELETE=1\n")
    data = {name: add(ws, name) for name in ("r.dał", "r.dal")}
    out = ws.run("Daily")
    line = file_line(at(ws, "r.dał"), at(ws, "r.zip"))
    if refused:
        assert_blocks(out, [(printed("dał"), [
            [line, engine_error_with_reason(OPEN_FAILED, at(ws, "r.dał"))]])])
        assert ws.names() == ws.base | set(data)
        assert ws.read("r.dał") == data["r.dał"]
    else:
        assert out.after == ext_block(printed("dał"), line)
        assert ws.names() == ws.base | {"r.dal", "r.zip"}
        check_named_archive(ws.dir / "r.zip", "r.dał", data["r.dał"])
    assert ws.read("r.dal") == data["r.dal"]

"""The job: command line, Coffrelis.ini, the extension list and its checks."""

import os

import pytest

from e2e_support import (INI, cases, check_archive, enc, error_block, ext_block, file_line, said,
                         native_only, usage_error)

VALID_INI = "[Daily]\nEXTENSION=txt\nDELETE=1\n"


def _untouched(ws, sources):
    assert ws.names() == ws.base | set(sources)
    for name, data in sources.items():
        assert ws.read(name) == data


# ------------------------------------------------------------ refused jobs

@pytest.mark.parametrize("args", [(), ("Daily", "Other"), ("Daily", "Daily", "x")],
                         ids=["no-argument", "two-arguments", "three-arguments"])
def test_wrong_argument_count_prints_usage_and_empty_error(ws, args):
    ws.write_ini(VALID_INI)
    sources = {"a.txt": ws.add("a.txt")}
    out = ws.run(*args)
    assert out.before == b""
    assert out.after == usage_error("")
    assert out.after == b"Commande: Coffrelis <SECTION>\r\n\r\nErreur : \r\n\r\n"
    _untouched(ws, sources)


def test_missing_ini(ws):
    sources = {"a.txt": ws.add("a.txt")}
    out = ws.run("Daily")
    assert out.before == b""
    assert out.after == usage_error(b"Le fichier " + ws.ini_path + b" n'existe pas.")
    _untouched(ws, sources)


def test_ini_that_is_a_folder_counts_as_missing(ws):
    (ws.dir / INI).mkdir()
    (ws.dir / INI / INI).write_text(VALID_INI)
    ws.base.add(INI)
    sources = {"a.txt": ws.add("a.txt")}
    out = ws.run("Daily")
    assert out.after == usage_error(b"Le fichier " + ws.ini_path + b" n'existe pas.")
    _untouched(ws, sources)


INI_LINKS = {
    # A link is the configuration file's entry even when it leads nowhere: the
    # file exists, and holds no section.
    "leading-nowhere": native_only("Wine sees no entry in a Unix link that leads nowhere",
                                   "nowhere", "no-section"),
    "to-a-folder": ("folder", "missing"),
    "to-the-job-file": ("jobs/real.ini", "job"),
}


@pytest.mark.parametrize("target, outcome", cases(INI_LINKS))
def test_ini_that_is_a_link(ws, target, outcome):
    (ws.dir / "folder").mkdir()
    (ws.dir / "jobs").mkdir()
    (ws.dir / "jobs" / "real.ini").write_text(VALID_INI)
    os.symlink(target, ws.dir / INI)
    ws.base |= {INI, "folder", "jobs"}
    sources = {"a.txt": ws.add("a.txt")}
    out = ws.run("Daily")
    if outcome == "job":
        assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
        assert ws.names() == ws.base | {"a.zip"}
        check_archive(ws.dir / "a.zip", "a.txt", sources["a.txt"])
        return
    assert out.after == usage_error(
        b"Pas de section Daily dans le fichier " + ws.ini_path if outcome == "no-section"
        else b"Le fichier " + ws.ini_path + b" n'existe pas.")
    _untouched(ws, sources)


NO_SECTION_INIS = {
    "other-section-only": "[Other]\nEXTENSION=txt\n",
    "section-line-followed-by-another": "[Daily]\n[Other]\nEXTENSION=txt\n",
    "section-last-without-keys": "[Other]\nEXTENSION=txt\n[Daily]\n",
    "section-with-comment-only": "[Daily]\n;EXTENSION=txt\n",
    "section-with-non-key-lines-only": "[Daily]\njust some words\n",
    "empty-file": "",
    "keys-before-any-section": "EXTENSION=txt\n[Other]\nDELETE=1\n",
    "similar-name": "[Daily2]\nEXTENSION=txt\n[Dail]\nEXTENSION=txt\n",
}


@pytest.mark.parametrize("ini", NO_SECTION_INIS.values(), ids=NO_SECTION_INIS.keys())
def test_missing_or_empty_section(ws, ini):
    ws.write_ini(ini)
    sources = {"a.txt": ws.add("a.txt")}
    out = ws.run("Daily")
    assert out.before == b""
    assert out.after == usage_error(b"Pas de section Daily dans le fichier " + ws.ini_path)
    _untouched(ws, sources)


@pytest.mark.parametrize("arg", ["Night Job", "", "Ünïcode"], ids=["blank-inside", "empty", "accents"])
def test_missing_section_names_the_argument_as_given(ws, arg):
    ws.write_ini(VALID_INI)
    out = ws.run(arg)
    assert out.after == usage_error(
        b"Pas de section " + enc(arg) + b" dans le fichier " + ws.ini_path)


def test_section_with_blank_in_its_name(ws):
    ws.write_ini("[Night Job]\nEXTENSION=txt\n")
    data = ws.add("a.txt")
    out = ws.run("Night Job")
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
    check_archive(ws.dir / "a.zip", "a.txt", data)


NO_EXTENSION_INIS = {
    "key-absent": "[Daily]\nDELETE=1\n",
    "blank-value": "[Daily]\nEXTENSION=   \nDELETE=1\n",
    "empty-value": "[Daily]\nEXTENSION=\n",
    "empty-double-quotes": "[Daily]\nEXTENSION=\"\"\n",
    "blank-in-single-quotes": "[Daily]\nEXTENSION=' '\n",
    "key-only-in-other-section": "[Other]\nEXTENSION=txt\n[Daily]\nDELETE=0\n",
    "key-commented-out": "[Daily]\n;EXTENSION=txt\nDELETE=1\n",
    "key-misspelt": "[Daily]\nEXTENSIONS=txt\n",
}


@pytest.mark.parametrize("ini", NO_EXTENSION_INIS.values(), ids=NO_EXTENSION_INIS.keys())
def test_missing_or_blank_extension(ws, ini):
    ws.write_ini(ini)
    sources = {"a.txt": ws.add("a.txt")}
    out = ws.run("Daily")
    assert out.before == b""
    assert out.after == usage_error(
        b"Pas d'extension dans la section Daily du fichier " + ws.ini_path)
    _untouched(ws, sources)


def test_error_names_the_section_as_the_user_spelt_it(ws):
    ws.write_ini("[Daily]\nDELETE=1\n")
    out = ws.run("dAILY")
    assert out.after == usage_error(
        b"Pas d'extension dans la section dAILY du fichier " + ws.ini_path)


DUPLICATES = [
    ("doc,txt,doc", "doc"),
    (",", ""),
    (",,", ""),
    ("txt,,doc,", ""),
    ("txt txt", "txt"),
    ("b,a,b,a", "a"),
    ('txt,"txt"', "txt"),
]


@pytest.mark.parametrize("extension, item", DUPLICATES)
def test_duplicate_extension_stops_before_any_work(ws, extension, item):
    ws.job(extension, delete=1)
    sources = {name: ws.add(name) for name in ("a.txt", "b.doc", "c.a", "d.b")}
    out = ws.run("Daily")
    assert out.before == b""
    assert out.after == error_block("Duplication d'extension a traiter (" + item + ")")
    _untouched(ws, sources)


# ------------------------------------------------------------ reading the INI

READABLE_INIS = {
    "section-in-other-case": ("[dAiLy]\nEXTENSION=txt\n", "Daily"),
    "argument-in-other-case": ("[Daily]\nEXTENSION=txt\n", "DAILY"),
    "key-in-other-case": ("[Daily]\nExtension=txt\n", "Daily"),
    "blanks-in-section-line": ("[  Daily  ]\nEXTENSION=txt\n", "Daily"),
    "blanks-around-key-and-value": ("[Daily]\n  EXTENSION   =   txt   \n", "Daily"),
    "double-quoted-value": ("[Daily]\nEXTENSION=\"txt\"\n", "Daily"),
    "single-quoted-value": ("[Daily]\nEXTENSION='txt'\n", "Daily"),
    "quoted-value-with-blanks-outside": ("[Daily]\nEXTENSION =  \"txt\"  \n", "Daily"),
    "crlf-and-bom": ("\ufeff[Daily]\r\nEXTENSION=txt\r\n", "Daily"),
    "no-final-line-end": ("[Daily]\nEXTENSION=txt", "Daily"),
    "blank-lines": ("\n\n[Daily]\n\nEXTENSION=txt\n\n", "Daily"),
    "comment-lines": ("; a comment\n[Daily]\n;EXTENSION=doc\nEXTENSION=txt\n", "Daily"),
    "first-key-wins": ("[Daily]\nEXTENSION=txt\nextension=doc\n", "Daily"),
    "first-section-wins": ("[Daily]\nEXTENSION=txt\n[DAILY]\nEXTENSION=doc\n", "Daily"),
    "among-other-sections": ("[Other]\nEXTENSION=doc\n[Daily]\nEXTENSION=txt\n[Next]\nEXTENSION=doc\n",
                             "Daily"),
    "non-key-lines-ignored": ("[Daily]\nsome words\nEXTENSION=txt\n", "Daily"),
    "other-keys-ignored": ("[Daily]\nCOMMENT=doc\nEXTENSION=txt\nMODE=fast\n", "Daily"),
    "similar-key-ignored": ("[Daily]\nEXTENSIONS=doc\nEXTENSION=txt\n", "Daily"),
}


@pytest.mark.parametrize("ini, arg", READABLE_INIS.values(), ids=READABLE_INIS.keys())
def test_ini_reading_finds_the_job(ws, ini, arg):
    ws.write_ini(ini)
    data = ws.add("a.txt")
    other = ws.add("b.doc")
    out = ws.run(arg)
    assert out.before == b""
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
    assert ws.names() == ws.base | {"a.txt", "b.doc", "a.zip"}
    assert ws.read("b.doc") == other
    check_archive(ws.dir / "a.zip", "a.txt", data)


# How Notepad saves a file: "UTF-8", "UTF-8 with BOM", "Unicode" (UTF-16 LE)
# and "Unicode big endian", each with CR LF line ends.
INI_ENCODINGS = {
    "utf-8": lambda text: text.encode("utf-8"),
    "utf-8-with-bom": lambda text: b"\xef\xbb\xbf" + text.encode("utf-8"),
    "utf-16-le": lambda text: b"\xff\xfe" + text.encode("utf-16-le"),
    "utf-16-be": lambda text: b"\xfe\xff" + text.encode("utf-16-be"),
    "windows-1252": lambda text: text.encode("cp1252"),  # "ANSI"
}


@pytest.mark.parametrize("encode", INI_ENCODINGS.values(), ids=INI_ENCODINGS.keys())
def test_ini_in_each_encoding_notepad_saves(ws, encode):
    """The same job, whatever encoding the configuration file was saved in,
    gives the same run on both programs."""
    (ws.dir / INI).write_bytes(encode("; Coffrelis\r\n[Daily]\r\nEXTENSION=log, txt\r\n"
                                      "DELETE=1\r\n"))
    ws.base.add(INI)
    log = ws.add("a.log")
    txt = ws.add("b.txt")
    out = ws.run("Daily")
    assert out.before == b""
    assert out.after == (ext_block("log", file_line(ws.p("a.log"), ws.p("a.zip")))
                         + ext_block("txt", file_line(ws.p("b.txt"), ws.p("b.zip"))))
    assert ws.names() == ws.base | {"a.zip", "b.zip"}
    check_archive(ws.dir / "a.zip", "a.log", log)
    check_archive(ws.dir / "b.zip", "b.txt", txt)


@pytest.mark.parametrize("encoding", INI_ENCODINGS)
def test_ini_with_an_accented_extension_in_each_encoding(ws, encoding):
    """A job file is read as it was saved (UTF-16 or UTF-8 by its mark; with
    no mark, UTF-8 when it reads as UTF-8, otherwise Windows-1252), and its
    characters reach each program in its own code page: UTF-8 on Linux,
    Windows-1252 on Windows; both find the file résumé.rés."""
    (ws.dir / INI).write_bytes(INI_ENCODINGS[encoding]("[Daily]\r\nEXTENSION=r\u00e9s\r\n"))
    ws.base.add(INI)
    data = ws.add("r\u00e9sum\u00e9.r\u00e9s")
    out = ws.run("Daily")
    assert out.after == ext_block("r\u00e9s", file_line(ws.p("r\u00e9sum\u00e9.r\u00e9s"),
                                                        ws.p("r\u00e9sum\u00e9.zip")))
    check_archive(ws.dir / "r\u00e9sum\u00e9.zip", "r\u00e9sum\u00e9.r\u00e9s", data)


@pytest.mark.parametrize("length, last", [(2047, "doc"), (2048, "do")])
def test_value_is_cut_to_2047_bytes(ws, length, last):
    filler = "q" * (length - len("txt,") - len(",doc"))
    value = "txt," + filler + ",doc"
    assert len(value) == length
    ws.job(value)
    ws.add("a.txt")
    ws.add("b.doc")
    out = ws.run("Daily")
    # sorted: do/doc, qqq..., txt
    expected_doc = (ext_block("doc", file_line(ws.p("b.doc"), ws.p("b.zip")))
                    if last == "doc" else ext_block("do"))
    assert out.after == (expected_doc + ext_block(filler)
                         + ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip"))))


def test_quoted_list_value_gives_two_extensions(ws):
    ws.write_ini("[Daily]\nEXTENSION=\"txt,doc\"\n")
    txt = ws.add("a.txt")
    doc = ws.add("b.doc")
    out = ws.run("Daily")
    assert out.after == (ext_block("doc", file_line(ws.p("b.doc"), ws.p("b.zip")))
                         + ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip"))))
    check_archive(ws.dir / "a.zip", "a.txt", txt)
    check_archive(ws.dir / "b.zip", "b.doc", doc)


# ------------------------------------------------------------ DELETE

DELETE_VALUES = [
    ("1", True), ("-1", True), ("$10", True), ("0x1", True), ("0X1", True),
    ("x1", True), ("X1", True), ("+7", True), ("007", True), ("-$10", True),
    ("$FFFFFFFF", True), ("2147483647", True), ("-2147483648", True), ("  1  ", True),
    ("0", False), ("true", False), ("oui", False), (None, False), ("", False),
    ("-0", False), ("$0", False), ("0x", False), ("$", False), ("1x", False),
    ("1.0", False), ("1 2", False), ("2147483648", False), ("-2147483649", False),
    ("$123456789", False), ("0x1G", False),
]
# Values that are no whole number at all, and so keep the sources: standard
# error says so (see the mistakes below).
NOT_NUMBERS = {"true", "oui", "0x", "$", "1x", "1.0", "1 2", "2147483648", "-2147483649",
               "$123456789", "0x1G"}


@pytest.mark.parametrize("value, deletes", DELETE_VALUES,
                         ids=[repr(v) for v, _ in DELETE_VALUES])
def test_delete_value(ws, value, deletes):
    ws.job("txt", delete=value)
    data = ws.add("a.txt")
    warned = (said(f"Attention : DELETE={value} n'est pas un nombre entier : lu comme 0, les "
                   "fichiers sont gardés") + b"\r\n") if value in NOT_NUMBERS else b""
    out = ws.run("Daily", stderr=warned)
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
    expected = ws.base | {"a.zip"} | (set() if deletes else {"a.txt"})
    assert ws.names() == expected
    if not deletes:
        assert ws.read("a.txt") == data
    check_archive(ws.dir / "a.zip", "a.txt", data, stored=False)


# ------------------------------------------------------------ values surely not meant

def _warning(text):
    return said(text) + b"\r\n"


MISTAKES = {
    "extension-with-its-dot": (".log", "yes", [
        'Attention : EXTENSION=.log : ".log" commence par un point, une extension s\'écrit sans : log',
        "Attention : DELETE=yes n'est pas un nombre entier : lu comme 0, les fichiers sont gardés"]),
    "extension-as-a-pattern": ("*.log", "1", [
        'Attention : EXTENSION=*.log : "*.log" commence par "*.", une extension s\'écrit sans : log']),
    "semicolons-between-extensions": ("log;csv", "true", [
        'Attention : EXTENSION=log;csv : "log;csv" contient ";", les extensions se séparent par '
        "des virgules : log,csv",
        "Attention : DELETE=true n'est pas un nombre entier : lu comme 0, les fichiers sont gardés"]),
}


@pytest.mark.parametrize("extension, delete, warnings", cases(MISTAKES))
def test_values_surely_not_meant_are_said_on_standard_error(ws, extension, delete, warnings):
    """Read exactly as they stand: such items match no file and such DELETE
    values keep the sources; standard error says so, standard output is the
    report alone."""
    ws.write_ini(f"[Daily]\nEXTENSION={extension}\nDELETE={delete}\n")
    sources = {"a.log": ws.add("a.log")}
    out = ws.run("Daily", stderr=b"".join(_warning(w) for w in warnings))
    assert out.after == ext_block(extension)
    _untouched(ws, sources)


def test_an_inline_comment_is_read_as_extensions_and_said(ws):
    ws.write_ini("[Daily]\nEXTENSION=log ; x\nDELETE=1 ; delete\n")
    data = ws.add("a.log")
    out = ws.run("Daily", stderr=_warning(
        "Attention : EXTENSION=log ; x : \" ;\" n'ouvre pas de commentaire, ce qui le suit est "
        "lu comme des extensions") + _warning(
        "Attention : DELETE=1 ; delete n'est pas un nombre entier : lu comme 0, les fichiers "
        "sont gardés"))
    # ";" and "x" are extensions too; the source is archived and, DELETE
    # being no number, kept.
    assert out.after == (ext_block(";") + ext_block("log", file_line(ws.p("a.log"), ws.p("a.zip")))
                         + ext_block("x"))
    assert ws.read("a.log") == data
    check_archive(ws.dir / "a.zip", "a.log", data)

"""Coffrelis.ini read as Windows' profile reader reads it, by both programs.

The program's runs show the outcomes a job file gives (its job run, no
section, no extension, sources kept); under Wine, a table of files is read
by Windows' own GetPrivateProfileStringW and by the program's reader of both
builds (tests/support/ProfileProbe.cpp: build-win/test-tools/profile_probe.exe
under Wine, build/tests/profile_probe natively), and every answer must agree.
"""

import os
import random
import subprocess

import pytest

from e2e_support import (INI, Rx, check_archive, error_block, ext_block, file_line,
                         usage_error, windows_path)

# ------------------------------------------------------------ the program's runs

RUNS_THE_JOB = "runs"
KEEPS_SOURCES = "keeps"
NO_SECTION = "no-section"
NO_EXTENSION = "no-extension"

# (file's bytes, the job asked for, outcome)
JOB_FILES = {
    "lines-ending-in-cr-alone": (b"[Daily]\rEXTENSION=txt\rDELETE=1\r", "Daily", RUNS_THE_JOB),
    "key-without-equals-first": (b"[Daily]\nEXTENSION\nEXTENSION=txt\nDELETE=1\n", "Daily",
                                 NO_EXTENSION),
    "header-without-bracket": (b"[JOB\nEXTENSION=txt\nDELETE=1\n", "JOB", NO_SECTION),
    "header-without-bracket-is-an-entry-above": (b"[Daily]\n[JOB\nEXTENSION=txt\nDELETE=1\n",
                                                 "Daily", RUNS_THE_JOB),
    "control-byte-before-delete-number": (b"[Daily]\nEXTENSION=txt\nDELETE=\x011\n", "Daily",
                                          KEEPS_SOURCES),
    "control-byte-before-key": (b"[Daily]\n\x01EXTENSION=txt\nDELETE=1\n", "Daily",
                                NO_EXTENSION),
    "first-key-without-name": (b"[Daily]\n=txt\nEXTENSION=txt\nDELETE=1\n", "Daily", NO_SECTION),
    "name-up-to-last-bracket": (b"[Daily]]\nEXTENSION=txt\nDELETE=1\n", "Daily", NO_SECTION),
    "nul-ends-a-key": (b"[Daily]\nEXTENSION\0junk=txt\nDELETE=1\n", "Daily", RUNS_THE_JOB),
}


@pytest.mark.parametrize("data, job, outcome", JOB_FILES.values(), ids=JOB_FILES.keys())
def test_job_file_gives_what_windows_reads_in_it(ws, data, job, outcome):
    (ws.dir / INI).write_bytes(data)
    ws.base.add(INI)
    source = ws.add("a.txt")
    # A DELETE value read as no number is said to keep the sources.
    said = Rx(rb"Attention : DELETE=\x011 [^\r\n]*\r\n") if b"DELETE=\x011" in data else b""
    out = ws.run(job, stderr=said)
    assert out.before == b""
    if outcome in (RUNS_THE_JOB, KEEPS_SOURCES):
        assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
        kept = {"a.txt"} if outcome == KEEPS_SOURCES else set()
        assert ws.names() == ws.base | kept | {"a.zip"}
        check_archive(ws.dir / "a.zip", "a.txt", source)
        return
    assert out.after == usage_error(
        (b"Pas de section " + job.encode() + b" dans le fichier " if outcome == NO_SECTION
         else b"Pas d'extension dans la section " + job.encode() + b" du fichier ")
        + ws.ini_path)
    assert ws.names() == ws.base | {"a.txt"}
    assert ws.read("a.txt") == source


@pytest.mark.parametrize("extension, item", [("txt,TXT,txt", "txt"), ("TXT,txt,TXT", "TXT"),
                                             ("Txt txt TXT txt", "txt")])
def test_exact_copy_of_an_extension_is_found_whatever_sorts_between(ws, extension, item):
    ws.job(extension, delete=1)
    sources = {name: ws.add(name) for name in ("a.txt", "b.TXT")}
    out = ws.run("Daily")
    assert out.before == b""
    assert out.after == error_block("Duplication d'extension a traiter (" + item + ")")
    assert ws.names() == ws.base | set(sources)
    for name, data in sources.items():
        assert ws.read(name) == data


# ------------------------------------------------------------ against Windows' reader

LONG = 2047  # the longest value the buffer of 2048 characters holds


def utf16(text, big_endian=False):
    return (b"\xfe\xff" + text.encode("utf-16-be") if big_endian
            else b"\xff\xfe" + text.encode("utf-16-le"))


# (file's bytes, [(section, key)...]): what a reader of "key=value" lines
# might read otherwise.
WRITTEN = [
    (b"[Daily]\rEXTENSION=txt\rDELETE=1\r", [("Daily", "EXTENSION"), ("Daily", "DELETE")]),
    (b"[Daily]\r\n\r\rEXTENSION=txt\n\n\r\nDELETE=1", [("Daily", "EXTENSION"), ("Daily", "DELETE")]),
    (b"[Daily]\nEXTENSION\nEXTENSION=txt\n", [("Daily", "EXTENSION")]),
    (b"[Daily]\nEXTENSION\n", [("Daily", "EXTENSION")]),
    (b"[JOB\nEXTENSION=txt\n", [("JOB", "EXTENSION"), ("", "EXTENSION"), ("", "[JOB")]),
    (b"[Other]\n[JOB\nEXTENSION=txt\n", [("Other", "EXTENSION"), ("JOB", "EXTENSION")]),
    (b"[Daily]\nDELETE=\x011\n", [("Daily", "DELETE")]),
    (b"[\x01Daily]\nEXTENSION=txt\n", [("Daily", "EXTENSION"), ("\x01Daily", "EXTENSION")]),
    (b"[Daily]\nEXTENSION\x1c=\x1ctxt\x1f\n", [("Daily", "EXTENSION"), ("Daily", "EXTENSION\x1c")]),
    (b"[Daily]\n\x0b\x0cEXTENSION\t=\x1atxt\x1a\x0b\n", [("Daily", "EXTENSION")]),
    (b"[Daily]\nEXTENSION=\xa0txt\xa0\x85\n", [("Daily", "EXTENSION")]),
    (b"  [ Daily ]  \n  EXTENSION  =  txt doc  \n",
     [("Daily", "EXTENSION"), (" Daily ", "EXTENSION"), ("Daily", " EXTENSION ")]),
    (b"[\tDaily\t]\nEXTENSION=txt\n", [("Daily", "EXTENSION")]),
    (b"[a]b]\nEXTENSION=txt\n", [("a", "EXTENSION"), ("a]b", "EXTENSION")]),
    (b"[Daily] ; note\nEXTENSION=txt\n", [("Daily", "EXTENSION")]),
    (b"[Daily] ; note]\nEXTENSION=txt\n", [("Daily", "EXTENSION"), ("Daily] ; note", "EXTENSION")]),
    (b"[]\nEXTENSION=txt\n", [("", "EXTENSION")]),
    (b"[ ]\nEXTENSION=txt\n", [("", "EXTENSION")]),
    (b"EXTENSION=txt\n[Daily]\nDELETE=1\n", [("", "EXTENSION"), ("Daily", "EXTENSION")]),
    (b"[\nEXTENSION=txt\n", [("", "EXTENSION")]),
    (b"[Daily]\n=orphan\nEXTENSION=txt\n", [("Daily", "EXTENSION")]),
    (b"[Daily]\nEXTENSION=txt\n=orphan\n", [("Daily", "EXTENSION")]),
    (b"[Daily]\n;EXTENSION=doc\n", [("Daily", "EXTENSION")]),
    (b"[Daily]\n;EXTENSION=doc\nA\nEXTENSION=txt\n", [("Daily", "EXTENSION")]),
    (b"[Daily]\n  ; EXTENSION=doc\nA=1\n", [("Daily", "EXTENSION"), ("Daily", "A")]),
    (b"; note\n[Daily]\n#EXTENSION=doc\nEXTENSION=txt\n", [("Daily", "EXTENSION"), ("Daily", "#EXTENSION")]),
    (b"[Daily]\nA=\n", [("Daily", "A")]),
    (b"[Daily]\nEXTENSION=txt\nEXTENSION=doc\n", [("Daily", "EXTENSION")]),
    (b"[Daily]\nEXTENSION=txt\n[daily]\nEXTENSION=doc\nDELETE=1\n",
     [("Daily", "EXTENSION"), ("Daily", "DELETE")]),
    (b"[Daily]\n[Daily]\nEXTENSION=txt\n", [("Daily", "EXTENSION")]),
    (b"[dAiLy]\nextension=txt\nDelete=1\n", [("DAILY", "EXTENSION"), ("daily", "delete")]),
    (b"[Daily]\nEXTENSION=\"txt,doc\"\n", [("Daily", "EXTENSION")]),
    (b"[Daily]\nEXTENSION='txt'\n", [("Daily", "EXTENSION")]),
    (b"[Daily]\nEXTENSION= \" txt \" \n", [("Daily", "EXTENSION")]),
    (b"[Daily]\nEXTENSION=\"txt'\n", [("Daily", "EXTENSION")]),
    (b"[Daily]\nEXTENSION=\"\nDELETE=''\n", [("Daily", "EXTENSION"), ("Daily", "DELETE")]),
    (b"[Daily]\nEXTENSION=\"a\"b\"\n", [("Daily", "EXTENSION")]),
    (b"[Daily]\nEXTENSION=txt\0doc\nDELETE=1\n", [("Daily", "EXTENSION"), ("Daily", "DELETE")]),
    (b"[Daily]\nEXTENSION=txt \0\n", [("Daily", "EXTENSION")]),
    (b"[Daily]\nEXTENSION\0=txt\n", [("Daily", "EXTENSION")]),
    (b"[Daily]\nEXT \0=txt\n", [("Daily", "EXT")]),
    (b"[Daily]\n\0=x\nEXTENSION=txt\n", [("Daily", "EXTENSION")]),
    (b"[Dai\0ly]\nEXTENSION=txt\n", [("Dai", "EXTENSION"), ("Daily", "EXTENSION")]),
    (b"[Daily\0\nEXTENSION=txt\n", [("Daily", "EXTENSION")]),
    (b"\0[Daily]\nEXTENSION=txt\n", [("Daily", "EXTENSION")]),
    (b"[Daily]\nEXTENSION=\"" + b"x" * (LONG - 1) + b"\"\n", [("Daily", "EXTENSION")]),
    (b"[Daily]\nEXTENSION=\"" + b"x" * LONG + b"\"\n", [("Daily", "EXTENSION")]),
    (b"[Daily]\nEXTENSION=\"" + b"x" * (LONG + 1) + b"\"\n", [("Daily", "EXTENSION")]),
    (b"[Daily]\nEXTENSION=" + b"x" * 3000 + b"\n", [("Daily", "EXTENSION")]),
    (b"\xef\xbb\xbf[Daily]\nEXTENSION=txt\n", [("Daily", "EXTENSION")]),
    (b"\xef\xbb\xbf\xef\xbb\xbf[Daily]\nEXTENSION=txt\n", [("Daily", "EXTENSION")]),
    (utf16("[Daily]\r\nEXTENSION=txt\r\n"), [("Daily", "EXTENSION")]),
    (utf16("[Daily]\rEXTENSION=\u00e9t\u00e9\r", True), [("Daily", "EXTENSION")]),
    (utf16("[Daily]\nEXTENSION=\u3000txt\u2003\n"), [("Daily", "EXTENSION")]),
]

# Values cut in UTF-16 units: the Windows build's alone (the Linux build's
# buffer counts bytes).
WRITTEN_WIDE = [
    (utf16("[Daily]\nEXTENSION=" + "\u0414" * 3000 + "\n"), [("Daily", "EXTENSION")]),
    (utf16("[Daily]\nEXTENSION=\"" + "\u0414" * LONG + "\"\n"), [("Daily", "EXTENSION")]),
]

TOKENS = [b"[", b"]", b"=", b";", b" ", b"\t", b"\x0b", b"\x0c", b"\x1a", b"\x01", b"\x1c",
          b"\0", b'"', b"'", b"Daily", b"DAILY", b"EXTENSION", b"extension", b"DELETE",
          b"txt", b"1", b"\xe9", b"\xa0"]
LINE_ENDS = [b"\n", b"\r", b"\r\n", b"\n\r\n", b""]
ASKED = [("Daily", "EXTENSION"), ("daily", "Extension"), (" Daily", "EXTENSION"),
         ("Daily", " DELETE"), ("", "EXTENSION"), ("Daily]", "EXTENSION"), ("[Daily", "DELETE")]


def generated(count, seed):
    """Files of a few lines of the tokens a job file's reader cares about,
    each saved as ANSI, UTF-8 with its mark or UTF-16, the same on every run.
    A file without a mark that reads as UTF-8 is left out: the program reads
    it as UTF-8, Windows as ANSI (see README)."""
    rng = random.Random(seed)
    files = []
    while len(files) < count:
        lines = [b"".join(rng.choice(TOKENS) for _ in range(rng.randint(1, 6)))
                 + rng.choice(LINE_ENDS) for _ in range(rng.randint(1, 5))]
        text = b"".join(lines)
        saved = rng.choice(["ansi", "utf-8", "utf-16-le", "utf-16-be"])
        if saved == "ansi":
            try:
                text.decode("utf-8")
                if any(b >= 0x80 for b in text):
                    continue
            except UnicodeDecodeError:
                pass
            data = text
        elif saved == "utf-8":
            data = b"\xef\xbb\xbf" + text.decode("cp1252").encode("utf-8")
        else:
            data = utf16(text.decode("cp1252"), big_endian=saved == "utf-16-be")
        files.append((data, rng.sample(ASKED, 3)))
    return files


def write_table(folder, table):
    """The files of the table and the probe's queries.txt; the queries in order."""
    folder.mkdir()
    queries, lines = [], []
    for number, (data, asked) in enumerate(table):
        name = f"job{number}.ini"
        (folder / name).write_bytes(data)
        for section, key in asked:
            queries.append((data, section, key))
            lines.append(f"{name}\t{section.encode().hex()}\t{key.encode().hex()}")
    (folder / "queries.txt").write_text("\n".join(lines) + "\n")
    return queries


def answers(output):
    """The probe's lines: (holds a key, value as UTF-8 bytes)."""
    found = []
    for line in output.decode("ascii").split():
        holds, value = line.split(":")
        found.append((holds == "1", bytes.fromhex(value)))
    return found


def differences(queries, reference, other):
    return [f"{data[:80]!r} [{section!r}] {key!r}: Windows {want}, ours {got}"
            for (data, section, key), want, got in zip(queries, reference, other)
            if want != got]


@pytest.fixture
def probes(ws, engines_dir):
    windows = engines_dir.parent / "test-tools" / "profile_probe.exe"
    native = os.environ.get("COFFRELIS_PROFILE_PROBE", "")
    for tool, what in ((windows, "the Windows build (scripts/build-win.sh)"),
                       (native, "the native build (COFFRELIS_PROFILE_PROBE)")):
        if not os.path.isfile(tool):
            pytest.fail(f"no profile probe {tool!r}: {what} makes it", pytrace=False)
    return windows, native


@pytest.mark.wine_only("Windows' own profile reader is Wine's")
@pytest.mark.parametrize("table, linux_too", [(WRITTEN, True), (WRITTEN_WIDE, False),
                                              (generated(400, 1), True)],
                         ids=["written", "cut-in-utf-16-units", "generated"])
def test_both_readers_answer_as_windows_profile_reader(ws, probes, tmp_path, table, linux_too):
    windows_probe, native_probe = probes
    folder = tmp_path / "table"
    queries = write_table(folder, table)

    def under_wine(reader):
        return answers(ws.platform.run_tool(ws.log, str(windows_probe), reader,
                                            windows_path(folder)))

    reference = under_wine("windows")
    assert len(reference) == len(queries)
    assert any(holds for holds, _ in reference), "Windows' reader found no job at all"
    assert not differences(queries, reference, under_wine("ours")), (
        "the Windows build's reader:\n" + "\n".join(differences(queries, reference,
                                                                under_wine("ours"))))
    if linux_too:
        native = answers(subprocess.run([native_probe, "ours", str(folder)], check=True,
                                        capture_output=True).stdout)
        assert not differences(queries, reference, native), (
            "the Linux build's reader:\n" + "\n".join(differences(queries, reference, native)))

"""Who may read an archive of the Windows program: no one its source's access
list (DACL) shuts out. The archive gets the source's own (explicit) entries,
shut off from its folder's inherited ones when the source is, and followed
by those the folder gives every new file when it is not, as long as that
gives the source's entries as they are. A source that inherited other
entries (moved from another folder) gives an archive with all its entries
made the archive's own, shut off from the folder's. Every descriptor built
is checked to grant no one more than its source's (wider_grants).

Wine 8 keeps no DACL of its own for a file: it turns one given into the Unix
mode bits (the user's entries into the owner's and the group's bits,
Everyone's into the others'), and shows one made from those bits (SYSTEM,
the user, and Everyone when the others may read). What Wine can show, a
source letting Everyone in or not, the program's runs show. The rest
(protection, other SIDs, inherited entries) the runs show only on a Wine
that keeps DACLs, and are skipped otherwise, saying so; the descriptor the
engine's own code builds for them is checked through the test tool
(tests/support/SddlTool.cpp, build-win/test-tools/sddl.exe) under Wine.
"""

import itertools
import os
import re
import stat

import pytest

from e2e_support import cases, check_archive, ext_block, file_line

pytestmark = pytest.mark.wine_only("Windows access lists (DACL)")

ENTRY = re.compile(r"\(([^()]*)\)")
# SIDs of no account on the machine: the tool's descriptors are only built.
ALICE = "S-1-5-21-7-8-9-1001"
BOB = "S-1-5-21-7-8-9-1002"


def dacl_parts(sddl):
    """The control flags ("P" protected, "AI" auto-inherited) and the entries
    of a DACL in SDDL: "D:PAI(A;;FA;;;SY)" gives ("PAI", ["A;;FA;;;SY"])."""
    assert sddl.startswith("D:"), sddl
    return sddl[2:].split("(", 1)[0], ENTRY.findall(sddl)


def inherited(entries):
    return [entry for entry in entries if "ID" in entry.split(";")[1]]


class Sddl:
    """The test tool, run under Wine."""

    def __init__(self, ws, tool):
        self.ws = ws
        self.tool = tool

    def __call__(self, *args):
        out = self.ws.platform.run_tool(self.ws.log, str(self.tool), *args)
        return out.decode("utf-8").rstrip("\r\n")

    def get(self, name):
        return self("get", self.win(name))

    def set(self, name, sddl):
        """name None: the program's folder."""
        self("set", self.win(name), sddl)

    def win(self, name):
        path = self.ws.p(name) if name else self.ws.platform.path_text(self.ws.dir)
        return path.decode(self.ws.platform.encoding)

    def user(self):
        return self("user")


@pytest.fixture
def sddl(ws, engines_dir):
    tool = engines_dir.parent / "test-tools" / "sddl.exe"
    if not tool.is_file():
        pytest.fail(f"no test tool {tool}: the Windows build (scripts/build-win.sh) makes it",
                    pytrace=False)
    return Sddl(ws, tool)


# Unix modes of sources, as Wine shows them: its DACL lets Everyone read or not.
SOURCE_MODES = (0o600, 0o640, 0o644, 0o604)


def test_archive_shuts_out_whom_its_source_does(ws, sddl):
    """Each archive shows the DACL its source showed: Everyone lets in where
    the source let it in alone, whatever the folder gives new files."""
    extensions = [f"m{mode:o}" for mode in SOURCE_MODES]
    ws.job(",".join(extensions), delete=0)
    data = {ext: ws.add(f"a.{ext}", mode=mode) for ext, mode in zip(extensions, SOURCE_MODES)}
    shown = {ext: sddl.get(f"a.{ext}") for ext in extensions}
    # Without its source's, an archive would let Everyone read.
    assert "WD" in new_file_dacl(ws, sddl, "fresh.tmp")
    out = ws.run("Daily")
    archives = ["a.zip"] + [f"a ({n}).zip" for n in range(1, len(extensions))]
    assert out.after == b"".join(ext_block(ext, file_line(ws.p(f"a.{ext}"), ws.p(archive)))
                                 for ext, archive in zip(sorted(extensions), archives))
    for archive, ext in zip(archives, sorted(extensions)):
        assert sddl.get(archive) == shown[ext], (archive, ext)
        # Wine's own bits: the others may read where the source's could.
        others_read = os.stat(ws.dir / archive).st_mode & stat.S_IROTH
        assert bool(others_read) == bool(int(ext[1:], 8) & stat.S_IROTH), (archive, ext)
        check_archive(ws.dir / archive, f"a.{ext}", data[ext])
    assert ws.names() == ws.base | set(archives) | {f"a.{ext}" for ext in extensions}


def new_file_dacl(ws, sddl, name):
    """The DACL the folder gives a file made in it by a Windows program."""
    ws.platform.run_tool(ws.log, "cmd", "/c", f"type nul > {sddl.win(name)}")
    shown = sddl.get(name)
    os.remove(ws.fs(name))
    return shown


# How a source's DACL is given (sddl set: the entries given, and the folder's
# inherited ones unless protected), and the archive's expected DACL from the
# user's SID and the DACL the folder gives a new file.
KEPT_CASES = {
    "protected-one-sid": (
        lambda user: f"D:P(A;;FA;;;{user})",
        lambda user, fresh: ("P", [f"A;;FA;;;{user}"])),
    "explicit-added-to-inherited": (
        lambda user: "D:(A;;FR;;;BG)",
        lambda user, fresh: ("", ["A;;FR;;;BG", *inherited(dacl_parts(fresh)[1])])),
    "inherited-only": (
        lambda user: "D:",
        lambda user, fresh: ("", dacl_parts(fresh)[1])),
}


@pytest.mark.parametrize("given, expected", cases(KEPT_CASES))
def test_archive_gets_its_sources_own_entries(ws, sddl, given, expected):
    """In a folder whose entries every new file inherits, the archive has its
    source's explicit entries, protected or followed by the folder's."""
    user = sddl.user()
    sddl.set(None, f"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;{user})(A;OICI;FR;;;BU)")
    fresh = new_file_dacl(ws, sddl, "fresh.tmp")
    fresh_flags, fresh_entries = dacl_parts(fresh)
    if not inherited(fresh_entries):
        pytest.skip("Wine gives a new file no entries of its folder's (it keeps no DACL): "
                    f"the folder's inheritable ones gave it {fresh}")
    ws.job("txt", delete=0)
    data = ws.add("a.txt")
    sddl.set("a.txt", given(user))
    source = sddl.get("a.txt")
    source_flags, source_entries = dacl_parts(source)
    set_flags, set_entries = dacl_parts(given(user))
    if ("P" in source_flags) != ("P" in set_flags) or not set(set_entries) <= set(source_entries):
        pytest.skip(f"Wine keeps no DACL of a file: given {given(user)}, it shows {source}")
    out = ws.run("Daily")
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
    flags, entries = dacl_parts(sddl.get("a.zip"))
    want_protected, want_entries = expected(user, fresh)
    assert ("P" in flags, entries) == ("P" in want_protected, want_entries)
    check_archive(ws.dir / "a.zip", "a.txt", data)


# What a new file of the archive's folder has: the folder's entries,
# inherited; or, where the folder has none to give, its maker's default.
FRESH = "D:AI(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)"
FRESH_ENTRIES = "(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)"
DEFAULT = f"D:(A;;FA;;;SY)(A;;FA;;;{ALICE})"
# Sources whose access cannot be told: the archive's writer, who owns it and
# may give itself any right anyway, and SYSTEM, which reads every file.
WRITER_ONLY = "D:P(A;;FA;;;SY)(A;;FA;;;{user})"
# A folder letting everyone read, as one the source was moved from may.
EVERYONE_READS = f"D:AI(A;ID;FA;;;{ALICE})(A;ID;FR;;;WD)"

# The new file's DACL, the sources' DACLs, and the archive's DACL that the
# engine builds from them; "{user}" is the running user's SID.
BUILT_CASES = {
    "protected-one-sid": (FRESH, [f"D:PAI(A;;FA;;;{ALICE})"], f"D:PAI(A;;FA;;;{ALICE})"),
    "explicit-added-to-inherited": (
        FRESH, [f"D:AI(A;;FR;;;{BOB}){FRESH_ENTRIES}"], f"D:AI(A;;FR;;;{BOB}){FRESH_ENTRIES}"),
    "inherited-only": (FRESH, [f"D:AI{FRESH_ENTRIES}"], FRESH),
    "explicit-deny-stays-first": (
        FRESH, [f"D:(D;;FR;;;{ALICE})(A;;FA;;;{BOB}){FRESH_ENTRIES}"],
        f"D:AI(D;;FR;;;{ALICE})(A;;FA;;;{BOB}){FRESH_ENTRIES}"),
    "protected-empty": (FRESH, ["D:P"], "D:PAI"),
    "no-dacl-lets-everyone-in": (FRESH, ["D:NO_ACCESS_CONTROL"], FRESH),
    "folder-gives-nothing-to-inherit": (DEFAULT, [f"D:(A;;FR;;;{BOB})"], f"D:(A;;FR;;;{BOB})"),
    "sources-agree-on-own-entries": (
        FRESH, [f"D:AI(A;;FR;;;{BOB}){FRESH_ENTRIES}", f"D:(A;;FR;;;{BOB}){FRESH_ENTRIES}"],
        f"D:AI(A;;FR;;;{BOB}){FRESH_ENTRIES}"),
    "sources-disagree": (
        FRESH, [f"D:(A;;FR;;;{BOB})", f"D:(A;;FR;;;{ALICE})"], WRITER_ONLY),
    "one-source-inherits-only": (
        FRESH, [f"D:(A;;FR;;;{BOB})", "D:AI(A;ID;FA;;;SY)"], WRITER_ONLY),
    # Moved from another folder, a source keeps what that folder gave it.
    "inherited-elsewhere-owner-alone": (
        EVERYONE_READS, [f"D:AI(A;ID;FA;;;{ALICE})"], f"D:PAI(A;;FA;;;{ALICE})"),
    "inherited-elsewhere-with-own-entries": (
        FRESH, [f"D:AI(A;;FR;;;{BOB})(A;ID;FA;;;SY)(A;ID;FA;;;BA)"],
        f"D:PAI(A;;FR;;;{BOB})(A;;FA;;;SY)(A;;FA;;;BA)"),
    "inherited-deny-for-another-user": (
        "D:AI(A;ID;FA;;;SY)(A;ID;FR;;;WD)", [f"D:AI(D;ID;FR;;;{BOB})(A;ID;FA;;;SY)(A;ID;FR;;;WD)"],
        f"D:PAI(D;;FR;;;{BOB})(A;;FA;;;SY)(A;;FR;;;WD)"),
    "inherited-deny-before-own-entries": (
        f"D:AI(D;ID;FR;;;{BOB})(A;ID;FA;;;SY)",
        [f"D:AI(D;ID;FR;;;{BOB})(A;;FR;;;WD)(A;ID;FA;;;SY)"],
        f"D:PAI(D;;FR;;;{BOB})(A;;FR;;;WD)(A;;FA;;;SY)"),
    "protected-with-inherited-deny": (
        FRESH, [f"D:P(D;ID;FR;;;{BOB})(A;;FR;;;WD)"], f"D:PAI(D;;FR;;;{BOB})(A;;FR;;;WD)"),
    "empty-dacl-lets-no-one-in": (FRESH, ["D:"], "D:PAI"),
}


@pytest.mark.parametrize("fresh, sources, expected", cases(BUILT_CASES))
def test_descriptor_the_engine_builds(ws, sddl, fresh, sources, expected):
    """The engine's own code, given the DACLs Wine cannot keep: the archive's
    DACL as expected, and granting no one more than any source's does."""
    user = sddl.user()
    built = sddl("archive", fresh, *sources)
    assert built == expected.format(user=user)
    writer = {"SY", user} if expected == WRITER_ONLY else set()
    for source in sources:
        assert wider_grants(source, built, writer) == {}, (source, built)


# The rights of the SDDL aliases, generic ones by the file objects' mapping.
FILE_READ = 0x120089
FILE_WRITE = 0x120116
FILE_EXECUTE = 0x1200A0
FILE_ALL = 0x1F01FF
RIGHT_ALIASES = {
    "FA": FILE_ALL, "FR": FILE_READ, "FW": FILE_WRITE, "FX": FILE_EXECUTE,
    "GA": FILE_ALL, "GR": FILE_READ, "GW": FILE_WRITE, "GX": FILE_EXECUTE,
    "SD": 0x10000, "RC": 0x20000, "WD": 0x40000, "WO": 0x80000,
    "CC": 0x1, "DC": 0x2, "LC": 0x4, "SW": 0x8, "RP": 0x10, "WP": 0x20, "DT": 0x40,
    "LO": 0x80, "CR": 0x100,
}
EVERY_RIGHT = 0xFFFFFFFF


def rights_of(text):
    if text.lower().startswith("0x"):
        return int(text, 16)
    assert len(text) % 2 == 0, text
    mask = 0
    for at in range(0, len(text), 2):
        mask |= RIGHT_ALIASES[text[at:at + 2]]
    return mask


def dacl_entries(sddl):
    """(kind, rights, SID) of each entry of a DACL that applies to the file
    itself, in order; None for no DACL, which lets everyone in."""
    if sddl.startswith("D:NO_ACCESS_CONTROL"):
        return None
    entries = []
    for entry in dacl_parts(sddl)[1]:
        kind, flags, rights, _, _, sid = entry.split(";")
        assert kind in ("A", "D"), entry
        if "IO" not in flags:
            entries.append((kind, rights_of(rights), sid))
    return entries


def granted(entries, token):
    """The rights a DACL grants a caller holding the SIDs of token, entries
    read in order as Windows does: the first that names a right, granting
    or denying it, decides."""
    if entries is None:
        return EVERY_RIGHT
    allowed = 0
    decided = 0
    for kind, rights, sid in entries:
        if sid not in token:
            continue
        fresh = rights & ~decided
        if kind == "A":
            allowed |= fresh
        decided |= fresh
    return allowed


def wider_grants(source, archive, writer=()):
    """What the archive's DACL grants beyond the source's: {token: rights}
    for each caller holding Everyone and one or two of the SIDs either DACL
    names (a user and a group of theirs, whose entries may come in any
    order), but those of writer."""
    source_entries = dacl_entries(source)
    archive_entries = dacl_entries(archive)
    sids = sorted({sid for entries in (source_entries, archive_entries) if entries
                   for _, _, sid in entries} - set(writer))
    tokens = {frozenset({"WD", *pair}) for pair in itertools.combinations_with_replacement(sids, 2)}
    tokens.add(frozenset({"WD"}))
    wider = {}
    for token in tokens:
        beyond = granted(archive_entries, token) & ~granted(source_entries, token)
        if beyond:
            wider[tuple(sorted(token))] = hex(beyond)
    return wider


WIDER_CASES = {
    "everyone-reads-from-the-folder": (
        f"D:AI(A;ID;FA;;;{ALICE})", f"D:AI(A;ID;FA;;;{ALICE})(A;ID;FR;;;WD)", True),
    "deny-dropped": (f"D:(D;;FR;;;{BOB})(A;;FR;;;WD)", "D:(A;;FR;;;WD)", True),
    "deny-after-the-grant": (f"D:(D;;FR;;;{BOB})(A;;FR;;;WD)",
                             f"D:(A;;FR;;;WD)(D;;FR;;;{BOB})", True),
    "no-dacl-in-the-archive": (f"D:(A;;FA;;;{ALICE})", "D:NO_ACCESS_CONTROL", True),
    "write-beyond-read": (f"D:(A;;FR;;;{BOB})", f"D:(A;;0x120116;;;{BOB})", True),
    "same-entries-made-own": (f"D:AI(D;ID;FR;;;{BOB})(A;ID;FR;;;WD)",
                              f"D:PAI(D;;FR;;;{BOB})(A;;FR;;;WD)", False),
    "fewer-grants": (f"D:(A;;FA;;;{ALICE})(A;;FR;;;BU)", f"D:P(A;;FA;;;{ALICE})", False),
    "inherit-only-entry-grants-nothing": (f"D:(A;;FA;;;{ALICE})",
                                          f"D:(A;;FA;;;{ALICE})(A;OICIIO;FA;;;WD)", False),
    "source-without-dacl": ("D:NO_ACCESS_CONTROL", "D:(A;;FA;;;WD)", False),
}


@pytest.mark.parametrize("source, archive, wider", cases(WIDER_CASES))
def test_wider_grants_finds_what_an_archive_adds(source, archive, wider):
    """The check of the descriptors above tells an archive wider than its
    source from one that is not."""
    assert bool(wider_grants(source, archive)) == wider


# An elevated run (an administrator's task, SYSTEM) trusts the engine library
# and the job file only when Administrators, SYSTEM or TrustedInstaller own
# them and their folder, and no one else may change either. Wine gives every
# program a full administrator's token whoever runs it, and makes up every
# file's owner and DACL from its Unix owner and mode: the program does not
# take a Wine run for an elevated one, and the rule is shown here on the
# descriptors it decides on, read by Windows' own SDDL reader.
TI = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
ADMINS_FOLDER = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
SYSTEM_FILE = f"O:{TI}D:PAI(A;;FA;;;{TI})(A;;0x1200a9;;;BA)(A;;0x1200a9;;;SY)(A;;0x1200a9;;;BU)"
NOT_OWNED = " : n'appartient pas aux Administrateurs, à SYSTEM ni à TrustedInstaller"

TRUST_CASES = {
    "system-file": (SYSTEM_FILE, ADMINS_FOLDER, "trusted"),
    "administrators-file": ("O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;FR;;;BU)", ADMINS_FOLDER, "trusted"),
    "owner-stand-ins": ("O:SYD:(A;;FA;;;CO)(A;;FA;;;OW)(A;OIIO;FA;;;BU)", ADMINS_FOLDER, "trusted"),
    "user-owned": (f"O:{ALICE}D:(A;;FA;;;BA)", ADMINS_FOLDER, NOT_OWNED),
    "users-write": ("O:BAD:(A;;0x2;;;BU)", ADMINS_FOLDER, " : modifiable par S-1-5-32-545"),
    "users-append": ("O:BAD:(A;;0x4;;;BU)", ADMINS_FOLDER, " : modifiable par S-1-5-32-545"),
    "everyone-changes-the-dacl": ("O:BAD:(A;;WD;;;WD)", ADMINS_FOLDER, " : modifiable par S-1-1-0"),
    "user-takes-ownership": (f"O:BAD:(A;;WO;;;{ALICE})", ADMINS_FOLDER, f" : modifiable par {ALICE}"),
    "user-deletes": (f"O:BAD:(A;;SD;;;{BOB})", ADMINS_FOLDER, f" : modifiable par {BOB}"),
    "generic-write": ("O:BAD:(A;;GW;;;AU)", ADMINS_FOLDER, " : modifiable par S-1-5-11"),
    "deny-does-not-undo": ("O:BAD:(D;;FW;;;BU)(A;;FA;;;BU)", ADMINS_FOLDER,
                           " : modifiable par S-1-5-32-545"),
    "no-dacl": ("O:BAD:NO_ACCESS_CONTROL", ADMINS_FOLDER, " : modifiable par S-1-1-0"),
    "user-owned-folder": (SYSTEM_FILE, f"O:{ALICE}D:(A;;FA;;;BA)", " : dossier qui" + NOT_OWNED[2:]),
    "folder-users-add-files": (SYSTEM_FILE, "O:BAD:(A;;0x2;;;BU)",
                               " : dossier modifiable par S-1-5-32-545"),
    "folder-users-add-folders": (SYSTEM_FILE, "O:BAD:(A;;0x4;;;BU)",
                                 " : dossier modifiable par S-1-5-32-545"),
    "folder-delete-child": (SYSTEM_FILE, "O:BAD:(A;;0x40;;;BU)",
                            " : dossier modifiable par S-1-5-32-545"),
    "data-drive-folder": (
        SYSTEM_FILE, "O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1301bf;;;AU)",
        " : dossier modifiable par S-1-5-11"),
    "folder-gives-its-children-only": (SYSTEM_FILE, "O:BAD:(A;OICIIO;FA;;;BU)", "trusted"),
}


@pytest.mark.parametrize("file, folder, expected", cases(TRUST_CASES))
def test_what_an_elevated_run_trusts(ws, sddl, file, folder, expected):
    """The program's own rule, on descriptors as Windows reads them."""
    assert sddl("trust", file, folder) == expected


def test_elevated_run_checks_the_file_it_holds(ws, sddl):
    """The check a run with an administrator's rights makes, on the handle of
    the program's own library and job file: under Wine, whose files all
    belong to the Wine user, each is refused with its reason; the program
    itself does not take Wine's token for an elevated run, and archives."""
    said = sddl("elevated")
    assert said.startswith("not elevated") and "wine yes" in said, said
    ws.job("txt", delete=0)
    for name in (ws.platform.engine, "Coffrelis.ini"):
        path = ws.p(name).decode(ws.platform.encoding)
        assert sddl("check", path) == (
            f"{path}{NOT_OWNED}, refusé pour un programme lancé en administrateur")
    # The loader opens the library held so, without sharing writes.
    assert sddl("load", ws.p(ws.platform.engine).decode(ws.platform.encoding)) == "loaded"
    missing = ws.p("absent.dll").decode(ws.platform.encoding)
    assert sddl("check", missing).startswith(f"{missing} : ")
    data = ws.add("a.txt")
    out = ws.run("Daily")
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
    check_archive(ws.dir / "a.zip", "a.txt", data)

"""Who may read an archive of the Windows program: no one its source's access
list (DACL) shuts out. The archive gets the source's own (explicit) entries,
shut off from its folder's inherited ones when the source is, and followed
by those the folder gives every new file when it is not; a source with
inherited entries alone gives an archive with the folder's alone.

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
        return out.decode("ascii").strip()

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
DEFAULT = f"D:(A;;FA;;;SY)(A;;FA;;;{ALICE})"

# The new file's DACL, the sources' DACLs, and the archive's DACL that the
# engine builds from them; "{user}" is the running user's SID.
BUILT_CASES = {
    "protected-one-sid": (FRESH, [f"D:PAI(A;;FA;;;{ALICE})"], f"D:PAI(A;;FA;;;{ALICE})"),
    "explicit-added-to-inherited": (
        FRESH, [f"D:AI(A;;FR;;;{BOB})(A;ID;FA;;;SY)(A;ID;FA;;;BA)"],
        f"D:AI(A;;FR;;;{BOB})(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)"),
    "inherited-only": (FRESH, ["D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)"], FRESH),
    "explicit-deny-stays-first": (
        FRESH, [f"D:(D;;FR;;;{ALICE})(A;;FA;;;{BOB})"],
        f"D:AI(D;;FR;;;{ALICE})(A;;FA;;;{BOB})(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)"),
    "protected-empty": (FRESH, ["D:P"], "D:PAI"),
    "no-dacl-lets-everyone-in": (FRESH, ["D:NO_ACCESS_CONTROL"], FRESH),
    "folder-gives-nothing-to-inherit": (DEFAULT, [f"D:(A;;FR;;;{BOB})"], f"D:(A;;FR;;;{BOB})"),
    "sources-agree-on-own-entries": (
        FRESH, [f"D:AI(A;;FR;;;{BOB})(A;ID;FA;;;BA)", f"D:(A;;FR;;;{BOB})"],
        f"D:AI(A;;FR;;;{BOB})(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)"),
    "sources-disagree": (
        FRESH, [f"D:(A;;FR;;;{BOB})", f"D:(A;;FR;;;{ALICE})"], "D:P(A;;FA;;;SY)(A;;FA;;;{user})"),
    "one-source-inherits-only": (
        FRESH, [f"D:(A;;FR;;;{BOB})", "D:AI(A;ID;FA;;;SY)"], "D:P(A;;FA;;;SY)(A;;FA;;;{user})"),
}


@pytest.mark.parametrize("fresh, sources, expected", cases(BUILT_CASES))
def test_descriptor_the_engine_builds(ws, sddl, fresh, sources, expected):
    """The engine's own code, given the DACLs Wine cannot keep."""
    assert sddl("archive", fresh, *sources) == expected.format(user=sddl.user())

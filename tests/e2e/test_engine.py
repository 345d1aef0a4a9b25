"""The engine probe at start-up, and where the engine library is looked for."""

import os
import re
import shutil

import pytest

from e2e_support import (LIB_MISSING, NO_EXEC, NO_VERSION, Output, RunReport, check_archive, enc,
                         delete_refused, error_block, ext_block, file_line, load_failure,
                         probe_message, show, unloaded, usage_error)
from test_faults import Watched, file_system_shim, run, shimmed, strace  # noqa: F401 (fixtures)

CANNOT_LOAD = error_block("Impossible de charger la DLL")

# engine installed -> (lines before the banner, error block after it with a valid job,
#                      or None when the job runs)
ENGINES = {
    "absent": (None, probe_message(LIB_MISSING) + unloaded(), CANNOT_LOAD),
    "no-exec-entry": ("noexec", probe_message(NO_EXEC) + unloaded(), CANNOT_LOAD),
    "no-version-entry": ("noversion", probe_message(NO_VERSION) + unloaded(), CANNOT_LOAD),
    "version-0": ("v0", unloaded(), CANNOT_LOAD),
    "version-171": ("v171", b"", error_block(
        "Votre Zipdll.Dll est en version 171. Il faut minimum une version 172")),
    "version-172": ("v172", b"", None),
    "ours": ("real", b"", None),
}


@pytest.mark.parametrize("engine, before, error", ENGINES.values(), ids=ENGINES.keys())
def test_engine_probe_with_valid_job(make_ws, engine, before, error):
    ws = make_ws().install(engine=engine)
    ws.job("txt", delete=1)
    data = ws.add("a.txt")
    out = ws.run("Daily", stderr=load_failure() if engine is None else b"")
    assert out.before == before
    if error is not None:
        assert out.after == error
        assert ws.names() == ws.base | {"a.txt"}
        assert ws.read("a.txt") == data
    else:
        assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
        assert ws.names() == ws.base | {"a.zip"}
        check_archive(ws.dir / "a.zip", "a.txt", data, stored=False, external=True)


@pytest.mark.parametrize("engine, before", [(e, b) for e, b, _ in ENGINES.values()],
                         ids=ENGINES.keys())
def test_broken_job_is_reported_before_the_engine(make_ws, engine, before):
    ws = make_ws().install(engine=engine)
    ws.write_ini("[Other]\nEXTENSION=txt\n")
    data = ws.add("a.txt")
    out = ws.run("Daily", stderr=load_failure() if engine is None else b"")
    assert out.before == before
    assert out.after == usage_error(b"Pas de section Daily dans le fichier " + ws.ini_path)
    assert ws.names() == ws.base | {"a.txt"}
    assert ws.read("a.txt") == data


def test_engine_in_current_folder_is_not_used(make_ws):
    ws = make_ws().install(engine=None)
    shutil.copy2(ws.bin_dir / ws.engine, ws.cwd / ws.engine)
    ws.job("txt")
    ws.add("a.txt")
    out = ws.run("Daily", stderr=load_failure())
    assert out.before == probe_message(LIB_MISSING) + unloaded()
    assert out.after == CANNOT_LOAD
    assert ws.names() == ws.base | {"a.txt"}


def test_probe_reports_come_before_usage_without_argument(make_ws):
    ws = make_ws().install(engine=None)
    out = ws.run(stderr=load_failure())
    assert out.before == probe_message(LIB_MISSING) + unloaded()
    assert out.after == usage_error("")


def engine_notice(text):
    """An engine notice as a line of an extension's block."""
    return probe_message(text)[:-len(b"\r\n")]


def _cut_at(size):
    return lambda library: library[:size]


def _another_machine(library):
    """The library as a build for another processor says it is: only its
    ELF header's machine differs (the PE header's, for a DLL)."""
    if library.startswith(b"\x7fELF"):
        return library[:18] + (183).to_bytes(2, "little") + library[20:]  # AArch64
    pe = int.from_bytes(library[0x3C:0x40], "little")
    return library[:pe + 4] + (0xAA64).to_bytes(2, "little") + library[pe + 6:]  # ARM64


DAMAGED = {
    "empty": _cut_at(0),
    "cut-at-100": _cut_at(100),
    "cut-at-4096": _cut_at(4096),
    "cut-at-40000": _cut_at(40000),
    "another-architecture": _another_machine,
    "text": lambda library: b"[Daily]\nEXTENSION=txt\n",
}


@pytest.mark.parametrize("damage", DAMAGED.values(), ids=DAMAGED.keys())
def test_damaged_engine_is_reported_as_one_that_cannot_load(make_ws, damage):
    """An engine library cut short by an interrupted copy, built for another
    processor, or no library at all: reported as a library that cannot be
    loaded, with the system's reason on standard error; never a crash."""
    ws = make_ws().install()
    engine = ws.dir / ws.engine
    engine.write_bytes(damage(engine.read_bytes()))
    ws.job("txt", delete=1)
    data = ws.add("a.txt")
    out = ws.run("Daily", stderr=load_failure(engine))
    assert out.before == probe_message(LIB_MISSING) + unloaded()
    assert out.after == CANNOT_LOAD
    assert ws.names() == ws.base | {"a.txt"}
    assert ws.read("a.txt") == data


def test_engine_archived_and_kept_mid_run(make_ws):
    """EXTENSION=so,txt (dll,txt for the Windows program) with DELETE=1 and the
    engine library writable: the library is archived like any file, but its
    deletion is refused, as it is the engine the run loads again for each
    archive; the next file is archived with it and deleted."""
    ws = make_ws().install()
    library_extension = ws.engine.rsplit(".", 1)[1].lower()
    ws.job(f"{library_extension},txt", delete=1)
    data = ws.add("a.txt")
    engine = ws.read(ws.engine)
    engine_archive = ws.engine.rsplit(".", 1)[0] + ".zip"
    out = ws.run("Daily")
    assert out.after == (
        ext_block(library_extension, file_line(ws.p(ws.engine), ws.p(engine_archive)),
                  delete_refused(ws.p(ws.engine)))
        + ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip"))))
    assert ws.names() == ws.base | {engine_archive, "a.zip"}
    assert ws.read(ws.engine) == engine
    check_archive(ws.dir / engine_archive, ws.engine, engine)
    check_archive(ws.dir / "a.zip", "a.txt", data)


@pytest.mark.native_only("the Linux loader's search path, and a pause at a deletion's lease")
def test_engine_found_again_must_be_recent_enough(make_ws, engines_dir, file_system_shim,
                                                  tmp_path):
    """The engine beside the program is removed mid-run (while the first
    source's deletion waits); the system's search then finds an engine of
    version 171 (on LD_LIBRARY_PATH): it is not used, and the next file is
    reported as finding no engine, its source kept."""
    ws = make_ws().install()
    ws.job("log,txt", delete=1)
    first = ws.add("a.log")
    data = ws.add("b.txt")
    pause = tmp_path / "pause"
    pause.mkdir()
    env = {"LD_LIBRARY_PATH": str(engines_dir / "v171"),
           **shimmed(file_system_shim, pause_lease=str(pause))}
    with Watched(ws, "Daily", env=env) as watched:
        watched.wait_until("the program deletes a.log", lambda: (pause / "paused").exists())
        (ws.dir / ws.engine).unlink()
        (pause / "go").touch()
        status = watched.ended()
    assert status == 0
    said = RunReport(bytes(watched.err))
    assert said.other == b"ZIPDLL.DLL : version 171, il faut minimum une version 172\r\n"
    # The file left unarchived is named on standard error, with the engine's word.
    assert said.files == ["Non archivé : ".encode() + ws.said_p("b.txt") + b" ("
                          + LIB_MISSING.encode() + b")\r\n"]
    assert (said.archived, said.deleted, said.failed) == (1, 1, 1)
    assert Output(bytes(watched.out)).after == (
        ext_block("log", file_line(ws.p("a.log"), ws.p("a.zip")))
        + ext_block("txt", file_line(ws.p("b.txt"), ws.p("b.zip")), engine_notice(LIB_MISSING)))
    assert ws.names() == ws.base - {ws.engine} | {"a.zip", "b.txt"}
    assert ws.read("b.txt") == data
    check_archive(ws.dir / "a.zip", "a.log", first)


def _bytes_read(trace, path):
    """What strace -y saw: the bytes each read and pread64 on path asked for."""
    call = re.compile(rb"^(?:read|pread64)\(\d+<" + re.escape(os.fsencode(path))
                      + rb">, .*?, (\d+)(?:, \d+)?\) = ", re.M)
    return [int(size) for size in call.findall(trace)]


@pytest.mark.native_only("the Linux loader's header check reads the library itself")
def test_engine_headers_read_for_each_load_and_the_programs_once(make_ws, strace, tmp_path):
    """The engine is loaded at the probe and again for each archive, each time
    after a check of its headers: a check reads the engine's ELF header and
    program headers, not a fixed head of the file, and the program's own
    header is read once for the whole run."""
    ws = make_ws().install()
    ws.job("txt", delete=0)
    names = ["a.txt", "b.txt", "c.txt"]
    for name in names:
        ws.add(name)
    trace_file = tmp_path / "trace"
    prefix = [strace, "-qq", "-y", "-e", "trace=openat,read,pread64", "-o", str(trace_file),
              "--"]
    # LeakSanitizer, in a sanitizer build, cannot work under a tracer.
    out = run(ws, "Daily", prefix=prefix, env={"ASAN_OPTIONS": "detect_leaks=0"})
    assert out.after == ext_block("txt", *(file_line(ws.p(n), ws.p(n[:-4] + ".zip"))
                                           for n in names))
    trace = trace_file.read_bytes()
    engine = os.path.realpath(ws.dir / ws.engine)
    # The check opens the file the load then uses, whichever name it goes by
    # (its path, or the descriptor that holds it): strace -y names the file.
    checks = re.findall(rb'^openat\(.*, [^)]*O_NOCTTY[^)]*\) = \d+<' + re.escape(os.fsencode(engine))
                        + rb'>$', trace, re.M)
    assert len(checks) == 1 + len(names), show(trace)
    # The loader's own reading comes on top of the check's: a few KiB a load
    # in all, where the ELF and program headers take about 600 bytes.
    read = _bytes_read(trace, engine)
    assert read and sum(read) <= 4096 * len(checks), read
    # Read once; held without reading it (O_PATH) to find its folder, at each load.
    assert len(re.findall(rb'^openat\(.*"/proc/self/exe", (?![^)]*O_PATH)', trace, re.M)) == 1, (
        show(trace))


# ---------------------------------------------------------------- one byte changed

def _elf_fields(library):
    """Where one changed byte reaches the loader: (name, offset, size) of the
    fields of the ELF header, of each program header and of the first
    entries of the dynamic section (a 64-bit little-endian library)."""
    u16 = lambda at: int.from_bytes(library[at:at + 2], "little")  # noqa: E731
    u64 = lambda at: int.from_bytes(library[at:at + 8], "little")  # noqa: E731
    fields = [("e_type", 16, 2), ("e_version", 20, 4), ("e_entry", 24, 8), ("e_phoff", 32, 8),
              ("e_shoff", 40, 8), ("e_ehsize", 52, 2), ("e_phentsize", 54, 2),
              ("e_phnum", 56, 2), ("e_shentsize", 58, 2), ("e_shnum", 60, 2)]
    phoff, phnum = u64(32), u16(56)
    dynamic = None
    for index in range(phnum):
        at = phoff + 56 * index
        p_type = int.from_bytes(library[at:at + 4], "little")
        for name, offset, size in (("type", 0, 4), ("flags", 4, 4), ("offset", 8, 8),
                                   ("vaddr", 16, 8), ("filesz", 32, 8), ("memsz", 40, 8),
                                   ("align", 48, 8)):
            fields.append((f"ph{index}-{p_type:#x}-{name}", at + offset, size))
        if p_type == 2:  # PT_DYNAMIC
            dynamic = u64(at + 8)
    for index in range(16):
        at = dynamic + 16 * index
        tag = u64(at)
        if tag == 0:
            break
        fields += [(f"dyn{index}-{tag:#x}-tag", at, 8), (f"dyn{index}-{tag:#x}-value", at + 8, 8)]
    return fields


def _changed_bytes(library):
    """For each field, its lowest byte and its highest byte changed."""
    for name, offset, size in _elf_fields(library):
        yield f"{name}-low", offset, library[offset] ^ 0x41
        yield f"{name}-high", offset + size - 1, library[offset + size - 1] ^ 0x80


def archived_or_refused(ws, proc, data, what):
    """The run of a job archiving a.txt with a damaged engine ended as it
    must: "archived" as always, or "refused", the library reported as one
    that cannot be loaded and a.txt kept."""
    assert proc.returncode == 0, what
    out = Output(proc.stdout)
    if out.after == CANNOT_LOAD:
        probe_lines = {probe_message(text) for text in (LIB_MISSING, NO_EXEC, NO_VERSION)}
        assert out.before.endswith(unloaded()), what
        assert set(out.before[:-len(unloaded())].splitlines(keepends=True)) <= probe_lines
        assert ws.names() == ws.base | {"a.txt"} and ws.read("a.txt") == data, what
        return "refused"
    assert out.before == b"" and out.after == ext_block(
        "txt", file_line(ws.p("a.txt"), ws.p("a.zip"))), what
    assert ws.names() == ws.base | {"a.zip"}, what
    check_archive(ws.dir / "a.zip", "a.txt", data)
    return "archived"


@pytest.mark.native_only("the Linux loader maps what the program headers say; Windows' "
                         "loader refuses a damaged DLL itself")
def test_engine_with_one_byte_changed_never_crashes_the_run(make_ws, bin_dir):
    """One byte changed in the engine library's ELF header, program headers
    or dynamic section: whatever the loader makes of it, every run ends with
    exit status 0, and either archives the file as always or reports the
    library as one that cannot be loaded, the source kept."""
    library = (bin_dir / "libzipdll.so").read_bytes()
    assert library[4:6] == b"\x02\x01", "the table is made for a 64-bit little-endian library"
    outcomes = {}
    for name, offset, value in _changed_bytes(library):
        ws = make_ws(name).install()
        engine = ws.dir / ws.engine
        engine.write_bytes(library[:offset] + bytes([value]) + library[offset + 1:])
        ws.job("txt", delete=1)
        data = ws.add("a.txt")
        proc, report = ws.platform.run(ws.platform.command(ws.dir / ws.program, ["Daily"]),
                                       ws.cwd, {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                                "LC_ALL": "C.UTF-8"}, 120, ws.log)
        what = f"{name}: exit status {proc.returncode}\n{show(proc.stdout)}\n{show(proc.stderr)}"
        outcomes[name] = archived_or_refused(ws, proc, data, what)
        shutil.rmtree(ws.dir)
    assert "refused" in outcomes.values() and "archived" in outcomes.values(), outcomes

"""The report of a failed run under Wine: Wine's own lines kept apart from the
program's standard error, and what the wineserver and the prefix were doing."""

import os
import subprocess
import time

import pytest

import e2e_support
import wine_diagnostics

W = b"0124:err:module:import_dll Library X.dll not found\n"
NO_THREAD_YET = b"err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data\n"
SPLITS = {  # standard error as captured: (the program's part, Wine's part)
    "error-line": (W, b"", W),
    "trace-with-pid": (b"0020:0124:trace:loaddll:build_module Loaded L\"a.dll\"\n", b"",
                       b"0020:0124:trace:loaddll:build_module Loaded L\"a.dll\"\n"),
    "with-time-stamp": (b"1234.567:0124:fixme:ver:stub\n", b"", b"1234.567:0124:fixme:ver:stub\n"),
    "before-the-first-thread": (NO_THREAD_YET, b"", NO_THREAD_YET),
    "program-text": (b"Erreur : x\r\n", b"Erreur : x\r\n", b""),
    "program-text-with-a-colon": (b"Error : Code = 13\r\n", b"Error : Code = 13\r\n", b""),
    "wine-message-is-not-a-debug-line": (b"wine: Unhandled page fault\n" + W,
                                         b"wine: Unhandled page fault\n", W),
    "program-text-around": (b"a\n" + W + b"b", b"a\nb", W),
    "glued-to-program-text": (b"Fin" + W, b"Fin" + W, b""),
}


@pytest.mark.parametrize("mixed, program, wine", SPLITS.values(), ids=SPLITS.keys())
def test_wine_lines_are_split_from_the_programs_standard_error(mixed, program, wine):
    assert wine_diagnostics.split_stderr(mixed) == (program, wine)


@pytest.mark.parametrize("lines", [10, 130])
def test_tail_keeps_the_last_lines_and_says_what_it_cut(lines):
    text = "\n".join(f"line {n}" for n in range(lines))
    kept = wine_diagnostics.tail(text, 100).splitlines()
    assert kept[-1] == f"line {lines - 1}"
    if lines > 100:
        assert kept[0] == f"[{lines - 100} earlier lines in the log]"
        assert len(kept) == 101
    else:
        assert kept[0] == "line 0"


@pytest.mark.wine_only("the report of a run under Wine")
def test_a_failed_wine_run_reports_what_wine_said_and_did(tmp_path):
    platform = e2e_support.PLATFORM
    log = tmp_path / "case.wine.log"
    env = {**os.environ, **platform.env()}
    command = [*platform.launcher, "cmd", "/c", "exit", "3"]
    proc, report = platform.run(command, tmp_path, env, 120, log)
    assert proc.returncode == 3
    assert proc.stderr == b""
    assert f"Wine's log of this case ({log})" in report
    assert "== exit status 3" in report and "cmd /c exit 3" in report
    assert "load average: " in report
    processes = report.split("processes of the prefix")[1]
    assert "wineserver" in processes and "services.exe" in processes, report
    assert f"Wine's log of the prefix's boot ({platform.boot_log})" in report


SHARED_USER_DATA = 0x7FFE0000  # the page every Windows process maps at this address
ADDR_NO_RANDOMIZE = 0x0040000  # from <linux/personality.h>


@pytest.mark.wine_only("the address space of a Wine process")
def test_a_wine_process_has_its_heap_far_below_the_shared_user_data(tmp_path):
    """Started by the launcher, a Wine process lays out its address space
    without randomization: its C heap starts right after Wine's loader, not
    somewhere in the gigabyte above it where it can take Windows' page."""
    platform = e2e_support.PLATFORM
    env = {**os.environ, **platform.env()}
    # cmd without /c waits for its input: the process stays up to be seen.
    proc = subprocess.Popen([*platform.launcher, "cmd"], cwd=tmp_path, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    loader = os.path.realpath(platform.launcher[-1])
    try:
        deadline = time.monotonic() + 60
        heap = None
        while heap is None and time.monotonic() < deadline:
            # setarch runs first, under the same process id, with a heap of its own.
            if os.readlink(f"/proc/{proc.pid}/exe") == loader:
                with open(f"/proc/{proc.pid}/maps") as maps:
                    heap = next((int(line.split("-")[0], 16) for line in maps
                                 if line.rstrip().endswith("[heap]")), None)
            time.sleep(0.01)
        with open(f"/proc/{proc.pid}/personality") as f:
            personality = int(f.read(), 16)
    finally:
        proc.communicate(b"exit\r\n", timeout=60)
    assert personality & ADDR_NO_RANDOMIZE
    assert heap is not None, "Wine's loader showed no heap within 60 s"
    assert heap < SHARED_USER_DATA - 32 * 1024 * 1024, hex(heap)

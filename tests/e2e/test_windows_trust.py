"""What the Windows program may rely on while it runs: the file its own
report goes to, and its engine library.

The log a scheduler keeps in the program's folder (`Daily.cmd > Daily.log`
under EXTENSION=log) is archived like any matching file but never deleted:
it is the file behind the program's standard output or standard error. Here
the log is opened from Linux with os.open, which Wine hands the program as
a standard handle. Wine lets a file behind standard output be deleted, as
the redirections of Rust, Python and .NET let it on Windows; one behind
standard error it keeps by itself (written to by Wine too, it also changes
while it is archived). In each case the log stays whole, and the reason is
on standard error.

An engine library that crashes or never ends when it is loaded, asked its
version or asked for an archive is tried in a child process first: the
child is stopped or dies, the run reports the library as one that cannot be
loaded, and ends as for a missing one.
"""

import os
import re
import subprocess
import zipfile
from collections import Counter
from pathlib import Path

import pytest

import wine_diagnostics
from e2e_support import (CRLF, LIB_MISSING, PER_FILE, PLATFORM, SUMMARY, TZ, Output, RunReport,
                         Rx, cases, check_archive, delete_refused, error_block, ext_block,
                         file_line, probe_message, said, show, unloaded, windows_path)

pytestmark = pytest.mark.wine_only("the Windows program's standard handles and its trial load")

CANNOT_LOAD = error_block("Impossible de charger la DLL")

# Where the program's report goes for each case: the log file, or a pipe.
OUTPUTS = {
    "stdout": ("log", "pipe"),
    "stderr": ("pipe", "log"),
    "both": ("log", "log"),
}


def start(ws, stdout, stderr):
    """Runs the job Daily with each of its standard output and error going to
    a pipe or to a descriptor: (exit status, what came through the pipes)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8", "TZ": TZ,
           **PLATFORM.env()}
    proc = subprocess.run(PLATFORM.command(ws.dir / ws.program, ["Daily"]), cwd=ws.cwd, env=env,
                          stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr, timeout=120)
    return proc


def program_lines(data):
    """What the program itself wrote, without Wine's own lines."""
    return wine_diagnostics.split_stderr(data)[0]


@pytest.mark.parametrize("to_stdout, to_stderr", OUTPUTS.values(), ids=OUTPUTS.keys())
def test_the_runs_own_log_is_kept_whole(make_ws, to_stdout, to_stderr):
    ws = make_ws().install()
    ws.job("log", delete=1)
    older = ws.add("older.log")
    log_path = ws.fs("Daily.log")
    fd = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        proc = start(ws, fd if to_stdout == "log" else subprocess.PIPE,
                     fd if to_stderr == "log" else subprocess.PIPE)
    finally:
        os.close(fd)
    assert proc.returncode == 0, f"exit status {proc.returncode}"
    assert os.path.exists(log_path), "the run deleted the file its own report went to"
    logged = Path(os.fsdecode(log_path)).read_bytes()
    stdout = logged if to_stdout == "log" else proc.stdout
    stderr = program_lines(logged if to_stderr == "log" else proc.stderr)
    if to_stdout == "log" and to_stderr == "log":
        lines = program_lines(logged).splitlines(keepends=True)
        said = [line for line in lines if PER_FILE.fullmatch(line) or SUMMARY.fullmatch(line)]
        stdout = b"".join(line for line in lines if line not in said)
        stderr = b"".join(said)
    out = Output(stdout)
    assert out.before == b""
    kept = [file_line(ws.p("Daily.log"), ws.p("Daily.zip")), delete_refused(ws.p("Daily.log"))]
    gone = [file_line(ws.p("older.log"), ws.p("older.zip"))]
    assert out.after in (ext_block("log", *kept, *gone), ext_block("log", *gone, *kept)), show(
        out.after)
    report = RunReport(stderr)
    assert report.files == [stderr_line(ws)] and report.other == b"", show(stderr)
    assert (report.archived, report.deleted, report.kept) == (2, 1, 1), show(stderr)
    # Every line the run wrote is in the log, after what its archive holds.
    with zipfile.ZipFile(ws.dir / "Daily.zip") as archive:
        archived = archive.read("Daily.log")
    assert logged.startswith(archived)
    if to_stdout == "log":
        assert program_lines(archived).endswith(kept[0] + CRLF)
    check_archive(ws.dir / "Daily.zip", "Daily.log", archived)
    check_archive(ws.dir / "older.zip", "older.log", older, stored=False)
    assert ws.names() == ws.base | {"Daily.log", "Daily.zip", "older.zip"}


def stderr_line(ws):
    """The reason, on standard error, why the run's own log stays."""
    return (said("Non supprimé : ") + ws.said_p("Daily.log")
            + said(" (la sortie du traitement en cours)") + CRLF)


def trial_folders():
    """The trial loads' folders left in the Wine prefix's users' folders."""
    return sorted(Path(PLATFORM.prefix, "drive_c", "users").rglob(".coffrelis-trial-*"))


# stand-in engine -> what the reason on standard error says after the library's path
FAILING_ENGINES = cases({
    "null-pointer-in-version": ("crashes-in-version",
                                "chargement d'essai arrêté par l'exception 0xC0000005"),
    "null-pointer-in-exec": ("crashes-in-exec",
                             "chargement d'essai arrêté par l'exception 0xC0000005"),
    "never-ending-load": ("hangs", "chargement d'essai arrêté au bout de 30 s"),
    "load-that-ends-the-process": ("exits-at-load", "chargement d'essai en échec (code 0)"),
})


@pytest.mark.parametrize("engine, reason", FAILING_ENGINES)
def test_an_engine_that_crashes_or_hangs_is_one_that_cannot_be_loaded(make_ws, engine, reason):
    ws = make_ws().install(engine=engine)
    ws.job("txt", delete=1)
    data = ws.add("a.txt")
    why = (b"ZIPDLL\\.DLL : " + re.escape(ws.said_p(ws.engine)) + b" : "
           + re.escape(said(reason)) + b"\r\n")
    out = ws.run("Daily", stderr=Rx(why))
    assert out.before == probe_message(LIB_MISSING) + unloaded()
    assert out.after == CANNOT_LOAD
    assert ws.names() == ws.base | {"a.txt"}
    assert ws.read("a.txt") == data
    assert trial_folders() == []



def processes_that_loaded(ws, replace_itself):
    """Runs a job of two files with the stand-in engine that logs the
    processes loading it (and, when told, replaces its own file at each
    archive asked of it): how many times each process loaded it."""
    ws.job("txt")
    ws.add("a.txt")
    ws.add("b.txt")
    log = ws.dir.parent / "loads.log"
    env = {"COFFRELIS_TEST_LOAD_LOG": windows_path(log)}
    if replace_itself:
        env["COFFRELIS_TEST_REPLACE_SELF"] = "1"
    out = ws.run("Daily", env=env)
    assert out.before == b""
    return Counter(log.read_text().split())


def test_the_engine_is_tried_once_while_its_file_stays_the_same(make_ws):
    ws = make_ws().install(engine="logs-loads")
    loads = processes_that_loaded(ws, replace_itself=False)
    # The run's own process loads it for its probe and for each archive; a
    # child loaded it once, before them.
    assert len(loads) == 2 and min(loads.values()) == 1 and max(loads.values()) > 1, loads


def test_the_engine_is_tried_again_once_its_file_is_replaced(make_ws):
    ws = make_ws().install(engine="logs-loads")
    loads = processes_that_loaded(ws, replace_itself=True)
    # The first archive replaced the library: the second is asked of the new
    # file, tried first in a child of its own.
    run_process = max(loads, key=loads.get)
    children = [pid for pid in loads if pid != run_process]
    assert len(children) == 2 and all(loads[pid] == 1 for pid in children), loads

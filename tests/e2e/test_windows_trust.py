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
"""

import os
import re
import subprocess
import zipfile
from pathlib import Path

import pytest

import wine_diagnostics
from e2e_support import (CRLF, PLATFORM, TZ, Output, Rx, check_archive, delete_refused, ext_block,
                         file_line, line_matches, show)

pytestmark = pytest.mark.wine_only("the Windows program's standard handles")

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
        both = program_lines(logged)
        assert both.count(stderr_line(ws)) == 1, show(both)
        stdout, stderr = both.replace(stderr_line(ws), b""), stderr_line(ws)
    out = Output(stdout)
    assert out.before == b""
    kept = [file_line(ws.p("Daily.log"), ws.p("Daily.zip")), delete_refused(ws.p("Daily.log"))]
    gone = [file_line(ws.p("older.log"), ws.p("older.zip"))]
    assert out.after in (ext_block("log", *kept, *gone), ext_block("log", *gone, *kept)), show(
        out.after)
    assert line_matches(Rx(re.escape(stderr_line(ws))), stderr), show(stderr)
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
    return (b"Fichier non supprim\xe9 : " + ws.p("Daily.log")
            + b" (le compte rendu du traitement y est \xe9crit)" + CRLF)


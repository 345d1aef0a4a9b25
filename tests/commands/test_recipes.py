"""The README's scheduling recipes, run as written: the cron line (through
sh, as cron runs it, with cron's bare environment), the systemd service and
its timer (systemd-analyze verify), and the trouble checks on good and bad
logs (the shell script natively, the command file under Wine). Only the
example's folders are put in a throw-away place."""

import datetime
import fcntl
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from e2e_support import (CRLF, Workspace, check_archive, enc, error_block, ext_block, file_line,
                         probe_message, show, unloaded)

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")
DATA_FOLDER = "/srv/app/logs"
LOG_FOLDER = "/var/log/coffrelis"


def readme_block(first_line):
    """The README's fenced block whose first line is first_line."""
    for block in re.findall(r"```[a-z]*\n(.*?)```", README, re.S):
        if block.startswith(first_line):
            return block
    raise AssertionError(f"README.md has no block starting with {first_line!r}")


def installed(tmp_path, bin_dir, program, engine, ini):
    """The example's data folder: the program, its library and a job."""
    folder = tmp_path / "data"
    folder.mkdir()
    for name in (program, engine):
        shutil.copy2(bin_dir / name, folder / name)
    (folder / "Coffrelis.ini").write_bytes(ini)
    return Workspace(tmp_path, None, None, "data", made=True)


@pytest.mark.native_only("cron and systemd run the Linux program")
def test_the_cron_line_runs_as_written(tmp_path, linux_bin):
    """cron's line archives the folder's logs into the day's log; while a
    run holds the lock, the next one does nothing."""
    line = readme_block("0 2 * * * ").strip()
    logs = tmp_path / "logs"
    logs.mkdir()
    line = line.replace(DATA_FOLDER, str(tmp_path / "data")).replace(LOG_FOLDER, str(logs))
    # cron gives the command (fields six on) to sh, a \% turned into %.
    command = line.split(None, 5)[5].replace("\\%", "%")
    ws = installed(tmp_path, linux_bin, "Coffrelis", "libzipdll.so",
                   b"[Daily]\nEXTENSION=log\nDELETE=1\n")
    data = ws.add("app.log")
    cron_env = {"HOME": str(tmp_path), "LOGNAME": "app", "PATH": "/usr/bin:/bin",
                "SHELL": "/bin/sh"}

    def cron_runs(status):
        proc = subprocess.run(["/bin/sh", "-c", command], env=cron_env, cwd=tmp_path,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        assert proc.returncode == status and proc.stdout == b"" and proc.stderr == b"", show(
            proc.stdout + proc.stderr)

    # The log is named by the day the run started: the one before or after it.
    days = {datetime.date.today()}
    cron_runs(0)
    days.add(datetime.date.today())
    found = [logs / f"Daily-{day:%Y-%m-%d}.log" for day in days
             if (logs / f"Daily-{day:%Y-%m-%d}.log").exists()]
    assert len(found) == 1, os.listdir(logs)
    log = found[0]
    written = log.read_bytes()
    assert written.startswith(b"Coffrelis ")
    assert written.endswith(ext_block("log", file_line(ws.p("app.log"), ws.p("app.zip"))))
    assert ws.names() == ws.base | {"app.zip"}
    check_archive(ws.dir / "app.zip", "app.log", data)
    # A run still going holds the lock: the next one leaves everything alone.
    ws.add("later.log")
    with open(logs / "Daily.lock", "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        cron_runs(1)  # flock -n: the lock is taken, nothing is run
    assert log.read_bytes() == written
    assert ws.names() == ws.base | {"app.zip", "later.log"}


@pytest.mark.native_only("systemd runs the Linux program")
def test_the_systemd_units_verify(tmp_path):
    """The service and its timer, as written, pass systemd's own check."""
    systemd_analyze = shutil.which("systemd-analyze")
    if systemd_analyze is None:
        pytest.skip("systemd-analyze is missing (package systemd)")
    units = []
    for first_line in ("# /etc/systemd/system/coffrelis-daily.service",
                       "# /etc/systemd/system/coffrelis-daily.timer"):
        unit = tmp_path / first_line.rsplit("/", 1)[1]
        unit.write_text(readme_block(first_line))
        units.append(str(unit))
    proc = subprocess.run([systemd_analyze, "verify", *units], capture_output=True, timeout=120)
    assert proc.returncode == 0 and proc.stderr == b"", show(proc.stdout + proc.stderr)


def _logs(ws):
    """Logs as runs leave them: {name: (bytes, what the check must say)}. The
    first is a real run's; the others are made of the program's own lines."""
    data = ws.add("a.log")
    good = ws.run("Daily").raw
    check_archive(ws.dir / "a.zip", "a.log", data)
    banner = good[:good.index(CRLF + CRLF) + 2 * len(CRLF)]
    started = CRLF + b"D" + enc("é") + b"but du traitement de l'extention log" + CRLF
    traited = file_line(ws.p("b.log"), ws.p("b.zip")) + CRLF
    missing_engine = probe_message("ZIPDLL.DLL : librairie introuvable!") + unloaded()
    refused = b"Impossible de supprimer le fichier " + ws.p("b.log")
    engine_error = (b"Error : Code = 14 - Message = Ouverture impossible : " + ws.p("b.log")
                    + b" (Permission denied) ")
    stopped = "a run stopped before the end of an extension"
    return {
        "good": (good, []),
        "two-good-runs": (good + good, []),
        "job-error": (banner + b"Commande: Coffrelis <SECTION>" + CRLF
                      + error_block("Pas de section Daily dans le fichier x"),
                      [b"Erreur : Pas de section Daily dans le fichier x"]),
        "engine-missing": (missing_engine + banner + error_block("Impossible de charger la DLL"),
                           [b"Erreur : Impossible de charger la DLL",
                            *missing_engine.rstrip(CRLF).split(CRLF)]),
        "engine-error": (banner + started + traited + engine_error + CRLF
                         + b"Fin du traitement de l'extention log" + CRLF, [engine_error]),
        "refused-deletion": (banner + started + traited + refused + CRLF
                             + b"Fin du traitement de l'extention log" + CRLF, [refused]),
        "stopped": (good + banner + started + traited, [stopped]),
        "empty": (b"", ["the program did not start"]),
    }


def _says(output, expected, log_name, found_prefix=b""):
    """Whether the check's output holds exactly the expected lines: the log's
    lines it found (after found_prefix), and messages of its own naming the log."""
    lines = [line for line in output.replace(b"\r\n", b"\n").split(b"\n") if line]
    wanted = [found_prefix + e if isinstance(e, bytes) else f"{log_name}: {e}".encode()
              for e in expected]
    return sorted(lines) == sorted(wanted)


@pytest.mark.native_only("the shell script reads the Linux program's logs")
def test_the_trouble_check_finds_what_went_wrong(tmp_path, linux_bin):
    script = tmp_path / "coffrelis-check"
    script.write_text(readme_block("#!/bin/sh\n# coffrelis-check"))
    script.chmod(0o755)
    ws = installed(tmp_path, linux_bin, "Coffrelis", "libzipdll.so",
                   b"[Daily]\nEXTENSION=log\nDELETE=1\n")
    for name, (log, expected) in _logs(ws).items():
        path = tmp_path / f"{name}.log"
        path.write_bytes(log)
        proc = subprocess.run([str(script), str(path)], capture_output=True, timeout=60,
                              env={"PATH": "/usr/bin:/bin"})
        assert proc.returncode == 0 and proc.stderr == b"", show(proc.stderr)
        # grep -H names the file before each line it found.
        assert _says(proc.stdout, expected, str(path), os.fsencode(path) + b":"), (
            f"{name}:\n{show(proc.stdout)}")


@pytest.mark.wine_only("the command file reads the Windows program's logs")
def test_the_windows_trouble_check_finds_what_went_wrong(tmp_path, windows_bin):
    script = tmp_path / "coffrelis-check.cmd"
    script.write_bytes(readme_block("@echo off\nrem coffrelis-check.cmd").replace(
        "\n", "\r\n").encode("cp1252"))
    ws = installed(tmp_path, windows_bin, "Coffrelis.exe", "ZIPDLL.DLL",
                   b"[Daily]\r\nEXTENSION=log\r\nDELETE=1\r\n")
    for name, (log, expected) in _logs(ws).items():
        path = tmp_path / f"{name}.log"
        path.write_bytes(log)
        windows_path = ws.platform.path_text(path).decode("cp1252")
        # Its exit status is that of its last command: not a verdict.
        proc, report = ws.platform.run(
            [*ws.platform.launcher, "cmd", "/c", ws.platform.path_text(script).decode("cp1252"),
             windows_path], None, {**os.environ, **ws.platform.env()}, 120, ws.log)
        assert proc.stderr == b"", f"{name}: {show(proc.stderr)}{report}"
        assert _says(proc.stdout, expected, windows_path), f"{name}:\n{show(proc.stdout)}"

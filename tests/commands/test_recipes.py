"""The README's scheduling recipes, run as written: the cron line (through
sh, as cron runs it, with cron's bare environment), the systemd service and
its timer (systemd-analyze verify), and the trouble checks on good and bad
logs (the shell script natively, the command file under Wine). Only the
example's folders are put in a throw-away place."""

import datetime
import grp
import os
import pwd
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from e2e_support import (CRLF, RunReport, Workspace, check_archive, compressible, enc, error_block,
                         ext_block, file_line, probe_message, show, unloaded, without_summary)
from test_faults import file_system_shim, shimmed  # noqa: F401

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


def installed(tmp_path, bin_dir, program, engine, ini, folder="data"):
    """The example's data folder: the program, its library and a job."""
    (tmp_path / folder).mkdir(parents=True)
    for name in (program, engine):
        shutil.copy2(bin_dir / name, tmp_path / folder / name)
    (tmp_path / folder / "Coffrelis.ini").write_bytes(ini)
    return Workspace(tmp_path, None, None, folder, made=True)


CRON_ENV = {"LOGNAME": "app", "PATH": "/usr/bin:/bin", "SHELL": "/bin/sh"}


class LinuxRecipes:
    """The wrapper and the check where the README puts them, the example's
    folders moved under tmp_path: what cron and systemd start."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.bin = tmp_path / "bin"
        self.logs = tmp_path / "logs"
        self.data = tmp_path / "data"
        self.bin.mkdir()
        self.logs.mkdir()
        for name, first_line in (("coffrelis-run", "#!/bin/sh\n# coffrelis-run"),
                                 ("coffrelis-check", "#!/bin/sh\n# coffrelis-check")):
            script = self.bin / name
            script.write_text(self.moved(readme_block(first_line)))
            script.chmod(0o755)

    def moved(self, text):
        return (text.replace("/usr/local/bin/", f"{self.bin}/")
                .replace(LOG_FOLDER, str(self.logs)).replace(DATA_FOLDER, str(self.data)))

    def cron_command(self, first_fields):
        """The command of the README's cron line starting with first_fields."""
        line = next(line for line in readme_block("0 2 * * * ").splitlines()
                    if line.startswith(first_fields + " "))
        return self.moved(line).split(None, 5)[5]

    def start(self, command, env=None, prefix=()):
        """cron's start: sh -c with cron's bare environment, no input."""
        return subprocess.Popen([*prefix, "/bin/sh", "-c", command],
                                env={**CRON_ENV, "HOME": str(self.tmp), **(env or {})},
                                cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def run(self, command, env=None, prefix=()):
        """What the run printed (cron mails it), and the logs it added."""
        before = set(self.logs.iterdir())
        proc = self.start(command, env, prefix)
        out, err = proc.communicate(timeout=300)
        assert proc.returncode == 0 and err == b"", show(out + err)
        return out, sorted(set(self.logs.iterdir()) - before)


def header(job, folder):
    return f"== {job} of {folder}, started ".encode()


@pytest.mark.native_only("cron and systemd run the Linux program")
def test_the_cron_line_runs_as_written(tmp_path, linux_bin):
    """cron's line archives the folder's logs into a log of that run's own,
    dated, and prints nothing (cron mails nothing) when all went well."""
    recipes = LinuxRecipes(tmp_path)
    ws = installed(tmp_path, linux_bin, "Coffrelis", "libzipdll.so",
                   b"[Daily]\nEXTENSION=log\nDELETE=1\n")
    data = ws.add("app.log")
    # The log is dated by the run's start: the day before it or after it.
    days = {f"{datetime.date.today():%Y-%m-%d}T"}
    mailed, logs = recipes.run(recipes.cron_command("0 2 * * *"))
    days.add(f"{datetime.date.today():%Y-%m-%d}T")
    assert mailed == b""
    assert len(logs) == 1
    [today] = [day for day in days
               if logs[0].name.startswith(f"{str(recipes.data).replace('/', '_')}.Daily.{day}")]
    written = logs[0].read_bytes()
    assert written.startswith(header("Daily", recipes.data) + today[:-1].encode())
    # Standard error in the same log: the run's summary last.
    assert RunReport(written.splitlines(keepends=True)[-1]).deleted == 1
    assert without_summary(written).endswith(
        ext_block("log", file_line(ws.p("app.log"), ws.p("app.zip"))))
    assert logs[0].stat().st_mode & 0o777 == 0o600  # it names the folder's files
    assert ws.names() == ws.base | {"app.zip"}
    check_archive(ws.dir / "app.zip", "app.log", data)
    # Nothing is made in the folder, nor in the log folder but the run's log.
    assert sorted(recipes.logs.iterdir()) == logs


def _blocked_on(folder):
    """Whether /proc/locks shows a process waiting for the flock of folder."""
    inode = folder.stat().st_ino
    return any(line.split()[1] == "->" and line.split()[2] == "FLOCK"
               and line.split()[6].endswith(f":{inode}")
               for line in Path("/proc/locks").read_text().splitlines())


@pytest.mark.native_only("cron runs the Linux program")
def test_two_jobs_of_one_folder_started_together_run_one_after_the_other(
        tmp_path, linux_bin, file_system_shim):
    """Sunday's two lines start together. The first run is paused inside the
    program (before it loads its engine): the second waits for the folder's
    lock instead of archiving the same files, then finds them done. No file
    is archived twice, nothing is refused, and nothing is mailed."""
    recipes = LinuxRecipes(tmp_path)
    ws = installed(tmp_path, linux_bin, "Coffrelis", "libzipdll.so",
                   b"[Daily]\nEXTENSION=csv\nDELETE=1\n[Weekly]\nEXTENSION=csv,txt\nDELETE=1\n")
    sources = {f"r{n:02}.csv": ws.add(f"r{n:02}.csv") for n in range(40)}
    sources["notes.txt"] = ws.add("notes.txt")
    pause = tmp_path / "pause"
    pause.mkdir()
    first = recipes.start(recipes.cron_command("0 2 * * *"),
                          env=shimmed(file_system_shim, pause_dlopen=str(pause)))
    try:
        while not (pause / "paused").exists():
            assert first.poll() is None, show(first.communicate()[0])
        second = recipes.start(recipes.cron_command("0 2 * * 0"))
        # Either the second waits for the lock, or it ran beside the first.
        while not _blocked_on(recipes.data):
            assert second.poll() is None, (
                "the second job ran while the first was going:\n"
                + show(second.communicate()[0]))
    finally:
        (pause / "go").touch()
    outputs = [proc.communicate(timeout=300) for proc in (first, second)]
    assert all(out == b"" and err == b"" for out, err in outputs), show(repr(outputs).encode())
    logs = sorted(recipes.logs.iterdir(), key=lambda log: ".Weekly." in log.name)
    assert len(logs) == 2
    daily, weekly = (log.read_bytes() for log in logs)
    assert b"Error : Code" not in daily + weekly and b"Impossible" not in daily + weekly
    assert daily.count(b"Traitement de ") == 40 and weekly.count(b"Traitement de ") == 1
    assert ws.names() == ws.base | {name.rsplit(".", 1)[0] + ".zip" for name in sources}
    for name, data in sources.items():
        check_archive(ws.dir / (name.rsplit(".", 1)[0] + ".zip"), name, data)


@pytest.mark.native_only("cron runs the Linux program")
def test_a_run_that_cannot_have_the_lock_says_so(tmp_path, linux_bin):
    """The lock refused (flock's call failed as when another run holds it
    past the wait): nothing is run, the run's log says so, and so does the
    mail."""
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("strace is missing (package strace)")
    recipes = LinuxRecipes(tmp_path)
    ws = installed(tmp_path, linux_bin, "Coffrelis", "libzipdll.so",
                   b"[Daily]\nEXTENSION=log\nDELETE=1\n")
    ws.add("app.log")
    mailed, logs = recipes.run(recipes.cron_command("0 2 * * *"), prefix=(
        strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=flock",
        "-e", "inject=flock:error=EAGAIN"))
    assert len(logs) == 1
    not_run = f"Not run: another run of {recipes.data} held it for an hour".encode()
    assert logs[0].read_bytes().splitlines()[1:] == [not_run]
    assert ws.names() == ws.base | {"app.log"}
    log = os.fsencode(logs[0])
    assert sorted(mailed.splitlines()) == sorted(
        [log + b":" + not_run, log + b": the program did not start"])


@pytest.mark.native_only("cron runs the Linux program")
def test_a_run_that_went_wrong_is_mailed_and_old_logs_go(tmp_path, linux_bin):
    """A source that cannot be deleted: cron gets the check's lines, naming
    the run's log. Logs older than 90 days go; newer ones and other files
    of the log folder stay."""
    recipes = LinuxRecipes(tmp_path)
    ws = installed(tmp_path, linux_bin, "Coffrelis", "libzipdll.so",
                   b"[Daily]\nEXTENSION=log\nDELETE=1\n")
    ws.add("kept.log", mode=0o444)  # read-only: its deletion is refused
    day = 24 * 3600
    now = datetime.datetime.now().timestamp()
    for name, age in (("old.Daily.log", 91), ("recent.Daily.log", 89), ("notes.txt", 400)):
        (recipes.logs / name).write_text(name)
        os.utime(recipes.logs / name, (now - age * day, now - age * day))
    mailed, logs = recipes.run(recipes.cron_command("0 2 * * *"))
    assert mailed == os.fsencode(logs[0]) + b":Impossible de supprimer le fichier " + ws.p(
        "kept.log") + b"\r\n"
    assert sorted(p.name for p in recipes.logs.iterdir()) == sorted(
        ["recent.Daily.log", "notes.txt", logs[0].name])


@pytest.mark.native_only("systemd runs the Linux program")
def test_the_systemd_units_verify_and_their_command_runs(tmp_path, linux_bin):
    """The service and its timer, as written, pass systemd's own check; the
    service's command does what cron's does, into a log of its own."""
    systemd_analyze = shutil.which("systemd-analyze")
    if systemd_analyze is None:
        pytest.skip("systemd-analyze is missing (package systemd)")
    recipes = LinuxRecipes(tmp_path)
    units = []
    for first_line in ("# /etc/systemd/system/coffrelis-daily.service",
                       "# /etc/systemd/system/coffrelis-daily.timer"):
        unit = tmp_path / first_line.rsplit("/", 1)[1]
        unit.write_text(recipes.moved(readme_block(first_line)))
        units.append(unit)
    proc = subprocess.run([systemd_analyze, "verify", *map(str, units)], capture_output=True,
                          timeout=120)
    assert proc.returncode == 0 and proc.stderr == b"", show(proc.stdout + proc.stderr)
    service = units[0].read_text()
    assert "StandardOutput" not in service  # what the check says goes to the journal
    command = re.search(r"^ExecStart=(.*)$", service, re.M).group(1)
    ws = installed(tmp_path, linux_bin, "Coffrelis", "libzipdll.so",
                   b"[Daily]\nEXTENSION=log\nDELETE=1\n")
    data = ws.add("app.log")
    journal, logs = recipes.run(command)
    assert journal == b"" and len(logs) == 1
    assert logs[0].read_bytes().startswith(header("Daily", recipes.data))
    check_archive(ws.dir / "app.zip", "app.log", data)


@pytest.mark.native_only("logrotate and the Linux program")
def test_rotated_logs_are_archived_once_under_their_date(tmp_path, linux_bin):
    """Two nights: logrotate, as configured, moves each log dated into the
    folder of the program, whose job archives each rotated log once under
    its date and deletes it; the logs being written are never touched."""
    logrotate, faketime = shutil.which("logrotate"), shutil.which("faketime")
    if logrotate is None or faketime is None:
        pytest.skip("logrotate or faketime is missing (packages logrotate, faketime)")
    recipes = LinuxRecipes(tmp_path)
    ws = installed(tmp_path, linux_bin, "Coffrelis", "libzipdll.so",
                   b"[Daily]\nEXTENSION=log\nDELETE=1\n", folder="data/old")
    recipes.data.chmod(0o755)
    me = pwd.getpwuid(os.getuid()).pw_name
    group = grp.getgrgid(os.getgid()).gr_name
    config = tmp_path / "app.conf"
    config.write_text(recipes.moved(readme_block("# /etc/logrotate.d/app"))
                      .replace("su app app", f"su {me} {group}"))
    config.chmod(0o644)
    command = recipes.cron_command("0 2 * * *").replace(str(recipes.data), str(ws.dir))
    written = {}
    for night in ("2027-01-02", "2027-01-03"):
        for name in ("access", "error"):
            text = compressible(f"{name} {night}")
            with open(recipes.data / f"{name}.log", "ab") as log:
                log.write(text)
            written[f"{name}-{night.replace('-', '')}"] = text
        proc = subprocess.run([faketime, f"{night} 00:00:00", logrotate, "-f", "-s",
                               str(tmp_path / "logrotate.state"), str(config)],
                              capture_output=True, timeout=120)
        assert proc.returncode == 0 and proc.stderr == b"", show(proc.stdout + proc.stderr)
        mailed, logs = recipes.run(command)
        assert mailed == b"", show(mailed)
    assert ws.names() == ws.base | {f"{name}.zip" for name in written}
    for name, text in written.items():
        check_archive(ws.dir / f"{name}.zip", f"{name}.log", text)
    # The logs being written are new, empty ones, made by logrotate.
    assert {p.name for p in recipes.data.iterdir()} == {"old", "access.log", "error.log"}
    assert all((recipes.data / name).stat().st_size == 0 for name in ("access.log", "error.log"))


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
    # A root run's refusal: the reason is on standard error, in the same log.
    refusal = (b"ZIPDLL.DLL : " + ws.p("libzipdll.so")
               + enc(" : dossier modifiable par d'autres que root, refusé pour un programme lancé par root"))
    not_run = b"Not run: another run of " + ws.p("") + b" held it for an hour"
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
        "engine-refused": (missing_engine + refusal + CRLF + banner
                           + error_block("Impossible de charger la DLL"),
                           [b"Erreur : Impossible de charger la DLL", refusal,
                            *missing_engine.rstrip(CRLF).split(CRLF)]),
        "not-run": (b"== Daily of x, started 2027-01-02 02:00:00 +0100\n" + not_run + b"\n",
                    [not_run, "the program did not start"]),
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
    folder = tmp_path / "Achats & Ventes (R&D) 100% ^x"
    folder.mkdir()
    for name, (log, expected) in _logs(ws).items():
        path = folder / f"{name}.log"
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
    # Wine's cmd expands the % of a value again (Windows' does not): none here.
    folder = tmp_path / "Achats & Ventes (R&D) ^x"
    folder.mkdir()
    for name, (log, expected) in _logs(ws).items():
        path = folder / f"{name}.log"
        path.write_bytes(log)
        windows_path = ws.platform.path_text(path).decode("cp1252")
        # Its exit status is that of its last command: not a verdict.
        proc, report = ws.platform.run(
            [*ws.platform.launcher, "cmd", "/c", ws.platform.path_text(script).decode("cp1252"),
             windows_path], None, {**os.environ, **ws.platform.env()}, 120, ws.log)
        assert proc.stderr == b"", f"{name}: {show(proc.stderr)}{report}"
        assert _says(proc.stdout, expected, windows_path), f"{name}:\n{show(proc.stdout)}"


class WindowsWrapper:
    """The README's wrapper for one folder, in a folder of its own beside it,
    both under a path holding blanks, &, ( ) and ^, started as the Task
    Scheduler starts it: the command file itself, with the job's name."""

    def __init__(self, tmp_path, windows_bin, ini):
        # Wine's cmd expands the % of a value again (Windows' does not): none here.
        self.root = tmp_path / "Compta (R&D) ^x"
        self.ws = installed(self.root, windows_bin, "Coffrelis.exe", "ZIPDLL.DLL", ini,
                            folder="Factures 2026")
        folder = self.ws.platform.path_text(self.ws.dir).decode("cp1252")
        (self.root / "Coffrelis").mkdir()
        self.script = self.root / "Coffrelis" / "Factures & Avoirs 2026.cmd"
        self.logs = self.root / "Coffrelis" / "Factures & Avoirs 2026"
        block = readme_block("@echo off\nrem Exports.cmd")
        assert 'set "FOLDER=D:\\Exports"' in block
        self.script.write_bytes(block.replace('set "FOLDER=D:\\Exports"', f'set "FOLDER={folder}"')
                                .replace("\n", "\r\n").encode("cp1252"))

    def start(self, job, env=None):
        """Its output goes to a file: Wine's start.exe, which starts a command
        file, leaves a pipe open to processes of the prefix. env: more
        variables (the test shim's)."""
        ws = self.ws
        self.output = self.root / f"{job}.output"
        with open(self.output, "wb") as output:
            return subprocess.Popen(
                [*ws.platform.launcher, ws.platform.path_text(self.script).decode("cp1252"), job],
                env={**os.environ, **ws.platform.env(), **(env or {})}, stdin=subprocess.DEVNULL,
                stdout=output, stderr=subprocess.DEVNULL)

    def run(self, job):
        proc = self.start(job)
        proc.wait(timeout=300)
        assert self.output.read_bytes() == b"", show(self.output.read_bytes())

    def log_names(self):
        return sorted(p.name for p in self.logs.iterdir() if p.name.endswith(".log"))


@pytest.mark.wine_only("the command file runs the Windows program")
def test_the_windows_wrapper_is_not_taken_by_its_job(tmp_path, windows_bin):
    """EXTENSION=* with DELETE=1 takes every file of the folder: the wrapper
    and its logs, outside it, are there for the second night, which runs and
    logs as the first did, each night into a numbered log of its own."""
    wrapper = WindowsWrapper(tmp_path, windows_bin, b"[Daily]\r\nEXTENSION=*\r\nDELETE=1\r\n")
    ws = wrapper.ws
    script = wrapper.script.read_bytes()
    for night, name in ((1, "a.txt"), (2, "b.csv")):
        data = ws.add(name)
        wrapper.run("Daily")
        assert wrapper.script.read_bytes() == script
        assert wrapper.log_names() == [f"{n:06}-Daily.log" for n in range(1, night + 1)]
        log = (wrapper.logs / f"{night:06}-Daily.log").read_bytes()
        assert log.startswith(b"== Daily at ") and b"\r\nCoffrelis " in log
        assert file_line(ws.p(name), ws.p(name.rsplit(".", 1)[0] + ".zip")) in log
        check_archive(ws.dir / (name.rsplit(".", 1)[0] + ".zip"), name, data)
        assert not (ws.dir / name).exists()
    assert not (wrapper.logs / "running").exists()


@pytest.mark.wine_only("the command file runs the Windows program")
def test_a_job_started_while_its_folder_is_locked_gives_up_and_says_so(tmp_path, windows_bin):
    """The folder's lock held (the folder a run makes while it goes): a
    start gives up without running the program and says so; the next run,
    the lock free, moves that line into its own log, where the check finds
    it. Every file is archived once, nothing is refused."""
    wrapper = WindowsWrapper(tmp_path, windows_bin,
                             b"[Daily]\r\nEXTENSION=csv\r\nDELETE=1\r\n"
                             b"[Weekly]\r\nEXTENSION=csv,txt\r\nDELETE=1\r\n")
    ws = wrapper.ws
    sources = {f"r{n:02}.csv": ws.add(f"r{n:02}.csv") for n in range(20)}
    (wrapper.logs / "running").mkdir(parents=True)
    wrapper.run("Weekly")
    not_run = (wrapper.logs / "not-run.log").read_bytes()
    assert not_run.startswith(b"Not run: Weekly at ") and not_run.count(b"\r\n") == 1
    assert ws.names() == ws.base | set(sources) and wrapper.log_names() == ["not-run.log"]
    (wrapper.logs / "running").rmdir()
    wrapper.run("Daily")
    written = (wrapper.logs / "000001-Daily.log").read_bytes()
    assert written.startswith(b"== Daily at ") and not_run in written
    assert b"Error : Code" not in written and b"Impossible" not in written
    assert written.count(b"Traitement de ") == len(sources)
    assert ws.names() == ws.base | {name[:-4] + ".zip" for name in sources}
    assert wrapper.log_names() == ["000001-Daily.log"]
    assert not (wrapper.logs / "running").exists()


@pytest.mark.wine_only("the command file runs the Windows program")
def test_two_jobs_of_one_windows_folder_started_together_run_one_at_a_time(tmp_path, windows_bin,
                                                                          file_system_shim):
    """The first run is held inside the program (its first archive synced,
    not yet named) by the test shim; the second job of the same folder,
    started meanwhile as Task Scheduler starts it, gives up at once and says
    so, touching nothing. Released, the first archives every file once."""
    wrapper = WindowsWrapper(tmp_path, windows_bin,
                             b"[Daily]\r\nEXTENSION=csv\r\nDELETE=1\r\n"
                             b"[Weekly]\r\nEXTENSION=csv,txt\r\nDELETE=1\r\n")
    ws = wrapper.ws
    sources = {f"r{n:02}.csv": ws.add(f"r{n:02}.csv") for n in range(20)}
    hold = tmp_path / "hold"
    hold.mkdir()
    first = wrapper.start("Daily", env=shimmed(file_system_shim, pause_synced=str(hold)))
    try:
        deadline = time.monotonic() + 300
        while not (hold / "paused").exists():
            assert first.poll() is None, "the first run ended before it was held"
            assert time.monotonic() < deadline, "the first run was never held"
            time.sleep(0.01)
        second = wrapper.start("Weekly")
        second.wait(timeout=300)
        not_run = (wrapper.logs / "not-run.log").read_bytes()
        assert not_run.startswith(b"Not run: Weekly at "), show(not_run)
        assert set(sources) <= ws.names(), "the second run took files of the first"
    finally:
        (hold / "go").touch()
    first.wait(timeout=300)
    written = (wrapper.logs / "000001-Daily.log").read_bytes()
    assert b"Error : Code" not in written and b"Impossible" not in written, show(written)
    assert written.count(b"Traitement de ") == len(sources)
    assert ws.names() == ws.base | {name[:-4] + ".zip" for name in sources}
    for name, data in sources.items():
        check_archive(ws.dir / (name[:-4] + ".zip"), name, data)

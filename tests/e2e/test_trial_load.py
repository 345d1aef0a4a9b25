"""The trial load of the engine library in a child process (Linux program).

Before the program loads a library it has not tried yet, a child process
loads it, asks its version, has it make one small archive in a folder of
the child's own and unloads it. Whatever goes wrong there (a crash, a load
that never ends) ends the child, and the run reports the library as one
that cannot be loaded, with the reason on standard error; when no child can
be had (no process left to the user), the library is refused rather than
loaded untried. Each fault is caused for real: a stand-in engine that
crashes or hangs, the parent's SIGCHLD ignored, few descriptors, the user's
processes at their limit, the folder refused by strace, one byte of the
library's dynamic section changed.
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys

import pytest

from e2e_support import (LIB_MISSING, NO_EXEC, NO_VERSION, TZ, Output, RunReport, Rx, check_archive,
                         error_block, ext_block, file_line, line_matches, probe_message, show,
                         start_line, unloaded)
from test_engine import archived_or_refused
from test_faults import failing_new, reachable, strace  # noqa: F401 (fixtures)

pytestmark = pytest.mark.native_only("the trial load in a child process is the Linux program's")

CANNOT_LOAD = error_block("Impossible de charger la DLL")
HANG = 120  # seconds after which a run counts as hung: four times the trial's limit


# A sanitizer build's leak check needs a thread of its own and a tracer,
# which a limit on processes refuses; its checks that read memory need a
# pipe, which a limit on descriptors refuses. Neither is the program's.
NO_LEAK_CHECK = {"ASAN_OPTIONS": "detect_leaks=0"}
SANITIZER_FAILED = re.compile(rb"^==\d+==|runtime error: ", re.M)


def run_program(ws, prefix=(), env=None, timeout=HANG):
    """Runs the job Daily with no input, as a scheduler does, through prefix."""
    return subprocess.run([*prefix, str(ws.dir / ws.program), "Daily"], cwd=ws.cwd,
                          env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                               "LC_ALL": "C.UTF-8", "TZ": TZ, **(env or {})},
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


def what_it_did(proc):
    return (f"exit status {proc.returncode}\nstdout:\n{show(proc.stdout)}\n"
            f"stderr:\n{show(proc.stderr)}")


def reason_line(ws, reason):
    """The line on standard error that names the library and why it was refused."""
    return Rx(b"ZIPDLL\\.DLL : " + re.escape(ws.p(ws.engine)) + b" : " + reason + b"\r\n")


def assert_refused(ws, proc, data, reason):
    """The run ended well, reporting the library as one that cannot be
    loaded, exactly as when it is missing; the source untouched."""
    assert proc.returncode == 0, what_it_did(proc)
    said = RunReport(proc.stderr)
    assert line_matches(reason_line(ws, reason), said.other), what_it_did(proc)
    assert said.engine == b"aucun", what_it_did(proc)
    out = Output(proc.stdout)
    assert out.before == probe_message(LIB_MISSING) + unloaded(), what_it_did(proc)
    assert out.after == CANNOT_LOAD, what_it_did(proc)
    assert ws.names() == ws.base | {"a.txt"} and ws.read("a.txt") == data


def install(ws, engine):
    """The program with a stand-in engine (or ours, "real"); a job that
    deletes what it archives, and one file for it."""
    ws.install(engine=engine)
    ws.job("txt", delete=1)
    return ws.add("a.txt")


# ---------------------------------------------------------------- hangs and crashes

def test_engine_whose_load_never_ends_is_refused_at_the_time_limit(make_ws):
    """An engine whose constructor never returns: the child is killed at the
    trial's limit (30 s), and the run goes on without the engine."""
    ws = make_ws()
    data = install(ws, "hangs")
    proc = run_program(ws)
    assert_refused(ws, proc, data, "chargement d'essai arrêté au bout de 30 s".encode())


# A child that read a null pointer: killed by SIGSEGV; in the sanitizer
# build, whose run time handles the fault in the child, ended with status 1
# and its report.
CRASHED = (r"chargement d'essai (?:arrêté par le signal 11|"
           r"en échec \(code 1\) \([^\r\n]*(?:runtime error|AddressSanitizer)[^\r\n]*\))")

# stand-in engine -> the reason on standard error
WRONG_WHEN_ASKED_FOR_AN_ARCHIVE = {
    "crashes-in-exec": CRASHED,
    # exit(0) in ZipDllExec would end the run in the middle, with status 0.
    "exits-in-exec": r"chargement d'essai en échec \(code 0\)",
}


@pytest.mark.parametrize("engine, reason", WRONG_WHEN_ASKED_FOR_AN_ARCHIVE.items(),
                         ids=WRONG_WHEN_ASKED_FOR_AN_ARCHIVE.keys())
def test_engine_that_fails_when_asked_for_an_archive_is_refused(make_ws, engine, reason):
    """An engine whose version is asked well but whose ZipDllExec crashes,
    or ends the process: the trial's own archive meets it, in the child."""
    ws = make_ws()
    data = install(ws, engine)
    assert_refused(ws, run_program(ws), data, reason.encode())


PARENT_IGNORING_SIGCHLD = [sys.executable, "-c",
                           "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
                           "os.execv(sys.argv[1], sys.argv[1:])"]


def _uid_without_processes():
    """A user id no process runs as, for a limit on that user's processes."""
    taken = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/status") as status:
                taken.update(int(line.split()[1]) for line in status if line.startswith("Uid:"))
        except OSError:
            pass
    return next(uid for uid in range(2_000_000_000, 2_000_001_000) if uid not in taken)


def _no_process_left():
    """The user's processes at their limit: run as a user of no process,
    allowed one, the program itself, so that its fork fails (EAGAIN)."""
    if os.geteuid() != 0:
        pytest.skip("running as another user, with a process limit, needs root")
    uid = _uid_without_processes()
    return [shutil.which("prlimit"), "--nproc=1", shutil.which("setpriv"), f"--reuid={uid}",
            f"--regid={uid}", "--clear-groups", "--"]


def _as_a_user_with_descriptors(count, uid=None):
    """A run as an ordinary user (root's runs hold more, to check every
    folder) allowed count descriptors."""
    if os.geteuid() != 0:
        pytest.skip("running as another user needs root")
    uid = uid if uid is not None else _uid_without_processes()
    return [shutil.which("prlimit"), f"--nofile={count}", shutil.which("setpriv"),
            f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--"]


# case -> (stand-in engine, prefix of the program's command, reason on standard error)
WHEN_NO_TRIAL_COULD_RUN = {
    # SIGCHLD ignored: the system reaps the child itself, and waiting for it fails.
    "sigchld-ignored": ("crashes-in-version", lambda: PARENT_IGNORING_SIGCHLD, CRASHED),
    # Two descriptors free beside the standard ones, both the library's and
    # the job file's: none for the trial's output, which is said.
    "five-descriptors": ("crashes-in-version", lambda: _as_a_user_with_descriptors(5),
                         r"chargement d'essai impossible, pas de descripteur "
                         r"\(memfd_create : [^)]+\)"),
    "no-process-left": ("crashes-in-version", _no_process_left,
                        r"chargement d'essai impossible, pas de processus \(fork : [^)]+\)"),
}


@pytest.mark.parametrize("engine, prefix, reason", WHEN_NO_TRIAL_COULD_RUN.values(),
                         ids=WHEN_NO_TRIAL_COULD_RUN.keys())
def test_crashing_engine_is_refused_however_the_run_was_started(reachable, engine, prefix,
                                                                reason):
    """An engine that crashes when its version is asked, in a run whose
    parent ignores SIGCHLD, with few descriptors, or without a process to
    spare: never loaded untried, never a crash of the run."""
    command_prefix = prefix()
    ws = reachable()
    engine_path = ws.dir / ws.engine
    shutil.copy2(ws.engines_dir / engine / ws.engine, engine_path)
    ws.job("txt", delete=1)
    data = ws.add("a.txt")
    assert_refused(ws, run_program(ws, command_prefix, env=NO_LEAK_CHECK), data, reason.encode())


def test_trial_takes_no_descriptor_the_run_does_not_need(reachable):
    """With the fewest descriptors a run archives its file with, the trial
    goes well; with one fewer, it is not the trial that stops the run: the
    run itself has too few to archive, which the engine's load or the engine
    says."""
    ws = reachable()
    data = install(ws, "real")
    ws.job("txt", delete=0)
    uid = _uid_without_processes()
    os.chown(ws.dir, uid, uid)  # the user's folder, where the archive is written
    outcomes = {}
    for count in range(4, 33):
        proc = run_program(ws, _as_a_user_with_descriptors(count, uid), env=NO_LEAK_CHECK)
        if proc.returncode != 0 and SANITIZER_FAILED.search(proc.stderr):
            continue  # the sanitizer build's own checks need descriptors too
        assert proc.returncode == 0, what_it_did(proc)
        outcomes[count] = proc
        if ws.names() == ws.base | {"a.txt", "a.zip"}:
            break
    else:
        pytest.fail("no descriptor limit let the run archive its file")
    fewest = max(outcomes)
    assert fewest > 4, "even four descriptors were enough: the limit is not met"
    if fewest - 1 in outcomes:
        assert b"pas de descripteur" not in outcomes[fewest - 1].stderr, what_it_did(
            outcomes[fewest - 1])
    assert ws.read("a.txt") == data


# ---------------------------------------------------------------- the trial's folder

def _traced_run(ws, strace, trace_file, inject=()):
    prefix = [strace, "-f", "-qq", "-e", "trace=%file", *inject, "-o", str(trace_file), "--"]
    # LeakSanitizer, in a sanitizer build, cannot work under a tracer.
    return run_program(ws, prefix, env={"ASAN_OPTIONS": "detect_leaks=0"})


def _folders_made(trace):
    """The folders the trace shows made, with the mode asked and the result."""
    return re.findall(rb'^\d+ +mkdir\("([^"]+)", (0\d+)\) = (-?\d+)', trace, re.M)


def _trial_folders(trace):
    """The folders made: one per library tried (the one beside the program,
    then, when it is refused, the system's search's)."""
    made = [(path, mode) for path, mode, result in _folders_made(trace) if result == b"0"]
    assert made, show(trace)
    return made


@pytest.mark.parametrize("engine", ["real", "crashes-in-exec"])
def test_trial_archive_is_made_in_a_private_folder_removed_after_it(make_ws, strace, tmp_path,
                                                                    engine):
    """The trial makes its archive in a new folder of the system's temporary
    folder, open to the user alone; the folder is gone after the run,
    whether the child ended well or crashed in the middle of its archive."""
    ws = make_ws()
    data = install(ws, engine)
    trace_file = tmp_path / "trace"
    proc = _traced_run(ws, strace, trace_file)
    trace = trace_file.read_bytes()
    made = _trial_folders(trace)
    for folder, mode in made:
        assert folder.startswith(b"/tmp/.coffrelis-trial-") and mode == b"0700", show(trace)
        assert not os.path.lexists(folder), show(trace)
    folder = made[0][0]
    assert re.search(rb'openat\([^,]+, "' + re.escape(folder) + rb'/essai\.txt", [^)]*O_CREAT',
                     trace), show(trace)
    if engine == "real":
        assert len(made) == 1, show(trace)
        # The engine named its finished archive in the trial's folder.
        assert re.search(rb'"' + re.escape(folder) + rb'/essai\.zip"[^\n]*\) = 0$', trace,
                         re.M), show(trace)
        assert proc.returncode == 0, what_it_did(proc)
        assert Output(proc.stdout).after == ext_block(
            "txt", file_line(ws.p("a.txt"), ws.p("a.zip"))), what_it_did(proc)
        check_archive(ws.dir / "a.zip", "a.txt", data)
    else:
        assert_refused(ws, proc, data, CRASHED.encode())


def test_trial_folder_in_the_programs_folder_when_the_temporary_one_refuses(make_ws, strace,
                                                                            tmp_path):
    """The system's temporary folder refuses the trial's folder (its mkdir
    fails, injected): the trial's folder is made, hidden, in the program's
    folder, and gone after the trial, before any file is listed."""
    ws = make_ws()
    data = install(ws, "real")
    trace_file = tmp_path / "trace"
    proc = _traced_run(ws, strace, trace_file, ["-e", "inject=mkdir:error=EROFS:when=1"])
    trace = trace_file.read_bytes()
    made = _trial_folders(trace)
    assert len(made) == 1, show(trace)
    folder, mode = made[0]
    assert folder.startswith(os.fsencode(ws.dir) + b"/.coffrelis-trial-"), show(trace)
    assert mode == b"0700" and not os.path.lexists(folder), show(trace)
    assert proc.returncode == 0, what_it_did(proc)
    assert Output(proc.stdout).after == ext_block(
        "txt", file_line(ws.p("a.txt"), ws.p("a.zip"))), what_it_did(proc)
    assert ws.names() == ws.base | {"a.zip"}
    check_archive(ws.dir / "a.zip", "a.txt", data)


def test_engine_is_refused_when_no_folder_can_be_had_for_its_trial(make_ws, strace, tmp_path):
    """Every folder refused (mkdir fails, injected): the engine cannot be
    tried, and is refused rather than loaded untried."""
    ws = make_ws()
    data = install(ws, "real")
    proc = _traced_run(ws, strace, tmp_path / "trace", ["-e", "inject=mkdir:error=EROFS"])
    assert_refused(ws, proc, data,
                   rb"chargement d'essai impossible, pas de dossier \(mkdtemp : [^)]+\)")


def test_trial_folder_is_removed_whichever_allocation_fails(make_ws, strace, failing_new,
                                                            tmp_path):
    """The n-th operator new of the program's main thread fails (a preloaded
    operator new), for every n of a run that only probes the engine: every
    trial folder made is gone after the run, and each run ends with exit
    status 0."""
    ws = make_ws()
    ws.install()
    ws.job("none")  # nothing to archive: the run is its probe
    env = {"LD_PRELOAD": failing_new, "ASAN_OPTIONS": "verify_asan_link_order=0,detect_leaks=0"}
    count_file = tmp_path / "count"
    counted = run_program(ws, env={**env, "COFFRELIS_COUNT_NEW": str(count_file)})
    assert counted.returncode == 0, what_it_did(counted)
    total = int(count_file.read_text())

    def run_failing_at(n):
        trace_file = tmp_path / f"trace-{n}"
        proc = run_program(ws, [strace, "-f", "-qq", "-e", "trace=mkdir", "-o", str(trace_file),
                                "--"], env={**env, "COFFRELIS_FAIL_NEW_AT": str(n)})
        trace = trace_file.read_bytes()
        made = [path for path, _, result in _folders_made(trace) if result == b"0"]
        left = [path for path in made if os.path.lexists(path)]
        for path in left:
            shutil.rmtree(path)  # shown below, not left to the machine
        if proc.returncode != 0 or left:
            return f"allocation {n} of {total} failing: left {left}\n{what_it_did(proc)}"
        return None

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        failures = [failure for failure in pool.map(run_failing_at, range(1, total + 1))
                    if failure is not None]
    assert not failures, "\n\n".join(failures)


# ---------------------------------------------------------------- one byte of a tag changed

def _dynamic_tags(library):
    """The offset of the tag of each entry of the dynamic section, its
    closing DT_NULL included (a 64-bit little-endian library)."""
    u16 = lambda at: int.from_bytes(library[at:at + 2], "little")  # noqa: E731
    u64 = lambda at: int.from_bytes(library[at:at + 8], "little")  # noqa: E731
    phoff, phnum = u64(32), u16(56)
    dynamic = next(u64(at + 8) for at in (phoff + 56 * i for i in range(phnum))
                   if int.from_bytes(library[at:at + 4], "little") == 2)  # PT_DYNAMIC
    at = dynamic
    while True:
        yield u64(at), at
        if u64(at) == 0:
            return
        at += 16


def _changed_tag_bytes(library):
    """Each byte of each tag, its highest bit flipped, and its lowest."""
    for index, (tag, at) in enumerate(_dynamic_tags(library)):
        for byte in range(8):
            for flip in (0x80, 0x01):
                yield f"dyn{index}-{tag:#x}-byte{byte}^{flip:#x}", at + byte, flip


def _run_with_changed_byte(make_ws, program, library, name, offset, flip):
    """Runs the job with the engine's byte at offset flipped: None when the
    run ends as it must (archives the file, or refuses the library), else
    what went wrong."""
    ws = make_ws(name)
    os.link(program, ws.dir / ws.program)
    changed = bytearray(library)
    changed[offset] ^= flip
    (ws.dir / ws.engine).write_bytes(changed)
    ws.base |= {ws.program, ws.engine}
    ws.job("txt", delete=1)
    data = ws.add("a.txt")
    try:
        proc = run_program(ws)
    except subprocess.TimeoutExpired:
        return f"{name}: the run did not end within {HANG} s"
    what = f"{name}: {what_it_did(proc)}"
    try:
        archived_or_refused(ws, proc, data, what)
    except AssertionError as failure:
        return str(failure)
    finally:
        shutil.rmtree(ws.dir)
    return None


def test_engine_with_one_byte_of_a_dynamic_tag_changed_never_crashes_the_run(make_ws, bin_dir,
                                                                             tmp_path):
    """Each byte of each tag of the engine's dynamic section changed, one at
    a time: some changes reach only the compressing code (DT_PLTREL's high
    byte); every run ends with exit status 0 and either archives the file
    as always or reports the library as one that cannot be loaded."""
    library = (bin_dir / "libzipdll.so").read_bytes()
    assert library[4:6] == b"\x02\x01", "the table is made for a 64-bit little-endian library"
    program = tmp_path / "Coffrelis"  # one copy, linked into each case's folder
    shutil.copy2(bin_dir / "Coffrelis", program)
    # The runs wait on the program, not on this process: a few at a time,
    # whatever the machine's number of cores.
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        failures = [failure for failure in pool.map(
            lambda case: _run_with_changed_byte(make_ws, program, library, *case),
            _changed_tag_bytes(library)) if failure is not None]
    assert not failures, "\n\n".join(failures)

"""Deleting a source that no lease vouches for, on Linux: a file system that
grants no lease (ramfs, and others by the kernel's choice), another user's
file (a lease is its owner's, or needs CAP_LEASE). There a source goes only
when /proc shows that no other process has it open or mapped; a source held
by a program stays, with the refusal's line, and the reason on standard
error, so that what the program writes into it afterwards is kept.

Each holder is a real process that opens the source for appending, as a
service holds its log, and writes more into it once the run has ended: its
later bytes must be in the file."""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

import leftovers
from e2e_support import (TZ, Output, RunReport, Workspace, assert_blocks, check_archive,
                         delete_refused, file_line, show)
from mounts import Image
from test_faults import HANG, MIB, reachable  # noqa: F401

pytestmark = pytest.mark.native_only("leases, owners and /proc of the Linux program")

JOB_USER = 4101  # the folder's owner, who runs the job
OTHER_USER = 4102  # another user, whose service keeps its log open
KEPT = "Non supprim\u00e9 : ".encode()
NO_RIGHTS = b"pas de bail, faute de droits sur le fichier ; "

# Opens the file for appending, gives its process id, and writes what it is
# given once its standard input ends.
WRITER = """
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
sys.stdout.write("%d\\n" % os.getpid())
sys.stdout.flush()
os.write(fd, sys.stdin.buffer.read())
"""

# Maps the file into its memory, shared, closes it (Python's own mmap would
# keep a descriptor), gives its process id, and writes what it is given over
# the file's first bytes through the map.
MAPPER = """
import ctypes, mmap, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                      ctypes.c_int, ctypes.c_long]
fd = os.open(sys.argv[1], os.O_RDWR)
size = os.fstat(fd).st_size
address = libc.mmap(None, size, mmap.PROT_READ | mmap.PROT_WRITE, mmap.MAP_SHARED, fd, 0)
assert address not in (None, ctypes.c_void_p(-1).value), ctypes.get_errno()
os.close(fd)
sys.stdout.write("%d\\n" % os.getpid())
sys.stdout.flush()
later = sys.stdin.buffer.read()
ctypes.memmove(address, later, len(later))
"""

# Run as the first process of a PID namespace of its own: starts the writer,
# runs the program once the writer holds its file, then has the writer
# write its later bytes; says what happened as JSON.
INSIDE = """
import json, subprocess, sys
spec = json.loads(sys.argv[1])
if spec["proc_options"]:
    subprocess.run(["mount", "-o", "remount," + spec["proc_options"], "/proc"], check=True)
writer = subprocess.Popen(spec["writer"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
pid = int(writer.stdout.readline())
program = subprocess.run(spec["program"], cwd=spec["cwd"], env=spec["env"],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=spec["hang"])
writer.communicate(bytes.fromhex(spec["later"]), timeout=spec["hang"])
json.dump({"writer": pid, "writer_status": writer.returncode, "status": program.returncode,
           "stdout": program.stdout.hex(), "stderr": program.stderr.hex()}, sys.stdout)
"""


def _tool(name):
    found = shutil.which(name)
    if found is None:
        pytest.skip(f"{name} (util-linux) is missing: no process can run as another user "
                    "or in a namespace of its own")
    return found


def as_user(uid):
    if os.geteuid() != 0:
        pytest.skip("running processes as other users needs root")
    return [_tool("setpriv"), f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--"]


class Held:
    """One run of the job while a writer, run as writer_uid (or as the
    tests), holds a file open for appending, as a service holds its log, and
    writes later bytes into it once the run is over.

    Both run in a PID namespace of their own, with its own /proc: every
    process the run can meet is one the test knows of, whatever else runs on
    the machine (a supervisor that shuts its descriptors off even from root
    would keep a root run from proving anything)."""

    def __init__(self, ws, held, later, writer_uid=None, prefix=(), proc_options="",
                 writer=WRITER):
        if os.geteuid() != 0:
            pytest.skip("a PID namespace of its own needs root")
        writer = [*(as_user(writer_uid) if writer_uid is not None else []), sys.executable,
                  "-I", "-c", writer, os.fsdecode(ws.dir / held)]
        spec = {"writer": writer,
                "program": [*prefix, *ws.platform.command(ws.dir / ws.program, ["Daily"])],
                "cwd": os.fsdecode(ws.cwd), "hang": HANG, "later": later.hex(),
                "proc_options": proc_options,
                "env": {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8",
                        "TZ": TZ}}
        proc = subprocess.run([_tool("unshare"), "--pid", "--fork", "--mount-proc", "--",
                               sys.executable, "-I", "-c", INSIDE, json.dumps(spec)],
                              capture_output=True, timeout=2 * HANG + 10)
        if proc.returncode != 0 and b"unshare:" in proc.stderr:
            pytest.skip(f"no PID namespace can be made here: {show(proc.stderr).strip()}")
        assert proc.returncode == 0, f"the run in its namespace failed:\n{show(proc.stderr)}"
        ran = json.loads(proc.stdout)
        assert ran["writer_status"] == 0, "the writer failed"
        assert ran["status"] == 0, f"exit status {ran['status']}"
        self.writer = ran["writer"]  # its process id, as the run saw it
        self.out = Output(bytes.fromhex(ran["stdout"]))
        self.err = bytes.fromhex(ran["stderr"])


def kept_line(ws, name, why):
    """The reason, on standard error, why a source stays."""
    return re.escape(KEPT + ws.p(name) + b" (") + why + rb"\)\r\n"


def assert_stderr(err, *lines):
    """Standard error holds exactly these lines, in any order, before the
    run's summary."""
    said = RunReport(err)
    body = b"".join(said.files) + said.other
    pattern = b"".join(b"(?=(?:[^\n]*\n)*" + line + b")" for line in lines)
    found = re.fullmatch(pattern + b"(?:[^\n]*\r\n){%d}" % len(lines), body)
    assert found, f"unexpected standard error:\n{show(err)}"


def two_logs(ws, held, idle, uid=None):
    """Two logs of one content, owned by uid (or the tests): held will be
    kept open by a writer, idle by no one."""
    data = ws.add(held)
    ws.add(idle, data)
    if uid is not None:
        for name in (held, idle):
            os.chown(ws.fs(name), uid, uid)
            os.chmod(ws.fs(name), 0o644)
    return data


# ---------------------------------------------------------------- file systems without leases

def _ramfs(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a ramfs needs root")
    base = tmp_path / "ramfs"
    base.mkdir()
    leftovers.claim(base)
    point = base / "fs"
    point.mkdir()
    mounted = subprocess.run(["mount", "-t", "ramfs", "-o", "mode=0755", "coffrelis-test",
                              str(point)], capture_output=True, timeout=HANG)
    if mounted.returncode != 0:
        pytest.skip(f"a ramfs cannot be mounted here: {show(mounted.stderr).strip()}")

    def release():
        if subprocess.run(["umount", str(point)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(point)], capture_output=True)
    return point, release


def _vfat(tmp_path):
    image = Image("vfat", tmp_path / "vfat", 32 * MIB)
    return image.point, image.release


FILE_SYSTEMS = {"ramfs": _ramfs, "vfat": _vfat}


LATER = b"a line written after the run\n"


@pytest.mark.parametrize("mount", FILE_SYSTEMS.values(), ids=FILE_SYSTEMS.keys())
def test_a_held_source_stays_on_any_local_file_system(mount, tmp_path, bin_dir, engines_dir):
    """A program keeps held.log open and writes to it after the run: it
    stays, whether the file system refuses the lease as held (FAT) or grants
    none at all (ramfs, where /proc shows the writer); idle.log, open
    nowhere, goes."""
    point, release = mount(tmp_path)
    try:
        ws = Workspace(point, bin_dir, engines_dir).install()
        ws.job("log", delete=1)
        data = two_logs(ws, "held.log", "idle.log")
        run = Held(ws, "held.log", LATER)
        assert_blocks(run.out, [("log", [[file_line(ws.p("held.log"), ws.p("held.zip")),
                                          delete_refused(ws.p("held.log"))],
                                         [file_line(ws.p("idle.log"), ws.p("idle.zip"))]])])
        # A lease refused says it all; without leases, /proc names the writer.
        assert_stderr(run.err, kept_line(ws, "held.log", rb"(?:ouvert par un autre programme|"
                                         rb"[^\r\n]* ; ouvert par le processus %d)" % run.writer))
        assert ws.names() == ws.base | {"held.log", "held.zip", "idle.zip"}
        assert ws.read("held.log") == data + LATER
        check_archive(ws.dir / "held.zip", "held.log", data)
        check_archive(ws.dir / "idle.zip", "idle.log", data)
    finally:
        release()


def test_a_source_a_writer_has_mapped_stays(tmp_path, bin_dir, engines_dir):
    """On a ramfs, which grants no lease, a program has mapped held.log into
    its memory and closed it, as some databases do, and writes through the
    map after the run: /proc shows the map, so the file stays, and what the
    program wrote is in it."""
    point, release = _ramfs(tmp_path)
    try:
        ws = Workspace(point, bin_dir, engines_dir).install()
        ws.job("log", delete=1)
        data = two_logs(ws, "held.log", "idle.log")
        run = Held(ws, "held.log", LATER, writer=MAPPER)
        assert_blocks(run.out, [("log", [[file_line(ws.p("held.log"), ws.p("held.zip")),
                                          delete_refused(ws.p("held.log"))],
                                         [file_line(ws.p("idle.log"), ws.p("idle.zip"))]])])
        assert_stderr(run.err, kept_line(ws, "held.log", rb"[^\r\n]* ; projet\xc3\xa9 en "
                                         rb"m\xc3\xa9moire par le processus %d" % run.writer))
        assert ws.names() == ws.base | {"held.log", "held.zip", "idle.zip"}
        assert ws.read("held.log") == LATER + data[len(LATER):]
        check_archive(ws.dir / "held.zip", "held.log", data)
    finally:
        release()


# ---------------------------------------------------------------- another user's files

def test_another_users_held_log_stays_in_a_users_run(reachable):
    """In a folder the job's user owns, error.log is another user's, kept
    open by that user's service: no lease can be had on it, and the run may
    not look at every process, so nothing proves it free. It stays, and so
    does quiet.log, of the same owner and open nowhere, each with its reason;
    every line the service writes afterwards is in error.log."""
    ws = reachable()
    os.chown(ws.dir, JOB_USER, JOB_USER)
    ws.job("log", delete=1)
    data = two_logs(ws, "error.log", "quiet.log", OTHER_USER)
    run = Held(ws, "error.log", LATER, OTHER_USER, as_user(JOB_USER))
    assert_blocks(run.out, [("log", [[file_line(ws.p(name), ws.p(name[:-4] + ".zip")),
                                      delete_refused(ws.p(name))]
                                     for name in ("error.log", "quiet.log")])])
    assert_stderr(run.err, *(kept_line(ws, name, re.escape(NO_RIGHTS) + rb"[^\r\n]+")
                             for name in ("error.log", "quiet.log")))
    assert ws.names() == ws.base | {"error.log", "error.zip", "quiet.log", "quiet.zip"}
    assert ws.read("error.log") == data + LATER
    assert ws.read("quiet.log") == data
    check_archive(ws.dir / "error.zip", "error.log", data)


WITHOUT_LEASES = ("setpriv", "--bounding-set", "-lease", "--")


def test_another_users_file_goes_in_a_root_run_only_when_proven_idle(reachable):
    """Root without CAP_LEASE (a service whose capabilities are bounded)
    takes no lease on another user's file, but sees every process: error.log,
    which that user's service keeps open, stays, the service named on
    standard error, and its later lines are in it; idle.log, open nowhere,
    is proven idle and goes."""
    ws = reachable()
    ws.job("log", delete=1)
    data = two_logs(ws, "error.log", "idle.log", OTHER_USER)
    run = Held(ws, "error.log", LATER, OTHER_USER, [_tool("setpriv"), *WITHOUT_LEASES[1:]])
    assert_blocks(run.out, [("log", [[file_line(ws.p("error.log"), ws.p("error.zip")),
                                      delete_refused(ws.p("error.log"))],
                                     [file_line(ws.p("idle.log"), ws.p("idle.zip"))]])])
    assert_stderr(run.err, kept_line(ws, "error.log", re.escape(NO_RIGHTS)
                                     + b"ouvert par le processus %d" % run.writer))
    assert ws.names() == ws.base | {"error.log", "error.zip", "idle.zip"}
    assert ws.read("error.log") == data + LATER
    check_archive(ws.dir / "error.zip", "error.log", data)
    check_archive(ws.dir / "idle.zip", "idle.log", data)


def test_nothing_is_proven_where_proc_hides_processes(reachable):
    """The same root run, with /proc mounted to hide other users' processes
    from those who may not look at them (hidepid=invisible): what it lists
    may not be all there is, so neither log is proven idle; both stay, each
    with its reason."""
    ws = reachable()
    ws.job("log", delete=1)
    data = two_logs(ws, "error.log", "idle.log", OTHER_USER)
    run = Held(ws, "error.log", LATER, OTHER_USER, [_tool("setpriv"), *WITHOUT_LEASES[1:]],
               proc_options="hidepid=invisible")
    assert_blocks(run.out, [("log", [[file_line(ws.p(name), ws.p(name[:-4] + ".zip")),
                                      delete_refused(ws.p(name))]
                                     for name in ("error.log", "idle.log")])])
    hidden = re.escape(NO_RIGHTS + "/proc : mont\u00e9 pour cacher des processus (hidepid)".encode())
    assert_stderr(run.err, *(kept_line(ws, name, hidden) for name in ("error.log", "idle.log")))
    assert ws.names() == ws.base | {"error.log", "error.zip", "idle.log", "idle.zip"}
    assert ws.read("error.log") == data + LATER
    assert ws.read("idle.log") == data

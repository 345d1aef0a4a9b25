"""Faults met while archiving, each one caused for real on this machine: a full
disk, a file size limit, rights refused, a read-only file system, files that
change, vanish or are replaced while the program works, the program killed in
the middle of an archive, its standard output closed or broken, a failing sync.

Whatever the fault, a source is deleted only once an archive holding exactly
its bytes is on disk; the engine reports the fault; no archive and no
temporary file stay behind; the source keeps its bytes; the scan goes on with
the next file; and the program ends with exit status 0.

The program is watched from outside through /proc while it works: which files
it holds open, how many threads it runs. A test that must act at a given point
of the work has the program held there by a preloaded library
(tests/support/FileSystemShim.c: at a read of the file past a given offset, or
once the archive is synced), stops it (SIGSTOP), checks from /proc that the
point is the right one, acts, and lets it go on (SIGCONT, then the hold
released): whatever the machine's speed or cores, the program waits for the
test at that very point.

Some faults need root (mounting a file system, running as another user) or a
tool (setpriv, strace); where the machine cannot make one, its test is
skipped with the reason. Most are caused through Linux's own interfaces and
concern the Linux program; a kill, and a name taken while the archive is
written, are made to the Windows program under Wine as well (Wine runs it as
one Linux process, seen through /proc like the other).
"""

import errno
import fcntl
import grp
import os
import pwd
import random
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time

import pytest

import leftovers
import wine_diagnostics

from e2e_support import (ARCHIVE_EXISTS, CHANGED, CLAIM_MARKER, CREATE_FAILED, ENGINE_TEXTS,
                         NAME_FAILED, NOT_REGULAR, OPEN_FAILED, TZ, WRITE_FAILED, Output,
                         RunReport, Workspace, assert_blocks, check_archive, enc, end_line,
                         engine_error, ext_block, file_line, has_unnamed_files, is_pending_name,
                         native_only, pending_name, ntfs_order, show, start_line, cases, wine_only,
                         without_summary)

# Faults caused with Linux's own means: mounts, setpriv, rlimits, strace.
linux_fault = pytest.mark.native_only("faults caused through Linux interfaces")

KIB = 1024
MIB = 1024 * KIB
PAGE = os.sysconf("SC_PAGE_SIZE")  # what a tmpfs gives a file at a time
# Larger than two of the engine's 4 MiB chunks, so that it compresses on
# worker threads and reads its second half while the first is compressed.
BIG = 9 * MIB + 12345
HANG = 120  # seconds after which a run or a wait counts as hung


BANNER_FIRST_LINE = b"Coffrelis 1.0 - une archive zip par fichier\r\n"


# ---------------------------------------------------------------- data

def varied_text(size, seed):
    """Text of random words: it compresses, but slowly at the engine's level."""
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    vocabulary = ["".join(rng.choices(letters, k=rng.randint(2, 10))) for _ in range(4000)]
    vocabulary += ["\n"] * 300
    block = " ".join(rng.choices(vocabulary, k=250_000)).encode()
    out = bytearray()
    n = 0
    while len(out) < size:
        out += b"%d/%d " % (seed, n) + block
        n += 1
    return bytes(out[:size])


def small_text(tag):
    return f"{tag}: a small healthy file\n".encode() * 300


def because(code, subject, error):
    """The engine's report of a failure, with the system's reason for it."""
    return (b"Error : Code = %d - Message = " % code + enc(ENGINE_TEXTS[code]) + enc(subject)
            + b" (" + os.strerror(error).encode() + b") ")


def in_scan_order(ws, *names):
    """Creates the files empty and returns their names in the order the
    program's scan meets them: NTFS's order for the Linux program, the
    folder's own listing order for the Windows one under Wine. Writing into
    the files later does not change it."""
    for name in names:
        ws.add(name, b"")
    if ws.platform.name == "native":
        return ntfs_order(names)
    return [name for name in os.listdir(ws.dir) if name in names]


# ---------------------------------------------------------------- a watched run

class Watched:
    """The program running in the background, watched through /proc."""

    def __init__(self, ws, *args, prefix=(), preexec_fn=None, stdout=subprocess.PIPE,
                 read_stdout=True, env=None, hold=None):
        self.hold = hold  # where the program waits for the test, if anywhere
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8", "TZ": TZ,
               **ws.platform.env(), **(hold.env() if hold else {}), **(env or {})}
        # Under Wine, the process started is the one that runs the program.
        self.proc = subprocess.Popen([*prefix, *ws.platform.command(ws.dir / ws.program, args)],
                                     cwd=ws.cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=stdout, stderr=subprocess.PIPE,
                                     preexec_fn=preexec_fn)
        self.pid = self.proc.pid
        self.platform, self.log = ws.platform, ws.log
        self.out = bytearray()
        self.err = bytearray()
        self._readers = [threading.Thread(target=self._drain, args=(self.proc.stderr, self.err),
                                          daemon=True)]
        if stdout == subprocess.PIPE and read_stdout:
            self._readers.append(threading.Thread(target=self._drain,
                                                  args=(self.proc.stdout, self.out), daemon=True))
        for reader in self._readers:
            reader.start()

    @staticmethod
    def _drain(stream, into):
        for chunk in iter(lambda: stream.read1(65536), b""):
            into.extend(chunk)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=HANG)
        for reader in self._readers:
            reader.join(timeout=HANG)
        if self.hold:
            self.hold.remove()

    # what /proc shows
    def open_files(self):
        """The files the program has open to read or write them:
        {descriptor: what it leads to}."""
        folder = f"/proc/{self.pid}/fd"
        targets = {}
        try:
            fds = os.listdir(folder)
        except OSError:
            return targets
        for fd in fds:
            try:
                target = os.readlink(f"{folder}/{fd}")
                with open(f"/proc/{self.pid}/fdinfo/{fd}") as f:
                    flags = next(int(line.split()[1], 8) for line in f
                                 if line.startswith("flags:"))
            except (OSError, StopIteration):
                continue  # closed meanwhile
            # Not the files the program holds for their identity only (the
            # source it may delete), which it neither reads nor writes.
            if not flags & os.O_PATH:
                targets[int(fd)] = target
        return targets

    def holds(self, path):
        """True when the program holds the file at path open."""
        return os.fsdecode(path) in self.open_files().values()

    def new_files(self, folder, known):
        """Sizes of the files the program holds open in folder under none of
        the known names: the archive it writes, whether unnamed (O_TMPFILE)
        or under a temporary name."""
        folder = os.fsdecode(folder)
        known = {os.fsdecode(name) for name in known}
        sizes = []
        for fd, target in self.open_files().items():
            if os.path.dirname(target) == folder and os.path.basename(target) not in known:
                try:
                    sizes.append(os.stat(f"/proc/{self.pid}/fd/{fd}").st_size)
                except OSError:
                    pass
        return sizes

    def read_position(self, path):
        """How far the program has read the file at path, as long as it holds it."""
        for fd, target in self.open_files().items():
            if target == os.fsdecode(path):
                try:
                    with open(f"/proc/{self.pid}/fdinfo/{fd}") as f:
                        return int(f.readline().split()[1])
                except (OSError, IndexError, ValueError):
                    pass
        return 0

    def threads(self):
        try:
            return len(os.listdir(f"/proc/{self.pid}/task"))
        except OSError:
            return 0

    def wait_until(self, what, condition):
        deadline = time.monotonic() + HANG
        while True:
            if condition():
                return
            if self.proc.poll() is not None:
                status = self.ended()
                pytest.fail(f"the program ended before {what}: exit status {status}\n"
                            f"stdout:\n{show(bytes(self.out))}\nstderr:\n{show(bytes(self.err))}"
                            f"{self.platform.report(self.log)}")
            if time.monotonic() > deadline:
                pytest.fail(f"still waiting, after {HANG} s, until {what}")
            time.sleep(0.0005)

    # acting on it
    def stop(self):
        """Stops every thread of the program and waits until they all are.
        False when the program ended before the signal reached it: it may
        finish its work between the moment a test saw it and the signal."""
        self.proc.send_signal(signal.SIGSTOP)  # sends nothing once it has ended
        deadline = time.monotonic() + HANG
        # Until it is waited for, an ended program stays in /proc, as a zombie.
        while self.proc.poll() is None:
            if self._all_stopped():
                return True
            if time.monotonic() > deadline:
                pytest.fail("the program did not stop")
            time.sleep(0.0005)
        return False

    def _all_stopped(self):
        tasks = f"/proc/{self.pid}/task"
        for task in os.listdir(tasks):
            state = wine_diagnostics.stat_fields(f"{tasks}/{task}/stat")[:1]
            if state not in ([], [b"T"], [b"t"]):  # [] : a thread that has just ended
                return False
        return True

    # Through Popen, which sends nothing once the program has ended and been
    # waited for: its process id may be another process's by then.
    def resume(self):
        self.proc.send_signal(signal.SIGCONT)
        if self.hold:
            self.hold.release()

    def wait_for_hold(self, what):
        """Waits until the program is held at the hold's point."""
        self.wait_until(what, self.hold.reached)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        return self.ended()

    def ended(self):
        """Waits for the end of the run; returns its exit status."""
        try:
            status = self.proc.wait(timeout=HANG)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            pytest.fail(f"the run did not end within {HANG} s")
        for reader in self._readers:
            reader.join(timeout=HANG)
        if self.platform.name == "wine":
            # Wine's own lines go to the case's log; the program's stay.
            program, wine = wine_diagnostics.split_stderr(bytes(self.err))
            with open(self.log, "ab") as f:
                f.write(f"== {' '.join(map(str, self.proc.args))} (watched)\n".encode() + wine
                        + f"== exit status {status}\n".encode())
            self.err = bytearray(program)
        return status

    def finish(self):
        """Waits for the end of a run that must go well; returns its output."""
        status = self.ended()
        assert status == 0, (f"exit status {status}\nstdout:\n{show(bytes(self.out))}\n"
                             f"stderr:\n{show(bytes(self.err))}{self.platform.report(self.log)}")
        assert RunReport(bytes(self.err)).other == b"", (
            f"unexpected standard error:\n{show(bytes(self.err))}{self.platform.report(self.log)}")
        return Output(bytes(self.out))


def run(ws, *args, **options):
    with Watched(ws, *args, **options) as watched:
        return watched.finish()


def shim_library():
    """The built libfile_system_shim.so, which the tests preload."""
    shim = os.environ.get("COFFRELIS_FILE_SYSTEM_SHIM")
    if not shim or not os.path.isfile(shim):
        pytest.fail("environment variable COFFRELIS_FILE_SYSTEM_SHIM must name the built "
                    f"libfile_system_shim.so (it is {shim!r})", pytrace=False)
    return shim


class Hold:
    """A point where the preloaded shim holds the program: there it makes
    folder/paused and waits until folder/go exists. Its settings are the
    shim's (COFFRELIS_SHIM_<NAME>), the folder given to the one named."""

    def __init__(self, name, **settings):
        self.folder = tempfile.mkdtemp(prefix="coffrelis-hold-")
        self.settings = {name: self.folder, **settings}

    def env(self):
        return shimmed(shim_library(), **self.settings)

    def reached(self):
        return os.path.exists(os.path.join(self.folder, "paused"))

    def release(self):
        open(os.path.join(self.folder, "go"), "wb").close()

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def held_reading(path):
    """Held at the engine's first read of path past its first half: the file
    open, part of it read, its first chunks on the worker threads."""
    return Hold("pause_read", pause_read_file=os.fsdecode(path), pause_read_from=str(BIG // 2))


def held_after_reading():
    """Held once the archive is synced: every source read, checked and closed,
    the archive not yet named."""
    return Hold("pause_synced")


def reading_started(watched, path):
    """The engine holds path open and compresses it on its worker threads: it
    has read from it, and has not yet made its final check of the file (the
    workers end before that check)."""
    return watched.holds(path) and watched.threads() > 1


def stop_while_reading(watched, path):
    """Stops the program held by held_reading(path)."""
    watched.wait_for_hold(f"the engine reads {os.fsdecode(path)}")
    assert watched.stop() and reading_started(watched, path), (
        "the program was held elsewhere than in the reading of the file")


def stop_after_reading(watched, path):
    """Stops the program held by held_after_reading(): the engine has read
    path, checked it and closed it, and neither named the file's archive nor
    deleted the file."""
    watched.wait_for_hold(f"the engine has read and closed {os.fsdecode(path)}")
    return watched.stop() and not watched.holds(path) and os.path.exists(path)


def test_a_run_that_ended_before_the_stop_signal_is_told_apart(ws):
    """The program can end its work between the moment a test sees it at a
    point and the stop signal: stop() says so at once, instead of waiting for
    threads that will never stop, and the run still ends as it did."""
    ws.job("log", delete=1)
    ws.add("a.log", small_text("a"))
    with Watched(ws, "Daily") as watched:
        deadline = time.monotonic() + HANG
        # Ended and not yet waited for: a zombie, as the signal finds it.
        while not _zombie(watched.pid):
            assert time.monotonic() < deadline, "the run did not end"
            time.sleep(0.001)
        assert watched.stop() is False
        watched.resume()
        out = watched.finish()
    assert out.after == ext_block("log", file_line(ws.p("a.log"), ws.p("a.zip")))


def _zombie(pid):
    return wine_diagnostics.stat_fields(f"/proc/{pid}/stat")[:1] == [b"Z"]


# ---------------------------------------------------------------- places

@pytest.fixture
def reachable(bin_dir, engines_dir):
    """Factory of workspaces in a folder that every user may enter (the
    parents of tmp_path are root's alone when the suite runs as root)."""
    root = tempfile.mkdtemp(prefix="coffrelis-faults-")
    os.chmod(root, 0o755)

    def make(folder="app"):
        return Workspace(root, bin_dir, engines_dir, folder).install()

    yield make
    _remove_tree(root)


def _remove_tree(folder):
    """Removes a folder whose sub-folders a test may have closed to everyone."""
    os.chmod(folder, 0o755)
    for entry in os.scandir(folder):
        if entry.is_dir(follow_symlinks=False):
            _remove_tree(entry.path)
    shutil.rmtree(folder)


class Unprivileged:
    """How to run the program as a user without privileges."""

    def __init__(self, prefix, uid=None, gid=None):
        self.prefix = prefix
        self.uid = uid
        self.gid = gid

    def may_write(self, folder):
        if self.uid is not None:
            os.chown(folder, self.uid, self.gid)


@pytest.fixture(scope="session")
def unprivileged():
    if os.geteuid() != 0:
        return Unprivileged([])  # the suite itself runs without privileges
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("setpriv (util-linux) is missing: the program cannot be run as "
                    "an unprivileged user, and root reads and writes everything")
    try:
        uid = pwd.getpwnam("nobody").pw_uid
        gid = grp.getgrnam("nogroup").gr_gid
    except KeyError:
        pytest.skip("no user nobody or no group nogroup: no unprivileged user to run the program")
    prefix = [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
    probe = subprocess.run(prefix + ["/bin/true"], capture_output=True, timeout=HANG)
    if probe.returncode != 0:
        pytest.skip(f"setpriv cannot switch to the user nobody here: {show(probe.stderr)}")
    return Unprivileged(prefix, uid, gid)


class Tmpfs:
    def __init__(self, base):
        self.base = base
        self.points = []

    def mount(self, options="size=64m"):
        if os.geteuid() != 0:
            pytest.skip("mounting a file system needs root")
        if not self.points:
            self.base.mkdir(exist_ok=True)
            leftovers.claim(self.base)
        point = self.base / f"fs{len(self.points)}"
        point.mkdir()
        proc = subprocess.run(["mount", "-t", "tmpfs", "-o", f"mode=0755,{options}",
                               "coffrelis-test", str(point)], capture_output=True, timeout=HANG)
        if proc.returncode != 0:
            pytest.skip(f"a tmpfs cannot be mounted here: {show(proc.stderr).strip()}")
        self.points.append(point)
        return point

    @staticmethod
    def remount(point, options):
        proc = subprocess.run(["mount", "-o", f"remount,{options}", str(point)],
                              capture_output=True, timeout=HANG)
        assert proc.returncode == 0, f"remount,{options}: {show(proc.stderr)}"

    def unmount_all(self):
        for point in reversed(self.points):
            if subprocess.run(["umount", str(point)], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", str(point)], capture_output=True)


@pytest.fixture
def tmpfs(tmp_path):
    mounts = Tmpfs(tmp_path / "tmpfs")
    yield mounts
    mounts.unmount_all()


def used_bytes(point):
    info = os.statvfs(point)
    return (info.f_blocks - info.f_bfree) * info.f_frsize


def free_bytes(point):
    info = os.statvfs(point)
    return info.f_bavail * info.f_frsize


def leave_room(point, room):
    """Shrinks the tmpfs at point so that exactly room bytes stay free."""
    Tmpfs.remount(point, f"size={used_bytes(point) + room}")
    assert free_bytes(point) == room, f"{free_bytes(point)} bytes free, not {room}"


# ---------------------------------------------------------------- the archive cannot be written

ROOM = 512 * KIB


def _limit_file_size(keep_signal):
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (2 * ROOM, 2 * ROOM))
        if not keep_signal:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return limit


WRITE_FAULTS = {
    "disk-full-while-deflating": ("disk", "dat", errno.ENOSPC),
    "disk-full-while-storing": ("disk", "gz", errno.ENOSPC),
    "file-size-limit-while-deflating": ("fsize", "dat", errno.EFBIG),
    "file-size-limit-while-storing": ("fsize", "gz", errno.EFBIG),
    # As under `ulimit -f` in a shell or a scheduler: SIGXFSZ keeps its
    # default action, which ends the process unless the program ignores it.
    "file-size-limit-signal-not-ignored": ("fsize-signal", "dat", errno.EFBIG),
}


class TmpfsDisk:
    """A disk made full: a tmpfs whose size is cut down to the room wanted."""

    def __init__(self, mounts):
        self.mounts = mounts

    def folder(self):
        return self.mounts.mount()

    @staticmethod
    def leave_room(folder, room):
        leave_room(folder, room)


@pytest.fixture
def small_disk(tmpfs):
    return TmpfsDisk(tmpfs)


@linux_fault
@pytest.mark.parametrize("limit, ext, error", WRITE_FAULTS.values(), ids=WRITE_FAULTS.keys())
def test_archive_that_cannot_be_written(make_ws, small_disk, bin_dir, engines_dir, limit, ext,
                                        error):
    """The archive of a.<ext> outgrows the room left (a full disk) or the
    process's file size limit; the small b.<ext> fits."""
    if limit == "disk":
        ws = Workspace(small_disk.folder(), bin_dir, engines_dir).install()
    else:
        ws = make_ws().install()
    ws.job(ext, delete=1)
    data = ws.add(f"a.{ext}", random.Random(ext).randbytes(4 * ROOM))  # does not shrink
    healthy = ws.add(f"b.{ext}", small_text("b"))
    preexec = None
    if limit == "disk":
        small_disk.leave_room(ws.dir.parent, ROOM)
    else:
        preexec = _limit_file_size(keep_signal=limit == "fsize-signal")
    out = run(ws, "Daily", preexec_fn=preexec)
    assert_blocks(out, [(ext, [
        [file_line(ws.p(f"a.{ext}"), ws.p("a.zip")), because(WRITE_FAILED, ws.p("a.zip"), error)],
        [file_line(ws.p(f"b.{ext}"), ws.p("b.zip"))],
    ])])
    assert ws.names() == ws.base | {f"a.{ext}", "b.zip"}
    assert ws.read(f"a.{ext}") == data
    check_archive(ws.dir / "b.zip", f"b.{ext}", healthy)


@linux_fault
def test_disk_full_when_the_archive_ends(make_ws, tmpfs, bin_dir, engines_dir):
    """The room left holds a.gz's entry exactly, to the last page, but not the
    central directory written after it: the failure comes at the archive's
    very end. b.txt comes later (its extension sorts after) and fits."""
    # The local header's size, from the same file archived where room is plenty.
    probe = make_ws("probe").install()
    probe.job("gz")
    probe.add("a.gz", b"x" * 1000, mtime=1600000000)
    run(probe, "Daily")
    raw = (probe.dir / "a.zip").read_bytes()
    header = 30 + int.from_bytes(raw[26:28], "little") + int.from_bytes(raw[28:30], "little")
    pages = 1200 * KIB // PAGE
    ws = Workspace(tmpfs.mount(), bin_dir, engines_dir).install()
    ws.job("gz,txt", delete=1)
    data = ws.add("a.gz", random.Random(7).randbytes(pages * PAGE - header), mtime=1600000000)
    healthy = ws.add("b.txt", small_text("b"))
    leave_room(ws.dir.parent, pages * PAGE)
    out = run(ws, "Daily")
    assert out.after == (
        ext_block("gz", file_line(ws.p("a.gz"), ws.p("a.zip")),
                  because(WRITE_FAILED, ws.p("a.zip"), errno.ENOSPC))
        + ext_block("txt", file_line(ws.p("b.txt"), ws.p("b.zip")))), show(out.after)
    assert ws.names() == ws.base | {"a.gz", "b.zip"}
    assert ws.read("a.gz") == data
    check_archive(ws.dir / "b.zip", "b.txt", healthy)


# ---------------------------------------------------------------- no archive can be created

def _folder_not_writable_for_the_user(request):
    ws = request.getfixturevalue("reachable")()
    user = request.getfixturevalue("unprivileged")
    return ws, lambda: os.chmod(ws.dir, 0o555), user.prefix, errno.EACCES


def _read_only_file_system(request):
    mounts = request.getfixturevalue("tmpfs")
    ws = Workspace(mounts.mount(), request.getfixturevalue("bin_dir"),
                   request.getfixturevalue("engines_dir")).install()
    return ws, lambda: Tmpfs.remount(ws.dir.parent, "ro"), (), errno.EROFS


def _no_inode_left(request):
    mounts = request.getfixturevalue("tmpfs")
    ws = Workspace(mounts.mount(), request.getfixturevalue("bin_dir"),
                   request.getfixturevalue("engines_dir")).install()

    def use_every_inode():
        info = os.statvfs(ws.dir)
        Tmpfs.remount(ws.dir.parent, f"nr_inodes={info.f_files - info.f_ffree}")
        assert os.statvfs(ws.dir).f_favail == 0

    return ws, use_every_inode, (), errno.ENOSPC


NO_CREATION = {
    "folder-not-writable-for-the-user": _folder_not_writable_for_the_user,
    "read-only-file-system": _read_only_file_system,
    "no-inode-left": _no_inode_left,
}


@linux_fault
@pytest.mark.parametrize("make", NO_CREATION.values(), ids=NO_CREATION.keys())
def test_folder_where_no_archive_can_be_created(request, make):
    ws, fault, prefix, error = make(request)
    ws.job("txt", delete=1)
    files = {name: ws.add(name, small_text(name)) for name in ("a.txt", "b.txt")}
    fault()
    before = ws.names()
    out = run(ws, "Daily", prefix=prefix)
    assert_blocks(out, [("txt", [
        [file_line(ws.p(name), ws.p(name[0] + ".zip")),
         because(CREATE_FAILED, ws.p(name[0] + ".zip"), error)]
        for name in files])])
    assert ws.names() == before == ws.base | set(files)
    for name, data in files.items():
        assert ws.read(name) == data


# ---------------------------------------------------------------- source the user cannot read

def _mode_000(ws):
    ws.add("a.txt", small_text("a"), mode=0o000)
    return lambda: os.chmod(ws.p("a.txt"), 0o600) or ws.read("a.txt")


def _behind_a_folder_the_user_cannot_enter(ws):
    private = ws.dir.parent / "private"
    private.mkdir()
    (private / "a.dat").write_bytes(small_text("a"))
    private.chmod(0o000)
    os.symlink("../private/a.dat", ws.dir / "a.txt")

    def content():
        private.chmod(0o700)
        return (private / "a.dat").read_bytes()
    return content


UNREADABLE = {
    "mode-000": _mode_000,
    "behind-a-folder-the-user-cannot-enter": _behind_a_folder_the_user_cannot_enter,
}


@linux_fault
@pytest.mark.parametrize("make", UNREADABLE.values(), ids=UNREADABLE.keys())
def test_source_the_user_cannot_read(reachable, unprivileged, make):
    ws = reachable()
    unprivileged.may_write(ws.dir)
    ws.job("txt", delete=1)
    content = make(ws)
    healthy = ws.add("b.txt", small_text("b"))
    unprivileged.may_write(ws.fs("b.txt"))  # the user's own: another user's might be held
    out = run(ws, "Daily", prefix=unprivileged.prefix)
    assert_blocks(out, [("txt", [
        [file_line(ws.p("a.txt"), ws.p("a.zip")),
         because(OPEN_FAILED, ws.p("a.txt"), errno.EACCES)],
        [file_line(ws.p("b.txt"), ws.p("b.zip"))],
    ])])
    assert ws.names() == ws.base | {"a.txt", "b.zip"}
    assert content() == small_text("a")
    check_archive(ws.dir / "b.zip", "b.txt", healthy)


# ---------------------------------------------------------------- source changed while read

class Appender:
    """Appends to a file from a thread of its own until told to stop."""

    def __init__(self, path):
        self.path = path
        self.written = bytearray()
        self.done = threading.Event()
        self.first = threading.Event()
        self.thread = threading.Thread(target=self._append, daemon=True)

    def start(self):
        """Returns once the first line is appended, however late the thread runs."""
        self.thread.start()
        assert self.first.wait(HANG), "the appender wrote nothing"

    def _append(self):
        with open(self.path, "ab", buffering=0) as f:
            n = 0
            while True:
                piece = b"line %d appended while the file is archived\n" % n
                f.write(piece)
                self.written += piece
                self.first.set()
                n += 1
                if self.done.wait(0.002):
                    return

    def stop(self):
        self.done.set()
        self.thread.join(timeout=HANG)
        return bytes(self.written)


def _grows(path, data):
    appender = Appender(path)
    appender.start()
    return lambda: data + appender.stop()


def _shrinks(path, data):
    os.truncate(path, len(data) // 2)
    return lambda: data[:len(data) // 2]


def _rewritten_in_place(path, data):
    with open(path, "r+b") as f:
        f.write(b"CHANGED!")
    return lambda: b"CHANGED!" + data[8:]


def _rewritten_in_place_time_put_back(path, data):
    """Same size, and the modification time put back as it was (as
    `touch -r` or a copy keeping times does): only the change time tells."""
    before = os.stat(path)
    with open(path, "r+b") as f:
        f.write(b"CHANGED!")
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    return lambda: b"CHANGED!" + data[8:]


def _replaced_under_its_name(path, data):
    new = small_text("replacement")
    with open(path + b".new", "wb") as f:
        f.write(new)
    os.rename(path + b".new", path)
    return lambda: new


def _deleted(path, data):
    os.unlink(path)
    return lambda: None


CHANGES = {
    "grows": _grows,
    "shrinks": _shrinks,
    "rewritten-in-place": _rewritten_in_place,
    "rewritten-in-place-time-put-back": _rewritten_in_place_time_put_back,
    "replaced-under-its-name": _replaced_under_its_name,
    "deleted": _deleted,
}


@linux_fault
@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_source_changed_while_it_is_read(make_ws, change):
    """The change is made while the engine reads the large file; the scan then
    goes on with the small one."""
    ws = make_ws().install()
    ws.job("log", delete=1)
    big, after = in_scan_order(ws, "p.log", "q.log")
    data = ws.add(big, varied_text(BIG, 1))
    healthy = ws.add(after, small_text(after))
    with Watched(ws, "Daily", hold=held_reading(ws.p(big))) as watched:
        stop_while_reading(watched, ws.p(big))
        expected = change(ws.p(big), data)
        watched.resume()
        out = watched.finish()
        final = expected()
    assert out.after == ext_block(
        "log",
        file_line(ws.p(big), ws.p(big[0] + ".zip")), engine_error(CHANGED, ws.p(big)),
        file_line(ws.p(after), ws.p(after[0] + ".zip"))), show(out.after)
    assert ws.names() == ws.base | {after[0] + ".zip"} | ({big} if final is not None else set())
    if final is not None:
        assert ws.read(big) == final
    check_archive(ws.dir / (after[0] + ".zip"), after, healthy)


# ---------------------------------------------------------------- gone or replaced after the scan

def _gone(ws, victim):
    os.unlink(ws.p(victim))
    return [because(OPEN_FAILED, ws.p(victim), errno.ENOENT)], None


def _replaced_by_another_file(ws, victim):
    new = small_text("the new " + victim) * 3
    (ws.dir / "new.tmp").write_bytes(new)
    os.rename(ws.dir / "new.tmp", ws.dir / victim)
    return [], new


def _replaced_by_a_named_pipe(ws, victim):
    os.unlink(ws.p(victim))
    os.mkfifo(ws.p(victim))
    return [engine_error(NOT_REGULAR, ws.p(victim))], None


AFTER_SCAN = {
    "deleted": _gone,
    "replaced-by-another-file": _replaced_by_another_file,
    "replaced-by-a-named-pipe": _replaced_by_a_named_pipe,
}


@linux_fault
@pytest.mark.parametrize("change", AFTER_SCAN.values(), ids=AFTER_SCAN.keys())
def test_source_gone_or_replaced_between_the_scan_and_its_archive(make_ws, change):
    """The scan lists both files first; the later one is changed while the
    engine works on the earlier, large one."""
    ws = make_ws().install()
    ws.job("log", delete=1)
    big, victim = in_scan_order(ws, "p.log", "q.log")
    data = ws.add(big, varied_text(BIG, 2))
    ws.add(victim, small_text("the old " + victim))
    with Watched(ws, "Daily", hold=held_reading(ws.p(big))) as watched:
        stop_while_reading(watched, ws.p(big))
        reports, archived = change(ws, victim)
        left = ws.names() - {big}
        watched.resume()
        out = watched.finish()
    victim_zip = victim[0] + ".zip"
    assert out.after == ext_block(
        "log", file_line(ws.p(big), ws.p(big[0] + ".zip")),
        file_line(ws.p(victim), ws.p(victim_zip)), *reports), show(out.after)
    check_archive(ws.dir / (big[0] + ".zip"), big, data, stored=False)
    if archived is not None:
        # The file present when the engine opened it, whole, and only it.
        check_archive(ws.dir / victim_zip, victim, archived)
        assert ws.names() == (left - {victim}) | {big[0] + ".zip", victim_zip}
    else:
        assert ws.names() == left | {big[0] + ".zip"}
        if victim in left:  # the named pipe stays as it was
            assert stat.S_ISFIFO(os.lstat(ws.dir / victim).st_mode)


# ---------------------------------------------------------------- changed after its reading

def _replaced_after_reading(path):
    new = small_text("written after the big file was read")
    with open(path + b".new", "wb") as f:
        f.write(new)
    os.rename(path + b".new", path)
    return new


def _rewritten_after_reading(path):
    with open(path, "r+b") as f:
        f.write(b"CHANGED!")
        f.seek(0)
        return f.read()


def _rewritten_time_put_back_after_reading(path):
    before = os.stat(path)
    content = _rewritten_after_reading(path)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    return content


CHANGED_AFTER_READING = {
    "replaced": _replaced_after_reading,
    "rewritten": _rewritten_after_reading,
    "rewritten-time-put-back": _rewritten_time_put_back_after_reading,
}


@linux_fault
@pytest.mark.parametrize("change", CHANGED_AFTER_READING.values(),
                         ids=CHANGED_AFTER_READING.keys())
def test_source_changed_after_its_reading_is_not_deleted(make_ws, change):
    """The engine has read and checked the large file and closed it; before the
    archive is named and the source deleted, the file under its name changes.
    What it now holds is in no archive: it must not be deleted."""
    ws = make_ws().install()
    ws.job("log", delete=1)
    # An old time, so that a rewrite shows even where times are coarse.
    data = ws.add("big.log", varied_text(BIG, 3), mtime=1600000000)
    with Watched(ws, "Daily", hold=held_after_reading()) as watched:
        assert stop_after_reading(watched, ws.fs("big.log")), (
            "the program was held elsewhere than between the reading of the file "
            "and its deletion")
        new = change(ws.p("big.log"))
        watched.resume()
        out = watched.finish()
    assert out.after_lines[:3] == [b"", start_line("log"),
                                   file_line(ws.p("big.log"), ws.p("big.zip"))]
    assert "big.log" in ws.names(), (
        "the file changed after its reading was deleted, and no archive holds it")
    assert ws.read("big.log") == new
    assert ws.names() <= ws.base | {"big.log", "big.zip"}
    if "big.zip" in ws.names():
        check_archive(ws.dir / "big.zip", "big.log", data)


@linux_fault
def test_source_forgotten_by_the_system_is_still_deleted(make_ws):
    """Between the reading of the file and its deletion the kernel drops its
    cached inodes: where inode numbers are made up (FUSE), a file met again
    may get a new one. The unchanged source is still deleted."""
    if os.geteuid() != 0:
        pytest.skip("dropping the kernel's cached inodes needs root")
    ws = make_ws().install()
    ws.job("log", delete=1)
    data = ws.add("big.log", varied_text(BIG, 8))
    with Watched(ws, "Daily", hold=held_after_reading()) as watched:
        assert stop_after_reading(watched, ws.fs("big.log")), (
            "the program was held elsewhere than between the reading of the file "
            "and its deletion")
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("2")
        watched.resume()
        out = watched.finish()
    assert out.after == ext_block("log", file_line(ws.p("big.log"), ws.p("big.zip")))
    assert ws.names() == ws.base | {"big.zip"}
    check_archive(ws.dir / "big.zip", "big.log", data, stored=False)


# ---------------------------------------------------------------- killed

def _compressing(ws):
    return held_reading(ws.fs("big.log"))


def _while_compressing(watched, ws, before):
    """Held by _compressing(ws): the engine reads big.log past its half into
    the archive it writes, its first chunks on the worker threads."""
    watched.wait_for_hold("the engine has written part of the archive")
    source = ws.fs("big.log")
    return (reading_started(watched, source) and watched.read_position(source) >= BIG // 2
            and bool(watched.new_files(ws.dir, before)))


def _archive_written_not_yet_named(watched, ws, before):
    """Held by held_after_reading(): the engine has read the file into the
    archive, synced it and closed the file; the archive has no name yet."""
    source = ws.fs("big.log")
    watched.wait_for_hold("the engine has written the archive of big.log")
    return (watched.stop() and not watched.holds(source)
            and bool(watched.new_files(ws.dir, before)) and os.path.exists(source)
            and not os.path.exists(ws.fs("big.zip")))


# Each point: the hold that keeps the program there, and the check that it is there.
KILL_POINTS = {
    "while-compressing": (_compressing, _while_compressing),
    "archive-written-not-yet-named": (lambda ws: held_after_reading(),
                                      _archive_written_not_yet_named),
}


def as_before_the_kill(ws, before):
    """The folder's names once the killed process's files are closed. Under
    Wine, its server closes them (and deletes the files marked for it) a
    moment after the process has gone, one after another: until it has
    closed the last, the next run may find a source still open."""
    if ws.platform.name == "wine":
        deadline = time.monotonic() + HANG
        while ((ws.names() != before or _wine_holds_a_file_in(ws))
               and time.monotonic() < deadline):
            time.sleep(0.01)
    return ws.names()


def _wine_holds_a_file_in(ws):
    """True while a process of the Wine prefix (its server, the killed
    process's files) has a file of the program's folder open."""
    folder = os.fsdecode(ws.dir)
    for pid, _, _, _ in wine_diagnostics.processes_of(ws.platform.prefix):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue  # ended meanwhile
        for fd in fds:
            try:
                if os.path.dirname(os.readlink(f"/proc/{pid}/fd/{fd}")) == folder:
                    return True
            except OSError:
                pass
    return False


def assert_left_by_a_kill(ws, before):
    """A kill removes nothing and leaves nothing where files can have no name
    or vanish with their process (Windows); elsewhere, at most the one
    pending archive, hidden from every scan and removed by the next run."""
    now = as_before_the_kill(ws, before)
    assert now >= before, f"gone after the kill: {before - now}"
    left = now - before
    if ws.platform.name == "wine" or has_unnamed_files(ws.dir):
        assert left == set()
    else:
        assert len(left) <= 1 and all(is_pending_name(name) for name in left), left


def kill_in_the_middle_then_run_again(make, point):
    """The kill test on workspaces that make(folder name) installs, wherever
    they lie: SIGKILL at the point (its hold, its check), then the same job
    run again."""
    hold, at_point = point
    ws = make("app")
    ws.job("log,txt", delete=1)
    data = ws.add("big.log", varied_text(BIG, 4))
    later = ws.add("c.txt", small_text("c"))
    before = ws.names()
    with Watched(ws, "Daily", hold=hold(ws)) as watched:
        assert at_point(watched, ws, before), "the program was held elsewhere than at the point"
        assert watched.kill() == -signal.SIGKILL
    assert_left_by_a_kill(ws, before)
    assert ws.read("big.log") == data
    assert ws.read("c.txt") == later
    out = ws.run("Daily")
    assert out.after == (ext_block("log", file_line(ws.p("big.log"), ws.p("big.zip")))
                         + ext_block("txt", file_line(ws.p("c.txt"), ws.p("c.zip"))))
    assert ws.names() == ws.base | {"big.zip", "c.zip"}
    check_archive(ws.dir / "big.zip", "big.log", data, stored=False, external=True)
    check_archive(ws.dir / "c.zip", "c.txt", later)


@pytest.mark.parametrize("point", KILL_POINTS.values(), ids=KILL_POINTS.keys())
def test_killed_in_the_middle_of_an_archive(make_ws, point):
    """SIGKILL in the middle of the large file's archive leaves the folder as
    it was: no archive, no temporary file that any later scan (even of
    EXTENSION=*) could meet; the same job run again does the whole work."""
    kill_in_the_middle_then_run_again(lambda folder: make_ws(folder).install(), point)


# ---------------------------------------------------------------- name taken meanwhile

TAKERS = {
    "file": lambda path: path.write_bytes(b"put there by another program"),
    "folder": lambda path: path.mkdir(),
}


@pytest.mark.parametrize("take", TAKERS.values(), ids=TAKERS.keys())
def test_archive_name_taken_while_it_is_written(make_ws, take):
    """Another program takes the archive's name while the engine writes the
    archive: what it put there is never replaced, the engine reports the name
    taken, the source stays and no temporary file is left."""
    ws = make_ws().install()
    ws.job("log", delete=1)
    data = ws.add("big.log", varied_text(BIG, 6))
    with Watched(ws, "Daily", hold=held_reading(ws.fs("big.log"))) as watched:
        stop_while_reading(watched, ws.fs("big.log"))
        take(ws.dir / "big.zip")
        taken = os.lstat(ws.dir / "big.zip")
        watched.resume()
        out = watched.finish()
    assert out.after == ext_block("log", file_line(ws.p("big.log"), ws.p("big.zip")),
                                  engine_error(ARCHIVE_EXISTS, ws.p("big.zip")))
    assert ws.names() == ws.base | {"big.log", "big.zip"}
    assert ws.read("big.log") == data
    now = os.lstat(ws.dir / "big.zip")
    assert (now.st_ino, now.st_mode, now.st_size) == (taken.st_ino, taken.st_mode, taken.st_size)
    if stat.S_ISDIR(now.st_mode):
        assert os.listdir(ws.dir / "big.zip") == []
    else:
        assert ws.read("big.zip") == b"put there by another program"


KILLS = 3


def test_killed_again_and_again_then_a_run_of_every_entry(make_ws):
    """Each run, killed in the middle of the large file's archive, removes
    what the run before it left; the last, of EXTENSION=*, meets none of it."""
    ws = make_ws().install()
    ws.job("log", delete=1)
    data = ws.add("big.log", varied_text(BIG, 6))
    before = ws.names()
    for _ in range(KILLS):
        with Watched(ws, "Daily", hold=_compressing(ws)) as watched:
            assert _while_compressing(watched, ws, before), "held elsewhere than compressing"
            assert watched.kill() == -signal.SIGKILL
        assert_left_by_a_kill(ws, before)
    ws.job("*", delete=0)
    out = ws.run("Daily")
    lines = out.after_lines
    assert lines[:2] == [b"", start_line("*")] and lines[-1] == end_line("*"), show(out.after)
    # One line per entry there was before the kills, and no engine report.
    sources = [line[len(b"Traitement de "):].split(enc(" zipp\u00e9 dans "))[0]
               for line in lines[2:-1]]
    assert sorted(sources) == sorted(ws.p(name) for name in before), show(out.after)
    assert not any(is_pending_name(name) for name in ws.names())
    assert ws.read("big.log") == data
    check_archive(ws.dir / "big.zip", "big.log", data, stored=False)


# ---------------------------------------------------------------- what a run removes

# What a pending archive starts with from its making on, and a little more.
ZIP_LIKE = b"PK\x03\x04\x14\x00\x08\x00" + bytes(22)


def _user_text(ws, name):
    (ws.dir / name).write_bytes(b"my own notes\n")


def _read_only_zip_like(ws, name):
    (ws.dir / name).write_bytes(ZIP_LIKE)
    os.chmod(ws.dir / name, 0o444)


def _like_a_leftover(ws, name):
    (ws.dir / name).write_bytes(ZIP_LIKE)


def _with_attribute(flag):
    def make(ws, name):
        _like_a_leftover(ws, name)
        ws.attrib(name, flag)
        # Wine keeps read-only as a file without write bits, which a file
        # system without Unix modes (exFAT, NTFS through FUSE) cannot keep.
        if flag == "+r" and os.stat(ws.dir / name).st_mode & 0o222:
            pytest.skip("this file system keeps no read-only attribute: it has no Unix modes")
    return make


def _held_under_flock(ws, name):
    _like_a_leftover(ws, name)
    fd = os.open(ws.dir / name, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return lambda: os.close(fd)


def _with_a_second_name(ws, name):
    _like_a_leftover(ws, name)
    try:
        os.link(ws.dir / name, ws.dir / "second-name.bin")
    except OSError as error:
        pytest.skip(f"no second link on this file system: {error}")


def _symbolic_link_to_a_zip_like_file(ws, name):
    _like_a_leftover(ws, "target.bin")
    try:
        os.symlink("target.bin", ws.dir / name)
    except OSError as error:
        pytest.skip(f"no symbolic link on this file system: {error}")


def _another_users(ws, name):
    if os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    _like_a_leftover(ws, name)
    nobody = pwd.getpwnam("nobody").pw_uid
    try:
        os.chown(ws.dir / name, nobody, -1)
    except OSError as error:
        pytest.skip(f"this file system keeps no owner: {error}")
    if os.stat(ws.dir / name).st_uid != nobody:
        pytest.skip("this file system keeps no owner")


def _empty(ws, name):
    (ws.dir / name).write_bytes(b"")


def _claim_marker(ws, name):
    (ws.dir / name).write_bytes(CLAIM_MARKER)


def _as_long_as_a_claim(ws, name):
    (ws.dir / name).write_bytes(b"x" * len(CLAIM_MARKER))


# Files a user may have under names like the engine's. "kept": everywhere;
# "swept": by any run that may have left such a file there; "claim": only by
# the Linux program's, which alone claims an archive's name before it is made.
NOT_WINDOWS_SHARING = "a Linux process's lock or owner means nothing to a Windows program"
LOOKALIKES = {
    "hidden-config": (".coffrelis-config", _user_text, "kept"),
    "read-only-backup": (".coffrelis-backup", _read_only_zip_like, "kept"),
    "our-pattern-user-text": (pending_name("usertext"), _user_text, "kept"),
    "old-windows-pattern": ("~coffrelis-1234-0.tmp", _like_a_leftover, "kept"),
    "our-pattern-two-links": (pending_name("twolinks"), _with_a_second_name, "kept"),
    "our-pattern-symbolic-link": native_only("Wine follows a Unix symbolic link to its file",
                                             pending_name("symlink"),
                                             _symbolic_link_to_a_zip_like_file, "kept"),
    "our-pattern-held-under-flock": native_only(NOT_WINDOWS_SHARING, pending_name("held"),
                                                _held_under_flock, "kept"),
    "our-pattern-another-users": native_only(NOT_WINDOWS_SHARING, pending_name("otheruser"),
                                             _another_users, "kept"),
    # On Windows, of the attributes only read-only keeps a proven leftover:
    # the system refuses its deletion.
    "our-pattern-read-only": wine_only("the Windows read-only attribute", pending_name("readonly"),
                                       _with_attribute("+r"), "kept"),
    "our-pattern-system": wine_only("the Windows system attribute", pending_name("system"),
                                    _with_attribute("+s"), "swept"),
    "zip-as-long-as-a-claim": ("c.zip", _as_long_as_a_claim, "kept"),
    "exactly-like-a-leftover": (pending_name("leftover"), _like_a_leftover, "swept"),
    # A run killed between creating its pending file and writing its first
    # bytes leaves it empty; an empty archive may be a user's.
    "empty-under-our-pattern": (pending_name("empty"), _empty, "swept"),
    "empty-zip": ("d.zip", _empty, "kept"),
    "exactly-like-a-claim": ("b.zip", _claim_marker, "claim"),
}


def sweeps_here(ws):
    """True when a run may have left pending archives in the folder: always
    for the Windows program; for the Linux one, where there are no unnamed files."""
    return ws.platform.name == "wine" or not has_unnamed_files(ws.dir)


@pytest.mark.parametrize("name, make, removed_by", cases(LOOKALIKES))
def test_a_run_removes_only_its_own_leftovers(make_ws, name, make, removed_by):
    """A job that deletes nothing, in a folder where a killed run may have
    left a pending archive and where a user keeps files named like the
    engine's: the run removes what a killed run left, and nothing of the
    user's, whatever its name, rights, links or content."""
    ws = make_ws().install()
    ws.job("log", delete=1)
    ws.add("big.log", varied_text(BIG, 8))
    before = ws.names()
    with Watched(ws, "Daily", hold=_compressing(ws)) as watched:
        assert _while_compressing(watched, ws, before), "held elsewhere than compressing"
        assert watched.kill() == -signal.SIGKILL
    left_by_the_kill = as_before_the_kill(ws, before) - before
    if ws.platform.name == "native" and sweeps_here(ws):
        assert len(left_by_the_kill) == 1 and is_pending_name(*left_by_the_kill), left_by_the_kill
    else:
        assert left_by_the_kill == set()
    release = make(ws, name)
    ws.job("txt", delete=0)
    data = ws.add("a.txt")
    expected = ws.names() - left_by_the_kill | {"a.zip"}
    removed = (removed_by == "swept" and sweeps_here(ws)
               or removed_by == "claim" and ws.platform.name == "native" and sweeps_here(ws))
    if removed:
        expected.remove(name)
    contents = {entry: ws.read(entry) for entry in expected - {"a.zip"}
                if os.path.isfile(ws.dir / entry)}
    try:
        out = ws.run("Daily")
    finally:
        if release:
            release()
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
    assert ws.names() == expected, f"left {ws.names() - expected}, gone {expected - ws.names()}"
    assert {entry: ws.read(entry) for entry in contents} == contents
    check_archive(ws.dir / "a.zip", "a.txt", data)


# ---------------------------------------------------------------- standard output

def _read_end_closed_before_start(ws):
    """Every write to standard output fails with EPIPE (and raises SIGPIPE)."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        watched = Watched(ws, "Daily", stdout=write_end)
    finally:
        os.close(write_end)
    with watched:
        return watched.ended(), watched.err


def _piped_into_head_that_leaves(ws):
    """`Coffrelis Daily | head -1`: head takes the first line and leaves while
    the large file is being archived; every later line meets a broken pipe."""
    with Watched(ws, "Daily", read_stdout=False, hold=held_reading(ws.p("big.log"))) as watched:
        head = subprocess.Popen(["head", "-1"], stdin=watched.proc.stdout, stdout=subprocess.PIPE)
        watched.proc.stdout.close()
        stop_while_reading(watched, ws.p("big.log"))
        first, _ = head.communicate(timeout=HANG)
        assert first == BANNER_FIRST_LINE
        watched.resume()
        return watched.ended(), watched.err


def _stdout_closed(ws):
    """Started with standard output closed (`>&-`)."""
    with Watched(ws, "Daily", stdout=None, preexec_fn=lambda: os.close(1)) as watched:
        return watched.ended(), watched.err


STDOUT_FAULTS = {
    "read-end-closed-before-start": _read_end_closed_before_start,
    "piped-into-head-1": _piped_into_head_that_leaves,
    "closed": _stdout_closed,
}


@linux_fault
@pytest.mark.parametrize("start", STDOUT_FAULTS.values(), ids=STDOUT_FAULTS.keys())
def test_standard_output_closed_or_broken(make_ws, start):
    ws = make_ws().install()
    ws.job("log", delete=1)
    files = {"big.log": ws.add("big.log", varied_text(BIG, 5))}
    files.update({name: ws.add(name, small_text(name)) for name in ("a.log", "b.log")})
    status, err = start(ws)
    assert status == 0, f"exit status {status}\nstderr:\n{show(bytes(err))}"
    assert RunReport(bytes(err)).other == b""
    assert ws.names() == ws.base | {name[:-4] + ".zip" for name in files}
    for name, data in files.items():
        check_archive(ws.dir / (name[:-4] + ".zip"), name, data, stored=False)


# ---------------------------------------------------------------- names

@linux_fault
def test_archive_name_too_long_even_without_a_number(ws):
    """A 255-byte name ending in .c: its .zip name has 257 bytes."""
    ws.job("c", delete=1)
    stem = "x" * 253
    data = ws.add(stem + ".c", small_text("long"))
    healthy = ws.add("b.c", small_text("b"))
    out = ws.run("Daily")
    assert_blocks(out, [("c", [
        [file_line(ws.p(stem + ".c"), ws.p(stem + ".zip")),
         because(NAME_FAILED, ws.p(stem + ".zip"), errno.ENAMETOOLONG)],
        [file_line(ws.p("b.c"), ws.p("b.zip"))],
    ])])
    assert ws.names() == ws.base | {stem + ".c", "b.zip"}
    assert ws.read(stem + ".c") == data
    check_archive(ws.dir / "b.zip", "b.c", healthy)


# ---------------------------------------------------------------- sync failures

@pytest.fixture(scope="session")
def strace():
    tool = shutil.which("strace")
    if tool is None:
        pytest.skip("strace is missing: a failing fsync cannot be caused")
    probe = subprocess.run([tool, "-o", "/dev/null", "/bin/true"], capture_output=True,
                           timeout=HANG)
    if probe.returncode != 0:
        pytest.skip(f"strace cannot trace here: {show(probe.stderr)}")
    return tool


SYNC_FAULTS = {
    # a.dat comes first (dat sorts before txt): its archive's fsync is the
    # first the program makes, the fsync of the folder after naming it the second.
    "archive-sync-fails": (1, WRITE_FAILED),
    "folder-sync-fails": (2, NAME_FAILED),
}


@linux_fault
@pytest.mark.parametrize("call, code", SYNC_FAULTS.values(), ids=SYNC_FAULTS.keys())
def test_sync_that_fails(ws, strace, call, code):
    """The kernel answers one fsync with an I/O error (made by strace): the
    archive is not known to be on disk, so it must not stay, nor the source go."""
    ws.job("dat,txt", delete=1)
    data = ws.add("a.dat", small_text("a"))
    healthy = ws.add("b.txt", small_text("b"))
    prefix = [strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
              "-e", f"inject=fsync:error=EIO:when={call}", "--"]
    # LeakSanitizer, in a sanitizer build, cannot work under a tracer.
    out = run(ws, "Daily", prefix=prefix, env={"ASAN_OPTIONS": "detect_leaks=0"})
    assert out.after == (
        ext_block("dat", file_line(ws.p("a.dat"), ws.p("a.zip")),
                  because(code, ws.p("a.zip"), errno.EIO))
        + ext_block("txt", file_line(ws.p("b.txt"), ws.p("b.zip"))))
    assert ws.names() == ws.base | {"a.dat", "b.zip"}
    assert ws.read("a.dat") == data
    check_archive(ws.dir / "b.zip", "b.txt", healthy)


FOLDER_SYNC_ERRORS = {
    # The file system cannot sync a folder (CIFS and SMB shares, VirtualBox
    # shared folders, some FUSE mounts): the archive stands, the source goes.
    "EINVAL": True,
    "EBADF": True,
    "EOPNOTSUPP": True,  # ENOTSUP on Linux
    # The folder's entries may not be on disk: the archive must not stand.
    "EIO": False,
}


@linux_fault
@pytest.mark.parametrize("error, archived", FOLDER_SYNC_ERRORS.items(),
                         ids=FOLDER_SYNC_ERRORS.keys())
def test_folder_sync_that_fails(ws, strace, tmp_path, error, archived):
    """Every fsync of the program's folder fails with the error (strace, on
    the folder's own descriptor only: the archives' syncs go well)."""
    ws.job("dat,txt", delete=1)
    files = {"a.dat": ws.add("a.dat", small_text("a")), "b.txt": ws.add("b.txt", small_text("b"))}
    trace = tmp_path / "fsync.trace"
    prefix = [strace, "-f", "-qq", "-o", str(trace), "-e", "trace=fsync", "-P", str(ws.dir),
              "-e", f"inject=fsync:error={error}", "--"]
    out = run(ws, "Daily", prefix=prefix, env={"ASAN_OPTIONS": "detect_leaks=0"})
    # One sync of the folder per archive named, and each one failed.
    assert trace.read_text().count("(INJECTED)") == 2, trace.read_text()
    blocks = []
    for name, ext in (("a.dat", "dat"), ("b.txt", "txt")):
        archive = name[0] + ".zip"
        lines = [file_line(ws.p(name), ws.p(archive))]
        if not archived:
            lines.append(because(NAME_FAILED, ws.p(archive), getattr(errno, error)))
        blocks.append(ext_block(ext, *lines))
    assert out.after == b"".join(blocks)
    if archived:
        assert ws.names() == ws.base | {"a.zip", "b.zip"}
        for name, data in files.items():
            check_archive(ws.dir / (name[0] + ".zip"), name, data)
    else:
        assert ws.names() == ws.base | set(files)
        for name, data in files.items():
            assert ws.read(name) == data


# ---------------------------------------------------------------- no thread to be had

@linux_fault
def test_no_thread_to_be_had(make_ws, strace, tmp_path):
    """The system refuses every new thread, as a systemd TasksMax, a pids
    cgroup or RLIMIT_NPROC does (strace makes clone3, and clone for older C
    libraries, fail with EAGAIN): the large file is compressed on the
    program's one thread, into the very archive its threads make. The
    engine's trial load gets its one process (the program's first clone):
    without it the engine is not loaded at all (test_trial_load.py)."""
    data = varied_text(BIG, 9)
    spaces = {}
    for folder in ("threads", "no-threads"):
        ws = spaces[folder] = make_ws(folder).install()
        ws.job("log,txt", delete=1)
        ws.add("big.log", data, mtime=1600000000)
        ws.add("c.txt", small_text("c"), mtime=1600000000)
    run(spaces["threads"], "Daily")
    ws = spaces["no-threads"]
    trace = tmp_path / "clone.trace"
    prefix = [strace, "-f", "-qq", "-o", str(trace), "-e", "trace=clone,clone3",
              "-e", "inject=clone3:error=EAGAIN", "-e", "inject=clone:error=EAGAIN:when=2+",
              "--"]
    out = run(ws, "Daily", prefix=prefix, env={"ASAN_OPTIONS": "detect_leaks=0"})
    # The engine did ask for a thread, and was refused.
    assert "EAGAIN" in trace.read_text() and "(INJECTED)" in trace.read_text(), trace.read_text()
    assert out.after == (ext_block("log", file_line(ws.p("big.log"), ws.p("big.zip")))
                         + ext_block("txt", file_line(ws.p("c.txt"), ws.p("c.zip"))))
    assert ws.names() == ws.base | {"big.zip", "c.zip"}
    check_archive(ws.dir / "big.zip", "big.log", data, stored=False)
    assert ws.read("big.zip") == spaces["threads"].read("big.zip")


# ---------------------------------------------------------------- memory running out

@pytest.fixture(scope="session")
def failing_new():
    shim = os.environ.get("COFFRELIS_FAILING_NEW")
    if not shim or not os.path.isfile(shim):
        pytest.fail("environment variable COFFRELIS_FAILING_NEW must name the built "
                    f"libfailing_new.so (it is {shim!r})", pytrace=False)
    return shim


@pytest.fixture(scope="session")
def file_system_shim():
    """The built libfile_system_shim.so: preloaded, it makes the program see a
    network file system, refused leases, or no files without a name."""
    return shim_library()


def shimmed(shim, **settings):
    """The variables that preload the shim with its settings."""
    # A sanitizer's run time wants to be loaded first; here it comes second.
    return {"LD_PRELOAD": shim, "ASAN_OPTIONS": "verify_asan_link_order=0",
            **{f"COFFRELIS_SHIM_{name.upper()}": value for name, value in settings.items()}}


@linux_fault
def test_memory_running_out_on_a_worker_thread(ws, failing_new):
    """Every allocation of a chunk's size made off the main thread fails (a
    preloaded operator new): the large file gets the engine's report, its
    source stays and no archive is left; the scan goes on to the next file."""
    ws.job("log,txt", delete=1)
    data = ws.add("big.log", varied_text(BIG, 10))
    later = ws.add("z.txt", small_text("z"))
    # A sanitizer's run time wants to be loaded first; here it comes second.
    out = run(ws, "Daily", env={"LD_PRELOAD": failing_new,
                                "ASAN_OPTIONS": "verify_asan_link_order=0"})
    assert out.after == (
        ext_block("log", file_line(ws.p("big.log"), ws.p("big.zip")),
                  b"Error : Code = 11 - Message = Erreur interne : std::bad_alloc ")
        + ext_block("txt", file_line(ws.p("z.txt"), ws.p("z.zip"))))
    assert ws.names() == ws.base | {"big.log", "z.zip"}
    assert ws.read("big.log") == data
    check_archive(ws.dir / "z.zip", "z.txt", later)


def _allocation_case(make_ws, folder):
    """A short run: two small files of two extensions, DELETE=1."""
    ws = make_ws(folder).install()
    ws.job("log,txt", delete=1)
    sources = {"a.txt": ws.add("a.txt", small_text("a")), "b.log": ws.add("b.log", small_text("b"))}
    return ws, sources


def _run_with_allocations(ws, failing_new, settings):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8", "TZ": TZ,
           "LD_PRELOAD": failing_new, "ASAN_OPTIONS": "verify_asan_link_order=0", **settings}
    return subprocess.run([str(ws.dir / ws.program), "Daily"], cwd=ws.cwd, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=HANG)


@linux_fault
def test_memory_running_out_at_any_allocation_of_the_main_thread(make_ws, failing_new, tmp_path):
    """The n-th operator new of the main thread fails, for every n of a short
    run (reading the job, sorting, building names and requests, writing the
    report, the engine's own): every run ends with exit status 0, every
    source is whole or, deleted, in a whole archive of its own, and nothing
    else is left in the folder."""
    ws, _ = _allocation_case(make_ws, "counted")
    count_file = tmp_path / "count"
    counted = _run_with_allocations(ws, failing_new, {"COFFRELIS_COUNT_NEW": str(count_file)})
    assert counted.returncode == 0 and RunReport(counted.stderr).other == b"", show(
        counted.stderr)
    total = int(count_file.read_text())
    assert ws.names() == ws.base | {"a.zip", "b.zip"}, "the run without a failure went wrong"
    outcomes = set()
    for n in range(1, total + 1):
        ws, sources = _allocation_case(make_ws, f"fail-{n}")
        proc = _run_with_allocations(ws, failing_new, {"COFFRELIS_FAIL_NEW_AT": str(n)})
        where = f"allocation {n} of {total} failing:\n{show(proc.stdout)}\n{show(proc.stderr)}"
        assert proc.returncode == 0, f"exit status {proc.returncode}, {where}"
        archives = {name for name in ws.names() - ws.base if name.endswith(".zip")}
        assert ws.names() - ws.base - archives <= set(sources), where
        for name, data in sources.items():
            archive = name.split(".")[0] + ".zip"
            if archive in archives:
                check_archive(ws.dir / archive, name, data)
            else:
                assert ws.read(name) == data, where
        outcomes.add((frozenset(ws.names() - ws.base), without_summary(proc.stderr) != b""))
        shutil.rmtree(ws.dir)
    # The failures met every stage: before any archive, and between the two.
    assert (frozenset({"a.txt", "b.log"}), True) in outcomes
    assert any(len(names) == 2 and "b.zip" in names and "a.txt" in names
               for names, _ in outcomes), outcomes


# ---------------------------------------------------------------- a report that cannot be written

REPORT_LOST = "Sortie standard : écriture impossible, compte rendu incomplet ({})\r\n"
# What Windows says of a full disk (ERROR_DISK_FULL), as Wine's system texts have it.
WINDOWS_DISK_FULL = "Disk full"


def test_standard_output_to_a_full_device_is_said_once_on_standard_error(ws):
    """Standard output on /dev/full: every line of the report fails, which
    one line on standard error says, with the system's reason; the run
    archives and deletes as it would with its report read, and ends with
    status 0."""
    ws.job("log,txt", delete=1)
    files = {name: ws.add(name, small_text(name)) for name in ("a.log", "b.log", "c.txt")}
    with open("/dev/full", "wb") as full:
        with Watched(ws, "Daily", stdout=full) as watched:
            status = watched.ended()
    assert status == 0, f"exit status {status}\nstderr:\n{show(bytes(watched.err))}"
    reason = os.strerror(errno.ENOSPC) if ws.platform.name == "native" else WINDOWS_DISK_FULL
    assert RunReport(bytes(watched.err)).other == REPORT_LOST.format(reason).encode("utf-8")
    assert ws.names() == ws.base | {name[:-4] + ".zip" for name in files}
    for name, data in files.items():
        check_archive(ws.dir / (name[:-4] + ".zip"), name, data)


# ---------------------------------------------------------------- two runs in one folder

@linux_fault
def test_a_sweep_leaves_the_pending_file_another_run_has_not_locked_yet(ws, file_system_shim,
                                                                       tmp_path):
    """Two jobs of one folder at once, where the file system makes no file
    without a name: the first run has made its pending archive, empty, and
    is held just before it locks it (the shim pauses it at its flock) while
    the second run sweeps the folder and archives its own file. The second
    leaves the first's pending file; the first, let go, archives into it."""
    pause = tmp_path / "pause"
    pause.mkdir()
    no_unnamed_files = shimmed(file_system_shim, no_tmpfile="1")
    ws.job("log", delete=1)
    first_data = ws.add("a.log", small_text("a"))
    before = ws.names()
    held = {**no_unnamed_files, "COFFRELIS_SHIM_PAUSE_FLOCK": str(pause)}
    with Watched(ws, "Daily", env=held) as first:
        first.wait_until("the first run locks its pending archive",
                         lambda: (pause / "paused").exists())
        made = ws.names() - before
        assert len(made) == 1 and is_pending_name(*made), made
        pending = ws.dir / made.pop()
        unlocked = os.lstat(pending)
        assert unlocked.st_size == 0
        ws.job("txt", delete=1)
        second_data = ws.add("b.txt", small_text("b"))
        second = run(ws, "Daily", env=no_unnamed_files)
        assert second.after == ext_block("txt", file_line(ws.p("b.txt"), ws.p("b.zip")))
        assert os.path.lexists(pending), "the second run's sweep took the first run's file"
        assert os.lstat(pending).st_ino == unlocked.st_ino
        (pause / "go").touch()
        out = first.finish()
    assert out.after == ext_block("log", file_line(ws.p("a.log"), ws.p("a.zip")))
    assert ws.names() == ws.base | {"a.zip", "b.zip"}
    assert os.stat(ws.dir / "a.zip").st_ino == unlocked.st_ino
    check_archive(ws.dir / "a.zip", "a.log", first_data)
    check_archive(ws.dir / "b.zip", "b.txt", second_data)

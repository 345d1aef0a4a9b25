"""Deleting on Linux acts on the very entry it checked. The source is moved
into a private folder of the program's beside it, checked there against the
file archived, then removed; an entry that is another file goes back to its
name, or, when that name was taken meanwhile, to a name of its own beside
it, said on standard error. A run killed while a source is set aside leaves
it to the next run, which puts it back. The tool's own files stay under any
of their names, the links to them and on the way to them included.

Each race is caused at its very moment: the preloaded shim
(tests/support/FileSystemShim.c, pause_names) pauses the program before the
open its deletion makes and before each call that moves or removes a name,
and the test acts there before letting it go on."""

import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from e2e_support import (INI, RunReport, Workspace, assert_blocks, check_archive,
                         delete_refused, ext_block, file_line, show)
from test_archiving import program_and_ini_archives
from test_faults import HANG, Watched, file_system_shim, run, shimmed  # noqa: F401

pytestmark = pytest.mark.native_only("the Linux program's deletion, step by step")

# The calls the shim pauses at that move or remove a name.
NAME_CALLS = {"unlink", "unlinkat", "rename", "renameat", "renameat2"}


class Pauses:
    """The program paused by the shim at each of its deletion's steps."""

    def __init__(self, folder):
        self.folder = folder
        folder.mkdir()
        os.chmod(folder, 0o777)  # the program may run as another user

    def env(self, shim):
        return shimmed(shim, pause_names=str(self.folder))

    def walk(self, watched, act):
        """Lets the program through every pause until it ends, calling
        act(step) first at each: step is "open" for the deletion's open, or
        the rank (1, 2…) of the call that moves or removes a name."""
        pause, moved = 1, 0
        while True:
            paused = self.folder / f"paused-{pause}"
            deadline = time.monotonic() + HANG
            # The shim writes the call's name just after making the file.
            while not (paused.exists() and paused.stat().st_size > 0):
                if watched.proc.poll() is not None:
                    return
                assert time.monotonic() < deadline, f"still waiting for pause {pause}"
                time.sleep(0.0005)
            call = paused.read_text()
            if call in NAME_CALLS:
                moved += 1
                act(moved)
            else:
                act(call)
            if watched.proc.poll() is not None:
                return  # the test ended it
            (self.folder / f"go-{pause}").touch()
            pause += 1


@pytest.fixture
def pauses(tmp_path):
    return Pauses(tmp_path / "pauses")


def set_aside_folders(ws):
    return sorted(name for name in os.listdir(ws.dir) if name.startswith(".coffrelis-aside-"))


def version(n):
    return f"version {n} of the file\n".encode() * (200 + n)


def save_over(folder, name, data, as_user=()):
    """An editor's save: the new version written beside, then renamed over."""
    subprocess.run([*as_user, "sh", "-c", 'umask 077 && printf %s "$1" > "$2.new" && '
                    'mv -f "$2.new" "$2"', "sh", data.decode(), name],
                   cwd=folder, check=True, timeout=HANG)


# moment -> (the steps at which a new version is saved over the source,
# whether the archived version is still refused its deletion, and which
# version each name holds at the end: 0 is the one archived)
NEW_VERSION_MOMENTS = {
    "just-before-it-is-set-aside": ([1], True, {"a.txt": 1}),
    "once-set-aside-before-its-removal": ([2], False, {"a.txt": 1}),
    "before-it-is-set-aside-and-again-before-it-goes-back":
        ([1, 2], True, {"a.txt": 2, "a.txt.coffrelis-1": 1}),
}


@pytest.mark.parametrize("steps, refused, held", NEW_VERSION_MOMENTS.values(),
                         ids=NEW_VERSION_MOMENTS.keys())
def test_a_new_version_saved_over_the_source_at_its_deletion_stays(ws, file_system_shim,
                                                                  pauses, steps, refused, held):
    """Whenever a new version lands, it stays and the archive holds the
    version archived; only that version is ever removed. One saved over the
    first new version's name while that one goes back takes a name of its
    own beside it, said on standard error."""
    ws.job("txt", delete=1)
    archived = ws.add("a.txt")
    saved = []

    def act(step):
        if step in steps:
            save_over(ws.dir, "a.txt", version(len(saved) + 1))
            saved.append(step)

    with Watched(ws, "Daily", env=pauses.env(file_system_shim)) as watched:
        pauses.walk(watched, act)
        status = watched.ended()
    assert status == 0 and saved == steps, (status, saved, show(bytes(watched.err)))
    assert bytes(watched.out).endswith(
        ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")),
                  *([delete_refused(ws.p("a.txt"))] if refused else []))), show(bytes(watched.out))
    assert ws.names() == ws.base | {"a.zip"} | set(held)
    for name, n in held.items():
        assert ws.read(name) == version(n), name
    check_archive(ws.dir / "a.zip", "a.txt", archived)
    kept_aside = [name for name in held if name != "a.txt"]
    assert RunReport(bytes(watched.err)).other == b"".join(
        "Fichier conservé sous le nom ".encode() + ws.p(name)
        + " : un autre fichier a pris son nom a.txt entre-temps\r\n".encode()
        for name in kept_aside)


# ------------------------------------------------------------ a shared folder

SHARED_GROUP, JOB_USER, OTHER_USER = 64100, 64101, 64102


@pytest.fixture
def shared_folder(bin_dir, engines_dir, file_system_shim):
    """A folder of a group's, 2775 (setgid, no sticky bit), its owner in
    the group, the other user too, with no names of their own (setpriv
    takes numbers); and a copy of the shim those users can read, wherever
    the build is (a clone in a private folder, say)."""
    if os.geteuid() != 0:
        pytest.skip("two users are needed, which only root can be in turn")
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("setpriv (util-linux) is missing: no second user can be run")
    root = tempfile.mkdtemp(prefix="coffrelis-shared-")
    os.chmod(root, 0o755)
    ws = Workspace(root, bin_dir, engines_dir).install()
    os.chown(ws.dir, JOB_USER, SHARED_GROUP)
    os.chmod(ws.dir, 0o2775)

    def as_user(uid):
        return [setpriv, f"--reuid={uid}", f"--regid={SHARED_GROUP}", "--clear-groups", "--"]
    shim = shutil.copy(file_system_shim, Path(root) / Path(file_system_shim).name)
    os.chmod(shim, 0o755)
    yield ws, as_user, Pauses(Path(root) / "pauses"), shim
    shutil.rmtree(root)


@pytest.mark.parametrize("moment", ("open", 1), ids=("before-its-open", "before-it-is-set-aside"))
def test_another_users_private_version_saved_over_the_source_stays(shared_folder, moment):
    """The job runs as one user of the group; another saves a private new
    version (umask 077) over the source just as it is deleted, which the
    job's user cannot even open: that version stays, the other user's, with
    its bytes and mode, and the archive holds the job user's version."""
    ws, as_user, pauses, shim = shared_folder
    ws.job("log", delete=1)
    archived = ws.add("a.log")
    os.chown(ws.dir / "a.log", JOB_USER, SHARED_GROUP)
    os.chmod(ws.dir / "a.log", 0o664)
    private = version(1)
    saved = []

    def act(step):
        if step == moment and not saved:
            save_over(ws.dir, "a.log", private, as_user=as_user(OTHER_USER))
            saved.append(step)

    with Watched(ws, "Daily", prefix=as_user(JOB_USER), env=pauses.env(shim)) as watched:
        pauses.walk(watched, act)
        out = watched.finish()
    assert saved == [moment]
    assert out.after == ext_block("log", file_line(ws.p("a.log"), ws.p("a.zip")),
                                  delete_refused(ws.p("a.log")))
    assert ws.names() == ws.base | {"a.log", "a.zip"}
    info = os.stat(ws.dir / "a.log")
    assert (info.st_uid, info.st_mode & 0o777) == (OTHER_USER, 0o600)
    assert ws.read("a.log") == private
    check_archive(ws.dir / "a.zip", "a.log", archived)


# ------------------------------------------------------------ killed while set aside

def _name_free(ws):
    return None, b""


def _name_taken(ws):
    ws.add("a.txt", version(7))
    return "a.txt.coffrelis-1", ("Fichier conservé sous le nom ".encode() + ws.p("a.txt.coffrelis-1")
                                 + " : un autre fichier a pris son nom a.txt entre-temps\r\n"
                                 .encode())


AFTER_THE_KILL = {"its-name-free": _name_free, "its-name-taken-meanwhile": _name_taken}


@pytest.mark.parametrize("swept", (False, True), ids=("unswept", "swept-for-leftovers"))
@pytest.mark.parametrize("meanwhile", AFTER_THE_KILL.values(), ids=AFTER_THE_KILL.keys())
def test_a_source_set_aside_by_a_killed_run_is_put_back_by_the_next(ws, file_system_shim, pauses,
                                                                    meanwhile, swept):
    """Killed once its source is moved aside and checked, just before its
    removal: the source is in no name the user sees, but whole, in the
    program's folder beside it. The next run, whatever its job, puts it back
    under its name before anything else, or beside a file that took the name
    meanwhile, said on standard error; the sweep of leftovers (a file system
    without unnamed files) never takes it for one of its own, even when it
    starts as an archive does."""
    ws.job("txt", delete=1)
    archived = ws.add("a.txt", b"PK\x03\x04" + version(0))
    with Watched(ws, "Daily", env=pauses.env(file_system_shim)) as watched:
        killed = []

        def act(step):
            if step == 2 and not killed:
                assert os.path.lexists(ws.dir / "a.txt") is False
                watched.kill()
                killed.append(step)
        pauses.walk(watched, act)
    assert killed == [2]
    assert ws.names() - {n for n in ws.names() if n.startswith(".coffrelis-aside-")} == (
        ws.base | {"a.zip"})
    [aside] = set_aside_folders(ws)
    assert os.listdir(ws.dir / aside) == ["a.txt"]
    assert (ws.dir / aside / "a.txt").read_bytes() == archived
    check_archive(ws.dir / "a.zip", "a.txt", archived)

    kept_under, told = meanwhile(ws)
    ws.job("log", delete=1)
    with Watched(ws, "Daily", env=shimmed(file_system_shim, no_tmpfile="1") if swept else {}) as again:
        status = again.ended()
    assert status == 0 and RunReport(bytes(again.err)).other == told, show(bytes(again.err))
    assert bytes(again.out).endswith(ext_block("log")), show(bytes(again.out))
    assert set_aside_folders(ws) == []
    assert ws.names() == ws.base | {"a.zip", "a.txt"} | ({kept_under} if kept_under else set())
    assert ws.read(kept_under or "a.txt") == archived
    if kept_under:
        assert ws.read("a.txt") == version(7)


# ------------------------------------------------------------ the tool's own files as links

def _job_file_and_engine_as_links(ws, conf):
    (conf / "Daily.ini").write_bytes((ws.dir / INI).read_bytes())
    os.unlink(ws.dir / INI)
    os.symlink("../conf/Daily.ini", ws.dir / INI)
    os.rename(ws.dir / ws.engine, ws.dir / f"{ws.engine}.201")
    os.symlink(f"{ws.engine}.201", ws.dir / ws.engine)
    return {ws.engine + ".201": "libzipdll.so.zip"}


def _job_file_through_two_links(ws, conf):
    (conf / "Daily.ini").write_bytes((ws.dir / INI).read_bytes())
    os.unlink(ws.dir / INI)
    os.symlink("../conf/Daily.ini", ws.dir / "Daily.ini")
    os.symlink("Daily.ini", ws.dir / INI)
    return {"Daily.ini": "Daily.zip"}


OWN_FILES_AS_LINKS = {
    "job-file-and-engine-as-links": _job_file_and_engine_as_links,
    "job-file-through-two-links": _job_file_through_two_links,
}


@pytest.mark.parametrize("make", OWN_FILES_AS_LINKS.values(), ids=OWN_FILES_AS_LINKS.keys())
def test_the_tools_own_files_as_links_stay(ws, make):
    """EXTENSION=* with DELETE=1 where the job file and the engine library
    are links (a configuration kept elsewhere, a versioned library): each
    link and each file on the way is archived and stays, with the refusal's
    line; the run archives and deletes the rest with its engine, and the
    next run finds its job and its engine."""
    conf = ws.dir.parent / "conf"
    conf.mkdir()
    ws.job("*", delete=1)
    others = make(ws, conf)
    ws.base |= set(others)
    ws.add("notes.txt")
    sources = {name: ws.read(name) for name in ws.names()}
    out = run(ws, "Daily")

    def blocks(program_archive, ini_archive):
        groups = [[file_line(ws.p(ws.program), ws.p(program_archive)),
                   delete_refused(ws.p(ws.program))],
                  [file_line(ws.p(INI), ws.p(ini_archive)), delete_refused(ws.p(INI))],
                  [file_line(ws.p(ws.engine), ws.p("libzipdll.zip")),
                   delete_refused(ws.p(ws.engine))],
                  [file_line(ws.p("notes.txt"), ws.p("notes.zip"))]]
        groups += [[file_line(ws.p(name), ws.p(archive)), delete_refused(ws.p(name))]
                   for name, archive in others.items()]
        return [("*", groups)]
    assert_blocks(out, blocks("Coffrelis.zip", "Coffrelis (1).zip"),
                  blocks("Coffrelis (1).zip", "Coffrelis.zip"))
    archives = {**program_and_ini_archives(ws, out), ws.engine: "libzipdll.zip",
                "notes.txt": "notes.zip", **others}
    assert ws.names() == ws.base | set(archives.values())
    for name in ws.base:
        assert ws.read(name) == sources[name], name
    for source, archive in archives.items():
        check_archive(ws.dir / archive, source, sources[source])

    (conf / "Daily.ini").write_bytes(b"[Daily]\nEXTENSION=txt\nDELETE=1\n")
    later = ws.add("later.txt")
    again = run(ws, "Daily")
    assert again.after == ext_block("txt", file_line(ws.p("later.txt"), ws.p("later.zip")))
    check_archive(ws.dir / "later.zip", "later.txt", later)


def test_the_link_the_program_was_started_through_stays(make_ws):
    """The program kept under a versioned name and started through a link
    (`Coffrelis` leading to `Coffrelis-1.0`), with EXTENSION=* and DELETE=1:
    the link is the name the scheduler starts, and stays with the refusal's
    line, as does the program's file; the next run starts through it."""
    ws = make_ws().install(program="Coffrelis-1.0")
    ws.write_ini("[Daily]\nEXTENSION=*\nDELETE=1\n", name="Coffrelis-1.ini")
    os.symlink("Coffrelis-1.0", ws.dir / "Coffrelis")
    ws.base.add("Coffrelis")
    ws.program = "Coffrelis"
    notes = ws.add("notes.txt")
    out = run(ws, "Daily")
    for name in ("Coffrelis", "Coffrelis-1.0", "Coffrelis-1.ini", ws.engine):
        assert delete_refused(ws.p(name)) in out.after_lines, name
    assert delete_refused(ws.p("notes.txt")) not in out.after_lines
    assert os.readlink(ws.dir / "Coffrelis") == "Coffrelis-1.0"
    assert ws.base <= ws.names() and "notes.txt" not in ws.names()
    check_archive(ws.dir / "notes.zip", "notes.txt", notes)

    ws.write_ini("[Daily]\nEXTENSION=txt\nDELETE=1\n", name="Coffrelis-1.ini")
    later = ws.add("later.txt")
    again = run(ws, "Daily")
    assert again.after == ext_block("txt", file_line(ws.p("later.txt"), ws.p("later.zip")))
    check_archive(ws.dir / "later.zip", "later.txt", later)

"""Who may read an archive: no one its source was hidden from. The Linux
program gives each archive its source's permission bits, whatever the umask,
its source's access list (ACL) and no other, and, run as root, its source's
owner and group; the file being written is its writer's alone. File
systems that keep no Unix modes (exFAT, NTFS through FUSE) are left out.
"""

import grp
import os
import shutil
import stat
import subprocess

import pytest

from e2e_support import (check_archive, delete_refused, ext_block, file_line, is_pending_name)
from test_faults import (BIG, HANG, Unprivileged, Watched, file_system_shim,  # noqa: F401
                         held_reading,
                         reachable, run, shimmed, stop_while_reading, strace, unprivileged,
                         varied_text)

pytestmark = pytest.mark.native_only("Unix modes, owners and POSIX access lists")

SOURCE_MODES = (0o600, 0o640, 0o644, 0o444)


def access(path):
    info = os.stat(path)
    return stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid


@pytest.mark.parametrize("umask", (0o022, 0o077, 0o000), ids=lambda mask: f"umask-{mask:03o}")
def test_archive_has_its_sources_permissions(ws, umask):
    """Private sources give private archives, open ones open archives, under
    any umask; the sources are deleted (the read-only one is refused)."""
    extensions = [f"m{mode:o}" for mode in SOURCE_MODES]
    ws.job(",".join(extensions), delete=1)
    data = {ext: ws.add(f"a.{ext}", mode=mode) for ext, mode in zip(extensions, SOURCE_MODES)}
    out = run(ws, "Daily", preexec_fn=lambda: os.umask(umask))
    # In the extensions' order: a.zip, then a (1).zip, a (2).zip...
    archives = ["a.zip"] + [f"a ({n}).zip" for n in range(1, len(extensions))]
    assert out.after == b"".join(
        ext_block(ext, file_line(ws.p(f"a.{ext}"), ws.p(archive)),
                  *([delete_refused(ws.p(f"a.{ext}"))] if ext == "m444" else []))
        for ext, archive in zip(sorted(extensions), archives))
    for archive, ext in zip(archives, sorted(extensions)):
        mode = int(ext[1:], 8)
        assert access(ws.dir / archive) == (mode, os.geteuid(), os.getegid()), (archive, ext)
        check_archive(ws.dir / archive, f"a.{ext}", data[ext])
    assert ws.names() == ws.base | set(archives) | {"a.m444"}


def test_archive_being_written_is_its_writers_alone(ws):
    """Under umask 000, the file the engine writes grants nothing to anyone
    else before it is named; the named archive has its source's 0644."""
    ws.job("log", delete=0)
    data = ws.add("big.log", varied_text(BIG, 9), mode=0o644)
    before = ws.names()
    with Watched(ws, "Daily", preexec_fn=lambda: os.umask(0),
                 hold=held_reading(ws.fs("big.log"))) as watched:
        stop_while_reading(watched, ws.fs("big.log"))
        being_written = [os.stat(f"/proc/{watched.pid}/fd/{fd}")
                         for fd, target in watched.open_files().items()
                         if os.path.dirname(target) == str(ws.dir)
                         and os.path.basename(target) not in before]
        watched.resume()
        watched.finish()
    assert being_written, "the engine wrote no file in the folder"
    assert [stat.S_IMODE(info.st_mode) & 0o077 for info in being_written] == [0]
    assert access(ws.dir / "big.zip") == (0o644, os.geteuid(), os.getegid())
    check_archive(ws.dir / "big.zip", "big.log", data)


def test_root_gives_each_archive_its_sources_owner_and_group(reachable, unprivileged):
    """A root crontab over another user's files: each archive belongs to the
    owner and group of its source, with its modes, so its owner still reads it."""
    if os.geteuid() != 0 or unprivileged.uid is None:
        pytest.skip("giving files to another user needs root")
    ws = reachable()
    ws.job("txt,dat", delete=1)
    theirs = ws.add("a.txt", mode=0o640)
    os.chown(ws.fs("a.txt"), unprivileged.uid, unprivileged.gid)
    mine = ws.add("b.dat", mode=0o600)
    out = run(ws, "Daily")
    assert out.after == (ext_block("dat", file_line(ws.p("b.dat"), ws.p("b.zip")))
                         + ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip"))))
    assert access(ws.dir / "a.zip") == (0o640, unprivileged.uid, unprivileged.gid)
    assert access(ws.dir / "b.zip") == (0o600, 0, os.getegid())
    assert ws.names() == ws.base | {"a.zip", "b.zip"}
    check_archive(ws.dir / "a.zip", "a.txt", theirs)
    check_archive(ws.dir / "b.zip", "b.dat", mine)


def test_a_group_the_user_cannot_give_gets_no_rights(reachable, unprivileged):
    """A user archiving a file of a group they are not in: the archive gets
    their own group, which must not read what the source's group alone could."""
    if unprivileged.uid is None:
        pytest.skip("no second user to run the program as")
    ws = reachable()
    unprivileged.may_write(ws.dir)
    ws.job("txt", delete=0)
    data = ws.add("a.txt", mode=0o644)
    other_group = grp.getgrnam("root").gr_gid
    os.chown(ws.fs("a.txt"), unprivileged.uid, other_group)
    os.chmod(ws.fs("a.txt"), 0o640)
    out = run(ws, "Daily", prefix=unprivileged.prefix)
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
    assert access(ws.dir / "a.zip") == (0o600, unprivileged.uid, unprivileged.gid)
    check_archive(ws.dir / "a.zip", "a.txt", data)


# A group the running user is not in, and two readers who are neither the
# source's owner nor the running user: a member of that group alone, and a
# member of the running user's own group alone. setpriv takes numbers that
# no account needs to have.
SOURCE_GROUP = 3000
GROUP_MEMBER = ["setpriv", "--reuid=3001", "--regid=3001", f"--groups={SOURCE_GROUP}", "--"]


def own_group_member(user):
    return ["setpriv", "--reuid=3002", f"--regid={user.gid}", "--clear-groups", "--"]


# The source's mode, the entries its access list adds, the archive's mode,
# and whether the member of the source's group and the member of the running
# user's group may read the source, and then the archive.
GROUP_CLASSES = {
    "group-shut-out-others-read": (0o604, None, 0o600, (False, True), (False, False)),
    "group-and-others-read": (0o644, None, 0o644, (True, True), (True, True)),
    "group-reads-others-not": (0o640, None, 0o600, (True, False), (False, False)),
    "list-shuts-the-group-out": (0o644, "g::---,u:3005:r", 0o600, (False, True), (False, False)),
}


@pytest.mark.parametrize("mode, entries, archive_mode, source_readers, archive_readers",
                         GROUP_CLASSES.values(), ids=GROUP_CLASSES.keys())
def test_a_group_the_user_cannot_give_lets_no_one_in_the_source_kept_out(
        reachable, unprivileged, mode, entries, archive_mode, source_readers, archive_readers):
    """A user archives their own file of a group they are not in: the archive
    gets their own group, and its group and other classes only what the
    source gave both its group and others. A member of the source's group,
    shut out of the source, cannot read the archive as one of the others;
    one of the user's group, who read the source as one of the others,
    still reads it where the source's group could too."""
    if os.geteuid() != 0 or unprivileged.uid is None:
        pytest.skip("reading as other users needs root")
    ws = reachable()
    unprivileged.may_write(ws.dir)
    ws.job("txt", delete=0)
    data = ws.add("a.txt")
    os.chown(ws.fs("a.txt"), unprivileged.uid, SOURCE_GROUP)
    os.chmod(ws.fs("a.txt"), mode)
    if entries is not None:
        if shutil.which("setfacl") is None:
            pytest.skip("setfacl (package acl) is missing")
        set_access_list("-m", entries, ws.fs("a.txt"))
    assert access(ws.fs("a.txt")) == (mode, unprivileged.uid, SOURCE_GROUP)
    readers = (Unprivileged(GROUP_MEMBER), Unprivileged(own_group_member(unprivileged)))
    assert tuple(readable_by(reader, ws.fs("a.txt")) for reader in readers) == source_readers
    out = run(ws, "Daily", prefix=unprivileged.prefix)
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
    assert access(ws.dir / "a.zip") == (archive_mode, unprivileged.uid, unprivileged.gid)
    assert tuple(readable_by(reader, ws.dir / "a.zip") for reader in readers) == archive_readers
    check_archive(ws.dir / "a.zip", "a.txt", data)


# ---------------------------------------------------------------- access lists

def access_list(path):
    """The file's access list as getfacl shows it, without the file's name."""
    proc = subprocess.run(["getfacl", "--absolute-names", "--numeric", os.fsdecode(path)],
                          capture_output=True, text=True, timeout=HANG)
    assert proc.returncode == 0, proc.stderr
    return [line for line in proc.stdout.splitlines() if line and not line.startswith("# file:")]


def set_access_list(*arguments):
    proc = subprocess.run(["setfacl", *map(os.fsdecode, arguments)], capture_output=True,
                          text=True, timeout=HANG)
    if proc.returncode != 0:
        pytest.skip(f"no access lists here: {proc.stderr.strip()}")


def readable_by(user, path):
    """True when the unprivileged user can read the file at path."""
    return subprocess.run([*user.prefix, "cat", os.fsdecode(path)], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=HANG).returncode == 0


@pytest.fixture
def acl_user(reachable, unprivileged):
    """The unprivileged user, and a folder it may enter, where the run is root."""
    if os.geteuid() != 0 or unprivileged.uid is None:
        pytest.skip("reading as another user needs root")
    if shutil.which("setfacl") is None or shutil.which("getfacl") is None:
        pytest.skip("setfacl and getfacl (package acl) are missing")
    return reachable(), unprivileged


# The source's mode, the entries its access list adds, and whether the
# unprivileged user (nobody, in the group nogroup alone) may read it.
SOURCE_ACCESS_LISTS = {
    "named-user-denied": (0o644, "u:nobody:---", False),
    "named-group-allowed": (0o600, "g:nogroup:r", True),
}


@pytest.mark.parametrize("mode, entries, readable", SOURCE_ACCESS_LISTS.values(),
                         ids=SOURCE_ACCESS_LISTS.keys())
def test_archive_has_its_sources_access_list(acl_user, mode, entries, readable):
    """An archive gets its source's access list as it is: a user the list
    shuts out of a file others may read cannot read the archive either, and
    a group it lets into a private file can; the source is then deleted."""
    ws, user = acl_user
    ws.job("txt", delete=1)
    data = ws.add("secret.txt", mode=mode)
    set_access_list("-m", entries, ws.fs("secret.txt"))
    expected = access_list(ws.fs("secret.txt"))
    assert readable_by(user, ws.fs("secret.txt")) == readable
    out = run(ws, "Daily")
    assert out.after == ext_block("txt", file_line(ws.p("secret.txt"), ws.p("secret.zip")))
    assert ws.names() == ws.base | {"secret.zip"}
    assert access_list(ws.dir / "secret.zip") == expected
    assert readable_by(user, ws.dir / "secret.zip") == readable
    check_archive(ws.dir / "secret.zip", "secret.txt", data)


def test_no_access_list_from_the_folder(acl_user):
    """The folder's default access list lets nobody read every new file; a
    0640 source of root's has no list of its own, so nobody cannot read it.
    Neither can it read the archive, which gets no list either."""
    ws, user = acl_user
    ws.job("txt", delete=0)
    data = ws.add("private.txt", mode=0o640)
    set_access_list("-d", "-m", "u:nobody:r", ws.dir)
    plain = access_list(ws.fs("private.txt"))
    assert not readable_by(user, ws.fs("private.txt"))
    out = run(ws, "Daily")
    assert out.after == ext_block("txt", file_line(ws.p("private.txt"), ws.p("private.zip")))
    assert access_list(ws.dir / "private.zip") == plain
    assert access(ws.dir / "private.zip") == (0o640, 0, os.getegid())
    assert not readable_by(user, ws.dir / "private.zip")
    check_archive(ws.dir / "private.zip", "private.txt", data)


# ---------------------------------------------------------------- a killed root run

def test_a_killed_root_run_leaves_nothing_after_the_next(reachable, unprivileged, strace,
                                                         file_system_shim):
    """A root run over another user's file where the file system makes no
    file without a name (the shim says so: the pending archive gets a hidden
    name), killed at the rename that would name the archive. The pending
    file it leaves is still root's, so the next root run knows it as its
    own and removes it, and archives the source, giving the archive the
    source's owner, group and modes."""
    if os.geteuid() != 0 or unprivileged.uid is None:
        pytest.skip("giving files to another user needs root")
    ws = reachable()
    ws.job("txt", delete=1)
    data = ws.add("a.txt", mode=0o640)
    os.chown(ws.fs("a.txt"), unprivileged.uid, unprivileged.gid)
    no_unnamed_files = shimmed(file_system_shim, no_tmpfile="1")
    killed = subprocess.run(
        # Not following children: the engine's trial load makes an archive
        # of its own under the same shim, whose rename is not the run's.
        [strace, "-qq", "-o", "/dev/null", "-e", "trace=renameat2",
         "-e", "inject=renameat2:signal=KILL", "--", str(ws.dir / ws.program), "Daily"],
        cwd=ws.cwd, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8",
                         **no_unnamed_files},
        stdin=subprocess.DEVNULL, capture_output=True, timeout=HANG)
    assert killed.returncode != 0, "the program was not killed at its rename"
    left = ws.names() - ws.base - {"a.txt"}
    assert len(left) == 1 and is_pending_name(*left), left
    assert ws.read("a.txt") == data
    out = run(ws, "Daily", env=no_unnamed_files)
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
    assert ws.names() == ws.base | {"a.zip"}
    assert access(ws.dir / "a.zip") == (0o640, unprivileged.uid, unprivileged.gid)
    check_archive(ws.dir / "a.zip", "a.txt", data)

"""Who may read an archive: no one its source was hidden from. The Linux
program gives each archive its source's permission bits, whatever the umask,
and, run as root, its source's owner and group; the file being written is
its writer's alone. (The Windows program's archives keep the permissions
their folder gives every new file.) File systems that keep no Unix modes
(exFAT, NTFS through FUSE) are left out.
"""

import grp
import os
import stat

import pytest

from e2e_support import (check_archive, delete_refused, ext_block, file_line)
from test_faults import (BIG, Watched, reachable, run, stop_while_reading,  # noqa: F401
                         unprivileged, varied_text)

pytestmark = pytest.mark.native_only("Windows archives keep their folder's inherited permissions")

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
    with Watched(ws, "Daily", preexec_fn=lambda: os.umask(0)) as watched:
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

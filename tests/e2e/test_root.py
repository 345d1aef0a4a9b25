"""A run as root (a root crontab) loads the engine library only when no
other user can change what root would run: the library, the program's
folder and the job file must be root's, and no one else may write them (a
folder with the sticky bit lets others write in it, but not replace root's
files). Otherwise the run goes as for a missing library, and standard error
says why, on one line."""

import ctypes
import os
import pwd
import shutil

import pytest

from e2e_support import (CRLF, INI, LIB_MISSING, Output, RunReport, Rx, check_archive,
                         error_block, ext_block, file_line, probe_message, unloaded)
from test_engine import engine_notice
from test_faults import Watched, file_system_shim, shimmed  # noqa: F401

pytestmark = pytest.mark.native_only("root and file owners of the Linux program")


def _nobody():
    return pwd.getpwnam("nobody").pw_uid


def _owned_by_nobody(ws, name):
    os.chown(ws.dir / name, _nobody(), -1)


def _writable_by_others(ws, name):
    os.chmod(ws.dir / name, os.stat(ws.dir / name).st_mode | 0o022)


def _folder_owned_by_nobody(ws, name):
    os.chown(ws.dir, _nobody(), -1)


def _folder_writable_by_others(ws, name):
    os.chmod(ws.dir, 0o777)


def _sticky_folder_writable_by_others(ws, name):
    os.chmod(ws.dir, 0o1777)


# What is changed, on which file, and whether the library is still loaded.
UNSAFE = {
    "library-owned-by-another-user": ("engine", _owned_by_nobody, False),
    "library-writable-by-its-group": ("engine", _writable_by_others, False),
    "job-file-owned-by-another-user": ("Coffrelis.ini", _owned_by_nobody, False),
    "job-file-writable-by-others": ("Coffrelis.ini", _writable_by_others, False),
    "folder-owned-by-another-user": (None, _folder_owned_by_nobody, False),
    "folder-writable-by-others": (None, _folder_writable_by_others, False),
    "sticky-folder-writable-by-others": (None, _sticky_folder_writable_by_others, True),
}


def _archives(ws, data):
    """The root run archives and deletes a.txt, as every run does."""
    out = ws.run("Daily")
    assert out.before == b""
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
    assert ws.names() == ws.base | {"a.zip"}
    check_archive(ws.dir / "a.zip", "a.txt", data)


def _root_job(make_ws):
    """A folder of root's, open to all, whose job archives and deletes a.txt;
    the workspace and a.txt's bytes."""
    if os.geteuid() != 0:
        pytest.skip("the rule is for runs as root")
    ws = make_ws().install()
    ws.job("txt", delete=1)
    data = ws.add("a.txt")
    os.chmod(ws.dir, 0o755)
    return ws, data


@pytest.mark.parametrize("target, change, loaded", UNSAFE.values(), ids=UNSAFE.keys())
def test_root_loads_only_what_no_other_user_can_change(make_ws, target, change, loaded):
    ws, data = _root_job(make_ws)
    change(ws, ws.engine if target == "engine" else target)
    if loaded:
        _archives(ws, data)
        return
    named = ws.dir / ws.engine if target == "engine" else (
        ws.dir / target if target else ws.dir)
    out = ws.run("Daily", stderr=Rx(b"ZIPDLL\\.DLL : " + os.fsencode(named)
                                    + rb" : [^\r\n]+ root\r\n"))
    assert out.before == probe_message(LIB_MISSING) + unloaded()
    assert out.after == error_block("Impossible de charger la DLL")
    assert ws.names() == ws.base | {"a.txt"}
    assert ws.read("a.txt") == data


# ---------------------------------------------------------------- links and swaps

REFUSED_BY_ROOT = ", refusé pour un programme lancé par root".encode()


def _refusal(subject, why):
    """The line on standard error that names what root refuses, and why."""
    return b"ZIPDLL.DLL : " + os.fsencode(subject) + b" : " + why.encode() + REFUSED_BY_ROOT + CRLF


NOT_ROOTS_FOLDER = "dossier qui n'appartient pas à root"
FOLDER_WRITABLE = "dossier modifiable par d'autres que root"


def _folder(path, owner=0, mode=0o755):
    path.mkdir(parents=True, exist_ok=True)
    os.chown(path, owner, -1)
    os.chmod(path, mode)
    return path


def _moved_behind_a_link(ws, name, folder):
    """The file name of the program's folder becomes a link to the same
    file, root's, in folder."""
    target = folder / name
    shutil.move(ws.dir / name, target)
    os.chmod(target, 0o755 if name == ws.engine else 0o644)
    os.symlink(target, ws.dir / name)
    return target


def _held_by_another_user(tmp_path):
    return _folder(tmp_path / "theirs", owner=_nobody()), NOT_ROOTS_FOLDER


def _writable_by_others(tmp_path):
    return _folder(tmp_path / "shared", mode=0o777), FOLDER_WRITABLE


def _below_a_folder_of_another_user(tmp_path):
    above = _folder(tmp_path / "theirs", owner=_nobody())
    return _folder(above / "roots"), NOT_ROOTS_FOLDER, above


def _roots(tmp_path):
    return _folder(tmp_path / "roots" / "lib"), None


def _sticky_writable_by_others(tmp_path):
    return _folder(tmp_path / "spool", mode=0o1777), None


# The linked file; where its target lies, and the folder named in the
# refusal (None: trusted, the run archives).
LINKED = {
    "library-in-a-folder-of-another-user": ("engine", _held_by_another_user),
    "library-in-a-folder-writable-by-others": ("engine", _writable_by_others),
    "library-below-a-folder-of-another-user": ("engine", _below_a_folder_of_another_user),
    "library-in-roots-folders": ("engine", _roots),
    "library-in-a-sticky-folder": ("engine", _sticky_writable_by_others),
    "job-file-in-a-folder-of-another-user": (INI, _held_by_another_user),
    "job-file-below-a-folder-of-another-user": (INI, _below_a_folder_of_another_user),
    "job-file-in-roots-folders": (INI, _roots),
}


@pytest.mark.parametrize("linked, place", LINKED.values(), ids=LINKED.keys())
def test_root_checks_where_a_link_leads(make_ws, tmp_path, linked, place):
    """The library or the job file is a link, beside the program, to a file
    of root's elsewhere: what root checks is where the file really lies,
    every folder up to /, not the folder of the link."""
    ws, data = _root_job(make_ws)
    folder, why, *named = place(tmp_path)
    name = ws.engine if linked == "engine" else linked
    _moved_behind_a_link(ws, name, folder)
    if why is None:
        _archives(ws, data)
        return
    out = ws.run("Daily", stderr=_refusal(named[0] if named else folder, why))
    assert out.before == probe_message(LIB_MISSING) + unloaded()
    assert out.after == error_block("Impossible de charger la DLL")
    assert ws.names() == ws.base | {"a.txt"}
    assert ws.read("a.txt") == data


def test_root_names_every_file_and_folder_it_refuses(make_ws, tmp_path):
    """The job file is another user's, the library writable by its group, and
    the library is a link into a folder of another user: each is named on a
    line of its own, so that one run tells all there is to mend."""
    ws, data = _root_job(make_ws)
    _owned_by_nobody(ws, INI)
    theirs, _ = _held_by_another_user(tmp_path)
    library = _moved_behind_a_link(ws, ws.engine, theirs)
    os.chmod(library, 0o775)
    out = ws.run("Daily", stderr=(
        _refusal(ws.dir / INI, "n'appartient pas à root")
        + _refusal(ws.dir / ws.engine, "modifiable par d'autres que root")
        + _refusal(theirs, NOT_ROOTS_FOLDER)))
    assert out.before == probe_message(LIB_MISSING) + unloaded()
    assert out.after == error_block("Impossible de charger la DLL")
    assert ws.names() == ws.base | {"a.txt"}
    assert ws.read("a.txt") == data


def _exchange(first, second):
    """Swaps two names at once, as another user's loop of renameat2 does."""
    libc = ctypes.CDLL(None, use_errno=True)
    at_cwd, rename_exchange = -100, 2
    if libc.renameat2(at_cwd, os.fsencode(first), at_cwd, os.fsencode(second),
                      rename_exchange) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), str(first), None, str(second))


def _paused_at_the_first_load(ws, file_system_shim, tmp_path, swap, env=None):
    """Runs the program, paused (by the shim) just before its first dlopen,
    after every check it makes of what it loads and reads; swap() is done
    there. Returns what it printed on standard output and standard error."""
    pause = _folder(tmp_path / "pause")
    with Watched(ws, "Daily", env={**shimmed(file_system_shim, pause_dlopen=str(pause)),
                                   **(env or {})}) as watched:
        watched.wait_until("the program is about to load its engine",
                           lambda: (pause / "paused").exists())
        swap()
        (pause / "go").touch()
        assert watched.ended() == 0
    return Output(bytes(watched.out)), bytes(watched.err)


def test_root_loads_the_library_it_checked(make_ws, tmp_path, file_system_shim, engines_dir):
    """The library beside the program links to a file of root's; just after
    the program checked it, the link's target is exchanged with another
    user's library, which marks its loading. The run loads the library it
    checked, never that one, whose own check later refuses it."""
    ws, data = _root_job(make_ws)
    folder, _ = _roots(tmp_path)
    checked = _moved_behind_a_link(ws, ws.engine, folder)
    theirs = folder / "theirs.so"
    shutil.copy2(engines_dir / "marks" / ws.engine, theirs)
    os.chown(theirs, _nobody(), -1)
    marker = tmp_path / "loaded-theirs"
    out, err = _paused_at_the_first_load(
        ws, file_system_shim, tmp_path, lambda: _exchange(checked, theirs),
        env={"COFFRELIS_TEST_LOAD_MARKER": str(marker)})
    assert not marker.exists(), "another user's library was loaded by root"
    assert out.before == b""
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")),
                                  engine_notice(LIB_MISSING))
    assert RunReport(err).other == _refusal(ws.dir / ws.engine, "n'appartient pas à root")
    assert ws.names() == ws.base | {"a.txt"}
    assert ws.read("a.txt") == data


def test_root_reads_the_job_file_it_checked(make_ws, tmp_path, file_system_shim):
    """Just after the program checked its job file, another job (another
    user's, that deletes other files) is put in its place: the run does the
    job it checked, and nothing of the other."""
    if os.geteuid() != 0:
        pytest.skip("the rule is for runs as root")
    ws = make_ws().install()
    ws.job("txt", delete=0)
    data = ws.add("a.txt")
    kept = ws.add("b.log")
    os.chmod(ws.dir, 0o755)
    other = ws.dir / "theirs.ini"
    other.write_bytes(b"[Daily]\nEXTENSION=log\nDELETE=1\n")
    os.chown(other, _nobody(), -1)
    out, err = _paused_at_the_first_load(ws, file_system_shim, tmp_path,
                                         lambda: _exchange(ws.dir / INI, other))
    assert RunReport(err).other == b""
    assert out.before == b""
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
    assert ws.names() == ws.base | {"a.txt", "a.zip", "b.log", "theirs.ini"}
    assert ws.read("b.log") == kept
    assert ws.read("theirs.ini") == b"[Daily]\nEXTENSION=txt\nDELETE=0\n"
    check_archive(ws.dir / "a.zip", "a.txt", data)

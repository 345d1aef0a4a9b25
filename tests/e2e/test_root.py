"""A run as root (a root crontab) loads the engine library only when no
other user can change what root would run: the library, the program's
folder and the job file must be root's, and no one else may write them (a
folder with the sticky bit lets others write in it, but not replace root's
files). Otherwise the run goes as for a missing library, and standard error
says why, on one line."""

import os
import pwd

import pytest

from e2e_support import (LIB_MISSING, Rx, check_archive, error_block, ext_block, file_line,
                         probe_message, unloaded)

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


@pytest.mark.parametrize("target, change, loaded", UNSAFE.values(), ids=UNSAFE.keys())
def test_root_loads_only_what_no_other_user_can_change(make_ws, target, change, loaded):
    if os.geteuid() != 0:
        pytest.skip("the rule is for runs as root")
    ws = make_ws().install()
    ws.job("txt", delete=1)
    data = ws.add("a.txt")
    os.chmod(ws.dir, 0o755)
    change(ws, ws.engine if target == "engine" else target)
    if loaded:
        out = ws.run("Daily")
        assert out.before == b""
        assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")))
        assert ws.names() == ws.base | {"a.zip"}
        check_archive(ws.dir / "a.zip", "a.txt", data)
        return
    named = ws.dir / ws.engine if target == "engine" else (
        ws.dir / target if target else ws.dir)
    out = ws.run("Daily", stderr=Rx(b"ZIPDLL\\.DLL : " + os.fsencode(named)
                                    + rb" : [^\r\n]+ root\r\n"))
    assert out.before == probe_message(LIB_MISSING) + unloaded()
    assert out.after == error_block("Impossible de charger la DLL")
    assert ws.names() == ws.base | {"a.txt"}
    assert ws.read("a.txt") == data

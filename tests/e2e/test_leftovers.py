"""What a killed test run left is released by the next run, and nothing of a
run that still exists is touched."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import e2e_support
import leftovers
from mounts import MIB, Image
from test_faults import Tmpfs

HANG = 120


@pytest.fixture
def ended_run():
    """The identity of a process that has ended."""
    proc = subprocess.Popen(["sleep", "600"])
    identity = leftovers.run_identity(proc.pid)
    proc.kill()
    proc.wait()
    return identity


def _boot_id():
    return leftovers.run_identity().split()[0]


OWNERS = {  # what the folder's mark says: is the folder abandoned?
    "this-run": (lambda ended: leftovers.run_identity(), False),
    "an-ended-run": (lambda ended: ended, True),
    "this-process-id-started-at-another-time": (
        lambda ended: f"{_boot_id()} {os.getpid()} 1", True),
    "this-run-in-an-earlier-boot": (
        lambda ended: "00000000-0000-0000-0000-000000000000 " + leftovers.run_identity().split(
            maxsplit=1)[1], True),
    "no-mark": (None, False),
    "a-mark-that-is-not-an-identity": (lambda ended: "garbled", False),
    "a-mark-with-a-process-id-that-is-not-a-number": (
        lambda ended: f"{_boot_id()} x 1", False),
}


@pytest.mark.parametrize("owner, expected", OWNERS.values(), ids=OWNERS.keys())
def test_a_folder_is_abandoned_only_when_its_run_no_longer_exists(tmp_path, ended_run, owner,
                                                                    expected):
    if owner is not None:
        leftovers.claim(tmp_path, owner(ended_run))
    assert leftovers.abandoned(tmp_path) is expected


def _mounted_in(folder):
    return [point for point in leftovers.mount_points() if point.parent == folder]


def _loops_of(folder):
    return [device for device, image in leftovers.loop_devices() if image.parent == folder]


def test_what_an_ended_run_mounted_is_released_and_a_live_runs_is_kept(tmp_path, ended_run):
    """An exFAT image (exfat-fuse on a loop device) and a tmpfs in the folder
    of an ended run, the same in this run's folder: only the first are
    unmounted and their loop device detached."""
    if os.geteuid() != 0:
        pytest.skip("mounting a file system needs root")
    images, tmpfses = {}, []
    try:
        for whose in ("ended", "live"):
            images[whose] = Image("exfat", tmp_path / whose, 16 * MIB)
            (images[whose].point / "kept.txt").write_bytes(b"data")
            tmpfses.append(Tmpfs(tmp_path / whose))
            tmpfses[-1].mount("size=1m")
        leftovers.claim(tmp_path / "ended", ended_run)
        assert len(_mounted_in(tmp_path / "ended")) == 2
        assert len(_loops_of(tmp_path / "ended")) == 1

        leftovers.release_abandoned_mounts()

        assert _mounted_in(tmp_path / "ended") == []
        assert _loops_of(tmp_path / "ended") == []
        assert sorted(p.name for p in _mounted_in(tmp_path / "live")) == ["exfat-mount", "fs0"]
        assert len(_loops_of(tmp_path / "live")) == 1
        assert (images["live"].point / "kept.txt").read_bytes() == b"data"
    finally:
        for mounts in tmpfses:
            mounts.unmount_all()
        for image in images.values():
            image.release()


def _wineserver():
    found = shutil.which("wineserver", path="/usr/lib/wine" + os.pathsep + os.environ["PATH"])
    if found is None:
        pytest.skip("no wineserver (apt-get install wine64)")
    return found


def test_an_ended_runs_wine_folder_goes_with_its_processes_and_a_live_runs_stays(tmp_path,
                                                                                ended_run):
    """A Wine server left running in the prefix of an ended run is ended and
    its folder removed; a live run's folder, and its process, stay."""
    server = _wineserver()
    started = {}
    try:
        for whose in ("ended", "live"):
            folder = tmp_path / f"coffrelis-wine-{whose}"
            (folder / "prefix").mkdir(parents=True)
            (folder / "tmp").mkdir()
            leftovers.claim(folder, ended_run if whose == "ended" else None)
            env = {**os.environ, **e2e_support.wine_env(folder / "prefix", folder / "tmp")}
            started[whose] = subprocess.Popen([server, "-f", "-p"], env=env,
                                              stdin=subprocess.DEVNULL)
        other = tmp_path / "another-folder"
        other.mkdir()
        leftovers.claim(other, ended_run)  # not a Wine folder: not for this sweep

        leftovers.remove_abandoned_wine_folders(tmp_path)

        assert started["ended"].wait(timeout=HANG) != 0
        assert not (tmp_path / "coffrelis-wine-ended").exists()
        assert started["live"].poll() is None
        assert (tmp_path / "coffrelis-wine-live" / leftovers.OWNER).is_file()
        assert other.is_dir()
    finally:
        for proc in started.values():
            proc.kill()
            proc.wait()


def test_every_run_first_sweeps_its_temporary_folder(tmp_path, ended_run):
    """A run of the tests (here one that only collects them) removes, before
    anything else, the Wine folder an ended run left in its temporary folder."""
    left = tmp_path / "coffrelis-wine-left"
    (left / "prefix").mkdir(parents=True)
    leftovers.claim(left, ended_run)
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "--collect-only", str(Path(__file__).parent / "test_engine.py")],
                          env={**os.environ, "TMPDIR": str(tmp_path)}, capture_output=True,
                          timeout=HANG)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert not left.exists()
    assert f"left by a killed test run, released: Wine folder {left}".encode() in proc.stderr

"""The end-to-end cases again, with the program's folder on the file systems
people archive on besides Linux's own: exFAT (USB drives, SD cards) through
exfat-fuse, NTFS through ntfs-3g, each on a small image mounted for the run
(see mounts.py).

The cases are the ones of test_archiving.py and test_faults.py, imported
here: the fixtures below put their workspaces on the mounted images. Neither
file system keeps Unix modes (every file shows 0777), so the cases about
permissions are not among them.
"""

import os
import shutil
import subprocess

import pytest

from e2e_support import CLAIM_MARKER, check_archive, ext_block, file_line, is_pending_name
from mounts import MIB, Image, folder_on
from test_archiving import (  # noqa: F401  (collected here, on each file system)
    test_archive_name_taken, test_extension_zip_archives_existing_archives_once,
    test_extension_zip_with_delete, test_folder_in_the_archive_place, test_hidden_file_is_not_taken,
    test_many_files, test_road_of_one_file, test_same_stem_in_two_extensions,
    test_sources_stay_without_delete)
from test_faults import (  # noqa: F401  (those of Linux interfaces keep their mark)
    test_a_run_removes_only_its_own_leftovers,
    test_a_sweep_leaves_the_pending_file_another_run_has_not_locked_yet,
    test_archive_that_cannot_be_written, test_killed_again_and_again_then_a_run_of_every_entry,
    test_killed_in_the_middle_of_an_archive, test_source_changed_after_its_reading_is_not_deleted,
    test_source_forgotten_by_the_system_is_still_deleted, file_system_shim, strace)

FILE_SYSTEMS = ("exfat", "ntfs")
# Room for a few workspaces and the fault cases' large file; the image file
# is sparse, so only what is written takes space.
IMAGE_SIZE = 64 * MIB
# Room for the disk-full case's files, besides the program and its engine.
SMALL_IMAGE_ROOM = 8 * MIB

# Cases that do not hold on a file system, by what it is.
LEFT_OUT = {
    ("exfat", "test_archive_name_taken", "upper-case-zip-is-another-name"):
        "exFAT file names ignore letter case: a.ZIP takes the name a.zip",
    ("exfat", "test_source_changed_after_its_reading_is_not_deleted", "rewritten-time-put-back"):
        "exFAT keeps no change time apart from the modification time",
}


@pytest.fixture(scope="session")
def images(tmp_path_factory):
    """One mounted image per file system for the whole run, made on first use."""
    mounted = {}

    def get(kind):
        if kind not in mounted:
            mounted[kind] = Image(kind, tmp_path_factory.mktemp(kind), IMAGE_SIZE)
        return mounted[kind]

    yield get
    for image in mounted.values():
        image.release()


@pytest.fixture(params=FILE_SYSTEMS)
def file_system(request):
    kind = request.param
    case = getattr(request.node, "callspec", None)
    for (where, test, case_id), reason in LEFT_OUT.items():
        if (where == kind and request.node.originalname == test
                and case is not None and case_id in case.id):
            pytest.skip(reason)
    return kind


@pytest.fixture
def make_ws(file_system, images, bin_dir, engines_dir, request):
    """Workspaces in a folder of their own on the mounted image."""
    from e2e_support import Workspace
    root = folder_on(images(file_system), request.node.name.replace("/", "_"))

    def make(folder="app"):
        return Workspace(root, bin_dir, engines_dir, folder)

    yield make
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def ws(make_ws):
    return make_ws().install()


class ImageDisk:
    """A disk made full: a small image of the file system, filled up to the
    room wanted."""

    def __init__(self, kind, base, size):
        self.kind = kind
        self.base = base
        self.size = size
        self.image = None

    def folder(self):
        self.image = Image(self.kind, self.base, self.size)
        return folder_on(self.image, "disk")

    def leave_room(self, folder, room):
        self.image.leave_room(room)

    def release(self):
        if self.image is not None:
            self.image.release()


@pytest.fixture
def small_disk(file_system, tmp_path, platform, bin_dir):
    installed = sum((bin_dir / name).stat().st_size for name in (platform.program, platform.engine))
    size = (installed + SMALL_IMAGE_ROOM) // MIB * MIB
    disk = ImageDisk(file_system, tmp_path / "small", size)
    yield disk
    disk.release()


@pytest.mark.native_only("the Linux program's last way of naming an archive")
def test_killed_at_the_rename_over_the_claimed_name(file_system, ws, strace):
    """exfat-fuse can neither rename without replacing nor link: the engine
    claims the archive's name with a marked placeholder, then renames the
    archive over it. Killed at that rename, the run leaves the placeholder
    and the pending archive; the next run removes both and does the whole
    work, so that exactly the archives remain and no source is lost."""
    if file_system != "exfat":
        pytest.skip(f"{file_system} names an archive without claiming its name first")
    ws.job("txt", delete=1)
    first = ws.add("a.txt")
    second = ws.add("b.txt")
    killed = subprocess.run(
        [strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename",
         "-e", "inject=rename:signal=KILL", "--", str(ws.dir / ws.program), "Daily"],
        cwd=ws.cwd, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8",
                         "ASAN_OPTIONS": "detect_leaks=0"},
        stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert killed.returncode != 0, "the program was not killed at its rename"
    left = ws.names() - ws.base
    claims = {name for name in left if ws.read(name) == CLAIM_MARKER}
    pending = {name for name in left if is_pending_name(name)}
    assert len(claims) == 1 and len(pending) == 1 and left == claims | pending | {"a.txt", "b.txt"}
    assert (ws.read("a.txt"), ws.read("b.txt")) == (first, second)
    out = ws.run("Daily")
    assert out.after in (
        ext_block("txt", file_line(ws.p(a), ws.p(a.replace(".txt", ".zip")))
                  + b"\r\n" + file_line(ws.p(b), ws.p(b.replace(".txt", ".zip"))))
        for a, b in (("a.txt", "b.txt"), ("b.txt", "a.txt")))
    assert ws.names() == ws.base | {"a.zip", "b.zip"}
    check_archive(ws.dir / "a.zip", "a.txt", first)
    check_archive(ws.dir / "b.zip", "b.txt", second)

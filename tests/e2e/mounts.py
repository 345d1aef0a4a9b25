"""File systems on small image files, mounted for the tests as root.

exFAT goes through a loop device and exfat-fuse, NTFS through ntfs-3g, both
FUSE file systems as users meet them on USB drives and Windows disks; this
machine's kernel may have no exFAT or FAT driver of its own. FAT (vfat)
goes through a loop device and the kernel's driver, where there is one.
Everything mounted is unmounted, and every loop device detached, when the image is let
go of, whether the test passed or not; what a killed run left mounted, the
next run releases (leftovers.py). Where mounting is impossible (not
root, no /dev/fuse, no free loop device) the test is skipped with the reason.
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

import leftovers

HANG = 120
MIB = 1024 * 1024


def _run(*cmd):
    return subprocess.run(list(cmd), capture_output=True, timeout=HANG)


def _text(proc):
    return (proc.stdout + proc.stderr).decode("utf-8", "backslashreplace").strip()


def _tool(name):
    found = shutil.which(name) or next(
        (f"{d}/{name}" for d in ("/usr/sbin", "/sbin") if os.access(f"{d}/{name}", os.X_OK)), None)
    if found is None:
        pytest.fail(f"{name} is missing: scripts/install-deps.sh installs it", pytrace=False)
    return found


def _can_mount_fuse():
    if os.geteuid() != 0:
        pytest.skip("mounting a file system image needs root")
    if not os.path.exists("/dev/fuse"):
        pytest.skip("no /dev/fuse: FUSE file systems cannot be mounted here")


# Images mounted by the kernel's own driver, not through FUSE.
KERNEL_DRIVEN = {"vfat"}


def _can_mount_with_the_kernel():
    if os.geteuid() != 0:
        pytest.skip("mounting a file system image needs root")


class Image:
    """One file system on an image file, mounted at point."""

    def __init__(self, kind, base, size):
        self.kind = kind
        self.point = None
        self._loop = None
        base.mkdir(parents=True, exist_ok=True)
        leftovers.claim(base)
        self._file = base / f"{kind}.img"
        self._base = base
        if kind in KERNEL_DRIVEN:
            _can_mount_with_the_kernel()
        else:
            _can_mount_fuse()
        with open(self._file, "wb") as f:
            f.truncate(size)
        try:
            getattr(self, "_mount_" + kind)()
        except BaseException:
            self.release()
            raise

    def _mount_exfat(self):
        made = _run(_tool("mkfs.exfat"), str(self._file))
        assert made.returncode == 0, f"mkfs.exfat: {_text(made)}"
        attached = _run(_tool("losetup"), "--find", "--show", str(self._file))
        if attached.returncode != 0:
            pytest.skip(f"no loop device can be had here: {_text(attached)}")
        self._loop = attached.stdout.decode().strip()
        self._mount(_tool("mount.exfat-fuse"), self._loop)

    def _mount_ntfs(self):
        made = _run(_tool("mkntfs"), "--force", "--fast", "--quiet", str(self._file))
        assert made.returncode == 0, f"mkntfs: {_text(made)}"
        self._mount(_tool("ntfs-3g"), str(self._file))

    def _mount_vfat(self):
        made = _run(_tool("mkfs.vfat"), str(self._file))
        assert made.returncode == 0, f"mkfs.vfat: {_text(made)}"
        attached = _run(_tool("losetup"), "--find", "--show", str(self._file))
        if attached.returncode != 0:
            pytest.skip(f"no loop device can be had here: {_text(attached)}")
        self._loop = attached.stdout.decode().strip()
        self._mount(_tool("mount"), "-t", "vfat", self._loop)

    def _mount(self, program, *device):
        point = self._base / f"{self.kind}-mount"
        point.mkdir()
        # Files root's alone, as a root run asks of its folder, library and
        # job file (the file systems keep no modes: the mount gives them).
        mounted = _run(program, "-o", "umask=022", *device, str(point))
        if mounted.returncode != 0:
            pytest.skip(f"{self.kind} cannot be mounted here: {_text(mounted)}")
        self.point = point

    def release(self):
        """Unmounts and detaches; safe to call more than once."""
        if self.point is not None:
            if _run("umount", str(self.point)).returncode != 0:
                _run("umount", "-l", str(self.point))
            self.point = None
        if self._loop is not None:
            # Detached at once, or as soon as the exiting FUSE server lets go.
            _run("losetup", "--detach", self._loop)
            self._loop = None
        if self._file.exists():
            self._file.unlink()

    def free_bytes(self):
        info = os.statvfs(self.point)
        return info.f_bavail * info.f_frsize

    def leave_room(self, room):
        """Fills the file system, outside any workspace, until room bytes are free."""
        filler = self.point / "filler"
        with open(filler, "ab") as f:
            chunk = b"\0" * MIB
            while self.free_bytes() > room:
                f.write(chunk[:min(len(chunk), self.free_bytes() - room)])
                f.flush()
                os.fsync(f.fileno())
        assert self.free_bytes() == room, f"{self.free_bytes()} bytes free, not {room}"


def folder_on(image, name):
    """A fresh folder for one test on a mounted image."""
    folder = Path(image.point) / name
    folder.mkdir()
    return folder

"""What a killed test run leaves behind, taken away by the next run.

A run that ends unmounts what it mounted, detaches its loop devices, stops its
Wine prefix's processes and removes its Wine folder. A run that is killed (a
time limit, a second Ctrl-C) does none of that: its FUSE servers, its tmpfs
mounts, its loop devices and its Wine server and services would live on, and
its Wine folder (some 700 MB) would stay in the temporary folder, run after
run. So every folder a run mounts something in, and its Wine folder, carries
the identity of the run; every run first releases what runs that no longer
exist left there. A folder that carries no identity, or one that cannot be
read, is never touched.

A run is the boot, the process id and the process's start time: a process id
used again, or a reboot, is not taken for the run that had it.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import wine_diagnostics

OWNER = ".coffrelis-test-run"
WINE_FOLDERS = "coffrelis-wine-*"
HANG = 120


def _boot_id():
    with open("/proc/sys/kernel/random/boot_id") as f:
        return f.read().strip()


def _start_time(pid):
    """The process's start time in clock ticks since boot, or None when it is gone."""
    fields = wine_diagnostics.stat_fields(f"/proc/{pid}/stat")
    return int(fields[19]) if len(fields) > 19 else None


def run_identity(pid=None):
    """The identity of the run of process pid (this process by default)."""
    pid = os.getpid() if pid is None else pid
    return f"{_boot_id()} {pid} {_start_time(pid)}"


def is_alive(identity):
    boot, pid, start = identity.split()
    now = _start_time(int(pid))
    return boot == _boot_id() and now is not None and str(now) == start


def claim(folder, identity=None):
    """Marks folder as this run's (or the run of identity)."""
    (Path(folder) / OWNER).write_text((identity or run_identity()) + "\n")


def abandoned(folder):
    """True when folder carries the identity of a run that no longer exists."""
    try:
        identity = (Path(folder) / OWNER).read_text()
        return len(identity.split()) == 3 and not is_alive(identity)
    except (OSError, ValueError):
        return False


def _unescape(field):
    """A path of /proc/self/mountinfo, whose blanks and backslashes are octal escapes."""
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def mount_points():
    with open("/proc/self/mountinfo") as f:
        return [Path(_unescape(line.split()[4])) for line in f]


def loop_devices():
    """(device, its backing file) of every attached loop device."""
    found = []
    for backing in Path("/sys/block").glob("loop*/loop/backing_file"):
        name = backing.read_text().strip().removesuffix(" (deleted)")
        found.append((f"/dev/{backing.parent.parent.name}", Path(name)))
    return found


def _say(what):
    print(f"left by a killed test run, released: {what}", file=sys.stderr)


def release_abandoned_mounts():
    """Unmounts what is mounted in abandoned folders, innermost first (lazily
    when busy), then detaches the loop devices of images kept there: the FUSE
    server of a file system ends when it is unmounted, and lets its loop
    device go."""
    for point in reversed(mount_points()):
        if abandoned(point.parent):
            if subprocess.run(["umount", str(point)], capture_output=True,
                              timeout=HANG).returncode != 0:
                subprocess.run(["umount", "-l", str(point)], capture_output=True, timeout=HANG)
            _say(f"mount {point}")
    for device, image in loop_devices():
        if abandoned(image.parent):
            subprocess.run(["losetup", "--detach", device], capture_output=True, timeout=HANG)
            _say(f"loop device {device} of {image}")


def remove_abandoned_wine_folders(tempdir):
    """Ends every process of an abandoned Wine folder's prefix (its server
    and services included), then removes the folder."""
    for folder in sorted(Path(tempdir).glob(WINE_FOLDERS)):
        if not abandoned(folder):
            continue
        for pid, _, _, _ in wine_diagnostics.processes_of(folder / "prefix"):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(folder, ignore_errors=True)
        _say(f"Wine folder {folder}")


def release_abandoned(tempdir):
    if os.geteuid() == 0:  # only root mounts, in these tests
        release_abandoned_mounts()
    remove_abandoned_wine_folders(tempdir)

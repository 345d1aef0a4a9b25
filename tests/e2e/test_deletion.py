"""Deleting an archived source, on Linux: a source another program has open
stays where the file system can tell it (a write lease), and the deletion
goes ahead on shares whose leases tell nothing; a lease broken by a reader
never ends the run; only the very file archived is ever deleted.

Network shares are shown through a preloaded shim: fstatfs says NFS or SMB,
and every write lease is refused with EAGAIN, as those clients refuse one
whenever the server has not delegated the file to them."""

import os
import threading

import pytest

from e2e_support import (Workspace, check_archive, delete_refused, end_line, ext_block,
                         file_line, start_line)
from test_faults import (HANG, Watched, file_system_shim, run, shimmed,  # noqa: F401
                         strace, tmpfs)

pytestmark = pytest.mark.native_only("leases, shares and signals of the Linux program")


@pytest.mark.parametrize("share", ("nfs", "smb"))
def test_sources_on_a_share_are_deleted(ws, file_system_shim, share):
    """No lease is asked on a share: both archived sources are deleted, the
    one another program holds open for reading too, and that reader still
    reads it whole."""
    ws.job("txt", delete=1)
    data = {name: ws.add(name) for name in ("a.txt", "b.txt")}
    with open(ws.dir / "b.txt", "rb") as reader:
        out = run(ws, "Daily", env=shimmed(file_system_shim, fs=share, lease="1"))
        assert reader.read() == data["b.txt"]
    assert out.after in (ext_block("txt", file_line(ws.p(first), ws.p(first[0] + ".zip")),
                                   file_line(ws.p(second), ws.p(second[0] + ".zip")))
                         for first, second in (("a.txt", "b.txt"), ("b.txt", "a.txt")))
    assert ws.names() == ws.base | {"a.zip", "b.zip"}
    for name, content in data.items():
        check_archive(ws.dir / (name[0] + ".zip"), name, content)


def _tests_own_folder(make_ws, tmpfs, bin_dir, engines_dir):
    return make_ws().install()


def _a_tmpfs(make_ws, tmpfs, bin_dir, engines_dir):
    return Workspace(tmpfs.mount(), bin_dir, engines_dir).install()


LOCAL_FILE_SYSTEMS = {"tests-own-folder": _tests_own_folder, "tmpfs": _a_tmpfs}


@pytest.mark.parametrize("make", LOCAL_FILE_SYSTEMS.values(), ids=LOCAL_FILE_SYSTEMS.keys())
def test_a_held_source_stays_on_a_local_file_system(make, make_ws, tmpfs, bin_dir, engines_dir):
    """On a local file system (the tests' own, ext4 here, and a tmpfs) a
    refused lease means another program has the file open: it stays."""
    ws = make(make_ws, tmpfs, bin_dir, engines_dir)
    ws.job("txt", delete=1)
    held = ws.add("a.txt")
    with open(ws.dir / "a.txt", "rb"):
        out = run(ws, "Daily")
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")),
                                  delete_refused(ws.p("a.txt")))
    assert ws.names() == ws.base | {"a.txt", "a.zip"}
    assert ws.read("a.txt") == held
    check_archive(ws.dir / "a.zip", "a.txt", held)


def _lease_broken(path):
    """True when the system is breaking a lease on the file at path: another
    program has asked to open it (/proc/locks)."""
    info = os.stat(path)
    inode = f":{info.st_ino} "
    with open("/proc/locks") as locks:
        return any("LEASE" in line and "BREAK" in line and inode in line for line in locks)


def test_a_reader_opening_the_source_while_the_lease_is_held(ws, file_system_shim, tmp_path):
    """Another program opens the source just as the program holds the lease
    it takes to delete it: the system signals the program and the reader's
    open waits. The run goes on with exit status 0 to the next extension;
    the source, opened by someone, stays, and the reader reads it whole."""
    ws.job("log,txt", delete=1)
    data = ws.add("a.log")
    later = ws.add("b.txt")
    pause = tmp_path / "pause"
    pause.mkdir()
    read = []
    reader = threading.Thread(target=lambda: read.append((ws.dir / "a.log").read_bytes()),
                              daemon=True)
    with Watched(ws, "Daily", env=shimmed(file_system_shim, pause_leased=str(pause))) as watched:
        watched.wait_until("the program holds the lease of a.log",
                           lambda: (pause / "paused").exists())
        reader.start()
        watched.wait_until("the reader's open breaks the lease",
                           lambda: _lease_broken(ws.dir / "a.log"))
        (pause / "go").touch()
        out = watched.finish()
    reader.join(timeout=HANG)
    assert read == [data]
    assert out.after == (ext_block("log", file_line(ws.p("a.log"), ws.p("a.zip")),
                                   delete_refused(ws.p("a.log")))
                         + ext_block("txt", file_line(ws.p("b.txt"), ws.p("b.zip"))))
    assert ws.names() == ws.base | {"a.log", "a.zip", "b.zip"}
    check_archive(ws.dir / "a.zip", "a.log", data)
    check_archive(ws.dir / "b.zip", "b.txt", later)


def test_readers_opening_the_sources_while_they_are_deleted(ws, strace):
    """Each deletion waits at its unlink (strace delays it), the lease held,
    while other programs keep opening every source to read it, as a backup
    or an indexer would: their opens break the lease, and the system signals
    the program. The run goes on to its end with exit status 0, every file
    is reached, every read gives a source's whole bytes, and each source is
    deleted with its archive made, or kept."""
    ws.job("txt", delete=1)
    names = [f"f{i}.txt" for i in range(4)]
    data = {name: ws.add(name) for name in names}
    stop = threading.Event()
    reads = {name: [] for name in names}
    # Each reader has read its file once before the run starts, however
    # late the machine runs its thread.
    first_reads = threading.Barrier(len(names) + 1, timeout=HANG)

    def keep_reading(name):
        # A pause between reads: a file read all the time would never be
        # free to delete, and the lease never taken.
        with open(ws.dir / name, "rb") as f:
            reads[name].append(f.read())
        first_reads.wait()
        while not stop.wait(0.005):
            try:
                with open(ws.dir / name, "rb") as f:
                    reads[name].append(f.read())
            except FileNotFoundError:
                return

    readers = [threading.Thread(target=keep_reading, args=(name,), daemon=True)
               for name in names]
    for reader in readers:
        reader.start()
    first_reads.wait()
    try:
        delayed = [strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=unlink",
                   "-e", "inject=unlink:delay_enter=300000", "--"]
        # A sanitizer build's leak check cannot run under a tracer.
        out = run(ws, "Daily", prefix=delayed, env={"ASAN_OPTIONS": "detect_leaks=0"})
    finally:
        stop.set()
        for reader in readers:
            reader.join(timeout=HANG)
    lines = out.after_lines
    assert lines[:2] == [b"", start_line("txt")] and lines[-1] == end_line("txt"), out
    refused = {name for name in names if delete_refused(ws.p(name)) in lines}
    assert sorted(lines[2:-1]) == sorted(
        [file_line(ws.p(name), ws.p(name[:-4] + ".zip")) for name in names]
        + [delete_refused(ws.p(name)) for name in refused]), out
    assert ws.names() == ws.base | refused | {name[:-4] + ".zip" for name in names}
    for name in names:
        check_archive(ws.dir / (name[:-4] + ".zip"), name, data[name])
        assert reads[name] and all(read == data[name] for read in reads[name]), name
        if name in refused:
            assert ws.read(name) == data[name]


def test_a_new_version_renamed_over_the_source_before_its_deletion_stays(ws, file_system_shim,
                                                                         tmp_path):
    """An editor saves a new version (written beside, renamed over the
    source) just as the program is about to take the lease before deleting
    the source: the name now leads to a file that is in no archive. It stays,
    with the refusal's line; the archive holds the version archived."""
    ws.job("txt", delete=1)
    archived = ws.add("a.txt")
    pause = tmp_path / "pause"
    pause.mkdir()
    with Watched(ws, "Daily", env=shimmed(file_system_shim, pause_lease=str(pause))) as watched:
        watched.wait_until("the program is about to take the lease",
                           lambda: (pause / "paused").exists())
        new_version = b"the new version\n" * 400
        (ws.dir / "a.txt.new").write_bytes(new_version)
        os.rename(ws.dir / "a.txt.new", ws.dir / "a.txt")
        (pause / "go").touch()
        out = watched.finish()
    assert out.after == ext_block("txt", file_line(ws.p("a.txt"), ws.p("a.zip")),
                                  delete_refused(ws.p("a.txt")))
    assert ws.names() == ws.base | {"a.txt", "a.zip"}
    assert ws.read("a.txt") == new_version
    check_archive(ws.dir / "a.zip", "a.txt", archived)

"""What Wine said and did, for the message of a failed run under Wine.

The program's runs have Wine's error channel on (and exception dispatch and
DLL loading traced). Wine writes those lines to the same standard error as
the program, so they are split off by their form (thread id, class, channel)
into a log of the test case; what remains is the program's own standard error.
"""

import os
import re
import time
from pathlib import Path

# Wine's error messages of every channel, exceptions as they are dispatched,
# and each DLL as it is loaded: enough to tell where a silent run stopped.
WINEDEBUG = "err+all,+seh,+loaddll"

# "0024:err:module:import_dll ...", with an optional time stamp and process id;
# without any id when Wine fails before its first thread exists.
_WINE_LINE = re.compile(rb"(?:\d+\.\d{3}:)?(?:[0-9a-f]{4,8}:){0,2}(?:err|warn|fixme|trace):")


def split_stderr(data):
    """(the program's standard error, Wine's own lines) of one run under Wine."""
    program, wine = [], []
    for line in data.splitlines(keepends=True):
        (wine if _WINE_LINE.match(line) else program).append(line)
    return b"".join(program), b"".join(wine)


def tail(data, lines=120):
    """The last lines of a text, marked as cut when they are not all of it."""
    kept = data.splitlines()[-lines:]
    cut = len(data.splitlines()) - len(kept)
    return (f"[{cut} earlier lines in the log]\n" if cut else "") + "\n".join(kept)


def _read(path, limit=4096):
    try:
        with open(path, "rb") as f:
            return f.read(limit)
    except OSError:
        return None


def stat_fields(path):
    """The fields of a /proc/.../stat file after the command name (state first,
    start time at [19]); an empty list when the process or thread is gone."""
    return (_read(path) or b"").rpartition(b")")[2].split()


def processes_of(prefix):
    """(pid, state, seconds since start, command line) of every process of the prefix."""
    marker = b"WINEPREFIX=" + os.fsencode(prefix)
    ticks = os.sysconf("SC_CLK_TCK")
    uptime = float((_read("/proc/uptime") or b"0").split()[0])
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        environ = _read(f"/proc/{entry}/environ", 1 << 20)
        if environ is None or marker not in environ.split(b"\0"):
            continue
        fields = stat_fields(f"/proc/{entry}/stat")
        state = fields[0].decode() if fields else "?"
        age = uptime - int(fields[19]) / ticks if len(fields) > 19 else -1
        cmdline = (_read(f"/proc/{entry}/cmdline") or b"").replace(b"\0", b" ").strip()
        found.append((int(entry), state, age, cmdline.decode("utf-8", "backslashreplace")))
    return sorted(found)


def _server_dirs(prefix, tmpdir):
    """Where a Wine process of the prefix looks for the wineserver's socket, and
    where the prefix's servers have theirs. Debian's Wine keeps it in
    /run/user/<uid>/wine when that folder exists, otherwise in a folder of
    $TMPDIR (or /tmp) whose name is saved in the prefix's file "wineserver"."""
    lines = []
    try:
        st = os.stat(prefix)
    except OSError as error:
        return [f"prefix {prefix}: {error}"]
    leaf = f"server-{st.st_dev:x}-{st.st_ino:x}"
    run_dir = Path(f"/run/user/{os.getuid()}")
    saved = _read(prefix / "wineserver")
    if run_dir.is_dir():
        looked_up = run_dir / "wine" / leaf
    elif saved:
        looked_up = Path(tmpdir) / saved.decode().strip() / leaf
    else:
        looked_up = None
    if looked_up is None:
        lines.append("wineserver folder: none saved in the prefix")
    else:
        socket = looked_up / "socket"
        lines.append(f"wineserver folder of the prefix's clients: {looked_up} "
                     f"(socket {'present' if socket.exists() else 'absent'})")
    return lines


def state(prefix, tmpdir):
    """A text telling what the machine, the wineserver and the prefix were doing;
    tmpdir: the TMPDIR of the prefix's processes."""
    prefix = Path(prefix)
    out = []
    load = (_read("/proc/loadavg") or b"?").decode().strip()
    memory = [line for line in (_read("/proc/meminfo") or b"").decode().splitlines()
              if line.startswith("MemAvailable")]
    out.append(f"load average: {load}; {' '.join(memory)}")
    out.extend(_server_dirs(prefix, tmpdir))
    stamp = _read(prefix / ".update-timestamp")
    out.append(f"prefix update stamp: {stamp.decode().strip() if stamp else 'none'}"
               f"; system.reg: {'present' if (prefix / 'system.reg').exists() else 'absent'}")
    processes = processes_of(prefix)
    out.append(f"processes of the prefix ({len(processes)}):")
    for pid, st, age, cmd in processes:
        line = f"  {pid} {st} {age:7.1f}s {cmd}"
        if "wineserver" in cmd:
            try:
                line += f"  (in {os.readlink(f'/proc/{pid}/cwd')})"
            except OSError:
                pass
        out.append(line)
    if not any("wineserver" in cmd for _, _, _, cmd in processes):
        out.append("  (no wineserver among them)")
    return "\n".join(out)


def wait_until_settled(prefix, quiet, limit):
    """Waits until the set of the prefix's processes has not changed for quiet
    seconds (its services have started); False when that takes over limit seconds."""
    start = last_change = time.monotonic()
    seen = None
    while True:
        now = time.monotonic()
        current = {pid for pid, _, _, _ in processes_of(prefix)}
        if current != seen:
            seen, last_change = current, now
        elif now - last_change >= quiet:
            return True
        if now - start > limit:
            return False
        time.sleep(0.5)

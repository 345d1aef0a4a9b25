"""Files larger than the engine's chunk (4 MiB for files up to 16 MiB), which
it compresses in pieces on several threads and joins into one deflate stream;
and the progress line that a person at a terminal sees for a long file."""

import os
import pty
import random
import re
import shutil
import subprocess
import threading

import pytest

from e2e_support import TZ, Output, check_archive, ext_block, file_line

CHUNK = 4 << 20


def text(size, seed):
    """Log-like text that compresses, but not to nothing."""
    rng = random.Random(seed)
    words = [b"status=ok", b"user=%d", b"GET /index.html", b"error", b"retry", b"took %d ms"]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choice(words).replace(b"%d", b"%d" % rng.randrange(10**6))
                         for _ in range(8)) + b"\n"
    return bytes(out[:size])


def noise(size, seed):
    return random.Random(seed).randbytes(size)


LAYOUTS = {
    "exactly-two-chunks": lambda: text(2 * CHUNK, 1),
    "last-chunk-of-one-byte": lambda: text(2 * CHUNK + 1, 2),
    "incompressible-chunk-between-compressible-ones":
        lambda: text(CHUNK, 3) + noise(CHUNK, 4) + text(CHUNK // 2, 5),
    "many-chunks": lambda: text(9 * CHUNK + 12345, 6),
}


@pytest.mark.parametrize("make", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_file_of_several_chunks(ws, make):
    data = make()
    ws.job("log", delete=1)
    ws.add("big.log", data)
    out = ws.run("Daily")
    assert out.after == ext_block("log", file_line(ws.p("big.log"), ws.p("big.zip")))
    assert ws.names() == ws.base | {"big.zip"}
    check_archive(ws.dir / "big.zip", "big.log", data, stored=False, external=True)


def run_with_terminal_stderr(ws, *args, prefix=()):
    """Runs the program with standard error on a terminal; returns its
    standard output and what the terminal received."""
    master, slave = pty.openpty()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8", "TZ": TZ,
           # A sanitizer build's leak check cannot run under a tracer.
           "ASAN_OPTIONS": "detect_leaks=0"}
    proc = subprocess.Popen([*prefix, str(ws.dir / ws.program), *args], cwd=ws.cwd, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    terminal = bytearray()

    def drain():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other end is closed
                return
            if not chunk:
                return
            terminal.extend(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    stdout, _ = proc.communicate(timeout=600)
    reader.join(timeout=30)
    os.close(master)
    assert proc.returncode == 0
    return stdout, bytes(terminal)


def drawn_percentages(terminal, name):
    """The percentage of each drawing of the progress line, in order."""
    return [int(m) for m in re.findall(rb"\r" + re.escape(name) + rb" : (\d+) % - ", terminal)]


# The program's reads are slowed (each of its file reads, and each read of
# the archive being proved), so that the file takes seconds on any machine,
# however fast: a line is then drawn, whatever the cores do meanwhile.
SLOWED = ["-qq", "-o", "/dev/null", "-e", "trace=read,pread64",
          "-e", "inject=read:delay_exit=50000", "-e", "inject=pread64:delay_exit=300000", "--"]


@pytest.mark.native_only("a Linux terminal; Wine gives the Windows program no console on a pty")
def test_progress_line_on_a_terminal(ws):
    data = text(6 * CHUNK, 7)
    ws.job("log")
    ws.add("big.log", data)
    stdout, terminal = run_with_terminal_stderr(ws, "Daily", prefix=[shutil.which("strace"), *SLOWED])
    # Standard output is the same as without a terminal.
    assert Output(stdout).after == ext_block(
        "log", file_line(ws.p("big.log"), ws.p("big.zip")))
    # The run's summary comes last, once the line is wiped.
    assert terminal.count(b"Bilan : travail Daily du ") == 1, terminal[-300:]
    terminal = terminal[:terminal.index(b"Bilan : travail Daily du ")]
    assert b"big.log : " in terminal and b" Mo/s - reste " in terminal, terminal
    # Redrawn while the entry is read back and proved, after the reading and
    # the compression: the line shows the work done, and reaches 100 % only
    # once the entry is proved.
    shown = drawn_percentages(terminal, b"big.log")
    assert len(shown) >= 3 and shown == sorted(shown), terminal
    assert any(94 <= percent < 100 for percent in shown), shown
    # What was drawn is wiped at the end: the last line drawn is blanks.
    last = terminal.rsplit(b"\r", 2)
    assert terminal.endswith(b"\r") and last[-2].strip(b" ") == b"", terminal[-200:]
    check_archive(ws.dir / "big.zip", "big.log", data, stored=False)


"""Builds the benchmark inputs under WORK/corpus, once: later runs reuse them.

Each input set is a folder holding only the files to archive, with one
extension per set, so that a Coffrelis job (EXTENSION=...) and the other
tools' loops pick exactly the same files. A folder is complete when its
marker file NAME.done, kept beside it, exists.
"""
import gzip
import os
import random
import re
import shutil
import subprocess
from pathlib import Path

MiB = 1 << 20
KERNEL_XZ = Path("/usr/src/linux-source-6.1.tar.xz")
BIG_SIZE = 4 * 1024 * MiB + 1  # one byte past 4 GiB: sizes and offsets need ZIP64


class Corpus:
    def __init__(self, name, path, exts):
        self.name, self.path, self.exts = name, Path(path), exts

    @property
    def files(self):
        return sorted(p for p in self.path.iterdir() if p.suffix[1:] in self.exts)

    @property
    def bytes(self):
        return sum(p.stat().st_size for p in self.files)


def _build(work, name, exts, fill):
    """Returns the corpus, calling fill(folder) first when it is not built yet."""
    path = Path(work) / "corpus" / name
    done = path.parent / (name + ".done")  # beside the folder: the folder holds inputs only
    if not done.exists():
        print(f"building input set {name} ...", flush=True)
        shutil.rmtree(path, ignore_errors=True)
        path.mkdir(parents=True)
        fill(path)
        done.touch()
    return Corpus(name, path, exts)


def kernel(work, size):
    """The first `size` bytes of the kernel source tar: a large, typical text file."""
    def fill(path):
        out = path / "linux-6.1.tar"
        # head closes the pipe once it has enough; xz then stops on SIGPIPE.
        subprocess.run(f"xz -dc {KERNEL_XZ} | head -c {size} > {out}", shell=True, check=True)
        if out.stat().st_size != size:
            raise SystemExit(f"{KERNEL_XZ} gave only {out.stat().st_size} bytes")
    return _build(work, f"kernel-{size // MiB}MiB", ["tar"], fill)


def _llvm_library():
    """The LLVM 14 shared library, as package libllvm14 installed it."""
    listed = subprocess.run(["dpkg", "-L", "libllvm14"], capture_output=True, text=True,
                            check=True).stdout.split()
    libs = [Path(p) for p in listed if "libLLVM-14.so" in p and os.path.isfile(p)]
    return max((p.resolve() for p in libs), key=lambda p: p.stat().st_size)


def llvm(work, size=None):
    """The LLVM 14 shared library (its first `size` bytes if given): a large binary."""
    src = _llvm_library()

    def fill(path):
        # Named .bin so that no job extension also matches the engine library beside it.
        with open(src, "rb") as f, open(path / "libLLVM-14.bin", "wb") as out:
            out.write(f.read(size) if size else f.read())
    return _build(work, "llvm" if size is None else f"llvm-{size // MiB}MiB", ["bin"], fill)


def text_sample(work, size):
    """`size` bytes of C headers from /usr/include, one after another, in name order."""
    def fill(path):
        with open(path / "headers.h", "wb") as out:
            for src in sorted(p for p in _regular_files("/usr/include") if p.suffix == ".h"):
                out.write(src.read_bytes()[: size - out.tell()])
                if out.tell() == size:
                    return
        raise SystemExit(f"/usr/include holds fewer than {size} bytes of headers")
    return _build(work, f"text-{size // MiB}MiB", ["h"], fill)


def binary_sample(work, size):
    """The first `size` bytes of the LLVM 14 shared library."""
    src = _llvm_library()

    def fill(path):
        with open(src, "rb") as f, open(path / "libLLVM-14.bin", "wb") as out:
            out.write(f.read(size))
    return _build(work, f"binary-{size // MiB}MiB", ["bin"], fill)


def tiny(work, count):
    """`count` files of one byte each: what a file costs beyond its compression."""
    def fill(path):
        for i in range(count):
            (path / f"{i:05d}.one").write_bytes(b"x")
    return _build(work, f"tiny-{count}", ["one"], fill)


def _plain_name(i, path, ext):
    """A unique name with a single extension, keeping the source's name as a hint."""
    stem = path.name[:-3] if path.name.endswith(".gz") else path.name
    stem = re.sub(r"[^A-Za-z0-9_+-]", "_", stem)[:40]
    return f"{i:05d}-{stem}.{ext}"


def _shuffled(paths):
    """A fixed mixture of the candidates: the same machine gives the same set every time."""
    paths = sorted(paths)
    random.Random(2026).shuffle(paths)
    return paths


def _regular_files(*roots):
    for root in roots:
        for folder, _, names in os.walk(root):
            for n in names:
                p = Path(folder) / n
                if p.is_file() and not p.is_symlink():  # links would repeat files
                    yield p


def _package_files(prefixes):
    """Files that packages installed under the prefixes, by package, from dpkg's own lists."""
    by_pkg = {}
    for lst in sorted(Path("/var/lib/dpkg/info").glob("*.list")):
        for line in lst.read_text(errors="replace").splitlines():
            p = Path(line)
            if line.startswith(prefixes) and p.is_file() and not p.is_symlink():  # links repeat files
                by_pkg.setdefault(lst.stem.split(":")[0], []).append(p)
    return by_pkg


def small(work, count):
    """`count` small text files: man pages and package docs, gunzipped, as .txt."""
    def fill(path):
        by_pkg = _package_files(("/usr/share/man/", "/usr/share/doc/"))
        # Round after round, one file of each package, at most `cap` per package:
        # a package with thousands of pages (an SDK's, say) must not make the whole set.
        cap = max(20, count // 50)
        order = sorted((k, i, src) for i, pkg in enumerate(_shuffled(by_pkg))
                       for k, src in enumerate(_shuffled(by_pkg[pkg])[:cap]))
        made = 0
        for _, _, src in order:
            try:
                data = src.read_bytes()
                if src.suffix == ".gz":
                    data = gzip.decompress(data)
            except (OSError, EOFError, gzip.BadGzipFile):
                continue
            # Text only (no NUL byte), and small: under 256 KiB.
            if not data or b"\0" in data or len(data) > 256 * 1024:
                continue
            (path / _plain_name(made, src, "txt")).write_bytes(data)
            made += 1
            if made == count:
                return
        print(f"note: only {made} small text files found (wanted {count})")
    return _build(work, f"small-{count}", ["txt"], fill)


def compressed(work, count):
    """About `count` files compressed already (.png, then .gz): the engine stores them."""
    def fill(path):
        files = list(_regular_files("/usr"))
        pngs = [p for p in files if p.suffix == ".png" and p.stat().st_size >= 1024]
        gzs = [p for p in files if p.suffix == ".gz" and 8 * 1024 <= p.stat().st_size <= 8 * MiB]
        pngs = _shuffled(pngs)[: count // 2]
        picked = pngs + _shuffled(gzs)[: count - len(pngs)]
        for i, src in enumerate(picked):
            shutil.copyfile(src, path / _plain_name(i, src.with_suffix(""), src.suffix[1:]))
    return _build(work, f"compressed-{count}", ["gz", "png"], fill)


def big(work, kernel_corpus):
    """A file of 4 GiB + 1 byte: the kernel slice over and over, then one byte.

    Returns None, with a note, when the disk cannot hold it and its archive."""
    path = Path(work) / "corpus" / "big-4GiB"
    done = path.parent / "big-4GiB.done"
    need = (0 if done.exists() else BIG_SIZE) + 2 * 1024 * MiB  # archive and margin
    free = shutil.disk_usage(Path(work)).free
    if free < need:
        print(f"note: {free // MiB} MiB free in {work}, the 4 GiB check needs {need // MiB} MiB")
        return None

    def fill(path):
        src = kernel_corpus.files[0]
        with open(path / "big.dat", "wb") as out:
            while out.tell() < BIG_SIZE - 1:
                with open(src, "rb") as f:
                    shutil.copyfileobj(f, out, 4 * MiB)
            out.truncate(BIG_SIZE - 1)
            out.seek(BIG_SIZE - 1)
            out.write(b"\n")
    return _build(work, "big-4GiB", ["dat"], fill)

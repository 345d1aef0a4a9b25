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
import time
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


# The varied samples: many inputs of one size each, of the kinds people
# archive, each made from files Debian's packages install (bench/run.sh
# installs them), so that the benchmark finds the inputs where ours is weakest
# rather than the three it was tuned on. Each sample is one file of its own
# input set; the kernel tar gives several of them in one pass.

# From the kernel tar, by member: (sample, test on the member's name).
KERNEL_MEMBERS = [
    ("source-c", lambda n: n.endswith(".c") and "/drivers/" in n),
    ("source-asm", lambda n: n.endswith(".S")),
    ("devicetree", lambda n: n.endswith((".dts", ".dtsi"))),
    ("registers", lambda n: "/asic_reg/" in n and n.endswith(".h")),
    ("kernel-docs", lambda n: "/Documentation/" in n and n.endswith(".rst")),
    ("kernel-headers", lambda n: "/include/" in n and n.endswith(".h") and "/asic_reg/" not in n),
    ("kconfig-make", lambda n: n.split("/")[-1].startswith(("Kconfig", "Makefile"))),
]
# Slices of the kernel tar itself, at these shares of its length: mixed text.
KERNEL_TAR_AT = {"tar-kernel-25": 0.25, "tar-kernel-50": 0.50, "tar-kernel-75": 0.75}
KERNEL_TAR_BYTES = 1_370_798_080  # linux-source-6.1's tar, measured; checked at the end of the pass

# Files of the system, concatenated in name order: (sample, roots, test on the path).
SYSTEM_FILES = [
    ("source-python", ["/usr/lib/python3.11", "/usr/lib/python3"], lambda p: p.suffix == ".py"),
    ("source-perl", ["/usr/share/perl/5.36.0", "/usr/lib/x86_64-linux-gnu/perl/5.36.0", "/usr/share/perl5"],
     lambda p: p.suffix in (".pm", ".pl")),
    ("headers-cxx", ["/usr/include/c++"], lambda p: True),
    ("headers-late", ["/usr/include"], lambda p: p.suffix == ".h"),  # from the end of the name order
    ("charmaps", ["/usr/share/i18n/charmaps"], lambda p: p.suffix == ".gz"),
    ("locales", ["/usr/share/i18n/locales"], lambda p: True),
    ("man-pages", ["/usr/share/man/man1", "/usr/share/man/man3", "/usr/share/man/man8"],
     lambda p: p.suffix == ".gz"),
    ("package-docs", ["/usr/share/doc"], lambda p: p.name.startswith(("changelog", "copyright", "NEWS"))),
]
# Binaries at several offsets: (sample, the file, share of its length where the slice starts).
BINARY_SLICES = [
    ("llvm14-middle", "/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1", 0.5),
    ("llvm14-end", "/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1", 1.0),
    ("llvm15-30", "/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1", 0.3),
    ("clang14-middle", "/usr/lib/x86_64-linux-gnu/libclang-14.so.14.0.6", 0.5),
    ("cc1plus-start", "/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus", 0.0),
    ("cc1plus-60", "/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus", 0.6),
    ("node-40", "/usr/bin/node", 0.4),
    ("z3-middle", "/usr/lib/x86_64-linux-gnu/libz3.so.4", 0.5),
    ("x265-start", "/usr/lib/x86_64-linux-gnu/libx265.so.199", 0.0),
    ("icudata-start", "/usr/lib/x86_64-linux-gnu/libicudata.so.72.1", 0.0),
]
JAVA_SOURCES = "/usr/lib/jvm/openjdk-17/src.zip"
# The packages that install the files above.
VARIED_PACKAGES = ["linux-source-6.1", "python3.11", "perl-modules-5.36", "nodejs", "libstdc++-12-dev",
                   "libc6-dev", "locales", "manpages", "libllvm14", "libllvm15", "libclang1-14", "g++-12",
                   "libz3-4", "libx265-199", "libicu72", "openjdk-17-source"]


def _sized(name, size):
    return f"{name}-{size // MiB}MiB"


def _varied_done(work, name, size):
    return (Path(work) / "corpus" / (_sized(name, size) + ".done")).exists()


def _varied_write(work, name, data):
    """Makes input set `name` of one file holding `data` (named .var, an extension of its own)."""
    def fill(path):
        (path / f"{name}.var").write_bytes(data)
    return _build(work, _sized(name, len(data)), ["var"], fill)


def _file_bytes(p):
    data = p.read_bytes()
    return gzip.decompress(data) if p.suffix == ".gz" else data


def _concatenated(roots, wanted, size, from_end=False):
    """`size` bytes of the files under roots that `wanted` accepts, in name order (or from its end)."""
    paths = sorted({p.resolve() for p in _regular_files(*roots) if wanted(p)})
    if from_end:
        paths.reverse()
    out = bytearray()
    for p in paths:
        try:
            out += _file_bytes(p)[: size - len(out)]
        except (OSError, EOFError, gzip.BadGzipFile):
            continue
        if len(out) == size:
            return bytes(out)
    raise SystemExit(f"{', '.join(roots)} hold only {len(out)} of the {size} bytes wanted")


def _slice(path, at, size):
    with open(path, "rb") as f:
        length = os.fstat(f.fileno()).st_size
        if length < size:
            raise SystemExit(f"{path} has fewer than {size} bytes")
        f.seek(int((length - size) * at))
        return f.read(size)


class _Tee:
    """A reader of the kernel tar's stream that keeps the bytes of some windows as it goes."""
    def __init__(self, stream, windows):
        self.stream, self.offset, self.windows = stream, 0, windows  # name -> [start, bytearray, size]

    def read(self, n=-1):
        data = self.stream.read(n)
        for start, kept, size in self.windows.values():
            lo, hi = max(start, self.offset), min(start + size, self.offset + len(data))
            if lo < hi:
                kept += data[lo - self.offset: hi - self.offset]
        self.offset += len(data)
        return data


def _kernel_samples(work, size):
    """The samples of the kernel tar, from one pass over it."""
    import tarfile
    members = {name: bytearray() for name, _ in KERNEL_MEMBERS if not _varied_done(work, name, size)}
    windows = {name: [int((KERNEL_TAR_BYTES - size) * at), bytearray(), size]
               for name, at in KERNEL_TAR_AT.items() if not _varied_done(work, name, size)}
    if members or windows:
        print("reading the kernel tar for the varied samples ...", flush=True)
        xz = subprocess.Popen(["xz", "-dc", str(KERNEL_XZ)], stdout=subprocess.PIPE)
        tee = _Tee(xz.stdout, windows)
        with tarfile.open(fileobj=tee, mode="r|") as tar:
            for m in tar:
                wanted = [n for n, test in KERNEL_MEMBERS if n in members and len(members[n]) < size
                          and m.isfile() and test(m.name)]
                if wanted:
                    data = tar.extractfile(m).read()
                    members[wanted[0]] += data[: size - len(members[wanted[0]])]
        while tee.read(1 << 20):
            pass
        xz.wait()
        if tee.offset != KERNEL_TAR_BYTES:
            raise SystemExit(f"{KERNEL_XZ} holds {tee.offset} bytes, not {KERNEL_TAR_BYTES}: "
                             "set KERNEL_TAR_BYTES in bench/corpus.py")
    made = []
    for name, data in list(members.items()) + [(n, w[1]) for n, w in windows.items()]:
        if len(data) != size:
            raise SystemExit(f"the kernel tar gives only {len(data)} bytes for {name}")
        made.append(_varied_write(work, name, bytes(data)))
    return made


def _log(size):
    """A service's log, `size` bytes: lines of times, levels, ids and the names of installed files.

    Made by a fixed random walk over dpkg's own lists, so that the same machine gives the same log."""
    rng = random.Random(2026)
    by_pkg = {lst.stem.split(":")[0]: lst.read_text(errors="replace").split()
              for lst in sorted(Path("/var/lib/dpkg/info").glob("*.list"))}
    pkgs = sorted(by_pkg)
    levels = ["INFO"] * 12 + ["DEBUG"] * 6 + ["WARN"] * 2 + ["ERROR"]
    verbs = ["opened", "read", "checked", "cached", "sent", "skipped", "closed"]
    out, t = bytearray(), 1_767_225_600.0  # 2026-01-01 00:00:00 UTC
    while len(out) < size:
        t += rng.expovariate(40.0)
        pkg = rng.choice(pkgs)
        path = rng.choice(by_pkg[pkg]) if by_pkg[pkg] else "/"
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + f".{int(t * 1000) % 1000:03d}Z"
        out += (f"{stamp} host-{rng.randrange(4):02d} worker[{rng.randrange(1000, 1064)}]: "
                f"{rng.choice(levels):5} {pkg}: {rng.choice(verbs)} {path} in {rng.randrange(1, 5000)} us "
                f"(request {rng.getrandbits(32):08x}, {rng.randrange(0, 1 << 20)} bytes)\n").encode()
    return bytes(out[:size])


def varied(work, size, quick=False):
    """The varied samples, `size` bytes each (with `quick`, one of each kind only)."""
    made = _kernel_samples(work, size)
    for name, roots, wanted in SYSTEM_FILES:
        if not _varied_done(work, name, size):
            made.append(_varied_write(work, name, _concatenated(roots, wanted, size, name.endswith("-late"))))
    for name, path, at in BINARY_SLICES:
        if not _varied_done(work, name, size):
            made.append(_varied_write(work, name, _slice(path, at, size)))
    if not _varied_done(work, "log", size):
        made.append(_varied_write(work, "log", _log(size)))
    # Java's own library sources, from the zip that openjdk-17-source installs, in name order.
    if not _varied_done(work, "source-java", size):
        import zipfile
        out = bytearray()
        with zipfile.ZipFile(JAVA_SOURCES) as z:
            for n in sorted(n for n in z.namelist() if n.endswith(".java")):
                out += z.read(n)[: size - len(out)]
                if len(out) == size:
                    break
        made.append(_varied_write(work, "source-java", bytes(out)))
    # A tar of package docs and scripts, as one might back them up: text, compressed files, binaries.
    if not _varied_done(work, "tar-usr-share", size):
        import io
        import tarfile
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tar:
            for p in sorted(_regular_files("/usr/share/doc", "/usr/share/perl5", "/usr/lib/python3/dist-packages")):
                info = tar.gettarinfo(str(p))
                info.mtime, info.uid, info.gid, info.uname, info.gname = 0, 0, 0, "root", "root"
                with open(p, "rb") as f:
                    tar.addfile(info, f)
                if buf.tell() >= size:
                    break
        made.append(_varied_write(work, "tar-usr-share", buf.getvalue()[:size]))
    names = VARIED_NAMES_QUICK if quick else VARIED_NAMES
    built = {c.name: c for c in made}
    return [built.get(_sized(n, size)) or Corpus(_sized(n, size), Path(work) / "corpus" / _sized(n, size), ["var"])
            for n in names]


VARIED_NAMES = ([n for n, _ in KERNEL_MEMBERS] + list(KERNEL_TAR_AT) + [n for n, _, _ in SYSTEM_FILES]
                + [n for n, _, _ in BINARY_SLICES] + ["log", "source-java", "tar-usr-share"])
VARIED_NAMES_QUICK = ["devicetree", "source-python", "llvm14-middle", "tar-kernel-50"]

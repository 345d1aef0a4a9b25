"""Helpers for the end-to-end tests of Coffrelis.

Each test gets a throw-away folder holding copies of the program, an engine
library and a Coffrelis.ini, runs the program from another folder, and looks
at what it printed and what it left in its folder.

The same tests run against the Linux program (platform "native") and against
the Windows program under Wine (platform "wine"); PLATFORM, chosen once per
run by conftest.py, says how the program is named, started, and how it writes
paths and texts.
"""

import os
import re
import select
import shutil
import stat
import subprocess
import zipfile
from pathlib import Path

import pytest

import wine_diagnostics

CRLF = b"\r\n"
INI = "Coffrelis.ini"


class NativePlatform:
    """The Linux program: UTF-8 texts, file names as the file system has them."""
    name = "native"
    program = "Coffrelis"
    engine = "libzipdll.so"
    encoding = "utf-8"

    def path_text(self, path):
        """The bytes of an absolute path as the program prints it."""
        return os.fsencode(path)

    def command(self, exe, args):
        return [str(exe), *args]

    def env(self):
        return {}

    def run(self, command, cwd, env, timeout, log):
        """Runs a command with no input, as a scheduler does: (the finished
        process, a report to add to a failure message)."""
        proc = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
        return proc, ""

    def report(self, log):
        """What to add to the message of a failed run: nothing, natively."""
        return ""


def wine_env(prefix, tmpdir):
    """The variables every Wine process of a prefix gets. Debian's Wine finds
    the wineserver's socket in a folder of $TMPDIR named in the prefix: the
    prefix's own TMPDIR keeps it out of the shared /tmp, the same for the
    server and all its clients whatever the caller's environment."""
    return {"WINEPREFIX": str(prefix), "TMPDIR": str(tmpdir),
            "WINEDEBUG": wine_diagnostics.WINEDEBUG}


def wine_launcher(loader):
    """The command that starts a Wine program: the loader, with the address
    space laid out without randomization. Debian's wine64 has no preloader and
    is a fixed-address program at 0x7d000000; Linux now places such a
    program's heap anywhere in the 1 GiB above it, so now and then the heap
    covers the page Wine must map at 0x7ffe0000 (Windows' shared user data).
    Wine then exits with status 1 before it loads the program, with only
    "failed to map the shared user data: c0000018" on its error channel.
    Without randomization the heap starts right after the loader, far below
    that page. The personality is inherited by every process Wine starts."""
    return ["setarch", "x86_64", "--addr-no-randomize", loader]


class WinePlatform:
    """The Windows program under Wine: Windows-1252 texts, paths through drive Z:."""
    name = "wine"
    program = "Coffrelis.exe"
    engine = "ZIPDLL.DLL"
    encoding = "cp1252"

    def __init__(self, launcher, prefix, tmpdir, boot_log):
        self.launcher = launcher  # the command that starts a Wine program
        self.prefix = prefix  # a WINEPREFIX booted for this run
        self.tmpdir = tmpdir  # the TMPDIR of every Wine process of the prefix
        self.boot_log = boot_log  # what Wine said while it booted the prefix

    def path_text(self, path):
        return ("Z:" + os.fsdecode(path).replace("/", "\\")).encode(self.encoding)

    def command(self, exe, args):
        return [*self.launcher, str(exe), *args]

    def env(self):
        return wine_env(self.prefix, self.tmpdir)

    def run(self, command, cwd, env, timeout, log):
        """Runs a command under Wine with no input. Wine's own lines are split
        from the standard error into the log file; a run that fails or writes
        to standard error gets a report of what Wine said and what the
        wineserver and the prefix were doing."""
        try:
            proc = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired as error:
            raise AssertionError(f"{command} did not end within {timeout} s\n"
                                 + wine_diagnostics.state(self.prefix, self.tmpdir)) from error
        program_err, wine_err = wine_diagnostics.split_stderr(proc.stderr)
        with open(log, "ab") as f:
            f.write(f"== {' '.join(map(str, command))}\n".encode() + wine_err
                    + f"== exit status {proc.returncode}\n".encode())
        proc.stderr = program_err
        if proc.returncode == 0 and not program_err:
            return proc, ""
        return proc, self.report(log)

    def report(self, log):
        """What Wine said in this case and at the prefix's boot, and what the
        wineserver and the prefix are doing now: for a failed run's message."""
        with open(log, "rb") as f:
            logged = f.read().decode("utf-8", "backslashreplace")
        with open(self.boot_log, "rb") as f:
            booted = f.read().decode("utf-8", "backslashreplace")
        return (f"\n---- Wine's log of this case ({log}):\n{wine_diagnostics.tail(logged)}"
                f"\n---- the wineserver and the prefix now:\n"
                f"{wine_diagnostics.state(self.prefix, self.tmpdir)}"
                f"\n---- Wine's log of the prefix's boot ({self.boot_log}):\n"
                f"{wine_diagnostics.tail(booted, 40)}")

    def run_tool(self, log, *args):
        """Runs one of Wine's own programs (attrib, cmd...) and checks it succeeded."""
        proc, report = self.run([*self.launcher, *args], None, {**os.environ, **self.env()},
                                120, log)
        assert proc.returncode == 0 and not proc.stderr, (
            f"wine {args} failed ({proc.returncode}): {proc.stdout!r} {proc.stderr!r}{report}")
        return proc.stdout


PLATFORM = NativePlatform()


def use_platform(platform):
    global PLATFORM
    PLATFORM = platform

# A fixed offset time zone (UTC+3, no daylight saving) so that the DOS time
# written into archives can be predicted.
TZ = "ABC-3"
TZ_OFFSET = 3 * 3600

STORED_SUFFIXES = ("gif", "png", "z", "zip", "zoo", "arc", "lzh", "arj", "taz",
                   "tgz", "lha", "rar", "ace", "cab", "gz", "gzip", "jar")

LIB_MISSING = "ZIPDLL.DLL : librairie introuvable!"
NO_EXEC = "ZipDllExec : fonction introuvable dans ZIPDLL.DLL!"
NO_VERSION = "GetZipDllVersion : fonction introuvable dans ZIPDLL.DLL!"

USAGE = b"Commande: Coffrelis <SECTION>" + CRLF

# Engine failure codes and the start of their messages.
HIDDEN = 12
NOT_REGULAR = 13
OPEN_FAILED = 14
READ_FAILED = 15
CHANGED = 16
CREATE_FAILED = 21
WRITE_FAILED = 22
ARCHIVE_EXISTS = 23
NAME_FAILED = 24

ENGINE_TEXTS = {
    HIDDEN: "Fichier caché non ajouté : ",
    NOT_REGULAR: "Pas un fichier ordinaire, non ajouté : ",
    OPEN_FAILED: "Ouverture impossible : ",
    READ_FAILED: "Lecture impossible : ",
    CHANGED: "Fichier modifié pendant sa lecture, non ajouté : ",
    CREATE_FAILED: "Création impossible de l'archive : ",
    WRITE_FAILED: "Écriture impossible de l'archive : ",
    ARCHIVE_EXISTS: "Archive déjà existante, rien n'est remplacé : ",
    NAME_FAILED: "Impossible de nommer l'archive : ",
}


def enc(value):
    """Bytes of a text as the program prints it (bytes are kept as they are)."""
    if isinstance(value, bytes):
        return value
    if PLATFORM.encoding == "utf-8":
        return value.encode("utf-8", "surrogateescape")
    return value.encode(PLATFORM.encoding)


def fsenc(value):
    """Bytes of a file name as the file system, and the archives, hold it."""
    if isinstance(value, bytes):
        return value
    return os.fsencode(value)


def show(data):
    return data.decode("utf-8", "backslashreplace")


def compressible(tag, size=6000):
    """Text that deflate shrinks well, different for every tag."""
    line = f"{tag}: the quick brown fox jumps over the lazy dog 0123456789\n".encode(
        "utf-8", "surrogateescape")
    return (line * (size // len(line) + 1))[:size]


def ntfs_order(names):
    """The names in the order NTFS lists a folder, and the Linux program
    too: by UTF-16 code units made upper case one by one, then by bytes."""
    def key(name):
        units = os.fsdecode(name).encode("utf-16-be", "surrogatepass")
        folded = []
        for i in range(0, len(units), 2):
            unit = chr(int.from_bytes(units[i:i + 2], "big"))
            upper = unit.upper() if not 0xD800 <= ord(unit) < 0xE000 else unit
            folded.append(ord(upper) if len(upper) == 1 else ord(unit))
        return folded, os.fsencode(name)
    return sorted(names, key=key)


# ---------------------------------------------------------------- pending archives

PENDING_NAME = r"\.coffrelis-[A-Za-z0-9]{16}\.tmp"
# The whole content of the placeholder that claims an archive's name, where
# the file system offers no other way to name a file without replacing.
CLAIM_MARKER = (b"\0COFFRELIS-CLAIM\0"
                b"Coffrelis : nom reserve pour une archive en cours d'ecriture.\n")


def is_pending_name(name):
    """True for the name of a pending archive: ".coffrelis-", sixteen letters
    or digits, ".tmp" (the Linux engine's, on a file system without unnamed
    files, and the Windows engine's)."""
    return re.fullmatch(PENDING_NAME, os.fsdecode(name)) is not None


def pending_name(tag):
    """A name of the pending archives' pattern, made from a tag."""
    letters = re.sub(r"[^A-Za-z0-9]", "", tag) + "0123456789abcdef"
    return f".coffrelis-{letters[:16]}.tmp"


def has_unnamed_files(folder):
    """True when the file system of folder makes files without a name
    (O_TMPFILE): there, a killed run of the Linux program leaves nothing."""
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_RDWR, 0o600))
        return True
    except OSError:
        return False


# ---------------------------------------------------------------- console lines

class Rx:
    """A console line given by a regular expression over bytes."""

    def __init__(self, pattern):
        self.rx = re.compile(pattern, re.S)

    def matches(self, line):
        return self.rx.fullmatch(line) is not None

    def __repr__(self):
        return f"Rx({self.rx.pattern!r})"


def line_matches(expected, line):
    if isinstance(expected, Rx):
        return expected.matches(line)
    return expected == line


# What every run says of its files on standard error, beside the report: a
# line for each file not archived and each refused deletion, and last the
# run's summary.
SUMMARY = re.compile(rb"Bilan : travail (.*) du (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d), (\d+) archiv\S+s, "
                     rb"(\d+) supprim\S+s, (\d+) gard\S+s, (\d+) en \S+chec, moteur (\S+), "
                     rb"(\d+,\d) s\r\n")
PER_FILE = re.compile(rb"Non (?:archiv\S+|supprim\S+) : [^\n]*\r\n")


def said(text):
    """A text as the program writes it to standard error, a file or a pipe:
    UTF-8 on both systems."""
    return text.encode("utf-8")


def without_summary(stderr):
    """Standard error without the run's summary, where there is one (a run
    that ran out of memory may have had none to give)."""
    lines = stderr.splitlines(keepends=True)
    if lines and SUMMARY.fullmatch(lines[-1]):
        lines.pop()
    return b"".join(lines)


class RunReport:
    """Standard error split: the summary's figures, the lines of each file,
    and whatever else was said, in order."""

    def __init__(self, stderr):
        lines = stderr.splitlines(keepends=True)
        assert lines and SUMMARY.fullmatch(lines[-1]), (
            f"standard error does not end with the run's summary:\n{show(stderr)}")
        found = SUMMARY.fullmatch(lines[-1])
        self.job = found.group(1)
        self.archived, self.deleted, self.kept, self.failed = (
            int(found.group(n)) for n in range(3, 7))
        self.engine = found.group(7)
        self.files = [line for line in lines[:-1] if PER_FILE.fullmatch(line)]
        self.other = b"".join(line for line in lines[:-1] if not PER_FILE.fullmatch(line))


def error_block(text):
    return CRLF + b"Erreur : " + enc(text) + CRLF + CRLF


def usage_error(text):
    return USAGE + error_block(text)


def probe_message(text):
    return b"Message : " + enc(text) + b" " + CRLF


def unloaded():
    return probe_message(LIB_MISSING + " unloaded")


def load_failure(path=None):
    """The one line on standard error that says why the engine library did
    not load: the system's reason, naming the file when it is given."""
    named = re.escape(PLATFORM.path_text(path)) if path is not None else b""
    return Rx(b"ZIPDLL\\.DLL : " + named + rb"[^\r\n]+\r\n")


def start_line(ext):
    return enc("Début du traitement de l'extention ") + enc(ext)


def end_line(ext):
    return b"Fin du traitement de l'extention " + enc(ext)


def file_line(source, archive):
    return b"Traitement de " + enc(source) + enc(" zippé dans ") + enc(archive)


def engine_error(code, subject):
    """Engine report line for a failure that gives no system reason."""
    return (b"Error : Code = " + str(code).encode() + b" - Message = "
            + enc(ENGINE_TEXTS[code]) + enc(subject) + b" ")


def engine_error_with_reason(codes, subject):
    """Engine report line naming the system's reason in parentheses."""
    if isinstance(codes, int):
        codes = (codes,)
    alternatives = b"|".join(
        str(code).encode() + b" - Message = " + re.escape(enc(ENGINE_TEXTS[code]))
        for code in codes)
    return Rx(b"Error : Code = (?:" + alternatives + b")" + re.escape(enc(subject))
              + rb" \([^\r\n]+\) ")


def delete_refused(path):
    return b"Impossible de supprimer le fichier " + enc(path)


def ext_block(ext, *lines):
    """The exact bytes of one extension's lines when their order is fixed."""
    return b"".join(line + CRLF for line in (b"", start_line(ext), *lines, end_line(ext)))


# ---------------------------------------------------------------- run output

class Output:
    """Standard output of one run, split at the banner."""

    def __init__(self, stdout):
        self.raw = stdout
        assert stdout.endswith(CRLF), f"output does not end in CR LF:\n{show(stdout)}"
        lines = stdout[:-2].split(CRLF)
        for line in lines:
            assert b"\n" not in line and b"\r" not in line, (
                f"a line does not end in CR LF: {line!r}\n{show(stdout)}")
        for i in range(len(lines) - 2):
            if (lines[i].startswith(b"Coffrelis") and lines[i + 1].startswith(b"Contact: ")
                    and lines[i + 2] == b""):
                break
        else:
            raise AssertionError(f"no banner in the output:\n{show(stdout)}")
        self.banner = lines[i:i + 3]
        self.before = b"".join(line + CRLF for line in lines[:i])
        self.after = b"".join(line + CRLF for line in lines[i + 3:])
        self.after_lines = lines[i + 3:]

    def __repr__(self):
        return show(self.raw)


def _split_groups(lines):
    groups = []
    for line in lines:
        if line.startswith(b"Traitement de "):
            groups.append([line])
        elif groups:
            groups[-1].append(line)
        else:
            return None
    return groups


def _groups_match(actual, expected):
    remaining = list(expected)
    for group in actual:
        for candidate in remaining:
            if len(candidate) == len(group) and all(
                    line_matches(e, a) for e, a in zip(candidate, group)):
                remaining.remove(candidate)
                break
        else:
            return False
    return not remaining


def blocks_match(after_lines, blocks):
    """True when the lines after the banner are exactly the extension blocks given.

    blocks: list of (extension, groups); each group is the list of lines for one
    file (its "Traitement de" line, then what followed it). The groups of one
    extension may come in any order, since the folder listing order is the
    file system's.
    """
    pos = 0
    lines = after_lines
    for ext, groups in blocks:
        if lines[pos:pos + 2] != [b"", start_line(ext)]:
            return False
        try:
            end = lines.index(end_line(ext), pos + 2)
        except ValueError:
            return False
        actual = _split_groups(lines[pos + 2:end])
        if actual is None or not _groups_match(actual, groups):
            return False
        pos = end + 1
    return pos == len(lines)


def assert_blocks(out, *alternatives):
    """The output after the banner is one of the alternatives of extension blocks."""
    assert any(blocks_match(out.after_lines, blocks) for blocks in alternatives), (
        "unexpected output after the banner:\n" + show(out.after)
        + "\nexpected (one of):\n" + "\n".join(repr(b) for b in alternatives))


# ---------------------------------------------------------------- archives

def entry_name_bytes(info):
    if info.flag_bits & 0x800:
        return info.filename.encode("utf-8")
    return info.filename.encode("cp437")


def check_archive(path, entry, content, stored=None, external=False):
    """Open an archive with independent readers and check its one entry.

    stored: True for ZIP_STORED, False for ZIP_DEFLATED, None when either will do.
    Returns the entry's ZipInfo.
    """
    path = Path(path)
    assert path.is_file(), f"no archive {path}"
    with zipfile.ZipFile(path) as zf:
        infos = zf.infolist()
        assert len(infos) == 1, f"{path}: entries {[i.filename for i in infos]}"
        assert zf.testzip() is None, f"{path}: bad CRC"
        info = infos[0]
        assert entry_name_bytes(info) == fsenc(entry), (
            f"{path}: entry named {entry_name_bytes(info)!r}, expected {fsenc(entry)!r}")
        assert zf.read(info) == content, f"{path}: entry content differs from the source"
        assert info.file_size == len(content)
        if stored is True:
            assert info.compress_type == zipfile.ZIP_STORED, f"{path}: not stored"
            assert info.compress_size == len(content)
        elif stored is False:
            assert info.compress_type == zipfile.ZIP_DEFLATED, f"{path}: not deflated"
            assert info.compress_size < len(content)
    check_codes(path)
    if external:
        check_with_tools(path)
    return info


# The strict readers, given by conftest.py for the session: the deflate code
# walker (the built deflate_code_check) and a folder for the Java reader.
_strict = {"code_check": None, "scratch": None, "java": None}


def use_strict_readers(code_check, scratch):
    """code_check: the walker's path; scratch: makes a folder of the session."""
    _strict.update(code_check=code_check, scratch=scratch, java=None)


def close_strict_readers():
    if _strict["java"] is not None:
        _strict["java"].close()
        _strict["java"] = None


def check_codes(path):
    """Every block of every deflated entry uses complete Huffman codes, as the
    strictest inflaters (the Windows shell's) demand."""
    assert _strict["code_check"], "no deflate code walker given (COFFRELIS_CODE_CHECK)"
    proc = subprocess.run([_strict["code_check"], str(path)], capture_output=True, timeout=600)
    assert proc.returncode == 0, (
        f"deflate_code_check refuses {path} ({proc.returncode}):\n{show(proc.stderr)}")


class JavaReader:
    """tests/e2e/ZipReader.java, compiled once into the session's scratch
    folder and run as one JVM for the whole session: javac costs seconds and
    each JVM start about as much as reading a dozen small archives."""

    def __init__(self, scratch):
        assert shutil.which("javac"), "javac is not installed (openjdk-17-jdk-headless)"
        self.scratch = scratch
        source = Path(__file__).with_name("ZipReader.java")
        proc = subprocess.run(["javac", "-d", str(scratch), str(source)], capture_output=True,
                              timeout=300)
        assert proc.returncode == 0, f"javac failed:\n{show(proc.stdout)}{show(proc.stderr)}"
        self.proc = subprocess.Popen(
            ["java", "-XX:+UseSerialGC", "-cp", str(scratch), "ZipReader", "--serve"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8"})

    def read(self, path, entries):
        """None when Java reads the archive whole, else its reason."""
        name = os.fsencode(path)
        try:
            name.decode("utf-8")
        except UnicodeDecodeError:
            # Java names files in UTF-8 here: a link with a name it can say.
            link = self.scratch / "archive-with-a-name-java-cannot-say.zip"
            link.unlink(missing_ok=True)
            link.symlink_to(os.fsdecode(name))
            name = os.fsencode(link)
        self.proc.stdin.write(b"%d\t%s\n" % (entries, name))
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], 600)
        assert ready, f"Java gave no answer on {path} in 600 s"
        answer = self.proc.stdout.readline().decode("utf-8", "backslashreplace").rstrip("\n")
        assert answer, f"Java ended (status {self.proc.poll()}) reading {path}"
        return None if answer == "ok" else answer

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def check_with_java(path, entries=1):
    """Java's java.util.zip reads the archive through its central directory
    (ZipFile) and its local headers (ZipInputStream), sizes and CRC-32 checked."""
    if _strict["java"] is None:
        _strict["java"] = JavaReader(_strict["scratch"]())
    failure = _strict["java"].read(path, entries)
    assert failure is None, f"java.util.zip cannot read {path}: {failure}"


def check_with_tools(path, entries=1):
    """Test the archive with unzip, 7-Zip, bsdtar and Java's java.util.zip."""
    tools = (["unzip", "-tqq", str(path)], ["7zz", "t", str(path)], ["bsdtar", "-tf", str(path)])
    for cmd in tools:
        assert shutil.which(cmd[0]), f"{cmd[0]} is not installed"
        proc = subprocess.run(cmd, capture_output=True, timeout=120,
                              env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                   "LC_ALL": "C.UTF-8"})
        assert proc.returncode == 0, (
            f"{' '.join(cmd)} failed ({proc.returncode}):\n{show(proc.stdout)}{show(proc.stderr)}")
        if cmd[0] == "7zz":
            assert b"Everything is Ok" in proc.stdout, show(proc.stdout)
        if cmd[0] == "bsdtar":
            assert len(proc.stdout.splitlines()) == entries, show(proc.stdout)
    check_with_java(path, entries)


def extra_fields(extra):
    fields = {}
    pos = 0
    while pos + 4 <= len(extra):
        tag = int.from_bytes(extra[pos:pos + 2], "little")
        size = int.from_bytes(extra[pos + 2:pos + 4], "little")
        fields.setdefault(tag, extra[pos + 4:pos + 4 + size])
        pos += 4 + size
    return fields


def assert_attributes(info, mode, read_only):
    """The file's attributes in an archive entry: its Unix mode from the Linux
    program; from the Windows program its DOS attributes (a written file has
    the archive bit, a file is no folder). mode: None when not to be checked."""
    if PLATFORM.name == "native":
        assert info.create_system == 3, f"made on system {info.create_system}, not Unix"
        if mode is not None:
            assert stat.S_IMODE(info.external_attr >> 16) == mode
    else:
        assert info.create_system == 0, f"made on system {info.create_system}, not MS-DOS"
        assert info.external_attr >> 8 == 0, hex(info.external_attr)
        assert info.external_attr & 0x30 == 0x20, hex(info.external_attr)
    assert bool(info.external_attr & 0x01) == read_only, hex(info.external_attr)


# ---------------------------------------------------------------- cases per platform

def native_only(reason, *values):
    """A case of the Linux program only."""
    return pytest.param(*values, marks=pytest.mark.native_only(reason))


def wine_only(reason, *values):
    """A case of the Windows program only."""
    return pytest.param(*values, marks=pytest.mark.wine_only(reason))


def cases(table):
    """The parameters of a {id: values} table, where values may be native_only(...)
    or wine_only(...)."""
    return [pytest.param(*values.values, marks=values.marks, id=name) if hasattr(values, "marks")
            else pytest.param(*values, id=name) for name, values in table.items()]


def is_absolute(path_text):
    """True for a full path as the program prints it."""
    if PLATFORM.name == "native":
        return path_text.startswith(b"/")
    return re.match(rb"[A-Za-z]:\\", path_text) is not None


# ---------------------------------------------------------------- workspace

class Workspace:
    """A throw-away folder with the program, an engine library and an INI."""

    def __init__(self, tmp_path, bin_dir, engines_dir, folder="app", made=False):
        """made: the folder exists already and holds the program (a package unpacked)."""
        root = Path(os.path.realpath(tmp_path))
        self.bin_dir = bin_dir
        self.engines_dir = engines_dir
        self.dir = root / folder
        if not made:
            self.dir.mkdir()
        # Wine's own lines, for the Windows program: beside the case's folder,
        # which the tests look at whole.
        self.log = root.parent / f"{root.name}.wine.log"
        self.cwd = root / "elsewhere"
        self.cwd.mkdir(exist_ok=True)
        self.platform = PLATFORM
        self.engine = PLATFORM.engine
        self.program = PLATFORM.program
        self.base = self.names() if made else set()

    # setting up
    def install(self, engine="real", program=None):
        """Copy the program (under the given name) and an engine library.

        engine: "real", None for no library, or the name of a stand-in engine.
        """
        self.program = program or PLATFORM.program
        shutil.copy2(self.bin_dir / PLATFORM.program, self.dir / self.program)
        self.base.add(self.program)
        if engine is not None:
            source = (self.bin_dir / self.engine if engine == "real"
                      else self.engines_dir / engine / self.engine)
            assert source.is_file(), f"engine library {source} is missing"
            shutil.copy2(source, self.dir / self.engine)
            self.base.add(self.engine)
        return self

    def write_ini(self, text, name=INI):
        """The INI text in the program's code page; with a byte-order mark, in UTF-8."""
        data = (text.encode("utf-8") if isinstance(text, str) and text.startswith("\ufeff")
                else enc(text))
        (self.dir / name).write_bytes(data)
        self.base.add(name)

    def job(self, extension, delete=None, section="Daily"):
        text = f"[{section}]\nEXTENSION={extension}\n"
        if delete is not None:
            text += f"DELETE={delete}\n"
        self.write_ini(text)

    def add(self, name, data=None, mode=None, mtime=None):
        """Create a data file in the program's folder; returns its content."""
        if data is None:
            data = compressible(os.fsdecode(enc(name)))
        path = self.fs(name)
        with open(path, "wb") as f:
            f.write(data)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        if mode is not None:
            os.chmod(path, mode)
        return data

    # looking
    def p(self, name):
        """Absolute path of a name in the program's folder, as the program prints it."""
        return PLATFORM.path_text(os.path.join(os.fsencode(self.dir), fsenc(name)))

    def said_p(self, name):
        """The same path as standard error names it: exact, in UTF-8 on both
        systems."""
        path = os.path.join(os.fsencode(self.dir), fsenc(name))
        if PLATFORM.name == "native":
            return path
        return windows_path(os.fsdecode(path)).encode("utf-8")

    @property
    def ini_path(self):
        return self.p(INI)

    def names(self):
        return set(os.listdir(self.dir))

    def fs(self, name):
        """Absolute path, as bytes, of a name in the program's folder."""
        return os.path.join(os.fsencode(self.dir), fsenc(name))

    def read(self, name):
        with open(self.fs(name), "rb") as f:
            return f.read()

    def attrib(self, name, *flags):
        """Sets Windows attributes (+r read-only, +h hidden) with Wine's attrib."""
        self.platform.run_tool(self.log, "attrib", *flags,
                               self.p(name).decode(self.platform.encoding))

    def run(self, *args, timeout=300, exe=None, tz=TZ, locale=None, stderr=b"", env=None):
        """timeout: against a hang only, far above a legitimate run's time (a
        run of 36 MiB takes some 20 s under Wine or AddressSanitizer on two
        busy cores);
        locale: the locale's variables, in place of LC_ALL=C.UTF-8;
        stderr: what the program must write to standard error (bytes or an Rx);
        env: more variables."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               **(locale if locale is not None else {"LC_ALL": "C.UTF-8"}),
               "TZ": tz, **PLATFORM.env(), **(env or {})}
        proc, report = PLATFORM.run(PLATFORM.command(exe or self.dir / self.program, args),
                                    self.cwd, env, timeout, self.log)
        assert proc.returncode == 0, (
            f"exit status {proc.returncode}\nstdout:\n{show(proc.stdout)}\n"
            f"stderr:\n{show(proc.stderr)}{report}")
        said = RunReport(proc.stderr)
        assert line_matches(stderr, said.other), (
            f"unexpected standard error:\n{show(proc.stderr)}{report}")
        out = Output(proc.stdout)
        out.said = said
        return out


# ---------------------------------------------------------------- names outside the code page

def cp1252_or_question(text):
    """Bytes of a text in Windows-1252 with one ? for each character it cannot
    spell: no best fit (Ł does not become L, nor Ａ A), and one ? for a character
    outside the BMP too, since Python encodes code points, not UTF-16 units.
    (Python leaves 0x81, 0x8D, 0x8F, 0x90 and 0x9D out of Windows-1252: the
    names of the tests hold none of those control characters.)"""
    return text.encode("cp1252", errors="replace")


def printed(text):
    """Bytes of any text as the program prints it: UTF-8 from the Linux
    program, Windows-1252 or ? from the Windows program."""
    if PLATFORM.encoding == "utf-8":
        return text.encode("utf-8", "surrogateescape")
    return cp1252_or_question(text)


def windows_path(path):
    """The text of an absolute path as a Windows program under Wine names it (drive Z:)."""
    return "Z:" + os.fsdecode(path).replace("/", "\\")


def printed_path(path):
    """An absolute path as the program prints it, whatever characters it holds."""
    if PLATFORM.name == "native":
        return os.fsencode(path)
    return cp1252_or_question(windows_path(path))


def set_attributes(ws, name, *flags):
    """Sets Windows attributes (+h hidden, +r read-only) of a file of the
    program's folder with Wine's attrib, naming the file by its full text."""
    ws.platform.run_tool(ws.log, "attrib", *flags, windows_path(ws.fs(name)))

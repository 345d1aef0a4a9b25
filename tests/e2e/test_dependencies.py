"""What the built program and engine library need from the user's machine.

The engine carries its compressor (libdeflate) inside it: a user installs the
two files and nothing else but what every system has. A new run-time
dependency shows up here, to be listed in the README of the packages.
"""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from e2e_support import PLATFORM

# Linux: the C and C++ run times, nothing more: the engine is loaded again for
# every file, and each library it needs is loaded with it. The sanitizer
# build adds its own run times.
LINUX_LIBRARIES = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1"}
SANITIZER_RUN_TIMES = re.compile(r"lib(asan|ubsan)\.so\.\d+")
# Windows: the system's own DLLs only (the C++ run time and libdeflate are
# linked in); advapi32.dll for the security descriptors an archive takes
# over from its source.
WINDOWS_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll"}


def needed_libraries(path):
    if PLATFORM.name == "native":
        tool, pattern = "readelf", rb"\(NEEDED\)\s+Shared library: \[([^\]]+)\]"
        command = [tool, "-d", str(path)]
    else:
        tool, pattern = "x86_64-w64-mingw32-objdump", rb"DLL Name: (\S+)"
        command = [tool, "-p", str(path)]
    assert shutil.which(tool), f"{tool} is not installed"
    proc = subprocess.run(command, capture_output=True, timeout=60, check=True)
    return {name.decode() for name in re.findall(pattern, proc.stdout)}


@pytest.mark.parametrize("role", ["program", "engine"])
def test_needs_nothing_beyond_the_system(bin_dir, role):
    path = bin_dir / getattr(PLATFORM, role)
    needed = needed_libraries(path)
    assert needed, f"{path}: no dependency found at all: the tool's output was not understood"
    assert not any("deflate" in name.lower() for name in needed), f"{path} needs {needed}"
    if PLATFORM.name == "native":
        unexpected = {n for n in needed - LINUX_LIBRARIES if not SANITIZER_RUN_TIMES.fullmatch(n)}
    else:
        unexpected = {n for n in needed if n.lower() not in WINDOWS_DLLS}
    assert not unexpected, f"{path} needs {sorted(unexpected)} beyond the system's own"


# The newest version of each run time's symbols the Linux binaries may need:
# glibc 2.34 (Debian 12, Ubuntu 22.04, Fedora 35 and later) and the C++ run
# time of GCC 12 (GLIBCXX_3.4.30: Debian 12, Ubuntu 22.04, Fedora 36). The
# README states the same; a build that needs more fails here.
SYMBOL_FLOORS = {"GLIBC": (2, 34), "GLIBCXX": (3, 4, 30), "CXXABI": (1, 3, 13), "GCC": (4, 2, 0)}


def symbol_versions(path):
    proc = subprocess.run(["objdump", "-T", str(path)], capture_output=True, timeout=60,
                          check=True)
    return set(re.findall(rb"\((GLIBC|GLIBCXX|CXXABI|GCC)_([0-9.]+)\)", proc.stdout))


@pytest.mark.native_only("symbol versions are the Linux loader's")
@pytest.mark.parametrize("role", ["program", "engine"])
def test_runs_on_the_systems_the_readme_names(bin_dir, role):
    path = bin_dir / getattr(PLATFORM, role)
    assert shutil.which("objdump"), "objdump is not installed"
    versions = symbol_versions(path)
    assert any(name == b"GLIBC" for name, _ in versions), f"{path}: no glibc version found"
    above = sorted(f"{name.decode()}_{number.decode()}" for name, number in versions
                   if tuple(int(part) for part in number.split(b".")) > SYMBOL_FLOORS[name.decode()])
    assert not above, f"{path} needs {above}, above what the README promises"


def engine_version_of_the_build():
    """The one engine version number of the build, as CMakeLists.txt sets it."""
    text = (Path(__file__).parents[2] / "CMakeLists.txt").read_text()
    return int(re.search(r"set\(COFFRELIS_ENGINE_VERSION (\d+)\)", text).group(1))


def version_resource(path):
    """(the strings of the version resource, the fixed file version as four numbers)."""
    pefile = pytest.importorskip("pefile", reason="python3-pefile reads version resources")
    pe = pefile.PE(str(path))
    strings = {}
    for info in getattr(pe, "FileInfo", [[]])[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    assert pe.VS_FIXEDFILEINFO, f"{path}: no version resource"
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
               fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF)
    return strings, numbers


@pytest.mark.wine_only("version resources are Windows binaries'")
@pytest.mark.parametrize("role", ["program", "engine", "engine-172"])
def test_windows_binaries_say_what_they_are(bin_dir, engines_dir, role):
    """Properties, Details: the product, its version and each file's own; the
    engine's file version is the version its GetZipDllVersion reports (200
    is 2.00)."""
    path, name, version = {
        "program": (bin_dir / PLATFORM.program, "Coffrelis.exe", None),
        "engine": (bin_dir / PLATFORM.engine, "ZIPDLL.DLL", engine_version_of_the_build()),
        "engine-172": (engines_dir / "v172" / PLATFORM.engine, "ZIPDLL.DLL", 172),
    }[role]
    strings, numbers = version_resource(path)
    product = re.search(r"project\(Coffrelis VERSION ([0-9.]+)",
                        (Path(__file__).parents[2] / "CMakeLists.txt").read_text()).group(1)
    assert {key: strings.get(key) for key in ("ProductName", "ProductVersion", "CompanyName",
                                              "OriginalFilename")} == {
        "ProductName": "Coffrelis", "ProductVersion": product, "CompanyName": "Coffrelis",
        "OriginalFilename": name}
    assert strings.get("FileDescription", "").startswith("Coffrelis - ")
    assert strings.get("LegalCopyright", "").startswith("Copyright")
    if version is None:
        assert strings["FileVersion"] == product
        assert numbers == (*map(int, product.split(".")), 0)
    else:
        assert strings["FileVersion"] == f"{version // 100}.{version % 100:02d}"
        assert numbers == (version // 100, version % 100, 0, 0)


@pytest.mark.native_only("glibc's loader keeps a library with a unique symbol")
def test_engine_library_can_really_be_unloaded(bin_dir):
    """glibc never unloads a library that has an STB_GNU_UNIQUE symbol or is
    marked NODELETE: the engine would then stay in the process after each
    archive, and its file could not be replaced under a running job."""
    path = bin_dir / PLATFORM.engine
    symbols = subprocess.run(["readelf", "--dyn-syms", "--wide", str(path)], capture_output=True,
                             timeout=60, check=True).stdout
    assert b" FUNC " in symbols, "readelf's symbol table was not understood"
    unique = [line for line in symbols.splitlines() if b" UNIQUE " in line]
    assert not unique, f"{path} has unique symbols: {unique}"
    dynamic = subprocess.run(["readelf", "--dynamic", str(path)], capture_output=True,
                             timeout=60, check=True).stdout
    assert b"NODELETE" not in dynamic


def pe_time_stamps(path):
    """Every time stamp of a PE file: its header's, its export, import,
    resource and debug directories'."""
    pefile = pytest.importorskip("pefile", reason="python3-pefile reads PE headers")
    pe = pefile.PE(str(path))
    stamps = {"header": pe.FILE_HEADER.TimeDateStamp}
    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        stamps["export"] = pe.DIRECTORY_ENTRY_EXPORT.struct.TimeDateStamp
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        stamps[f"import {entry.dll.decode()}"] = entry.struct.TimeDateStamp
    for n, entry in enumerate(getattr(pe, "DIRECTORY_ENTRY_DEBUG", [])):
        stamps[f"debug {n}"] = entry.struct.TimeDateStamp

    def resources(directory, where):
        stamps[where] = directory.struct.TimeDateStamp
        for n, entry in enumerate(directory.entries):
            if hasattr(entry, "directory"):
                resources(entry.directory, f"{where}/{n}")

    resources(pe.DIRECTORY_ENTRY_RESOURCE, "resources")
    return stamps


@pytest.mark.parametrize("role", ["program", "engine"])
def test_binaries_carry_no_folder_and_no_link_time(bin_dir, role):
    """The same commit gives the same binaries wherever and whenever it is
    built (scripts/check-reproducible.sh checks the packages whole): neither
    the source folder nor the build folder is written into them, and a
    Windows binary's time stamps are all zero."""
    path = bin_dir / getattr(PLATFORM, role)
    if PLATFORM.name == "native" and any(SANITIZER_RUN_TIMES.fullmatch(n)
                                         for n in needed_libraries(path)):
        pytest.skip("a sanitizer build keeps its sources' paths for its reports")
    data = path.read_bytes()
    for folder in (Path(__file__).resolve().parents[2], bin_dir.resolve().parent):
        assert str(folder).encode() not in data, f"{path} holds the folder {folder}"
    if PLATFORM.name != "native":
        stamps = pe_time_stamps(path)
        assert {where for where, stamp in stamps.items() if stamp} == set(), stamps

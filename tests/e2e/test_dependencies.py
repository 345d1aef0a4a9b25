"""What the built program and engine library need from the user's machine.

The engine carries its compressor (libdeflate) inside it: a user installs the
two files and nothing else but what every system has. A new run-time
dependency shows up here, to be listed in the README of the packages.
"""

import re
import shutil
import subprocess

import pytest

from e2e_support import PLATFORM

# Linux: the C and C++ run times, nothing more: the engine is loaded again for
# every file, and each library it needs is loaded with it. The sanitizer
# build adds its own run times.
LINUX_LIBRARIES = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1"}
SANITIZER_RUN_TIMES = re.compile(r"lib(asan|ubsan)\.so\.\d+")
# Windows: the system's own DLLs only (the C++ run time and libdeflate are
# linked in).
WINDOWS_DLLS = {"kernel32.dll", "msvcrt.dll"}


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

"""The tree shows what ships: each folder's files include only what their
shipped unit may see.

- engine/zipdll/: the engine library; it sees its own files, the C interface
  engine/ZipDllApi.h and the pure rules (rules/), never the program's folder.
- src/: the program, with the component compiled into it; it sees its own
  files, the pure rules and, of the engine library, the C interface alone.
- rules/: pure rules both use; they see only each other.
"""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# Where each unit's includes may lead, as paths from the root.
UNITS = {
    "engine/zipdll": ("engine/zipdll/", "engine/ZipDllApi.h", "rules/"),
    "src": ("src/", "engine/ZipDllApi.h", "rules/"),
    "rules": ("rules/",),
}


def resolve(source, name, search):
    """The path from the root of the file an include names: beside the
    source first, then in the unit's include folders."""
    for folder in (source.parent, *search):
        candidate = (folder / name).resolve()
        if candidate.is_file():
            return candidate.relative_to(ROOT).as_posix()
    return None


@pytest.mark.parametrize("unit", UNITS)
def test_includes_stay_within_what_the_unit_may_see(unit):
    # The include folders the build gives each unit (CMakeLists.txt).
    search = [ROOT, ROOT / "src", ROOT / "engine", ROOT / "engine/zipdll"]
    sources = [p for p in (ROOT / unit).rglob("*") if p.suffix in (".h", ".cpp", ".c")]
    assert sources, f"no source in {unit}"
    crossings = []
    for source in sources:
        for name in INCLUDE.findall(source.read_text(encoding="utf-8", errors="replace")):
            target = resolve(source, name, search)
            if target is None:
                continue  # a system or library header
            if not any(target == allowed or (allowed.endswith("/") and target.startswith(allowed))
                       for allowed in UNITS[unit]):
                crossings.append(f"{source.relative_to(ROOT)} includes {target}")
    assert not crossings, "\n".join(crossings)

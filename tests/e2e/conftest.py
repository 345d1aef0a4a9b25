"""Fixtures of the end-to-end tests.

Environment:
  COFFRELIS_BIN_DIR       folder holding the built program Coffrelis and libzipdll.so
  COFFRELIS_TEST_ENGINES  folder with one sub-folder per stand-in engine library
                          (v0, v171, v172, noexec, noversion), each holding libzipdll.so
"""

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from e2e_support import ENGINE, PROGRAM, Workspace  # noqa: E402

STAND_INS = ("v0", "v171", "v172", "noexec", "noversion")


def _folder_from_env(name, required):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"environment variable {name} is not set: it must name "
                    f"the folder holding {', '.join(required)}", pytrace=False)
    folder = Path(value)
    missing = [r for r in required if not (folder / r).is_file()]
    if missing:
        pytest.fail(f"{name}={value}: missing {', '.join(missing)}", pytrace=False)
    return folder


@pytest.fixture(scope="session")
def bin_dir():
    return _folder_from_env("COFFRELIS_BIN_DIR", [PROGRAM, ENGINE])


@pytest.fixture(scope="session")
def engines_dir():
    return _folder_from_env("COFFRELIS_TEST_ENGINES", [f"{e}/{ENGINE}" for e in STAND_INS])


@pytest.fixture
def make_ws(tmp_path, bin_dir, engines_dir):
    """Factory for a workspace; the folder name may be chosen."""
    def make(folder="app"):
        return Workspace(tmp_path, bin_dir, engines_dir, folder)
    return make


@pytest.fixture
def ws(make_ws):
    """A workspace with the program and the real engine library installed."""
    return make_ws().install()

"""Fixtures of the tests of the README's commands: the end-to-end tests' own
(options, the Wine prefix, the platform), loaded from tests/e2e/conftest.py.

Environment, beside that of the end-to-end tests (COFFRELIS_CODE_CHECK among it):
  COFFRELIS_LINUX_BIN_DIR    the Linux build's bin folder (Coffrelis, libzipdll.so)
  COFFRELIS_WINDOWS_BIN_DIR  the Windows build's bin folder (Coffrelis.exe, ZIPDLL.DLL)
"""

import importlib.util
import os
from pathlib import Path

import pytest

E2E = Path(__file__).resolve().parent.parent / "e2e"


def _e2e_conftest():
    spec = importlib.util.spec_from_file_location("e2e_conftest", E2E / "conftest.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)  # puts tests/e2e on the module path
    return module


_e2e = _e2e_conftest()
pytest_addoption = _e2e.pytest_addoption
pytest_configure = _e2e.pytest_configure
pytest_collection_modifyitems = _e2e.pytest_collection_modifyitems
pytest_sessionfinish = _e2e.pytest_sessionfinish
# Every archive checked goes through the strict readers too.
strict_readers = _e2e.strict_readers


def _folder(variable, *required):
    value = os.environ.get(variable)
    if not value:
        pytest.fail(f"environment variable {variable} is not set: it must name the folder "
                    f"holding {', '.join(required)}", pytrace=False)
    missing = [name for name in required if not (Path(value) / name).is_file()]
    if missing:
        pytest.fail(f"{variable}={value}: missing {', '.join(missing)}", pytrace=False)
    return Path(value)


@pytest.fixture(scope="session")
def linux_bin():
    return _folder("COFFRELIS_LINUX_BIN_DIR", "Coffrelis", "libzipdll.so")


@pytest.fixture(scope="session")
def windows_bin():
    return _folder("COFFRELIS_WINDOWS_BIN_DIR", "Coffrelis.exe", "ZIPDLL.DLL")

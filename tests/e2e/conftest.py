"""Fixtures of the end-to-end tests.

Option:
  --platform native       the Linux build (default)
  --platform wine         the Windows build, run under Wine in a Wine prefix
                          made for this run in a temporary folder

Environment:
  COFFRELIS_WINE          the Wine loader to use (default: /usr/lib/wine/wine64, or wine64)
  COFFRELIS_BIN_DIR       folder holding the built program and its engine library
                          (Coffrelis and libzipdll.so, or Coffrelis.exe and ZIPDLL.DLL)
  COFFRELIS_TEST_ENGINES  folder with one sub-folder per stand-in engine library
                          (v0, v171, v172, noexec, noversion), each holding the engine library
  COFFRELIS_CODE_CHECK    the built deflate_code_check (build/tests/deflate_code_check),
                          run on every archive the tests check
  COFFRELIS_FAILING_NEW   the built libfailing_new.so (build/tests), preloaded by the
                          test of memory running out (Linux program only)

Cases that exist on one platform only carry the mark native_only or wine_only
(with the reason) and are left out of the other platform's run. When Wine
cannot run on this machine, every case of the Wine run is skipped with the
reason, and the run ends with exit status 77 (ctest's "skipped").
"""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import e2e_support  # noqa: E402
import leftovers  # noqa: E402
import wine_diagnostics  # noqa: E402
from e2e_support import NativePlatform, WinePlatform, Workspace  # noqa: E402

STAND_INS = ("v0", "v171", "v172", "noexec", "noversion")
WINE_LOADERS = ("/usr/lib/wine/wine64", "wine64")
EXIT_SKIPPED = 77


def pytest_addoption(parser):
    parser.addoption("--platform", choices=("native", "wine"), default="native",
                     help="run the Linux program, or the Windows program under Wine")


def pytest_configure(config):
    config.addinivalue_line("markers", "native_only(reason): a case of the Linux program only")
    config.addinivalue_line("markers", "wine_only(reason): a case of the Windows program only")
    config.wine_unusable = None
    config.wine_prefix = None
    config.wine_work = None
    leftovers.release_abandoned(tempfile.gettempdir())
    if config.getoption("--platform") == "native":
        e2e_support.use_platform(NativePlatform())
        return
    chosen = os.environ.get("COFFRELIS_WINE")
    loader = (shutil.which(chosen) if chosen
              else next((found for found in map(shutil.which, WINE_LOADERS) if found), None))
    if loader is None:
        config.wine_unusable = (f"no Wine loader {chosen}" if chosen else
                                "Wine is not installed (no wine64: apt-get install wine64)")
        return
    launcher = e2e_support.wine_launcher(loader)
    work = Path(tempfile.mkdtemp(prefix="coffrelis-wine-"))
    leftovers.claim(work)
    config.wine_work = work
    prefix = work / "prefix"
    prefix.mkdir()  # the server starts in it
    config.wine_prefix = prefix
    tmpdir = work / "tmp"
    tmpdir.mkdir()
    boot_log = work / "boot.log"
    env = {**os.environ, **e2e_support.wine_env(prefix, tmpdir)}
    config.wine_env = env
    # A persistent server, so that each run of the program finds it up.
    server = shutil.which("wineserver", path=os.path.dirname(loader) + os.pathsep
                          + os.environ.get("PATH", ""))
    try:
        with open(boot_log, "wb") as log:
            if server:
                subprocess.run([server, "-p"], env=env, stdin=subprocess.DEVNULL, stdout=log,
                               stderr=log, timeout=60, check=True)
            # The first program of a new prefix boots it (Wine runs wineboot --init
            # and waits for it): running wineboot --init on top would boot it a
            # second time, with a second service manager whose services and the
            # first one's keep ending and starting again for the whole run.
            # Into a file: the prefix's services live on and would hold a pipe open.
            boot = subprocess.run([*launcher, "cmd", "/c", "echo", "ready"], env=env,
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=600)
        settled = wine_diagnostics.wait_until_settled(prefix, quiet=5, limit=120)
    except (OSError, subprocess.SubprocessError) as error:
        config.wine_unusable = f"Wine cannot run here: {error}"
        return
    said = boot_log.read_bytes()
    if boot.returncode != 0 or b"ready\r\n" not in said:
        config.wine_unusable = (
            f"Wine cannot run here: the first program exited {boot.returncode}, "
            f"Wine said:\n{wine_diagnostics.tail(said.decode('utf-8', 'backslashreplace'), 40)}")
        return
    if not settled:
        # Not a reason to skip the cases: they run, and a failure shows this
        # with the rest of the boot log.
        with open(boot_log, "ab") as log:
            log.write(b"(the prefix's services were still starting after 120 s)\n")
    config.wine_server = server
    e2e_support.use_platform(WinePlatform(launcher, prefix, tmpdir, boot_log))


def pytest_collection_modifyitems(config, items):
    platform = config.getoption("--platform")
    other = "native_only" if platform == "wine" else "wine_only"
    kept = [item for item in items if item.get_closest_marker(other) is None]
    left_out = [item for item in items if item.get_closest_marker(other) is not None]
    if left_out:
        config.hook.pytest_deselected(items=left_out)
        items[:] = kept
    if config.wine_unusable:
        for item in items:
            item.add_marker(pytest.mark.skip(reason=config.wine_unusable))


def pytest_sessionfinish(session, exitstatus):
    config = session.config
    if config.wine_prefix is not None:
        server = getattr(config, "wine_server", None)
        if server:
            subprocess.run([server, "-k"], env=config.wine_env, timeout=60)
            subprocess.run([server, "-w"], env=config.wine_env, timeout=60)
        shutil.rmtree(config.wine_work, ignore_errors=True)
    if config.wine_unusable and exitstatus == 0:
        print(f"\nskipped: {config.wine_unusable}")
        session.exitstatus = EXIT_SKIPPED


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
def platform():
    return e2e_support.PLATFORM


@pytest.fixture(scope="session")
def bin_dir(platform):
    return _folder_from_env("COFFRELIS_BIN_DIR", [platform.program, platform.engine])


@pytest.fixture(scope="session")
def engines_dir(platform):
    return _folder_from_env("COFFRELIS_TEST_ENGINES",
                            [f"{e}/{platform.engine}" for e in STAND_INS])


@pytest.fixture(scope="session", autouse=True)
def strict_readers(tmp_path_factory):
    """The deflate code walker and the Java reader, for every archive checked."""
    tool = os.environ.get("COFFRELIS_CODE_CHECK")
    if not tool or not os.access(tool, os.X_OK):
        pytest.fail("environment variable COFFRELIS_CODE_CHECK must name the built "
                    f"deflate_code_check (it is {tool!r})", pytrace=False)
    e2e_support.use_strict_readers(tool, lambda: tmp_path_factory.mktemp("java"))
    yield
    e2e_support.close_strict_readers()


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

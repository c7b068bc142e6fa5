import os
import shutil
import subprocess
import sys
import textwrap
from datetime import timedelta

import pytest
from local_redis import running_server

# Run at the top of every child process. A period of timedelta.max with access_times 1 moves the
# window's end by a whole period on each waiting call, so a tight loop overflows the window's
# 64-bit seconds after about 213,500 calls, in a few hundredths of a second.
CHILD_PRELUDE = """\
import os
import sys
from datetime import timedelta

from quorvanix import Semaphore


def overflow_failure():
    semaphore = Semaphore(1, timedelta.max)
    for _ in range(1_000_000):
        try:
            semaphore.calc_delay()
        except BaseException as failure:
            return semaphore, failure
    raise AssertionError("a period of timedelta.max never overflowed")
"""


def pytest_configure(config):
    # pytest-run-parallel's markers, named here for the runs that leave the plugin out (make test:
    # -p no:run-parallel), where pytest would otherwise warn of marks it does not know.
    if not config.pluginmanager.has_plugin("run-parallel"):
        config.addinivalue_line("markers", "thread_unsafe(reason): never run in several threads")
        config.addinivalue_line("markers", "parallel_threads_limit(n): at most n threads")


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter after CHILD_PRELUDE: (returncode, stdout, stderr).

    Failure reports go straight to file descriptor 2, past sys.stderr, so they can only be read
    from outside the process. The stack-trace switch is cleared unless the caller sets it.
    """

    def run(snippet, **environment):
        env = {k: v for k, v in os.environ.items() if k != "QUORVANIX_BACKTRACE"}
        env.update(environment)
        env["PYTHONIOENCODING"] = "utf-8"
        done = subprocess.run(
            [sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(snippet)],
            env=env,
            capture_output=True,
            text=True,
            encoding="utf-8",
            errors="replace",
            timeout=120,
        )
        return done.returncode, done.stdout, done.stderr

    return run


@pytest.fixture
def one_second():
    return timedelta(seconds=1)


@pytest.fixture
def damaged_semaphore():
    """A Semaphore whose computation failed under its lock, and the failure it raised.

    Making it writes report lines to this process's standard error.
    """
    namespace = {}
    exec(CHILD_PRELUDE, namespace)
    return namespace["overflow_failure"]()


@pytest.fixture(scope="session")
def tool():
    """Finds a program of the toolchain (a compiler, binutils) by its names, first found wins.

    The wheel check runs the suite where no toolchain is reachable and says so with
    QUORVANIX_NO_TOOLCHAIN=1: there a test that needs one skips. Anywhere else its absence fails.
    """

    def find(*names):
        for name in names:
            path = shutil.which(name)
            if path:
                return path
        if os.environ.get("QUORVANIX_NO_TOOLCHAIN") == "1":
            pytest.skip(f"no {' or '.join(names)}: this check runs without a toolchain")
        pytest.fail(f"{' or '.join(names)} is needed: this test uses a compiler and binutils")

    return find


@pytest.fixture(scope="session")
def build_shared_library(tool):
    """Builds a test's own C library with the system's C compiler, without any sanitizer."""
    compiler = tool(*filter(None, [os.environ.get("CC"), "cc", "gcc"]))

    def build(source, library, *flags):
        subprocess.run(
            [compiler, "-shared", "-fPIC", "-o", str(library), str(source), *flags], check=True
        )
        return library

    return build


@pytest.fixture(scope="module")
def redis_server():
    """A server on a Unix socket for the whole module; tests keep apart by their keys."""
    with running_server() as server:
        yield server


@pytest.fixture
def own_redis_server():
    """A server on a free port of 127.0.0.1 for one test alone, which may pause or kill it."""
    with running_server(tcp=True) as server:
        yield server


@pytest.fixture
def key(request):
    """A key no other test uses."""
    return f"quota:{request.node.nodeid}"

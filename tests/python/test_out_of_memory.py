"""Exhausted native memory: one line on standard error and the end, wherever the module allocates.

A fixture of the tests alone (failing_malloc.c, preloaded into a child interpreter) makes the K-th
allocation made by the module's own code fail once it is armed. For every failure path reachable
from Python, a first child counts the allocations the path makes; then one child per K fails the
K-th of them.
"""

import os
import re
import signal
import subprocess
from pathlib import Path

import pytest
from construction_rules import Built
from constructor_calls import CALLS, STOPPED_BEFORE_THE_MODULE

import quorvanix

HERE = Path(__file__).resolve().parent
MARK = "-- armed --"
LINE = re.compile(r"memory allocation of (\d+) bytes failed")

# A callback that calls into the module and fails there: the failure comes back through Python
# code into the constructor, which continues it.
NESTED_FAILURE = """
semaphore, _ = overflow_failure()
call = lambda: Semaphore(CallingIndex(semaphore.calc_delay), timedelta(seconds=1))
"""

# Every refusal of the constructor table, then the failures of a made semaphore.
REFUSALS = [call.id for call in CALLS if not isinstance(call.expected, Built)]
# Refusals that the interpreter raised and the module passes on as they are (the count's
# OverflowError, an exception of __index__ that is not a plain TypeError), and those that the
# interpreter raises before the module is called, allocate nothing of the module's.
PASSED_ON = {
    "negative count",
    "count far below zero",
    "count too big",
    "count far too big",
    "__index__ raises a TypeError subclass",
    "__index__ raises ValueError",
} | STOPPED_BEFORE_THE_MODULE
assert PASSED_ON <= set(REFUSALS)
FAILURE_PATHS = [
    *(
        pytest.param(f"call = constructor_call({row!r})", "call()", row in PASSED_ON, id=row)
        for row in REFUSALS
    ),
    # Armed before the loop: the calls that succeed on the way allocate nothing.
    pytest.param("", "overflow_failure()", False, id="overflow"),
    pytest.param(
        "semaphore, _ = overflow_failure()", "semaphore.calc_delay()", False, id="damaged-lock"
    ),
    pytest.param(NESTED_FAILURE, "call()", False, id="continued-failure"),
]

CHILD = """
import ctypes
sys.path.insert(0, {tests!r})
from argument_kinds import CallingIndex
from constructor_calls import CALLS, STOPPED_BEFORE_THE_MODULE

def constructor_call(row):
    return next(call for call in CALLS if call.id == row).prepared()[2]

{setup}
fixture = ctypes.CDLL(None)
fixture.failing_malloc_arm.argtypes = [ctypes.c_ulong, ctypes.c_char_p, ctypes.c_char_p]
fixture.failing_malloc_count.restype = ctypes.c_ulong
if fixture.failing_malloc_arm({k}, {module!r}, {log!r}) != 0:
    raise SystemExit("arming the fixture failed")
print({mark!r}, file=sys.stderr, flush=True)
try:
    {call}
except BaseException:
    pass
print(fixture.failing_malloc_count())
"""


@pytest.fixture(scope="session")
def failing_malloc(build_shared_library, tmp_path_factory):
    """The fault-injection library, built for this run."""
    library = tmp_path_factory.mktemp("failing_malloc") / "failing_malloc.so"
    source = HERE / "failing_malloc.c"
    return build_shared_library(source, library, "-O2", "-Wall", "-Wextra", "-Werror", "-ldl")


@pytest.fixture
def run_armed(run_python, failing_malloc, tmp_path):
    """Runs `call` after `setup` with the K-th allocation of the module failing (K = 0: none).

    Gives (returncode, stdout, standard error after arming, the size the failing call asked for).
    The fixture comes first of all preloaded libraries, so that its malloc is the one the module
    reaches; a sanitizer's runtime after it still serves every allocation.
    """
    log = tmp_path / "failed"
    preload = " ".join(filter(None, [str(failing_malloc), os.environ.get("LD_PRELOAD")]))
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    module = os.path.basename(quorvanix.__file__)

    def run(setup, call, k):
        log.unlink(missing_ok=True)
        snippet = CHILD.format(
            tests=str(HERE),
            setup=setup,
            call=call,
            k=k,
            module=module.encode(),
            log=str(log).encode(),
            mark=MARK,
        )
        returncode, stdout, stderr = run_python(snippet, LD_PRELOAD=preload, ASAN_OPTIONS=asan)
        lines = stderr.splitlines()
        assert MARK in lines, stderr
        failed = log.read_text() if log.exists() else ""
        size = int(failed.removeprefix("failing ")) if failed else None
        return returncode, stdout, lines[lines.index(MARK) + 1 :], size

    return run


@pytest.mark.thread_unsafe(reason="the armed child reports through one log file of the test's")
@pytest.mark.parametrize("setup, call, passed_on", FAILURE_PATHS)
def test_every_allocation_on_a_failure_path_ends_the_process_with_one_line(
    run_armed, setup, call, passed_on
):
    returncode, stdout, after_arming, _ = run_armed(setup, call, 0)
    assert returncode == 0, after_arming
    allocations = int(stdout.split()[-1])
    assert (allocations == 0) == passed_on

    seen, expected = [], []
    for k in range(1, allocations + 1):
        returncode, stdout, after_arming, size = run_armed(setup, call, k)
        seen.append((k, returncode, stdout, after_arming[-1:]))
        line = f"memory allocation of {size} bytes failed"
        expected.append((k, -signal.SIGABRT, "", [line]))
        # Nothing of the module wrote before it either: the failure comes before any report.
        assert [text for text in after_arming if LINE.fullmatch(text)] == [line], after_arming
    assert seen == expected


def test_module_reaches_native_memory_through_malloc_alone(tool):
    """The fixture sees every allocation of the module: none goes through operator new, whose
    failure would throw, nor through the std::string code compiled into libstdc++."""
    nm = tool("nm")
    imported = subprocess.run(
        [nm, "-D", "--undefined-only", quorvanix.__file__],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.split()
    assert "malloc" in {name.split("@")[0] for name in imported}
    global_new = [name for name in imported if name.startswith(("_Znw", "_Zna"))]
    std_string = [name for name in imported if "basic_stringIcSt11char_traitsIcESaIcEE" in name]
    assert (global_new, std_string) == ([], [])

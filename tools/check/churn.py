"""Works the module hard for a memory checker: many semaphores made, used and dropped; every call of
the constructor table (tests/python/constructor_calls.py); and a semaphore driven through its
overflow into the damaged state.

Each call is compared with what it must give, so a path that changed meaning fails here too.
Run by `make check` under valgrind's memcheck (tools/check/memcheck).
"""

import sys
from datetime import timedelta
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))

from argument_kinds import CallingIndex  # noqa: E402
from constructor_calls import CALLS, SECOND  # noqa: E402
from messages import (  # noqa: E402
    CONTINUED_WITHOUT_MESSAGE,
    DAMAGED,
    INTERNAL_FAILURE,
    OVERFLOW,
    REPORT_HEAD,
)
from standard_error import standard_error_fd  # noqa: E402

from quorvanix import Semaphore  # noqa: E402


def make_use_and_drop(count):
    period = timedelta(milliseconds=5)
    for n in range(count):
        semaphore = Semaphore(n % 5, period)
        assert semaphore.calc_delay() == 0.0
        for _ in range(3):
            assert semaphore.calc_delay() >= 0.0


def every_call_of_the_table(rounds):
    for _ in range(rounds):
        for call in CALLS:
            call.check()


def expect_failure(call, message, reports):
    """The call raises the internal failure with `message`, and writes `reports` report lines."""
    with standard_error_fd() as written:
        try:
            call()
        except BaseException as failure:  # the type is checked below
            raised = failure
        else:
            raised = None
    assert raised is not None, f"no failure, expected {message!r}"
    assert type(raised).__name__ == INTERNAL_FAILURE[1], raised
    assert raised.args == (message,), raised
    lines = written[0].splitlines()
    assert sum(line.startswith(REPORT_HEAD) for line in lines) == reports, lines
    return raised


def overflow_and_damage(later_calls):
    semaphore = Semaphore(1, timedelta.max)
    calls = 0
    with standard_error_fd() as written:
        while True:
            try:
                semaphore.calc_delay()
            except BaseException as failure:  # the overflow, checked below
                overflow = failure
                break
            calls += 1
    assert overflow.args == (OVERFLOW,), overflow
    reports = [line for line in written[0].splitlines() if line.startswith(REPORT_HEAD)]
    assert len(reports) == 1 and f"'{OVERFLOW}'" in reports[0], reports
    print(f"overflow after {calls} calls", file=sys.stderr)
    for _ in range(later_calls):
        expect_failure(semaphore.calc_delay, DAMAGED, reports=1)
        # The failure of a nested call comes back through __index__ and is carried on, reported
        # once where it was raised.
        expect_failure(
            lambda: Semaphore(CallingIndex(semaphore.calc_delay), SECOND), DAMAGED, reports=1
        )

        def raise_caught():
            raise overflow.with_traceback(None)

        expect_failure(
            lambda: Semaphore(CallingIndex(raise_caught), SECOND),
            CONTINUED_WITHOUT_MESSAGE,
            reports=0,
        )
    # Other semaphores are untouched by the damage.
    assert Semaphore(1, SECOND).calc_delay() == 0.0


def main():
    make_use_and_drop(3_000)
    every_call_of_the_table(20)
    overflow_and_damage(20)
    print("churn done", file=sys.stderr)


if __name__ == "__main__":
    main()

import time
from datetime import timedelta

import pytest

from quorvanix import Semaphore

# The module's clock and time.monotonic() run at the same rate but from different origins, so a
# delay is checked against the span that time.monotonic() puts around the calls, never against a
# reading of its own.
CLOCK_SLACK = 1e-6


def opens(at=0.0):
    """A call made `at` periods after the first one, which opens a new window."""
    return (at, 0)


def waits(periods, at=0.0):
    """A call made `at` periods after the first one, told to wait until the end of the window
    in force: `periods` periods after the call that opened the current window."""
    return (at, periods)


def check_timeline(semaphore, period, calls):
    seconds = period / timedelta(seconds=1)
    opening = first_after = None
    for number, (at, periods) in enumerate(calls, start=1):
        if first_after is not None:
            pause = first_after + at * seconds - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        before = time.monotonic()
        delay = semaphore.calc_delay()
        after = time.monotonic()
        if first_after is None:
            first_after = after
        assert type(delay) is float
        if periods == 0:
            assert delay == 0.0, f"call {number} should open a window"
            opening = (before, after)
            continue
        # The delay is the opening call's clock reading plus `periods` periods, less this call's
        # reading; each reading lies somewhere between its before and after.
        target = periods * seconds
        slack = CLOCK_SLACK + target * 1e-12
        lowest = target - (after - opening[0]) - slack
        highest = target - (before - opening[1]) + slack
        assert lowest <= delay <= highest, f"call {number}: {delay} not in [{lowest}, {highest}]"


class TestFirstCall:
    @pytest.mark.parametrize("access_times", [0, 1, 3, 2**64 - 1])
    def test_returns_float_zero(self, access_times, one_second):
        delay = Semaphore(access_times, one_second).calc_delay()
        assert type(delay) is float
        assert delay == 0.0

    def test_each_instance_keeps_its_own_window(self, one_second):
        first = Semaphore(1, one_second)
        first.calc_delay()
        assert first.calc_delay() > 0.0
        assert Semaphore(1, one_second).calc_delay() == 0.0


class TestTimelines:
    @pytest.mark.parametrize(
        "access_times, period, calls",
        [
            pytest.param(
                3,
                timedelta(seconds=1),
                [opens(), waits(1), waits(1), waits(2), waits(2), waits(2)]
                + [waits(3), waits(3), waits(3), waits(4)],
                id="three-per-second-burst",
            ),
            pytest.param(
                3,
                timedelta(milliseconds=400),
                [opens(), waits(1), waits(1), waits(2), waits(2), waits(2), waits(3)]
                + [waits(3, at=2), opens(at=3.1), waits(1, at=3.1)],
                id="three-per-period-window-reopens",
            ),
            pytest.param(
                2,
                timedelta(seconds=1),
                [opens(), waits(1), waits(2), waits(2), waits(3), waits(3), waits(4)],
                id="two-per-second-burst",
            ),
            pytest.param(
                1,
                timedelta(seconds=1),
                [opens(), waits(1), waits(2), waits(3), waits(4)],
                id="one-per-second-burst",
            ),
            pytest.param(
                0,
                timedelta(seconds=1),
                [opens(), waits(1), waits(2), waits(3), waits(4)],
                id="zero-acts-as-one",
            ),
            pytest.param(
                1,
                timedelta(milliseconds=500),
                [opens(), waits(1, at=0.25), waits(2, at=0.5), waits(3, at=1), waits(4, at=1)],
                id="one-per-period-spaced",
            ),
            pytest.param(
                2**64 - 1,
                timedelta(seconds=1),
                [opens(), waits(1), waits(1), waits(1), waits(1), waits(1)],
                id="end-never-moves-for-largest-count",
            ),
            pytest.param(
                10,
                timedelta(days=1),
                [opens()] + [waits(1)] * 9 + [waits(2)],
                id="whole-day-period",
            ),
            pytest.param(
                1,
                timedelta(days=2, seconds=3),
                [opens(), waits(1), waits(2)],
                id="days-and-seconds-period",
            ),
            pytest.param(
                1,
                timedelta.max,
                [opens(), waits(1), waits(2)],
                id="largest-period",
            ),
        ],
    )
    def test_delays(self, access_times, period, calls):
        check_timeline(Semaphore(access_times, period), period, calls)

"""quorvanix_pacing: the quota given out one slot at a time, its ways of waiting, weights, max_wait
and all_of, checked on the moments it tells (the moment a request goes is its told one)."""

from __future__ import annotations

import asyncio
import inspect
import itertools
import re
import subprocess
import sys
import threading
import time
from datetime import timedelta

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from strict_service.service import StrictService

from quorvanix import Semaphore
from quorvanix_pacing import (
    LATENESS,
    Quota,
    QuotaWaitTooLong,
    all_of,
    paced_period,
)
from quorvanix_pacing.lateness import Lateness, suggested_lateness

MS = timedelta(milliseconds=1)


def most_in_a_window(moments: list[tuple[float, int]], period: float) -> int:
    """The most units that any stretch (t - period, t] holds, for (moment, units) pairs."""
    ordered = sorted(moments)
    most = 0
    first = 0
    held = 0
    for moment, units in ordered:
        held += units
        while ordered[first][0] <= moment - period:
            held -= ordered[first][1]
            first += 1
        most = max(most, held)
    return most


def told_moment(delay: float) -> float:
    # Read right after the call: the moment the answer names.
    return time.monotonic() + delay


class TestSettings:
    def test_slot_attributes_and_repr(self):
        quota = Quota(10, timedelta(milliseconds=200), max_wait=timedelta(seconds=5))
        assert (quota.access_times, quota.per_period, quota.lateness) == (
            10,
            timedelta(milliseconds=200),
            LATENESS,
        )
        assert quota.slot == timedelta(milliseconds=24)
        assert quota.max_wait == timedelta(seconds=5)
        assert quota.key is None
        assert repr(quota) == (
            "Quota(10, datetime.timedelta(microseconds=200000), "
            "lateness=datetime.timedelta(microseconds=40000), "
            "max_wait=datetime.timedelta(seconds=5)); slot datetime.timedelta(microseconds=24000)"
        )

    @pytest.mark.parametrize(
        ("access_times", "per_period", "lateness", "slot_us"),
        [
            (3, timedelta(seconds=1), timedelta(0), 333_334),  # rounded up: 3 slots never < 1 s
            (0, timedelta(seconds=1), timedelta(0), 1_000_000),  # 0 means one, as for Semaphore
            (1, timedelta(microseconds=1), timedelta(0), 1),
            (1000, timedelta(days=1), 10 * MS, 86_400_010),
        ],
    )
    def test_slot_is_period_and_lateness_shared_out_rounded_up(
        self, access_times, per_period, lateness, slot_us
    ):
        assert paced_period(per_period, access_times, lateness) == timedelta(microseconds=slot_us)
        assert Quota(access_times, per_period, lateness=lateness).slot == timedelta(
            microseconds=slot_us
        )

    @pytest.mark.parametrize(
        ("access_times", "per_period"),
        [(3.0, timedelta(seconds=1)), (-1, timedelta(seconds=1)), (3, 1), (3, timedelta(0))],
    )
    def test_the_semaphore_rules_hold_with_its_own_errors(self, access_times, per_period):
        with pytest.raises(Exception) as native:
            Semaphore(access_times, per_period)
        with pytest.raises(type(native.value)) as paced:
            Quota(access_times, per_period)
        assert str(paced.value) == str(native.value)

    @pytest.mark.parametrize(
        ("arguments", "error", "words"),
        [
            ({"lateness": -MS}, ValueError, "lateness -1 day, 23:59:59.999000 is negative"),
            ({"lateness": 5}, TypeError, "lateness must be a timedelta"),
            ({"max_wait": -MS}, ValueError, "is negative"),
            ({"max_wait": 1.0}, TypeError, "max_wait must be a timedelta or None"),
            ({"key": "k"}, TypeError, "needs both redis and key"),
            ({"redis": object(), "key": "k"}, TypeError, "redis must be a redis-py client"),
        ],
    )
    def test_refused_settings(self, arguments, error, words):
        with pytest.raises(error, match=words.replace("(", r"\(")):
            Quota(2, timedelta(seconds=1), **arguments)

    @pytest.mark.parametrize(
        ("weight", "error", "words"),
        [
            (0, ValueError, "weight 0 is less than 1"),
            (4, ValueError, "weight 4 is more than the quota lets through in a period \\(3\\)"),
            (1.0, TypeError, "weight must be an int, not 'float'"),
            (True, TypeError, "weight must be an int, not 'bool'"),
        ],
    )
    def test_refused_weights_take_no_slot(self, weight, error, words):
        quota = Quota(3, timedelta(seconds=1), lateness=timedelta(0))
        with pytest.raises(error, match=words):
            quota.delay(weight)
        assert quota.delay() == 0.0


class TestWaiting:
    """Each way of waiting once, sync and async: told the slots in order, sleeping what it told."""

    def test_delay_tells_slot_after_slot_without_sleeping(self):
        quota = Quota(5, timedelta(seconds=10), lateness=timedelta(0))
        start = time.monotonic()
        told = [quota.delay() for _ in range(4)]
        assert time.monotonic() - start < 1.0
        assert told[0] == 0.0
        assert [round(b - a, 2) for a, b in itertools.pairwise(told)] == [2.0, 2.0, 2.0]

    def test_wait_and_with_sleep_what_they_tell(self):
        quota = Quota(1, 30 * MS, lateness=timedelta(0))
        start = time.monotonic()
        assert quota.wait() == 0.0
        assert quota.wait() == pytest.approx(0.03, abs=0.01)
        with quota:
            pass
        assert time.monotonic() - start >= 0.06 - 0.001

    def test_async_forms(self):
        quota = Quota(1, 30 * MS, lateness=timedelta(0))

        async def main() -> tuple[float, float, float]:
            start = time.monotonic()
            first = await quota.wait_async()
            async with quota:
                pass
            told = await quota.delay_async()
            return first, time.monotonic() - start, told

        first, elapsed, told = asyncio.run(main())
        assert first == 0.0
        assert elapsed >= 0.03 - 0.001
        assert told == pytest.approx(0.03, abs=0.01)

    def test_decorator_keeps_the_function_and_its_kind(self):
        quota = Quota(1, 20 * MS, lateness=timedelta(0))

        @quota
        def double(n: int, *, times: int = 2) -> int:
            """Doubles."""
            return n * times

        @quota
        async def triple(n: int) -> int:
            return n * 3

        assert (double.__name__, double.__doc__) == ("double", "Doubles.")
        assert str(inspect.signature(double)) == "(n: 'int', *, times: 'int' = 2) -> 'int'"
        assert inspect.iscoroutinefunction(triple) and not inspect.iscoroutinefunction(double)
        start = time.monotonic()
        assert double(2) == 4
        assert asyncio.run(triple(2)) == 6
        assert time.monotonic() - start >= 0.02 - 0.001


class TestMaxWait:
    def test_too_long_a_wait_raises_at_once_and_spends_the_slot(self):
        quota = Quota(1, timedelta(hours=1), lateness=timedelta(0), max_wait=timedelta(minutes=1))
        assert quota.wait() == 0.0
        start = time.monotonic()
        with pytest.raises(QuotaWaitTooLong) as refused:
            quota.wait()
        assert time.monotonic() - start < 1.0
        assert isinstance(refused.value, TimeoutError)
        assert refused.value.told == pytest.approx(3600, abs=1)
        assert "longer than max_wait of 60 s; the slot it told is spent" in str(refused.value)
        # The refused request's slot is gone: the next is told the one after it.
        assert quota.delay(max_wait=timedelta(hours=3)) == pytest.approx(7200, abs=1)

    def test_a_call_may_allow_more_or_less(self):
        quota = Quota(1, timedelta(seconds=10), lateness=timedelta(0), max_wait=timedelta(0))
        assert quota.delay() == 0.0
        with pytest.raises(QuotaWaitTooLong):
            quota.delay()
        with pytest.raises(QuotaWaitTooLong):
            asyncio.run(quota.wait_async(max_wait=timedelta(seconds=1)))
        assert quota.delay(max_wait=timedelta(minutes=1)) == pytest.approx(30, abs=0.5)


class TestWeights:
    """A request of weight k counts as k units going at one moment: no stretch of a period holds
    more than N units of the moments told, whatever the mix."""

    @settings(max_examples=60, deadline=None)
    @given(
        access_times=st.integers(1, 6),
        weights=st.lists(st.integers(1, 6), min_size=1, max_size=25),
    )
    def test_the_bound_holds_in_units_on_the_told_moments(self, access_times, weights):
        period = timedelta(seconds=60)
        # The lateness only keeps the microseconds between a call and the clock read after it
        # from deciding; the windows checked are of the period itself.
        quota = Quota(access_times, period, lateness=MS)
        moments = []
        for weight in weights:
            weight = min(weight, access_times)
            moments.append((told_moment(quota.delay(weight)), weight))
        assert most_in_a_window(moments, period.total_seconds()) <= access_times

    @pytest.mark.parametrize(
        ("weights", "slots"),
        [
            ([1, 1, 1], [0, 1, 2]),  # weight 1 costs one slot
            ([3, 1], [2, 5]),  # 2 empty before, then 2 after the bunch
            ([1, 3, 1], [0, 3, 6]),
            ([2, 2, 2], [1, 4, 7]),
        ],
    )
    def test_a_weight_goes_mid_way_through_its_slots(self, weights, slots):
        quota = Quota(10, timedelta(seconds=100), lateness=timedelta(0))
        told = [quota.delay(weight) for weight in weights]
        assert [round(delay / 10) for delay in told] == slots

    def test_bunches_from_threads_hold_the_bound(self):
        access_times, period = 6, timedelta(seconds=30)
        quota = Quota(access_times, period, lateness=20 * MS)
        moments: list[tuple[float, int]] = []
        lock = threading.Lock()

        def worker(weight: int) -> None:
            for _ in range(15):
                moment = told_moment(quota.delay(weight))
                with lock:
                    moments.append((moment, weight))

        threads = [threading.Thread(target=worker, args=(w,)) for w in (1, 2, 3, 6, 1, 4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert len(moments) == 90
        assert most_in_a_window(moments, period.total_seconds()) <= access_times


class TestAllOf:
    def test_goes_at_the_latest_and_pushes_the_others_slots(self):
        fast = Quota(10, timedelta(seconds=10), lateness=timedelta(0))  # a slot of 1 s
        slow = Quota(2, timedelta(seconds=10), lateness=timedelta(0))  # a slot of 5 s
        both = all_of(fast, slow)
        told = [both.delay() for _ in range(3)]
        assert [round(delay) for delay in told] == [0, 5, 10]
        # fast was told 0, 1, 2 but its requests went at 0, 5 and 10: its next slot comes one
        # slot after the last of them, not at 3.
        assert round(fast.delay()) == 11
        assert "all_of(Quota(10," in repr(both)

    @pytest.mark.parametrize(
        ("quotas", "error", "words"),
        [
            ((), ValueError, "at least one quota"),
            ((1,), TypeError, "all_of takes Quota objects, not 'int'"),
        ],
    )
    def test_refused(self, quotas, error, words):
        with pytest.raises(error, match=words):
            all_of(*quotas)

    def test_each_quota_once(self):
        quota = Quota(1, timedelta(seconds=1))
        with pytest.raises(ValueError, match="each quota once"):
            all_of(quota, quota)

    def test_each_bound_holds_with_threads_and_a_direct_user(self):
        """Threads go through all_of(a, b) while another thread uses `a` alone: each quota holds
        its bound on the moments its requests go, including the ones all_of pushed later."""
        a = Quota(4, timedelta(seconds=8), lateness=20 * MS)
        b = Quota(3, timedelta(seconds=9), lateness=20 * MS)
        both = all_of(a, b)
        through_both: list[tuple[float, int]] = []
        through_a: list[tuple[float, int]] = []
        lock = threading.Lock()

        def use(limiter: object, into: list[tuple[float, int]], weight: int) -> None:
            for _ in range(12):
                moment = told_moment(limiter.delay(weight))  # type: ignore[attr-defined]
                with lock:
                    into.append((moment, weight))

        threads = [
            threading.Thread(target=use, args=(both, through_both, 1)),
            threading.Thread(target=use, args=(both, through_both, 2)),
            threading.Thread(target=use, args=(a, through_a, 1)),
            threading.Thread(target=use, args=(a, through_a, 3)),
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert most_in_a_window(through_both + through_a, 8.0) <= 4
        assert most_in_a_window(through_both, 9.0) <= 3

    def test_async_form_holds_the_same(self):
        a = Quota(3, timedelta(seconds=6), lateness=20 * MS)
        b = Quota(2, timedelta(seconds=7), lateness=20 * MS)
        both = all_of(a, b)

        async def main() -> list[tuple[float, int]]:
            async def one(weight: int) -> tuple[float, int]:
                return told_moment(await both.delay_async(weight)), weight

            return await asyncio.gather(*(one(1 + n % 2) for n in range(12)))

        moments = asyncio.run(main())
        assert most_in_a_window(moments, 6.0) <= 3
        assert most_in_a_window(moments, 7.0) <= 2


class TestLateness:
    @pytest.mark.parametrize(
        ("late", "suggested"),
        [
            ([0.0], 0 * MS),
            ([0.0123], 0 * MS),
            ([0.0005, 0.0123], 12 * MS),
            ([0.020, 0.0005, 0.0195], 20 * MS),
            ([0.750, 0.002, 0.4], 748 * MS),
        ],
    )
    def test_suggested_is_the_spread_in_whole_milliseconds_up(self, late, suggested):
        assert suggested_lateness(late) == suggested
        recorded = Lateness()
        for seconds in late:
            recorded.record(time.monotonic() - seconds)
        # Each is recorded a little later than the moment it names, never earlier.
        pairs = zip(sorted(recorded.late), sorted(late), strict=True)
        assert all(got >= want for got, want in pairs)

    def test_counts_refusals_and_reports(self):
        lateness = Lateness()
        assert lateness.report() == "no requests recorded"
        for status in (200, 429, 200, 429, 503):
            lateness.record(time.monotonic() - 0.005, status)
        assert lateness.refused == 2
        assert lateness.report().startswith("5 requests, 2 refused (429); late after the told ")

    @pytest.mark.parametrize("kind", [[], ["--tasks"]])
    def test_the_command_measures_against_a_service(self, kind):
        with StrictService(2, timedelta(milliseconds=100), max_seconds=60) as service:
            done = subprocess.run(
                [sys.executable, "-m", "quorvanix_pacing", "--quota", "2/100", "--seconds", "1"]
                + ["--workers", "4", "--url", service.url, *kind],
                capture_output=True,
                text=True,
                timeout=60,
            )
        assert done.returncode in (0, 1), done.stderr
        first, measured, suggested = done.stdout.splitlines()
        assert first.startswith(f"4 {'tasks' if kind else 'threads'}, Quota(2, ")
        found = re.fullmatch(
            r"(\d+) requests, (\d+) refused \(429\); late after the told moment: at least "
            r"[\d.]+ ms, p99 [\d.]+ ms, at most [\d.]+ ms",
            measured,
        )
        assert found, measured
        # Only what the service saw counts: the same number of requests, the same refusals.
        assert int(found[1]) == len(service.arrivals) > 0
        assert int(found[2]) == sum(not ok for _, ok in service.arrivals)
        assert done.returncode == (1 if int(found[2]) else 0)
        assert re.fullmatch(
            r"suggested lateness: Quota\(\.\.\., lateness=timedelta\(milliseconds=\d+\)\)",
            suggested,
        )

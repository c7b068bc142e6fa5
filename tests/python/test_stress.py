"""Threads hammering semaphores at once: the go times that callers are told (the time of the call
plus its delay) never put more than max(access_times, 1) requests into one period.

How a go time is known from outside. The module reads CLOCK_BOOTTIME once per call, under the
semaphore's lock, and the go time of the request is that reading plus the delay it returns. The
test reads the same clock just before and just after the call, so the module's reading lies in
[before, after]: a thread switch between the first reading and the call (the interpreter may hand
its lock to another thread there) widens that interval but never moves the module's reading out of
it. Each request's go time therefore lies in [before + delay, after + delay], and a set of requests
certainly shares one half-open window of the period only if even the widest spread that those
intervals allow fits: max(after + delay) - min(before + delay) < period. A violation is counted
only when that holds for more than the bound, so no switch, however long, can fake one. The check
keeps its teeth because each test also asserts that sets of exactly the bound are found this way:
a limiter that let one request more through would be caught.
"""

import bisect
import math
import random
import sys
import threading
import time
from contextlib import contextmanager
from datetime import timedelta

import pytest

from quorvanix import Semaphore

# Each test starts threads of its own; copies of it run side by side (pytest-run-parallel) would
# add nothing but a fight over the process-wide switch interval.
pytestmark = pytest.mark.parallel_threads_limit(1)

THREADS = 8
CALLS_PER_THREAD = 20_000
# Clock readings near the machine's uptime and delays are doubles; their rounding stays far
# below a microsecond, and the margin is taken off the period, against a violation.
ROUNDING_MARGIN = 1e-6


def clock():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def timed_calls(pick, calls):
    """Calls `pick().calc_delay()` `calls` times; gives (what was picked, before, delay, after)
    for each call."""
    records = []
    append = records.append
    read = time.clock_gettime
    boottime = time.CLOCK_BOOTTIME
    for _ in range(calls):
        key, semaphore = pick()
        before = read(boottime)
        delay = semaphore.calc_delay()
        append((key, before, delay, read(boottime)))
    return records


@contextmanager
def frequent_thread_switches():
    """The interpreter hands its lock around every 50 microseconds instead of every 5 ms, so that
    the threads' calls interleave finely within each period."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(5e-5)
    try:
        yield
    finally:
        sys.setswitchinterval(previous)


def run_threads(work, count=THREADS):
    """Runs work(n) on `count` threads released together; gives their results in order."""
    barrier = threading.Barrier(count)
    results = [None] * count
    errors = []

    def run(n):
        try:
            barrier.wait()
            results[n] = work(n)
        except BaseException as error:  # reported below, on the test's thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(count)]
    with frequent_thread_switches():
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert not errors, errors
    return results


def certainly_busiest(records, period):
    """The largest number of requests whose go times certainly share one window of `period`
    seconds, from (before, delay, after) of each request."""
    intervals = sorted((before + delay, after + delay) for before, delay, after in records)
    earliest = [lo for lo, _ in intervals]
    busiest = 0
    for first, (start, _) in enumerate(intervals):
        end = start + period - ROUNDING_MARGIN
        stop = bisect.bisect_left(earliest, end, lo=first)
        if stop - first <= busiest:
            continue
        busiest = max(busiest, sum(1 for _, hi in intervals[first:stop] if hi < end))
    return busiest


def check_calls(records):
    for _, _, delay, _ in records:
        assert type(delay) is float
        assert delay >= 0.0


@pytest.mark.parametrize("access_times", [1, 3, 50])
def test_threads_sharing_one_semaphore_keep_to_the_rate(access_times):
    period = timedelta(milliseconds=10)
    semaphore = Semaphore(access_times, period)
    per_thread = run_threads(lambda _: timed_calls(lambda: (0, semaphore), CALLS_PER_THREAD))

    records = [record for thread_records in per_thread for record in thread_records]
    check_calls(records)
    busiest = certainly_busiest([r[1:] for r in records], period.total_seconds())
    bound = max(access_times, 1)
    assert busiest <= bound
    assert busiest == bound, "no period was seen full: the check above proved nothing"


def test_many_semaphores_used_from_many_threads_at_once():
    """Threads pick among many semaphores at random while one more thread makes, uses and drops
    semaphores of its own; every semaphore keeps to its own rate. Short periods let windows open
    as well as fill."""
    chooser = random.Random(20240611)
    settings = [
        (
            chooser.choice([0, 1, 2, 3, 7, 50]),
            timedelta(microseconds=chooser.choice([200, 1_000, 5_000])),
        )
        for _ in range(48)
    ]
    semaphores = [Semaphore(access_times, period) for access_times, period in settings]
    churn_setting = (2, timedelta(microseconds=100))

    def work(n):
        if n == THREADS:
            return churn()
        pick = random.Random(n).randrange
        return timed_calls(lambda: _pick(pick), CALLS_PER_THREAD)

    def _pick(pick):
        index = pick(len(semaphores))
        return index, semaphores[index]

    def churn():
        """Makes, uses and drops one semaphore after another, each called once more than its
        bound; gives the (before, delay, after) of each one's calls."""
        made = []
        deadline = clock() + 0.5
        while clock() < deadline or len(made) < 1_000:
            semaphore = Semaphore(*churn_setting)
            calls = timed_calls(lambda semaphore=semaphore: (None, semaphore), 3)
            made.append([record[1:] for record in calls])
        return made

    per_thread = run_threads(work, THREADS + 1)
    churned = per_thread.pop()
    records = [record for thread_records in per_thread for record in thread_records]
    check_calls(records)
    churn_bound, churn_period = churn_setting[0], churn_setting[1].total_seconds()
    for own in churned:
        # A fresh semaphore opens its first window at once, and keeps to its rate from there.
        assert own[0][1] == 0.0
        assert certainly_busiest(own, churn_period) <= churn_bound, own

    by_semaphore = {}
    for index, before, delay, after in records:
        by_semaphore.setdefault(index, []).append((before, delay, after))
    full = 0
    for index, own in by_semaphore.items():
        access_times, period = settings[index]
        bound = max(access_times, 1)
        busiest = certainly_busiest(own, period.total_seconds())
        assert busiest <= bound, f"semaphore {index}: {access_times} per {period}"
        full += busiest == bound
    opened = sum(1 for record in records if record[2] == 0.0)
    # Both kinds of request happened, and periods were seen full, or the test proved little.
    assert 0 < opened < len(records)
    assert full >= len(semaphores) // 2


@pytest.mark.parametrize("access_times", [1, 7])
def test_threads_on_one_semaphore_are_told_what_calls_one_after_another_are(access_times):
    """No window of a one-day period ends during the test, so what the calls are told depends only
    on how many came before, not on when: counted by the whole periods each is told to wait, the
    threads' answers equal those of as many calls made one after another. A count lost between
    threads shifts that histogram; a borrow wrongly seen as exclusive raises. The shared semaphore
    then answers the next call as the other one does."""
    day = timedelta(days=1)

    def periods_ahead(delay):
        return math.ceil(delay / day.total_seconds())

    def histogram(delays):
        counts = {}
        for delay in delays:
            counts[periods_ahead(delay)] = counts.get(periods_ahead(delay), 0) + 1
        return counts

    shared = Semaphore(access_times, day)
    per_thread = run_threads(lambda _: [shared.calc_delay() for _ in range(CALLS_PER_THREAD)])
    alone = Semaphore(access_times, day)
    expected = [alone.calc_delay() for _ in range(THREADS * CALLS_PER_THREAD)]

    told = [delay for delays in per_thread for delay in delays]
    assert histogram(told) == histogram(expected)
    assert periods_ahead(shared.calc_delay()) == periods_ahead(alone.calc_delay())

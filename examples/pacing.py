"""Pacing: a quota of N per P given out one slot at a time, and two small ways to wait for a slot.

`Semaphore(1, (P + L) / N)` tells each caller a moment of its own, one slot apart: a loop that
asks, sleeps and calls gets the whole quota, a long period is spread over the period instead of
being pushed to its end, and no window's worth of callers wakes at once. L is how late a send may
go out after its told moment and still not break a service that counts strictly: a request lands
too close to the one N slots before it only when it is later than that one by more than L.
"""

from __future__ import annotations

import asyncio
import contextlib
import functools
import time
from collections.abc import AsyncIterator, Callable
from datetime import timedelta
from typing import TypeVar

from quorvanix import Semaphore

# How late a send may go out and still land in its slot, as `make bench-field` found it on a
# 16-core host. With five spinning processes per core there, a sleeping thread now and then woke
# tens of milliseconds late: 40 ms refused nothing at 10 per 200 ms, and 10 or 20 ms let some
# through too early. With the host quiet, 10 ms refused nothing at 10 per 200 ms and 100 per
# second. So the default is the busy host's; QUIET_LATENESS lets more of the quota through, but
# only on a host that stays quiet. Measure your own with examples/own_lateness.py; over a network,
# add the jitter of its round trips.
LATENESS = timedelta(milliseconds=40)
QUIET_LATENESS = timedelta(milliseconds=10)


def paced_period(
    per_period: timedelta, access_times: int, lateness: timedelta = LATENESS
) -> timedelta:
    """The slot of one request, for a quota of `access_times` per `per_period`: what to give
    `Semaphore(1, ...)`. With no lateness it is exactly the quota's pace."""
    if access_times < 1:
        raise ValueError("a quota to pace lets at least one request through per period")
    return (per_period + lateness) / access_times


def paced(per_period: timedelta, access_times: int, lateness: timedelta = LATENESS) -> Semaphore:
    """A Semaphore that gives out `access_times` per `per_period`, one slot at a time."""
    return Semaphore(1, paced_period(per_period, access_times, lateness))


F = TypeVar("F", bound=Callable[..., object])


def rate_limited(quota: Semaphore) -> Callable[[F], F]:
    """A decorator: each call of the function first sleeps what `quota` tells."""

    def decorate(function: F) -> F:
        @functools.wraps(function)
        def wrapper(*args, **kwargs):
            time.sleep(quota.calc_delay())
            return function(*args, **kwargs)

        return wrapper  # type: ignore[return-value]

    return decorate


@contextlib.asynccontextmanager
async def turn(quota: Semaphore) -> AsyncIterator[None]:
    """`async with turn(quota):` awaits what `quota` tells, then runs the block."""
    await asyncio.sleep(quota.calc_delay())
    yield

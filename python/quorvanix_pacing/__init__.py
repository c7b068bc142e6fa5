"""A quota of N requests per period, given out one slot at a time: the form to use by default.

`Quota(access_times, per_period)` paces `quorvanix.Semaphore(1, (per_period + lateness) /
access_times)` underneath: each request is told a moment of its own, one slot after the one
before, so a loop, a pool of threads and a crowd of tasks all get the whole quota, and no window's
worth of callers wakes at once. `lateness` is how late a send may go out after its told moment
and still not break a service that counts strictly: the slots add it to the period, so a request
lands within one period of the one a quota's worth before it only when it is later than that one
by more than `lateness`.

Wait with `quota.wait()`, `await quota.wait_async()`, `with quota:`, `async with quota:` or
`@quota` on a function; `quota.delay()` only tells. With `redis=` and `key=`, one quota is shared
by every process and host that uses the key on that server (`quorvanix_redis` underneath).
`all_of(...)` holds several quotas at once (10 per second and 1,000 per day).
"""

from __future__ import annotations

import asyncio
import functools
import inspect
import math
import operator
import threading
import time
import weakref
from collections.abc import Callable, Sequence
from datetime import timedelta
from types import TracebackType
from typing import TYPE_CHECKING, Any, ParamSpec, SupportsIndex, TypeVar

from quorvanix import Semaphore

if TYPE_CHECKING:
    from typing import TypeAlias

    import redis as redis_sync
    import redis.asyncio as redis_asyncio

    SyncClient: TypeAlias = "redis_sync.Redis | redis_sync.RedisCluster"
    AsyncClient: TypeAlias = "redis_asyncio.Redis | redis_asyncio.RedisCluster"

__all__ = [
    "BURST_LATENESS",
    "BURST_QUIET_LATENESS",
    "LATENESS",
    "QUIET_LATENESS",
    "AllOf",
    "Quota",
    "QuotaWaitTooLong",
    "all_of",
    "paced_period",
]

# How late a paced send may go out and still land in its slot, as `make bench-field` and the
# demo's runs found it on a 16-core host: with five spinning processes per core, a sleeping thread
# now and then woke tens of milliseconds late, and 40 ms refused nothing at 10 per 200 ms where 10
# or 20 ms let some through too early; with the host quiet, 10 ms refused nothing at 10 per 200 ms
# and at 100 per second. So the default is the busy host's; QUIET_LATENESS gives more of the quota,
# but only on a host that stays quiet. `python -m quorvanix_pacing` measures your own host.
LATENESS = timedelta(milliseconds=40)
QUIET_LATENESS = timedelta(milliseconds=10)

# The same allowance for the burst-shaped form, `Semaphore(N, P + margin)`, whose window's worth of
# callers wakes together: one of them waits behind the others for a CPU, so on a 2-core host kept
# busy (a load of about 10) 50 ms let a run be refused and 100 ms refused nothing, and on a quiet
# one 20 ms held. The time the window's worth takes to go out one after another comes on top.
BURST_LATENESS = timedelta(milliseconds=100)
BURST_QUIET_LATENESS = timedelta(milliseconds=20)

_MICROSECOND = timedelta(microseconds=1)

P = ParamSpec("P")
R = TypeVar("R")


class QuotaWaitTooLong(TimeoutError):
    """The quota told a wait longer than `max_wait`. Raised at once, without sleeping; the slot
    the quota told was taken all the same, so the quota counts it as spent."""

    def __init__(self, told: float, max_wait: timedelta) -> None:
        super().__init__(
            f"the quota told a wait of {told:.6f} s, longer than max_wait of "
            f"{max_wait.total_seconds():g} s; the slot it told is spent"
        )
        self.told = told
        self.max_wait = max_wait


def paced_period(
    per_period: timedelta, access_times: SupportsIndex, lateness: timedelta = LATENESS
) -> timedelta:
    """The slot of one request, for a quota of `access_times` per `per_period`: the period to give
    `Semaphore(1, ...)`. Rounded up to the microsecond, so that `access_times` slots never add up
    to less than the period; with no lateness it is the quota's own pace.

    `access_times` 0 means one per period, as it does for `Semaphore`. The arguments are checked as
    `Semaphore` checks them; a negative `lateness` is a ValueError.
    """
    Semaphore(access_times, per_period)
    if not isinstance(lateness, timedelta):  # pyright: ignore[reportUnnecessaryIsInstance]
        raise TypeError(f"lateness must be a timedelta, not {type(lateness).__name__!r}")
    if lateness < timedelta(0):
        raise ValueError(f"lateness {lateness} is negative")
    count = max(operator.index(access_times), 1)
    whole = (per_period + lateness) // _MICROSECOND
    return timedelta(microseconds=-(-whole // count))


def _weight(weight: SupportsIndex, access_times: int) -> int:
    if isinstance(weight, bool) or not hasattr(weight, "__index__"):
        raise TypeError(f"weight must be an int, not {type(weight).__name__!r}")
    value = operator.index(weight)
    if value < 1:
        raise ValueError(f"weight {value} is less than 1")
    if value > max(access_times, 1):
        raise ValueError(
            f"weight {value} is more than the quota lets through in a period "
            f"({max(access_times, 1)}): such a request could never go"
        )
    return value


def _slots_for(weight: int) -> tuple[int, int]:
    """The slots a request of `weight` takes, and which of them it goes at.

    It takes 2k - 1 consecutive slots and goes at the k-th: k - 1 empty before it and k - 1 after.
    Two neighbours of weights k and k' then go at least k + k' - 1 slots apart, so any run of
    requests that holds more than N units between its first and last spans at least N slots,
    (per_period + lateness) or more. Going at the first or the last of k slots would put the bunch
    within one period of N - 1 other units, N + k - 1 in all. Two neighbours that together make
    N + 1 need k + k' - 1 slots between them, so no rule that knows only the slots does better.
    """
    return 2 * weight - 1, weight - 1


def _max_wait(value: timedelta | None) -> timedelta | None:
    if value is None:
        return None
    if not isinstance(value, timedelta):  # pyright: ignore[reportUnnecessaryIsInstance]
        raise TypeError(f"max_wait must be a timedelta or None, not {type(value).__name__!r}")
    if value < timedelta(0):
        raise ValueError(f"max_wait {value} is negative")
    return value


class _LoopLocks:
    """An asyncio.Lock for each running event loop: one lock cannot serve two loops."""

    def __init__(self) -> None:
        self._locks: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, asyncio.Lock] = (
            weakref.WeakKeyDictionary()
        )
        self._guard = threading.Lock()

    def get(self) -> asyncio.Lock:
        loop = asyncio.get_running_loop()
        with self._guard:
            lock = self._locks.get(loop)
            if lock is None:
                lock = self._locks[loop] = asyncio.Lock()
            return lock


class _Counter:
    """Where a quota's slots are counted, with the locks that make a request's slots one step:
    the calls of one process in order, and over Redis one script call for all of a request's."""

    is_async = False

    def __init__(self, access_times: int, slot: timedelta, name: str) -> None:
        self.access_times = access_times
        self.slot = slot
        self.seconds = slot.total_seconds()
        self.name = name
        self.lock = threading.Lock()
        self.loop_locks = _LoopLocks()

    def check_weight(self, weight: SupportsIndex) -> int:
        return _weight(weight, self.access_times)

    def require_sync(self) -> None:
        if self.is_async:
            raise TypeError(
                f"{self.name} counts through an asyncio Redis client: use await "
                "wait_async() or delay_async(), async with, or a coroutine function under the "
                "decorator"
            )

    def require_async(self) -> None:
        pass

    def take(self, slots: int, go: int) -> float:
        raise NotImplementedError


class _Local(_Counter):
    """The quota in this process: the native semaphore, its calls made under the lock."""

    def __init__(self, access_times: int, slot: timedelta, name: str) -> None:
        super().__init__(access_times, slot, name)
        self._semaphore = Semaphore(1, slot)

    def take(self, slots: int, go: int) -> float:
        calc_delay = self._semaphore.calc_delay
        told = 0.0
        for index in range(slots):
            delay = calc_delay()
            if index == go:
                told = delay
        return told


class _Shared(_Counter):
    """The quota on a Redis server: a request's slots are one script call, so no other caller's
    slot comes between them."""

    def __init__(
        self, access_times: int, slot: timedelta, name: str, client: Any, key: str | bytes
    ) -> None:
        super().__init__(access_times, slot, name)
        try:
            import redis.asyncio

            import quorvanix_redis
        except ImportError as missing:  # pragma: no cover - depends on the environment
            raise ImportError(
                "a Quota shared through Redis needs redis-py: pip install 'quorvanix[redis]'"
            ) from missing
        asynchronous = (redis.asyncio.Redis, redis.asyncio.RedisCluster)
        synchronous = (redis.Redis, redis.RedisCluster)
        if isinstance(client, asynchronous):
            self.is_async = True
            self._semaphore: Any = quorvanix_redis.AsyncRedisSemaphore(client, key, 1, slot)
        elif isinstance(client, synchronous):
            self.is_async = False
            self._semaphore = quorvanix_redis.RedisSemaphore(client, key, 1, slot)
        else:
            raise TypeError(
                "redis must be a redis-py client (redis.Redis, redis.RedisCluster or their "
                f"redis.asyncio forms), not {type(client).__name__!r}"
            )

    def require_async(self) -> None:
        if not self.is_async:
            raise TypeError(
                f"{self.name} counts through a blocking Redis client, which would stall the "
                "event loop: use wait() or delay() from a thread, or a redis.asyncio client"
            )

    def take(self, slots: int, go: int) -> float:
        if slots == 1:
            return float(self._semaphore.calc_delay())
        return float(self._semaphore.calc_delays(slots)[go])

    async def take_async(self, slots: int, go: int) -> float:
        if slots == 1:
            return float(await self._semaphore.calc_delay())
        return float((await self._semaphore.calc_delays(slots))[go])


class _Waits:
    """The ways of waiting, on top of `_told` and `_told_async`."""

    _max_wait: timedelta | None

    def _told(self, weight: int) -> float:
        raise NotImplementedError

    async def _told_async(self, weight: int) -> float:
        raise NotImplementedError

    def _limited(self, told: float, max_wait: timedelta | None) -> float:
        limit = self._max_wait if max_wait is None else _max_wait(max_wait)
        if limit is not None and told > limit.total_seconds():
            raise QuotaWaitTooLong(told, limit)
        return told

    def delay(self, weight: SupportsIndex = 1, *, max_wait: timedelta | None = None) -> float:
        """Takes the next slot for a request that counts as `weight` and tells the seconds to
        wait before sending it, 0.0 to send at once; it does not sleep. Like `calc_delay()`, every
        answer counts: send the request when told.

        Raises:
            QuotaWaitTooLong: the wait told is longer than `max_wait` (this call's, else the
                quota's); the slot is spent.
            TypeError: the quota counts through an asyncio Redis client: use `delay_async()`.
        """
        return self._limited(self._told(self._check_weight(weight)), max_wait)

    async def delay_async(
        self, weight: SupportsIndex = 1, *, max_wait: timedelta | None = None
    ) -> float:
        """`delay()` for asyncio code: the same answer, and over an asyncio Redis client the round
        trip is awaited."""
        return self._limited(await self._told_async(self._check_weight(weight)), max_wait)

    def wait(self, weight: SupportsIndex = 1, *, max_wait: timedelta | None = None) -> float:
        """Sleeps the seconds `delay()` tells, then returns them: send the request next."""
        told = self.delay(weight, max_wait=max_wait)
        if told > 0:
            time.sleep(told)
        return told

    async def wait_async(
        self, weight: SupportsIndex = 1, *, max_wait: timedelta | None = None
    ) -> float:
        """Awaits the seconds `delay_async()` tells, then returns them: send the request next."""
        told = await self.delay_async(weight, max_wait=max_wait)
        if told > 0:
            await asyncio.sleep(told)
        return told

    def _check_weight(self, weight: SupportsIndex) -> int:
        raise NotImplementedError

    def __enter__(self) -> None:
        self.wait()

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        return None

    async def __aenter__(self) -> None:
        await self.wait_async()

    async def __aexit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        return None

    def __call__(self, function: Callable[P, R]) -> Callable[P, R]:
        """As a decorator: every call of `function` first waits its slot (a coroutine function
        awaits it), and its signature is kept."""
        if inspect.iscoroutinefunction(function):

            @functools.wraps(function)
            async def awaiting(*args: P.args, **kwargs: P.kwargs) -> Any:
                await self.wait_async()
                return await function(*args, **kwargs)

            return awaiting  # type: ignore[return-value]  # pyright: ignore[reportReturnType]

        @functools.wraps(function)
        def waiting(*args: P.args, **kwargs: P.kwargs) -> R:
            self.wait()
            return function(*args, **kwargs)

        return waiting


class Quota(_Waits):
    """`access_times` requests per `per_period`, given out one slot at a time.

    Args:
        access_times: requests allowed per period (0, as for `Semaphore`, means one).
        per_period: the period, a `datetime.timedelta` greater than zero.
        lateness: how late a send may go out after its told moment and still not break a service
            that counts strictly; the slot is `(per_period + lateness) / access_times`.
        max_wait: the longest wait any call accepts; a longer one raises `QuotaWaitTooLong` at
            once instead of sleeping. Each call may give its own.
        redis: a redis-py client (sync or asyncio, plain or cluster): the quota is then kept on
            that server under `key`, one quota for every process that uses the key there.
        key: the key of a shared quota; required with `redis`, refused without it.

    The arguments are checked as `Semaphore(access_times, per_period)` checks them.
    """

    def __init__(
        self,
        access_times: SupportsIndex,
        per_period: timedelta,
        *,
        lateness: timedelta = LATENESS,
        max_wait: timedelta | None = None,
        redis: SyncClient | AsyncClient | None = None,
        key: str | bytes | None = None,
    ) -> None:
        slot = paced_period(per_period, access_times, lateness)
        if (redis is None) != (key is None):
            raise TypeError("a shared Quota needs both redis and key; a local one neither")
        self._access_times = operator.index(access_times)
        self._per_period = per_period
        self._lateness = lateness
        self._slot = slot
        self._max_wait = _max_wait(max_wait)
        self._key = key
        name = "this Quota" if key is None else f"the Quota of key {key!r}"
        self._counter: _Local | _Shared = (
            _Local(self._access_times, slot, name)
            if redis is None or key is None
            else _Shared(self._access_times, slot, name, redis, key)
        )

    @property
    def access_times(self) -> int:
        """Requests allowed per period, as given."""
        return self._access_times

    @property
    def per_period(self) -> timedelta:
        return self._per_period

    @property
    def lateness(self) -> timedelta:
        return self._lateness

    @property
    def slot(self) -> timedelta:
        """The time one request of weight 1 takes of the quota: `(per_period + lateness) /
        access_times`, rounded up to the microsecond."""
        return self._slot

    @property
    def max_wait(self) -> timedelta | None:
        return self._max_wait

    @property
    def key(self) -> str | bytes | None:
        """The Redis key of a shared quota; None for a local one."""
        return self._key

    def __repr__(self) -> str:
        shared = f", key={self._key!r}" if self._key is not None else ""
        wait = f", max_wait={self._max_wait!r}" if self._max_wait is not None else ""
        return (
            f"Quota({self._access_times}, {self._per_period!r}, lateness={self._lateness!r}"
            f"{wait}{shared}); slot {self._slot!r}"
        )

    def _check_weight(self, weight: SupportsIndex) -> int:
        return self._counter.check_weight(weight)

    def _told(self, weight: int) -> float:
        counter = self._counter
        counter.require_sync()
        slots, go = _slots_for(weight)
        with counter.lock:
            return counter.take(slots, go)

    async def _told_async(self, weight: int) -> float:
        counter = self._counter
        slots, go = _slots_for(weight)
        if isinstance(counter, _Local):
            # Nothing is awaited while the lock is held, so a thread lock serves tasks too.
            with counter.lock:
                return counter.take(slots, go)
        counter.require_async()
        async with counter.loop_locks.get():
            return await counter.take_async(slots, go)


class AllOf(_Waits):
    """Several quotas held at once: made by `all_of`, with the same ways of waiting as `Quota`."""

    def __init__(self, quotas: Sequence[Quota], max_wait: timedelta | None) -> None:
        if not quotas:
            raise ValueError("all_of needs at least one quota")
        for quota in quotas:
            if not isinstance(quota, Quota):  # pyright: ignore[reportUnnecessaryIsInstance]
                raise TypeError(f"all_of takes Quota objects, not {type(quota).__name__!r}")
        if len({id(quota) for quota in quotas}) != len(quotas):
            raise ValueError("all_of takes each quota once")
        self._quotas = tuple(quotas)
        # One order for every all_of in the process, so that two of them sharing quotas never
        # each hold a lock the other waits for.
        self._counters = sorted(
            (quota._counter for quota in quotas),  # pyright: ignore[reportPrivateUsage]
            key=id,
        )
        self._max_wait = _max_wait(max_wait)

    @property
    def quotas(self) -> tuple[Quota, ...]:
        return self._quotas

    @property
    def max_wait(self) -> timedelta | None:
        return self._max_wait

    def __repr__(self) -> str:
        inner = ", ".join(repr(quota) for quota in self._quotas)
        wait = f", max_wait={self._max_wait!r}" if self._max_wait is not None else ""
        return f"all_of({inner}{wait})"

    def _check_weight(self, weight: SupportsIndex) -> int:
        checked = 1
        for counter in self._counters:
            checked = counter.check_weight(weight)
        return checked

    def _told(self, weight: int) -> float:
        slots, go = _slots_for(weight)
        counters = self._counters
        for counter in counters:
            counter.require_sync()
        for counter in counters:
            counter.lock.acquire()
        try:
            started = time.monotonic()
            answers: list[_Answer] = []
            for counter in counters:
                told = counter.take(slots, go)
                answers.append((told, time.monotonic()))
            go_at, extras = _plan(counters, answers, started)
            for counter, extra in zip(counters, extras, strict=True):
                if extra:
                    counter.take(extra, 0)
        finally:
            for counter in reversed(counters):
                counter.lock.release()
        return max(0.0, go_at - time.monotonic())

    async def _told_async(self, weight: int) -> float:
        slots, go = _slots_for(weight)
        shared: list[_Shared] = []
        local: list[_Local] = []
        for counter in self._counters:
            if isinstance(counter, _Local):
                local.append(counter)
            else:
                counter.require_async()
                shared.append(counter)
        locks = [counter.loop_locks.get() for counter in shared]
        for lock in locks:
            await lock.acquire()
        try:
            started = time.monotonic()
            answers: list[_Answer] = []
            for counter in shared:
                told = await counter.take_async(slots, go)
                answers.append((told, time.monotonic()))
            # The local quotas are asked and pushed with no await between, under their locks, so
            # that threads using them too see the request as one step.
            for counter in local:
                counter.lock.acquire()
            try:
                for counter in local:
                    answers.append((counter.take(slots, go), time.monotonic()))
                go_at, extras = _plan([*shared, *local], answers, started)
                for counter, extra in zip(local, extras[len(shared) :], strict=True):
                    if extra:
                        counter.take(extra, 0)
            finally:
                for counter in reversed(local):
                    counter.lock.release()
            for counter, extra in zip(shared, extras[: len(shared)], strict=True):
                if extra:
                    await counter.take_async(extra, 0)
        finally:
            for lock in reversed(locks):
                lock.release()
        return max(0.0, go_at - time.monotonic())


# What one of all_of's quotas told: the seconds, and the clock just after its answer came, when
# the quota had counted the call already. Their sum is at or after the moment the quota means.
_Answer = tuple[float, float]


def _plan(
    counters: Sequence[_Counter], answers: Sequence[_Answer], started: float
) -> tuple[float, list[int]]:
    """When the request goes, and how many more slots each quota takes for it.

    It goes at the latest moment told; each moment is placed at or after the one its quota means,
    so that is never early. A quota told an earlier moment would give its next slot too soon after
    the moment the request really goes, so it takes the slots up to there as well: its next caller
    then comes at least the request's own share of slots after the go.

    Each moment is known only to within the time the asking took, since `started`, and two idle
    quotas that both told 0 opened their slots microseconds apart: a push within that, or within a
    thousandth of the quota's slot, takes no slot, so that a whole slot is not spent for a few
    microseconds. The next slot may then come that much early against the go, which the lateness
    covers; locally that is microseconds, over Redis a round trip or so.
    """
    moments = [told + arrived for told, arrived in answers]
    go_at = max(moments)
    error = max(arrived for _, arrived in answers) - started
    extras = [
        max(0, math.ceil((go_at - moment - max(error, counter.seconds / 1000)) / counter.seconds))
        for counter, moment in zip(counters, moments, strict=True)
    ]
    return go_at, extras


def all_of(*quotas: Quota, max_wait: timedelta | None = None) -> AllOf:
    """Several quotas at once, such as 10 per second and 1,000 per day: each request goes at the
    latest moment its quotas tell, and each quota's bound holds on the moments requests go.

    The quotas are asked in one order under their locks, and a quota told an earlier moment than
    the request goes at takes the slots up to it, so that its next caller, through this `all_of`
    or directly, comes a slot after the request really went. `max_wait` and `weight` work as for
    one `Quota`.
    """
    return AllOf(quotas, max_wait)

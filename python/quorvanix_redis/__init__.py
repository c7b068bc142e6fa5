"""One quota shared by processes and hosts, counted by a Redis server.

`RedisSemaphore(client, key, access_times, per_period)` answers `calc_delay()` with what one
`quorvanix.Semaphore(access_times, per_period)` would tell the same calls made one after another,
whichever process or host makes them, and `calc_delays(k)` with the k answers of k such calls: the
state of the quota is one string under `key`, and each call, or each batch of the calls that
threads or tasks make at once, is one Lua script run atomically on the server, on the server's
clock. `AsyncRedisSemaphore` is the same for redis-py's asyncio clients. A call that gets no delay
from the server raises `SharedQuotaError`; it never makes one up.
"""

from __future__ import annotations

import asyncio
import hashlib
import inspect
import operator
import os
import sys
import threading
import warnings
import weakref
from datetime import timedelta
from importlib.resources import files
from typing import TYPE_CHECKING, Any, SupportsIndex, TypeVar, cast

try:
    from redis.exceptions import ConnectionError as RedisConnectionError
    from redis.exceptions import NoScriptError, RedisError, ResponseError
    from redis.exceptions import TimeoutError as RedisTimeoutError
except ImportError as missing:  # pragma: no cover - depends on the environment
    raise ImportError(
        "quorvanix_redis needs redis-py 5 or newer: pip install 'quorvanix[redis]'"
    ) from missing

from quorvanix import Semaphore

if TYPE_CHECKING:
    from collections.abc import Awaitable, Callable
    from typing import TypeAlias

    import redis
    import redis.asyncio

    SyncClient: TypeAlias = "redis.Redis | redis.RedisCluster"
    AsyncClient: TypeAlias = "redis.asyncio.Redis | redis.asyncio.RedisCluster"

__all__ = [
    "MAX_ACCESS_TIMES",
    "MAX_PERIOD",
    "AsyncRedisSemaphore",
    "RedisSemaphore",
    "SettingsConflictError",
    "SharedQuotaError",
]

#: The Lua script that every call runs, by its digest; a server that lacks it is sent it once.
SCRIPT = files(__name__).joinpath("rate_window.lua").read_text(encoding="utf-8")
_DIGEST = hashlib.sha1(SCRIPT.encode("utf-8")).hexdigest()

_EXACT = 2**53  # the integers a Lua number (a double) holds exactly
_MICROSECOND = timedelta(microseconds=1)

#: The largest access_times a shared quota takes: the script counts hits in doubles.
MAX_ACCESS_TIMES = _EXACT
#: The longest per_period a shared quota takes. Deadlines are microseconds of the server's clock in
#: doubles, exact up to 2^53 µs (year 2255); half of that is left for the clock's own reading, which
#: stays below 2^52 µs until the year 2112.
MAX_PERIOD = timedelta(microseconds=2**52)


class SharedQuotaError(RuntimeError):
    """A call got no delay: the server was unreachable, timed out, refused the call or holds a
    damaged state under the key, or the client failed before it asked.

    The exception that stopped it is the `__cause__`. No delay was told: the caller has not been
    let through, and should not go ahead as if it had.
    """


class SettingsConflictError(SharedQuotaError):
    """The quota's key holds the state of a quota with other settings."""


def _seconds(microseconds: int) -> float:
    # The same float the native core gives for that span: whole seconds plus nanoseconds / 1e9.
    whole, rest = divmod(microseconds, 1_000_000)
    return whole + rest * 1000 / 1e9


def _period_text(period_us: int) -> str:
    return f"{timedelta(microseconds=period_us)} ({period_us} µs)"


# The semaphores whose locks and calls in flight a forked child must forget.
_forgotten_at_fork: weakref.WeakSet[_Quota] = weakref.WeakSet()


def _forget_at_fork() -> None:
    for semaphore in list(_forgotten_at_fork):
        semaphore._after_fork()  # pyright: ignore[reportPrivateUsage]


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_at_fork)


class _Quota:
    """What both semaphores share: the checked settings, the script's arguments, the errors."""

    __slots__ = (
        "_access_times",
        "_asked",
        "_command",
        "_floor_lock",
        "_floor_us",
        "_key",
        "_period_us",
        "__weakref__",
    )

    def __init__(
        self, key: str | bytes, access_times: SupportsIndex, per_period: timedelta
    ) -> None:
        # The native constructor is the one home of the argument rules: it raises exactly what
        # Semaphore(access_times, per_period) raises, and nothing else is let through.
        Semaphore(access_times, per_period)
        count = operator.index(access_times)
        period_us = per_period // _MICROSECOND
        if count > MAX_ACCESS_TIMES:
            raise ValueError(
                f"access_times {count} is above 2**53, which a shared quota cannot count exactly"
            )
        if period_us > MAX_PERIOD // _MICROSECOND:
            raise ValueError(
                f"per_period {per_period} is longer than {MAX_PERIOD}, past which a shared "
                "quota's deadlines on the server's clock cannot be counted exactly"
            )
        self._key = key
        self._access_times = count
        self._period_us = period_us
        # The script's call but for its floor, sent through the client's own execute_command:
        # a Script object's call costs several microseconds more and adds nothing here. 0 and 1
        # both mean one per period and count alike, so they are stored alike.
        self._command: tuple[Any, ...] = (
            "EVALSHA",
            _DIGEST,
            1,
            key,
            str(max(count, 1)).encode(),
            str(period_us).encode(),
        )
        # The latest moment this semaphore was told for the key, sent with every call: the script
        # takes a window found ending before it (or none at all) as lost, and ends it there.
        self._floor_us = 0
        self._floor_lock = threading.Lock()
        _forgotten_at_fork.add(self)
        self._asked = False  # whether the client's server was asked if it may evict the key

    @property
    def key(self) -> str | bytes:
        return self._key

    @property
    def access_times(self) -> int:
        return self._access_times

    @property
    def per_period(self) -> timedelta:
        return timedelta(microseconds=self._period_us)

    def _command_at(self, calls: int, now_us: int | None) -> tuple[Any, ...]:
        command = (*self._command, str(self._floor_us), str(calls))
        return command if now_us is None else (*command, str(now_us))

    def _need_to_ask(self, client: object) -> bool:
        # A cluster's nodes each have their own settings: only a single server is asked.
        if client in _asked_about_eviction or not hasattr(client, "connection_pool"):
            self._asked = True
        return not self._asked

    def _heard_about_eviction(self, client: object, config: Any) -> None:
        self._asked = True
        if client in _asked_about_eviction:
            return
        _asked_about_eviction.add(client)
        message = _eviction_warning(self._key, config)
        if message is not None:
            warnings.warn(message, RuntimeWarning, stacklevel=5)

    def _told(self, answer: Any, calls: int) -> list[float]:
        # k calls are answered "seconds microseconds latest delay1 ... delayk": the server's
        # moment, the moment told to the last call, then each call's delay.
        if calls == 1:
            return [self._told_one(answer)]
        _not_text(answer)
        latest, *delays = map(int, answer.split()[2:])
        self._raise_floor(latest)
        return [_seconds(delay) for delay in delays]

    def _told_one(self, answer: Any) -> float:
        # One call is answered "seconds microseconds", then the moment it was told, if not now.
        try:
            fields = answer.split()
            now = int(fields[0]) * 1_000_000 + int(fields[1])
        except (AttributeError, TypeError):
            _not_text(answer)
            raise
        latest = now if len(fields) == 2 else int(fields[2])
        if latest > self._floor_us:
            self._raise_floor(latest)
        return _seconds(latest - now)

    def _after_fork(self) -> None:
        self._floor_lock = threading.Lock()

    def _raise_floor(self, latest: int) -> None:
        with self._floor_lock:  # two threads' answers may come back in either order
            if latest > self._floor_us:
                self._floor_us = latest

    def _failure(self, error: BaseException) -> SharedQuotaError:
        key = self._key
        if isinstance(error, ResponseError):
            text = str(error)
            words = text.split(" ")
            if words[0] == "SETTINGS" and len(words) == 3 and words[2].isdigit():
                return SettingsConflictError(
                    f"quota key {key!r} holds access_times {words[1]} per "
                    f"{_period_text(int(words[2]))}, but this caller asks for access_times "
                    f"{self._access_times} per {_period_text(self._period_us)}"
                )
            if words[0] == "STATE":
                return SharedQuotaError(
                    f"quota key {key!r} holds a damaged state, refused: {text[6:]}; delete "
                    "the key to start the quota afresh"
                )
            return SharedQuotaError(f"quota key {key!r}: the server refused the call: {text}")
        if _pool_exhausted(error):
            return SharedQuotaError(
                f"quota key {key!r}: the client's connection pool is exhausted, so nothing was "
                f"sent ({type(error).__name__}: {error}); give it more connections or a "
                "BlockingConnectionPool"
            )
        if isinstance(error, (RedisConnectionError, RedisTimeoutError)):
            return SharedQuotaError(
                f"quota key {key!r}: no answer from the server ({type(error).__name__}: {error})"
            )
        return SharedQuotaError(
            f"quota key {key!r}: the client failed before an answer was read "
            f"({type(error).__name__}: {error})"
        )


def _not_text(answer: Any) -> None:
    if not isinstance(answer, (bytes, str)):
        if inspect.iscoroutine(answer):
            answer.close()  # never to be awaited: it would run the script once more
        raise TypeError(f"the client answered {type(answer).__name__}, not the script's text")


def _pool_exhausted(error: BaseException) -> bool:
    # A full ConnectionPool raises MaxConnectionsError (before redis-py 5.1, a ConnectionError of
    # that text); a BlockingConnectionPool that waited its timeout in vain, the second text.
    return isinstance(error, RedisError) and (
        type(error).__name__ == "MaxConnectionsError"
        or str(error) in ("Too many connections", "No connection available.")
    )


# The clients whose server has been asked whether it may evict a key: each warns once at most.
_asked_about_eviction: weakref.WeakSet[object] = weakref.WeakSet()


def _eviction_warning(key: str | bytes, config: Any) -> str | None:
    """The warning for a server whose settings (CONFIG GET maxmemory*) let it evict the key."""
    if not isinstance(config, dict):
        return None
    settings = {
        (k.decode() if isinstance(k, bytes) else str(k)): (
            v.decode() if isinstance(v, bytes) else str(v)
        )
        for k, v in cast("dict[object, object]", config).items()
    }
    policy, limit = settings.get("maxmemory-policy"), settings.get("maxmemory", "0")
    # Every quota key has an expiry, so any policy but noeviction may pick it.
    if policy is None or policy == "noeviction" or limit == "0":
        return None
    return (
        f"quota key {key!r}: the server may evict it (maxmemory {limit}, maxmemory-policy "
        f"{policy}); an evicted quota starts afresh, and only callers that were told moments "
        "keep theirs. Give quotas a server with maxmemory-policy noeviction"
    )


def _check_kind(client: object, *, asynchronous: bool) -> None:
    # Caught here rather than at the first call: a sync client's call made inside a coroutine
    # would have counted on the server before the mistake showed.
    execute = getattr(client, "execute_command", None)
    if execute is None or inspect.iscoroutinefunction(execute) != asynchronous:
        name, wanted, other = (
            (
                "AsyncRedisSemaphore",
                "redis.asyncio.Redis or redis.asyncio.RedisCluster",
                "RedisSemaphore",
            )
            if asynchronous
            else ("RedisSemaphore", "redis.Redis or redis.RedisCluster", "AsyncRedisSemaphore")
        )
        raise TypeError(
            f"{name} takes a {wanted}, not {type(client).__module__}.{type(client).__qualname__}"
            + (f": for that client use {other}" if execute is not None else "")
        )


def _longest_call(client: object) -> float:
    """The longest a call through a sync client can take, from its own settings: each attempt
    may wait for a free connection, to connect and for the answer, and retries add their backoff.
    Raises ValueError for a client that could wait for ever."""
    pool: Any = getattr(client, "connection_pool", None)
    kwargs: dict[str, Any]
    if pool is not None:
        kwargs = pool.connection_kwargs
        retry = kwargs.get("retry")
    else:  # a RedisCluster keeps the settings of its nodes' connections apart
        cluster: Any = client
        kwargs = cluster.nodes_manager.connection_kwargs
        retry = getattr(client, "retry", None)
    answer: float | None = kwargs.get("socket_timeout")
    if answer is None:
        raise ValueError(
            "the client has no socket_timeout, so a call to a server that stalls would wait "
            "for ever: give the client socket_timeout (and socket_connect_timeout), for "
            "example redis.Redis(..., socket_timeout=1.0)"
        )
    connect: float = kwargs.get("socket_connect_timeout") or answer
    waiting = 0.0
    if pool is not None and hasattr(pool, "queue_class"):  # a BlockingConnectionPool
        if pool.timeout is None:
            raise ValueError(
                "the client's BlockingConnectionPool has timeout=None, so a call that finds "
                "every connection busy would wait for ever: give the pool a timeout"
            )
        waiting = float(pool.timeout)
    retries = max(int(getattr(retry, "_retries", 0)), 0) if retry is not None else 0
    backoff = getattr(retry, "_backoff", None)
    pause = getattr(backoff, "_cap", getattr(backoff, "_backoff", 0.0)) if backoff else 0.0
    return (waiting + float(connect) + float(answer)) * (retries + 1) + float(pause) * retries


_T = TypeVar("_T")

if sys.version_info >= (3, 11):

    async def _within(awaitable: Awaitable[_T], seconds: float) -> _T:
        async with asyncio.timeout(seconds):
            return await awaitable

else:  # pragma: no cover - exercised by the 3.10 rows

    async def _within(awaitable: Awaitable[_T], seconds: float) -> _T:
        # asyncio.timeout's way on 3.10 (wait_for would cost a task per call): a timer that
        # cancels this task, told apart from a cancellation from outside by its flag. One that
        # lands with the client's own read timeout is taken for that timeout and retried by the
        # client, so the timer cancels again every millisecond until the call is out.
        task = asyncio.current_task()
        assert task is not None
        loop = asyncio.get_running_loop()
        expired = False
        timer: asyncio.TimerHandle

        def expire() -> None:
            nonlocal expired, timer
            expired = True
            task.cancel()
            timer = loop.call_later(0.001, expire)

        timer = loop.call_later(seconds, expire)
        try:
            return await awaitable
        except asyncio.CancelledError:
            if expired:
                raise asyncio.TimeoutError from None
            raise
        finally:
            timer.cancel()


def _calls(k: SupportsIndex) -> int:
    calls = operator.index(k)
    if calls < 1:
        raise ValueError(f"k must be at least 1, not {calls}")
    return calls


class RedisSemaphore(_Quota):
    """`access_times` per `per_period`, shared by every caller that uses `key` on this server.

    `client` is a `redis.Redis` or a `redis.RedisCluster`; `key` is used as given (a hash tag
    places it in a cluster's slot). The arguments are checked as `quorvanix.Semaphore` checks
    them, and `access_times` above `MAX_ACCESS_TIMES` or `per_period` above `MAX_PERIOD` raise
    ValueError. So does a client without a `socket_timeout`, whose calls could wait for ever: a
    script call ends within `timeout` seconds, which the client's own settings make.

    Threads that call `calc_delay()` while another thread's call is in flight go together as one
    script call once it is back, each told its own answer in the order they joined: the answers
    of k calls one after another on one server moment. Such a call may first wait for the one in
    flight, so it ends within twice `timeout`. `gather=False` sends each call alone.
    """

    __slots__ = ("_busy", "_client", "_execute", "_gather", "_gathering", "_next", "_timeout")

    def __init__(
        self,
        client: SyncClient,
        key: str | bytes,
        access_times: SupportsIndex,
        per_period: timedelta,
        *,
        gather: bool = True,
    ) -> None:
        super().__init__(key, access_times, per_period)
        _check_kind(client, asynchronous=False)
        self._timeout = _longest_call(client)
        self._client = client
        self._execute: Callable[..., Any] = client.execute_command
        self._gather = bool(gather)
        # Under _gathering: whether a call is in flight, and the callers waiting for it to come
        # back. While _busy, some thread's call is out and that thread will pass the turn on.
        self._gathering = threading.Lock()
        self._busy = False
        self._next: _Batch | None = None

    def _after_fork(self) -> None:
        # A child starts with one thread: a call another thread had in flight, a lock it held,
        # never come back in the child.
        super()._after_fork()
        self._gathering = threading.Lock()
        self._busy = False
        self._next = None

    @property
    def timeout(self) -> float:
        """The longest a call takes, in seconds: the client's timeouts for each attempt (a free
        connection, the connection, the answer) times its attempts, and the backoff between."""
        return self._timeout

    def calc_delay(self) -> float:
        """Seconds to wait before the next access, 0.0 to go at once: one round trip.

        Raises SharedQuotaError (SettingsConflictError when the key holds other settings) when
        no delay could be had from the server; when gathered, every caller of the failed batch
        gets its own exception, and none of the batch's calls counted.
        """
        if not self._gather:
            return self._calc_delay_alone()
        with self._gathering:
            if self._busy:
                batch = self._next
                if batch is None:
                    batch = self._next = _Batch()
                place = batch.callers
                batch.callers += 1
            else:
                self._busy = True
                batch = None
        if batch is None:
            try:
                return self._calc_delay_alone()
            finally:
                self._pass_on()
        if place == 0:
            self._lead(batch)
        else:
            batch.done.wait()
        if batch.error is not None:
            raise _own_copy(batch.error)
        return batch.delays[place]

    def _lead(self, batch: _Batch) -> None:
        # The first caller of a batch sends it when the call in flight is back. One that ends
        # beyond the timeout, or a leader interrupted while it waits, sends it anyway, taking it
        # from the queue first: two calls in flight at once are still counted one after another.
        try:
            batch.go.wait(self._timeout)
        finally:
            with self._gathering:
                if self._next is batch:
                    self._next = None
            try:
                batch.delays = self._calc_delays_at(batch.callers, None)
            except SharedQuotaError as error:
                batch.error = error
            except BaseException as error:
                batch.error = SharedQuotaError(
                    f"quota key {self._key!r}: the call was interrupted before its answer was "
                    f"read ({type(error).__name__})"
                )
                raise
            finally:
                self._pass_on()
                batch.done.set()

    def _pass_on(self) -> None:
        # The call in flight is back: the callers that joined meanwhile go next, as one call.
        with self._gathering:
            batch = self._next
            if batch is None:
                self._busy = False
                return
            self._next = None
        batch.go.set()

    def _calc_delay_alone(self) -> float:
        try:
            if not self._asked:
                self._ask_about_eviction()
            return self._told_one(self._run((*self._command, str(self._floor_us))))
        except Exception as error:  # whatever failed, no delay was told
            raise self._failure(error) from error

    def calc_delays(self, k: SupportsIndex) -> list[float]:
        """The delays of k calls to `calc_delay()` made one after another, in one round trip.

        k is an integer of at least 1 (TypeError, ValueError otherwise). Raises as
        `calc_delay()` does; then none of the k calls counted.
        """
        return self._calc_delays_at(_calls(k), None)

    def _calc_delay_at(self, now_us: int | None) -> float:
        return self._calc_delays_at(1, now_us)[0]

    def _run(self, command: tuple[Any, ...]) -> Any:
        try:
            return self._execute(*command)
        except NoScriptError:
            # A server restarted, flushed or failed over forgets its scripts: NOSCRIPT ran nothing.
            client: Any = self._client
            client.script_load(SCRIPT)
            return self._execute(*command)

    def _ask_about_eviction(self) -> None:
        # Any failure but a refusal is the call's: the server gave no answer.
        if self._need_to_ask(self._client):
            try:
                client: Any = self._client
                config = client.config_get("maxmemory*")
            except ResponseError:  # CONFIG is not this user's, or renamed: nothing can be told
                config = None
            self._heard_about_eviction(self._client, config)

    def _calc_delays_at(self, calls: int, now_us: int | None) -> list[float]:
        try:
            if not self._asked:
                self._ask_about_eviction()
            return self._told(self._run(self._command_at(calls, now_us)), calls)
        except Exception as error:  # whatever failed, no delay was told
            raise self._failure(error) from error


class _Batch:
    """The callers that found a call in flight, sent as one call once it is back."""

    __slots__ = ("callers", "delays", "done", "error", "go")

    def __init__(self) -> None:
        self.callers = 0
        self.go = threading.Event()  # the call in flight is back: this batch is next
        self.done = threading.Event()  # the answers or the error are in
        self.delays: list[float] = []
        self.error: SharedQuotaError | None = None


def _own_copy(error: SharedQuotaError) -> SharedQuotaError:
    # Each caller raises an exception of its own: one raised in several threads or tasks would
    # collect each one's traceback.
    told = type(error)(*error.args)
    told.__cause__ = error.__cause__
    return told


class AsyncRedisSemaphore(_Quota):
    """`RedisSemaphore` for redis-py's asyncio clients: `redis.asyncio.Redis` or
    `redis.asyncio.RedisCluster`; `calc_delay()` and `calc_delays(k)` are awaited, and each ends
    within `timeout` seconds (5 unless given), whatever the client's own settings.

    The `calc_delay()` calls awaited in one turn of the event loop go as one script call, each
    caller told its own answer in the order they called: the answers of k calls one after another
    on one server moment. `gather=False` sends each call alone.
    """

    __slots__ = (
        "_batches",
        "_client",
        "_execute",
        "_gather",
        "_pending",
        "_pending_loop",
        "_timeout",
    )

    def __init__(
        self,
        client: AsyncClient,
        key: str | bytes,
        access_times: SupportsIndex,
        per_period: timedelta,
        *,
        timeout: float = 5.0,
        gather: bool = True,
    ) -> None:
        super().__init__(key, access_times, per_period)
        _check_kind(client, asynchronous=True)
        if not timeout > 0:
            raise ValueError(f"timeout must be a positive number of seconds, not {timeout!r}")
        self._timeout = float(timeout)
        self._gather = bool(gather)
        # The callers of this turn of the loop, in the order they called; None once sent.
        self._pending: list[asyncio.Future[float]] | None = None
        self._pending_loop: asyncio.AbstractEventLoop | None = None
        # The batches in flight, held so that the loop's weak reference is not their only one.
        self._batches: set[asyncio.Task[None]] = set()
        self._client = client
        self._execute: Callable[..., Awaitable[Any]] = client.execute_command

    @property
    def timeout(self) -> float:
        """The longest a call takes, in seconds, as given when the semaphore was made."""
        return self._timeout

    async def calc_delay(self) -> float:
        """Seconds to wait before the next access, 0.0 to go at once: one round trip.

        Raises SharedQuotaError (SettingsConflictError when the key holds other settings) when
        no delay could be had from the server; when gathered, every caller of the failed batch
        gets its own exception, and none of the batch's calls counted. A caller cancelled while
        its batch is in flight leaves the others their answers, and its call still counts.
        """
        if not self._gather:
            return await self._bounded(self._ask_and_call_once())
        loop = asyncio.get_running_loop()
        pending = self._pending
        # A list left by a loop that closed before sending it is that loop's: start afresh.
        if pending is not None and self._pending_loop is loop:
            caller: asyncio.Future[float] = loop.create_future()
            pending.append(caller)
            return await caller
        # The first caller of a turn leads its batch. It yields once, and every callback already
        # ready runs before it goes on: the whole turn joins. Alone, it asks as gather=False
        # does, with no task and no future between it and the answer.
        pending = self._pending = []
        self._pending_loop = loop
        try:
            await asyncio.sleep(0)
        except BaseException:  # cancelled before the batch left: the others still go
            self._send(pending)
            raise
        if self._pending is pending:
            self._pending = None
        if not pending:
            return await self._bounded(self._ask_and_call_once())
        leader: asyncio.Future[float] = loop.create_future()
        self._send([leader, *pending])
        return await leader

    def _send(self, pending: list[asyncio.Future[float]]) -> None:
        if self._pending is pending:
            self._pending = None
        # A caller cancelled before the batch left takes no slot.
        callers = [caller for caller in pending if not caller.done()]
        if callers:
            batch = asyncio.ensure_future(self._answer(callers))
            self._batches.add(batch)
            batch.add_done_callback(self._batches.discard)

    async def _answer(self, callers: list[asyncio.Future[float]]) -> None:
        try:
            delays = await self._bounded(self._ask_and_call(len(callers), None))
        except SharedQuotaError as error:
            for caller in callers:
                if not caller.done():
                    caller.set_exception(_own_copy(error))
            return
        except BaseException:  # the batch itself was cancelled, with its loop
            for caller in callers:
                caller.cancel()
            raise
        for caller, delay in zip(callers, delays, strict=True):
            if not caller.done():  # cancelled while the batch was in flight
                caller.set_result(delay)

    async def calc_delays(self, k: SupportsIndex) -> list[float]:
        """The delays of k calls to `calc_delay()` made one after another, in one round trip.

        k is an integer of at least 1 (TypeError, ValueError otherwise). Raises as
        `calc_delay()` does; then none of the k calls counted.
        """
        return await self._calc_delays_at(_calls(k), None)

    async def _calc_delay_at(self, now_us: int | None) -> float:
        return (await self._calc_delays_at(1, now_us))[0]

    async def _ask_about_eviction(self) -> None:
        # Any failure but a refusal is the call's: the server gave no answer.
        if self._need_to_ask(self._client):
            try:
                client: Any = self._client
                config = await client.config_get("maxmemory*")
            except ResponseError:  # CONFIG is not this user's, or renamed: nothing can be told
                config = None
            self._heard_about_eviction(self._client, config)

    async def _run(self, command: tuple[Any, ...]) -> Any:
        try:
            return await self._execute(*command)
        except NoScriptError:
            # A server restarted, flushed or failed over forgets its scripts: NOSCRIPT ran nothing.
            client: Any = self._client
            await client.script_load(SCRIPT)
            return await self._execute(*command)

    async def _ask_and_call(self, calls: int, now_us: int | None) -> list[float]:
        if not self._asked:
            await self._ask_about_eviction()
        return self._told(await self._run(self._command_at(calls, now_us)), calls)

    async def _ask_and_call_once(self) -> float:
        if not self._asked:
            await self._ask_about_eviction()
        return self._told_one(await self._run((*self._command, str(self._floor_us))))

    async def _calc_delays_at(self, calls: int, now_us: int | None) -> list[float]:
        return await self._bounded(self._ask_and_call(calls, now_us))

    async def _bounded(self, call: Awaitable[_T]) -> _T:
        # One deadline over the whole call, the first one's question about eviction included.
        try:
            return await _within(call, self._timeout)
        except asyncio.TimeoutError as error:
            raise SharedQuotaError(
                f"quota key {self._key!r}: no answer from the server within the semaphore's "
                f"timeout of {self._timeout} s"
            ) from error
        except Exception as error:  # whatever failed, no delay was told
            raise self._failure(error) from error

"""One quota shared by processes and hosts, counted by a Redis server.

`RedisSemaphore(client, key, access_times, per_period)` answers `calc_delay()` with what one
`quorvanix.Semaphore(access_times, per_period)` would tell the same calls made one after another,
whichever process or host makes them: the state of the quota is one hash under `key`, and each call
is one Lua script run atomically on the server, on the server's clock. `AsyncRedisSemaphore` is the
same for redis-py's asyncio clients. A call that gets no answer from the server raises
`SharedQuotaError`; it never makes up a delay.
"""

from __future__ import annotations

import operator
from datetime import timedelta
from importlib.resources import files
from typing import TYPE_CHECKING, SupportsIndex

try:
    from redis.exceptions import ResponseError
except ImportError as missing:  # pragma: no cover - depends on the environment
    raise ImportError(
        "quorvanix_redis needs redis-py 5 or newer: pip install 'quorvanix[redis]'"
    ) from missing

from quorvanix import Semaphore

if TYPE_CHECKING:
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

#: The Lua script that every call runs; `client.register_script` keeps its digest.
SCRIPT = files(__name__).joinpath("rate_window.lua").read_text(encoding="utf-8")

_EXACT = 2**53  # the integers a Lua number (a double) holds exactly
_MICROSECOND = timedelta(microseconds=1)

#: The largest access_times a shared quota takes: the script counts hits in doubles.
MAX_ACCESS_TIMES = _EXACT
#: The longest per_period a shared quota takes. Deadlines are microseconds of the server's clock in
#: doubles, exact up to 2^53 µs (year 2255); half of that is left for the clock's own reading, which
#: stays below 2^52 µs until the year 2112.
MAX_PERIOD = timedelta(microseconds=2**52)


class SharedQuotaError(RuntimeError):
    """The server gave no answer to a call: it was unreachable, timed out or refused the call.

    The redis-py exception is the `__cause__`. No delay was told: the caller has not been let
    through, and should not go ahead as if it had.
    """


class SettingsConflictError(SharedQuotaError):
    """The quota's key holds the state of a quota with other settings."""


def _seconds(microseconds: int) -> float:
    # The same float the native core gives for that span: whole seconds plus nanoseconds / 1e9.
    whole, rest = divmod(microseconds, 1_000_000)
    return whole + rest * 1000 / 1e9


def _period_text(period_us: int) -> str:
    return f"{timedelta(microseconds=period_us)} ({period_us} µs)"


class _Quota:
    """What both semaphores share: the checked settings, the script's arguments, the errors."""

    __slots__ = ("_access_times", "_args", "_key", "_keys", "_period_us")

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
        self._keys = (key,)
        self._access_times = count
        self._period_us = period_us
        self._args: tuple[str, ...] = (str(count), str(period_us))

    @property
    def key(self) -> str | bytes:
        return self._key

    @property
    def access_times(self) -> int:
        return self._access_times

    @property
    def per_period(self) -> timedelta:
        return timedelta(microseconds=self._period_us)

    def _args_at(self, now_us: int | None) -> tuple[str, ...]:
        return self._args if now_us is None else (*self._args, str(now_us))

    def _failure(self, error: BaseException) -> SharedQuotaError:
        key = self._key
        if isinstance(error, ResponseError):
            words = str(error).split(" ")
            if words[0] == "SETTINGS" and len(words) == 3 and words[2].isdigit():
                return SettingsConflictError(
                    f"quota key {key!r} holds access_times {words[1]} per "
                    f"{_period_text(int(words[2]))}, but this caller asks for access_times "
                    f"{self._access_times} per {_period_text(self._period_us)}"
                )
            return SharedQuotaError(f"quota key {key!r}: the server refused the call: {error}")
        return SharedQuotaError(
            f"quota key {key!r}: no answer from the server ({type(error).__name__}: {error})"
        )


class RedisSemaphore(_Quota):
    """`access_times` per `per_period`, shared by every caller that uses `key` on this server.

    `client` is a `redis.Redis` or a `redis.RedisCluster`; `key` is used as given (a hash tag
    places it in a cluster's slot). The arguments are checked as `quorvanix.Semaphore` checks
    them, and `access_times` above `MAX_ACCESS_TIMES` or `per_period` above `MAX_PERIOD` raise
    ValueError.
    """

    __slots__ = ("_client", "_script")

    def __init__(
        self,
        client: SyncClient,
        key: str | bytes,
        access_times: SupportsIndex,
        per_period: timedelta,
    ) -> None:
        super().__init__(key, access_times, per_period)
        self._client = client
        self._script = client.register_script(SCRIPT)

    def calc_delay(self) -> float:
        """Seconds to wait before the next access, 0.0 to go at once: one round trip.

        Raises SharedQuotaError (SettingsConflictError when the key holds other settings) when
        the server gives no answer.
        """
        return self._calc_delay_at(None)

    def _calc_delay_at(self, now_us: int | None) -> float:
        try:
            delay = self._script(keys=self._keys, args=self._args_at(now_us), client=self._client)
        except Exception as error:  # whatever failed, no delay was told
            raise self._failure(error) from error
        return _seconds(delay)


class AsyncRedisSemaphore(_Quota):
    """`RedisSemaphore` for redis-py's asyncio clients: `redis.asyncio.Redis` or
    `redis.asyncio.RedisCluster`; `calc_delay()` is awaited."""

    __slots__ = ("_client", "_script")

    def __init__(
        self,
        client: AsyncClient,
        key: str | bytes,
        access_times: SupportsIndex,
        per_period: timedelta,
    ) -> None:
        super().__init__(key, access_times, per_period)
        self._client = client
        self._script = client.register_script(SCRIPT)

    async def calc_delay(self) -> float:
        """Seconds to wait before the next access, 0.0 to go at once: one round trip.

        Raises SharedQuotaError (SettingsConflictError when the key holds other settings) when
        the server gives no answer.
        """
        return await self._calc_delay_at(None)

    async def _calc_delay_at(self, now_us: int | None) -> float:
        try:
            delay = await self._script(
                keys=self._keys, args=self._args_at(now_us), client=self._client
            )
        except Exception as error:  # whatever failed, no delay was told
            raise self._failure(error) from error
        return _seconds(delay)

"""Typed use of quorvanix_redis as a caller writes it: mypy --strict and pyright (strict) accept it.

Only checked, never run: it names clients of servers that are not there.
"""

from __future__ import annotations

import asyncio
from datetime import timedelta
from typing import TYPE_CHECKING

import redis
import redis.asyncio

from quorvanix_redis import (
    MAX_PERIOD,
    AsyncRedisSemaphore,
    RedisSemaphore,
    SettingsConflictError,
    SharedQuotaError,
)

if TYPE_CHECKING:
    from typing_extensions import assert_type


def sync_calls() -> float:
    quota = RedisSemaphore(redis.Redis(), "quota:search", 10, timedelta(seconds=1))
    cluster = RedisSemaphore(
        redis.RedisCluster(host="127.0.0.1", port=7000),
        b"{tenant}:search",
        10,
        MAX_PERIOD,
        gather=False,
    )
    try:
        delay = quota.calc_delay()
    except SettingsConflictError as conflict:
        raise SystemExit(str(conflict)) from conflict
    except SharedQuotaError:
        delay = 1.0
    if TYPE_CHECKING:
        assert_type(delay, float)
        assert_type(cluster.calc_delay(), float)
        assert_type(quota.key, "str | bytes")
        assert_type(quota.access_times, int)
        assert_type(quota.per_period, timedelta)
        assert_type(quota.calc_delays(3), list[float])
        assert_type(quota.timeout, float)
    return delay + cluster.calc_delay() + sum(quota.calc_delays(2))


async def async_calls() -> float:
    quota = AsyncRedisSemaphore(redis.asyncio.Redis(), "quota:search", 10, timedelta(seconds=1))
    cluster = AsyncRedisSemaphore(
        redis.asyncio.RedisCluster(host="127.0.0.1", port=7000),
        "{t}:q",
        1,
        timedelta(days=1),
        timeout=2.5,
        gather=False,
    )
    delay = await quota.calc_delay()
    delays = await quota.calc_delays(4)
    if TYPE_CHECKING:
        assert_type(delay, float)
        assert_type(delays, list[float])
        assert_type(cluster.timeout, float)
    await asyncio.sleep(delay)
    return await cluster.calc_delay()

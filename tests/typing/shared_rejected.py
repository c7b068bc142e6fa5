"""Wrong uses of quorvanix_redis that the type checkers must reject (see rejected.py)."""

from __future__ import annotations

from datetime import timedelta

import redis
import redis.asyncio

from quorvanix_redis import AsyncRedisSemaphore, RedisSemaphore

period = timedelta(seconds=1)
client = redis.Redis()
async_client = redis.asyncio.Redis()

RedisSemaphore(client, "k", 3.0, period)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
RedisSemaphore(client, "k", 3, 1.5)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
RedisSemaphore(client, 5, 3, period)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
RedisSemaphore(async_client, "k", 3, period)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
AsyncRedisSemaphore(client, "k", 3, period)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
RedisSemaphore(client, "k", 3)  # type: ignore[call-arg]  # pyright: ignore[reportCallIssue]
whole: float = AsyncRedisSemaphore(async_client, "k", 3, period).calc_delay()  # type: ignore[assignment]  # pyright: ignore[reportAssignmentType]
RedisSemaphore(client, "k", 3, period).calc_delays("2")  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
several: list[float] = AsyncRedisSemaphore(async_client, "k", 3, period).calc_delays(2)  # type: ignore[assignment]  # pyright: ignore[reportAssignmentType]

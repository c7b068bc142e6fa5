"""Typed use of quorvanix_pacing as a caller writes it: mypy --strict and pyright (strict) accept
it.

Only checked, never run: it names clients of servers that are not there.
"""

from __future__ import annotations

import asyncio
from datetime import timedelta
from typing import TYPE_CHECKING

import redis
import redis.asyncio

from quorvanix_pacing import LATENESS, QUIET_LATENESS, Quota, QuotaWaitTooLong, all_of

if TYPE_CHECKING:
    from typing_extensions import assert_type

per_second = Quota(10, timedelta(seconds=1))
per_day = Quota(1000, timedelta(days=1), lateness=QUIET_LATENESS, max_wait=timedelta(hours=1))
shared = Quota(10, timedelta(seconds=1), redis=redis.Redis(socket_timeout=1.0), key="quota:search")
shared_async = Quota(10, timedelta(seconds=1), redis=redis.asyncio.Redis(), key=b"quota:search")
both = all_of(per_second, per_day, max_wait=timedelta(minutes=5))


@per_second
def search(query: str, *, page: int = 1) -> list[str]:
    return [query] * page


@both
async def fetch(url: str) -> bytes:
    return url.encode()


def sync_calls() -> float:
    with per_second:
        pass
    try:
        told = per_second.wait(3, max_wait=timedelta(seconds=2)) + shared.delay()
    except QuotaWaitTooLong as refused:
        told = refused.told
    if TYPE_CHECKING:
        assert_type(search("q", page=2), list[str])
        assert_type(both.wait(), float)
        assert_type(per_day.slot, timedelta)
        assert_type(per_day.max_wait, "timedelta | None")
        assert_type(shared.key, "str | bytes | None")
        assert_type(LATENESS, timedelta)
    return told + per_second.access_times + per_second.per_period.total_seconds()


async def async_calls() -> float:
    async with both:
        pass
    body = await fetch("https://example.invalid/")
    told = await shared_async.wait_async(2) + await per_second.delay_async()
    if TYPE_CHECKING:
        assert_type(body, bytes)
        assert_type(await both.delay_async(), float)
    return told


if __name__ == "__main__":
    print(sync_calls(), asyncio.run(async_calls()))

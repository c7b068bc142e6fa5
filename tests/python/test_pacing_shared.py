"""quorvanix_pacing over Redis, against the tests' own redis-server: a shared Quota tells what a
local one tells, across processes' clients, for weights and through all_of, and refuses the wrong
kind of client before it takes a slot."""

from __future__ import annotations

import asyncio
import threading
from datetime import timedelta

import pytest
from redis_servers import require_redis

require_redis()

from quorvanix_pacing import Quota, all_of  # noqa: E402

# The tests share one server and keep apart by their keys.
pytestmark = pytest.mark.parallel_threads_limit(1)

DAY = timedelta(days=1)
ZERO = timedelta(0)


def slots(delays: list[float], slot: timedelta) -> list[int]:
    return [round(delay / slot.total_seconds()) for delay in delays]


def test_tells_what_a_local_quota_tells_weights_included(redis_server, key):
    shared = Quota(10, DAY, lateness=ZERO, redis=redis_server.client(), key=key)
    local = Quota(10, DAY, lateness=ZERO)
    weights = [1, 3, 1, 2, 1]
    told = [
        slots([quota.delay(weight) for weight in weights], quota.slot) for quota in (shared, local)
    ]
    assert told[0] == told[1] == [0, 3, 6, 8, 10]
    assert shared.key == key and "key=" in repr(shared)


def test_two_clients_of_one_key_share_its_slots(redis_server, key):
    first = Quota(4, DAY, lateness=ZERO, redis=redis_server.client(), key=key)
    second = Quota(4, DAY, lateness=ZERO, redis=redis_server.client(), key=key)
    told = [quota.delay() for quota in (first, second, first, second)]
    assert slots(told, first.slot) == [0, 1, 2, 3]


def test_the_async_forms_over_an_asyncio_client(redis_server, key):
    async def main() -> list[float]:
        client = redis_server.async_client()
        quota = Quota(10, DAY, lateness=ZERO, redis=client, key=key)
        try:
            told = [await quota.delay_async(), await quota.delay_async(2)]
            await all_of(quota, Quota(10, DAY, lateness=ZERO)).delay_async()
            return [*told, await quota.delay_async()]
        finally:
            await client.aclose()

    told = asyncio.run(main())
    # 0; a weight of 2 takes slots 1 to 3 and goes at 2; all_of's request takes 4; then 5.
    assert slots(told, timedelta(days=1) / 10) == [0, 2, 5]


@pytest.mark.parametrize(
    ("kind", "call", "words"),
    [
        ("async", lambda quota: quota.delay(), "asyncio Redis client: use await"),
        ("async", lambda quota: quota.wait(), "asyncio Redis client: use await"),
        ("sync", lambda quota: asyncio.run(quota.delay_async()), "blocking Redis client"),
        ("sync", lambda quota: asyncio.run(all_of(quota).wait_async()), "blocking Redis client"),
    ],
)
def test_the_wrong_kind_of_client_is_refused_before_a_slot_is_taken(
    redis_server, key, kind, call, words
):
    client = redis_server.async_client() if kind == "async" else redis_server.client()
    quota = Quota(3, DAY, lateness=ZERO, redis=client, key=key)
    with pytest.raises(TypeError, match=words):
        call(quota)
    assert redis_server.client().exists(key) == 0


def test_all_of_a_shared_and_a_local_quota_holds_both_from_threads(redis_server, key):
    """The shared quota pushed by the local one takes the slots up to the go, so its next caller,
    here another client of the key, comes a slot after the request went."""
    shared = Quota(4, timedelta(seconds=40), lateness=ZERO, redis=redis_server.client(), key=key)
    local = Quota(2, timedelta(seconds=40), lateness=ZERO)  # a slot of 20 s
    both = all_of(shared, local)
    moments: list[float] = []
    lock = threading.Lock()

    def worker() -> None:
        for _ in range(3):
            told = both.delay()
            with lock:
                moments.append(told)

    threads = [threading.Thread(target=worker) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert slots(sorted(moments), local.slot) == [0, 1, 2, 3, 4, 5]
    other = Quota(4, timedelta(seconds=40), lateness=ZERO, redis=redis_server.client(), key=key)
    # The last went at 100 s: the shared quota's next slot is 10 s after it.
    assert round(other.delay()) == 110

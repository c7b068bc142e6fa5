"""One quota served through a Redis Cluster of three masters started here: the key, used as given,
lands in one slot, and every call is one script on the node that owns it."""

from __future__ import annotations

import asyncio
import math
from datetime import timedelta

import pytest
from local_redis import running_cluster
from redis_servers import require_redis

require_redis()

import redis  # noqa: E402
import redis.asyncio  # noqa: E402
from redis.cluster import key_slot  # noqa: E402

from quorvanix_redis import AsyncRedisSemaphore, RedisSemaphore, SettingsConflictError  # noqa: E402

pytestmark = pytest.mark.parallel_threads_limit(1)

DAY = timedelta(days=1)
# Hash tags: the two quotas of one tenant share a slot; the other tenant's may lie elsewhere.
KEYS = ["{tenant-a}:search", "{tenant-a}:upload", "{tenant-d}:search"]


@pytest.fixture(scope="module")
def cluster():
    with running_cluster() as started:
        yield started


def node_holding(cluster, key):
    """The port of the master that holds `key`, asked of each node by itself."""
    holders = [
        node.port
        for node in cluster.nodes
        if node.cli("CLUSTER", "COUNTKEYSINSLOT", str(key_slot(key.encode()))) != "0"
    ]
    (port,) = holders
    return port


def days_ahead(delays):
    return sorted(math.ceil(delay / DAY.total_seconds()) for delay in delays)


def test_quotas_through_redis_cluster(cluster):
    client = redis.RedisCluster(host="127.0.0.1", port=cluster.ports[0], socket_timeout=10)
    try:
        for key in KEYS:
            semaphore = RedisSemaphore(client, key, 2, DAY)
            assert days_ahead(semaphore.calc_delay() for _ in range(5)) == [0, 1, 2, 2, 3]
        ports = {key: node_holding(cluster, key) for key in KEYS}
        assert ports[KEYS[0]] == ports[KEYS[1]]
        # The slots of the three keys are spread over more than one master, so the calls above
        # were routed, not all served by the node the client first reached.
        assert len({key_slot(key.encode()) for key in KEYS}) == 2
        assert len(set(ports.values())) == 2
        with pytest.raises(SettingsConflictError, match=r"^quota key '\{tenant-d\}:search'"):
            RedisSemaphore(client, KEYS[2], 3, DAY).calc_delay()
    finally:
        client.close()


def test_quota_through_asyncio_redis_cluster(cluster):
    async def calls():
        client = redis.asyncio.RedisCluster(
            host="127.0.0.1", port=cluster.ports[1], socket_timeout=10
        )
        try:
            semaphore = AsyncRedisSemaphore(client, "{tenant-c}:quota", 3, DAY)
            # The first call alone: redis-py 8.1's asyncio cluster client can fail calls that
            # open their node's first connections at once (AttributeError inside the client).
            first = await semaphore.calc_delay()
            return [first, *await asyncio.gather(*(semaphore.calc_delay() for _ in range(6)))]
        finally:
            await client.aclose()

    assert days_ahead(asyncio.run(calls())) == [0, 1, 1, 2, 2, 2, 3]

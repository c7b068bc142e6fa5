"""quorvanix_redis against a real redis-server: the rule the script runs is the native core's, call
for call; processes sharing a key are told what one Semaphore would tell; every failure to get an
answer raises, and no delay is made up."""

from __future__ import annotations

import asyncio
import json
import math
import os
import re
import signal
import subprocess
import sys
import threading
import time
import warnings
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from datetime import timedelta
from pathlib import Path

import pytest
from local_redis import RedisServer, temporary_folder
from redis_servers import require_redis

from quorvanix import Semaphore

require_redis()

import redis  # noqa: E402
import redis.asyncio  # noqa: E402
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from redis.backoff import ConstantBackoff, NoBackoff  # noqa: E402
from redis.retry import Retry  # noqa: E402

from quorvanix_redis import (  # noqa: E402
    MAX_ACCESS_TIMES,
    MAX_PERIOD,
    AsyncRedisSemaphore,
    RedisSemaphore,
    SettingsConflictError,
    SharedQuotaError,
)

# Each test starts servers or processes of its own, or replays a timeline on a shared key.
pytestmark = pytest.mark.parallel_threads_limit(1)

ROOT = Path(__file__).resolve().parents[2]
REPLAY = Path(os.environ.get("QUORVANIX_REPLAY", ROOT / "build/test/tests/cpp/rate_window_replay"))
SECOND = 1_000_000  # µs
# The origin of a replayed timeline: a moment of the server's clock still to come (2100-01-01), so
# that the hash, which expires at its deadline on that clock, outlives the replay.
ORIGIN = 4_102_444_800 * SECOND
DAY = timedelta(days=1)
MICROSECOND = timedelta(microseconds=1)


def replay_core(access_times, period_us, moments_us):
    """The native core's answer to each moment: (delay ns, deadline ns, hits, seconds)."""
    if not REPLAY.exists():
        pytest.skip(f"no {REPLAY.name}: built by the C++ test build (make test-cpp)")
    lines = [f"{access_times} {period_us}", *map(str, moments_us)]
    done = subprocess.run(
        [str(REPLAY)], input="\n".join(lines) + "\n", capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    rows = [line.split() for line in done.stdout.splitlines()]
    return [(int(d), int(e), int(h), float(s)) for d, e, h, s in rows]


FIELDS = ("access_times", "period_us", "deadline_us", "hits")


def stored(client, key):
    """The quota's state as the server holds it, field by field."""
    return dict(zip(FIELDS, map(int, client.get(key).split()), strict=True))


def replay_script(client, key, access_times, period_us, moments_us, calls=None, origin=ORIGIN):
    """The script's answer to each moment through RedisSemaphore, with the state it leaves: one
    call at each moment, or `calls[i]` calls at once at moment i, a row for each call with the
    state after its batch."""
    client.delete(key)
    semaphore = RedisSemaphore(client, key, access_times, timedelta(microseconds=period_us))
    rows = []
    for moment, k in zip(moments_us, calls or [1] * len(moments_us), strict=True):
        delays = semaphore._calc_delays_at(k, origin + moment)
        state = stored(client, key)
        rows.extend((delay, state["deadline_us"] - origin, state["hits"]) for delay in delays)
    return rows


def core_in_batches(access_times, period_us, moments_us, calls):
    """The native core's answers to `calls[i]` calls one after another at moment i, as
    replay_script gives them: each call with the state after its batch."""
    core = replay_core(
        access_times,
        period_us,
        [m for m, k in zip(moments_us, calls, strict=True) for _ in range(k)],
    )
    rows = []
    for k in calls:
        batch, core = core[:k], core[k:]
        _, deadline, hits, _ = batch[-1]
        rows.extend((seconds, deadline // 1000, hits) for _, _, _, seconds in batch)
    return rows


# The worked timelines, in ms: (elapsed, result, deadline after, hits after). With one access or
# none every waiter moves the end on: the count is at or past access_times at the first waiter.
SINGLE_ACCESS = [(0, 0, 2000, 1), (500, 1500, 4000, 0), (1000, 3000, 6000, 0)]
SINGLE_ACCESS += [(2000, 4000, 8000, 0), (2000, 6000, 10000, 0)]
TIMELINES = {
    "three per second": (
        3,
        1000,
        [(500, 0, 1500, 1), (500, 1000, 1500, 2), (500, 1000, 2500, 0)]
        + [(500, 2000, 2500, 1), (500, 2000, 2500, 2), (500, 2000, 3500, 0)]
        + [(500, 3000, 3500, 1), (2500, 1000, 3500, 2), (3500, 0, 4500, 1)],
    ),
    "two per second": (
        2,
        1000,
        [(200, 0, 1200, 1), (400, 800, 2200, 0), (600, 1600, 2200, 1)]
        + [(800, 1400, 3200, 0), (1300, 1900, 3200, 1)],
    ),
    "one per two seconds": (1, 2000, SINGLE_ACCESS),
    "none per two seconds": (0, 2000, SINGLE_ACCESS),
}


class TestArguments:
    BAD = [
        (1.5, DAY),
        ("3", DAY),
        (-1, DAY),
        (2**64, DAY),
        (1, 5),
        (1.5, 5),
        (1, timedelta(0)),
        (1, timedelta(seconds=-1)),
        (1, -DAY),
    ]

    @pytest.mark.parametrize("semaphore", [RedisSemaphore, AsyncRedisSemaphore])
    @pytest.mark.parametrize(("access_times", "per_period"), BAD)
    def test_refused_as_semaphore_refuses(self, semaphore, access_times, per_period):
        with pytest.raises(BaseException) as native:
            Semaphore(access_times, per_period)
        client = redis.Redis(unix_socket_path="/nonexistent/redis.sock")
        with pytest.raises(BaseException) as shared:
            semaphore(client, "k", access_times, per_period)
        assert type(shared.value) is type(native.value)
        assert str(shared.value) == str(native.value)

    @pytest.mark.parametrize(
        ("access_times", "per_period", "message"),
        [
            (MAX_ACCESS_TIMES + 1, DAY, "access_times 9007199254740993 is above 2**53"),
            (
                1,
                MAX_PERIOD + timedelta(microseconds=1),
                "per_period 52124 days, 23:53:47.370497 is longer than",
            ),
            (1, timedelta.max, "per_period 999999999 days, 23:59:59.999999 is longer than"),
        ],
    )
    def test_settings_the_script_cannot_count_exactly_are_refused(
        self, access_times, per_period, message
    ):
        client = redis.Redis(unix_socket_path="/nonexistent/redis.sock")
        with pytest.raises(ValueError, match="^" + re.escape(message)):
            RedisSemaphore(client, "k", access_times, per_period)

    @pytest.mark.parametrize(
        ("access_times", "stored_as"),
        [(True, 1), (0, 1), (type("Five", (), {"__index__": lambda self: 5})(), 5)],
        ids=["True", "0", "__index__"],
    )
    def test_access_times_is_taken_as_semaphore_takes_it(
        self, redis_server, key, access_times, stored_as
    ):
        client = redis_server.client()
        RedisSemaphore(client, key, access_times=access_times, per_period=DAY).calc_delay()
        assert stored(client, key)["access_times"] == stored_as

    def test_the_largest_settings_are_taken(self, redis_server, key):
        semaphore = RedisSemaphore(redis_server.client(), key, MAX_ACCESS_TIMES, MAX_PERIOD)
        assert semaphore.calc_delay() == 0.0
        assert 0 < semaphore.calc_delay() <= MAX_PERIOD.total_seconds()

    @pytest.mark.parametrize(
        "per_period",
        [
            timedelta(microseconds=1),
            timedelta(seconds=86399, microseconds=999999),
            DAY,
            timedelta(days=2, seconds=3),
            timedelta(days=-1, seconds=86399) + 2 * DAY,
        ],
        ids=str,
    )
    def test_the_period_is_the_whole_timedelta_as_semaphore_takes_it(
        self, redis_server, key, per_period
    ):
        native = Semaphore(2, per_period)
        assert native.calc_delay() == 0.0
        native_told = native.calc_delay()
        shared = RedisSemaphore(redis_server.client(), key, 2, per_period)
        assert shared._calc_delay_at(ORIGIN) == 0.0
        # The same moment again waits the whole period, which the native one (whose clock moved
        # on between its calls) tells to within a millisecond.
        told = shared._calc_delay_at(ORIGIN)
        assert told == pytest.approx(per_period.total_seconds(), abs=1e-9)
        assert told - 1e-3 < native_told <= told


class TestRule:
    @pytest.mark.parametrize("name", list(TIMELINES))
    def test_worked_timeline(self, redis_server, key, name):
        access_times, period_ms, rows = TIMELINES[name]
        moments = [elapsed * 1000 for elapsed, *_ in rows]
        got = replay_script(redis_server.client(), key, access_times, period_ms * 1000, moments)
        for (_, result, deadline, hits), (delay, deadline_us, hits_after) in zip(
            rows, got, strict=True
        ):
            assert delay == pytest.approx(result / 1000, abs=1e-12)
            assert (deadline_us, hits_after) == (deadline * 1000, hits)

    @pytest.mark.parametrize("name", list(TIMELINES))
    def test_worked_timeline_as_the_core_replays_it(self, redis_server, key, name):
        access_times, period_ms, rows = TIMELINES[name]
        moments = [elapsed * 1000 for elapsed, *_ in rows]
        core = replay_core(access_times, period_ms * 1000, moments)
        got = replay_script(redis_server.client(), key, access_times, period_ms * 1000, moments)
        assert got == [(seconds, deadline // 1000, hits) for _, deadline, hits, seconds in core]

    def test_at_the_deadline_a_window_opens_and_a_microsecond_before_it_waits(
        self, redis_server, key
    ):
        semaphore = RedisSemaphore(redis_server.client(), key, 5, timedelta(seconds=2))
        assert semaphore._calc_delay_at(ORIGIN) == 0.0
        assert semaphore._calc_delay_at(ORIGIN + 2 * SECOND - 1) == 1e-6
        assert semaphore._calc_delay_at(ORIGIN + 2 * SECOND) == 0.0
        assert semaphore._calc_delay_at(ORIGIN + 2 * SECOND) == 2.0

    def test_the_key_lives_until_its_deadline_rounded_up_to_a_millisecond(self, redis_server, key):
        client = redis_server.client()
        semaphore = RedisSemaphore(client, key, 3, timedelta(milliseconds=300))
        expiries = []
        for _ in range(4):  # opens, waits, moves the end, waits
            semaphore.calc_delay()
            deadline_us = stored(client, key)["deadline_us"]
            expiries.append((client.pexpiretime(key), math.ceil(deadline_us / 1000)))
        assert [at for at, _ in expiries] == [deadline for _, deadline in expiries]
        assert expiries[2][0] - expiries[1][0] == 300
        # At most two periods ahead, and the millisecond the expiry is rounded up to.
        assert 0 < client.pttl(key) <= 601

    def test_an_idle_key_vanishes(self, redis_server, key):
        client = redis_server.client()
        semaphore = RedisSemaphore(client, key, 2, timedelta(milliseconds=50))
        for _ in range(5):
            semaphore.calc_delay()
        deadline = time.monotonic() + 5
        while client.exists(key) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert client.exists(key) == 0
        assert semaphore.calc_delay() == 0.0


MOMENTS = st.lists(
    st.one_of(
        st.just(0),
        st.just(1),
        st.integers(0, 3 * SECOND),
        st.integers(0, 30 * SECOND),
    ),
    min_size=1,
    max_size=60,
)


# The sanitized run of `make check` walks fewer (QUORVANIX_EXAMPLE_SCALE), as test_generated does.
@settings(
    max_examples=max(10, int(150 * float(os.environ.get("QUORVANIX_EXAMPLE_SCALE", "1")))),
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(
    access_times=st.one_of(st.integers(0, 8), st.sampled_from([50, 2**53])),
    period_us=st.one_of(st.integers(1, 5 * SECOND), st.sampled_from([1, SECOND, 86400 * SECOND])),
    gaps=MOMENTS,
)
def test_script_and_core_agree_on_any_timeline(redis_server, access_times, period_us, gaps):
    moments = []
    elapsed = 0
    for gap in gaps:
        elapsed += gap
        moments.append(elapsed)
    core = replay_core(access_times, period_us, moments)
    got = replay_script(redis_server.client(), "quota:property", access_times, period_us, moments)
    assert got == [(seconds, deadline // 1000, hits) for _, deadline, hits, seconds in core]


@settings(
    max_examples=max(10, int(100 * float(os.environ.get("QUORVANIX_EXAMPLE_SCALE", "1")))),
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(
    access_times=st.one_of(st.integers(0, 8), st.sampled_from([50, 2**53])),
    period_us=st.one_of(st.integers(1, 5 * SECOND), st.sampled_from([1, SECOND, 86400 * SECOND])),
    batches=st.lists(st.tuples(MOMENTS.map(sum), st.integers(1, 40)), min_size=1, max_size=20),
)
def test_k_calls_at_once_are_told_what_k_calls_one_after_another_are(
    redis_server, access_times, period_us, batches
):
    moments, calls = [], []
    for gap, k in batches:
        moments.append((moments[-1] if moments else 0) + gap)
        calls.append(k)
    got = replay_script(
        redis_server.client(), "quota:batches", access_times, period_us, moments, calls
    )
    assert got == core_in_batches(access_times, period_us, moments, calls)


MAX_PERIOD_US = MAX_PERIOD // timedelta(microseconds=1)
SMALL_BATCHES = [(0, 3), (0, 1), (1, 4), (2, 2), (SECOND, 5), (3 * SECOND, 1), (3 * SECOND, 9)]


class TestCalcDelays:
    # From the origin 0, deadlines of the longest period reach 2^53 at the second period's end:
    # the batches go up to it and no further.
    @pytest.mark.parametrize(
        ("access_times", "period_us", "origin", "batches"),
        [(n, 1, ORIGIN, SMALL_BATCHES) for n in (0, 1, 2)]
        + [(n, SECOND, ORIGIN, SMALL_BATCHES) for n in (0, 1, 2, 2**53)]
        + [(0, MAX_PERIOD_US, 0, [(0, 2)]), (1, MAX_PERIOD_US, 0, [(0, 1), (1, 1)])]
        + [(2, MAX_PERIOD_US, 0, [(0, 3)]), (2**53, MAX_PERIOD_US, 0, [(0, 40), (2, 7)])],
    )
    def test_the_extremes_as_k_single_calls(
        self, redis_server, key, access_times, period_us, origin, batches
    ):
        moments = [moment for moment, _ in batches]
        calls = [k for _, k in batches]
        got = replay_script(
            redis_server.client(), key, access_times, period_us, moments, calls, origin
        )
        assert got == core_in_batches(access_times, period_us, moments, calls)

    @pytest.mark.parametrize(("access_times", "fits"), [(0, 2), (1, 2), (2, 3)])
    def test_a_batch_whose_last_call_would_pass_2_to_the_53_raises_and_writes_nothing(
        self, redis_server, key, access_times, fits
    ):
        client = redis_server.client()
        semaphore = RedisSemaphore(client, key, access_times, MAX_PERIOD)
        with pytest.raises(SharedQuotaError, match="RANGE deadline .* past 2\\^53"):
            semaphore._calc_delays_at(fits + 1, 0)
        assert client.exists(key) == 0
        assert len(semaphore._calc_delays_at(fits, 0)) == fits

    @pytest.mark.parametrize(
        ("k", "error", "message"),
        [
            (0, ValueError, "k must be at least 1, not 0"),
            (-3, ValueError, "k must be at least 1, not -3"),
            (1.0, TypeError, "'float' object cannot be interpreted as an integer"),
            ("2", TypeError, "'str' object cannot be interpreted as an integer"),
            (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
        ],
    )
    def test_k_is_a_count_of_at_least_one(self, redis_server, key, k, error, message):
        client = redis_server.client()
        with pytest.raises(error, match="^" + re.escape(message) + "$"):
            RedisSemaphore(client, key, 3, DAY).calc_delays(k)

        async def asynchronous():
            async_client = redis_server.async_client()
            try:
                await AsyncRedisSemaphore(async_client, key, 3, DAY).calc_delays(k)
            finally:
                await async_client.aclose()

        with pytest.raises(error, match="^" + re.escape(message) + "$"):
            asyncio.run(asynchronous())
        assert client.exists(key) == 0

    def test_asyncio_and_sync_batches_share_one_timeline(self, redis_server, key):
        async def batch():
            client = redis_server.async_client()
            try:
                return await AsyncRedisSemaphore(client, key, 3, DAY).calc_delays(5)
            finally:
                await client.aclose()

        told = asyncio.run(batch()) + RedisSemaphore(
            redis_server.client(), key, 3, DAY
        ).calc_delays(3)
        local = Semaphore(3, DAY)
        assert days_ahead(told) == days_ahead([local.calc_delay() for _ in range(8)])


# A child of the processes test: waits for a line on standard input, so that all of them start at
# once, then makes its calls and writes the delays it was told as JSON.
CHILD = """\
import json
import sys
from datetime import timedelta

import redis
from quorvanix_redis import RedisSemaphore

socket, key, access_times, calls = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
client = redis.Redis(unix_socket_path=socket, socket_timeout=10)
semaphore = RedisSemaphore(client, key, access_times, timedelta(days=1))
sys.stdin.readline()
json.dump([semaphore.calc_delay() for _ in range(calls)], sys.stdout)
"""


def told_alone(access_times, calls):
    """What one local Semaphore of access_times a day tells `calls` calls one after another."""
    local = Semaphore(access_times, DAY)
    return [local.calc_delay() for _ in range(calls)]


def days_ahead(delays):
    """How many calls were told to go k periods ahead: k = ceil(delay / day)."""
    return Counter(math.ceil(delay / DAY.total_seconds()) for delay in delays)


def test_processes_on_one_key_are_told_what_one_semaphore_tells(redis_server, key):
    processes, calls, access_times = 8, 2500, 70
    children = [
        subprocess.Popen(
            [sys.executable, "-c", CHILD, redis_server.unix_socket, key, str(access_times)]
            + [str(calls)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for _ in range(processes)
    ]
    try:
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        told = []
        for child in children:
            out, _ = child.communicate(timeout=300)
            assert child.returncode == 0
            told.extend(json.loads(out))
    finally:
        for child in children:
            child.kill()
            child.wait()
    local = Semaphore(access_times, DAY)
    alone = [local.calc_delay() for _ in range(processes * calls)]
    assert days_ahead(told) == days_ahead(alone)
    assert len(days_ahead(alone)) > processes * calls // access_times


class TestFaults:
    def test_a_paused_server_raises_within_the_timeout_and_serves_again_after(
        self, own_redis_server, key
    ):
        client = own_redis_server.client(socket_timeout=0.5, retry=None)
        semaphore = RedisSemaphore(client, key, 5, DAY)
        assert semaphore.calc_delay() == 0.0
        own_redis_server.signal(signal.SIGSTOP)
        try:
            started = time.monotonic()
            with pytest.raises(SharedQuotaError, match=f"^quota key '{key}': no answer") as raised:
                semaphore.calc_delay()
            # Bounded by the timeout, with room for a slow host (the suite also runs under QEMU).
            assert 0.5 <= time.monotonic() - started < 0.5 + 1.5
            assert isinstance(raised.value.__cause__, redis.TimeoutError)
        finally:
            own_redis_server.signal(signal.SIGCONT)
        # The window opened before the pause is still in force, and the request that timed out
        # was in the server's socket when it went on: it counted, so later callers wait longer.
        assert 86_000 < semaphore.calc_delay() <= 86_400
        assert stored(client, key)["hits"] == 3

    def test_a_flushed_script_is_loaded_again_and_the_call_counts_once(self, redis_server, key):
        client = redis_server.client()
        semaphore = RedisSemaphore(client, key, 5, DAY)
        assert semaphore.calc_delay() == 0.0
        client.script_flush()
        client.config_resetstat()
        assert 86_000 < semaphore.calc_delay() <= 86_400
        assert stored(client, key)["hits"] == 2
        # One EVALSHA answered NOSCRIPT, one load, one EVALSHA that ran.
        stats = client.info("commandstats")
        evalsha = stats["cmdstat_evalsha"]
        assert stats["cmdstat_script|load"]["calls"] == 1
        assert (evalsha["calls"], evalsha["failed_calls"]) == (2, 1)

    @pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "asyncio"])
    def test_an_unreachable_server_raises_at_the_first_call(self, asynchronous):
        with temporary_folder() as folder:
            socket = str(Path(folder) / "nobody.sock")
            if asynchronous:
                client = redis.asyncio.Redis(unix_socket_path=socket, retry=None, socket_timeout=5)
                semaphore = AsyncRedisSemaphore(client, "k", 3, DAY)
                call = lambda: asyncio.run(semaphore.calc_delay())  # noqa: E731
            else:
                client = redis.Redis(unix_socket_path=socket, retry=None, socket_timeout=5)
                call = RedisSemaphore(client, "k", 3, DAY).calc_delay
            with pytest.raises(SharedQuotaError, match="^quota key 'k': no answer") as raised:
                call()
        assert isinstance(raised.value.__cause__, redis.ConnectionError)

    @pytest.mark.parametrize(
        "occupy",
        [
            lambda client, key: client.hset(key, "hits", "1"),
            lambda client, key: client.rpush(key, "x"),
            lambda client, key: client.sadd(key, "x"),
        ],
        ids=["hash", "list", "set"],
    )
    def test_a_key_of_another_type_raises(self, redis_server, key, occupy):
        client = redis_server.client()
        occupy(client, key)
        kind = client.type(key)
        semaphore = RedisSemaphore(client, key, 3, DAY)
        with pytest.raises(SharedQuotaError, match="the server refused the call: .*WRONGTYPE"):
            semaphore.calc_delay()
        assert client.type(key) == kind

    def test_differing_settings_on_one_key_raise_naming_both(self, redis_server, key):
        client = redis_server.client()
        first = RedisSemaphore(client, key, 3, timedelta(seconds=1))
        assert first.calc_delay() == 0.0
        other = RedisSemaphore(client, key, 5, timedelta(seconds=2))
        with pytest.raises(SettingsConflictError) as raised:
            other.calc_delay()
        assert str(raised.value) == (
            f"quota key '{key}' holds access_times 3 per 0:00:01 (1000000 µs), but this caller "
            "asks for access_times 5 per 0:00:02 (2000000 µs)"
        )
        assert isinstance(raised.value.__cause__, redis.ResponseError)
        assert first.calc_delay() == pytest.approx(1.0, abs=0.1)

    def test_a_deadline_past_what_the_script_counts_exactly_raises_and_writes_nothing(
        self, redis_server, key
    ):
        client = redis_server.client()
        semaphore = RedisSemaphore(client, key, 1, MAX_PERIOD)
        assert semaphore.calc_delay() == 0.0
        before = client.get(key), client.pexpiretime(key)
        with pytest.raises(SharedQuotaError, match="RANGE deadline .* past 2\\^53"):
            semaphore.calc_delay()
        assert (client.get(key), client.pexpiretime(key)) == before


def restart(folder, client, semaphore, calls):
    server = RedisServer(folder, tcp=True).start()
    client.connection_pool.connection_kwargs["port"] = server.port
    calls(11)
    calls(5)
    server.kill()
    server.start()
    return server


def failover_to_a_lagging_replica(folder, client, semaphore, calls):
    (folder / "master").mkdir()
    (folder / "replica").mkdir()
    master = RedisServer(folder / "master", tcp=True).start()
    replica = RedisServer(
        folder / "replica", tcp=True, extra=("--replicaof", "127.0.0.1", str(master.port))
    ).start()
    client.connection_pool.connection_kwargs["port"] = master.port
    calls(11)
    settled = time.monotonic() + 10
    while replica.cli("GET", semaphore.key) != master.cli("GET", semaphore.key):
        assert time.monotonic() < settled, "the replica never caught up"
        time.sleep(0.01)
    # Cut off from its master here, the replica misses the last 5 calls, then takes over.
    replica.cli("REPLICAOF", "NO", "ONE")
    calls(5)
    master.kill()
    # As a client of a sentinel would, it drops its connections and asks the new master.
    client.connection_pool.connection_kwargs["port"] = replica.port
    client.connection_pool.reset()
    return master, replica


def eviction(folder, client, semaphore, calls):
    # volatile-ttl evicts the key whose expiry is nearest first; the filler expires later than the
    # quota, whose replayed deadlines lie in 2100.
    server = RedisServer(
        folder, tcp=True, extra=("--maxmemory", "4mb", "--maxmemory-policy", "volatile-ttl")
    ).start()
    client.connection_pool.connection_kwargs["port"] = server.port
    with pytest.warns(RuntimeWarning, match="maxmemory-policy volatile-ttl"):
        calls(16)
    filler = client.pipeline(transaction=False)
    for index in range(20_000):
        filler.set(f"filler:{index}", "x" * 512, exat=ORIGIN // SECOND + 10 * 365 * 86400)
        if index % 500 == 499:
            filler.execute()
            if not client.exists(semaphore.key):
                break
    assert not client.exists(semaphore.key), "the quota's key was never evicted"
    client.delete(*(f"filler:{i}" for i in range(index + 1)))
    return server


class TestLoss:
    """16 calls to 2 per 10 s told, the state lost, 16 more calls on the same semaphore: counted
    by the moments told, each 10 s from the first holds at most 2, but for the one where the new
    window meets the lost one's end."""

    @pytest.mark.parametrize("lose", [restart, failover_to_a_lagging_replica, eviction])
    def test_a_lost_window_lets_through_at_most_one_window_more(self, key, lose):
        period_us = 10 * SECOND
        client = redis.Redis(host="127.0.0.1", port=0, socket_timeout=5)
        semaphore = RedisSemaphore(client, key, 2, timedelta(microseconds=period_us))
        told = []

        def calls(count, moment=0):
            for _ in range(count):
                delay = semaphore._calc_delay_at(ORIGIN + moment)
                told.append(moment + round(delay * SECOND))

        with temporary_folder() as folder:
            servers = lose(Path(folder), client, semaphore, calls)
            try:
                calls(16, moment=SECOND)
            finally:
                for server in servers if isinstance(servers, tuple) else (servers,):
                    server.stop()
                client.close()
        by_period = Counter(moment // period_us for moment in told)
        counts = [by_period[period] for period in range(max(by_period) + 1)]
        # Told alone, 32 calls hold 1, 1, then 2 a period; the lost window's end holds 2 more.
        assert counts == [1, 1] + [2] * 6 + [4] + [2] * 7


class TestBounds:
    """Every call ends within the semaphore's `timeout`, and a failure on the client's side is
    told as such."""

    # (client options, the timeout the semaphore reads from them): each attempt may wait for the
    # connection and for the answer, and the client's retries multiply that.
    @pytest.mark.parametrize(
        ("options", "timeout"),
        [
            ({"retry": None}, 0.75),
            ({"retry": Retry(NoBackoff(), 1)}, 1.5),
            ({"retry": Retry(ConstantBackoff(0.1), 2)}, 2.45),
        ],
    )
    def test_a_stalled_server_raises_within_the_timeout_read_from_the_client(
        self, own_redis_server, key, options, timeout
    ):
        client = own_redis_server.client(socket_timeout=0.5, socket_connect_timeout=0.25, **options)
        semaphore = RedisSemaphore(client, key, 5, DAY)
        assert semaphore.timeout == pytest.approx(timeout)
        assert semaphore.calc_delay() == 0.0
        own_redis_server.signal(signal.SIGSTOP)
        try:
            started = time.monotonic()
            with pytest.raises(SharedQuotaError, match=f"^quota key '{re.escape(key)}': no answer"):
                semaphore.calc_delay()
            assert time.monotonic() - started <= timeout + 0.5
        finally:
            own_redis_server.signal(signal.SIGCONT)

    @pytest.mark.parametrize(
        "options", [{"socket_timeout": None}, {}], ids=["no socket timeout", "default client"]
    )
    def test_an_asyncio_call_to_a_stalled_server_ends_at_the_semaphores_timeout(
        self, own_redis_server, key, options
    ):
        async def stalled():
            client = own_redis_server.async_client(**options)
            semaphore = AsyncRedisSemaphore(client, key, 5, DAY, timeout=0.5)
            try:
                assert await semaphore.calc_delay() == 0.0
                own_redis_server.signal(signal.SIGSTOP)
                started = time.monotonic()
                with pytest.raises(SharedQuotaError) as raised:
                    await semaphore.calc_delay()
                return time.monotonic() - started, str(raised.value)
            finally:
                own_redis_server.signal(signal.SIGCONT)
                await client.aclose()

        took, message = asyncio.run(stalled())
        assert message == (
            f"quota key '{key}': no answer from the server within the semaphore's timeout of 0.5 s"
        )
        assert 0.5 <= took < 0.5 + 0.5

    @pytest.mark.parametrize(
        ("make", "message"),
        [
            (
                lambda: redis.Redis(socket_timeout=None),
                "the client has no socket_timeout, so a call to a server that stalls would wait "
                "for ever",
            ),
            (
                lambda: redis.Redis(
                    connection_pool=redis.BlockingConnectionPool(socket_timeout=1, timeout=None)
                ),
                "the client's BlockingConnectionPool has timeout=None, so a call that finds "
                "every connection busy would wait for ever",
            ),
        ],
        ids=["no socket timeout", "pool that waits for ever"],
    )
    def test_a_sync_client_that_could_wait_for_ever_is_refused(self, make, message):
        with pytest.raises(ValueError, match="^" + re.escape(message)):
            RedisSemaphore(make(), "k", 3, DAY)

    @pytest.mark.parametrize(
        ("semaphore", "client", "message"),
        [
            (
                RedisSemaphore,
                lambda: redis.asyncio.Redis(),
                "RedisSemaphore takes a redis.Redis or redis.RedisCluster, not "
                "redis.asyncio.client.Redis: for that client use AsyncRedisSemaphore",
            ),
            (
                AsyncRedisSemaphore,
                lambda: redis.Redis(),
                "AsyncRedisSemaphore takes a redis.asyncio.Redis or redis.asyncio.RedisCluster, "
                "not redis.client.Redis: for that client use RedisSemaphore",
            ),
            (
                RedisSemaphore,
                lambda: "localhost:6379",
                "RedisSemaphore takes a redis.Redis or redis.RedisCluster, not builtins.str",
            ),
        ],
        ids=["asyncio client to RedisSemaphore", "sync client to AsyncRedisSemaphore", "str"],
    )
    def test_a_client_of_the_wrong_kind_is_refused_when_the_semaphore_is_made(
        self, semaphore, client, message
    ):
        with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
            semaphore(client(), "k", 3, DAY)

    def test_a_full_pool_is_told_as_the_clients_and_a_blocking_pool_serves_500_tasks(
        self, redis_server, key
    ):
        async def tasks(pool):
            client = redis.asyncio.Redis(connection_pool=pool)
            # Gathered, the 500 would be one call on one connection: each asks alone here.
            semaphore = AsyncRedisSemaphore(client, key, 10, DAY, gather=False)
            try:
                return await asyncio.gather(
                    *(semaphore.calc_delay() for _ in range(500)), return_exceptions=True
                )
            finally:
                await client.aclose()

        where = {"path": redis_server.unix_socket, "socket_timeout": 5}
        full = asyncio.run(
            tasks(
                redis.asyncio.ConnectionPool(
                    connection_class=redis.asyncio.UnixDomainSocketConnection,
                    max_connections=4,
                    **where,
                )
            )
        )
        failures = [told for told in full if isinstance(told, BaseException)]
        assert failures, "500 tasks never found the pool of 4 full"
        assert {str(failure).split(" (")[0] for failure in failures} == {
            f"quota key '{key}': the client's connection pool is exhausted, so nothing was sent"
        }
        served = len(full) - len(failures)
        client = redis_server.client()
        client.delete(key)
        told = asyncio.run(
            tasks(
                redis.asyncio.BlockingConnectionPool(
                    connection_class=redis.asyncio.UnixDomainSocketConnection,
                    max_connections=4,
                    timeout=10,
                    **where,
                )
            )
        )
        assert days_ahead(told) == days_ahead(told_alone(10, 500))
        assert served < 500

    def test_150_threads_share_one_client_through_a_blocking_pool(self, redis_server, key):
        pool = redis.BlockingConnectionPool(
            connection_class=redis.UnixDomainSocketConnection,
            path=redis_server.unix_socket,
            max_connections=4,
            timeout=10,
            socket_timeout=5,
        )
        semaphore = RedisSemaphore(redis.Redis(connection_pool=pool), key, 10, DAY)
        assert semaphore.timeout > 10
        with ThreadPoolExecutor(150) as threads:
            told = list(threads.map(lambda _: semaphore.calc_delay(), range(3000)))
        assert days_ahead(told) == days_ahead(told_alone(10, 3000))


class TestEviction:
    @pytest.mark.parametrize(
        ("settings", "warns"),
        [
            (("--maxmemory", "64mb", "--maxmemory-policy", "allkeys-lru"), True),
            (("--maxmemory", "64mb", "--maxmemory-policy", "volatile-ttl"), True),
            (("--maxmemory", "64mb", "--maxmemory-policy", "noeviction"), False),
            (("--maxmemory", "0", "--maxmemory-policy", "allkeys-lru"), False),
        ],
        ids=["allkeys-lru", "volatile-ttl", "noeviction", "no maxmemory"],
    )
    def test_a_server_that_may_evict_the_key_warns_once_a_client(self, key, settings, warns):
        with temporary_folder() as folder:
            server = RedisServer(Path(folder), extra=settings).start()
            try:
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    for client in (server.client(), server.client()):
                        for _ in range(2):
                            RedisSemaphore(client, key, 3, DAY).calc_delays(2)
            finally:
                server.stop()
        texts = [str(warning.message) for warning in caught]
        assert all(warning.category is RuntimeWarning for warning in caught)
        policy = settings[-1]
        expected = (
            f"quota key '{key}': the server may evict it (maxmemory 67108864, maxmemory-policy "
            f"{policy}); an evicted quota starts afresh, and only callers that were told moments "
            "keep theirs. Give quotas a server with maxmemory-policy noeviction"
        )
        assert texts == ([expected] * 2 if warns else [])


# What a quota's user needs: its keys, the script (run by digest, loaded when the server lacks
# it) and the commands the script calls. CONFIG GET, for the eviction warning, is optional.
QUOTA_ACL = ["~quota:*", "+evalsha", "+script|load", "+time", "+get", "+set"]


class TestPermissions:
    @pytest.fixture
    def acl_server(self):
        with temporary_folder() as folder:
            server = RedisServer(Path(folder)).start()
            try:
                yield server
            finally:
                server.stop()

    def as_user(self, server, *rules):
        admin = server.client()
        admin.acl_setuser("quota-user", enabled=True, passwords=["+secret"], reset_keys=True)
        server.cli("ACL", "SETUSER", "quota-user", "resetkeys", "-@all", *rules)
        return server.client(username="quota-user", password="secret")

    def test_the_documented_acl_runs_a_quota(self, acl_server):
        client = self.as_user(acl_server, *QUOTA_ACL)
        semaphore = RedisSemaphore(client, "quota:acl", 2, DAY)
        told = semaphore.calc_delays(3) + [semaphore.calc_delay()]
        assert days_ahead(told) == days_ahead(told_alone(2, 4))
        admin = acl_server.client()
        assert stored(admin, "quota:acl")["access_times"] == 2
        assert admin.pttl("quota:acl") > 0

    @pytest.mark.parametrize("left_out", QUOTA_ACL)
    def test_anything_less_fails_cleanly_writing_nothing(self, acl_server, left_out):
        client = self.as_user(acl_server, *(rule for rule in QUOTA_ACL if rule != left_out))
        with pytest.raises(SharedQuotaError, match="^quota key 'quota:acl': the server refused"):
            RedisSemaphore(client, "quota:acl", 2, DAY).calc_delay()
        admin = acl_server.client()
        assert admin.exists("quota:acl") == 0


class TestStoredState:
    # A state written by something else than the script, under a quota of 3 per day: each is
    # refused naming the key and the field, and left as it stands.
    DAMAGED = [
        ("3 86400000000 1 -1000000", 'hits is "-1000000", not a decimal integer'),
        ("3 86400000000 1 nan", 'hits is "nan", not a decimal integer'),
        ("3 86400000000 1 1.5", 'hits is "1.5", not a decimal integer'),
        ("3 86400000000 1 4", "hits is 4, above access_times 3"),
        ("3 86400000000 inf 1", 'deadline_us is "inf", not a decimal integer'),
        ("3 86400000000 -5 1", 'deadline_us is "-5", not a decimal integer'),
        ("3 86400000000 9007199254740992 1", "deadline_us is 9007199254740992, not below 2^53"),
        ("3 86400000000 1e300 1", 'deadline_us is "1e300", not a decimal integer'),
        ("3 86400000000 1 1 1", "the value holds more than 4 fields"),
        ("3 86400000000 1", 'hits is "", not a decimal integer'),
        ("x", 'access_times is "x", not a decimal integer'),
        ("", 'access_times is "", not a decimal integer'),
    ]

    @pytest.mark.parametrize(("value", "reason"), DAMAGED, ids=[v or "empty" for v, _ in DAMAGED])
    def test_a_damaged_state_is_refused_naming_the_key_and_the_field(
        self, redis_server, key, value, reason
    ):
        client = redis_server.client()
        client.set(key, value, px=60_000)
        semaphore = RedisSemaphore(client, key, 3, DAY)
        for call in (semaphore.calc_delay, lambda: semaphore.calc_delays(4)):
            with pytest.raises(SharedQuotaError) as raised:
                call()
            assert str(raised.value) == (
                f"quota key '{key}' holds a damaged state, refused: {reason}; delete the key to "
                "start the quota afresh"
            )
        assert client.get(key) == value.encode()
        assert 0 < client.pttl(key) <= 60_000

    def test_every_call_leaves_the_state_with_its_expiry(self, redis_server, key):
        client = redis_server.client()
        semaphore = RedisSemaphore(client, key, 2, timedelta(seconds=30))
        for call in [semaphore.calc_delay] * 3 + [lambda: semaphore.calc_delays(5)]:
            call()
            assert client.pexpiretime(key) == math.ceil(stored(client, key)["deadline_us"] / 1000)

    def test_access_times_0_and_1_share_a_key_and_count_as_one(self, redis_server, key):
        client = redis_server.client()
        none, one = (RedisSemaphore(client, key, n, timedelta(seconds=2)) for n in (0, 1))
        moments = [0, 0, 500_000, 3 * SECOND, 9 * SECOND, 9 * SECOND]
        told = [
            (none if i % 2 else one)._calc_delay_at(ORIGIN + moment)
            for i, moment in enumerate(moments)
        ]
        assert told == [seconds for *_, seconds in replay_core(1, 2 * SECOND, moments)]


class TestAsyncio:
    @pytest.mark.parametrize("name", list(TIMELINES))
    def test_worked_timeline(self, redis_server, key, name):
        access_times, period_ms, rows = TIMELINES[name]

        async def replay():
            client = redis_server.async_client()
            semaphore = AsyncRedisSemaphore(
                client, key, access_times, timedelta(milliseconds=period_ms)
            )
            try:
                return [await semaphore._calc_delay_at(ORIGIN + row[0] * 1000) for row in rows]
            finally:
                await client.aclose()

        told = asyncio.run(replay())
        assert told == pytest.approx([result / 1000 for _, result, _, _ in rows], abs=1e-12)

    def test_tasks_and_a_sync_caller_share_one_key(self, redis_server, key):
        async def tasks():
            client = redis_server.async_client()
            semaphore = AsyncRedisSemaphore(client, key, 10, DAY)
            try:
                return await asyncio.gather(*(semaphore.calc_delay() for _ in range(25)))
            finally:
                await client.aclose()

        told = asyncio.run(tasks())
        told.append(RedisSemaphore(redis_server.client(), key, 10, DAY).calc_delay())
        assert days_ahead(told) == {0: 1, 1: 9, 2: 10, 3: 6}

    def test_differing_settings_raise(self, redis_server, key):
        RedisSemaphore(redis_server.client(), key, 3, DAY).calc_delay()

        async def other():
            client = redis_server.async_client()
            try:
                await AsyncRedisSemaphore(client, key, 3, 2 * DAY).calc_delay()
            finally:
                await client.aclose()

        with pytest.raises(SettingsConflictError, match=f"^quota key '{key}' holds access_times"):
            asyncio.run(other())


def on_a_fresh_client(redis_server, run):
    """What `run(client)` returns, on an asyncio client of its own that is closed after."""

    async def main():
        client = redis_server.async_client()
        try:
            return await run(client)
        finally:
            await client.aclose()

    return asyncio.run(main())


def script_calls(client):
    return client.info("commandstats").get("cmdstat_evalsha", {}).get("calls", 0)


def at_one_moment(access_times, per_period, calls):
    """The native core's rows for `calls` calls one after another at one moment."""
    return replay_core(access_times, per_period // MICROSECOND, [0] * calls)


def delays_of(rows):
    return [seconds for *_, seconds in rows]


class TestGathering:
    # 3 per day: each run of three callers is told one more day than the run before, so a caller
    # told out of its order would be told another run's delay.
    def test_the_callers_of_one_turn_are_told_what_calls_one_after_another_are(
        self, redis_server, key
    ):
        async def run(client):
            semaphore = AsyncRedisSemaphore(client, key, 3, DAY)
            return await asyncio.gather(*(semaphore.calc_delay() for _ in range(40)))

        core = at_one_moment(3, DAY, 40)
        assert on_a_fresh_client(redis_server, run) == delays_of(core)
        assert stored(redis_server.client(), key)["hits"] == core[-1][2]

    @pytest.mark.parametrize(("gather", "sent"), [(True, 1), (False, 50)])
    def test_one_turns_callers_are_one_script_call_unless_gather_is_off(
        self, redis_server, key, gather, sent
    ):
        async def run(client):
            semaphore = AsyncRedisSemaphore(client, key, 3, DAY, gather=gather)
            await semaphore.calc_delay()  # the script loaded and the server asked about eviction
            before = script_calls(redis_server.client())
            await asyncio.gather(*(semaphore.calc_delay() for _ in range(50)))
            return script_calls(redis_server.client()) - before

        assert on_a_fresh_client(redis_server, run) == sent

    @pytest.mark.parametrize(
        ("occupy", "error", "message"),
        [
            (lambda c, k: c.rpush(k, "x"), SharedQuotaError, "the server refused the call"),
            (
                lambda c, k: RedisSemaphore(c, k, 3, 2 * DAY).calc_delay(),
                SettingsConflictError,
                "holds access_times 3 per",
            ),
        ],
    )
    def test_a_failed_batch_raises_to_every_caller_its_own_exception(
        self, redis_server, key, occupy, error, message
    ):
        occupy(redis_server.client(), key)

        async def run(client):
            semaphore = AsyncRedisSemaphore(client, key, 3, DAY)
            calls = (semaphore.calc_delay() for _ in range(5))
            return await asyncio.gather(*calls, return_exceptions=True)

        told = on_a_fresh_client(redis_server, run)
        assert all(type(raised) is error and message in str(raised) for raised in told), told
        assert len({id(raised) for raised in told}) == 5

    def test_a_first_caller_cancelled_before_its_batch_left_takes_no_slot(self, redis_server, key):
        async def run(client):
            semaphore = AsyncRedisSemaphore(client, key, 3, DAY)
            assert await semaphore.calc_delay() == 0.0
            callers = [asyncio.ensure_future(semaphore.calc_delay()) for _ in range(5)]
            await asyncio.sleep(0)  # the five start: the first waits one turn for the others
            callers[0].cancel()
            gathered = asyncio.gather(*callers, return_exceptions=True)
            return await asyncio.wait_for(gathered, timeout=10)

        cancelled, *told = on_a_fresh_client(redis_server, run)
        assert isinstance(cancelled, asyncio.CancelledError)
        assert days_ahead(told) == {1: 2, 2: 2}
        assert told[0] == told[1] and told[2] == told[3]  # one server moment
        assert stored(redis_server.client(), key)["hits"] == 2

    def test_a_caller_cancelled_in_flight_leaves_the_others_their_answers(self, redis_server, key):
        sync = redis_server.client()
        RedisSemaphore(sync, key + ":warm", 3, DAY).calc_delay()  # the script is loaded

        async def run(client):
            semaphore = AsyncRedisSemaphore(client, key, 3, DAY)
            await client.config_get("maxmemory*")  # the connection is made before the pause
            # Scripts wait out a pause of writes, so the batch stays in flight until it ends.
            sync.execute_command("CLIENT", "PAUSE", "500", "WRITE")
            try:
                callers = [asyncio.ensure_future(semaphore.calc_delay()) for _ in range(6)]
                await asyncio.sleep(0.2)
                assert not any(caller.done() for caller in callers)
                callers[2].cancel()
                return await asyncio.gather(*callers, return_exceptions=True)
            finally:
                sync.execute_command("CLIENT", "UNPAUSE")

        told = on_a_fresh_client(redis_server, run)
        assert isinstance(told.pop(2), asyncio.CancelledError)
        expected = delays_of(at_one_moment(3, DAY, 6))
        assert told == expected[:2] + expected[3:]  # the cancelled caller's slot stays taken


def called_while_one_is_in_flight(redis_server, semaphore, joining):
    """What a call made while the server pauses writes tells (or raises), then what `joining`
    calls made while it is in flight tell, each call in a thread of its own."""
    told: dict[int, object] = {}

    def call(place):
        try:
            told[place] = semaphore.calc_delay()
        except SharedQuotaError as error:
            told[place] = error

    redis_server.client().execute_command("CLIENT", "PAUSE", "400", "WRITE")
    first = threading.Thread(target=call, args=(0,))
    first.start()
    time.sleep(0.1)
    others = [threading.Thread(target=call, args=(place,)) for place in range(1, joining + 1)]
    for thread in others:
        thread.start()
    for thread in [first, *others]:
        thread.join(timeout=30)
    return [told[place] for place in range(joining + 1)]


class TestGatheringThreads:
    # 3 per day after one call: the call in flight is told the first day, the five that join it
    # one day, three days with the second and one with the third.
    @pytest.mark.parametrize(("gather", "sent"), [(True, 2), (False, 6)])
    def test_threads_that_find_a_call_in_flight_go_next_as_one_call(
        self, redis_server, key, gather, sent
    ):
        semaphore = RedisSemaphore(redis_server.client(), key, 3, DAY, gather=gather)
        assert semaphore.calc_delay() == 0.0
        before = script_calls(redis_server.client())
        first, *joined = called_while_one_is_in_flight(redis_server, semaphore, 5)
        assert script_calls(redis_server.client()) - before == sent
        assert days_ahead([first]) == {1: 1}
        assert days_ahead(joined) == {1: 1, 2: 3, 3: 1}
        if gather:  # one server moment: the three told the same end are told it to the µs
            assert len({delay for delay in joined if 86_400 < delay <= 2 * 86_400}) == 1
        assert stored(redis_server.client(), key)["hits"] == 1

    def test_a_failed_batch_raises_to_every_thread_its_own_exception(self, redis_server, key):
        semaphore = RedisSemaphore(redis_server.client(), key, 3, DAY)
        redis_server.client().rpush(key, "x")
        told = called_while_one_is_in_flight(redis_server, semaphore, 5)
        assert all(
            type(raised) is SharedQuotaError and "the server refused the call" in str(raised)
            for raised in told
        ), told
        assert len({id(raised) for raised in told}) == 6

    def test_threads_sharing_one_semaphore_are_told_what_one_semaphore_tells(
        self, redis_server, key
    ):
        threads, calls, access_times = 16, 100, 70
        semaphore = RedisSemaphore(redis_server.client(), key, access_times, DAY)
        with ThreadPoolExecutor(threads) as pool:
            runs = pool.map(
                lambda _: [semaphore.calc_delay() for _ in range(calls)], range(threads)
            )
            told = [delay for run in runs for delay in run]
        local = Semaphore(access_times, DAY)
        assert days_ahead(told) == days_ahead(local.calc_delay() for _ in told)

    def test_a_child_forked_while_a_call_is_in_flight_does_not_wait_for_it(self, redis_server, key):
        client = redis_server.client(socket_timeout=10)
        semaphore = RedisSemaphore(client, key, 3, DAY)
        assert semaphore.calc_delay() == 0.0
        redis_server.client().execute_command("CLIENT", "PAUSE", "500", "WRITE")
        in_flight = threading.Thread(target=semaphore.calc_delay)
        in_flight.start()
        time.sleep(0.1)
        started = time.monotonic()
        child, _ = told_after_fork(semaphore)
        in_flight.join(timeout=30)
        # The child's own call waits out the pause; one that took the parent's call in flight
        # for its own would wait for it until the 10 s timeout.
        assert time.monotonic() - started < 5
        assert 0 < child <= 2 * 86_400


def told_after_fork(semaphore):
    """The delays the parent and a child forked from it are told by their next calls."""
    reading, writing = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(writing, repr(semaphore.calc_delay()).encode())
        finally:
            os._exit(0)
    os.close(writing)
    os.waitpid(pid, 0)
    with os.fdopen(reading) as pipe:
        child = float(pipe.read())
    return child, semaphore.calc_delay()


def test_after_fork_a_local_semaphore_counts_twice_and_a_shared_one_once(redis_server, key):
    local = Semaphore(2, DAY)
    shared = RedisSemaphore(redis_server.client(), key, 2, DAY)
    assert local.calc_delay() == shared.calc_delay() == 0.0
    # Each process holds a copy of the local state: both are told the one slot left.
    child, parent = told_after_fork(local)
    assert 86_000 < child <= 86_400 and 86_000 < parent <= 86_400
    child, parent = told_after_fork(shared)
    assert sorted(days_ahead([child, parent]).elements()) == [1, 2]


def test_a_server_that_cannot_start_is_reported():
    with temporary_folder() as folder:
        server = RedisServer(Path(folder), extra=("--no-such-option", "1"))
        with pytest.raises(RuntimeError, match="redis-server ended at start"):
            server.start()


def documented_recipe(marker):
    """The Python block of docs/shared-quota.md that holds `marker`, run for its definitions."""
    text = (ROOT / "docs/shared-quota.md").read_text(encoding="utf-8")
    (block,) = [b for b in re.findall(r"```py\n(.*?)```", text, flags=re.DOTALL) if marker in b]
    namespace: dict = {}
    exec(compile(block, "docs/shared-quota.md", "exec"), namespace)
    return namespace


def test_the_fallback_recipe_counts_locally_while_the_server_is_away(own_redis_server, key):
    fallback_quota = documented_recipe("class FallbackQuota")["FallbackQuota"]
    client = own_redis_server.client(socket_timeout=0.3, retry=None)
    quota = fallback_quota(client, key, 4, DAY, processes=2, retry_after=timedelta(seconds=1))
    assert quota.calc_delay() == 0.0
    assert stored(client, key)["hits"] == 1
    own_redis_server.signal(signal.SIGSTOP)
    try:
        # The first call waits for the timeout, then the local share of 2 a day answers; the
        # calls after it do not ask the server.
        assert quota.calc_delay() == 0.0
        started = time.monotonic()
        away = [quota.calc_delay() for _ in range(3)]
        assert time.monotonic() - started < 0.2
        assert days_ahead(away) == {1: 1, 2: 2}
    finally:
        own_redis_server.signal(signal.SIGCONT)
    time.sleep(1.1)
    # Back on the shared quota, which still holds its window. The request that timed out may
    # have reached the server when it went on, and then counts too: later, never sooner.
    assert 86_000 < quota.calc_delay() <= 86_400
    assert stored(client, key)["hits"] in (2, 3)


def test_without_redis_py_the_import_says_what_to_install():
    # None in sys.modules makes an import of that name fail, as if redis-py were not installed.
    child = "import sys; sys.modules['redis'] = None; import quorvanix_redis"
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert (
        "ImportError: quorvanix_redis needs redis-py 5 or newer: pip install 'quorvanix[redis]'"
        in done.stderr
    )

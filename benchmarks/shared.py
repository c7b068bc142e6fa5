"""`make bench-shared`: what a call to a quota shared through Redis costs, on a local redis-server
this script starts (127.0.0.1, a free port) and stops.

Latency per call (p50, p99) and calls per second of `RedisSemaphore.calc_delay()`, from one process
and from 8 processes on one key, beside the floor on the same connection: a bare PING and an
EVALSHA of a script that returns 1. Then the Redis backends of the rate limiters of
requirements/bench.txt that have one, used as their docs show, with their latency from one process
and the server's MEMORY USAGE for one quota of 1,000 and of 100,000 requests an hour, filled to
that many requests. Prints the tables; writes every figure to OUT/results.json. Nothing is
asserted.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time
from collections.abc import Callable
from datetime import timedelta
from pathlib import Path

import redis
from local_redis import SOCKET_TIMEOUT, running_server

from quorvanix_redis import RedisSemaphore

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from harness import Unavailable, import_peer, note  # noqa: E402

TARGET_RATIO = 1.3  # calc_delay() against PING, per call
HOUR = timedelta(hours=1)
QUOTAS = (1_000, 100_000)  # requests an hour, for the memory table
# Peers are filled to a quota of 100,000 by requests of this weight (their own cost or weight
# argument); at 1,000 every request is a single one, so both ways of filling are in the table.
FILL_WEIGHT = 1_000
FLOOR_SCRIPT = "return 1"
ONE_KEY = "bench:one-key"


def _semaphore(client: redis.Redis) -> Callable[[], object]:
    # Every call after the first waits and is counted; the end moves every thousand calls.
    return RedisSemaphore(client, ONE_KEY, 1_000, HOUR).calc_delay


def _evalsha(client: redis.Redis) -> Callable[[], object]:
    script = client.register_script(FLOOR_SCRIPT)
    return lambda: script()


CASES: dict[str, Callable[[redis.Redis], Callable[[], object]]] = {
    "PING": lambda client: client.ping,
    "EVALSHA of 'return 1'": _evalsha,
    "calc_delay()": _semaphore,
}


def timed(call: Callable[[], object], calls: int) -> list[int]:
    """Nanoseconds of each of `calls` calls, the clock read around each."""
    clock = time.perf_counter_ns
    samples = []
    append = samples.append
    for _ in range(calls):
        start = clock()
        call()
        append(clock() - start)
    return samples


def summary(samples: list[int], wall_ns: int) -> dict:
    ordered = sorted(samples)
    return {
        "calls": len(samples),
        "p50_us": ordered[len(ordered) // 2] / 1000,
        "p99_us": ordered[min(len(ordered) - 1, len(ordered) * 99 // 100)] / 1000,
        "calls_per_s": len(samples) / (wall_ns / 1e9),
    }


def one_process(port: int, calls: int, rounds: int) -> dict[str, dict]:
    """Each case in turn on one connection, `rounds` times over, so that a slow stretch of the
    machine falls on every case alike."""
    client = redis.Redis(host="127.0.0.1", port=port, socket_timeout=SOCKET_TIMEOUT)
    calls_of = {name: make(client) for name, make in CASES.items()}
    for call in calls_of.values():
        call()  # connects, loads the scripts
    samples: dict[str, list[int]] = {name: [] for name in CASES}
    wall: dict[str, int] = dict.fromkeys(CASES, 0)
    for _ in range(rounds):
        for name, call in calls_of.items():
            start = time.perf_counter_ns()
            samples[name] += timed(call, calls)
            wall[name] += time.perf_counter_ns() - start
    client.close()
    return {name: summary(samples[name], wall[name]) for name in CASES}


def child(port: int, case: str, calls: int) -> None:
    """One of the processes of the many-processes table: set up, wait for the word on standard
    input, make its calls, write its samples and when it ran (CLOCK_MONOTONIC, system-wide)."""
    client = redis.Redis(host="127.0.0.1", port=port, socket_timeout=SOCKET_TIMEOUT)
    call = CASES[case](client)
    call()
    sys.stdin.readline()
    started = time.monotonic_ns()
    samples = timed(call, calls)
    json.dump({"samples": samples, "started": started, "ended": time.monotonic_ns()}, sys.stdout)


def many_processes(port: int, processes: int, calls: int) -> dict[str, dict]:
    results = {}
    for case in CASES:
        children = [
            subprocess.Popen(
                [sys.executable, __file__, "child", str(port), case, str(calls)],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                text=True,
            )
            for _ in range(processes)
        ]
        try:
            time.sleep(1.0)  # every child has imported and connected
            for process in children:
                assert process.stdin is not None
                process.stdin.write("go\n")
                process.stdin.flush()
            runs = []
            for process in children:
                out, _ = process.communicate(timeout=300)
                if process.returncode != 0:
                    raise RuntimeError(f"a child of {case!r} failed ({process.returncode})")
                runs.append(json.loads(out))
        finally:
            for process in children:
                process.kill()
                process.wait()
        wall = max(run["ended"] for run in runs) - min(run["started"] for run in runs)
        results[case] = summary([s for run in runs for s in run["samples"]], wall)
    return results


# ---- the peers: each gives a call of one request on a key of its own, for a quota per hour ----


def _limits(strategy: str):
    def make(port: int, per_hour: int):
        limits = import_peer("limits")
        from limits import storage, strategies

        limiter = getattr(strategies, strategy)(
            storage.RedisStorage(f"redis://127.0.0.1:{port}", socket_timeout=SOCKET_TIMEOUT)
        )
        item = limits.RateLimitItemPerHour(per_hour)
        return lambda cost=1: limiter.hit(item, "bench", cost=cost)

    return make


def _throttled(using: str):
    def make(port: int, per_hour: int):
        throttled = import_peer("throttled")
        limiter = throttled.Throttled(
            key="bench",
            using=using,
            timeout=-1,  # answer at once, never wait
            quota=throttled.rate_limiter.per_hour(per_hour),
            store=throttled.store.RedisStore(server=f"redis://127.0.0.1:{port}/0"),
        )
        return lambda cost=1: limiter.limit(cost=cost)

    return make


def _pyrate(port: int, per_hour: int):
    pyrate_limiter = import_peer("pyrate_limiter")
    rates = [pyrate_limiter.Rate(per_hour, pyrate_limiter.Duration.HOUR)]
    bucket = pyrate_limiter.RedisBucket.init(
        rates, redis.Redis(host="127.0.0.1", port=port, socket_timeout=SOCKET_TIMEOUT), "bench"
    )
    limiter = pyrate_limiter.Limiter(bucket)
    return lambda cost=1: limiter.try_acquire("bench", weight=cost, blocking=False)


def _ours(port: int, per_hour: int):
    semaphore = RedisSemaphore(
        redis.Redis(host="127.0.0.1", port=port, socket_timeout=SOCKET_TIMEOUT),
        "bench",
        per_hour,
        HOUR,
    )

    def call(cost: int = 1) -> object:
        # No weight argument: a request of weight c is c calls.
        for _ in range(cost - 1):
            semaphore.calc_delay()
        return semaphore.calc_delay()

    return call


PEERS = {
    "quorvanix_redis calc_delay()": _ours,
    "limits fixed window": _limits("FixedWindowRateLimiter"),
    "limits moving window": _limits("MovingWindowRateLimiter"),
    "limits sliding window counter": _limits("SlidingWindowCounterRateLimiter"),
    "throttled-py GCRA": _throttled("gcra"),
    "throttled-py sliding window": _throttled("sliding_window"),
    "pyrate-limiter RedisBucket": _pyrate,
}


def memory_of_keys(client: redis.Redis) -> tuple[int, int]:
    """(bytes that MEMORY USAGE gives for every key, summed; how many keys)."""
    keys = list(client.scan_iter(count=1000))
    return sum(client.memory_usage(key, samples=0) or 0 for key in keys), len(keys)


def peers(port: int, calls: int) -> dict[str, dict]:
    client = redis.Redis(host="127.0.0.1", port=port, socket_timeout=SOCKET_TIMEOUT)
    results: dict[str, dict] = {}
    for name, make in PEERS.items():
        try:
            client.flushall()
            call = make(port, 10**9)
            call()
            start = time.perf_counter_ns()
            samples = timed(call, calls)
            row = summary(samples, time.perf_counter_ns() - start)
            for per_hour in QUOTAS:
                client.flushall()
                call = make(port, per_hour)
                weight = 1 if per_hour <= 1_000 else FILL_WEIGHT
                for _ in range(per_hour // weight):
                    call(weight)
                row[f"bytes_at_{per_hour}"], row[f"keys_at_{per_hour}"] = memory_of_keys(client)
        except Unavailable as missing:
            note(str(missing))
            continue
        except Exception as error:  # A peer whose backend fails here is reported, not fatal.
            note(f"{name} left out: {type(error).__name__}: {error}")
            continue
        results[name] = row
    client.flushall()
    client.close()
    return results


def floor_table(title: str, rows: dict[str, dict]) -> str:
    ping = rows["PING"]
    lines = [
        title,
        "| per call | p50 µs | p99 µs | calls/s | p50 × PING | calls/s × PING |",
        "| --- | ---: | ---: | ---: | ---: | ---: |",
    ]
    for name, row in rows.items():
        lines.append(
            f"| {name} | {row['p50_us']:.1f} | {row['p99_us']:.1f} | {row['calls_per_s']:,.0f} "
            f"| {row['p50_us'] / ping['p50_us']:.2f} "
            f"| {row['calls_per_s'] / ping['calls_per_s']:.2f} |"
        )
    return "\n".join(lines)


def peers_table(rows: dict[str, dict]) -> str:
    lines = [
        "one process, one key each; MEMORY USAGE summed over the keys the limiter made "
        "(keys), for a quota of N an hour after N requests",
        "| limiter | p50 µs | p99 µs | calls/s | bytes at 1,000/h | bytes at 100,000/h |",
        "| --- | ---: | ---: | ---: | ---: | ---: |",
    ]
    for name, row in rows.items():
        memory = " | ".join(f"{row[f'bytes_at_{n}']:,} ({row[f'keys_at_{n}']})" for n in QUOTAS)
        lines.append(
            f"| {name} | {row['p50_us']:.1f} | {row['p99_us']:.1f} | {row['calls_per_s']:,.0f} "
            f"| {memory} |"
        )
    return "\n".join(lines)


def versions() -> str:
    import importlib.metadata

    found = []
    for dist in ["quorvanix", "redis", "limits", "throttled-py", "pyrate-limiter"]:
        try:
            found.append(f"{dist} {importlib.metadata.version(dist)}")
        except importlib.metadata.PackageNotFoundError:
            found.append(f"{dist} absent")
    return ", ".join(found)


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "child":
        child(int(argv[1]), argv[2], int(argv[3]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path("build/bench-shared"))
    parser.add_argument("--calls", type=int, default=2_000, help="calls of a case per round")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of the one-process table")
    parser.add_argument("--processes", type=int, default=8)
    parser.add_argument("--peer-calls", type=int, default=3_000)
    args = parser.parse_args(argv)

    started = time.monotonic()
    with running_server(tcp=True) as server:
        redis_version = server.cli("INFO", "server").split("redis_version:")[1].split()[0]
        print(f"redis-server {redis_version} on 127.0.0.1:{server.port}; {versions()}")
        one = one_process(server.port, args.calls, args.rounds)
        many = many_processes(server.port, args.processes, args.calls)
        others = peers(server.port, args.peer_calls)

    print()
    print(floor_table(f"one process, {args.rounds} rounds of {args.calls:,} calls a case", one))
    print()
    print(floor_table(f"{args.processes} processes at once, {args.calls:,} calls each", many))
    print()
    print(peers_table(others))
    ratio = one["calc_delay()"]["p50_us"] / one["PING"]["p50_us"]
    ours = others.get("quorvanix_redis calc_delay()", {})
    print()
    print(
        f"calc_delay() p50 is {ratio:.2f} × PING's (target {TARGET_RATIO}); memory per quota key "
        f"{ours.get('bytes_at_1000')} / {ours.get('bytes_at_100000')} bytes at 1,000 / 100,000 "
        f"an hour; {time.monotonic() - started:.0f} s"
    )
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "results.json").write_text(
        json.dumps(
            {
                "redis_version": redis_version,
                "versions": versions(),
                "one_process": one,
                "many_processes": many,
                "peers": others,
            },
            indent=2,
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())

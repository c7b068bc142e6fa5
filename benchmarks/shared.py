"""`make bench-shared`: what a check of a quota shared through Redis costs, side by side with the
floor of a round trip and with the peers' Redis backends, in one run of interleaved rounds.

Two local redis-servers are started and stopped by this script, one on a Unix socket and one on a
free port of 127.0.0.1, each with a pool of worker processes that connect to it. A round runs every
case of CASES for a short burst, in a shuffled order, for every transport and every layout of
LAYOUTS (processes, keys), so that a slow stretch of the machine falls on every case alike. Each
burst is read at the server too: its CPU over the burst (INFO cpu) and the time and count of the
commands it ran (INFO commandstats). Every figure is the median over rounds of that round's figure;
ratios are to the floor of the same round, transport and layout. Then MEMORY USAGE per quota after a
full window, and the goals of the shared quota, computed from this run. Prints the tables, writes
them to OUT/tables.md and every figure to OUT/results.json. Nothing is asserted.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import os
import platform
import random
import select
import signal
import statistics
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any

import redis
import redis.asyncio
from local_redis import SOCKET_TIMEOUT, running_server

from quorvanix_redis import AsyncRedisSemaphore, RedisSemaphore

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import Unavailable, import_peer, note  # noqa: E402

HOUR = timedelta(hours=1)
# quorvanix_redis's cases: every call past the first thousand waits, and is still counted and
# written, as a peer's request under a quota it never reaches (PEER_QUOTA) is.
OUR_QUOTA = 1_000
PEER_QUOTA = 10**9
K = 16  # checks per calc_delays(k) call
KEYS = 16
LAYOUTS = ((1, 1), (8, 1), (8, KEYS), (16, 1), (16, KEYS))  # (processes, keys)
TASKS = (1, 10, 100)  # asyncio tasks on one client, in the one-process layout only
MEMORY_QUOTAS = (1_000, 100_000)  # requests an hour
# The peers reach 100,000 by requests of this weight, quorvanix_redis by calc_delays(FILL_WEIGHT).
FILL_WEIGHT = 1_000
FLOOR_SCRIPT = "return 1"
OURS = "quorvanix_redis"
GATHERED = "asyncio `calc_delay()` gathered, {tasks} tasks"
# What a burst may take beyond its seconds before its worker counts as stuck.
REPLY_SECONDS = 60.0

# ---- where a server listens, as each client library spells it ----


@dataclass(frozen=True)
class Where:
    unix_socket: str = ""
    port: int = 0

    def address(self) -> dict[str, Any]:
        if self.unix_socket:
            return {"unix_socket_path": self.unix_socket, "socket_timeout": SOCKET_TIMEOUT}
        return {"host": "127.0.0.1", "port": self.port, "socket_timeout": SOCKET_TIMEOUT}

    def client(self) -> redis.Redis:
        return redis.Redis(**self.address())

    def async_client(self) -> redis.asyncio.Redis:
        return redis.asyncio.Redis(**self.address())

    def url(self, unix_scheme: str = "unix") -> str:
        if self.unix_socket:
            return f"{unix_scheme}://{self.unix_socket}"
        return f"redis://127.0.0.1:{self.port}/0"


# ---- the cases: each makes (a call of one burst step, a request of weight w or None) ----

Call = Callable[[], Any]
Weighted = Callable[[int], Any] | None
Make = Callable[[Where, str, int], tuple[Call, Weighted]]


def _ping(where: Where, key: str, per_hour: int) -> tuple[Call, Weighted]:
    return where.client().ping, None


def _evalsha(where: Where, key: str, per_hour: int) -> tuple[Call, Weighted]:
    script = where.client().register_script(FLOOR_SCRIPT)
    return lambda: script(), None


def _ours(checks: int) -> Make:
    def make(where: Where, key: str, per_hour: int) -> tuple[Call, Weighted]:
        semaphore = RedisSemaphore(where.client(), key, per_hour, HOUR)
        call = semaphore.calc_delay if checks == 1 else lambda: semaphore.calc_delays(checks)
        return call, semaphore.calc_delays

    return make


def _limits(strategy: str) -> Make:
    def make(where: Where, key: str, per_hour: int) -> tuple[Call, Weighted]:
        limits = import_peer("limits")
        from limits import storage, strategies

        limiter = getattr(strategies, strategy)(
            storage.RedisStorage(where.url("redis+unix"), socket_timeout=SOCKET_TIMEOUT)
        )
        item = limits.RateLimitItemPerHour(per_hour)
        return lambda: limiter.hit(item, key), lambda cost: limiter.hit(item, key, cost=cost)

    return make


def _throttled(where: Where, key: str, per_hour: int) -> tuple[Call, Weighted]:
    throttled = import_peer("throttled")
    limiter = throttled.Throttled(
        key=key,
        using="gcra",
        timeout=-1,  # answer at once, never wait
        quota=throttled.rate_limiter.per_hour(per_hour),
        store=throttled.store.RedisStore(
            server=where.url(), options={"SOCKET_TIMEOUT": SOCKET_TIMEOUT}
        ),
    )
    return limiter.limit, lambda cost: limiter.limit(cost=cost)


def _pyrate(where: Where, key: str, per_hour: int) -> tuple[Call, Weighted]:
    pyrate_limiter = import_peer("pyrate_limiter")
    rates = [pyrate_limiter.Rate(per_hour, pyrate_limiter.Duration.HOUR)]
    limiter = pyrate_limiter.Limiter(pyrate_limiter.RedisBucket.init(rates, where.client(), key))
    return (
        lambda: limiter.try_acquire(key, blocking=False),
        lambda cost: limiter.try_acquire(key, weight=cost, blocking=False),
    )


def _async_ping(where: Where, key: str, per_hour: int) -> tuple[Call, Weighted]:
    return where.async_client().ping, None


def _async_ours(gather: bool) -> Make:
    def make(where: Where, key: str, per_hour: int) -> tuple[Call, Weighted]:
        semaphore = AsyncRedisSemaphore(
            where.async_client(), key, per_hour, HOUR, timeout=SOCKET_TIMEOUT, gather=gather
        )
        return semaphore.calc_delay, None

    return make


@dataclass(frozen=True)
class Case:
    name: str
    make: Make
    floor: str  # the case each figure is divided by, in the same round and layout
    per_hour: int = PEER_QUOTA
    checks: int = 1  # checks answered by one call
    tasks: int = 0  # asyncio tasks sharing one client; 0: one call at a time, no event loop
    peer: bool = False


def asyncio_cases(tasks: int) -> list[Case]:
    """At `tasks` tasks on one asyncio client: the floor, then calc_delay() gathered and not."""
    floor = f"asyncio PING, {tasks} tasks"
    alone = f"asyncio `calc_delay()` gather=False, {tasks} tasks"
    return [
        Case(floor, _async_ping, floor, tasks=tasks),
        Case(GATHERED.format(tasks=tasks), _async_ours(True), floor, OUR_QUOTA, tasks=tasks),
        Case(alone, _async_ours(False), floor, OUR_QUOTA, tasks=tasks),
    ]


CASES = [
    Case("PING", _ping, "PING"),
    Case("EVALSHA of `return 1`", _evalsha, "PING"),
    Case("`calc_delay()`", _ours(1), "PING", OUR_QUOTA),
    Case(f"`calc_delays({K})`, per check", _ours(K), "PING", OUR_QUOTA, checks=K),
    Case("limits, fixed window", _limits("FixedWindowRateLimiter"), "PING", peer=True),
    Case("limits, moving window", _limits("MovingWindowRateLimiter"), "PING", peer=True),
    Case("throttled-py, GCRA", _throttled, "PING", peer=True),
    Case("pyrate-limiter, `RedisBucket`", _pyrate, "PING", peer=True),
    *(case for tasks in TASKS for case in asyncio_cases(tasks)),
]
CASE = {case.name: case for case in CASES}


def cases_of(processes: int) -> list[Case]:
    return [case for case in CASES if processes == 1 or not case.tasks]


def key_of(case: Case, index: int) -> str:
    return f"bench:{CASES.index(case)}:{index}"


# ---- a worker process: one burst per order, its samples back on standard output ----


def timed(call: Call, seconds: float, most: int) -> list[int]:
    """Nanoseconds of each call, the clock read around each, for `seconds` or `most` calls."""
    clock = time.perf_counter_ns
    samples: list[int] = []
    append = samples.append
    end = clock()
    deadline = end + int(seconds * 1e9)
    while end < deadline and len(samples) < most:
        start = clock()
        call()
        end = clock()
        append(end - start)
    return samples


async def timed_tasks(call: Call, tasks: int, seconds: float, most: int) -> list[int]:
    """`timed` for `tasks` tasks awaiting `call` at once, their samples together."""
    clock = time.perf_counter_ns
    samples: list[int] = []
    deadline = clock() + int(seconds * 1e9)

    async def task() -> None:
        end = clock()
        while end < deadline and len(samples) < most:
            start = clock()
            await call()
            end = clock()
            samples.append(end - start)

    await asyncio.wait_for(
        asyncio.gather(*(task() for _ in range(tasks))), seconds + REPLY_SECONDS / 2
    )
    return samples


async def all_at_once(call: Call, tasks: int) -> None:
    await asyncio.gather(*(call() for _ in range(tasks)))


def worker(where: Where) -> None:
    """Orders on standard input, one JSON line each: set up (or reuse) the case's call on its key,
    answer ready, wait for the word, run the burst, answer its samples and when it ran
    (CLOCK_MONOTONIC, the same for every process). Ends at the end of its input."""
    loop = asyncio.new_event_loop()  # the one loop that every asyncio client here is bound to
    made: dict[tuple[str, str], Call] = {}

    def answer(reply: dict) -> None:
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()

    for line in sys.stdin:
        order = json.loads(line)
        case = CASE[order["case"]]
        try:
            call = made.get((case.name, order["key"]))
            if call is None:
                call, _ = case.make(where, order["key"], case.per_hour)
                if case.tasks:  # as many at once as the burst makes: the pool's connections
                    loop.run_until_complete(all_at_once(call, case.tasks))
                else:
                    call()  # connects, loads the script, asks what it asks once
                made[case.name, order["key"]] = call
        except Exception as error:  # reported to the coordinator, which leaves the case out
            answer({"error": f"{type(error).__name__}: {error}"})
            continue
        answer({"ready": True})
        if sys.stdin.readline().strip() != "go":
            continue  # another worker of the burst failed to set up
        started = time.monotonic_ns()
        if case.tasks:
            samples = loop.run_until_complete(
                timed_tasks(call, case.tasks, order["seconds"], order["most"])
            )
        else:
            samples = timed(call, order["seconds"], order["most"])
        answer({"samples": samples, "started": started, "ended": time.monotonic_ns()})


# ---- the coordinator ----


class Workers:
    """Worker processes on one server, each its own connections; killed however the run ends."""

    def __init__(self, name: str, where: Where, count: int) -> None:
        self.name = name
        self.where = where
        self.server = where.client()
        self.processes: list[subprocess.Popen[str]] = []
        for _ in range(count):
            self.processes.append(
                subprocess.Popen(
                    [sys.executable, __file__, "worker", json.dumps(where.__dict__)],
                    stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE,
                    text=True,
                )
            )

    def close(self) -> None:
        for process in self.processes:
            process.kill()
            process.wait(timeout=10)
        self.server.close()

    @staticmethod
    def tell(process: subprocess.Popen[str], text: str) -> None:
        assert process.stdin is not None
        process.stdin.write(text + "\n")
        process.stdin.flush()

    @staticmethod
    def heard(process: subprocess.Popen[str], seconds: float) -> dict:
        assert process.stdout is not None
        ready, _, _ = select.select([process.stdout], [], [], seconds)
        if not ready:
            raise RuntimeError(f"a worker gave no answer within {seconds:.0f} s")
        line = process.stdout.readline()
        if not line:
            raise RuntimeError(f"a worker ended (exit status {process.wait(timeout=10)})")
        return json.loads(line)

    def server_counts(self) -> tuple[float, dict[str, dict]]:
        """(the CPU seconds of the server's main thread, its commandstats), INFO's own calls out."""
        cpu = self.server.info("cpu")
        main = "_main_thread" if "used_cpu_sys_main_thread" in cpu else ""
        stats = self.server.info("commandstats")
        return cpu[f"used_cpu_sys{main}"] + cpu[f"used_cpu_user{main}"], {
            name.removeprefix("cmdstat_"): row for name, row in stats.items() if "info" not in name
        }

    def burst(self, case: Case, processes: int, keys: int, seconds: float, most: int) -> dict:
        """One burst of `case` from `processes` workers at once, worker i on key i mod `keys`."""
        chosen = self.processes[:processes]
        for index, process in enumerate(chosen):
            order = {"case": case.name, "key": key_of(case, index % keys)}
            self.tell(process, json.dumps({**order, "seconds": seconds, "most": most}))
        replies = [self.heard(process, REPLY_SECONDS) for process in chosen]
        errors = {reply["error"] for reply in replies if "error" in reply}
        if errors:
            for process, reply in zip(chosen, replies, strict=True):
                if "ready" in reply:
                    self.tell(process, "skip")
            raise Unavailable(f"{case.name} left out on {self.name}: {'; '.join(errors)}")
        cpu_before, stats_before = self.server_counts()
        wall_before = time.monotonic_ns()
        for process in chosen:
            self.tell(process, "go")
        runs = [self.heard(process, seconds + REPLY_SECONDS) for process in chosen]
        wall_after = time.monotonic_ns()
        cpu_after, stats_after = self.server_counts()
        return figures_of(
            case,
            [s for run in runs for s in run["samples"]],
            max(run["ended"] for run in runs) - min(run["started"] for run in runs),
            (cpu_after - cpu_before) / ((wall_after - wall_before) / 1e9),
            {
                name: {
                    field: row[field] - stats_before.get(name, {}).get(field, 0)
                    for field in ("calls", "usec")
                }
                for name, row in stats_after.items()
            },
        )


def figures_of(
    case: Case, samples: list[int], wall_ns: int, server_cpu: float, commands: dict
) -> dict:
    ordered = sorted(samples)
    checks = len(samples) * case.checks
    # A script's own redis.calls are counted too, and its time holds theirs: the command of the
    # most time is the one the client sent.
    sent = max(commands, key=lambda name: commands[name]["usec"])
    return {
        "calls": len(samples),
        "p50_us": ordered[len(ordered) // 2] / 1000 / case.checks,
        "p99_us": ordered[min(len(ordered) - 1, len(ordered) * 99 // 100)] / 1000 / case.checks,
        "checks_per_s": checks / (wall_ns / 1e9),
        "server_cpu": server_cpu,
        "server_command": sent,
        "server_us_per_check": commands[sent]["usec"] / checks,
        "round_trips_per_call": commands[sent]["calls"] / len(samples),
        "round_trips_per_check": commands[sent]["calls"] / checks,
        "server_commands_per_check": sum(row["calls"] for row in commands.values()) / checks,
    }


def with_ratios(rounds: dict[tuple, list[dict]]) -> None:
    """Each round's figures divided by its floor's of the same round, transport and layout."""
    for (transport, processes, keys, name), figures in rounds.items():
        floors = rounds.get((transport, processes, keys, CASE[name].floor), [])
        for figure, floor in zip(figures, floors, strict=False):
            figure["p50_x_floor"] = figure["p50_us"] / floor["p50_us"]
            figure["checks_per_s_x_floor"] = figure["checks_per_s"] / floor["checks_per_s"]


def medians(figures: list[dict]) -> dict:
    out: dict[str, Any] = {"rounds": len(figures)}
    for field, value in figures[0].items():
        if isinstance(value, str):
            out[field] = statistics.mode(figure[field] for figure in figures)
        else:
            out[field] = statistics.median(figure[field] for figure in figures)
    return out


def run_rounds(pools: list[Workers], rounds: int, seconds: float, most: int) -> dict[tuple, dict]:
    figures: dict[tuple, list[dict]] = {}
    left_out: set[str] = set()
    shuffle = random.Random(0).shuffle  # the same orders in every run
    for number in range(rounds):
        started = time.monotonic()
        for pool in pools:
            for processes, keys in LAYOUTS:
                cases = [case for case in cases_of(processes) if case.name not in left_out]
                shuffle(cases)
                for case in cases:
                    try:
                        figure = pool.burst(case, processes, keys, seconds, most)
                    except Unavailable as missing:
                        note(str(missing))
                        left_out.add(case.name)
                        continue
                    figures.setdefault((pool.name, processes, keys, case.name), []).append(figure)
        print(f"round {number + 1}/{rounds}: {time.monotonic() - started:.1f} s", flush=True)
    for key in [key for key in figures if key[3] in left_out]:
        del figures[key]  # a case that failed part-way is not compared on fewer rounds
    with_ratios(figures)
    return {key: medians(rows) for key, rows in figures.items()}


# The name each limiter is given for the memory table, as short as the names the figures of
# earlier versions were measured with. Redis keeps the key's name beside its value: a quota named
# 12 characters takes 8 bytes more, 28 characters 24 more.
MEMORY_KEY = "bench"


def memory_per_quota(where: Where) -> dict[str, dict]:
    """MEMORY USAGE summed over every key each limiter made for one quota of N an hour, after N
    requests: single requests at 1,000, requests of weight FILL_WEIGHT at 100,000."""
    server = where.client()
    results: dict[str, dict] = {}
    try:
        for case in CASES:
            if case.tasks or case.checks != 1:
                continue
            row = {}
            try:
                for per_hour in MEMORY_QUOTAS:
                    server.flushall()
                    _, weighted = case.make(where, MEMORY_KEY, per_hour)
                    if weighted is None:
                        break
                    weight = 1 if per_hour <= OUR_QUOTA else FILL_WEIGHT
                    for _ in range(per_hour // weight):
                        weighted(weight)
                    keys = list(server.scan_iter(count=1000))
                    row[f"bytes_at_{per_hour}"] = sum(
                        server.memory_usage(key, samples=0) or 0 for key in keys
                    )
                    row[f"keys_at_{per_hour}"] = len(keys)
            except Unavailable as missing:
                note(str(missing))
                continue
            if row:
                results[case.name if case.peer else OURS] = row
        server.flushall()
    finally:
        server.close()
    return results


# ---- the tables ----

Column = tuple[str, Callable[[dict], str]]


def table(title: str, head: list[str], rows: list[tuple[list[str], dict]], columns: list[Column]):
    lines = [
        title,
        "",
        "| " + " | ".join([*head, *(name for name, _ in columns)]) + " |",
        "| " + " | ".join(["---"] * len(head) + ["---:"] * len(columns)) + " |",
    ]
    for labels, row in rows:
        lines.append("| " + " | ".join([*labels, *(show(row) for _, show in columns)]) + " |")
    return "\n".join(lines)


LATENCY: list[Column] = [
    ("p50 µs", lambda row: f"{row['p50_us']:,.1f}"),
    ("p99 µs", lambda row: f"{row['p99_us']:,.1f}"),
    ("p50 × floor", lambda row: f"{row['p50_x_floor']:.2f}"),
]
RATE: list[Column] = [
    ("checks/s", lambda row: f"{row['checks_per_s']:,.0f}"),
    ("checks/s × floor", lambda row: f"{row['checks_per_s_x_floor']:.2f}"),
    ("server CPU", lambda row: f"{row['server_cpu']:.0%}"),
]
SERVER: list[Column] = [
    ("server µs per check", lambda row: f"{row['server_us_per_check']:.2f}"),
    ("round trips per check", lambda row: f"{row['round_trips_per_check']:.2f}"),
    ("commands per check", lambda row: f"{row['server_commands_per_check']:.2f}"),
]


LEGEND = (
    "Each figure is the median over the rounds of that round's figure; a ratio is to the floor "
    "of the same round, transport and layout. p50 and p99 are of one call's latency, divided by "
    f"its checks (calc_delays({K}) answers {K}); checks/s are every process's checks over the time "
    "from the first start to the last end. Server CPU: the server's main thread's CPU time over "
    "the burst's wall time (INFO cpu). Server µs per check: the commandstats time of the command "
    "the client sent (a script's time holds its own redis.calls), over the checks; round trips "
    "per check: how many of those commands; commands per check: every command the server "
    "counted, a script's redis.calls included."
)


def memory_at(per_hour: int) -> Callable[[dict], str]:
    return lambda row: f"{row[f'bytes_at_{per_hour}']:,} ({row[f'keys_at_{per_hour}']})"


def tables(results: dict[tuple, dict], memory: dict[str, dict], transports: list[str]) -> list:
    def rows(processes: int, keys: int) -> list[tuple[list[str], dict]]:
        return [
            ([transport, case.name], results[transport, processes, keys, case.name])
            for transport in transports
            for case in cases_of(processes)
            if (transport, processes, keys, case.name) in results
        ]

    many = [
        ([str(processes), str(keys), *labels], row)
        for processes, keys in LAYOUTS[1:]
        for labels, row in rows(processes, keys)
    ]
    memory_rows = [([name], row) for name, row in memory.items()]
    return [
        table(
            "One process. Floor: PING, or asyncio PING at the same number of tasks.",
            ["transport", "case"],
            rows(1, 1),
            LATENCY + RATE + SERVER,
        ),
        table(
            "Many processes at once; process i on key i mod keys. Floor: PING.",
            ["processes", "keys", "transport", "case"],
            many,
            LATENCY + RATE,
        ),
        table(
            "MEMORY USAGE summed over the keys a limiter made for one quota of N an hour after "
            f"N requests (keys), the quota named {MEMORY_KEY!r}: a longer name takes more",
            ["limiter"],
            memory_rows,
            [(f"bytes at {n:,}/h", memory_at(n)) for n in MEMORY_QUOTAS],
        ),
    ]


def goals(results: dict[tuple, dict], memory: dict[str, dict], transports: list[str]) -> dict:
    """The goals of the shared quota, each as (what this run measured, the goal, whether met)."""
    peers = [case.name for case in CASES if case.peer]

    def each(processes: int, name: str, field: str) -> dict[str, float]:
        return {
            transport: results[transport, processes, 1, name][field]
            for transport in transports
            if (transport, processes, 1, name) in results
        }

    ours = each(1, "`calc_delay()`", "p50_x_floor")
    best_peer = {
        transport: min(
            (
                (results[transport, 1, 1, peer]["p50_x_floor"], peer)
                for peer in peers
                if (transport, 1, 1, peer) in results
            ),
            default=(float("inf"), "none"),
        )
        for transport in transports
    }
    eight = each(8, "`calc_delay()`", "checks_per_s_x_floor")
    gathered = each(1, GATHERED.format(tasks=TASKS[-1]), "checks_per_s_x_floor")
    trips = each(1, f"`calc_delays({K})`, per check", "round_trips_per_call")
    ours_memory = memory.get(OURS, {})
    bytes_per_key = [
        ours_memory[f"bytes_at_{n}"] / ours_memory[f"keys_at_{n}"]
        for n in MEMORY_QUOTAS
        if ours_memory.get(f"keys_at_{n}")
    ]

    def shown(values: dict[str, float], form: str) -> str:
        return ", ".join(f"{format(value, form)} ({where})" for where, value in values.items())

    return {
        "one process, p50 per check × PING": (
            shown(ours, ".2f")
            + "; lowest peer: "
            + ", ".join(f"{ratio:.2f} {peer} ({t})" for t, (ratio, peer) in best_peer.items()),
            "≤ 1.10, ahead of every peer",
            bool(ours)
            and all(ratio <= 1.10 and ratio < best_peer[t][0] for t, ratio in ours.items()),
        ),
        "8 processes, one key, checks/s × PING's": (
            shown(eight, ".2f"),
            "≥ 0.85 on both",
            len(eight) == len(transports) and all(ratio >= 0.85 for ratio in eight.values()),
        ),
        f"asyncio, {TASKS[-1]} tasks, checks/s × PING's": (
            shown(gathered, ".2f") + " (gathered)",
            "≥ 10 (gathered)",
            bool(gathered) and all(ratio >= 10 for ratio in gathered.values()),
        ),
        "weight k over Redis": (
            f"{shown(trips, '.2f')} EVALSHA per calc_delays({K})",
            "1",
            bool(trips) and all(trips_ == 1 for trips_ in trips.values()),
        ),
        "bytes per key": (
            " / ".join(f"{b:,.0f}" for b in bytes_per_key)
            + " at "
            + " / ".join(f"{n:,}" for n in MEMORY_QUOTAS)
            + " an hour",
            "≤ 100",
            bool(bytes_per_key) and all(b <= 100 for b in bytes_per_key),
        ),
    }


def goals_table(measured: dict) -> str:
    lines = [
        "Goals, from this run",
        "",
        "| figure | this run | goal | met |",
        "| --- | --- | --- | --- |",
    ]
    for figure, (value, goal, met) in measured.items():
        lines.append(f"| {figure} | {value} | {goal} | {'yes' if met else 'no'} |")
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


@contextlib.contextmanager
def servers_with_workers(count: int) -> Iterator[list[Workers]]:
    """A redis-server on a Unix socket and one on TCP, each with `count` workers; all ended
    however the body ends."""
    with contextlib.ExitStack() as stack:
        pools = []
        for name, tcp in (("Unix socket", False), ("TCP", True)):
            server = stack.enter_context(running_server(tcp=tcp))
            where = Where(unix_socket=server.unix_socket, port=server.port)
            pool = Workers(name, where, count)
            stack.callback(pool.close)
            pools.append(pool)
        yield pools


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["worker"]:
        worker(Where(**json.loads(argv[1])))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path("build/bench-shared"))
    parser.add_argument("--rounds", type=int, default=25)
    parser.add_argument("--seconds", type=float, default=0.1, help="of each burst")
    parser.add_argument("--most", type=int, default=100_000, help="calls of a burst, at most")
    parser.add_argument(
        "--quick", action="store_true", help="3 rounds of 0.05 s bursts: the method, not figures"
    )
    args = parser.parse_args(argv)
    # A run ended by a signal still ends its workers and servers on the way out.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    if args.quick:
        args.rounds, args.seconds = 3, 0.05

    started = time.monotonic()
    load_before = os.getloadavg()
    with servers_with_workers(max(processes for processes, _ in LAYOUTS)) as pools:
        redis_version = pools[0].server.info("server")["redis_version"]
        run = (
            f"{datetime.now(timezone.utc):%Y-%m-%d %H:%M} UTC, {os.cpu_count()} cores "
            f"({platform.machine()}), load {load_before[0]:.1f} at the start; redis-server "
            f"{redis_version}; {versions()}; {args.rounds} rounds of {args.seconds} s bursts"
        )
        print(run, flush=True)
        results = run_rounds(pools, args.rounds, args.seconds, args.most)
        memory = memory_per_quota(pools[0].where)
    transports = [pool.name for pool in pools]
    measured = goals(results, memory, transports)
    load_after = os.getloadavg()
    seconds = time.monotonic() - started
    run += f"; load {load_after[0]:.1f} at the end; {seconds:.0f} s"
    shown = [LEGEND, *tables(results, memory, transports), goals_table(measured)]
    text = "\n\n".join([run, *shown]) + "\n"
    print()
    print(text)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "tables.md").write_text(text)
    (args.out / "results.json").write_text(
        json.dumps(
            {
                "run": run,
                "results": [
                    {"transport": t, "processes": p, "keys": k, "case": c, **row}
                    for (t, p, k, c), row in results.items()
                ],
                "memory": memory,
                "goals": {
                    name: dict(zip(("measured", "goal", "met"), value, strict=True))
                    for name, value in measured.items()
                },
            },
            indent=2,
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())

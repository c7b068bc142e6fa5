"""Requests against a service that counts its quota strictly: how many it refuses, how much of the
quota gets through, and how late the sends go out, for quorvanix paced, `Semaphore(1, (P + L) / N)`
at a range of lateness L, `Quota(N, P)` as it ships, and burst-shaped, `Semaphore(N, P + m)` at the
margins padded_period gives, through the HTTP clients Python programs use, and for the rate
limiters they use today, on the host as it is (quiet) and with its cores kept busy on purpose
(busy). `make bench-field` runs it, with tests/servers/ (the service, its clients, the local
redis-server) on PYTHONPATH; see docs/strict-services.md. It prints figures; nothing is asserted.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from datetime import timedelta
from pathlib import Path

from harness import Unavailable, import_peer
from strict_service import clients, tally
from strict_service.margin import HOSTS, padded_period
from strict_service.service import StrictService

import quorvanix_pacing
from quorvanix_pacing import LATENESS, QUIET_LATENESS, paced_period
from quorvanix_pacing.lateness import suggested_lateness

# ---------------------------------------------------------------------------------------------
# What is run


@dataclass(frozen=True)
class Quota:
    access_times: int
    per_period: timedelta
    windows: int  # a run sends this many windows' worth of requests

    @property
    def label(self) -> str:
        period = self.per_period.total_seconds()
        unit = f"{period:g} s" if period >= 1 else f"{period * 1000:g} ms"
        return f"{self.access_times} per {unit}"


# Long enough that the first window, which goes at once, weighs little in the pace.
QUOTAS = [
    Quota(1, timedelta(milliseconds=50), 150),
    Quota(10, timedelta(milliseconds=200), 50),
    Quota(100, timedelta(seconds=1), 8),
]


@dataclass(frozen=True)
class Margin:
    """What the Semaphore is given for a quota: the burst-shaped `Semaphore(N, P + m)` or the
    paced `Semaphore(1, (P + L) / N)`, with its margin m or its lateness L."""

    label: str
    of: Callable[[Quota, str], timedelta]  # m or L, from the quota and the client library
    paced: bool = False

    def semaphore(self, quota: Quota, client: str) -> tuple[int, timedelta]:
        """The access_times and the period that the Semaphore is made with."""
        margin = self.of(quota, client)
        if self.paced:
            return 1, paced_period(quota.per_period, quota.access_times, margin)
        return quota.access_times, quota.per_period + margin


def _absolute(milliseconds: float) -> Margin:
    return Margin(
        f"{milliseconds:g} ms", lambda quota, client: timedelta(milliseconds=milliseconds)
    )


def _paced(milliseconds: float) -> Margin:
    return Margin(
        f"paced, L = {milliseconds:g} ms",
        lambda quota, client: timedelta(milliseconds=milliseconds),
        paced=True,
    )


def _rule(host: str) -> Margin:
    """The margin of `padded_period` with the lateness for a `host` ("busy" or "quiet")."""

    def of(quota: Quota, client: str) -> timedelta:
        send_time = clients.CLIENTS[client].send_time
        padded = padded_period(quota.per_period, quota.access_times, HOSTS[host], send_time)
        return padded - quota.per_period

    return Margin(f"burst, rule for a {host} host", of)


ZERO = _absolute(0)
RULE = _rule("busy")  # the default of padded_period
QUIET_RULE = _rule("quiet")
RULES = [RULE, QUIET_RULE]
# The paced form: the lateness swept on every client, and also none at all on the lightest client
# of threads, where a run's lateness is the host's rather than the client's.
PACED_SWEEP = [_paced(ms) for ms in (5, 10, 20, 40)]
PACED_ZERO = _paced(0)
PACED_DEFAULTS = [
    _paced(LATENESS / timedelta(milliseconds=1)),
    _paced(QUIET_LATENESS / timedelta(milliseconds=1)),
]


# Each peer's way of waiting for one request, as its users write it: built for one run from the
# quota and the period it is given; it returns the moment it named, or None when it names none.


def _quorvanix(access_times: int, period: timedelta) -> clients.WaitTurn:
    from quorvanix import Semaphore

    return clients.semaphore_turn(Semaphore(access_times, period))


class _QuotaAsked:
    """A `Quota` asked as the workers ask a Semaphore: `delay()` takes the slot and tells it."""

    def __init__(self, access_times: int, period: timedelta) -> None:
        self.calc_delay = quorvanix_pacing.Quota(access_times, period).delay


def _quota(access_times: int, period: timedelta) -> clients.WaitTurn:
    return clients.semaphore_turn(_QuotaAsked(access_times, period))


def _token_bucket(access_times: int, period: timedelta) -> clients.WaitTurn:
    token_bucket = import_peer("token_bucket")
    rate = access_times / period.total_seconds()
    limiter = token_bucket.Limiter(rate, access_times, token_bucket.MemoryStorage())
    consume = limiter.consume

    def wait_turn() -> None:
        # No wait is told: poll again after the time one token takes to come back.
        while not consume(b"quota"):
            time.sleep(1 / rate)

    return wait_turn


def _ratelimit(access_times: int, period: timedelta) -> clients.WaitTurn:
    ratelimit = import_peer("ratelimit")

    @ratelimit.sleep_and_retry
    @ratelimit.limits(calls=access_times, period=period.total_seconds())
    def wait_turn() -> None:
        pass

    return wait_turn


def _whole_seconds(period: timedelta, name: str) -> int:
    if period % timedelta(seconds=1):
        raise Unavailable(f"{name} takes periods in whole seconds only")
    return period // timedelta(seconds=1)


def _limits(access_times: int, period: timedelta) -> clients.WaitTurn:
    limits = import_peer("limits")
    from limits.storage import MemoryStorage
    from limits.strategies import MovingWindowRateLimiter

    item = limits.RateLimitItemPerSecond(access_times, _whole_seconds(period, "limits"))
    limiter = MovingWindowRateLimiter(MemoryStorage())

    def wait_turn() -> float | None:
        told = None
        while not limiter.hit(item, "quota"):
            # The window's reset time is on the wall clock; it is the moment named.
            wait = max(0.0, limiter.get_window_stats(item, "quota").reset_time - time.time())
            told = time.monotonic() + wait
            time.sleep(wait)
        return told

    return wait_turn


def _throttled(access_times: int, period: timedelta) -> clients.WaitTurn:
    throttled = import_peer("throttled")
    _whole_seconds(period, "throttled-py")
    limiter = throttled.Throttled(
        key="quota",
        using="sliding_window",
        quota=throttled.rate_limiter.per_duration(period, access_times),
        # Blocks until the request may go; the bound only keeps a stuck run finite.
        timeout=period.total_seconds() * 4 + 1,
        store=throttled.MemoryStore(),
    )

    def wait_turn() -> None:
        limiter.limit()

    return wait_turn


def _pyrate(access_times: int, period: timedelta) -> clients.WaitTurn:
    pyrate_limiter = import_peer("pyrate_limiter")
    milliseconds = round(period / timedelta(milliseconds=1))
    limiter = pyrate_limiter.Limiter(pyrate_limiter.Rate(access_times, milliseconds))
    bound = period.total_seconds() * 4 + 1

    def wait_turn() -> None:
        limiter.try_acquire("quota", blocking=True, timeout=bound)

    return wait_turn


@dataclass(frozen=True)
class Limiter:
    label: str
    make: Callable[[int, timedelta], clients.WaitTurn]
    how: str  # its waiting mode, printed before the runs


QUORVANIX = Limiter("quorvanix", _quorvanix, "sleeps what calc_delay() tells")
QUOTA = Limiter("Quota", _quota, "quorvanix_pacing.Quota(N, P) as shipped, sleeping its delay()")
PEERS = [
    Limiter("token-bucket", _token_bucket, "consume(), sleeping one token's time between tries"),
    Limiter("ratelimit", _ratelimit, "@sleep_and_retry over @limits"),
    Limiter("limits", _limits, "moving window hit(), sleeping to the window's reset_time"),
    Limiter("throttled-py", _throttled, "sliding_window, limit() blocking until allowed"),
    Limiter("pyrate-limiter", _pyrate, "try_acquire(blocking=True)"),
]


@dataclass(frozen=True)
class Config:
    limiter: Limiter
    quota: Quota
    client: str  # a label of clients.CLIENTS
    workers: int
    margin: Margin
    host: str  # "quiet" or "busy"
    processes: int = 1  # more than one: they share the quota through a local Redis server

    @property
    def margin_time(self) -> timedelta:
        return self.margin.of(self.quota, self.client)

    @property
    def semaphore(self) -> tuple[int, timedelta]:
        """The access_times and the period that a quorvanix Semaphore is made with."""
        return self.margin.semaphore(self.quota, self.client)

    @property
    def window_time(self) -> timedelta:
        """How long a window's worth of requests takes to be told, at the pace given."""
        return self.quota.per_period + self.margin_time

    @property
    def tasks(self) -> bool:
        return clients.CLIENTS[self.client].kind == clients.TASKS

    @property
    def key(self) -> str:
        return (
            f"{self.host}|{self.limiter.label}|{self.quota.label}|{self.clients_label}|"
            f"{self.margin.label}"
        )

    @property
    def clients_label(self) -> str:
        label = f"{self.client}, {self.workers} {'tasks' if self.tasks else 'threads'}"
        return label if self.processes == 1 else f"{label} in {self.processes} processes"

    @property
    def margin_label(self) -> str:
        margin = self.margin_time / timedelta(milliseconds=1)
        if self.margin.label.endswith("ms") or margin == 0:
            return self.margin.label
        return f"{self.margin.label} ({margin:g} ms)"


# Every client of the registry runs the paced form over the lateness swept (the two defaults only,
# with --quick) and the burst-shaped form at padded_period's default rule, the recipes' form before
# pacing; the lightest client of threads also runs both forms at no margin at all.
THREAD_SWEEP = "http.client"
FEW_WORKERS = 16
FEW_MARGINS = [_paced(40), _paced(100)]
# A Quota is given the quota itself and adds its own default lateness.
AS_SHIPPED = Margin(
    f"as shipped, L = {LATENESS / timedelta(milliseconds=1):g} ms",
    lambda quota, client: timedelta(0),
)
DEFAULT_PEERS = ["pyrate-limiter"]


def configs(host: str, quick: bool, peers: list[Limiter], shared: bool = False) -> list[Config]:
    chosen = []
    for quota in QUOTAS:
        # Twice a window's worth, so that callers are always waiting when a slot comes.
        workers = max(8, 2 * quota.access_times)
        for client in clients.CLIENTS:
            margins = [*PACED_DEFAULTS, RULE] if quick else [*PACED_SWEEP, *PACED_DEFAULTS, RULE]
            if client == THREAD_SWEEP:
                margins = [PACED_ZERO, *margins, ZERO]
            unique = {margin.label: margin for margin in margins}
            for margin in unique.values():
                chosen.append(Config(QUORVANIX, quota, client, workers, margin, host))
            # Paced, a slot needs one caller waiting, not a window's worth: where 2N is many,
            # the same quota from a few workers, whose wakings contend less for the interpreter
            # lock or the event loop.
            if workers >= 4 * FEW_WORKERS:
                for margin in [*{m.label: m for m in PACED_DEFAULTS}.values(), *FEW_MARGINS]:
                    chosen.append(Config(QUORVANIX, quota, client, FEW_WORKERS, margin, host))
            chosen.append(Config(QUOTA, quota, client, min(workers, FEW_WORKERS), AS_SHIPPED, host))
        for peer in peers:
            chosen.append(Config(peer, quota, THREAD_SWEEP, min(workers, 64), ZERO, host))
        # Processes sharing one quota through Redis, where a window's worth is several callers:
        # paced at both defaults of L, and burst-shaped at the rule, through the lightest client.
        if shared and quota.access_times >= 10:
            for margin in [*{m.label: m for m in PACED_DEFAULTS}.values(), RULE]:
                chosen.append(
                    Config(SHARED, quota, THREAD_SWEEP, workers, margin, host, SHARED_PROCESSES)
                )
    return chosen


# ---------------------------------------------------------------------------------------------
# The host's condition

# Each spinner burns a core until it is stopped, its bound has passed or its parent is gone (a
# bench killed outright leaves no spinner behind for longer than one check).
_SPIN = """
import os, sys, time
parent, until = os.getppid(), time.monotonic() + float(sys.argv[1])
print("spinning", flush=True)
while time.monotonic() < until and os.getppid() == parent:
    for _ in range(100_000):
        pass
"""


@contextlib.contextmanager
def busy_cores(per_core: int, seconds: float) -> Iterator[int]:
    """Keeps every core of this process busy with `per_core` spinning processes each, for at most
    `seconds`; yields how many spin. They are all spinning before the body starts, and stopped
    when it ends, however it ends."""
    count = per_core * len(os.sched_getaffinity(0))
    spinners: list[subprocess.Popen] = []
    try:
        for _ in range(count):
            spinners.append(
                subprocess.Popen(
                    [sys.executable, "-c", _SPIN, str(seconds)],
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE,
                    text=True,
                )
            )
        for spinner in spinners:
            spinner.stdout.readline()
        yield count
    finally:
        for spinner in spinners:
            spinner.kill()
        for spinner in spinners:
            spinner.wait()
            spinner.stdout.close()


def load() -> float:
    """The load average of the last minute."""
    return os.getloadavg()[0]


# ---------------------------------------------------------------------------------------------
# One run


def seconds_of(config: Config) -> float:
    """The time after which a run starts no more requests: room for every window at the padded
    period, and for a slow start."""
    return config.quota.windows * config.window_time.total_seconds() * 1.5 + 2


# The service outlives the clients' own bound by this much, so that a stuck run still ends.
SERVICE_GRACE = 30.0


def run(config: Config) -> dict:
    quota = config.quota
    requests = quota.access_times * quota.windows
    seconds = seconds_of(config)
    with StrictService(quota.access_times, quota.per_period, seconds + SERVICE_GRACE) as server:
        if config.processes > 1:
            sent = run_shared(config, server.port, requests, seconds)
        elif not config.tasks:
            wait_turn = config.limiter.make(*config.semaphore)
            sends = clients.call_from_threads(
                server.port, config.workers, requests, seconds, wait_turn, config.client
            )
        else:
            from quorvanix import Semaphore

            asked = _QuotaAsked if config.limiter is QUOTA else Semaphore
            sends = clients.call_paced(
                server.port,
                config.workers,
                requests,
                seconds,
                asked(*config.semaphore),
                config.client,
            )
        if config.processes == 1:
            sent = len(sends)
    counts = tally.Tally.of(server.arrivals, quota.access_times, quota.per_period)
    late = tally.lateness(server.arrivals, server.told)
    p50, p99 = tally.percentile(late, 50), tally.percentile(late, 99)
    suggested = suggested_lateness(late) if late else None
    return {
        "sent": sent,
        "refused": counts.refused,
        "share": counts.share,
        "p50_ms": None if p50 is None else p50 * 1000,
        "p99_ms": None if p99 is None else p99 * 1000,
        "max_ms": None if suggested is None else suggested / timedelta(milliseconds=1),
    }


# ---------------------------------------------------------------------------------------------
# One quota shared by processes through Redis

SHARED = Limiter(
    "quorvanix_redis",
    lambda access_times, period: None,  # made in each worker process, see shared_worker
    "RedisSemaphore on a local redis-server, shared by the worker processes",
)
SHARED_PROCESSES = 4


def shared_available() -> str | None:
    """Why the shared runs cannot go, or None when they can."""
    import shutil

    if shutil.which("redis-server") is None:
        return "no redis-server on PATH"
    try:
        import redis  # noqa: F401

        import quorvanix_redis  # noqa: F401
    except ImportError as missing:
        return f"{missing}"
    return None


def run_shared(config: Config, port: int, requests: int, seconds: float) -> int:
    """`config.processes` processes of `workers / processes` threads each send `requests` in all
    to the service on `port`, each process through a RedisSemaphore of its own on one key of one
    local redis-server, started and stopped here; how many they sent."""
    from local_redis import running_server

    access_times, period = config.semaphore
    share, extra = divmod(requests, config.processes)
    with running_server() as server:
        children = []
        for number in range(config.processes):
            job = {
                "socket": server.unix_socket,
                "port": port,
                "access_times": access_times,
                "period_us": period // timedelta(microseconds=1),
                "threads": max(1, config.workers // config.processes),
                "requests": share + (number < extra),
                "seconds": seconds,
                "client": config.client,
            }
            children.append(
                subprocess.Popen(
                    [sys.executable, __file__, "--shared-worker", json.dumps(job)],
                    stdout=subprocess.PIPE,
                    text=True,
                )
            )
        sent = 0
        for child in children:
            try:
                out, _ = child.communicate(timeout=seconds + SERVICE_GRACE)
            except subprocess.TimeoutExpired:
                child.kill()
                child.communicate()
                raise RuntimeError("a shared worker did not end in time") from None
            if child.returncode != 0:
                raise RuntimeError(f"a shared worker failed ({child.returncode})")
            sent += json.loads(out)
    return sent


def shared_worker(job: dict) -> int:
    """One worker process of a shared run: its threads send through a RedisSemaphore; prints how
    many requests it sent."""
    import redis
    from local_redis import SOCKET_TIMEOUT

    from quorvanix_redis import RedisSemaphore

    client = redis.Redis(unix_socket_path=job["socket"], socket_timeout=SOCKET_TIMEOUT)
    quota = RedisSemaphore(
        client, "bench:field", job["access_times"], timedelta(microseconds=job["period_us"])
    )
    sends = clients.call_from_threads(
        job["port"],
        job["threads"],
        job["requests"],
        job["seconds"],
        clients.semaphore_turn(quota),
        job["client"],
    )
    print(json.dumps(len(sends)))
    return 0


# ---------------------------------------------------------------------------------------------
# Summary, table and plot


def median_of(runs: list[dict], name: str) -> float | None:
    values = [r[name] for r in runs if r[name] is not None]
    return statistics.median(values) if values else None


def summarize(config: Config, runs: list[dict]) -> dict:
    return {
        "host": config.host,
        "limiter": config.limiter.label,
        "quota": config.quota.label,
        "clients": config.clients_label,
        "margin": config.margin_label,
        "margin_key": config.margin.label,
        "margin_ms": config.margin_time / timedelta(milliseconds=1),
        "runs": runs,
        "load": [r["load"] for r in runs],
        # A margin is judged by its worst run as much as by its median.
        "refused_worst": max(r["refused"] for r in runs),
        "max_ms_worst": max((r["max_ms"] for r in runs if r["max_ms"] is not None), default=None),
        **{
            name: median_of(runs, name) for name in ("sent", "refused", "share", "p50_ms", "p99_ms")
        },
    }


def _ms(value: float | None) -> str:
    return "–" if value is None else f"{value:.2f}"


def table(rows: list[dict]) -> str:
    lines = [
        "| limiter | quota | clients | margin | sent | refused | worst run | throughput | "
        "late p50 ms | late p99 ms | suggested margin ms |",
        "| --- | --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]
    for row in rows:
        lines.append(
            f"| {row['limiter']} | {row['quota']} | {row['clients']} | {row['margin']} | "
            f"{row['sent']:g} | {row['refused']:g} | {row['refused_worst']} | {row['share']:.2f} | "
            f"{_ms(row['p50_ms'])} | {_ms(row['p99_ms'])} | {_ms(row['max_ms_worst'])} |"
        )
    return "\n".join(lines)


# The margins a reader is told to use, starred in the plot.
def side_by_side(hosts: dict[str, list[dict]]) -> str:
    """One row per configuration, the quiet host's figures beside the busy host's: refused (the
    worst run in brackets) of those sent, and the throughput, medians of the runs."""
    names = list(hosts)
    lines = [
        "| limiter, clients | quota | form | "
        + " | ".join(f"{host}: refused (worst run) of sent | {host}: throughput" for host in names)
        + " |",
        "| --- | --- | --- | " + " | ".join("---: | ---:" for _ in names) + " |",
    ]
    keyed = {
        host: {(r["limiter"], r["quota"], r["clients"], r["margin"]): r for r in rows}
        for host, rows in hosts.items()
    }
    order = dict.fromkeys(key for rows in keyed.values() for key in rows)
    for key in order:
        limiter, quota, clients_label, margin = key
        cells = []
        for host in names:
            row = keyed[host].get(key)
            if row is None:
                cells.append("– | –")
            else:
                cells.append(
                    f"{row['refused']:g} ({row['refused_worst']}) of {row['sent']:g} | "
                    f"{row['share']:.2f}"
                )
        lines.append(
            f"| {limiter}, {clients_label} | {quota} | {margin} | " + " | ".join(cells) + " |"
        )
    return "\n".join(lines)


RULE_LABELS = [margin.label for margin in [*RULES, *PACED_DEFAULTS]]


def plot(rows: list[dict], path: Path, host: str) -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as pyplot
    except Exception as error:
        print(f"note: matplotlib does not import ({error}): no plot", flush=True)
        return
    quotas = [quota.label for quota in QUOTAS if any(r["quota"] == quota.label for r in rows)]
    figure, axes = pyplot.subplots(
        1, len(quotas), figsize=(6.5 * len(quotas), 6), squeeze=False, sharey=True
    )
    markers = dict(zip([p.label for p in PEERS], "s^vDP", strict=True))

    def point(row: dict) -> tuple[float, float]:
        return row["share"], 100 * row["refused"] / max(row["sent"], 1)

    for axis, quota in zip(axes[0], quotas, strict=True):
        mine = [r for r in rows if r["quota"] == quota]
        series = list(dict.fromkeys(r["clients"] for r in mine if r["limiter"] == "quorvanix"))
        # The margins are labelled on one series with every margin; the others run alike.
        labelled = max(
            series,
            key=lambda c: sum(r["clients"] == c and r["limiter"] == "quorvanix" for r in mine),
            default=None,
        )
        for client in series:
            points = sorted(
                (r for r in mine if r["limiter"] == "quorvanix" and r["clients"] == client),
                key=lambda r: r["margin_ms"],
            )
            xs, ys = zip(*map(point, points), strict=True)
            (line,) = axis.plot(xs, ys, "o-", label=f"quorvanix, {client}", alpha=0.8, ms=5)
            for row in points:
                if row["margin_key"] in RULE_LABELS:
                    axis.plot(*point(row), "*", color=line.get_color(), ms=14, mec="black")
                if client == labelled:
                    axis.annotate(
                        row["margin_key"],
                        point(row),
                        fontsize=7,
                        xytext=(4, 4),
                        textcoords="offset points",
                        color=line.get_color(),
                    )
        for peer, marker in markers.items():
            for row in (r for r in mine if r["limiter"] == peer):
                axis.scatter(
                    *point(row),
                    marker=marker,
                    s=50,
                    edgecolors="black",
                    color="white" if row["margin_key"] in RULE_LABELS else "grey",
                    label=f"{peer}, margin {row['margin_key']}",
                )
        axis.set_title(quota)
        axis.set_xlabel("throughput: admitted per period, share of access_times")
        axis.set_xlim(max(0.0, min(r["share"] for r in mine) - 0.05), 1.05)
        axis.grid(alpha=0.3)
        axis.legend(fontsize=7, loc="upper left")
    axes[0][0].set_ylabel("refused by the service, % of the requests sent")
    figure.suptitle(
        f"Against a service that counts strictly, {host} host: refused against throughput, "
        "medians of runs. Labels: the margin on the period; a star: padded_period's rules"
    )
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    pyplot.close(figure)
    print(f"wrote {path}", flush=True)


# ---------------------------------------------------------------------------------------------


@dataclass
class Measured:
    rows: list[dict]
    skipped: dict[str, str]
    failed: list[str]


def measure(chosen: list[Config], runs: int) -> Measured:
    results: dict[str, list[dict]] = {config.key: [] for config in chosen}
    skipped: dict[str, str] = {}
    failed: list[str] = []
    # Every configuration once per round, so that a slow spell of the machine falls on all of them
    # rather than on the runs of one.
    for round_ in range(runs):
        for number, config in enumerate(chosen, 1):
            if config.key in skipped:
                continue
            load_before = load()
            try:
                outcome = run(config)
            except Unavailable as why:
                skipped[config.key] = str(why)
                print(f"note: {config.key}: left out, {why}", flush=True)
                continue
            except Exception as failure:  # one failed run is reported, and the others still run
                failed.append(f"{config.key} (run {round_ + 1}): {failure!r}")
                print(f"note: {failed[-1]}", flush=True)
                continue
            outcome["load"] = (load_before, load())
            results[config.key].append(outcome)
            print(
                f"run {round_ + 1}/{runs} [{number}/{len(chosen)}] {config.key}: "
                f"{outcome['sent']} sent, {outcome['refused']} refused, "
                f"{outcome['share']:.2f} of the quota, p99 late {_ms(outcome['p99_ms'])} ms, "
                f"load {load_before:.1f} to {outcome['load'][1]:.1f}",
                flush=True,
            )
    rows = [summarize(c, results[c.key]) for c in chosen if results[c.key]]
    return Measured(rows, skipped, failed)


def heading(host: str, rows: list[dict], spinning: int) -> str:
    cores = len(os.sched_getaffinity(0))
    loads = [value for row in rows for pair in row["load"] for value in pair]
    seen = f"; load average {min(loads):.1f} to {max(loads):.1f} over the runs" if loads else ""
    if host == "busy":
        return f"busy host: {spinning} spinning processes kept {cores} cores busy{seen}"
    return f"quiet host: {cores} cores as they were{seen}"


HOST_CHOICES = {"quiet": ["quiet"], "busy": ["busy"], "both": ["quiet", "busy"]}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path("build/bench-field"))
    parser.add_argument("--runs", type=int, default=3, help="runs of every configuration")
    parser.add_argument("--quick", action="store_true", help="one run, the default margins only")
    parser.add_argument("--plot", action="store_true", help="draw field-HOST.png (matplotlib)")
    parser.add_argument(
        "--only",
        action="append",
        default=[],
        help="only the configurations whose key has this (given again: has any of them)",
    )
    parser.add_argument(
        "--host",
        choices=HOST_CHOICES,
        default="both",
        help="the host as it is (quiet), with its cores kept busy on purpose (busy), or both, "
        "quiet first (default)",
    )
    parser.add_argument(
        "--spinners-per-core",
        type=int,
        default=5,
        help="processes that spin on each core while the busy host's runs go (default 5)",
    )
    parser.add_argument(
        "--peers",
        default=",".join(DEFAULT_PEERS),
        help="the other rate limiters to run, by label, comma-separated, or 'all' "
        f"(default {','.join(DEFAULT_PEERS)})",
    )
    parser.add_argument(
        "--table-from",
        type=Path,
        help="print the quiet and busy hosts' figures side by side from a results.json and stop",
    )
    parser.add_argument(
        "--no-shared",
        action="store_true",
        help="leave out the processes that share one quota through a local Redis server",
    )
    parser.add_argument("--shared-worker", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.shared_worker:
        return shared_worker(json.loads(args.shared_worker))
    if args.table_from:
        saved = json.loads(args.table_from.read_text(encoding="utf-8"))
        print(side_by_side({host: result["rows"] for host, result in saved["hosts"].items()}))
        return 0
    runs = 1 if args.quick else args.runs
    wanted = args.peers.split(",") if args.peers not in ("", "all") else []
    peers = PEERS if args.peers == "all" else [p for p in PEERS if p.label in wanted]

    shared = not args.no_shared
    if shared and (why := shared_available()):
        print(f"note: the shared runs are left out: {why}", flush=True)
        shared = False
    for limiter in [QUORVANIX, QUOTA, *peers, *([SHARED] if shared else [])]:
        print(f"{limiter.label}: {limiter.how}", flush=True)
    started = time.monotonic()
    measured: dict[str, tuple[str, Measured]] = {}
    # The quiet runs come first, so that no spinner of this bench has yet raised the load.
    for host in HOST_CHOICES[args.host]:
        chosen = configs(host, args.quick, peers, shared)
        if args.only:
            chosen = [c for c in chosen if any(part in c.key for part in args.only)]
        cores = len(os.sched_getaffinity(0))
        if host == "quiet" and load() > cores / 2:
            print(f"note: load average {load():.1f} on {cores} cores: not a quiet host", flush=True)
        # The spinners' own bound: what every run may take at the most, with room to start.
        bound = runs * sum(seconds_of(c) + SERVICE_GRACE + 5 for c in chosen)
        condition = (
            busy_cores(args.spinners_per_core, bound)
            if host == "busy" and chosen
            else contextlib.nullcontext(0)
        )
        with condition as spinning:
            result = measure(chosen, runs)
        measured[host] = (heading(host, result.rows, spinning), result)
    elapsed = time.monotonic() - started

    print()
    print(f"medians of {runs} run(s); {elapsed / 60:.1f} min in all")
    text = "\n\n".join(f"{title}\n\n{table(result.rows)}" for title, result in measured.values())
    if len(measured) > 1:
        both = side_by_side({host: result.rows for host, (_, result) in measured.items()})
        text += f"\n\nside by side\n\n{both}"
    print(text)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "field.md").write_text(text + "\n", encoding="utf-8")
    hosts = {host: {"heading": title, **vars(result)} for host, (title, result) in measured.items()}
    (args.out / "results.json").write_text(
        json.dumps({"hosts": hosts, "runs": runs, "seconds": elapsed}), encoding="utf-8"
    )
    print(f"wrote {args.out / 'field.md'}", flush=True)
    for _, result in measured.values():
        for failure in result.failed:
            print(f"failed: {failure}", flush=True)
    if args.plot:
        for host, (_, result) in measured.items():
            if result.rows:
                plot(result.rows, args.out / f"field-{host}.png", host)
    return 0


if __name__ == "__main__":
    sys.exit(main())

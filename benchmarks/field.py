"""Requests against a service that counts its quota strictly: how many it refuses, how much of the
quota gets through, and how late the sends go out, for quorvanix at a range of margins on the
period, through the HTTP clients Python programs use, and for the rate limiters they use today.
`make bench-field` runs it, with examples/ on PYTHONPATH; see README.md here. It prints figures;
nothing is asserted.
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from datetime import timedelta
from pathlib import Path

from own_lateness import suggested_margin
from strict_service import clients, tally
from strict_service.margin import SEND_TIMES, padded_period
from strict_service.service import StrictService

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


QUOTAS = [
    Quota(1, timedelta(milliseconds=50), 40),
    Quota(10, timedelta(milliseconds=200), 12),
    Quota(100, timedelta(seconds=1), 4),
]


@dataclass(frozen=True)
class Margin:
    label: str
    of: Callable[[Quota, str], timedelta]  # from the quota and the client library


def _absolute(milliseconds: float) -> Margin:
    return Margin(
        f"{milliseconds:g} ms", lambda quota, client: timedelta(milliseconds=milliseconds)
    )


def _share(percent: float) -> Margin:
    return Margin(f"{percent:g}%", lambda quota, client: quota.per_period * (percent / 100))


def _rule(quota: Quota, client: str) -> timedelta:
    padded = padded_period(quota.per_period, quota.access_times, send_time=SEND_TIMES[client])
    return padded - quota.per_period


RULE = Margin("rule", _rule)
MARGINS = [
    _absolute(0),
    _absolute(1),
    _absolute(2),
    _absolute(5),
    _share(1),
    _share(5),
    _share(10),
    RULE,
]
QUICK_MARGINS = [MARGINS[0], RULE]
# The asyncio sweep, on aiohttp: fewer margins, since the threads' sweep shows the shape.
TASK_MARGINS = [MARGINS[0], MARGINS[3], RULE]
# Peers run at their quota as configured, and with the margin the README recommends.
PEER_MARGINS = [MARGINS[0], RULE]


class Unavailable(Exception):
    """A limiter that cannot run a configuration here; the message says why."""


def _import(name: str):
    try:
        return __import__(name, fromlist=["_"])
    except Exception as error:  # A peer that breaks on import is reported, not fatal.
        raise Unavailable(f"{name} does not import: {error!r}") from error


# Each peer's way of waiting for one request, as its users write it: built for one run from the
# quota and the period it is given; it returns the moment it named, or None when it names none.


def _quorvanix(access_times: int, period: timedelta) -> clients.WaitTurn:
    from quorvanix import Semaphore

    return clients.semaphore_turn(Semaphore(access_times, period))


def _token_bucket(access_times: int, period: timedelta) -> clients.WaitTurn:
    token_bucket = _import("token_bucket")
    rate = access_times / period.total_seconds()
    limiter = token_bucket.Limiter(rate, access_times, token_bucket.MemoryStorage())
    consume = limiter.consume

    def wait_turn() -> None:
        # No wait is told: poll again after the time one token takes to come back.
        while not consume(b"quota"):
            time.sleep(1 / rate)

    return wait_turn


def _ratelimit(access_times: int, period: timedelta) -> clients.WaitTurn:
    ratelimit = _import("ratelimit")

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
    limits = _import("limits")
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
    throttled = _import("throttled")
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
    pyrate_limiter = _import("pyrate_limiter")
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
    client: str  # a name in clients.THREAD_CLIENTS or clients.TASK_CLIENTS
    workers: int
    margin: Margin

    @property
    def margin_time(self) -> timedelta:
        return self.margin.of(self.quota, self.client)

    @property
    def period(self) -> timedelta:
        return self.quota.per_period + self.margin_time

    @property
    def tasks(self) -> bool:
        return self.client in clients.TASK_CLIENTS

    @property
    def key(self) -> str:
        return f"{self.limiter.label}|{self.quota.label}|{self.clients_label}|{self.margin.label}"

    @property
    def clients_label(self) -> str:
        return f"{self.client}, {self.workers} {'tasks' if self.tasks else 'threads'}"

    @property
    def margin_label(self) -> str:
        margin = self.margin_time / timedelta(milliseconds=1)
        if self.margin.label.endswith("ms") or margin == 0:
            return self.margin.label
        return f"{self.margin.label} ({margin:g} ms)"


# Beside http.client's threads and aiohttp's tasks, which sweep the margins, each other client runs
# at margin 0 and at the rule's.
OTHER_CLIENTS = ["requests", "httpx.Client", "httpx.AsyncClient"]


def configs(margins: list[Margin], task_margins: list[Margin], peer_margins: list[Margin]):
    chosen = []
    for quota in QUOTAS:
        many = 2 * quota.access_times
        for margin in margins:
            for workers in sorted({8, many}):
                # Fewer threads than a window's worth cannot fill a window (each period lets only
                # the waiting ones go), so a wider period only slows them; and 8 threads at N = 1
                # behave as 2 do: margins 0 and the rule.
                if workers == many or margin in (MARGINS[0], RULE):
                    chosen.append(Config(QUORVANIX, quota, "http.client", workers, margin))
        for margin in task_margins:
            chosen.append(Config(QUORVANIX, quota, "aiohttp", many, margin))
        for client in OTHER_CLIENTS:
            for margin in (MARGINS[0], RULE):
                chosen.append(Config(QUORVANIX, quota, client, many, margin))
        for peer in PEERS:
            for margin in peer_margins:
                chosen.append(Config(peer, quota, "http.client", min(many, 64), margin))
    return chosen


# ---------------------------------------------------------------------------------------------
# One run


def run(config: Config) -> dict:
    quota = config.quota
    period = config.period
    requests = quota.access_times * quota.windows
    # Room for every window at the padded period, and for a slow start.
    seconds = quota.windows * period.total_seconds() * 1.5 + 2
    with StrictService(quota.access_times, quota.per_period, seconds + 30) as server:
        if not config.tasks:
            wait_turn = config.limiter.make(quota.access_times, period)
            sends = clients.call_from_threads(
                server.port, config.workers, requests, seconds, wait_turn, config.client
            )
        else:
            from quorvanix import Semaphore

            def turn() -> clients.AsyncWaitTurn:
                return clients.semaphore_turn_async(Semaphore(quota.access_times, period))

            sends = clients.call_from_tasks(
                server.port, config.workers, requests, seconds, turn, config.client
            )
    counts = tally.Tally.of(server.arrivals, quota.access_times, quota.per_period)
    late = tally.lateness(server.arrivals, server.told)
    p50, p99 = tally.percentile(late, 50), tally.percentile(late, 99)
    suggested = suggested_margin(late) if late else None
    return {
        "sent": len(sends),
        "refused": counts.refused,
        "share": counts.share,
        "p50_ms": None if p50 is None else p50 * 1000,
        "p99_ms": None if p99 is None else p99 * 1000,
        "max_ms": None if suggested is None else suggested / timedelta(milliseconds=1),
    }


# ---------------------------------------------------------------------------------------------
# Summary, table and plot


def median_of(runs: list[dict], name: str) -> float | None:
    values = [r[name] for r in runs if r[name] is not None]
    return statistics.median(values) if values else None


def summarize(config: Config, runs: list[dict]) -> dict:
    return {
        "limiter": config.limiter.label,
        "quota": config.quota.label,
        "clients": config.clients_label,
        "margin": config.margin_label,
        "margin_key": config.margin.label,
        "margin_ms": config.margin_time / timedelta(milliseconds=1),
        "runs": runs,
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


def plot(rows: list[dict], path: Path) -> None:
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
        )
        for client in series:
            points = sorted(
                (r for r in mine if r["limiter"] == "quorvanix" and r["clients"] == client),
                key=lambda r: r["margin_ms"],
            )
            xs, ys = zip(*map(point, points), strict=True)
            (line,) = axis.plot(xs, ys, "o-", label=f"quorvanix, {client}", alpha=0.8, ms=5)
            for row in points:
                if row["margin_key"] == RULE.label:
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
                    color="white" if row["margin_key"] == RULE.label else "grey",
                    label=f"{peer}, margin {row['margin_key']}",
                )
        axis.set_title(quota)
        axis.set_xlabel("throughput: admitted per period, share of access_times")
        axis.set_xlim(max(0.0, min(r["share"] for r in mine) - 0.05), 1.05)
        axis.grid(alpha=0.3)
        axis.legend(fontsize=7, loc="upper left")
    axes[0][0].set_ylabel("refused by the service, % of the requests sent")
    figure.suptitle(
        "Against a service that counts strictly: refused against throughput, medians of runs. "
        "Labels: the margin on the period; a star: the README's rule"
    )
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    pyplot.close(figure)
    print(f"wrote {path}", flush=True)


# ---------------------------------------------------------------------------------------------


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path("build/bench-field"))
    parser.add_argument("--runs", type=int, default=3, help="runs of every configuration")
    parser.add_argument("--quick", action="store_true", help="one run, margins 0 and the rule only")
    parser.add_argument("--plot", action="store_true", help="draw field.png (matplotlib)")
    parser.add_argument("--only", default="", help="only the configurations whose key has this")
    args = parser.parse_args(argv)
    runs = 1 if args.quick else args.runs
    chosen = configs(
        QUICK_MARGINS if args.quick else MARGINS,
        QUICK_MARGINS if args.quick else TASK_MARGINS,
        PEER_MARGINS,
    )
    chosen = [config for config in chosen if args.only in config.key]

    for limiter in [QUORVANIX, *PEERS]:
        print(f"{limiter.label}: {limiter.how}", flush=True)
    started = time.monotonic()
    results: dict[str, list[dict]] = {config.key: [] for config in chosen}
    skipped: dict[str, str] = {}
    failed: list[str] = []
    # Every configuration once per round, so that a slow spell of the machine falls on all of them
    # rather than on the runs of one.
    for round_ in range(runs):
        for number, config in enumerate(chosen, 1):
            if config.key in skipped:
                continue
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
            results[config.key].append(outcome)
            print(
                f"run {round_ + 1}/{runs} [{number}/{len(chosen)}] {config.key}: "
                f"{outcome['sent']} sent, {outcome['refused']} refused, "
                f"{outcome['share']:.2f} of the quota, p99 late {_ms(outcome['p99_ms'])} ms",
                flush=True,
            )
    rows = [summarize(c, results[c.key]) for c in chosen if results[c.key]]
    elapsed = time.monotonic() - started

    text = table(rows)
    print()
    print(f"medians of {runs} run(s); {elapsed / 60:.1f} min in all")
    print(text)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "field.md").write_text(text + "\n", encoding="utf-8")
    (args.out / "results.json").write_text(
        json.dumps(
            {"rows": rows, "skipped": skipped, "failed": failed, "runs": runs, "seconds": elapsed}
        ),
        encoding="utf-8",
    )
    print(f"wrote {args.out / 'field.md'}", flush=True)
    for failure in failed:
        print(f"failed: {failure}", flush=True)
    if args.plot:
        plot(rows, args.out / "field.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())

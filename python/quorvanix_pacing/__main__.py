"""How late paced sends go out on this host, and the `lateness` to give `Quota` for it.

    python -m quorvanix_pacing [--workers 16] [--tasks] [--quota 10/200] [--seconds 20] [--url URL]

Workers (threads, or asyncio tasks with --tasks) share a quota paced with no lateness and record,
for every request, how long after its told moment it went: after the sleep, or with --url after a
GET of that URL was answered (then 429 answers are counted too). Run it while the host is as busy
as it will be in production: the lateness that matters is the spread from the least late send to
the latest, the tail, not the typical value.
"""

from __future__ import annotations

import argparse
import asyncio
import threading
import time
import urllib.error
import urllib.request
from collections.abc import Callable
from datetime import timedelta

from quorvanix_pacing import Quota
from quorvanix_pacing.lateness import Lateness


def _getter(url: str | None, timeout: float) -> Callable[[], int]:
    if url is None:
        return lambda: 200

    def get() -> int:
        try:
            with urllib.request.urlopen(url, timeout=timeout) as response:  # noqa: S310
                response.read()
                return int(response.status)
        except urllib.error.HTTPError as refused:
            return refused.code

    return get


def _quota_argument(text: str) -> tuple[int, timedelta]:
    count, _, milliseconds = text.partition("/")
    try:
        return int(count), timedelta(milliseconds=float(milliseconds))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not N/MILLISECONDS, e.g. 10/200") from None


def measure(
    quota: Quota,
    workers: int,
    seconds: float,
    *,
    tasks: bool = False,
    url: str | None = None,
    timeout: float = 10.0,
) -> Lateness:
    """Sends through `quota` from `workers` threads (or tasks) for `seconds`, as many requests as
    its slots give in that time, and records their lateness."""
    lateness = Lateness()
    requests = max(1, int(seconds / quota.slot.total_seconds()))
    get = _getter(url, timeout)
    deadline = time.monotonic() + seconds + timeout
    counter = iter(range(requests))
    lock = threading.Lock()

    def next_request() -> bool:
        with lock:
            return next(counter, None) is not None and time.monotonic() < deadline

    if tasks:

        async def task() -> None:
            while next_request():
                told = time.monotonic() + await quota.wait_async()
                status = await asyncio.to_thread(get) if url else 200
                lateness.record(told, status)

        async def crowd() -> None:
            await asyncio.gather(*(task() for _ in range(workers)))

        asyncio.run(crowd())
        return lateness

    def thread() -> None:
        while next_request():
            told = time.monotonic() + quota.wait()
            lateness.record(told, get())

    threads = [threading.Thread(target=thread) for _ in range(workers)]
    for worker in threads:
        worker.start()
    for worker in threads:
        worker.join()
    return lateness


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m quorvanix_pacing",
        description="Measures how late paced sends go out here, and the lateness to allow.",
    )
    parser.add_argument(
        "--quota",
        type=_quota_argument,
        default=(100, timedelta(seconds=1)),
        metavar="N/MS",
        help="the quota to pace, N per MS milliseconds (100/1000)",
    )
    parser.add_argument("--workers", type=int, default=16, help="threads or tasks (16)")
    parser.add_argument("--tasks", action="store_true", help="asyncio tasks instead of threads")
    parser.add_argument("--seconds", type=float, default=20.0, help="how long to send (20)")
    parser.add_argument("--url", help="GET this URL for each request, and count its 429s")
    arguments = parser.parse_args(argv)
    if arguments.workers < 1 or not 0 < arguments.seconds <= 3600:
        parser.error("--workers must be 1 or more and --seconds within (0, 3600]")
    access_times, per_period = arguments.quota
    quota = Quota(access_times, per_period, lateness=timedelta(0))
    kind = "tasks" if arguments.tasks else "threads"
    print(f"{arguments.workers} {kind}, {quota!r}, {arguments.seconds:g} s")
    lateness = measure(
        quota, arguments.workers, arguments.seconds, tasks=arguments.tasks, url=arguments.url
    )
    print(lateness.report())
    if lateness.late:
        suggested = lateness.suggested() / timedelta(milliseconds=1)
        print(f"suggested lateness: Quota(..., lateness=timedelta(milliseconds={suggested:g}))")
    return 1 if lateness.refused else 0


if __name__ == "__main__":
    raise SystemExit(main())

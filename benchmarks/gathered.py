"""Checks per second of AsyncRedisSemaphore for 100 tasks on one client, gathered and with
gather=False, in interleaved rounds against a redis-server of its own on a Unix socket.

    PYTHONPATH=tests/servers .venvs/test/bin/python benchmarks/gathered.py
"""

from __future__ import annotations

import argparse
import asyncio
import time
from datetime import timedelta

from local_redis import running_server

from quorvanix_redis import AsyncRedisSemaphore

TASKS = 100


async def checks_per_second(server, gather: bool, calls: int) -> float:
    client = server.async_client()
    try:
        semaphore = AsyncRedisSemaphore(
            client, f"bench:gather:{gather}", 2**53, timedelta(days=1), gather=gather
        )
        await semaphore.calc_delay()  # the script loaded and the first question asked

        async def task() -> None:
            for _ in range(calls):
                await semaphore.calc_delay()

        start = time.perf_counter()
        await asyncio.wait_for(asyncio.gather(*(task() for _ in range(TASKS))), timeout=120)
        return TASKS * calls / (time.perf_counter() - start)
    finally:
        await client.aclose()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--calls", type=int, default=200, help="calls per task and round")
    options = parser.parse_args()
    with running_server() as server:
        figures: dict[bool, list[float]] = {True: [], False: []}
        for _ in range(options.rounds):
            for gather in (True, False):
                figures[gather].append(
                    asyncio.run(checks_per_second(server, gather, options.calls))
                )
    for gather, rates in figures.items():
        shown = ", ".join(f"{rate:,.0f}" for rate in rates)
        print(f"gather={gather!s:5} {TASKS} tasks: checks/s per round {shown}")
    ratios = [g / s for g, s in zip(figures[True], figures[False], strict=True)]
    print("gathered / gather=False per round: " + ", ".join(f"{r:.1f}x" for r in ratios))


if __name__ == "__main__":
    main()

"""asyncio tasks share one quota through one httpx.AsyncClient."""

import asyncio
from datetime import timedelta

import httpx

from quorvanix import Semaphore

# A service that allows 10 requests in any 200 ms. The period carries a margin: how late a send may
# go out, and 40 ms, httpx.AsyncClient's own work, for each request of a window. BUSY_HOST holds on
# a busy host and a quiet one alike; QUIET_HOST lets more of the quota through, but only on a host
# that stays quiet.
BUSY_HOST, QUIET_HOST = timedelta(milliseconds=100), timedelta(milliseconds=20)
PERIOD = timedelta(milliseconds=200) + BUSY_HOST + 10 * timedelta(milliseconds=40)
quota = Semaphore(10, PERIOD)


async def fetch_all(url: str, count: int) -> list[int]:
    """GETs `url` `count` times from as many tasks; the status of each."""
    async with httpx.AsyncClient(timeout=30) as client:

        async def get() -> int:
            await asyncio.sleep(quota.calc_delay())
            return (await client.get(url)).status_code

        return await asyncio.gather(*(get() for _ in range(count)))


if __name__ == "__main__":
    import sys
    from collections import Counter

    print(Counter(asyncio.run(fetch_all(sys.argv[1], count=20 * int(sys.argv[2])))))

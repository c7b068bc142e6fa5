"""asyncio tasks share one quota through one httpx.AsyncClient."""

import asyncio
from datetime import timedelta

import httpx

from quorvanix import Semaphore

# A service that allows 10 requests in any 200 ms. The period carries the margin for
# httpx.AsyncClient: 100 ms, and 40 ms for each request of a window.
quota = Semaphore(10, timedelta(milliseconds=200 + 100 + 10 * 40))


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

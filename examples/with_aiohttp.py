"""asyncio tasks share one quota through one aiohttp.ClientSession."""

import asyncio
from datetime import timedelta

import aiohttp

from quorvanix_pacing import Quota

# A service that allows 10 requests in any 200 ms, given out one slot at a time: each request is
# told a moment of its own, 24 ms after the one before. The 40 ms over the period (the default
# lateness) is how late a send may go out on a busy host; on a host that stays quiet,
# `lateness=QUIET_LATENESS` (10 ms) lets more of the quota through.
quota = Quota(10, timedelta(milliseconds=200))


async def fetch_all(url: str, count: int) -> list[int]:
    """GETs `url` `count` times from as many tasks; the status of each."""
    timeout = aiohttp.ClientTimeout(total=30)
    async with aiohttp.ClientSession(timeout=timeout) as session:

        async def get() -> int:
            async with quota, session.get(url) as response:
                return response.status

        return await asyncio.gather(*(get() for _ in range(count)))


if __name__ == "__main__":
    import sys
    from collections import Counter

    print(Counter(asyncio.run(fetch_all(sys.argv[1], count=20 * int(sys.argv[2])))))

"""A pool of threads shares one quota, through urllib.request."""

import urllib.error
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from datetime import timedelta

from pacing import paced_period, rate_limited

from quorvanix import Semaphore

# A service that allows 10 requests in any 200 ms, one slot of 24 ms each (40 ms of lateness).
PERIOD = paced_period(timedelta(milliseconds=200), 10)
quota = Semaphore(1, PERIOD)


@rate_limited(quota)
def get(url: str) -> int:
    """GETs `url`; its status."""
    try:
        with urllib.request.urlopen(url, timeout=30) as response:
            response.read()
            return response.status
    except urllib.error.HTTPError as refused:
        return refused.code


def fetch_all(url: str, count: int, threads: int = 20) -> list[int]:
    """GETs `url` `count` times from a pool of `threads` threads; the status of each."""
    with ThreadPoolExecutor(max_workers=threads) as pool:
        return list(pool.map(get, [url] * count))


if __name__ == "__main__":
    import sys
    from collections import Counter

    print(Counter(fetch_all(sys.argv[1], count=20 * int(sys.argv[2]))))

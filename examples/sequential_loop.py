"""One loop that asks, sleeps and calls, through urllib.request: the whole quota, one call per slot.

A `Quota` tells each call the next slot, so the loop calls once per slot. The burst-shaped
`Semaphore(10, 200 ms)` would give it 2 calls per period: its first call opens a window, its
second waits for that window's end, and the call after that opens the next window.
"""

import urllib.error
import urllib.request
from datetime import timedelta

from quorvanix_pacing import Quota

# A service that allows 10 requests in any 200 ms, one slot of 24 ms each (40 ms of lateness).
quota = Quota(10, timedelta(milliseconds=200))


@quota
def get(url: str) -> int:
    """GETs `url`; its status."""
    try:
        with urllib.request.urlopen(url, timeout=30) as response:
            response.read()
            return response.status
    except urllib.error.HTTPError as refused:
        return refused.code


def fetch_all(url: str, count: int) -> list[int]:
    """GETs `url` `count` times, one after another; the status of each."""
    return [get(url) for _ in range(count)]


if __name__ == "__main__":
    import sys
    from collections import Counter

    print(Counter(fetch_all(sys.argv[1], count=20 * int(sys.argv[2]))))

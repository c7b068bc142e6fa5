"""Threads share one quota through requests, each thread with a Session of its own."""

import threading
from datetime import timedelta

import requests

from quorvanix_pacing import Quota

# A service that allows 10 requests in any 200 ms, given out one slot at a time: each request is
# told a moment of its own, 24 ms after the one before. The 40 ms over the period (the default
# lateness) is how late a send may go out on a busy host; on a host that stays quiet,
# `lateness=QUIET_LATENESS` (10 ms) lets more of the quota through.
quota = Quota(10, timedelta(milliseconds=200))


def fetch_all(url: str, threads: int, per_thread: int) -> list[int]:
    """GETs `url` `per_thread` times from each of `threads` threads; the status of each."""
    statuses: list[int] = []

    def worker() -> None:
        with requests.Session() as session:
            for _ in range(per_thread):
                quota.wait()
                statuses.append(session.get(url, timeout=30).status_code)

    workers = [threading.Thread(target=worker) for _ in range(threads)]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    return statuses


if __name__ == "__main__":
    import sys
    from collections import Counter

    print(Counter(fetch_all(sys.argv[1], threads=20, per_thread=int(sys.argv[2]))))

"""Threads share one quota through requests, each thread with a Session of its own."""

import threading
import time
from datetime import timedelta

import requests

from quorvanix import Semaphore

# A service that allows 10 requests in any 200 ms. The period carries a margin: how late a send may
# go out, and 3 ms, requests's own work, for each request of a window. BUSY_HOST holds on a busy
# host and a quiet one alike; QUIET_HOST lets more of the quota through, but only on a host that
# stays quiet.
BUSY_HOST, QUIET_HOST = timedelta(milliseconds=100), timedelta(milliseconds=20)
PERIOD = timedelta(milliseconds=200) + BUSY_HOST + 10 * timedelta(milliseconds=3)
quota = Semaphore(10, PERIOD)


def fetch_all(url: str, threads: int, per_thread: int) -> list[int]:
    """GETs `url` `per_thread` times from each of `threads` threads; the status of each."""
    statuses: list[int] = []

    def worker() -> None:
        with requests.Session() as session:
            for _ in range(per_thread):
                time.sleep(quota.calc_delay())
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

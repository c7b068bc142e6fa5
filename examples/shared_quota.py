"""Several worker threads share one quota: at most LIMIT calls per PERIOD to a pretend service.

Each worker asks the shared Semaphore how long to wait, sleeps that long, then makes its call and
notes the time. At the end the calls are counted second by second, and the busiest stretch of one
period is checked against the quota.
"""

import sys
import threading
import time
from datetime import timedelta

from quorvanix import Semaphore

LIMIT = 5
PERIOD = timedelta(seconds=1)
WORKERS = 8
CALLS_PER_WORKER = 4

# A sleep ends a little after the moment it was asked for, and by a different amount in each
# thread, so calls told to go at the same moment fan out over a few milliseconds. A window of a
# whole period that starts at the last of one such group could then reach the first of the next;
# the check leaves that much out of its window.
SLEEP_OVERSHOOT = 0.05


def worker(quota, calls, lock):
    for _ in range(CALLS_PER_WORKER):
        time.sleep(quota.calc_delay())
        made_at = time.monotonic()  # the call to the service would go out here
        with lock:
            calls.append(made_at)


def busiest_window(times, width):
    """The most calls that fall in any window [t, t + width) that starts at a call."""
    times = sorted(times)
    most = 0
    end = 0
    for start, started_at in enumerate(times):
        while end < len(times) and times[end] < started_at + width:
            end += 1
        most = max(most, end - start)
    return most


def main():
    quota = Semaphore(LIMIT, PERIOD)
    calls = []
    lock = threading.Lock()
    period = PERIOD.total_seconds()
    print(
        f"{WORKERS} workers, {CALLS_PER_WORKER} calls each, "
        f"sharing {LIMIT} calls per {period:g} s"
    )

    started = time.monotonic()
    workers = [
        threading.Thread(target=worker, args=(quota, calls, lock), name=f"worker-{n}")
        for n in range(WORKERS)
    ]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    finished = time.monotonic()

    per_second = {}
    for made_at in calls:
        second = int(made_at - started)
        per_second[second] = per_second.get(second, 0) + 1
    for second in range(int(finished - started) + 1):
        count = per_second.get(second, 0)
        print(f"  second {second}: {count:2} calls {'#' * count}")

    width = period - SLEEP_OVERSHOOT
    most = busiest_window(calls, width)
    print(f"{len(calls)} calls in {finished - started:.2f} s")
    print(f"busiest window of {width:g} s: {most} calls (limit {LIMIT})")
    if most > LIMIT:
        print("quota exceeded", file=sys.stderr)
        return 1
    print("quota respected")
    return 0


if __name__ == "__main__":
    sys.exit(main())

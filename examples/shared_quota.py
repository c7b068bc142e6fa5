"""Worker threads share one quota of a service that counts it strictly: 10 requests per 200 ms.

The service (the strict_service package beside this file, started here in a process of its own
on 127.0.0.1 and stopped at the end) answers 429 to any request that would make more than 10
arrive within 200 ms. Each worker asks the shared Semaphore how long to wait, sleeps that long,
then sends its request through http.client on its own keep-alive connection. Sends go out a little
after the moment they were told, so the Semaphore's period carries the margin the README
recommends. The service's counts are printed second by second, then in all; the exit status is 1
when it refused any request.
"""

import sys
import time
from datetime import timedelta

from strict_service.clients import call_from_threads, semaphore_turn
from strict_service.margin import padded_period
from strict_service.service import StrictService
from strict_service.tally import Tally, per_second

from quorvanix import Semaphore

LIMIT = 10
PERIOD = timedelta(milliseconds=200)
# Twice a window's worth, so that a whole window is always waiting when the next one opens.
WORKERS = 20
SECONDS = 10.0


def main(seconds: float = SECONDS, sleep=time.sleep) -> int:
    padded = padded_period(PERIOD, LIMIT)
    quota = Semaphore(LIMIT, padded)
    # Whole windows, the last one told to go just before `seconds` have passed.
    requests = LIMIT * int(seconds / padded.total_seconds())
    milliseconds = PERIOD / timedelta(milliseconds=1)
    print(
        f"{WORKERS} workers share {LIMIT} requests per {milliseconds:g} ms of a service that "
        f"counts strictly, through Semaphore({LIMIT}, {padded / timedelta(milliseconds=1):g} ms)"
    )
    with StrictService(LIMIT, PERIOD, max_seconds=seconds + 30) as service:
        call_from_threads(
            service.port, WORKERS, requests, seconds + 5, semaphore_turn(quota, sleep)
        )

    for second, (admitted, refused) in enumerate(per_second(service.arrivals)):
        print(f"  second {second}: {admitted:3} admitted, {refused:3} refused")
    tally = Tally.of(service.arrivals, LIMIT, PERIOD)
    print(
        f"at the server: {tally.admitted} admitted, {tally.refused} refused in {tally.span:.2f} s "
        f"({tally.share:.2f} of the quota)"
    )
    return 1 if tally.refused else 0


if __name__ == "__main__":
    sys.exit(main())

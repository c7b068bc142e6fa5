"""Worker threads share one quota of a service that counts it strictly: 100 requests per second.

The service (the strict_service package of tests/servers/, started here in a process of its own on
127.0.0.1 and stopped at the end) answers 429 to any request that would make more than 100 arrive
within one second. The workers share one `Quota(100, timedelta(seconds=1))` with its default
lateness, the one that held on a busy host: each is told a slot of its own, 10.4 ms after the one
before, sleeps until then and sends its request through http.client on its own keep-alive
connection. The service's counts are printed second by second, then in all; the exit status is 1
when it refused any request.
"""

import sys
import time
from collections.abc import Callable
from datetime import timedelta

from strict_service.clients import call_from_threads
from strict_service.service import StrictService
from strict_service.tally import Tally, report

from quorvanix_pacing import Quota

LIMIT = 100
PERIOD = timedelta(seconds=1)
WORKERS = 16  # a few more than are ever waiting at once, so that a request is ready at each slot
SECONDS = 10.0


def main(seconds: float = SECONDS, sleep: Callable[[float], object] = time.sleep) -> int:
    quota = Quota(LIMIT, PERIOD)
    ms = timedelta(milliseconds=1)
    print(
        f"{WORKERS} threads share Quota({LIMIT}, {PERIOD}) against a service that counts {LIMIT} "
        f"per second: a slot of {quota.slot / ms:g} ms, {quota.lateness / ms:g} ms of lateness"
    )

    def wait_turn() -> float:
        delay = quota.delay()
        told = time.monotonic() + delay
        sleep(delay)
        return told

    requests = int(seconds / quota.slot.total_seconds()) + 1
    with StrictService(LIMIT, PERIOD, max_seconds=seconds + 30) as service:
        call_from_threads(service.port, WORKERS, requests, seconds, wait_turn)
    tally: Tally = report(service.arrivals, LIMIT, PERIOD)
    return 1 if tally.refused else 0


if __name__ == "__main__":
    sys.exit(main())

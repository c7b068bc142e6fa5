"""Worker threads share one quota of a service that counts it strictly: 10 requests per 200 ms.

The service (the strict_service package of tests/servers/, started here in a process of its own
on 127.0.0.1 and stopped at the end) answers 429 to any request that would make more than 10
arrive within 200 ms. Each worker asks the shared Semaphore how long to wait, sleeps that long,
then sends its request through http.client on its own keep-alive connection.

Two ways to give the Semaphore the quota are run one after the other, each with the margin for a
quiet host. First the burst-shaped `Semaphore(10, P + margin)`: a window's worth of workers is
told one moment, wakes together and queues for the interpreter lock, so its margin must cover that
queue too. Then the paced `Semaphore(1, (P + L) / 10)`, the recommended form: each worker is told
a moment of its own, one slot apart, and L covers only how late one send goes out. The service's
counts for each run are printed second by second, then in all; the exit status is 1 when it
refused any request of the paced run.
"""

import sys
import time
from datetime import timedelta

from pacing import QUIET_LATENESS, paced_period
from strict_service.clients import call_from_threads, semaphore_turn
from strict_service.margin import QUIET_HOST, padded_period
from strict_service.service import StrictService
from strict_service.tally import Tally, report

from quorvanix import Semaphore

LIMIT = 10
PERIOD = timedelta(milliseconds=200)
# Twice a window's worth, so that callers are always waiting when a slot comes.
WORKERS = 20
SECONDS = 10.0
BURST_SECONDS = 5.0


def milliseconds(period: timedelta) -> str:
    return f"{period / timedelta(milliseconds=1):g} ms"


def run(access_times: int, period: timedelta, seconds: float, sleep) -> Tally:
    """`Semaphore(access_times, period)` shared by the workers for `seconds`, as many requests as
    it tells to go within them; what the service saw, printed second by second."""
    quota = Semaphore(access_times, period)
    # Whole windows' worth, the last one told to go just before `seconds` have passed.
    requests = max(1, access_times * int(seconds / period.total_seconds()))
    with StrictService(LIMIT, PERIOD, max_seconds=seconds + 30) as service:
        call_from_threads(
            service.port, WORKERS, requests, seconds + 5, semaphore_turn(quota, sleep)
        )
    tally = report(service.arrivals, LIMIT, PERIOD)
    return tally


def main(seconds: float = SECONDS, sleep=time.sleep) -> int:
    print(
        f"{WORKERS} workers share {LIMIT} requests per {milliseconds(PERIOD)} of a service that "
        "counts strictly"
    )
    # Both with the margins for a quiet host, which a demo's host mostly is.
    burst = padded_period(PERIOD, LIMIT, QUIET_HOST)
    print(f"burst-shaped: Semaphore({LIMIT}, {milliseconds(burst)})")
    run(LIMIT, burst, min(seconds, BURST_SECONDS), sleep)
    slot = paced_period(PERIOD, LIMIT, QUIET_LATENESS)
    print(f"paced: Semaphore(1, {milliseconds(slot)}), the recommended form")
    tally = run(1, slot, seconds, sleep)
    return 1 if tally.refused else 0


if __name__ == "__main__":
    sys.exit(main())

"""How late your own requests go out after the moment calc_delay() told them, recorded for a while
in your own program, with what the service refused, and the lateness L to allow for that suggests:
paced, `Semaphore(1, (P + L) / N)`, a request is refused only when it is later than the one N
slots before it by more than L, so L must cover the spread from the least late to the latest."""

import threading
import time
from datetime import timedelta
from math import ceil


def suggested_margin(late: list[float]) -> timedelta:
    """The spread from the least late request to the latest, up to the whole millisecond: with
    that much lateness allowed for, no request lands within a period of the one a quota's worth
    before it, however late that one went."""
    return timedelta(milliseconds=ceil((max(late) - min(late)) * 1000))


class Lateness:
    """Records, for `seconds` from the first answer, how long after its told moment each request
    was answered, and how many the service refused. One may be shared by threads and tasks."""

    def __init__(self, seconds: float = 60.0) -> None:
        self._seconds = seconds
        self._until: float | None = None
        self._lock = threading.Lock()
        self.late: list[float] = []
        self.refused = 0

    def told(self, delay: float) -> float:
        """The moment that `delay`, just returned by calc_delay(), names."""
        return time.monotonic() + delay

    def answered(self, told: float, status: int) -> None:
        """Call as soon as the request told `told` has its answer."""
        now = time.monotonic()
        with self._lock:
            if self._until is None:
                self._until = now + self._seconds
            if now <= self._until:
                self.late.append(now - told)
                self.refused += status == 429

    def report(self) -> str:
        with self._lock:
            late, refused = sorted(self.late), self.refused
        if not late:
            return "no requests recorded"
        p99 = late[max(0, ceil(0.99 * len(late)) - 1)]
        margin = suggested_margin(late) / timedelta(milliseconds=1)
        return (
            f"{len(late)} requests, {refused} refused; answered after the told moment: "
            f"at least {late[0] * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms, "
            f"at most {late[-1] * 1000:.1f} ms; suggested margin {margin:g} ms"
        )


# Where you send (threads or tasks alike), with one `lateness = Lateness(seconds=60)`:
#
#     delay = quota.calc_delay()
#     told = lateness.told(delay)
#     time.sleep(delay)  # or: await asyncio.sleep(delay)
#     response = session.get(url)
#     lateness.answered(told, response.status_code)
#
# and once the minute has passed, print(lateness.report()).


if __name__ == "__main__":
    # Against the local strict service, through one of the clients of `make bench-field` (both
    # in tests/servers/), paced with a lateness of LATENESS_MS (the default, pacing.LATENESS,
    # unless given):
    #   PYTHONPATH=tests/servers python examples/own_lateness.py \
    #     [CLIENT [ACCESS_TIMES PERIOD_MS [SECONDS [LATENESS_MS]]]]
    import sys

    from pacing import LATENESS, paced_period
    from strict_service.clients import call_paced
    from strict_service.service import StrictService

    from quorvanix import Semaphore

    client = sys.argv[1] if len(sys.argv) > 1 else "http.client"
    access_times = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    per_period = timedelta(milliseconds=float(sys.argv[3]) if len(sys.argv) > 3 else 1000)
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 20.0
    allowed = timedelta(milliseconds=float(sys.argv[5])) if len(sys.argv) > 5 else LATENESS
    slot = paced_period(per_period, access_times, allowed)
    quota = Semaphore(1, slot)
    lateness = Lateness(seconds)
    # Twice a window's worth, so that callers are always waiting when a slot comes.
    workers = max(8, 2 * access_times)
    print(f"{client}, {workers} workers, Semaphore(1, {slot}), {seconds:g} s")

    with StrictService(access_times, per_period, seconds + 30) as service:
        requests = int(seconds / slot.total_seconds())
        call_paced(
            service.port, workers, requests, seconds, quota, client, on_answer=lateness.answered
        )
    print(lateness.report())

"""Recording how late your own requests go out after the moments a quota told them.

`python -m quorvanix_pacing` runs a `Lateness` over workers of its own; a program records its real
requests the same way, through the client it sends with:

    lateness = Lateness()
    told = time.monotonic() + quota.wait()  # or: await quota.wait_async()
    response = session.get(url)
    lateness.record(told, response.status_code)

and after a while of sending at its busiest, `print(lateness.report(), lateness.suggested())`.
"""

from __future__ import annotations

import math
import threading
import time
from collections.abc import Sequence
from datetime import timedelta

__all__ = ["Lateness", "suggested_lateness"]


def suggested_lateness(late: Sequence[float]) -> timedelta:
    """The spread from the least late request to the latest (seconds after their told moments),
    up to the whole millisecond: with that lateness, no request lands within a period of the one a
    quota's worth before it, however late that one went."""
    if not late:
        raise ValueError("no lateness recorded")
    return timedelta(milliseconds=math.ceil(round((max(late) - min(late)) * 1000, 6)))


class Lateness:
    """Records how long after its told moment each request went or was answered, and how many
    the service refused. One may be shared by threads and tasks."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.late: list[float] = []
        self.refused = 0

    def record(self, told: float, status: int = 200) -> None:
        """Call as soon as the request told `told` (a `time.monotonic()` moment) has gone, or
        has its answer."""
        late = time.monotonic() - told
        with self._lock:
            self.late.append(late)
            self.refused += status == 429

    def suggested(self) -> timedelta:
        """`suggested_lateness` of what was recorded."""
        with self._lock:
            return suggested_lateness(self.late)

    def report(self) -> str:
        with self._lock:
            late, refused = sorted(self.late), self.refused
        if not late:
            return "no requests recorded"
        p99 = late[max(0, math.ceil(0.99 * len(late)) - 1)]
        return (
            f"{len(late)} requests, {refused} refused (429); late after the told moment: at least "
            f"{late[0] * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms, at most {late[-1] * 1000:.1f} ms"
        )

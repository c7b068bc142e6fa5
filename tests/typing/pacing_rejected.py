"""Wrong uses of quorvanix_pacing that the type checkers must reject (see rejected.py)."""

from __future__ import annotations

from datetime import timedelta

from quorvanix_pacing import Quota, all_of

period = timedelta(seconds=1)
quota = Quota(10, period)

Quota(10.0, period)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
Quota(10, 1.5)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
Quota(10, period, timedelta(0))  # type: ignore[call-arg]  # pyright: ignore[reportCallIssue]
Quota(10, period, lateness=5)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
Quota(10, period, redis="localhost", key="k")  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
quota.wait(1.5)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
quota.delay(max_wait=2.0)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
all_of(quota, 10)  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]
whole: int = quota.wait()  # type: ignore[assignment]  # pyright: ignore[reportAssignmentType]
told: float = quota.wait_async()  # type: ignore[assignment]  # pyright: ignore[reportAssignmentType]


@quota
def send(n: int) -> int:
    return n


send("one")  # type: ignore[arg-type]  # pyright: ignore[reportArgumentType]

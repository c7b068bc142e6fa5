"""What the service saw and how late the sends went out: counts, pace and percentiles."""

from __future__ import annotations

import statistics
from collections.abc import Sequence
from dataclasses import dataclass
from datetime import timedelta
from math import ceil


@dataclass(frozen=True)
class Tally:
    admitted: int
    refused: int
    span: float  # seconds from the first arrival to the last
    share: float  # the pace of admitted arrivals, as a share of access_times per period

    @classmethod
    def of(
        cls, arrivals: Sequence[tuple[int, bool]], access_times: int, per_period: timedelta
    ) -> Tally:
        """The pace is the least-squares slope of the count of admitted arrivals against their
        times. A run that sends a window's worth at each period has a slope of exactly
        access_times per period wherever its ends fall, where admitted over span would favour a
        run that bursts at both ends; a margin of m on a period P brings the share to P / (P + m).
        """
        times = [at / 1e9 for at, ok in arrivals if ok]
        admitted = len(times)
        refused = len(arrivals) - admitted
        span = (arrivals[-1][0] - arrivals[0][0]) / 1e9 if arrivals else 0.0
        mean_time = statistics.fmean(times) if times else 0.0
        spread = sum((t - mean_time) ** 2 for t in times)
        if spread == 0:
            return cls(admitted, refused, span, 0.0)
        mean_count = (admitted + 1) / 2
        slope = sum((t - mean_time) * (n - mean_count) for n, t in enumerate(times, 1)) / spread
        return cls(admitted, refused, span, slope * per_period.total_seconds() / access_times)


def per_second(arrivals: Sequence[tuple[int, bool]]) -> list[tuple[int, int]]:
    """(admitted, refused) in each second counted from the first arrival."""
    if not arrivals:
        return []
    first = arrivals[0][0]
    counts: list[list[int]] = []
    for at, ok in arrivals:
        second = (at - first) // 1_000_000_000
        while len(counts) <= second:
            counts.append([0, 0])
        counts[second][0 if ok else 1] += 1
    return [(admitted, refused) for admitted, refused in counts]


def report(arrivals: Sequence[tuple[int, bool]], access_times: int, per_period: timedelta) -> Tally:
    """Prints what the service saw, second by second and then in all, as the demos end; the tally
    of it."""
    for second, (admitted, refused) in enumerate(per_second(arrivals)):
        print(f"  second {second}: {admitted:3} admitted, {refused:3} refused")
    tally = Tally.of(arrivals, access_times, per_period)
    print(
        f"at the server: {tally.admitted} admitted, {tally.refused} refused in {tally.span:.2f} s "
        f"({tally.share:.2f} of the quota)"
    )
    return tally


def lateness(arrivals: Sequence[tuple[int, bool]], told: Sequence[int | None]) -> list[float]:
    """Seconds from each told moment to the request's arrival at the service, sorted, for the
    requests whose limiter named one: what a margin on the period must cover."""
    return sorted(
        (at - moment) / 1e9
        for (at, _), moment in zip(arrivals, told, strict=True)
        if moment is not None
    )


def percentile(ordered: Sequence[float], q: float) -> float | None:
    """The nearest-rank percentile of sorted values (q from 0 to 100); None when empty."""
    if not ordered:
        return None
    rank = max(1, ceil(q / 100 * len(ordered)))
    return ordered[rank - 1]

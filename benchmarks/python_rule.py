"""The semaphore's delay rule written the way a careful Python programmer would: a float clock and a
threading.Lock around the state. It is the reference point for what the native check saves, not a
second implementation to rely on; the benchmarks only time it.
"""

import threading
from datetime import timedelta
from time import monotonic


class PythonRule:
    def __init__(self, access_times: int, per_period: timedelta) -> None:
        self._access_times = access_times
        self._period = per_period.total_seconds()
        self._lock = threading.Lock()
        self._started = monotonic()
        self._deadline = 0.0
        self._hits = 0

    def calc_delay(self) -> float:
        with self._lock:
            elapsed = monotonic() - self._started
            if elapsed < self._deadline:
                self._hits += 1
                # Taken before the end moves: the request that moves it is told the old end.
                delay = self._deadline - elapsed
                if self._hits >= self._access_times:
                    self._deadline += self._period
                    self._hits = 0
                return delay
            self._deadline = elapsed + self._period
            self._hits = 1
            return 0.0

"""A quota of 1,000 calls a day, spread over the day: one call every 86.4 s from the first one.

The burst-shaped `Semaphore(1000, timedelta(days=1))` would let the first call go and tell the
other 999 to wait for the end of the day, then go together. Paced, the day is cut into 1,000
slots and each caller is told its own. No lateness is added: over a slot of 86.4 s, a send that
goes out some milliseconds late is still far from the next one; add a little if the service
counts strictly to the millisecond.
"""

from datetime import timedelta

from quorvanix_pacing import Quota

quota = Quota(1000, timedelta(days=1), lateness=timedelta(0))


def told_waits(count: int) -> list[float]:
    """What the next `count` callers are told to wait, in seconds, asking one after another."""
    return [quota.delay() for _ in range(count)]


if __name__ == "__main__":
    print(", ".join(f"{wait:.1f}" for wait in told_waits(5)))

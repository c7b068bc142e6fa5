"""A request the service refused all the same: wait what it says, then take a new slot and resend.

No lateness covers a stall longer than itself, so a service that counts strictly may now and then
answer 429. The refused request used its slot; sending it again at once would crowd the request
of the next slot. So it sleeps the service's `Retry-After` (a number of seconds, or an HTTP date;
a period when there is none), then waits a slot of its own before it goes again, a few times at
most.
"""

import email.utils
import time
import urllib.error
import urllib.request
from datetime import datetime, timedelta, timezone

from quorvanix_pacing import Quota

quota = Quota(10, timedelta(milliseconds=200))
ATTEMPTS = 4


def retry_after(value: str | None) -> float:
    """The seconds a Retry-After header asks for; a period when there is none to read."""
    if value is None:
        return quota.per_period.total_seconds()
    if value.strip().isdigit():
        return float(value)
    try:
        moment = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError):
        return quota.per_period.total_seconds()
    return max(0.0, (moment - datetime.now(timezone.utc)).total_seconds())


def get(url: str) -> tuple[int, int]:
    """GETs `url` until it is admitted or ATTEMPTS are spent: its last status, and its attempts."""
    for attempt in range(1, ATTEMPTS + 1):
        quota.wait()
        try:
            with urllib.request.urlopen(url, timeout=30) as response:
                response.read()
                return response.status, attempt
        except urllib.error.HTTPError as refused:
            if refused.code != 429 or attempt == ATTEMPTS:
                return refused.code, attempt
            time.sleep(retry_after(refused.headers.get("Retry-After")))
    raise AssertionError("unreachable")


if __name__ == "__main__":
    import sys
    from collections import Counter

    answers = [get(sys.argv[1]) for _ in range(int(sys.argv[2]))]
    print(Counter(status for status, _ in answers), sum(attempts for _, attempts in answers))

"""The period to give a Semaphore for a service that counts its quota strictly."""

from __future__ import annotations

from datetime import timedelta

from .clients import CLIENTS

# How late a send may go out after the moment it was told: a sleep that wakes late, a thread that
# waits for a CPU. On a 2-core host that other jobs kept busy (a load of about 10), a worker now and
# then waited for a CPU for 80 ms and more, and 50 ms let a run be refused; 100 ms refused nothing
# there nor on a quiet host. On a quiet host (a load under 1) 20 ms refused nothing and let more of
# the quota through, but it holds only while the host stays quiet. So the default is the busy
# host's. Measure your own host with examples/own_lateness.py or `make bench-field`; over a
# network, add the jitter of its round trips.
BUSY_HOST = timedelta(milliseconds=100)
QUIET_HOST = timedelta(milliseconds=20)
HOSTS = {"busy": BUSY_HOST, "quiet": QUIET_HOST}
# The lightest client's time per request: a window's worth through anything heavier needs its own
# figure, `CLIENTS[label].send_time`.
SEND_TIME = CLIENTS["http.client"].send_time


def padded_period(
    per_period: timedelta,
    access_times: int,
    lateness: timedelta = BUSY_HOST,
    send_time: timedelta = SEND_TIME,
) -> timedelta:
    """The period to give the Semaphore for a service that counts `access_times` per `per_period`
    strictly: the period, plus how late a send may go out (`BUSY_HOST` or `QUIET_HOST`), plus the
    time a window's worth of requests takes to go out one after another."""
    return per_period + lateness + access_times * send_time

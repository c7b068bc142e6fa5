"""The period to give a Semaphore for a service that counts its quota strictly."""

from __future__ import annotations

from datetime import timedelta

# How late a send may go out after the moment it was told: a sleep that wakes late, a thread that
# waits for a CPU. 20 ms held on a quiet 2-core machine. On one that other jobs kept busy (a load
# of about 10), a worker now and then waited for a CPU for 80 ms and more, and 50 ms let a run be
# refused: the default is 100 ms. Measure yours with examples/own_lateness.py or
# `make bench-field`; over a network, add the jitter of its round trips.
LATENESS = timedelta(milliseconds=100)
# What one request takes to go out while the others told the same moment queue behind it: the
# client library's own work, under the interpreter lock or on the event loop. Measured by
# `make bench-field` with 2N workers on a 2-core machine that other jobs kept busy (a load of 10
# to 16), so a quiet machine needs less: examples/own_lateness.py shows what yours needs.
SEND_TIME = timedelta(microseconds=500)
SEND_TIMES = {
    "http.client": SEND_TIME,
    "aiohttp": timedelta(milliseconds=1),
    "requests": timedelta(milliseconds=3),
    "httpx.Client": timedelta(milliseconds=4),
    "httpx.AsyncClient": timedelta(milliseconds=40),
}


def padded_period(
    per_period: timedelta,
    access_times: int,
    lateness: timedelta = LATENESS,
    send_time: timedelta = SEND_TIME,
) -> timedelta:
    """The period to give the Semaphore for a service that counts `access_times` per `per_period`
    strictly: the period, plus how late a send may go out, plus the time a window's worth of
    requests takes to go out one after another."""
    return per_period + lateness + access_times * send_time

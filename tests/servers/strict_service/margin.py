"""The period to give a Semaphore for a service that counts its quota strictly."""

from __future__ import annotations

from datetime import timedelta

from quorvanix_pacing import BURST_LATENESS, BURST_QUIET_LATENESS

from .clients import CLIENTS

# How late a send of a window's worth may go out, on a busy host and a quiet one: their one home is
# quorvanix_pacing, beside the paced form's.
HOSTS = {"busy": BURST_LATENESS, "quiet": BURST_QUIET_LATENESS}
# The lightest client's time per request: a window's worth through anything heavier needs its own
# figure, `CLIENTS[label].send_time`.
SEND_TIME = CLIENTS["http.client"].send_time


def padded_period(
    per_period: timedelta,
    access_times: int,
    lateness: timedelta = BURST_LATENESS,
    send_time: timedelta = SEND_TIME,
) -> timedelta:
    """The period to give the Semaphore for a service that counts `access_times` per `per_period`
    strictly: the period, plus how late a send may go out (`BURST_LATENESS` or
    `BURST_QUIET_LATENESS`), plus the time a window's worth of requests takes to go out one after
    another."""
    return per_period + lateness + access_times * send_time

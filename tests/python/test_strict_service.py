"""The strictly counting service of the demo and the field benchmark, its clients, the margin
helper, and the demo's verdict. Nothing here depends on timing: the service's periods are either
counted in given nanoseconds or a day long."""

import itertools
import re
import runpy
from datetime import timedelta
from pathlib import Path

import pytest
from strict_service import clients
from strict_service.margin import HOSTS, padded_period
from strict_service.service import StrictService, StrictWindow
from strict_service.tally import Tally

from quorvanix_pacing import BURST_LATENESS, BURST_QUIET_LATENESS

ROOT = Path(__file__).resolve().parents[2]
STRICT_SERVICES = ROOT / "docs" / "strict-services.md"
ASYNC_CLIENT = clients.CLIENTS["httpx.AsyncClient"].send_time
AIOHTTP = clients.CLIENTS["aiohttp"].send_time
ms = timedelta(milliseconds=1)
DAY = timedelta(days=1)


# Arrival times in nanoseconds and, for each, whether the window admits it.
@pytest.mark.parametrize(
    ("limit", "period", "timeline"),
    [
        # (t - period, t]: an arrival exactly one period after another is not counted with it.
        (1, 10, [(0, True), (10, True), (20, True)]),
        (1, 10, [(0, True), (9, False), (10, True), (19, False), (20, True)]),
        (3, 10, [(0, True), (0, True), (0, True), (0, False), (9, False), (10, True)]),
        # A refused arrival uses none of the quota: 15 goes, since only 10 lies in (5, 15].
        (2, 10, [(0, True), (5, True), (9, False), (10, True), (14, False), (15, True)]),
        # One window's late request and the next one's on-time requests, told 100 apart.
        (2, 100, [(0, True), (3, True), (100, True), (101, False), (103, True)]),
        (2, 100, [(0, True), (0, True), (10**12, True), (10**12, True), (10**12, False)]),
    ],
)
def test_strict_window_counts_every_stretch_of_one_period(limit, period, timeline):
    window = StrictWindow(limit, period)
    assert [(at, window.admit(at)) for at, _ in timeline] == timeline


@pytest.mark.parametrize(("limit", "period"), [(0, 10), (1, 0), (-1, 10)])
def test_strict_window_needs_a_limit_and_a_period(limit, period):
    with pytest.raises(ValueError):
        StrictWindow(limit, period)


@pytest.mark.parametrize(
    ("per_period", "access_times", "lateness", "send_time", "padded"),
    [
        (200 * ms, 10, None, None, 305 * ms),
        (50 * ms, 1, None, None, 150.5 * ms),
        (timedelta(seconds=1), 100, None, None, 1150 * ms),
        (timedelta(seconds=1), 100, 2 * ms, None, 1052 * ms),
        (timedelta(seconds=1), 100, None, 15 * ms, 2600 * ms),
        (200 * ms, 10, BURST_QUIET_LATENESS, None, 225 * ms),
        (50 * ms, 1, BURST_QUIET_LATENESS, ASYNC_CLIENT, 110 * ms),
        (timedelta(seconds=1), 100, BURST_LATENESS, AIOHTTP, 1200 * ms),
        (200 * ms, 0, timedelta(0), None, 200 * ms),
        (200 * ms, 10, timedelta(0), timedelta(0), 200 * ms),
    ],
)
def test_padded_period(per_period, access_times, lateness, send_time, padded):
    given = {"lateness": lateness, "send_time": send_time}
    given = {name: value for name, value in given.items() if value is not None}
    assert padded_period(per_period, access_times, **given) == padded


def test_docs_pad_the_period_as_the_bench_does():
    docs = STRICT_SERVICES.read_text(encoding="utf-8")
    block = next(b for b in re.findall(r"```python\n(.*?)```", docs, re.S) if "padded" in b)
    names = {}
    exec(block, names)
    for per_period, access_times in [(50 * ms, 1), (200 * ms, 10), (timedelta(minutes=1), 600)]:
        assert names["padded_period"](per_period, access_times) == padded_period(
            per_period, access_times
        )
        for (label, client), (host, lateness) in itertools.product(
            clients.CLIENTS.items(), HOSTS.items()
        ):
            shown = names["padded_period"](per_period, access_times, lateness, client.send_time)
            mine = padded_period(per_period, access_times, lateness, client.send_time)
            assert shown == mine, (label, host)


def staircase(access_times, period_ns, windows, refused_each=0):
    """Arrivals of whole windows, each at one moment, `period_ns` apart, each window followed by
    `refused_each` refused arrivals at the same moment."""
    return [
        (window * period_ns, ok)
        for window in range(windows)
        for ok in [True] * access_times + [False] * refused_each
    ]


@pytest.mark.parametrize(
    ("arrivals", "share"),
    [
        (staircase(10, 200_000_000, 12), 1.0),
        # A margin of m on a period P: P / (P + m).
        (staircase(10, 250_000_000, 12), 0.8),
        # Refused arrivals are not throughput.
        (staircase(10, 200_000_000, 12, refused_each=5), 1.0),
        (staircase(5, 200_000_000, 12), 0.5),
    ],
)
def test_tally_share_is_the_pace_of_admitted_arrivals(arrivals, share):
    tally = Tally.of(arrivals, 10, 200 * ms)
    assert tally.share == pytest.approx(share)
    assert tally.admitted + tally.refused == len(arrivals)


@pytest.mark.parametrize("client", clients.CLIENTS)
def test_service_admits_a_window_and_refuses_the_rest(client):
    """Through each client library: the warm-up requests that open the connections are not
    counted, and each status reaches the worker that sent the request."""

    async def go_at_once():
        return None

    with StrictService(2, DAY, max_seconds=60) as service:
        if clients.CLIENTS[client].kind == clients.THREADS:
            sends = clients.call_from_threads(service.port, 3, 5, 60, lambda: None, client)
        else:
            sends = clients.call_from_tasks(service.port, 3, 5, 60, lambda: go_at_once, client)
    assert sorted(send.status for send in sends) == [200, 200, 429, 429, 429]
    assert [ok for _, ok in service.arrivals] == [True, True, False, False, False]


def test_demo_fails_when_a_client_ignores_the_told_delays(capsys):
    demo = runpy.run_path(str(ROOT / "examples" / "shared_quota.py"))
    status = demo["main"](seconds=3, sleep=lambda delay: None)
    last = capsys.readouterr().out.splitlines()[-1]
    found = re.fullmatch(
        r"at the server: (\d+) admitted, (\d+) refused in \d+\.\d+ s \(\d+\.\d+ of the quota\)",
        last,
    )
    assert found, last
    assert int(found[2]) > 0
    assert status == 1

"""The recipes of examples/ run against the strictly counting service, through the client
libraries they show. The service's period is a day, so what it admits depends on the order of
arrivals alone, never on their timing. Also the pacing helpers that the recipes share."""

import asyncio
import inspect
import os
import re
import runpy
import subprocess
import sys
import time
from datetime import timedelta
from pathlib import Path

import pacing
import pytest
from pacing import LATENESS, paced, paced_period, rate_limited, turn
from strict_service.clients import CLIENTS, TASKS, THREADS, clients_table
from strict_service.service import StrictService

from quorvanix import Semaphore

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
# The examples that start the strict service import it from here, as `make demo` has them do.
SERVERS = ROOT / "tests" / "servers"
# own_lateness.py's helpers, run from its file as the other recipes are, its __main__ part left out.
OWN_LATENESS = runpy.run_path(str(EXAMPLES / "own_lateness.py"))
Lateness, suggested_margin = OWN_LATENESS["Lateness"], OWN_LATENESS["suggested_margin"]
# Each recipe of a client library, by its file, and the client it sends through.
RECIPES = {client.recipe: client for client in CLIENTS.values() if client.recipe}
# The recipes that send through urllib.request, a loop and a pool of threads.
URLLIB_RECIPES = ["sequential_loop.py", "thread_pool.py"]
DAY = timedelta(days=1)
ms = timedelta(milliseconds=1)

# Each recipe sends 20 workers' worth, 2 each, one slot apart under Semaphore(1, 24 ms): 10 per
# 200 ms with 40 ms of lateness allowed for.
SENT = 40
SLOT = paced_period(200 * ms, 10)


def run_example(name, *args, timeout=120):
    path = os.pathsep.join(filter(None, [str(SERVERS), os.environ.get("PYTHONPATH")]))
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / name), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env={**os.environ, "PYTHONPATH": path},
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("recipe", [*RECIPES, *URLLIB_RECIPES])
@pytest.mark.parametrize("limit", [SENT, SENT - 15])
def test_recipe_paces_its_requests_and_reports_each_status(recipe, limit):
    started = time.monotonic()
    with StrictService(limit, DAY, max_seconds=100) as service:
        printed = run_example(recipe, service.url, 2)
    refused = SENT - limit
    expected = {200: limit, 429: refused} if refused else {200: limit}
    assert printed.strip() == f"Counter({expected})"
    assert [ok for _, ok in service.arrivals] == [True] * limit + [False] * refused
    # The told moments lie a slot apart at least, the first no sooner than the recipe started:
    # a bound that no timing of the machine can break.
    last = service.arrivals[-1][0] / 1e9
    assert last - started >= (SENT - 1) * SLOT.total_seconds()


def told_to_a_loop(quota, calls=10):
    """What a loop that asks, sleeps what it is told, and calls is told, call after call."""
    told = []
    for _ in range(calls):
        told.append(quota.calc_delay())
        time.sleep(told[-1])
    return told


def test_a_paced_loop_is_told_one_slot_at_a_time():
    """Each answer names the next slot, so however late the loop comes back it never waits
    longer than one slot."""
    told = told_to_a_loop(Semaphore(1, 5 * ms))
    assert told[0] == 0.0
    assert 0 < max(told) <= 0.005


def test_a_burst_shaped_loop_waits_a_whole_period_every_second_call():
    """Its first call opens a window and its second waits for the window's end; arriving there,
    the third opens the next window: 2 calls per period, whatever access_times is."""
    told = told_to_a_loop(Semaphore(10, 50 * ms))
    assert told[::2] == [0.0] * 5
    assert all(0.04 < wait <= 0.05 for wait in told[1::2]), told


def test_every_recipe_is_a_clients_and_every_client_is_whole():
    assert sorted(path.name for path in EXAMPLES.glob("with_*.py")) == sorted(RECIPES)
    for label, client in CLIENTS.items():
        assert client.label == label
        assert client.kind in (THREADS, TASKS), label
        assert client.send_time > timedelta(0), label


@pytest.mark.parametrize("recipe", [*RECIPES, *URLLIB_RECIPES])
def test_recipe_paces_a_quota_of_ten_per_200_ms(recipe):
    names = runpy.run_path(str(EXAMPLES / recipe))
    assert names["PERIOD"] == SLOT
    if "Semaphore" not in names:  # a recipe that takes its quota from another
        return
    code = (EXAMPLES / recipe).read_text(encoding="utf-8")
    assert (
        "PERIOD = paced_period(timedelta(milliseconds=200), 10)\nquota = Semaphore(1, PERIOD)"
        in code
    )


def test_daily_quota_is_spread_over_the_day():
    names = runpy.run_path(str(EXAMPLES / "daily_quota.py"))
    waits = names["told_waits"](4)
    assert waits[0] == 0.0
    assert waits[1:] == pytest.approx([86.4, 172.8, 259.2], abs=0.5)


@pytest.mark.parametrize(
    ("per_period", "access_times", "lateness", "slot"),
    [
        (200 * ms, 10, None, 24 * ms),
        (200 * ms, 10, timedelta(0), 20 * ms),
        (timedelta(seconds=1), 100, 10 * ms, 10.1 * ms),
        (50 * ms, 1, None, 90 * ms),
        (DAY, 1000, timedelta(0), timedelta(seconds=86.4)),
        # Divided to the microsecond, rounded to the nearest, as timedelta divides.
        (timedelta(seconds=1), 3, timedelta(0), timedelta(microseconds=333_333)),
    ],
)
def test_paced_period_is_one_slot(per_period, access_times, lateness, slot):
    given = {} if lateness is None else {"lateness": lateness}
    assert paced_period(per_period, access_times, **given) == slot


@pytest.mark.parametrize("access_times", [0, -1])
def test_paced_period_needs_a_request_per_period(access_times):
    with pytest.raises(ValueError, match="at least one request"):
        paced_period(DAY, access_times)


def test_paced_semaphore_tells_each_caller_its_own_slot():
    quota = paced(DAY, 1000, timedelta(0))
    assert [round(quota.calc_delay(), 1) for _ in range(4)] == [0.0, 86.4, 172.8, 259.2]


def test_rate_limited_waits_its_turn_before_each_call():
    calls = []

    @rate_limited(Semaphore(1, 30 * ms))
    def record(value):
        """Records its value."""
        calls.append((time.monotonic(), value))
        return value * 2

    started = time.monotonic()
    assert [record(n) for n in range(4)] == [0, 2, 4, 6]
    assert record.__name__ == "record" and record.__doc__ == "Records its value."
    # The slots told lie 30 ms apart at least, and no call goes before its slot.
    assert calls[-1][0] - started >= 3 * 0.03


def test_turn_awaits_its_slot_before_the_block():
    quota = Semaphore(1, 30 * ms)
    entered = []

    async def task(n):
        async with turn(quota):
            entered.append(time.monotonic())
        return n

    async def main():
        return await asyncio.gather(*(task(n) for n in range(4)))

    started = time.monotonic()
    assert asyncio.run(main()) == [0, 1, 2, 3]
    assert max(entered) - started >= 3 * 0.03


def test_readme_shows_the_pacing_helpers_as_they_are():
    """The README shows `paced_period`, `rate_limited` and `turn` for copying: as pacing.py has
    them, to the letter."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    for helper in (pacing.paced_period, pacing.rate_limited, pacing.turn):
        source = inspect.getsource(helper)
        assert source in readme, f"the README should show {helper.__name__} as:\n{source}"
    block = next(b for b in re.findall(r"```python\n(.*?)```", readme, re.S) if "LATENESS =" in b)
    names = {}
    exec(block, names)
    assert (names["LATENESS"], names["QUIET_LATENESS"]) == (LATENESS, pacing.QUIET_LATENESS)


def test_readme_table_of_clients_is_the_registrys():
    """The README's table of clients is made by `clients_table`; paste its text when this fails."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    table = clients_table("examples")
    assert table in readme, f"the README's table of clients should read:\n{table}"
    assert len(re.findall(r"^\| client \|", readme, re.M)) == 1


@pytest.mark.parametrize(
    ("late", "margin"),
    [
        ([0.0], 0 * ms),
        ([0.0123], 0 * ms),
        ([0.0005, 0.0123], 12 * ms),
        ([0.020, 0.0005, 0.0199], 20 * ms),
        ([0.750, 0.002, 0.4], 748 * ms),
    ],
)
def test_suggested_margin_is_the_spread_in_whole_milliseconds_up(late, margin):
    assert suggested_margin(late) == margin


def test_lateness_records_for_its_time_only_and_counts_refusals():
    lateness = Lateness(seconds=3600)
    for status in (200, 429, 200, 429, 503):
        lateness.answered(lateness.told(-0.005), status)  # told 5 ms before
    assert len(lateness.late) == 5 and min(lateness.late) >= 0.005
    assert lateness.refused == 2
    assert lateness.report().startswith("5 requests, 2 refused; answered after the told moment: ")

    assert Lateness().report() == "no requests recorded"
    over = Lateness(seconds=0)
    over.answered(over.told(0.0), 429)  # the first answer starts the time it records for
    time.sleep(0.001)
    over.answered(over.told(0.0), 429)
    assert len(over.late) == 1 and over.refused == 1


@pytest.mark.parametrize(
    ("client", "lateness"), [("http.client", []), ("aiohttp", ["10"]), ("requests", ["40"])]
)
def test_own_lateness_runs_against_the_service(client, lateness):
    printed = run_example("own_lateness.py", client, 2, 100, 1, *lateness).splitlines()
    allowed = timedelta(milliseconds=float(lateness[0])) if lateness else LATENESS
    assert (
        printed[0]
        == f"{client}, 8 workers, Semaphore(1, {paced_period(100 * ms, 2, allowed)}), 1 s"
    )
    found = re.fullmatch(
        r"(\d+) requests, (\d+) refused; answered after the told moment: at least [\d.]+ ms, "
        r"p99 [\d.]+ ms, at most [\d.]+ ms; suggested margin \d+ ms",
        printed[1],
    )
    assert found, printed[1]
    assert int(found[1]) > 0

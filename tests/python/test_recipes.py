"""The recipes of examples/ run against the strictly counting service, through the client
libraries they show, as a user runs them. The service's period is a day, so what it admits depends
on the order of arrivals alone, never on their timing."""

import os
import re
import runpy
import subprocess
import sys
import time
from datetime import timedelta
from pathlib import Path

import pytest
from strict_service.clients import CLIENTS, TASKS, THREADS, clients_table
from strict_service.service import StrictService

from quorvanix import Semaphore
from quorvanix_pacing import Quota, paced_period

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
STRICT_SERVICES = ROOT / "docs" / "strict-services.md"
# The examples that start the strict service import it from here, as `make demo` has them do.
SERVERS = ROOT / "tests" / "servers"
# Each recipe of a client library, by its file, and the client it sends through.
RECIPES = {client.recipe: client for client in CLIENTS.values() if client.recipe}
# The recipes that send through urllib.request, a loop and a pool of threads.
URLLIB_RECIPES = ["sequential_loop.py", "thread_pool.py"]
DAY = timedelta(days=1)
ms = timedelta(milliseconds=1)

# Each recipe sends 20 workers' worth, 2 each, one slot apart: 10 per 200 ms with 40 ms of
# lateness allowed for, a slot of 24 ms.
SENT = 40
SLOT = paced_period(200 * ms, 10)


def run_example(name, *args, timeout=120):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(SERVERS), env.get("PYTHONPATH")]))
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / name), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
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


@pytest.mark.parametrize("recipe", [*RECIPES, *URLLIB_RECIPES, "refused.py"])
def test_recipe_paces_a_quota_of_ten_per_200_ms(recipe, monkeypatch):
    # As when the file is run: its own folder first on the path, for the recipe it builds on.
    monkeypatch.syspath_prepend(str(EXAMPLES))
    quota = runpy.run_path(str(EXAMPLES / recipe))["quota"]
    assert isinstance(quota, Quota)
    assert (quota.access_times, quota.per_period, quota.slot) == (10, 200 * ms, SLOT)


def test_refused_requests_wait_what_the_service_says_then_a_slot():
    """The service lets 5 through per second and the recipe paces 10 per 200 ms: the requests past
    the fifth are refused with a Retry-After of 1 s, wait it, take a new slot and go through."""
    started = time.monotonic()
    with StrictService(5, timedelta(seconds=1), max_seconds=100) as service:
        printed = run_example("refused.py", service.url, 8)
    found = re.fullmatch(r"Counter\(\{200: 8\}\) (\d+)", printed.strip())
    assert found, printed
    refused = [at for at, ok in service.arrivals if not ok]
    assert int(found[1]) == 8 + len(refused) and refused
    # The requests after the fifth went only once the first had left the window.
    admitted = [at for at, ok in service.arrivals if ok]
    assert (admitted[5] - admitted[0]) / 1e9 >= 1.0
    assert time.monotonic() - started >= 1.0


def told_to_a_loop(ask, calls=10):
    """What a loop that asks, sleeps what it is told, and calls is told, call after call."""
    told = []
    for _ in range(calls):
        told.append(ask())
        time.sleep(told[-1])
    return told


def test_a_paced_loop_is_told_one_slot_at_a_time():
    """Each answer names the next slot, so however late the loop comes back it never waits
    longer than one slot."""
    told = told_to_a_loop(Quota(1, 5 * ms, lateness=timedelta(0)).delay)
    assert told[0] == 0.0
    assert 0 < max(told) <= 0.005


def test_a_burst_shaped_loop_waits_a_whole_period_every_second_call():
    """Its first call opens a window and its second waits for the window's end; arriving there,
    the third opens the next window: 2 calls per period, whatever access_times is."""
    told = told_to_a_loop(Semaphore(10, 50 * ms).calc_delay)
    assert told[::2] == [0.0] * 5
    assert all(0.04 < wait <= 0.05 for wait in told[1::2]), told


def test_every_recipe_is_a_clients_and_every_client_is_whole():
    assert sorted(path.name for path in EXAMPLES.glob("with_*.py")) == sorted(RECIPES)
    for label, client in CLIENTS.items():
        assert client.label == label
        assert client.kind in (THREADS, TASKS), label
        assert client.send_time > timedelta(0), label


def test_daily_quota_is_spread_over_the_day():
    names = runpy.run_path(str(EXAMPLES / "daily_quota.py"))
    waits = names["told_waits"](4)
    assert waits[0] == 0.0
    assert waits[1:] == pytest.approx([86.4, 172.8, 259.2], abs=0.5)


def test_docs_table_of_clients_is_the_registrys():
    """The table of clients is made by `clients_table`; paste its text when this fails."""
    text = STRICT_SERVICES.read_text(encoding="utf-8")
    table = clients_table("../examples")
    assert table in text, f"docs/strict-services.md's table of clients should read:\n{table}"
    assert len(re.findall(r"^\| client \|", text, re.M)) == 1

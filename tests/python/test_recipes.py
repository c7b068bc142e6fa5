"""The recipes of examples/ run against the strictly counting service, through the client
libraries they show. The service's period is a day, so what it admits depends on the order of
arrivals alone, never on their timing."""

import re
import runpy
import subprocess
import sys
import time
from datetime import timedelta
from pathlib import Path

import pytest
from own_lateness import Lateness, suggested_margin
from strict_service.clients import CLIENTS, TASKS, THREADS, clients_table
from strict_service.margin import BUSY_HOST, HOSTS, QUIET_HOST, padded_period
from strict_service.service import StrictService

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
# Each recipe, by its file, and the client it sends through.
RECIPES = {client.recipe: client for client in CLIENTS.values() if client.recipe}
DAY = timedelta(days=1)
ms = timedelta(milliseconds=1)

# Each recipe sends 20 workers' worth, 2 each, under Semaphore(10, 200 ms plus its margin): the
# first request goes at once and each later window of 10 one padded period after the one before.
SENT = 40
PERIODS_AT_LEAST = 4


def run_example(name, *args, timeout=120):
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / name), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("recipe", RECIPES)
@pytest.mark.parametrize("limit", [SENT, SENT - 15])
def test_recipe_paces_its_requests_and_reports_each_status(recipe, limit):
    started = time.monotonic()
    with StrictService(limit, DAY, max_seconds=100) as service:
        printed = run_example(recipe, service.url, 2)
    refused = SENT - limit
    expected = {200: limit, 429: refused} if refused else {200: limit}
    assert printed.strip() == f"Counter({expected})"
    assert [ok for _, ok in service.arrivals] == [True] * limit + [False] * refused
    # The last window is told no sooner than four periods of 200 ms after the recipe's first
    # request, which comes after `started`: a bound that no timing of the machine can break.
    last = service.arrivals[-1][0] / 1e9
    assert last - started >= PERIODS_AT_LEAST * 0.2


def test_every_recipe_is_a_clients_and_every_client_is_whole():
    assert sorted(path.name for path in EXAMPLES.glob("with_*.py")) == sorted(RECIPES)
    for label, client in CLIENTS.items():
        assert client.label == label
        assert client.kind in (THREADS, TASKS), label
        assert client.send_time > timedelta(0), label


@pytest.mark.parametrize("recipe", RECIPES)
def test_recipe_pads_its_period_for_a_busy_host_and_its_client(recipe):
    """A recipe is meant to be copied, so it writes its figures out; they are the registry's and
    padded_period's, and it pads for a busy host unless one puts QUIET_HOST in its place."""
    names = runpy.run_path(str(EXAMPLES / recipe))
    assert (names["BUSY_HOST"], names["QUIET_HOST"]) == (BUSY_HOST, QUIET_HOST)
    send_time = RECIPES[recipe].send_time
    assert names["PERIOD"] == padded_period(200 * ms, 10, BUSY_HOST, send_time)
    code = (EXAMPLES / recipe).read_text(encoding="utf-8")
    assert "PERIOD = timedelta(milliseconds=200) + BUSY_HOST + 10 * " in code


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
    ("client", "host"), [("http.client", []), ("aiohttp", ["quiet"]), ("requests", ["busy"])]
)
def test_own_lateness_runs_against_the_service(client, host):
    printed = run_example("own_lateness.py", client, 2, 100, 1, *host).splitlines()
    lateness = HOSTS[host[0] if host else "busy"]
    period = padded_period(100 * ms, 2, lateness, CLIENTS[client].send_time)
    assert printed[0] == (
        f"{client}, 4 workers, Semaphore(2, {period}), 1 s, "
        f"margin for a {host[0] if host else 'busy'} host"
    )
    found = re.fullmatch(
        r"(\d+) requests, (\d+) refused; answered after the told moment: at least [\d.]+ ms, "
        r"p99 [\d.]+ ms, at most [\d.]+ ms; suggested margin \d+ ms",
        printed[1],
    )
    assert found, printed[1]
    assert int(found[1]) > 0

"""The recipes of examples/ run against the strictly counting service, through the client
libraries they show. The service's period is a day, so what it admits depends on the order of
arrivals alone, never on their timing."""

import re
import subprocess
import sys
import time
from datetime import timedelta
from pathlib import Path

import pytest
from own_lateness import Lateness, suggested_margin
from strict_service.margin import LATENESS, SEND_TIMES
from strict_service.service import StrictService

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
# Each recipe, the client it sends through, and how the README's table of figures names it.
RECIPES = {
    "with_requests.py": ("requests", "requests `Session`"),
    "with_httpx.py": ("httpx.Client", "httpx `Client`"),
    "with_httpx_async.py": ("httpx.AsyncClient", "httpx `AsyncClient`"),
    "with_aiohttp.py": ("aiohttp", "aiohttp `ClientSession`"),
}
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


def test_recipes_and_readme_pad_with_the_benchmarks_figures():
    """The lateness and the figure per request are written in margin.py, in the README and in each
    recipe's period: all say the same."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    shown = dict(re.findall(r"^\| (.+?) \| ([\d.]+) ms \|$", readme, re.M))
    assert shown == {
        label: f"{SEND_TIMES[client] / ms:g}"
        for client, label in [("http.client", "`http.client`"), *RECIPES.values()]
    }
    for recipe, (client, _) in RECIPES.items():
        code = (EXAMPLES / recipe).read_text(encoding="utf-8")
        padded = re.search(r"timedelta\(milliseconds=200 \+ (\d+) \+ 10 \* ([\d.]+)\)", code)
        assert padded, recipe
        assert int(padded[1]) == LATENESS / ms, recipe
        assert float(padded[2]) == SEND_TIMES[client] / ms, recipe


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


@pytest.mark.parametrize("client", ["http.client", "aiohttp"])
def test_own_lateness_runs_against_the_service(client):
    printed = run_example("own_lateness.py", client, 2, 100, 1).splitlines()
    assert printed[0].startswith(f"{client}, 4 workers, Semaphore(2, ")
    found = re.fullmatch(
        r"(\d+) requests, (\d+) refused; answered after the told moment: at least [\d.]+ ms, "
        r"p99 [\d.]+ ms, at most [\d.]+ ms; suggested margin \d+ ms",
        printed[1],
    )
    assert found, printed[1]
    assert int(found[1]) > 0

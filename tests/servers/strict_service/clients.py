"""The clients: worker threads or asyncio tasks that wait their turn as a rate limiter says, then
send one GET each through an HTTP client library, used as its documentation shows: threads with a
connection each, or asyncio tasks on one event loop sharing one client with a connection for each
task. `CLIENTS` holds every client with all that is known of it.

Every worker opens its keep-alive connection before the run (`GET /warm-up`, which the service
does not count). A request whose limiter named a moment names it to the service (`GET /?told=NS`),
so that how late it landed is measured where the quota is counted; each send is also kept here.
A library other than http.client is imported only by the client that uses it: the demo needs none.
"""

from __future__ import annotations

import asyncio
import http.client
import itertools
import threading
import time
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from datetime import timedelta
from typing import Protocol

from .service import HOST, WARM_UP_PATH

TIMEOUT = 30.0  # seconds; every request is bounded, so a stuck run ends


@dataclass(frozen=True)
class Send:
    told: float | None  # the monotonic moment the limiter named, when it names one
    sent: float  # monotonic, just before the request was handed to the client
    status: int


# A limiter's way of waiting, for one request: it blocks (or awaits) until the limiter lets the
# request go and returns the moment it named, or None when it names none.
WaitTurn = Callable[[], "float | None"]
AsyncWaitTurn = Callable[[], Awaitable["float | None"]]
# Called with the told moment and the status as soon as a request has its answer.
OnAnswer = Callable[[float, int], object]


def semaphore_turn(semaphore, sleep: Callable[[float], object] = time.sleep) -> WaitTurn:
    """Waits as `calc_delay()` tells: the way a thread uses a quorvanix Semaphore."""
    calc_delay = semaphore.calc_delay
    monotonic = time.monotonic

    def wait_turn() -> float:
        delay = calc_delay()
        told = monotonic() + delay
        sleep(delay)
        return told

    return wait_turn


def semaphore_turn_async(semaphore) -> AsyncWaitTurn:
    """Awaits what `calc_delay()` tells: the way a task uses a quorvanix Semaphore."""
    calc_delay = semaphore.calc_delay
    monotonic = time.monotonic

    async def wait_turn() -> float:
        delay = calc_delay()
        told = monotonic() + delay
        await asyncio.sleep(delay)
        return told

    return wait_turn


# ---------------------------------------------------------------------------------------------
# One worker's connection, for each library


class Connection(Protocol):
    def get(self, path: str) -> int: ...
    def close(self) -> None: ...


class _HttpClient:
    def __init__(self, port: int) -> None:
        self._connection = http.client.HTTPConnection(HOST, port, timeout=TIMEOUT)

    def get(self, path: str) -> int:
        self._connection.request("GET", path)
        response = self._connection.getresponse()
        response.read()
        return response.status

    def close(self) -> None:
        self._connection.close()


class _Requests:
    def __init__(self, port: int) -> None:
        import requests

        self._session = requests.Session()
        self._base = f"http://{HOST}:{port}"

    def get(self, path: str) -> int:
        return self._session.get(self._base + path, timeout=TIMEOUT).status_code

    def close(self) -> None:
        self._session.close()


class _Httpx:
    def __init__(self, port: int) -> None:
        import httpx

        self._client = httpx.Client(base_url=f"http://{HOST}:{port}", timeout=TIMEOUT)

    def get(self, path: str) -> int:
        return self._client.get(path).status_code

    def close(self) -> None:
        self._client.close()


class AsyncClient(Protocol):
    async def get(self, path: str) -> int: ...
    async def close(self) -> None: ...


class _HttpxAsync:
    def __init__(self, port: int, connections: int) -> None:
        import httpx

        # The default pool of 100 connections would make the other tasks queue for one.
        limits = httpx.Limits(max_connections=connections, max_keepalive_connections=connections)
        self._client = httpx.AsyncClient(
            base_url=f"http://{HOST}:{port}", timeout=TIMEOUT, limits=limits
        )

    async def get(self, path: str) -> int:
        return (await self._client.get(path)).status_code

    async def close(self) -> None:
        await self._client.aclose()


class _Aiohttp:
    def __init__(self, port: int, connections: int) -> None:
        import aiohttp

        # Made inside the running loop, as aiohttp requires; the connector's default limit of
        # 100 connections would make the other tasks queue for one.
        self._session = aiohttp.ClientSession(
            f"http://{HOST}:{port}",
            connector=aiohttp.TCPConnector(limit=connections),
            timeout=aiohttp.ClientTimeout(total=TIMEOUT),
        )

    async def get(self, path: str) -> int:
        async with self._session.get(path) as response:
            await response.read()
            return response.status

    async def close(self) -> None:
        await self._session.close()


# ---------------------------------------------------------------------------------------------
# The registry: every fact about a client lives in its row, and the benchmark, the margin rule,
# the tests and the docs' table of clients all read it from here.

THREADS = "threads"
TASKS = "tasks"


@dataclass(frozen=True)
class Client:
    label: str  # the name the benchmark, examples/own_lateness.py and the tests take
    kind: str  # THREADS (a connection each) or TASKS (one client shared on one event loop)
    # What one request of a window takes to go out while the others told the same moment queue
    # behind it: the library's own work, under the interpreter lock or on the event loop.
    # Measured by `make bench-field` with 2N workers on a busy 2-core host (load 10 to 16), so it
    # is generous for a quiet one.
    send_time: timedelta
    connect: Callable[..., Connection] | Callable[..., AsyncClient]  # (port) or (port, tasks)
    used_as: str  # how the docs' table names it and its connections, in Markdown
    recipe: str | None = None  # the file of examples/ that shows it in front of a Semaphore


CLIENTS: dict[str, Client] = {
    client.label: client
    for client in [
        Client(
            "http.client",
            THREADS,
            timedelta(microseconds=500),
            _HttpClient,
            "`http.client`, an `HTTPConnection` each",
        ),
        Client(
            "aiohttp",
            TASKS,
            timedelta(milliseconds=1),
            _Aiohttp,
            "aiohttp, one `ClientSession` for all",
            "with_aiohttp.py",
        ),
        Client(
            "requests",
            THREADS,
            timedelta(milliseconds=3),
            _Requests,
            "requests, a `Session` each",
            "with_requests.py",
        ),
        Client(
            "httpx.Client",
            THREADS,
            timedelta(milliseconds=4),
            _Httpx,
            "httpx, a `Client` each",
            "with_httpx.py",
        ),
        Client(
            "httpx.AsyncClient",
            TASKS,
            timedelta(milliseconds=40),
            _HttpxAsync,
            "httpx, one `AsyncClient` for all",
            "with_httpx_async.py",
        ),
    ]
}


def clients_table(examples: str) -> str:
    """The docs' table of clients, in Markdown; `examples` is the path from the document to
    examples/, which its links to the recipes take."""
    lines = [
        "| client | from | per request | name | recipe |",
        "| --- | --- | ---: | --- | --- |",
    ]
    for client in CLIENTS.values():
        milliseconds = f"{client.send_time / timedelta(milliseconds=1):g} ms"
        recipe = f"[{client.recipe}]({examples}/{client.recipe})" if client.recipe else "–"
        lines.append(
            f"| {client.used_as} | {client.kind} | {milliseconds} | `{client.label}` | {recipe} |"
        )
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------------------------
# Workers


def path(told: float | None) -> str:
    """The counted path, naming the told moment (monotonic seconds) when there is one."""
    return "/" if told is None else f"/?told={round(told * 1e9)}"


def call_from_threads(
    port: int,
    workers: int,
    requests: int,
    seconds: float,
    wait_turn: WaitTurn,
    client: str = "http.client",
    on_answer: OnAnswer | None = None,
) -> list[Send]:
    """`workers` threads share `wait_turn` and send at most `requests` requests in all, each
    thread through a connection of its own; none starts a request after `seconds`. `on_answer`,
    if given, is called with the told moment and the status as soon as each answer is in."""
    connect = CLIENTS[client].connect
    budget = itertools.count()
    sends: list[Send] = []
    failures: list[BaseException] = []
    stop = [0.0]

    def start_clock() -> None:
        stop[0] = time.monotonic() + seconds

    # Every connection is open before the clock starts; the barrier starts it before any thread
    # goes on.
    start = threading.Barrier(workers, action=start_clock)

    def worker() -> None:
        connection = connect(port)
        try:
            connection.get(WARM_UP_PATH)
            start.wait()
            while next(budget) < requests:
                told = wait_turn()
                sent = time.monotonic()
                if sent > stop[0]:
                    break
                status = connection.get(path(told))
                if on_answer is not None and told is not None:
                    on_answer(told, status)
                sends.append(Send(told, sent, status))
        except BaseException as failure:  # reported by the caller, not lost with the thread
            failures.append(failure)
            start.abort()
        finally:
            connection.close()

    threads = [threading.Thread(target=worker, name=f"worker-{n}") for n in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]
    return sends


def call_from_tasks(
    port: int,
    workers: int,
    requests: int,
    seconds: float,
    wait_turn: Callable[[], AsyncWaitTurn],
    client: str = "aiohttp",
    on_answer: OnAnswer | None = None,
) -> list[Send]:
    """As `call_from_threads`, with `workers` asyncio tasks on one event loop sharing one client;
    `wait_turn` is called inside the loop to make the awaitable way of waiting."""

    async def run() -> list[Send]:
        turn = wait_turn()
        budget = itertools.count()
        sends: list[Send] = []
        shared = CLIENTS[client].connect(port, workers)
        try:
            # All at once, so that the client opens a connection for each task.
            await asyncio.gather(*(shared.get(WARM_UP_PATH) for _ in range(workers)))
            stop = time.monotonic() + seconds

            async def worker() -> None:
                while next(budget) < requests:
                    told = await turn()
                    sent = time.monotonic()
                    if sent > stop:
                        break
                    status = await shared.get(path(told))
                    if on_answer is not None and told is not None:
                        on_answer(told, status)
                    sends.append(Send(told, sent, status))

            await asyncio.gather(*(worker() for _ in range(workers)))
        finally:
            await shared.close()
        return sends

    return asyncio.run(run())


def call_paced(
    port: int,
    workers: int,
    requests: int,
    seconds: float,
    semaphore,
    client: str,
    on_answer: OnAnswer | None = None,
) -> list[Send]:
    """As `call_from_threads` or `call_from_tasks`, whichever `client` runs from, each worker
    waiting as `semaphore` tells."""
    if CLIENTS[client].kind == TASKS:
        turn = lambda: semaphore_turn_async(semaphore)  # noqa: E731
        return call_from_tasks(port, workers, requests, seconds, turn, client, on_answer)
    turn_of_thread = semaphore_turn(semaphore)
    return call_from_threads(port, workers, requests, seconds, turn_of_thread, client, on_answer)

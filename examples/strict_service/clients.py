"""The clients: worker threads or asyncio tasks that wait their turn as a rate limiter says, then
send one GET each through an HTTP client library, used as its documentation shows.

- threads: `http.client` (one `HTTPConnection` per thread, the lightest client there is),
  requests (one `Session` per thread) or httpx (one `Client` per thread);
- tasks on one event loop: httpx (one `AsyncClient`) or aiohttp (one `ClientSession`), shared by
  all the tasks, with a connection for each.

Every worker opens its keep-alive connection before the run (`GET /warm-up`, which the service
does not count). A request whose limiter named a moment names it to the service (`GET /?told=NS`),
so that how late it landed is measured where the quota is counted; each send is also kept here.
requests, httpx and aiohttp are imported only by the clients that use them: the demo needs none.
"""

from __future__ import annotations

import asyncio
import http.client
import itertools
import threading
import time
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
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


# The client libraries, by the name the benchmark and the tests give them.
THREAD_CLIENTS: dict[str, Callable[[int], Connection]] = {
    "http.client": _HttpClient,
    "requests": _Requests,
    "httpx.Client": _Httpx,
}
TASK_CLIENTS: dict[str, Callable[[int, int], AsyncClient]] = {
    "httpx.AsyncClient": _HttpxAsync,
    "aiohttp": _Aiohttp,
}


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
    connect = THREAD_CLIENTS[client]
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
        shared = TASK_CLIENTS[client](port, workers)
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

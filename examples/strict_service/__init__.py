"""A local service that counts its quota strictly, the clients that call it, and what it saw.

- `strict_service.service`: the service, run in a process of its own (`StrictService`);
- `strict_service.clients`: worker threads and asyncio tasks that wait their turn as a rate
  limiter says and send through http.client, requests, httpx or aiohttp;
- `strict_service.tally`: the service's counts and how late the sends went out;
- `strict_service.margin`: the period to give a Semaphore for such a service.

`make demo` (shared_quota.py), the recipes beside this package, `make bench-field` and the tests use
it. The scripts in examples/ find it beside them; code in any other folder imports it with
examples/ on its path (pytest's `pythonpath` in pyproject.toml, PYTHONPATH for `make bench-field`).
"""

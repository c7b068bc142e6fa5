"""A local service that counts its quota strictly, the clients that call it, and what it saw.

- `strict_service.service`: the service, run in a process of its own (`StrictService`);
- `strict_service.clients`: worker threads and asyncio tasks that wait their turn as a rate
  limiter says and send through an HTTP client library, and `CLIENTS`, where each client's facts
  live (its kind, its time per request, its recipe), which the rest and the docs read;
- `strict_service.tally`: the service's counts and how late the sends went out;
- `strict_service.margin`: the period to give a Semaphore for such a service, on a busy host or
  a quiet one.

`make demo` (examples/shared_quota.py), examples/own_lateness.py, `make bench-field` and the tests
use it, with tests/servers/ on their path: pytest's `pythonpath` in pyproject.toml, PYTHONPATH for
the Makefile's targets and the tests' runs of the examples.
"""

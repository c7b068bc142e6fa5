"""What the shared-quota tests need of their environment: Debian's redis-server and redis-cli, and
redis-py. The servers themselves are tests/servers/local_redis.py's, which each test starts and
stops. Where one of them is missing the tests that need them skip, unless
QUORVANIX_REQUIRE_REDIS=1 (set by `make test-python`) makes that a failure.
"""

from __future__ import annotations

import os
import shutil

import pytest


def require_redis() -> None:
    """Skips the calling test module where the server or the client is missing, or fails it
    where QUORVANIX_REQUIRE_REDIS=1 says they must be there."""
    missing = [
        what
        for what, found in [
            ("redis-server", shutil.which("redis-server")),
            ("redis-cli", shutil.which("redis-cli")),
            ("redis-py", _has_redis_py()),
        ]
        if not found
    ]
    if not missing:
        return
    reason = f"no {' and no '.join(missing)}: the shared-quota tests need a real Redis"
    if os.environ.get("QUORVANIX_REQUIRE_REDIS") == "1":
        pytest.fail(f"{reason} (QUORVANIX_REQUIRE_REDIS=1)", pytrace=False)
    pytest.skip(reason, allow_module_level=True)


def _has_redis_py() -> bool:
    try:
        import redis  # noqa: F401
    except ImportError:
        return False
    return True

"""A local redis-server for the demo, the benchmark and the tests: started and stopped by the code
that needs it, in a temporary folder of its own, with nothing written to disk (`--save ''
--appendonly no`), listening on a Unix socket there or on a free port of 127.0.0.1. `RedisCluster`
makes three such servers into a cluster of three masters.
"""

from __future__ import annotations

import contextlib
import os
import signal
import socket
import subprocess
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

START_SECONDS = 10.0  # a server that is not answering PING by then is a failure
# A client's default: no call to a local server waits longer, so a stuck server ends a run.
SOCKET_TIMEOUT = 10.0


def _tool_environment() -> dict[str, str]:
    # A sanitizer runtime preloaded for the interpreter under test is not meant for the server.
    return {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}


def free_port(also_free_at: int = 0) -> int:
    """A port of 127.0.0.1 nobody listens on, nor (for a cluster node's bus) at port + offset."""
    for _ in range(100):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if not also_free_at:
            return port
        if port + also_free_at < 65536:
            with socket.socket() as probe:
                try:
                    probe.bind(("127.0.0.1", port + also_free_at))
                except OSError:
                    continue
            return port
    raise RuntimeError("no free port found in 100 tries")


class RedisServer:
    """One redis-server process; `unix_socket` or `port` tells where it listens."""

    def __init__(self, folder: Path, *, tcp: bool = False, extra: tuple[str, ...] = ()) -> None:
        self.folder = folder
        self.port = free_port(10000 if "--cluster-enabled" in extra else 0) if tcp else 0
        self.unix_socket = "" if tcp else str(folder / "redis.sock")
        self._extra = extra
        self.process: subprocess.Popen[bytes] | None = None

    def command(self) -> list[str]:
        listen = (
            ["--port", str(self.port), "--bind", "127.0.0.1"]
            if self.port
            else ["--port", "0", "--unixsocket", self.unix_socket, "--unixsocketperm", "700"]
        )
        return [
            "redis-server",
            *listen,
            "--dir",
            str(self.folder),
            "--save",
            "",
            "--appendonly",
            "no",
            "--daemonize",
            "no",
            "--logfile",
            str(self.folder / "redis.log"),
            *self._extra,
        ]

    def cli(self, *args: str, timeout: float = 30.0) -> str:
        where = ["-p", str(self.port), "-h", "127.0.0.1"] if self.port else ["-s", self.unix_socket]
        done = subprocess.run(
            ["redis-cli", *where, *args],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=_tool_environment(),
        )
        if done.returncode != 0:
            raise RuntimeError(f"redis-cli {' '.join(args)}: {done.stderr or done.stdout}")
        return done.stdout.strip()

    def start(self) -> RedisServer:
        self.process = subprocess.Popen(
            self.command(), stdin=subprocess.DEVNULL, env=_tool_environment()
        )
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"redis-server ended at start: {self.log()}")
            try:
                if self.cli("PING", timeout=2) == "PONG":
                    return self
            except (RuntimeError, subprocess.TimeoutExpired):
                pass
            time.sleep(0.02)
        self.stop()
        raise RuntimeError(f"redis-server did not answer within {START_SECONDS} s: {self.log()}")

    def log(self) -> str:
        path = self.folder / "redis.log"
        return path.read_text(errors="replace")[-2000:] if path.exists() else ""

    def signal(self, number: int) -> None:
        assert self.process is not None
        self.process.send_signal(number)

    def kill(self) -> None:
        """Ends the server at once, as a crash would: its keys are gone."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.kill()
            self.process.wait(timeout=10)

    def stop(self) -> None:
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGCONT)  # a paused server cannot act on SIGTERM
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)

    def client(self, **options: object):
        import redis

        options.setdefault("socket_timeout", SOCKET_TIMEOUT)
        if self.port:
            return redis.Redis(host="127.0.0.1", port=self.port, **options)
        return redis.Redis(unix_socket_path=self.unix_socket, **options)

    def async_client(self, **options: object):
        import redis.asyncio

        options.setdefault("socket_timeout", SOCKET_TIMEOUT)
        if self.port:
            return redis.asyncio.Redis(host="127.0.0.1", port=self.port, **options)
        return redis.asyncio.Redis(unix_socket_path=self.unix_socket, **options)


class RedisCluster:
    """Three masters on 127.0.0.1, no replicas, every slot assigned: `ports` of the nodes."""

    def __init__(self, folder: Path, masters: int = 3) -> None:
        self.nodes = []
        for index in range(masters):
            node_folder = folder / f"node-{index}"
            node_folder.mkdir()
            self.nodes.append(
                RedisServer(
                    node_folder,
                    tcp=True,
                    extra=(
                        "--cluster-enabled",
                        "yes",
                        "--cluster-config-file",
                        str(node_folder / "nodes.conf"),
                        "--cluster-node-timeout",
                        "5000",
                    ),
                )
            )

    @property
    def ports(self) -> list[int]:
        return [node.port for node in self.nodes]

    def start(self) -> RedisCluster:
        try:
            for node in self.nodes:
                node.start()
            addresses = [f"127.0.0.1:{port}" for port in self.ports]
            self.nodes[0].cli(
                "--cluster", "create", *addresses, "--cluster-replicas", "0", "--cluster-yes"
            )
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                states = [node.cli("CLUSTER", "INFO") for node in self.nodes]
                if all("cluster_state:ok" in state for state in states):
                    return self
                time.sleep(0.1)
            raise RuntimeError(f"the cluster did not reach state ok: {states}")
        except BaseException:
            self.stop()
            raise

    def stop(self) -> None:
        for node in self.nodes:
            node.stop()


def temporary_folder() -> tempfile.TemporaryDirectory[str]:
    # Short, since a Unix socket's path must fit in about 100 bytes.
    return tempfile.TemporaryDirectory(prefix="qvx-redis-")


@contextlib.contextmanager
def running_server(*, tcp: bool = False) -> Iterator[RedisServer]:
    """A RedisServer in a temporary folder of its own, started; stopped however the body ends."""
    with temporary_folder() as folder:
        server = RedisServer(Path(folder), tcp=tcp).start()
        try:
            yield server
        finally:
            server.stop()


@contextlib.contextmanager
def running_cluster() -> Iterator[RedisCluster]:
    """A RedisCluster of three masters, as `running_server` gives one server."""
    with temporary_folder() as folder:
        cluster = RedisCluster(Path(folder)).start()
        try:
            yield cluster
        finally:
            cluster.stop()

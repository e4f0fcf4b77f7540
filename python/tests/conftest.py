"""Real kelnod processes on free loopback ports, and the programs of the build tree."""

from __future__ import annotations

import faulthandler
import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Dict, Iterator, List, Optional, TypeVar

import pytest
import zmq

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python" / "src"))

# No test waits longer than this: a hang prints every thread's stack and ends the run.
TEST_TIMEOUT = 120
T = TypeVar("T")


def program(variable: str, target: str, folder: str) -> str:
    """A program of the build tree: from the environment (CTest), else build/<folder>."""
    path = os.environ.get(variable) or str(ROOT / "build" / folder / target)
    if not os.access(path, os.X_OK):
        pytest.skip(f"{target} is not built ({path}); build it or set {variable}")
    return path


def free_port() -> int:
    """A TCP port nothing listens on right now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition: Callable[[], Optional[T]], timeout: float, what: str) -> T:
    """Polls ``condition`` until it returns something true; fails after ``timeout`` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"waited {timeout} s for {what}")
        time.sleep(0.02)


class Node:
    """A kelnod with a generated configuration; stopped by :meth:`stop` or the fixture."""

    def __init__(self, folder: Path, name: str = "node", settings: Optional[Dict[str, str]] = None) -> None:
        self.name = name
        self.channeler_port = free_port()
        self.broadcaster_port = free_port()
        while self.broadcaster_port == self.channeler_port:
            self.broadcaster_port = free_port()
        self.folder = folder / name
        self.folder.mkdir(parents=True, exist_ok=True)
        lines = {
            "kelno.node_name": name,
            "kelno.channeler.port": str(self.channeler_port),
            "kelno.broadcaster.port": str(self.broadcaster_port),
            "kelno.inbox_interval": "1",
        }
        lines.update(settings or {})
        self.config = self.folder / "kelnod.conf"
        self.config.write_text("".join(f"{key}={value}\n" for key, value in lines.items()))
        self.process: Optional[subprocess.Popen] = None
        self.start()

    @property
    def endpoint(self) -> str:
        """The channeler endpoint, for a node below."""
        return f"tcp://127.0.0.1:{self.channeler_port}"

    def start(self) -> None:
        """Starts the daemon and returns once it answers a registry query."""
        self.out = open(self.folder / "out.txt", "ab")
        self.process = subprocess.Popen(
            [program("KELNO_KELNOD", "kelnod", "daemon"), str(self.config)],
            stdout=self.out,
            stderr=subprocess.STDOUT,
        )
        context = zmq.Context.instance()
        for _ in range(5):
            if self.process.poll() is not None:
                break
            # A plain DEALER: the client under test must not vouch for the node.
            with context.socket(zmq.DEALER) as dealer:
                dealer.setsockopt(zmq.LINGER, 0)
                dealer.connect(self.endpoint)
                dealer.send_multipart([b"\x00", b"GREG", b"\x00", b"\x00"])
                if dealer.poll(2000):
                    return
        self.stop()
        pytest.fail(f"kelnod did not answer on {self.endpoint}:\n{self.log()}")

    def log(self) -> str:
        """What the daemon printed so far."""
        return (self.folder / "out.txt").read_text(errors="replace")

    def stop(self) -> None:
        """SIGTERM, then SIGKILL if it does not end within ten seconds."""
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self.process = None
        self.out.close()

    def kill(self) -> None:
        """SIGKILL: the daemon ends without closing anything."""
        assert self.process is not None
        self.process.kill()
        self.process.wait(5)
        self.process = None
        self.out.close()


@pytest.fixture
def nodes(tmp_path: Path) -> Iterator[Callable[..., Node]]:
    """Starts nodes on demand: ``nodes(name="a", settings={...})``; all stopped afterwards."""
    started: List[Node] = []

    def start(name: str = "node", settings: Optional[Dict[str, str]] = None) -> Node:
        node = Node(tmp_path, name, settings)
        started.append(node)
        return node

    yield start
    for node in reversed(started):
        node.stop()


@pytest.fixture
def node(nodes: Callable[..., Node]) -> Node:
    """One node with statistics every second."""
    return nodes(settings={"kelno.stats.interval": "1"})


@pytest.fixture(autouse=True)
def bounded_test() -> Iterator[None]:
    """Ends the run, with every thread's stack, if a test hangs."""
    faulthandler.dump_traceback_later(TEST_TIMEOUT, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def next_stats(node: Node, condition: Callable[[dict], bool], timeout: float = 10.0) -> dict:
    """The first statistics document of the node that meets ``condition``."""
    import kelno

    with kelno.Client("py_stats_reader", node.channeler_port, node.broadcaster_port,
                      subscriptions=["kelno.stats"], inbox_interval=None) as reader:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            message = reader.receive(timeout=0.5)
            if message is None or message.app_id != "kelno.stats":
                continue
            document = json.loads(message.payload)
            if condition(document):
                return document
    pytest.fail(f"no statistics document of {node.name} met the condition within {timeout} s")


def subscribed(sender: Callable[[], object], received: Callable[[float], bool], timeout: float = 10.0) -> None:
    """Sends probes until the subscriber sees one: a subscription takes a moment to reach the node."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sender()
        if received(0.2):
            return
    pytest.fail(f"the subscription took no effect within {timeout} s")

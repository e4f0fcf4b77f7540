#!/usr/bin/python3
"""S1's live path for the Python client beside the C++ client, on the same machine in one run.

    make bench-python      (or: bench/python_s1.py --kelnod K --peer P [--profile])

Each client gets a fresh kelnod: a sender keeps at most WINDOW unacknowledged
messages of SIZE bytes in flight, a subscriber on the same node counts the
deliveries for DURATION seconds after WARMUP seconds. The C++ figure comes
from kelno_wire_peer's rate mode (kelnom::Client sender and subscriber),
the Python one from kelno.Client. With --profile, cProfile records each
thread of the Python run and the busiest functions are printed per thread.
"""

from __future__ import annotations

import argparse
import collections
import cProfile
import io
import os
import pstats
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Deque, Dict, Iterator, List, Optional, Tuple

import zmq

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python" / "src"))
import kelno  # noqa: E402
from kelno import connection  # noqa: E402


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Node:
    """A kelnod on free ports in a scratch folder; stopped on exit."""

    def __init__(self, kelnod: str, folder: str) -> None:
        self.channeler_port, self.broadcaster_port = free_port(), free_port()
        config = Path(folder) / "kelnod.conf"
        config.write_text(f"kelno.node_name=bench\nkelno.channeler.port={self.channeler_port}\n"
                          f"kelno.broadcaster.port={self.broadcaster_port}\n")
        self.log = open(Path(folder) / "kelnod.log", "wb")
        self.process = subprocess.Popen([kelnod, str(config)], stdout=self.log, stderr=subprocess.STDOUT)
        with zmq.Context.instance().socket(zmq.DEALER) as dealer:
            dealer.setsockopt(zmq.LINGER, 0)
            dealer.connect(f"tcp://127.0.0.1:{self.channeler_port}")
            for _ in range(10):
                dealer.send_multipart([b"\x00", b"GREG", b"\x00", b"\x00"])
                if dealer.poll(1000):
                    return
        raise SystemExit("kelnod did not start")

    def stop(self) -> None:
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def python_rate(node: Node, size: int, window: int, warmup: float, duration: float,
                profiles: Optional[Dict[str, cProfile.Profile]] = None) -> Tuple[float, int, int]:
    """Deliveries per second of the Python client; also what was sent and delivered in all."""
    payload = b"x" * size
    with kelno.Client("rate_sender", node.channeler_port, node.broadcaster_port) as sender, \
            kelno.Client("rate_subscriber", node.channeler_port, node.broadcaster_port,
                         subscriptions=["rate_sender"], queue_size=100_000) as subscriber:
        deadline = time.monotonic() + 10
        while subscriber.receive(timeout=0.05) is None:
            sender.send(payload)
            if time.monotonic() > deadline:
                raise SystemExit("the subscription took no effect")
        delivered = [0]
        stop = threading.Event()

        def count() -> None:
            while not stop.is_set():
                if subscriber.receive(timeout=0.1) is not None:
                    delivered[0] += 1

        def profiled_count() -> None:
            assert profiles is not None
            profiles["subscriber's reader (receive)"] = cProfile.Profile()
            profiles["subscriber's reader (receive)"].runcall(count)

        counter = threading.Thread(target=profiled_count if profiles is not None else count)
        counter.start()
        in_flight: Deque[kelno.SendHandle] = collections.deque()
        sent = 0
        start = time.monotonic()
        measure_from, measure_until = start + warmup, start + warmup + duration
        at_start: Optional[int] = None
        while True:
            now = time.monotonic()
            if at_start is None and now >= measure_from:
                at_start, measured_from = delivered[0], now
            if now >= measure_until:
                break
            while in_flight and in_flight[0].acknowledged is not None:
                in_flight.popleft()
            if len(in_flight) < window:
                in_flight.append(sender.send(payload))
                sent += 1
            else:
                in_flight[0].wait(0.02)
        rate = (delivered[0] - (at_start or 0)) / (time.monotonic() - measured_from)
        for handle in in_flight:
            handle.wait(5)
        time.sleep(0.5)
        stop.set()
        counter.join()
        return rate, sent, delivered[0]


def cpp_rate(peer: str, node: Node, size: int, window: int, warmup: float, duration: float) -> float:
    done = subprocess.run([peer, "rate", str(node.channeler_port), str(node.broadcaster_port), str(size),
                           str(window), str(int(warmup * 1000)), str(int(duration * 1000))],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise SystemExit(f"kelno_wire_peer rate failed: {done.stderr}")
    return float(done.stdout.strip())


class ThreadProfiles:
    """cProfile in every thread the Python run starts, the client's I/O threads included."""

    def __init__(self) -> None:
        self.profiles: Dict[str, cProfile.Profile] = {}
        self._original = connection.Connection._run

    def __enter__(self) -> "ThreadProfiles":
        profiles = self.profiles
        original = self._original

        def profiled_run(self_: connection.Connection) -> None:
            profile = cProfile.Profile()
            profiles[threading.current_thread().name] = profile
            profile.runcall(original, self_)

        connection.Connection._run = profiled_run  # type: ignore[method-assign]
        self.main = cProfile.Profile()
        profiles["main thread (sender's send and window)"] = self.main
        self.main.enable()
        return self

    def __exit__(self, *_: object) -> None:
        self.main.disable()
        connection.Connection._run = self._original  # type: ignore[method-assign]

    def report(self, lines: int) -> str:
        out = io.StringIO()
        for name, profile in self.profiles.items():
            out.write(f"\n### {name}\n")
            stats = pstats.Stats(profile, stream=out)
            stats.sort_stats("tottime").print_stats(lines)
        return out.getvalue()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kelnod", required=True)
    parser.add_argument("--peer", required=True, help="kelno_wire_peer")
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--window", type=int, default=1000)
    parser.add_argument("--warmup", type=float, default=1.0)
    parser.add_argument("--duration", type=float, default=3.0)
    parser.add_argument("--runs", type=int, default=3, help="alternating runs of each client")
    parser.add_argument("--profile", action="store_true", help="also a profiled Python run")
    options = parser.parse_args()

    cpp: List[float] = []
    python: List[float] = []
    for run in range(options.runs):
        for which in ("cpp", "python"):
            with tempfile.TemporaryDirectory() as folder:
                node = Node(options.kelnod, folder)
                try:
                    if which == "cpp":
                        cpp.append(cpp_rate(options.peer, node, options.size, options.window,
                                            options.warmup, options.duration))
                    else:
                        rate, sent, delivered = python_rate(node, options.size, options.window,
                                                            options.warmup, options.duration)
                        python.append(rate)
                finally:
                    node.stop()
            print(f"run {run + 1} {which}: {(cpp if which == 'cpp' else python)[-1]:,.0f} msg/s",
                  file=sys.stderr)
    cpp_median = sorted(cpp)[len(cpp) // 2]
    python_median = sorted(python)[len(python) // 2]
    print(f"| S1-like live path, Python client | delivered, {options.size} B, window {options.window} "
          f"| msg/s | C++ {cpp_median:,.0f} | Python {python_median:,.0f} | {python_median / cpp_median:.2f}× |")
    print(f"(medians of {options.runs} runs each; C++ {', '.join(f'{r:,.0f}' for r in cpp)}; "
          f"Python {', '.join(f'{r:,.0f}' for r in python)}; {os.cpu_count()} cores)")
    if options.profile:
        with tempfile.TemporaryDirectory() as folder:
            node = Node(options.kelnod, folder)
            try:
                with ThreadProfiles() as profiles:
                    rate, _, _ = python_rate(node, options.size, options.window, options.warmup,
                                             options.duration, profiles.profiles)
            finally:
                node.stop()
        print(f"\nProfiled Python run: {rate:,.0f} msg/s (cProfile slows it)")
        print(profiles.report(12))


if __name__ == "__main__":
    main()

"""The Python client and the C++ client on one node: every header and payload byte equal."""

from __future__ import annotations

import json
import os
import queue
import subprocess
import sys
import threading
import time
from typing import Dict, List

import pytest

import kelno
from kelno import frames
from conftest import Node, program, subscribed

PAYLOAD = b"\x00binary\xff|\n" + bytes(range(256))


def unhex(entry: Dict) -> Dict:
    """The peer's JSON line with its hex fields back as bytes."""
    return {
        "routes": [bytes.fromhex(route) for route in entry["routes"]],
        "headers": {key: bytes.fromhex(value) for key, value in entry["headers"].items()},
        "payload": bytes.fromhex(entry["payload"]),
    }


def python_side(message: kelno.Message) -> Dict:
    """The same description of a message the Python client delivered."""
    request = frames.MessageRequest(message.id, message.app_id, message.valid_for, message.ack_mode,
                                    message.payload_type, message.payload, message.routes,
                                    message.origin_nodes)
    return {
        "routes": [route.encode("utf-8", "surrogateescape") for route in message.routes],
        "headers": {key: value.encode("utf-8", "surrogateescape")
                    for key, value in frames.message_headers(request).items()},
        "payload": message.payload,
    }


class Listener:
    """kelno_wire_peer listening: the C++ client's view of published messages."""

    def __init__(self, node: Node, app_id: str, count: int) -> None:
        self.process = subprocess.Popen(
            [program("KELNO_WIRE_PEER", "kelno_wire_peer", "python"), "listen",
             str(node.channeler_port), str(node.broadcaster_port), app_id, str(count), "30"],
            stdout=subprocess.PIPE, text=True)
        self.lines: List[Dict] = []
        self.ready = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            if line.strip() == "listening":
                self.ready.set()
            elif line.strip():
                self.lines.append(unhex(json.loads(line)))

    def finish(self) -> List[Dict]:
        try:
            assert self.process.wait(40) == 0, "the C++ listener missed messages"
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait(5)
        self.reader.join(5)
        return self.lines


def check_python_to_cpp(node: Node, sender: kelno.Client, origin: List[str], routes: List[str]) -> None:
    listener = Listener(node, sender.app_id, 1_000_000)
    assert listener.ready.wait(10)
    subscribed(lambda: sender.send(b"probe"), lambda t: bool(listener.lines) or (time.sleep(t) or bool(listener.lines)))
    handle = sender.send(PAYLOAD, type="blob", routes=routes, valid_for=-3, ack=False)
    assert handle.wait(5.0)
    deadline = time.monotonic() + 10
    while not any(line["headers"]["id"] == handle.message_id.encode() for line in listener.lines):
        assert time.monotonic() < deadline, "the C++ client did not get the message"
        time.sleep(0.02)
    listener.process.terminate()
    listener.process.wait(10)
    listener.reader.join(5)
    [seen] = [line for line in listener.lines if line["headers"]["id"] == handle.message_id.encode()]
    expected = frames.MessageRequest(handle.message_id, sender.app_id, -3, 0, "blob", PAYLOAD, routes, origin)
    assert seen == {
        "routes": [route.encode() for route in routes],
        "headers": {key: value.encode() for key, value in frames.message_headers(expected).items()},
        "payload": PAYLOAD,
    }


def check_cpp_to_python(sending_node: Node, receiving_node: Node, origin: List[str]) -> None:
    peer = program("KELNO_WIRE_PEER", "kelno_wire_peer", "python")
    app_id = "cpp_sender"

    def cpp_send(payload: bytes, routes: List[str], ack_mode: int = 1) -> Dict:
        done = subprocess.run(
            [peer, "send", str(sending_node.channeler_port), str(sending_node.broadcaster_port), app_id,
             "octets", "3600", str(ack_mode), payload.hex(), *routes],
            capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stderr
        return unhex(json.loads(done.stdout))

    with kelno.Client("py_listener", receiving_node.channeler_port, receiving_node.broadcaster_port,
                      subscriptions=[app_id], inbox_interval=None) as listener:
        subscribed(lambda: cpp_send(b"probe", []), lambda t: listener.receive(timeout=t) is not None, 30)
        sent = cpp_send(PAYLOAD, ["route-a", "route-b"], ack_mode=7)
        sent_id = sent["headers"]["id"].decode()
        deadline = time.monotonic() + 10
        while True:
            message = listener.receive(timeout=max(0, deadline - time.monotonic()))
            assert message is not None, "the Python client did not get the message"
            if message.id == sent_id:
                break
        sent["headers"]["origin"] = frames.join_origin_nodes(origin).encode()
        assert python_side(message) == sent


def test_python_sender_to_cpp_subscriber(node: Node) -> None:
    with kelno.Client("py_interop", node.channeler_port, node.broadcaster_port) as sender:
        check_python_to_cpp(node, sender, origin=[], routes=["r1", "r|2"])


def test_cpp_sender_to_python_subscriber(node: Node) -> None:
    check_cpp_to_python(node, node, origin=[])


class Lines:
    """The output lines of a program, read by a thread of their own, taken with a timeout."""

    def __init__(self, process: subprocess.Popen) -> None:
        self.queue: "queue.Queue[bytes]" = queue.Queue()
        self.thread = threading.Thread(target=self._read, args=(process,), daemon=True)
        self.thread.start()

    def _read(self, process: subprocess.Popen) -> None:
        assert process.stdout is not None
        for line in process.stdout:
            self.queue.put(line)

    def next(self, timeout: float) -> bytes:
        try:
            return self.queue.get(timeout=timeout)
        except queue.Empty:
            pytest.fail(f"no output line within {timeout} s")

    def block(self, timeout: float = 10.0) -> bytes:
        """One message block: lines up to the blank line that ends it."""
        text = b""
        while not text.endswith(b"\n\n"):
            text += self.next(timeout)
        return text


def test_watch_prints_what_the_json_mirror_prints(node: Node) -> None:
    mirror = program("KELNO_MIRROR_JSON", "kelno_mirror_json", "tools/mirror_json")
    ports = [str(node.channeler_port), str(node.broadcaster_port)]
    documents = [
        b'{"b": [1, 2.5, 1e15, 123456789012345678, -0.0, 1e-5, true, null], "a": {"z": "\\u00e9\\n"}, "e": {}}',
        b"not json",
        b"[]",
        b'"text"',
    ]
    environment = dict(os.environ, PYTHONPATH=os.path.dirname(kelno.__path__[0]))
    outputs = []
    for command in ([mirror, *ports, "py_docs"],
                    [sys.executable, "-m", "kelno", "watch", "py_docs", "--channeler-port", ports[0],
                     "--broadcaster-port", ports[1]]):
        watcher = subprocess.Popen(command, stdout=subprocess.PIPE, env=environment)
        try:
            lines = Lines(watcher)
            with kelno.Client("py_docs", node.channeler_port, node.broadcaster_port) as sender:
                first = lines.next(10.0)
                assert first.startswith(b"Set up Kelno and waiting for messages from { py_docs }")
                # Probes until the watcher shows one: its subscription has reached the node.
                subscribed(lambda: sender.send(b"{}", type="probe"),
                           lambda t: not lines.queue.empty() or (time.sleep(t) or not lines.queue.empty()))
                handles = [sender.send(document, type="JSON", valid_for=90061) for document in documents]
                assert all(handle.wait(5) for handle in handles)
                blocks = []
                while len(blocks) < len(documents):
                    block = lines.block()
                    if b"Payload type: probe" not in block:
                        blocks.append(block.replace(handles[len(blocks)].message_id.encode(), b"ID"))
                outputs.append(b"".join(blocks))
        finally:
            watcher.terminate()
            watcher.wait(10)
    assert outputs[1] == outputs[0]
    assert b"<Unknown data>" in outputs[0] and b"1e+15" in outputs[0]


def test_cpp_client_frames_decode_and_encode_back_byte_for_byte() -> None:
    """A raw ROUTER stands in for the node: what the C++ client writes, the Python frames module
    reads, and writes again frame for frame the same."""
    import zmq

    peer = program("KELNO_WIRE_PEER", "kelno_wire_peer", "python")
    context = zmq.Context.instance()
    with context.socket(zmq.ROUTER) as router, context.socket(zmq.PUB) as publisher:
        router.setsockopt(zmq.LINGER, 0)
        publisher.setsockopt(zmq.LINGER, 0)
        channeler = router.bind_to_random_port("tcp://127.0.0.1")
        broadcaster = publisher.bind_to_random_port("tcp://127.0.0.1")
        sender = subprocess.Popen(
            [peer, "send", str(channeler), str(broadcaster), "cpp_raw", "octets", "-7", "1",
             PAYLOAD.hex(), "route|1", ""], stdout=subprocess.PIPE, text=True)
        try:
            seen = {}
            while b"MSG" not in seen:
                assert router.poll(10000), "nothing from the C++ client"
                identity, *received = router.recv_multipart()
                assert identity == b"cpp_raw|disp"
                request = frames.decode(received)
                assert frames.encode(request) == received
                seen[received[received.index(b"\x00") + 1]] = request
            message = seen[b"MSG"]
            assert isinstance(message, frames.MessageRequest)
            assert (message.routes, message.payload, message.valid_for, message.ack_mode) == (
                ["route|1", ""], PAYLOAD, -7, 1)
            router.send_multipart([identity] + frames.encode(frames.AckRequest(message.id)))
            assert sender.wait(10) == 0  # it took our acknowledgement for its own
        finally:
            if sender.poll() is None:
                sender.kill()
                sender.wait(5)

"""The blocking client against real nodes, and against a raw peer that breaks the protocol."""

from __future__ import annotations

import threading
import time
from typing import List, Optional

import pytest
import zmq

import kelno
from conftest import Node, free_port, next_stats, subscribed, wait_for

PROBE = b"probe"


def receive_real(client: kelno.Client, timeout: float = 5.0) -> Optional[kelno.Message]:
    """The next message that is not a subscription probe."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        message = client.receive(timeout=max(0.0, deadline - time.monotonic()))
        if message is not None and message.payload != PROBE:
            return message
    return None


def subscribe_and_settle(sender: kelno.Client, receiver: kelno.Client) -> None:
    subscribed(lambda: sender.send(PROBE), lambda t: receiver.receive(timeout=t) is not None)


def test_send_is_acknowledged_and_published_to_subscribers(node: Node) -> None:
    with kelno.Client("py_sender", node.channeler_port, node.broadcaster_port) as sender, \
            kelno.Client("py_watcher", node.channeler_port, node.broadcaster_port,
                         subscriptions=["py_sender"]) as watcher:
        subscribe_and_settle(sender, watcher)
        handle = sender.send(b"\x00\xffpayload|bytes", type="raw", valid_for=42, ack=False)
        assert handle.wait(5.0)
        assert handle.acknowledged is True

        message = receive_real(watcher)
        assert message is not None
        assert (message.id, message.app_id, message.payload, message.payload_type) == (
            handle.message_id, "py_sender", b"\x00\xffpayload|bytes", "raw")
        assert (message.valid_for, message.ack_mode, message.routes, message.origin_nodes) == (
            42, 0, [], [])
        assert message.from_inbox is False

        text = sender.send("grüße")
        assert text.wait(5.0)
        received = receive_real(watcher)
        assert received is not None and received.text == "grüße" and received.payload_type == "text"


def test_routed_message_is_kept_fetched_by_inbox_poll_and_removed_by_ack(node: Node) -> None:
    with kelno.Client("py_sender", node.channeler_port, node.broadcaster_port) as sender, \
            kelno.Client("py_box", node.channeler_port, node.broadcaster_port,
                         inbox_interval=None) as box:
        handle = sender.send(b"kept for py_box", routes=["py_box", "other"])
        assert handle.wait(5.0)
        next_stats(node, lambda d: d["messages_stored"] == 1)

        box.poll_inbox()
        message = box.receive(timeout=5.0)
        assert message is not None and message.from_inbox
        assert (message.id, message.payload, message.routes) == (
            handle.message_id, b"kept for py_box", ["py_box", "other"])

        box.poll_inbox()  # not acknowledged yet: handed over again
        again = box.receive(timeout=5.0)
        assert again is not None and again.id == message.id

        again.ack()
        next_stats(node, lambda d: d["messages_stored"] == 0 and d["acknowledgements_received"] >= 1)
        box.poll_inbox()
        assert box.receive(timeout=1.0) is None


def test_registry_document(nodes) -> None:
    upper = nodes(name="upper")
    lower = nodes(name="lower", settings={"kelno.forwarder.remote": upper.endpoint})
    with kelno.Client("py_reg", upper.channeler_port, upper.broadcaster_port) as client:
        # The lower node appears once its first inbox poll has reached the upper one.
        wait_for(lambda: "lower" in client.registry(5.0), 15.0, "the lower node in the registry")
    with kelno.Client("py_reg", lower.channeler_port, lower.broadcaster_port) as client:
        assert client.registry(5.0) == {}  # it knows no node below it: the node sends null


def test_full_queue_drops_and_counts(node: Node) -> None:
    with kelno.Client("py_sender", node.channeler_port, node.broadcaster_port) as sender, \
            kelno.Client("py_slow", node.channeler_port, node.broadcaster_port, queue_size=3,
                         subscriptions=["py_sender"], inbox_interval=None) as slow:
        subscribe_and_settle(sender, slow)
        while slow.receive(timeout=0.3) is not None:
            pass  # the probes
        handles = [sender.send(str(n)) for n in range(10)]
        assert all(handle.wait(5.0) for handle in handles)
        wait_for(lambda: slow.dropped == 7, 5.0, "seven drops")
        assert [slow.receive(timeout=1.0).text for _ in range(3)] == ["0", "1", "2"]
        assert slow.receive(timeout=0.2) is None


def test_node_not_running_times_out_clearly() -> None:
    port = free_port()
    client = kelno.Client("py_alone", port, free_port())
    try:
        handle = client.send("nobody listens")
        assert handle.wait(0.5) is False
        assert handle.acknowledged is None
        with pytest.raises(TimeoutError, match=rf"within 0.5 s .*{port}|{port}.*within 0.5 s"):
            client.registry(0.5)
    finally:
        client.close()
    assert handle.acknowledged is False  # closing settles what still waited
    with pytest.raises(RuntimeError, match="closed"):
        client.send("after close")
    assert client.receive(timeout=0) is None


def test_node_killed_mid_send_leaves_nothing_hanging(node: Node) -> None:
    client = kelno.Client("py_sender", node.channeler_port, node.broadcaster_port)
    handles: List[kelno.SendHandle] = []
    first = client.send("before the kill")
    assert first.wait(5.0)

    def keep_sending() -> None:
        for n in range(2000):
            handles.append(client.send(f"message {n}"))

    sending = threading.Thread(target=keep_sending)
    sending.start()
    wait_for(lambda: len(handles) > 200, 10.0, "messages on their way")
    node.kill()
    sending.join(10.0)
    assert not sending.is_alive()
    outcomes = [handle.wait(0.05) for handle in handles[-50:]]
    assert not all(outcomes)  # the last ones went to a dead node

    closing = threading.Thread(target=client.close)
    closing.start()
    closing.join(10.0)
    assert not closing.is_alive()
    assert all(handle.acknowledged is not None for handle in handles)


def test_one_client_from_several_threads(node: Node) -> None:
    with kelno.Client("py_threads", node.channeler_port, node.broadcaster_port,
                      subscriptions=["py_threads"], queue_size=10000) as client:
        subscribed(lambda: client.send(PROBE), lambda t: client.receive(timeout=t) is not None)
        results: List[bool] = []
        lock = threading.Lock()

        def work(n: int) -> None:
            sent = [client.send(f"{n}:{i}") for i in range(100)]
            client.registry(5.0)
            ok = all(handle.wait(10.0) for handle in sent)
            with lock:
                results.append(ok)

        workers = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for worker in workers:
            worker.start()
        texts = set()
        while len(texts) < 400:
            message = receive_real(client, 10.0)
            assert message is not None, f"{len(texts)} of 400 messages came"
            texts.add(message.text)
        for worker in workers:
            worker.join(20.0)
        assert results == [True] * 4
        assert texts == {f"{n}:{i}" for n in range(4) for i in range(100)}


# Each case: frames a broken peer sends to the client, on the channeler
# (a ROUTER, addressed by the client's identity) or as a publication.
MALFORMED = [
    ("empty message", [b""]),
    ("routes without delimiter", [b"route"]),
    ("no headers", [b"\x00", b"MSG"]),
    ("header without separator", [b"\x00", b"ACK", b"msg_id=x", b"\x00", b"\x00"]),
    ("unknown command", [b"\x00", b"HELO", b"\x00", b"\x00"]),
    ("message without payload", [b"\x00", b"MSG", b"p_size|1", b"p_type|text", b"\x00"]),
    ("payload size mismatch", [b"\x00", b"MSG", b"ack_mode|1", b"app_id|a", b"id|1", b"origin|,",
                               b"p_size|9", b"p_type|text", b"valid_for|1", b"\x00", b"abc"]),
    ("non-numeric p_size", [b"\x00", b"MSG", b"p_size|x", b"p_type|text", b"\x00", b""]),
    ("message without id", [b"\x00", b"MSG", b"ack_mode|1", b"app_id|a", b"origin|,", b"p_size|0",
                            b"p_type|text", b"valid_for|1", b"\x00", b""]),
    ("non-numeric valid_for", [b"\x00", b"MSG", b"ack_mode|1", b"app_id|a", b"id|1", b"origin|,",
                               b"p_size|0", b"p_type|text", b"valid_for|soon", b"\x00", b""]),
    ("unexpected header", [b"\x00", b"ACK", b"msg_id|x", b"extra|1", b"\x00", b"\x00"]),
    ("frames after the payload", [b"\x00", b"MSG", b"ack_mode|1", b"app_id|a", b"id|1", b"origin|,",
                                  b"p_size|0", b"p_type|text", b"valid_for|1", b"\x00", b"", b"more"]),
    ("registry that is not JSON", [b"\x00", b"REG", b"p_size|3", b"p_type|JSON", b"\x00", b"{{{"]),
    ("termination not a delimiter", [b"\x00", b"ACK", b"msg_id|x", b"\x00", b"end"]),
]


def good_message(text: bytes) -> List[bytes]:
    return [b"\x00", b"MSG", b"ack_mode|1", b"app_id|raw", b"id|good-" + text, b"origin|,",
            b"p_size|%d" % len(text), b"p_type|text", b"valid_for|5", b"\x00", text]


def test_malformed_frames_from_a_raw_peer_are_skipped_and_counted() -> None:
    context = zmq.Context.instance()
    with context.socket(zmq.ROUTER) as router, context.socket(zmq.PUB) as publisher:
        channeler = router.bind_to_random_port("tcp://127.0.0.1")
        broadcaster = publisher.bind_to_random_port("tcp://127.0.0.1")
        with kelno.Client("py_victim", channeler, broadcaster, subscriptions=["raw"]) as client:
            # The client's first inbox poll tells the router it is there.
            assert router.poll(5000), "no inbox poll from the client"
            identity, *_ = router.recv_multipart()
            assert identity == b"py_victim|disp"
            for _, frames in MALFORMED:
                router.send_multipart([identity] + frames)
            router.send_multipart([identity] + good_message(b"direct"))
            message = client.receive(timeout=5.0)
            assert message is not None and message.payload == b"direct"
            assert client.malformed == len(MALFORMED)

            subscribed(lambda: publisher.send_multipart([b"raw"] + good_message(b"probe")),
                       lambda t: client.receive(timeout=t) is not None)
            while client.receive(timeout=0.2) is not None:
                pass
            before = client.malformed
            for _, frames in MALFORMED:
                publisher.send_multipart([b"raw"] + frames)
            publisher.send_multipart([b"raw", b"\x00", b"ACK", b"msg_id|x", b"\x00", b"\x00"])
            publisher.send_multipart([b"raw"] + good_message(b"published"))
            message = client.receive(timeout=5.0)
            assert message is not None and message.payload == b"published"
            # Every case, and an acknowledgement where only messages may come.
            assert client.malformed - before == len(MALFORMED) + 1


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda: kelno.Client("a", channeler_port=0), ValueError, "channeler_port"),
        (lambda: kelno.Client("a", broadcaster_port=70000), ValueError, "broadcaster_port"),
        (lambda: kelno.Client("a", channeler_port="5555"), TypeError, "channeler_port"),
        (lambda: kelno.Client(""), ValueError, "app_id"),
        (lambda: kelno.Client(b"app"), TypeError, "app_id"),
        (lambda: kelno.Client("x" * 251), ValueError, "app_id"),
        (lambda: kelno.Client("a", queue_size=0), ValueError, "queue_size"),
        (lambda: kelno.Client("a", host=""), ValueError, "host"),
        (lambda: kelno.Client("a", subscriptions="abc"), TypeError, "subscriptions"),
    ],
)
def test_bad_constructor_arguments_name_the_argument(call, error, words) -> None:
    with pytest.raises(error, match=words):
        call()


def test_bad_send_arguments_name_the_argument() -> None:
    with kelno.Client("py_args", free_port(), free_port()) as client:
        cases = [
            (dict(payload=12), TypeError, "payload"),
            (dict(payload=b"x", routes="node"), TypeError, "routes"),
            (dict(payload=b"x", routes=[""]), ValueError, "routes"),
            (dict(payload=b"x", routes=["\x00"]), ValueError, "routes"),
            (dict(payload=b"x", valid_for=1.5), TypeError, "valid_for"),
            (dict(payload=b"x", type=3), TypeError, "type"),
            (dict(payload=b"x", ack="yes"), TypeError, "ack"),
        ]
        for arguments, error, words in cases:
            with pytest.raises(error, match=words):
                client.send(**arguments)
        with pytest.raises(ValueError, match="timeout"):
            client.receive(timeout=-1)
        with pytest.raises(ValueError, match="app_ids"):
            client.subscribe("")

"""Through a reliable chain of two nodes with store files: once, and the same bytes on both clients."""

from __future__ import annotations

from pathlib import Path

import kelno
from conftest import Node, subscribed
from test_interop import check_cpp_to_python, check_python_to_cpp


def reliable(folder: Path, name: str) -> dict:
    return {
        "kelno.chain.reliable": "true",
        "kelno.store.path": str(folder / f"{name}.db"),
        "kelno.chain.resend_after": "1",
    }


def test_python_application_below_reaches_python_subscriber_above_once(nodes, tmp_path: Path) -> None:
    upper: Node = nodes(name="upper", settings=reliable(tmp_path, "upper"))
    lower: Node = nodes(name="lower", settings={**reliable(tmp_path, "lower"),
                                               "kelno.forwarder.remote": upper.endpoint})
    with kelno.Client("py_below", lower.channeler_port, lower.broadcaster_port) as sender, \
            kelno.Client("py_above", upper.channeler_port, upper.broadcaster_port,
                         subscriptions=["py_below"]) as receiver:
        subscribed(lambda: sender.send(b"probe"), lambda t: receiver.receive(timeout=t) is not None, 20)
        while receiver.receive(timeout=0.5) is not None:
            pass
        handles = [sender.send(f"up {n}".encode(), type="blob", valid_for=30) for n in range(20)]
        assert all(handle.wait(5.0) for handle in handles)
        got = []
        while len(got) < 20:
            message = receiver.receive(timeout=10.0)
            assert message is not None, f"{len(got)} of 20 came up"
            if message.payload != b"probe":
                got.append(message)
        # Resends come after a second at the earliest; twice that shows none slipped through.
        assert receiver.receive(timeout=2.5) is None
        assert [m.id for m in got] == [h.message_id for h in handles]
        assert [m.payload for m in got] == [f"up {n}".encode() for n in range(20)]
        assert all(m.origin_nodes == ["lower"] and m.payload_type == "blob" for m in got)


def test_chain_interop_with_the_cpp_client(nodes, tmp_path: Path) -> None:
    upper: Node = nodes(name="upper", settings=reliable(tmp_path, "upper"))
    lower: Node = nodes(name="lower", settings={**reliable(tmp_path, "lower"),
                                               "kelno.forwarder.remote": upper.endpoint})
    with kelno.Client("py_chain", lower.channeler_port, lower.broadcaster_port) as sender:
        check_python_to_cpp(upper, sender, origin=["lower"], routes=[])
    check_cpp_to_python(lower, upper, origin=["lower"])

"""The asyncio client against a real node."""

from __future__ import annotations

import asyncio

import pytest

import kelno.aio
from conftest import Node, free_port

BOUND = 30.0  # no test's coroutine runs longer


def run(coroutine) -> None:
    asyncio.run(asyncio.wait_for(coroutine, BOUND))


async def settle_subscription(sender: kelno.aio.Client, watcher: kelno.aio.Client) -> None:
    for _ in range(50):
        await sender.send(b"probe")
        if await watcher.receive(timeout=0.2) is not None:
            while await watcher.receive(timeout=0.2) is not None:
                pass
            return
    pytest.fail("the subscription took no effect")


def test_send_awaits_receipt_and_messages_iterates_publications(node: Node) -> None:
    async def scenario() -> None:
        async with kelno.aio.Client("py_async", node.channeler_port, node.broadcaster_port) as sender, \
                kelno.aio.Client("py_async_watch", node.channeler_port, node.broadcaster_port,
                                 subscriptions=["py_async"]) as watcher:
            await settle_subscription(sender, watcher)
            ids = [await sender.send(f"n{n}", routes=["somewhere"], valid_for=7) for n in range(5)]
            got = []
            async for message in watcher.messages():
                got.append((message.id, message.text, message.routes, message.valid_for))
                if len(got) == 5:
                    break
            assert got == [(ids[n], f"n{n}", ["somewhere"], 7) for n in range(5)]
            assert isinstance(await sender.registry(5.0), dict)

            box = kelno.aio.Client("somewhere", node.channeler_port, node.broadcaster_port,
                                   inbox_interval=None)
            box.poll_inbox()
            kept = await box.receive(timeout=5.0)
            assert kept is not None and kept.from_inbox and kept.id in ids  # the smallest id first
            kept.ack()
            await box.close()

    run(scenario())


def test_node_not_running_raises_timeout_and_close_ends_iteration() -> None:
    async def scenario() -> None:
        client = kelno.aio.Client("py_async_alone", free_port(), free_port())
        with pytest.raises(TimeoutError, match="not acknowledged"):
            await client.send(b"x", timeout=0.3)
        with pytest.raises(TimeoutError, match="registry"):
            await client.registry(0.3)
        assert await client.receive(timeout=0.1) is None

        async def drain() -> int:
            return len([message async for message in client.messages()])

        reader = asyncio.ensure_future(drain())
        await asyncio.sleep(0)
        await client.close()
        assert await asyncio.wait_for(reader, 5.0) == 0
        with pytest.raises(ValueError, match="timeout"):
            await client.receive(timeout=-2)

    run(scenario())

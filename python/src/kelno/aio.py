"""The asyncio client: the same operations as :class:`kelno.Client`, awaited.

It shares the blocking client's I/O thread; the thread wakes the event loop
with ``call_soon_threadsafe`` and never runs a coroutine itself.
"""

from __future__ import annotations

import asyncio
from types import TracebackType
from typing import Any, AsyncIterator, Dict, Iterable, Optional, Type

from . import arguments
from .client import ClientBase, build_message
from .message import Message, Outcome

__all__ = ["Client", "Message"]


async def _settled(outcome: Outcome, timeout: Optional[float]) -> object:
    """The outcome's value once settled; TimeoutError after ``timeout`` seconds."""
    loop = asyncio.get_running_loop()
    future: "asyncio.Future[object]" = loop.create_future()

    def done(settled: Outcome) -> None:
        def resolve() -> None:
            if not future.done():
                future.set_result(settled.value)

        try:
            loop.call_soon_threadsafe(resolve)
        except RuntimeError:
            pass  # the loop has closed: nobody waits any more

    outcome.watch(done)
    return await asyncio.wait_for(future, timeout)


class Client(ClientBase):
    """An application's connection to its node, for asyncio programs.

    Takes the arguments of :class:`kelno.Client`. Use ``async with``, or
    await :meth:`close`. Construct it while its event loop runs.
    """

    async def send(
        self,
        payload: arguments.Payload,
        *,
        type: Optional[str] = None,
        routes: Iterable[str] = (),
        valid_for: int = 60,
        ack: bool = True,
        timeout: Optional[float] = 10.0,
    ) -> str:
        """Sends a message and returns its id once the node has acknowledged it.

        Arguments as :meth:`kelno.Client.send`. Raises :class:`TimeoutError`
        when no receipt came within ``timeout`` seconds (None: no limit) and
        :class:`ConnectionError` when the client closed first.
        """
        wait = arguments.timeout(timeout)
        request = build_message(self._app_id, payload, type, routes, valid_for, ack)
        outcome = self._connection.send(request)
        try:
            acknowledged = await _settled(outcome, wait)
        except asyncio.TimeoutError:
            raise TimeoutError(
                f"message {request.id} not acknowledged by the node at "
                f"{self._connection.endpoint} within {timeout} s (is kelnod running?)"
            ) from None
        if acknowledged is not True:
            raise ConnectionError(f"message {request.id} not acknowledged: the client closed")
        return request.id

    def subscribe(self, *app_ids: str) -> None:
        """Adds subscriptions to the publications of these application ids (prefixes)."""
        self._connection.subscribe(arguments.names("app_ids", app_ids))

    async def receive(self, timeout: Optional[float] = None) -> Optional[Message]:
        """The next delivered message, or None when none came within ``timeout`` seconds."""
        wait = arguments.timeout(timeout)
        try:
            return await asyncio.wait_for(self._next(), wait)
        except asyncio.TimeoutError:
            return None

    async def messages(self) -> AsyncIterator[Message]:
        """Every delivered message, in order of arrival, until the client closes."""
        while True:
            message = await self._next()
            if message is None:
                return
            yield message

    async def _next(self) -> Optional[Message]:
        """The next message; None once the client has closed and the queue is empty."""
        queue = self._connection.incoming
        loop = asyncio.get_running_loop()
        arrived = asyncio.Event()

        def wake() -> None:
            try:
                loop.call_soon_threadsafe(arrived.set)
            except RuntimeError:
                pass  # the loop has closed: nobody waits any more

        queue.listen(wake)
        try:
            while True:
                message = queue.get_nowait()
                if message is not None:
                    return message
                if queue.closed:
                    return None
                await arrived.wait()
                arrived.clear()
        finally:
            queue.unlisten(wake)

    def poll_inbox(self) -> None:
        """Asks the node at once for one message kept under :attr:`app_id`."""
        self._connection.poll_inbox()

    async def registry(self, timeout: float = 5.0) -> Dict[str, Any]:
        """The node's registry document; :class:`TimeoutError` when none came in time."""
        wait = arguments.timeout(timeout)
        outcome = self._connection.request_registry()
        try:
            document = await _settled(outcome, wait)
        except asyncio.TimeoutError:
            self._connection.forget_registry_waiter(outcome)
            raise TimeoutError(
                f"no registry from the node at {self._connection.endpoint} within "
                f"{timeout} s (is kelnod running?)"
            ) from None
        if not isinstance(document, dict):
            raise ConnectionError("the kelno client was closed before the registry came")
        return document

    async def close(self) -> None:
        """Closes the sockets (in a worker thread: joining the I/O thread blocks)."""
        await asyncio.get_running_loop().run_in_executor(None, self._connection.close)

    async def __aenter__(self) -> "Client":
        return self

    async def __aexit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        await self.close()

"""The blocking client, for scripts and threads."""

from __future__ import annotations

from types import TracebackType
from typing import Any, Dict, Iterable, Optional, Type

from . import arguments, frames
from .connection import INBOX_INTERVAL, Connection, new_message_id
from .message import Message, SendHandle

DEFAULT_QUEUE_SIZE = 1000


class ClientBase:
    """What the blocking and the asyncio client share: the checked arguments,
    the connection that owns the sockets and its I/O thread, and the counts."""

    def __init__(
        self,
        app_id: str,
        channeler_port: int = 5555,
        broadcaster_port: int = 5556,
        host: str = "localhost",
        *,
        subscriptions: Iterable[str] = (),
        queue_size: int = DEFAULT_QUEUE_SIZE,
        inbox_interval: Optional[float] = INBOX_INTERVAL,
    ) -> None:
        self._app_id = arguments.app_id(app_id)
        self._connection = Connection(
            self._app_id,
            arguments.port("channeler_port", channeler_port),
            arguments.port("broadcaster_port", broadcaster_port),
            arguments.host(host),
            arguments.names("subscriptions", subscriptions),
            arguments.positive_int("queue_size", queue_size),
            arguments.interval("inbox_interval", inbox_interval),
        )

    @property
    def app_id(self) -> str:
        """The application id this client sends and polls under."""
        return self._app_id

    @property
    def dropped(self) -> int:
        """Delivered messages dropped because the queue was full."""
        return self._connection.incoming.dropped

    @property
    def malformed(self) -> int:
        """Messages from the network that broke the protocol; each was skipped."""
        return self._connection.malformed


class Client(ClientBase):
    """An application's connection to the node on its machine.

    Connects in the background, whether or not the node runs: a node that is
    away shows as :meth:`SendHandle.wait` returning False and
    :meth:`registry` raising :class:`TimeoutError`. One client may be used
    from several threads at once. Close it (or use it as a context manager)
    when done; closing discards what has not been written yet.

    ``subscriptions`` are application id prefixes, as in the C++ client: a
    subscription to ``"sensor"`` also delivers ``"sensor.b"``'s messages.
    Delivered messages wait in a queue of ``queue_size``; what arrives while
    it is full is dropped and counted in :attr:`dropped`. The node is asked
    for messages kept under ``app_id`` at once and then every
    ``inbox_interval`` seconds (None: only on :meth:`poll_inbox`).
    """

    @property
    def closed(self) -> bool:
        """True once :meth:`close` was called."""
        return self._connection.closed

    def send(
        self,
        payload: arguments.Payload,
        *,
        type: Optional[str] = None,
        routes: Iterable[str] = (),
        valid_for: int = 60,
        ack: bool = True,
    ) -> SendHandle:
        """Queues a message and returns at once.

        ``payload`` is bytes, or a str sent as UTF-8. ``type`` defaults to
        ``"text"``. ``routes`` names the nodes the message is addressed to; a
        node keeps it for inbox polls under the first. ``valid_for`` is in
        seconds; ``ack`` sets the message's acknowledgement mode. The
        returned handle's :meth:`SendHandle.wait` tells whether the node
        acknowledged it.
        """
        request = build_message(self._app_id, payload, type, routes, valid_for, ack)
        return SendHandle(request.id, self._connection.send(request))

    def subscribe(self, *app_ids: str) -> None:
        """Adds subscriptions to the publications of these application ids (prefixes)."""
        self._connection.subscribe(arguments.names("app_ids", app_ids))

    def receive(self, timeout: Optional[float] = None) -> Optional[Message]:
        """The next delivered message, or None when none came within ``timeout`` seconds.

        ``timeout`` None waits until a message comes or the client closes.
        """
        return self._connection.incoming.get(arguments.timeout(timeout))

    def poll_inbox(self) -> None:
        """Asks the node at once for one message kept under :attr:`app_id`.

        The answer, if the node keeps one, arrives through :meth:`receive`
        with ``from_inbox`` set; the node hands it over again on each poll
        until :meth:`Message.ack` confirms it.
        """
        self._connection.poll_inbox()

    def registry(self, timeout: float = 5.0) -> Dict[str, Any]:
        """The node's registry document; :class:`TimeoutError` when none came in time."""
        wait = arguments.timeout(timeout)
        outcome = self._connection.request_registry()
        settled, document = outcome.wait(wait)
        if not settled or document is None:
            self._connection.forget_registry_waiter(outcome)
            if self.closed:
                raise RuntimeError("the kelno client was closed before the registry came")
            raise TimeoutError(
                f"no registry from the node at {self._connection.endpoint} within "
                f"{timeout} s (is kelnod running?)"
            )
        assert isinstance(document, dict)  # the I/O thread settles with documents only
        return document

    def close(self) -> None:
        """Closes the sockets; waiting handles report False, :meth:`receive` returns None."""
        self._connection.close()

    def __enter__(self) -> "Client":
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def __del__(self) -> None:
        connection = getattr(self, "_connection", None)
        if connection is not None:
            connection.close()


def build_message(
    app_id: str,
    payload: arguments.Payload,
    payload_type: Optional[str],
    routes: Iterable[str],
    valid_for: int,
    ack: bool,
) -> frames.MessageRequest:
    """A new outgoing message with a fresh id, its arguments checked."""
    data, suggested_type = arguments.payload(payload)
    if payload_type is None:
        payload_type = suggested_type or "text"
    if not isinstance(ack, bool):
        raise TypeError(f"ack must be a bool, not {type(ack).__name__}")
    return frames.MessageRequest(
        id=new_message_id(),
        app_id=app_id,
        valid_for=arguments.valid_for(valid_for),
        ack_mode=1 if ack else 0,
        payload_type=arguments.payload_type(payload_type),
        payload=data,
        routes=arguments.names("routes", routes),
    )

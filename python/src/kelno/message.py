"""What a client hands its user: delivered messages and the handles of sent ones."""

from __future__ import annotations

import threading
from typing import Callable, List, Optional, Tuple

from . import arguments
from .frames import MessageRequest


class Message:
    """A message delivered to this client, by publication or by an inbox poll.

    Attributes mirror the wire: ``id`` (UUID text, the same on every hop),
    ``app_id`` (the sender's application id), ``routes`` (its push routes),
    ``origin_nodes`` (the nodes that passed it on), ``valid_for`` (seconds),
    ``ack_mode``, ``payload_type`` and ``payload`` (bytes). ``from_inbox`` is
    true for a message that answered an inbox poll: the node keeps such a
    message, and hands it over again, until :meth:`ack` removes it.
    """

    __slots__ = (
        "id",
        "app_id",
        "routes",
        "origin_nodes",
        "valid_for",
        "ack_mode",
        "payload_type",
        "payload",
        "from_inbox",
        "_acknowledge",
    )

    def __init__(
        self,
        request: MessageRequest,
        from_inbox: bool,
        acknowledge: Callable[[str], None],
    ) -> None:
        self.id: str = request.id
        self.app_id: str = request.app_id
        self.routes: List[str] = request.routes
        self.origin_nodes: List[str] = request.origin_nodes
        self.valid_for: int = request.valid_for
        self.ack_mode: int = request.ack_mode
        self.payload_type: str = request.payload_type
        self.payload: bytes = request.payload
        self.from_inbox: bool = from_inbox
        self._acknowledge = acknowledge

    @property
    def text(self) -> str:
        """The payload as UTF-8 text, up to a first zero byte (C++ senders add one)."""
        return self.payload.split(b"\x00", 1)[0].decode("utf-8", "replace")

    def ack(self) -> None:
        """Confirms receipt to the node, which then drops its kept copy.

        Returns at once; the acknowledgement goes out on the client's I/O
        thread. Harmless for a message the node did not keep.
        """
        self._acknowledge(self.id)

    def __repr__(self) -> str:
        return (
            f"Message(id={self.id!r}, app_id={self.app_id!r}, routes={self.routes!r}, "
            f"payload_type={self.payload_type!r}, payload={self.payload[:32]!r}"
            f"{'...' if len(self.payload) > 32 else ''})"
        )


class Outcome:
    """Something the I/O thread settles once: a sent message's receipt, a registry reply.

    Settled with a value, or with None when it can no longer come (the client
    closed, or the node never answered). Internal watchers (the asyncio
    bridge) are told after the value is set, outside every lock.
    """

    def __init__(self) -> None:
        self._event = threading.Event()
        self._lock = threading.Lock()
        self._value: object = None
        self._settled = False
        self._watchers: List[Callable[["Outcome"], None]] = []

    def settle(self, value: object) -> bool:
        """Sets the value unless already settled; true when this call settled it."""
        with self._lock:
            if self._settled:
                return False
            self._settled = True
            self._value = value
            watchers, self._watchers = self._watchers, []
        self._event.set()
        for watcher in watchers:
            watcher(self)
        return True

    def watch(self, watcher: Callable[["Outcome"], None]) -> None:
        """Calls ``watcher`` once settled (at once when already settled)."""
        with self._lock:
            if not self._settled:
                self._watchers.append(watcher)
                return
        watcher(self)

    def wait(self, timeout: Optional[float]) -> Tuple[bool, object]:
        """Waits up to ``timeout`` seconds; (settled, value)."""
        settled = self._event.wait(timeout)
        return settled, self._value

    @property
    def settled(self) -> bool:
        """True once settled."""
        return self._event.is_set()

    @property
    def value(self) -> object:
        """The value once settled, else None."""
        return self._value


class SendHandle:
    """The outcome of one :meth:`kelno.Client.send`.

    ``message_id`` is the id the message travels with. :meth:`wait` tells
    whether the node acknowledged it.
    """

    def __init__(self, message_id: str, outcome: Outcome) -> None:
        self.message_id = message_id
        self._outcome = outcome

    def wait(self, timeout: Optional[float] = None) -> bool:
        """True once the node has acknowledged the message.

        False when ``timeout`` seconds pass first (the node is not running or
        does not answer), when the client was closed before the receipt came,
        or after ten minutes without an answer from the node.
        """
        settled, value = self._outcome.wait(arguments.timeout(timeout))
        return settled and value is True

    @property
    def acknowledged(self) -> Optional[bool]:
        """True once acknowledged; False when the receipt can no longer come; None while waiting."""
        if not self._outcome.settled:
            return None
        return self._outcome.value is True

    def __repr__(self) -> str:
        return f"SendHandle(message_id={self.message_id!r}, acknowledged={self.acknowledged!r})"

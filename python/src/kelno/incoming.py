"""The bounded queue that delivered messages wait in until the user reads them."""

from __future__ import annotations

import collections
import threading
import time
from typing import Callable, Deque, Generic, List, Optional, TypeVar

T = TypeVar("T")


class BoundedQueue(Generic[T]):
    """A first-in first-out queue of at most ``capacity`` items.

    An item that arrives while the queue is full is dropped and counted: the
    reader is behind, and the I/O thread must not wait for it (the node's
    acknowledgements would wait too). Listeners (the asyncio bridge) are
    called, outside the lock, whenever an item arrives or the queue closes.
    """

    def __init__(self, capacity: int) -> None:
        self._capacity = capacity
        self._items: Deque[T] = collections.deque()
        self._condition = threading.Condition()
        self._dropped = 0
        self._closed = False
        self._listeners: List[Callable[[], None]] = []

    @property
    def dropped(self) -> int:
        """How many items did not fit."""
        with self._condition:
            return self._dropped

    def put(self, item: T) -> bool:
        """Adds the item; False (and counted) when the queue is full."""
        with self._condition:
            if len(self._items) >= self._capacity:
                self._dropped += 1
                return False
            self._items.append(item)
            self._condition.notify()
            listeners = list(self._listeners)
        for listener in listeners:
            listener()
        return True

    def get(self, timeout: Optional[float]) -> Optional[T]:
        """The oldest item, waiting up to ``timeout`` seconds (None: no limit); None if none came."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._condition:
            while not self._items:
                if self._closed:
                    return None
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return None
                self._condition.wait(left)
            return self._items.popleft()

    def get_nowait(self) -> Optional[T]:
        """The oldest item, or None when the queue is empty."""
        with self._condition:
            return self._items.popleft() if self._items else None

    @property
    def closed(self) -> bool:
        """True once :meth:`close` was called."""
        with self._condition:
            return self._closed

    def close(self) -> None:
        """Wakes every reader; items already queued can still be read."""
        with self._condition:
            self._closed = True
            self._condition.notify_all()
            listeners = list(self._listeners)
        for listener in listeners:
            listener()

    def listen(self, listener: Callable[[], None]) -> None:
        """Calls ``listener`` (internal: it must not block) on every arrival and on close."""
        with self._condition:
            self._listeners.append(listener)

    def unlisten(self, listener: Callable[[], None]) -> None:
        """Stops calling ``listener``."""
        with self._condition:
            if listener in self._listeners:
                self._listeners.remove(listener)

"""The client's link to its node: two sockets and the one thread that works them.

ZeroMQ sockets belong to one thread. Here that is the I/O thread: the
blocking and the asyncio clients hand it their requests through a locked
list and a wake-up pipe, and it settles their outcomes. It never runs user
code: what it delivers waits in a bounded queue, and outcomes only set
events (and the asyncio bridge's thread-safe wake-ups).
"""

from __future__ import annotations

import collections
import json
import os
import threading
import time
import uuid
from typing import Callable, Deque, Dict, List, Optional, Tuple

import zmq

from . import frames
from .incoming import BoundedQueue
from .message import Message, Outcome

# Reads of one socket per pass before the other gets its turn: a flood of
# publications does not hold up acknowledgements, nor the other way round.
# Writes per pass likewise: a long queue is written a batch at a time with
# the node's acknowledgements read in between, so they never pile up in the
# node's send queue for us (which drops what does not fit).
READ_BATCH = 256
WRITE_BATCH = 256
_WRITTEN, _MORE, _BLOCKED = 0, 1, 2
# As the C++ client: the first inbox poll goes out at once, the next ones
# every 20 seconds, and a receipt that has not come 10 minutes after the
# message was written will not come.
INBOX_INTERVAL = 20.0
ACK_WAIT = 600.0
OVERDUE_CHECK_INTERVAL = 60.0
CLOSE_WAIT = 5.0
# Plain ints, and frames sent and received one by one: pyzmq's multipart
# helpers combine enum flags per frame, which costs more than the frame.
_NOBLOCK = int(zmq.NOBLOCK)
_SNDMORE = int(zmq.SNDMORE)
_RCVMORE = int(zmq.RCVMORE)
# Random bytes for message ids, fetched in blocks: one system call per 256 ids.
_ID_BLOCK = 256
_random_bytes = bytearray()
_random_lock = threading.Lock()


class Connection:
    """The sockets of one client, worked by a thread of its own."""

    def __init__(
        self,
        app_id: str,
        channeler_port: int,
        broadcaster_port: int,
        host: str,
        subscriptions: List[str],
        queue_size: int,
        inbox_interval: Optional[float],
    ) -> None:
        self.app_id = app_id
        self.endpoint = f"tcp://{host}:{channeler_port}"
        self.incoming: BoundedQueue[Message] = BoundedQueue(queue_size)
        self._inbox_interval = inbox_interval
        self._lock = threading.Lock()
        # Under _lock: what the users' threads ask of the I/O thread.
        self._outgoing: Deque[Tuple[List[bytes], Optional[str]]] = collections.deque()
        self._new_subscriptions: List[str] = []
        self._waiting_acks: Dict[str, Tuple[Outcome, float]] = {}
        self._registry_waiters: List[Outcome] = []
        self._inbox_requested = False
        self._stopping = False
        self._wake_pending = False
        self._failure: Optional[BaseException] = None
        self._close_called = False
        self._malformed = 0

        self._context = zmq.Context()
        try:
            self._dealer = self._context.socket(zmq.DEALER)
            self._sub = self._context.socket(zmq.SUB)
            for socket in (self._dealer, self._sub):
                socket.setsockopt(zmq.LINGER, 0)  # closing never waits for a node that is away
            self._dealer.setsockopt(zmq.IDENTITY, (app_id + "|disp").encode("utf-8", "surrogateescape"))
            self._sub.setsockopt(zmq.IDENTITY, (app_id + "|lstn").encode("utf-8", "surrogateescape"))
            for prefix in subscriptions:
                self._sub.setsockopt(zmq.SUBSCRIBE, prefix.encode("utf-8", "surrogateescape"))
            self._sub.connect(f"tcp://{host}:{broadcaster_port}")
            self._dealer.connect(self.endpoint)
        except zmq.ZMQError as error:
            self._context.destroy(linger=0)
            raise ValueError(f"host {host!r} cannot be connected to: {error}") from error
        self._wake_read, self._wake_write = os.pipe()
        os.set_blocking(self._wake_read, False)
        os.set_blocking(self._wake_write, False)
        self._wake_lock = threading.Lock()
        self._pipe_open = True
        self._thread = threading.Thread(target=self._run, name=f"kelno-io-{app_id}", daemon=True)
        self._thread.start()

    # ---- Called from the users' threads ------------------------------------

    @property
    def malformed(self) -> int:
        """Messages from the network that did not follow the protocol, skipped."""
        with self._lock:
            return self._malformed

    def send(self, request: frames.MessageRequest) -> Outcome:
        """Queues a message; the outcome settles True on the node's receipt."""
        outcome = Outcome()
        encoded = frames.encode(request)
        with self._lock:
            self._check_open()
            # Registered before the message can go: the receipt may come at once.
            self._waiting_acks[request.id] = (outcome, float("inf"))
            self._outgoing.append((encoded, request.id))
        self._wake()
        return outcome

    def acknowledge(self, message_id: str) -> None:
        """Sends the receipt of a delivered message, so the node drops its kept copy."""
        encoded = frames.encode(frames.AckRequest(message_id))
        with self._lock:
            self._check_open()
            self._outgoing.append((encoded, None))
        self._wake()

    def poll_inbox(self) -> None:
        """Asks the node for one message kept under the app id."""
        with self._lock:
            self._check_open()
            self._inbox_requested = True
        self._wake()

    def subscribe(self, prefixes: List[str]) -> None:
        """Adds publication subscriptions (application id prefixes)."""
        with self._lock:
            self._check_open()
            self._new_subscriptions.extend(prefixes)
        self._wake()

    def request_registry(self) -> Outcome:
        """Sends a registry query; the outcome settles with the parsed document."""
        outcome = Outcome()
        encoded = frames.encode(frames.GetRegistryRequest())
        with self._lock:
            self._check_open()
            self._registry_waiters.append(outcome)
            self._outgoing.append((encoded, None))
        self._wake()
        return outcome

    def forget_registry_waiter(self, outcome: Outcome) -> None:
        """Drops a registry waiter that gave up."""
        with self._lock:
            if outcome in self._registry_waiters:
                self._registry_waiters.remove(outcome)

    @property
    def closed(self) -> bool:
        """True once close() has begun."""
        with self._lock:
            return self._stopping

    def close(self) -> None:
        """Stops the thread and closes the sockets; what is still queued is not sent."""
        with self._lock:
            if self._close_called:
                return
            self._close_called = True
            self._stopping = True
            self._wake_pending = False
        self._wake()
        if threading.current_thread() is not self._thread:
            self._thread.join(CLOSE_WAIT)
        if not self._thread.is_alive():
            with self._wake_lock:
                os.close(self._wake_read)
                os.close(self._wake_write)
                self._pipe_open = False
        self._settle_everything()

    def _settle_everything(self) -> None:
        """Wakes every reader and settles every outcome: nothing will come any more."""
        self.incoming.close()
        with self._lock:
            acks = [outcome for outcome, _ in self._waiting_acks.values()]
            registries = self._registry_waiters
            self._waiting_acks = {}
            self._registry_waiters = []
        for outcome in acks:
            outcome.settle(False)
        for outcome in registries:
            outcome.settle(None)

    def _check_open(self) -> None:
        if self._failure is not None:
            raise RuntimeError(f"the kelno client's I/O thread ended: {self._failure!r}")
        if self._stopping:
            raise RuntimeError("the kelno client is closed")

    def _wake(self) -> None:
        # One wake-up per burst: sends while one is pending need not write
        # again (a system call less per message), as in the C++ client.
        with self._lock:
            if self._wake_pending:
                return
            self._wake_pending = True
        # Under its lock: a descriptor closed by close() may already be reused.
        with self._wake_lock:
            if not self._pipe_open:
                return
            try:
                os.write(self._wake_write, b"w")
            except BlockingIOError:
                pass  # the pipe is full: the thread is woken already

    # ---- The I/O thread -----------------------------------------------------

    def _run(self) -> None:
        poller = zmq.Poller()
        poller.register(self._sub, zmq.POLLIN)
        poller.register(self._dealer, zmq.POLLIN)
        poller.register(self._wake_read, zmq.POLLIN)
        next_inbox = time.monotonic() if self._inbox_interval is not None else float("inf")
        next_overdue_check = time.monotonic() + OVERDUE_CHECK_INTERVAL
        written = _WRITTEN
        try:
            while True:
                now = time.monotonic()
                wait = min(next_inbox, next_overdue_check) - now
                # Blocked: wait until the dealer takes a write again. More: read
                # what has arrived without waiting, then go on writing.
                poller.modify(self._dealer, zmq.POLLIN | (zmq.POLLOUT if written == _BLOCKED else 0))
                timeout = 0 if written == _MORE else max(0, int(wait * 1000) + 1)
                ready = dict(poller.poll(timeout))
                if self._wake_read in ready:
                    self._drain_wake_ups()
                with self._lock:
                    if self._stopping:
                        return
                self._apply_subscriptions()
                written = self._write_outgoing()
                if self._dealer in ready:
                    self._read(self._dealer, from_publisher=False)
                if self._sub in ready:
                    self._read(self._sub, from_publisher=True)
                now = time.monotonic()
                if self._take_inbox_request() or now >= next_inbox:
                    self._send_inbox_poll()
                    written = _MORE if written == _WRITTEN else written  # out on the next pass
                    if self._inbox_interval is not None:
                        next_inbox = now + self._inbox_interval
                if now >= next_overdue_check:
                    self._release_overdue(now)
                    next_overdue_check = now + OVERDUE_CHECK_INTERVAL
        except Exception as error:  # noqa: BLE001 - whatever it was, the users must learn of it
            with self._lock:
                self._failure = error
                self._stopping = True
            self._settle_everything()
        finally:
            self._dealer.close(linger=0)
            self._sub.close(linger=0)
            self._context.term()

    def _drain_wake_ups(self) -> None:
        try:
            while os.read(self._wake_read, 4096):
                pass
        except BlockingIOError:
            pass
        # After the drain: a request queued before this is seen by the pass that follows.
        with self._lock:
            self._wake_pending = False

    def _apply_subscriptions(self) -> None:
        with self._lock:
            prefixes, self._new_subscriptions = self._new_subscriptions, []
        for prefix in prefixes:
            self._sub.setsockopt(zmq.SUBSCRIBE, prefix.encode("utf-8", "surrogateescape"))

    def _write_outgoing(self) -> int:
        """Writes at most a batch of what is queued: _WRITTEN, _MORE or _BLOCKED."""
        for _ in range(WRITE_BATCH):
            with self._lock:
                if not self._outgoing:
                    return _WRITTEN
                encoded, message_id = self._outgoing[0]
            try:
                _send_frames(self._dealer, encoded)
            except zmq.Again:
                return _BLOCKED  # the node is away and ZeroMQ's queue for it is full
            with self._lock:
                self._outgoing.popleft()
                if message_id is not None and message_id in self._waiting_acks:
                    outcome, _ = self._waiting_acks[message_id]
                    self._waiting_acks[message_id] = (outcome, time.monotonic() + ACK_WAIT)
        return _MORE

    def _take_inbox_request(self) -> bool:
        with self._lock:
            requested, self._inbox_requested = self._inbox_requested, False
        return requested

    def _send_inbox_poll(self) -> None:
        encoded = frames.encode(frames.InboxRequest(self.app_id, "clnt"))
        with self._lock:
            self._outgoing.append((encoded, None))

    def _release_overdue(self, now: float) -> None:
        with self._lock:
            overdue = [key for key, (_, deadline) in self._waiting_acks.items() if deadline < now]
            outcomes = [self._waiting_acks.pop(key)[0] for key in overdue]
        for outcome in outcomes:
            outcome.settle(False)

    def _read(self, socket: zmq.Socket, from_publisher: bool) -> None:
        for _ in range(READ_BATCH):
            try:
                received = _receive_frames(socket)
            except zmq.Again:
                return
            self._handle(received, from_publisher)

    def _count_malformed(self) -> None:
        with self._lock:
            self._malformed += 1

    def _handle(self, received: List[bytes], from_publisher: bool) -> None:
        try:
            # A publication starts with its topic, which the subscription matched.
            request = frames.decode(received[1:] if from_publisher else received)
        except frames.ProtocolError:
            self._count_malformed()
            return
        if isinstance(request, frames.MessageRequest):
            self.incoming.put(Message(request, not from_publisher, self.acknowledge))
        elif from_publisher:
            self._count_malformed()  # only messages are published
        elif isinstance(request, frames.AckRequest):
            with self._lock:
                entry = self._waiting_acks.pop(request.message_id, None)
            if entry is not None:
                entry[0].settle(True)
        elif isinstance(request, frames.RegistryReply):
            try:
                document = json.loads(request.payload.decode("utf-8"))
            except (UnicodeDecodeError, ValueError, RecursionError):
                document = None
            if document is None and request.payload.strip() == b"null":
                document = {}  # a node that knows no other node sends null
            if not isinstance(document, dict):
                self._count_malformed()
                return
            with self._lock:
                waiters, self._registry_waiters = self._registry_waiters, []
            for outcome in waiters:
                outcome.settle(document)
        # An inbox poll or a registry query means nothing to a client.


def _send_frames(socket: zmq.Socket, encoded: List[bytes]) -> None:
    """Sends one multipart message; zmq.Again when the first frame is not taken (then none is)."""
    last = len(encoded) - 1
    for index, frame in enumerate(encoded):
        socket.send(frame, _NOBLOCK | _SNDMORE if index < last else _NOBLOCK)


def _receive_frames(socket: zmq.Socket) -> List[bytes]:
    """One whole multipart message; zmq.Again when none is waiting."""
    parts = [socket.recv(_NOBLOCK)]
    while socket.get(_RCVMORE):  # the rest of a message arrives with its first frame
        parts.append(socket.recv(_NOBLOCK))
    return parts


def new_message_id() -> str:
    """A fresh message id: random (version 4) UUID text, as every Kelno client makes them."""
    global _random_bytes
    with _random_lock:
        if not _random_bytes:
            _random_bytes = bytearray(os.urandom(16 * _ID_BLOCK))
        chunk = bytes(_random_bytes[-16:])
        del _random_bytes[-16:]
    return str(uuid.UUID(bytes=chunk, version=4))


def _forget_random_bytes() -> None:
    # A forked child must not hand out the ids its parent still will.
    global _random_bytes
    _random_bytes = bytearray()


os.register_at_fork(after_in_child=_forget_random_bytes)

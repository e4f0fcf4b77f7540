"""The wire: how requests become ZeroMQ frames and back.

Every request is a multipart message: route frames, a delimiter (one zero
byte), the command name, header frames ``key|value`` in byte order of their
keys, another delimiter, and then either the payload frame (``MSG``, ``REG``)
or a closing delimiter (``BOX``, ``ACK``, ``GREG``). This module is the only
place that knows it; the clients hand it whole frame lists.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Dict, List, Sequence, Tuple, Union

DELIMITER = b"\x00"
HEADER_SEPARATOR = b"|"

MESSAGE = b"MSG"
REGISTRY = b"REG"
INBOX = b"BOX"
ACK = b"ACK"
GET_REGISTRY = b"GREG"

LARGEST_PAYLOAD = 2**32 - 1

# What the C++ side's number conversions accept: leading blanks, an optional
# sign, digits; anything after the digits is ignored.
_LEADING_INTEGER = re.compile(rb"[ \t\n\v\f\r]*([+-]?[0-9]+)")
_LEADING_UNSIGNED = re.compile(rb"[ \t\n\v\f\r]*(\+?[0-9]+)")
_INT64 = (-(2**63), 2**63 - 1)
_INT32 = (-(2**31), 2**31 - 1)


class ProtocolError(ValueError):
    """Frames from a peer that do not follow the protocol."""


@dataclass
class MessageRequest:
    """An application message (``MSG``) as it travels."""

    id: str
    app_id: str
    valid_for: int
    ack_mode: int
    payload_type: str
    payload: bytes
    routes: List[str] = field(default_factory=list)
    origin_nodes: List[str] = field(default_factory=list)


@dataclass
class RegistryReply:
    """A node's registry document (``REG``)."""

    payload_type: str
    payload: bytes


@dataclass
class AckRequest:
    """The receipt of the message with the given id (``ACK``)."""

    message_id: str


@dataclass
class InboxRequest:
    """A poll for one message kept under a name (``BOX``)."""

    app_id: str
    box_type: str = "clnt"


@dataclass
class GetRegistryRequest:
    """A query for the node's registry (``GREG``)."""


Request = Union[MessageRequest, RegistryReply, AckRequest, InboxRequest, GetRegistryRequest]


def _text(value: str) -> bytes:
    return value.encode("utf-8", "surrogateescape")


def _header_frames(headers: Dict[str, str]) -> List[bytes]:
    # Keys in byte order, as the C++ side's ordered map sends them.
    items = sorted((_text(key), _text(value)) for key, value in headers.items())
    return [key + HEADER_SEPARATOR + value for key, value in items] + [DELIMITER]


def join_origin_nodes(nodes: Sequence[str]) -> str:
    """Each name followed by ``,``; a lone ``,`` for no names."""
    return "".join(node + "," for node in nodes) if nodes else ","


def split_origin_nodes(text: str) -> List[str]:
    """The inverse of :func:`join_origin_nodes`; text after the last ``,`` is dropped."""
    if len(text) < 2:
        return []
    return text.split(",")[:-1]


def message_headers(message: MessageRequest) -> Dict[str, str]:
    """The protocol headers of a message, payload size and type included."""
    return {
        "ack_mode": str(message.ack_mode),
        "app_id": message.app_id,
        "id": message.id,
        "origin": join_origin_nodes(message.origin_nodes),
        "p_size": str(len(message.payload)),
        "p_type": message.payload_type,
        "valid_for": str(message.valid_for),
    }


def encode(request: Request) -> List[bytes]:
    """The frames of a request, ready for ``send_multipart``."""
    if isinstance(request, MessageRequest):
        return (
            [_text(route) for route in request.routes]
            + [DELIMITER, MESSAGE]
            + _header_frames(message_headers(request))
            + [bytes(request.payload)]
        )
    if isinstance(request, RegistryReply):
        headers = {"p_size": str(len(request.payload)), "p_type": request.payload_type}
        return [DELIMITER, REGISTRY] + _header_frames(headers) + [bytes(request.payload)]
    if isinstance(request, AckRequest):
        return [DELIMITER, ACK] + _header_frames({"msg_id": request.message_id}) + [DELIMITER]
    if isinstance(request, InboxRequest):
        headers = {"app_id": request.app_id, "box_type": request.box_type}
        return [DELIMITER, INBOX] + _header_frames(headers) + [DELIMITER]
    if isinstance(request, GetRegistryRequest):
        return [DELIMITER, GET_REGISTRY, DELIMITER, DELIMITER]
    raise TypeError(f"request must be one of the wire's request classes, not {type(request).__name__}")


class _Reader:
    """Walks the frames of one multipart message."""

    def __init__(self, frames: Sequence[bytes]) -> None:
        self.frames = frames
        self.position = 0

    def next(self, section: str) -> bytes:
        if self.position >= len(self.frames):
            raise ProtocolError(f"expected more frames; next section: {section}")
        frame = self.frames[self.position]
        self.position += 1
        return frame

    def left(self) -> int:
        return len(self.frames) - self.position


def _decode_text(frame: bytes) -> str:
    # Names are bytes to the node: bytes that are not UTF-8 survive the round trip.
    return frame.decode("utf-8", "surrogateescape")


def _split_header(frame: bytes) -> Tuple[str, str]:
    # A zero byte before the separator counts as no separator.
    searched = frame.split(b"\x00", 1)[0]
    at = searched.find(HEADER_SEPARATOR)
    if at < 0:
        raise ProtocolError(f"header frame without '|': {frame[:64]!r}")
    return _decode_text(frame[:at]), _decode_text(frame[at + 1 :])


def _take(headers: Dict[str, str], key: str, request: str) -> str:
    if key not in headers:
        raise ProtocolError(f'{request} without its "{key}" header')
    return headers.pop(key)


def _parse_integer(text: str, key: str, bounds: Tuple[int, int], pattern: "re.Pattern[bytes]") -> int:
    match = pattern.match(text.encode("utf-8", "surrogateescape"))
    if match is None:
        raise ProtocolError(f'"{key}" is not a number: {text[:64]!r}')
    value = int(match.group(1))
    if not bounds[0] <= value <= bounds[1]:
        raise ProtocolError(f'"{key}" is out of range: {text[:64]!r}')
    return value


def _no_more_headers(headers: Dict[str, str], request: str) -> None:
    if headers:
        raise ProtocolError(f"unexpected headers in {request}: {sorted(headers)!r}")


def _payload(reader: _Reader, headers: Dict[str, str], request: str) -> Tuple[str, bytes]:
    size = _parse_integer(
        _take(headers, "p_size", request), "p_size", (0, LARGEST_PAYLOAD), _LEADING_UNSIGNED
    )
    payload_type = _take(headers, "p_type", request)
    payload = reader.next("Payload")
    if len(payload) != size:
        raise ProtocolError(f'payload of {len(payload)} bytes where "p_size" said {size}')
    if reader.left():
        raise ProtocolError("frames after the payload")
    return payload_type, bytes(payload)


def _termination(reader: _Reader) -> None:
    if reader.next("Termination frame") != DELIMITER:
        raise ProtocolError("expected a delimiter frame for termination")


def decode(frames: Sequence[bytes]) -> Request:
    """Decodes one multipart message; raises :class:`ProtocolError` when malformed.

    ``frames`` starts with the route section: a leading frame (a published
    topic) has been taken off already.
    """
    reader = _Reader(frames)
    routes: List[str] = []
    frame = reader.next("Route delimiter frame")
    while frame != DELIMITER:
        routes.append(_decode_text(frame))
        frame = reader.next("Route delimiter frame")
    command = reader.next("Request/Command name")
    headers: Dict[str, str] = {}
    frame = reader.next("Headers")
    while frame != DELIMITER:
        key, value = _split_header(frame)
        headers[key] = value  # the last occurrence wins
        frame = reader.next("Header delimiter")

    if command == MESSAGE:
        payload_type, payload = _payload(reader, headers, "MSG")
        message = MessageRequest(
            id=_take(headers, "id", "MSG"),
            app_id=_take(headers, "app_id", "MSG"),
            valid_for=_parse_integer(
                _take(headers, "valid_for", "MSG"), "valid_for", _INT64, _LEADING_INTEGER
            ),
            ack_mode=_parse_integer(
                _take(headers, "ack_mode", "MSG"), "ack_mode", _INT32, _LEADING_INTEGER
            ),
            payload_type=payload_type,
            payload=payload,
            routes=routes,
            origin_nodes=split_origin_nodes(_take(headers, "origin", "MSG")),
        )
        _no_more_headers(headers, "MSG")
        return message
    if command == REGISTRY:
        payload_type, payload = _payload(reader, headers, "REG")
        _no_more_headers(headers, "REG")
        return RegistryReply(payload_type, payload)
    if command == ACK:
        _termination(reader)
        ack = AckRequest(_take(headers, "msg_id", "ACK"))
        _no_more_headers(headers, "ACK")
        return ack
    if command == INBOX:
        _termination(reader)
        box = InboxRequest(_take(headers, "app_id", "BOX"), _take(headers, "box_type", "BOX"))
        if box.box_type not in ("clnt", "node"):
            raise ProtocolError(f"unknown inbox type {box.box_type[:64]!r}")
        _no_more_headers(headers, "BOX")
        return box
    if command == GET_REGISTRY:
        _termination(reader)
        _no_more_headers(headers, "GREG")
        return GetRegistryRequest()
    raise ProtocolError(f"unknown command name {command[:64]!r}")

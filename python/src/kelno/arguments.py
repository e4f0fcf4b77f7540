"""Checks of what callers pass in: each error names the argument it is about."""

from __future__ import annotations

from typing import Iterable, List, Optional, Tuple, Union

# ZeroMQ takes identities of at most 255 bytes; ours add "|disp" or "|lstn".
LONGEST_APP_ID = 250
_INT64 = (-(2**63), 2**63 - 1)


def _is_int(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def port(name: str, value: object) -> int:
    """A TCP port from 1 to 65535."""
    if not _is_int(value):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    assert isinstance(value, int)
    if not 1 <= value <= 65535:
        raise ValueError(f"{name} must be a port from 1 to 65535, not {value}")
    return value


def host(value: object) -> str:
    """A host name or address to connect to."""
    if not isinstance(value, str):
        raise TypeError(f"host must be a str, not {type(value).__name__}")
    if not value or any(c in value for c in "/ \t\n\x00"):
        raise ValueError(f"host must be a host name or address, not {value!r}")
    return value


def name(argument: str, value: object) -> str:
    """An application id or node name: text, not empty, not the delimiter frame."""
    if not isinstance(value, str):
        raise TypeError(f"{argument} must be a str, not {type(value).__name__}")
    if not value:
        raise ValueError(f"{argument} must not be empty")
    if value == "\x00":
        # A frame of one zero byte is the protocol's delimiter.
        raise ValueError(f"{argument} must not be a single zero character")
    return value


def app_id(value: object) -> str:
    """The client's own application id; it also names the client's sockets."""
    text = name("app_id", value)
    if len(text.encode("utf-8", "surrogateescape")) > LONGEST_APP_ID:
        raise ValueError(f"app_id must be at most {LONGEST_APP_ID} bytes long")
    return text


def names(argument: str, values: Iterable[object]) -> List[str]:
    """A list of names (routes or subscriptions)."""
    if isinstance(values, (str, bytes)):
        raise TypeError(f"{argument} must be a sequence of str, not a single {type(values).__name__}")
    return [name(argument, value) for value in values]


def payload(value: object) -> Tuple[bytes, Optional[str]]:
    """The payload as bytes; a str is sent as UTF-8 and suggests the type "text"."""
    if isinstance(value, str):
        return value.encode("utf-8"), "text"
    if isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
        if len(data) > 2**32 - 1:
            raise ValueError("payload must be smaller than 4 GiB")
        return data, None
    raise TypeError(f"payload must be bytes or str, not {type(value).__name__}")


def payload_type(value: object) -> str:
    """The payload's type text ("text", "JSON", ...)."""
    if not isinstance(value, str):
        raise TypeError(f"type must be a str, not {type(value).__name__}")
    return value


def valid_for(value: object) -> int:
    """The validity in whole seconds."""
    if not _is_int(value):
        raise TypeError(f"valid_for must be an int (seconds), not {type(value).__name__}")
    assert isinstance(value, int)
    if not _INT64[0] <= value <= _INT64[1]:
        raise ValueError("valid_for must fit in 64 bits")
    return value


def timeout(value: object) -> Optional[float]:
    """A timeout in seconds, or None for no limit."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(value).__name__}")
    if value != value or value < 0:
        raise ValueError(f"timeout must be a number of seconds from 0 up, not {value}")
    return float(value)


def positive_int(argument: str, value: object) -> int:
    """A whole number of at least 1."""
    if not _is_int(value):
        raise TypeError(f"{argument} must be an int, not {type(value).__name__}")
    assert isinstance(value, int)
    if value < 1:
        raise ValueError(f"{argument} must be at least 1, not {value}")
    return value


def interval(argument: str, value: object) -> Optional[float]:
    """An interval in seconds above 0, or None for never."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{argument} must be a number of seconds or None, not {type(value).__name__}")
    if not value > 0:
        raise ValueError(f"{argument} must be above 0 seconds, not {value}")
    return float(value)


Payload = Union[bytes, bytearray, memoryview, str]

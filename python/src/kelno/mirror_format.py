"""Messages printed as the JSON mirror tool (kelno_mirror_json) prints them.

A JSON payload is shown indented by two, keys in byte order, numbers in the
shortest form that reads back the same; anything else as ``<Unknown data>``.
"""

from __future__ import annotations

import decimal
import json
import math
from typing import Any, List, Optional, Tuple

from .message import Message

# Documents nested deeper than this are not shown: the mirror tool refuses them too.
DEEPEST_PRINTED_JSON = 512

_UINT64_MAX = 2**64 - 1
_INT64_MIN = -(2**63)


class _NotShown(Exception):
    pass


def _reject_constant(name: str) -> Any:
    raise _NotShown(name)  # NaN and Infinity are not JSON


def _sorted_object(pairs: List[Tuple[str, Any]]) -> dict:
    # The last of duplicate keys wins, as in the C++ parser.
    return dict(pairs)


def parse_json_payload(payload: bytes) -> Optional[Any]:
    """The payload as a JSON value, or None when it is not one (or nests too deep)."""
    try:
        text = payload.decode("utf-8")
        if text.startswith("\ufeff"):
            text = text[1:]  # a byte order mark is allowed before the document
        value = json.loads(text, parse_constant=_reject_constant, object_pairs_hook=_sorted_object)
    except (UnicodeDecodeError, ValueError, RecursionError, _NotShown):
        return None
    if _depth(value) > DEEPEST_PRINTED_JSON:
        return None
    return value


def _depth(value: Any) -> int:
    deepest = 0
    pending = [(value, 1)]
    while pending:
        item, level = pending.pop()
        if isinstance(item, dict):
            deepest = max(deepest, level)
            pending.extend((child, level + 1) for child in item.values())
        elif isinstance(item, list):
            deepest = max(deepest, level)
            pending.extend((child, level + 1) for child in item)
    return deepest


def format_float(number: float) -> str:
    """A double as the mirror tool prints it: shortest digits, exponent outside 1e-5..1e15."""
    if not math.isfinite(number):
        return "null"
    if number == 0:
        return "-0.0" if math.copysign(1.0, number) < 0 else "0.0"
    sign, digit_tuple, exponent = decimal.Decimal(repr(number)).as_tuple()
    assert isinstance(exponent, int)
    digits = "".join(map(str, digit_tuple)).rstrip("0")
    exponent += len("".join(map(str, digit_tuple))) - len(digits)
    k = len(digits)
    n = k + exponent  # where the decimal point falls
    prefix = "-" if sign else ""
    if k <= n <= 15:
        return prefix + digits + "0" * (n - k) + ".0"
    if 0 < n <= 15:
        return prefix + digits[:n] + "." + digits[n:]
    if -4 < n <= 0:
        return prefix + "0." + "0" * (-n) + digits
    power = n - 1
    mantissa = digits[0] + ("." + digits[1:] if k > 1 else "")
    return f"{prefix}{mantissa}e{'-' if power < 0 else '+'}{abs(power):02d}"


def _scalar(value: Any) -> str:
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    if isinstance(value, int):
        if _INT64_MIN <= value <= _UINT64_MAX:
            return str(value)
        return format_float(float(value))  # beyond 64 bits the C++ parser reads a double
    if isinstance(value, float):
        return format_float(value)
    return json.dumps(value, ensure_ascii=False)


def dump(value: Any, indent: int = 2, level: int = 0) -> str:
    """``value`` as indented JSON text."""
    inner = " " * (indent * (level + 1))
    outer = " " * (indent * level)
    if isinstance(value, dict):
        if not value:
            return "{}"
        keys = sorted(value, key=lambda key: key.encode("utf-8", "surrogatepass"))
        entries = [f"{inner}{_scalar(key)}: {dump(value[key], indent, level + 1)}" for key in keys]
        return "{\n" + ",\n".join(entries) + "\n" + outer + "}"
    if isinstance(value, list):
        if not value:
            return "[]"
        items = [inner + dump(item, indent, level + 1) for item in value]
        return "[\n" + ",\n".join(items) + "\n" + outer + "]"
    return _scalar(value)


def human_duration(total: int) -> str:
    """Seconds as ``DDd:HHh:MMm:SSs (total seconds: N)``."""
    days = int(math.copysign(abs(total) // 86400, total))  # rounded toward zero, as in C++
    rest = total - days * 86400
    hours = int(math.copysign(abs(rest) // 3600, rest))
    minutes = int(math.copysign(abs(rest - hours * 3600) // 60, rest - hours * 3600))
    seconds = rest - hours * 3600 - minutes * 60
    parts = [str(part).rjust(2, "0") for part in (days, hours, minutes, seconds)]
    return f"{parts[0]}d:{parts[1]}h:{parts[2]}m:{parts[3]}s (total seconds: {total})"


def message_block(message: Message) -> str:
    """The lines the mirror tool prints for one message, the blank line after it included."""
    document = parse_json_payload(message.payload)
    contents = "<Unknown data>"
    if document is not None:
        try:
            contents = dump(document)
            contents.encode("utf-8")  # a lone surrogate from a "\\ud800" escape is no text
        except UnicodeEncodeError:
            contents = "<Unknown data>"
    return (
        "===== Received Message =====\n"
        f"Message Id: {message.id}\n"
        f"Application id: {message.app_id}\n"
        f"Valid For:{human_duration(message.valid_for)}\n"
        f"Payload length: {len(message.payload)}\n"
        f"Payload type: {message.payload_type}\n"
        "Payload contents: \n"
        f"{contents}\n"
        "\n"
    )


def waiting_line(app_ids: List[str]) -> str:
    """The line the mirror tool prints once it listens."""
    return "Set up Kelno and waiting for messages from { " + "".join(a + " " for a in app_ids) + "}"

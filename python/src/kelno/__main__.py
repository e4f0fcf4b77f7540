"""Console use: ``python3 -m kelno send APP TEXT`` and ``python3 -m kelno watch APP...``."""

from __future__ import annotations

import argparse
import signal
import sys
from typing import List, Optional

from .client import Client
from .mirror_format import message_block, waiting_line

WATCH_APP_ID = "mirror_json"  # as the JSON mirror tool, whose output watch copies


def _common(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--channeler-port", type=int, default=5555, help="the node's channeler port (5555)")
    parser.add_argument("--broadcaster-port", type=int, default=5556, help="the node's broadcaster port (5556)")
    parser.add_argument("--host", default="localhost", help="the node's host (localhost)")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python3 -m kelno", description="Use the Kelno bus from the shell.")
    commands = parser.add_subparsers(dest="command", required=True)
    send = commands.add_parser("send", help="send one text message and wait for the node's receipt")
    send.add_argument("app_id", help="the application id to send as")
    send.add_argument("text", help="the message text")
    send.add_argument("--route", action="append", default=[], metavar="NODE",
                      help="a node the message is addressed to (repeatable)")
    send.add_argument("--type", default="text", help="the payload type (text)")
    send.add_argument("--valid-for", type=int, default=60, help="validity in seconds (60)")
    send.add_argument("--timeout", type=float, default=5.0, help="seconds to wait for the receipt (5)")
    _common(send)
    watch = commands.add_parser("watch", help="print every message published for the application ids")
    watch.add_argument("app_ids", nargs="+", metavar="APP", help="application ids (prefixes) to watch")
    _common(watch)
    return parser


def _send(arguments: argparse.Namespace) -> int:
    with Client(arguments.app_id, arguments.channeler_port, arguments.broadcaster_port, arguments.host,
                inbox_interval=None) as client:
        handle = client.send(arguments.text, type=arguments.type, routes=arguments.route,
                             valid_for=arguments.valid_for)
        if handle.wait(arguments.timeout):
            print(f"Message sent! Id: {handle.message_id}")
            return 0
    print(f"No receipt from the node on port {arguments.channeler_port} within {arguments.timeout} s "
          "(is kelnod running?)", file=sys.stderr)
    return 1


def _watch(arguments: argparse.Namespace) -> int:
    out = sys.stdout.buffer
    with Client(WATCH_APP_ID, arguments.channeler_port, arguments.broadcaster_port, arguments.host,
                subscriptions=arguments.app_ids, inbox_interval=None) as client:
        out.write((waiting_line(arguments.app_ids) + "\n").encode("utf-8", "surrogateescape"))
        out.flush()
        while True:
            message = client.receive(timeout=1.0)
            if message is not None:
                out.write(message_block(message).encode("utf-8", "surrogateescape"))
                out.flush()


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the console command; returns the exit status."""
    arguments = _parser().parse_args(argv)
    # SIGTERM ends a watch as Ctrl-C does: through the context manager.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        if arguments.command == "send":
            return _send(arguments)
        return _watch(arguments)
    except (ValueError, TypeError) as error:
        print(f"kelno: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 0
    except BrokenPipeError:
        return 0


if __name__ == "__main__":
    sys.exit(main())

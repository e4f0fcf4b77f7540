"""python3 -m kelno from the shell, as a user on a device without a compiler runs it."""

from __future__ import annotations

import os
import subprocess
import sys

import kelno
from conftest import Node, free_port, subscribed

ENVIRONMENT = dict(os.environ, PYTHONPATH=os.path.dirname(kelno.__path__[0]))


def kelno_command(*arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "kelno", *arguments], capture_output=True,
                          text=True, timeout=30, env=ENVIRONMENT)


def test_send_reaches_a_subscriber_and_a_routed_inbox(node: Node) -> None:
    ports = ["--channeler-port", str(node.channeler_port), "--broadcaster-port", str(node.broadcaster_port)]
    with kelno.Client("py_shell_watch", node.channeler_port, node.broadcaster_port,
                      subscriptions=["shell"], inbox_interval=None) as watcher:
        subscribed(lambda: kelno_command("send", "shell", "probe", *ports),
                   lambda t: watcher.receive(timeout=t) is not None, 30)
        while watcher.receive(timeout=0.3) is not None:
            pass
        done = kelno_command("send", "shell", "hello from the shell", "--route", "n1", "--route", "n2", *ports)
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith("Message sent! Id: ")
        message = watcher.receive(timeout=5.0)
        assert message is not None
        assert (message.text, message.routes, message.id) == (
            "hello from the shell", ["n1", "n2"], done.stdout.split()[-1])


def test_send_without_a_node_fails_clearly_and_bad_arguments_are_refused() -> None:
    done = kelno_command("send", "shell", "x", "--channeler-port", str(free_port()), "--timeout", "0.3")
    assert done.returncode == 1
    assert "No receipt from the node" in done.stderr and "is kelnod running?" in done.stderr
    done = kelno_command("send", "shell", "x", "--channeler-port", "99999")
    assert done.returncode == 1 and "channeler_port" in done.stderr
    done = kelno_command("watch")
    assert done.returncode == 2 and "usage" in done.stderr

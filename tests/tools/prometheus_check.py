#!/usr/bin/env python3
"""Parses Prometheus text with prometheus_client's own parser and prints what
it read as JSON: {family: {"type", "help", "samples": [[name, labels, value]]}}.

The source is a file (waited for up to 15 seconds) or an http:// URL (asked
again while it answers 503 or refuses, up to 15 seconds). Exit status 2 when
prometheus_client is not installed, 1 when the text cannot be had or parsed.
"""
import json
import os
import sys
import time
import urllib.error
import urllib.request

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("python3-prometheus-client is not installed", file=sys.stderr)
    sys.exit(2)


def read(source):
    deadline = time.monotonic() + 15
    while True:
        try:
            if source.startswith("http://"):
                with urllib.request.urlopen(source, timeout=5) as answer:
                    content_type = answer.headers.get("Content-Type", "")
                    return answer.read().decode("utf-8"), content_type
            with open(source, encoding="utf-8") as file:
                return file.read(), ""
        except (OSError, urllib.error.URLError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def main():
    text, content_type = read(sys.argv[1])
    families = {}
    for family in text_string_to_metric_families(text):
        families[family.name] = {
            "type": family.type,
            "help": family.documentation,
            "samples": [[s.name, s.labels, s.value] for s in family.samples],
        }
    print(json.dumps({"content_type": content_type, "families": families}))


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # the test shows what went wrong
        print(f"{type(error).__name__}: {error}", file=sys.stderr)
        sys.exit(1)

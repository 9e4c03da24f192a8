#!/usr/bin/env python3
"""Checks a Chrome trace written by `tnw export` the way a viewer reads it.

    check_chrome_trace.py TRACE.json [EXPECTED_COMPLETE_EVENTS]

The document must parse as JSON; every complete ("X") event must carry the
fields viewers need and the process details in `args`; every lane (tid) must
be named; and on each lane events must nest: sorted by start (longer first),
each event lies inside the one it starts in, or starts after it ended.
Times are compared in whole nanoseconds (the file has microseconds with three
decimals). Prints a one-line report; exits 1 on the first problem.
"""
import json
import sys
from collections import defaultdict


def fail(message):
    print("chrome trace check failed:", message)
    sys.exit(1)


def ns(value):
    return round(value * 1000)


def main():
    with open(sys.argv[1], "rb") as f:
        document = json.load(f)
    events = document.get("traceEvents")
    if not isinstance(events, list):
        fail("no traceEvents list")
    lanes = defaultdict(list)
    named = set()
    for event in events:
        ph = event.get("ph")
        if ph == "M":
            if event.get("name") == "thread_name":
                named.add((event["pid"], event["tid"]))
            continue
        if ph != "X":
            fail(f"unexpected event phase {ph!r}")
        for key, kind in (("pid", int), ("tid", int), ("ts", (int, float)), ("dur", (int, float)), ("name", str)):
            if not isinstance(event.get(key), kind):
                fail(f"event without a valid {key}: {event}")
        if event["dur"] < 0:
            fail(f"negative duration: {event}")
        args = event.get("args")
        for key in ("pid", "ppid", "executable", "cwd", "command", "exit"):
            if not isinstance(args, dict) or key not in args:
                fail(f"event without args.{key}: {event}")
        lanes[(event["pid"], event["tid"])].append((ns(event["ts"]), ns(event["ts"] + event["dur"]), event))
    for lane, spans in lanes.items():
        if lane not in named:
            fail(f"lane {lane} has no thread_name")
        spans.sort(key=lambda s: (s[0], -s[1]))
        stack = []
        for start, end, event in spans:
            while stack and stack[-1][1] <= start and not (start == end == stack[-1][1]):
                stack.pop()
            if stack and end > stack[-1][1]:
                fail(f"events overlap on lane {lane}: {stack[-1][2]} and {event}")
            stack.append((start, end, event))
    count = sum(len(spans) for spans in lanes.values())
    if len(sys.argv) > 2 and count != int(sys.argv[2]):
        fail(f"{count} complete events, expected {sys.argv[2]}")
    print(f"chrome trace ok: {count} complete events on {len(lanes)} lanes")


main()

#!/usr/bin/env python3
"""The asyncio client against hostile servers on 127.0.0.1, for a manual run:

    python3 bench/python_hostile.py [--python DIR] [--flood-seconds 20]

  - calls against a server that accepts and never reads: 200 calls of 60,000 characters
    at once with a 2 s deadline, how long each took (every one should end within its
    deadline plus 0.5 s), then a later call of 1 s;
  - the client's RSS (VmRSS from /proc/self/status, once a second) while a server floods
    commands and never reads, the client calling (and so connecting again) all along;
  - 30 clients (1 s timeout) that each queue 100 commands of 60,000 characters to a
    server that never reads and close: the client's open sockets and RSS once their
    timeout has passed.

--python names the folder that holds the package zor (default: this tree's python/), so
that another tree's client can be measured the same way. The servers are threads of this
process; they hold their sockets, so the RSS is the client's plus theirs (small, flat).
"""

from __future__ import annotations

import argparse
import asyncio
import os
import socket
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rss_mib() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def serve(behaviour):
    """A listener on 127.0.0.1 running behaviour(conn) on a thread per connection:
    (listener, address, {"accepted": connections so far})."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    counts = {"accepted": 0}

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            counts["accepted"] += 1
            threading.Thread(target=behaviour, args=(conn,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return listener, "tcp:127.0.0.1:%d" % listener.getsockname()[1], counts


def never_reads(conn):
    threading.Event().wait()
    conn.close()


def flood_with(wire):
    chunk = b"".join(wire.command(i + 1, 1, 1) for i in range(2700))

    def flood(conn):
        try:
            while True:
                conn.sendall(chunk)
        except OSError:
            conn.close()
    return flood


async def deadlines(zor, calls, chars, limit):
    listener, address, counts = serve(never_reads)
    c = await zor.AsyncClient.connect(address, timeout=5)
    text = "x" * chars

    async def one():
        t0 = time.monotonic()
        try:
            await c.call_ids(2, 1, text, timeout=limit)
            what = "answered"
        except zor.ZorError as e:
            what = type(e).__name__
        return time.monotonic() - t0, what

    tasks = [asyncio.ensure_future(one()) for _ in range(calls)]
    done, pending = await asyncio.wait(tasks, timeout=limit + 20)
    took = sorted(t.result()[0] for t in done)
    kinds = {}
    for t in done:
        kinds[t.result()[1]] = kinds.get(t.result()[1], 0) + 1
    late = sum(1 for s in took if s > limit + 0.5)
    print("%d calls of %d characters, %.1f s deadline, server never reads:" % (calls, chars,
                                                                               limit))
    print("  still waiting after %.0f s: %d; ended: %s" % (limit + 20, len(pending), kinds))
    if took:
        print("  durations s: min %.3f median %.3f max %.3f; past deadline + 0.5 s: %d"
              % (took[0], took[len(took) // 2], took[-1], late))
    t0 = time.monotonic()
    try:
        await asyncio.wait_for(c.call_ids(2, 1, "later", timeout=1), 20)
        what = "answered"
    except (zor.ZorError, asyncio.TimeoutError) as e:
        what = type(e).__name__
    print("  a later call of 1 s: %s after %.3f s; connections the server accepted: %d"
          % (what, time.monotonic() - t0, counts["accepted"]))
    for t in pending:
        t.cancel()
    await c.close()
    listener.close()


async def flood(zor, wire, seconds):
    listener, address, _ = serve(flood_with(wire))
    c = await zor.AsyncClient.connect(address, timeout=5)
    samples = [rss_mib()]
    outcomes = {}
    t0 = time.monotonic()
    next_sample = t0 + 1
    while time.monotonic() - t0 < seconds:
        try:
            await c.call_ids(2, 1, "x", timeout=1)
            what = "answered"
        except zor.ZorError as e:
            what = "%s %s" % (type(e).__name__, e.name)
        outcomes[what] = outcomes.get(what, 0) + 1
        if time.monotonic() >= next_sample:
            samples.append(rss_mib())
            next_sample += 1
    samples.append(rss_mib())
    await c.close()
    listener.close()
    print("%d s of a server flooding commands and never reading:" % seconds)
    print("  calls: %s" % outcomes)
    print("  VmRSS MiB: start %.1f, after 1 s %.1f, end %.1f, max %.1f"
          % (samples[0], samples[1] if len(samples) > 1 else samples[0], samples[-1],
             max(samples)))


async def closes(zor, rounds):
    listener, address, _ = serve(never_reads)
    rss0 = rss_mib()
    sockets = []
    for _ in range(rounds):
        c = await zor.AsyncClient.connect(address, timeout=1)
        futures = [c.submit(2, 1, "x" * 60000) for _ in range(100)]
        await asyncio.sleep(0)
        sockets.append(c._transport.get_extra_info("socket"))
        await c.close()
        await asyncio.gather(*futures, return_exceptions=True)

    def still_open():
        return sum(1 for s in sockets if s.fileno() != -1)
    deadline = time.monotonic() + 1 + 5
    while still_open() and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    print("%d clients closed with output unwritten to a server that never reads:" % rounds)
    print("  client sockets open (waited up to 6 s; 1 s timeout): %d; VmRSS MiB %.1f -> %.1f"
          % (still_open(), rss0, rss_mib()))
    listener.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--python", default=os.path.join(ROOT, "python"))
    ap.add_argument("--flood-seconds", type=float, default=20)
    ap.add_argument("--calls", type=int, default=200)
    o = ap.parse_args()
    sys.path.insert(0, o.python)
    import zor
    from zor import wire
    print("zor from %s" % os.path.dirname(zor.__file__))
    asyncio.run(deadlines(zor, o.calls, 60000, 2.0))
    asyncio.run(flood(zor, wire, o.flood_seconds))
    asyncio.run(closes(zor, 30))


if __name__ == "__main__":
    main()

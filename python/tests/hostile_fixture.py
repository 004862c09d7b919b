"""The server that test_hostile_server.py attacks, in a process of its own so that its
memory can be read from /proc and an exit it should not take shows as the process ending.

    python3 hostile_fixture.py SOCKET_PATH 'JSON of Server settings'

Listens on unix:SOCKET_PATH and tcp:127.0.0.1:0 and prints "listening on ADDRESS" for each.
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

import zor  # noqa: E402

BIG = "b" * 65000
# Methods that await what never comes, alive now: a cancelled one leaves this set.
never_alive = set()


def build(settings: dict) -> zor.Server:
    iface = zor.Interface("hostile")
    server = zor.Server([iface], **settings)

    @iface.method(1)
    def echo(text):
        return text

    @iface.method(2)
    async def big(text):
        await asyncio.sleep(0)
        return BIG

    @iface.method(3)
    async def never(text):
        me = object()
        never_alive.add(me)
        try:
            await asyncio.get_running_loop().create_future()
        finally:
            never_alive.discard(me)

    @iface.method(4)
    async def slow(text):
        await asyncio.sleep(0.02)
        return "slow " + text

    @iface.method(5)
    async def cancels_itself(text):
        # As an inner wait on something another task cancelled ends.
        inner = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_soon(inner.cancel)
        await inner

    @iface.method(6)
    def exits(text):
        sys.exit(3)

    @iface.method(7)
    async def exits_later(text):
        await asyncio.sleep(0)
        sys.exit("a library gave up")

    @iface.method(8)
    def interrupted(text):
        raise KeyboardInterrupt

    @iface.method(9)
    def state(text):
        """What the tests wait for: counts of the server's own state."""
        conns = list(server._connections)
        return json.dumps({
            "running": server._running, "never": len(never_alive),
            "connections": len(conns),
            "queued": [c.transport.get_write_buffer_size() for c in conns
                       if c.transport is not None],
        })

    return server


def main():
    path, settings = sys.argv[1], json.loads(sys.argv[2])
    logging.basicConfig(level=logging.INFO, stream=sys.stderr)
    build(settings).run(["unix:" + path, "tcp:127.0.0.1:0"])


if __name__ == "__main__":
    main()

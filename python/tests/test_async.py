"""The asyncio client: many calls on one connection, timeouts and cancellation that leave
it usable, peer commands, broken peers. Each test runs its own event loop under a limit."""

from __future__ import annotations

import asyncio
import threading

import pytest
from conftest import scaled, until

import zor
from zor import codes, meta, wire


def run(coro, limit=60):
    return asyncio.run(asyncio.wait_for(coro, scaled(limit)))


def test_ten_thousand_concurrent_calls_on_one_connection(shared_host):
    async def main():
        async with await zor.AsyncClient.connect(shared_host.address, timeout=30) as c:
            answers = await asyncio.gather(*(c.call("calc.add", "a=%d,b=%d;" % (i, i))
                                             for i in range(10000)))
            assert answers == ["sum=%d;" % (2 * i) for i in range(10000)]
            # The pipeline of replies by ids, too.
            futs = [c.submit(2, 1, "n%d" % i) for i in range(10000)]
            replies = await asyncio.gather(*futs)
            assert [r.text for r in replies] == ["n%d" % i for i in range(10000)]
    run(main())


def test_calls_and_descriptions(shared_host):
    async def main():
        c = await zor.AsyncClient.connect(shared_host.address)
        try:
            assert await c.call("echo.echo", "hi") == "hi"
            r = await c.call_ids(1, meta.INAME, "ifid=99;")
            assert r.hret == codes.ERR_NOT_FOUND
            with pytest.raises(zor.ZorError) as e:
                await c.call("calc.add", "a=x;")
            assert e.value.code == codes.ERR_BAD_PARAM
            with pytest.raises(zor.ZorError) as e:
                await c.call("nosuch.x")
            assert e.value.code == codes.ERR_NOT_FOUND
            assert [i.name for i in await c.interfaces()][:3] == ["meta", "echo", "calc"]
            assert (await c.introspect("calc")).mcount == 4
            assert (await c.exec("calc.sub", "a=5,b=7;")).text == "diff=-2;"
        finally:
            await c.close()
        with pytest.raises(zor.ZorConnectionError):
            await c.call("echo.echo", "after close")
    run(main())


def test_timeout_and_cancellation_leave_the_connection_usable(fake_peer):
    release = threading.Event()

    def script(peer, conn):
        slow1, _ = peer.read_message(conn)
        slow2, _ = peer.read_message(conn)
        fast, _ = peer.read_message(conn)
        # The two given up on are answered late, around the one still waited for.
        conn.sendall(wire.reply(slow1, 0, "late 1") + wire.reply(fast, 0, "fast") +
                     wire.reply(slow2, 0, "late 2"))
        last, _ = peer.read_message(conn)
        conn.sendall(wire.reply(last, 0, "last"))
        release.wait(10)
    peer = fake_peer(script)

    async def main():
        c = await zor.AsyncClient.connect(peer.address, timeout=5)
        with pytest.raises(zor.ZorTimeout):
            await c.call_ids(2, 1, "slow 1", timeout=0.1)
        task = asyncio.ensure_future(c.call_ids(2, 1, "slow 2"))
        # Cancelled once the peer has the command: the answer then comes to nobody.
        assert await until(lambda: len(peer.seen) >= 2, 10), "the second call never went out"
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert (await c.call_ids(2, 1, "fast")).text == "fast"
        assert (await c.call_ids(2, 1, "last")).text == "last"
        assert c._pending == {}
        await c.close()
    try:
        run(main())
    finally:
        release.set()
    peer.finish()


def test_peer_commands_are_answered(fake_peer):
    def script(peer, conn):
        cmd, _ = peer.read_message(conn)
        conn.sendall(wire.command(77, 9, 4, "hello client") + wire.reply(cmd, 0, "done"))
        peer.answer, _ = peer.read_message(conn)
    peer = fake_peer(script)

    async def main():
        async with await zor.AsyncClient.connect(peer.address) as c:
            assert (await c.call_ids(2, 1, "x")).text == "done"
            await asyncio.get_running_loop().run_in_executor(None, peer.finish)
    run(main())
    a = peer.answer
    assert (a.flag, a.reply, a.hret, a.ifid, a.method) == \
        (wire.FLAG_REPLY, 77, codes.ERR_NO_DISPATCHER, 9, 4)


@pytest.mark.parametrize("answer, error", [
    (b"\xba\xb4\xd8\xb1" + b"\0" * 20, zor.ZorProtocolError),
    (b"", zor.ZorConnectionError),
])
def test_a_broken_peer_fails_every_call_in_flight(fake_peer, answer, error):
    def script(peer, conn):
        for _ in range(3):
            peer.read_message(conn)
        conn.sendall(answer)
    peer = fake_peer(script)

    async def main():
        c = await zor.AsyncClient.connect(peer.address, timeout=5)
        results = await asyncio.gather(*(c.call_ids(2, 1, "x%d" % i) for i in range(3)),
                                       return_exceptions=True)
        assert all(isinstance(r, error) for r in results), results
        assert not c.connected
        await c.close()
    run(main())
    peer.finish()


def test_reconnects_after_a_broken_connection(fake_peer, shared_host):
    async def main():
        c = await zor.AsyncClient.connect(shared_host.address)
        assert await c.call("echo.echo", "1") == "1"
        c._transport.abort()  # the connection breaks under the client
        assert await until(lambda: not c.connected, 10), "the client missed the break"
        assert await c.call("echo.echo", "2") == "2"
        await c.close()
    run(main())


def test_a_connection_given_up_on_does_not_break_its_successor(shared_host):
    async def main():
        c = await zor.AsyncClient.connect(shared_host.address)
        assert await c.call("echo.echo", "1") == "1"
        old = c._protocol
        # The client drops the connection itself (as on a protocol fault) and connects
        # anew; then the old connection's end and stray bytes are reported late.
        c._broken(zor.ZorProtocolError("dropped by the test"))
        assert await c.call("echo.echo", "2") == "2"
        old.data_received(b"\0" * 24)
        old.connection_lost(ConnectionResetError())
        assert c.connected
        assert await c.call("echo.echo", "3") == "3"
        await c.close()
    run(main())

"""Both clients against a peer that answers the first command with an endless stream of
commands and never reads their answers: the answers must not pile up in the client. The
peer counts what its socket took; that bounds what the client read, and so what it could
have queued in answer."""

from __future__ import annotations

import asyncio
import threading

import pytest

import zor
from zor import codes, wire

# A flood stops here at the latest, so that a client without a bound costs a run this
# much and no more.
FLOOD_CAP = 32 << 20
# What a bounded client lets the peer push: its unread answers, a read's worth and the
# socket buffers of both sides; far below the cap.
PUSHED_BOUND = 8 << 20


def flood(release, counts):
    """A script that floods after the first command until the client goes or FLOOD_CAP
    bytes went, then holds the connection (unread) until release is set."""
    def script(peer, conn):
        peer.read_message(conn)
        chunk = b"".join(wire.command(i + 1, 1, 1) for i in range(2700))
        view = memoryview(chunk)
        at = pushed = 0
        try:
            while pushed < FLOOD_CAP:
                n = conn.send(view[at:])
                pushed += n
                at = (at + n) % len(chunk)
        except OSError:
            pass  # the client went (or took nothing for the socket's 10 s)
        counts["pushed"] = pushed
        release.wait(60)
    return script


def blocking_call(address):
    c = zor.Client(address, timeout=5)
    try:
        c.call_ids(2, 1, "first", timeout=2)
    except zor.ZorError:
        assert not c.connected
        raise
    finally:
        c.close()


def async_call(address):
    async def main():
        c = await zor.AsyncClient.connect(address, timeout=5)
        try:
            await c.call_ids(2, 1, "first", timeout=5)
        except zor.ZorError:
            assert not c.connected
            raise
        finally:
            await c.close()
    asyncio.run(asyncio.wait_for(main(), 60))


# The blocking client answers each command as it reads it and waits in the send once the
# socket is full: its queue is the socket's, and the call ends at its deadline. The asyncio
# client queues answers in its transport and breaks the connection at its bound at once.
@pytest.mark.parametrize("call, error, code, reason", [
    (blocking_call, zor.ZorTimeout, codes.ERR_TIMEOUT, "took no data within the time limit"),
    (async_call, zor.ZorConnectionError, codes.ERR_NO_BUFFER, "does not read its answers"),
], ids=["blocking", "asyncio"])
def test_a_peer_that_leaves_its_answers_unread(fake_peer, call, error, code, reason):
    release = threading.Event()
    counts = {}
    peer = fake_peer(flood(release, counts))
    try:
        with pytest.raises(error) as e:
            call(peer.address)
    finally:
        release.set()
    peer.finish(30)
    assert e.value.code == code
    assert reason in e.value.reason
    assert counts["pushed"] < PUSHED_BOUND


def test_a_call_while_answers_wait_unread_keeps_its_time_limit(fake_peer):
    # Fewer answers than the bound, but more than the transport holds before it pauses
    # writing: a call started then must still end at its time limit.
    release = threading.Event()
    sent = threading.Event()

    def script(peer, conn):
        peer.read_message(conn)
        conn.sendall(b"".join(wire.command(i + 1, 1, 1) for i in range(20000)))
        sent.set()
        release.wait(60)
    peer = fake_peer(script)

    async def main():
        c = await zor.AsyncClient.connect(peer.address, timeout=5)
        with pytest.raises(zor.ZorTimeout):
            await c.call_ids(2, 1, "first", timeout=0.2)
        loop = asyncio.get_running_loop()
        assert await loop.run_in_executor(None, sent.wait, 10)
        # Every command read and answered: the writes are paused now.
        deadline = loop.time() + 10
        while c._writable.is_set() and loop.time() < deadline:
            await asyncio.sleep(0.01)
        assert not c._writable.is_set()
        with pytest.raises(zor.ZorTimeout):
            await c.call_ids(2, 1, "second", timeout=0.2)
        assert c.connected
        await c.close()
    try:
        asyncio.run(asyncio.wait_for(main(), 30))
    finally:
        release.set()
    peer.finish()


def test_the_bound_counts_answers_and_not_the_callers_own_commands(fake_peer):
    # The caller queues several times the bound of its own commands while the peer reads
    # nothing; the peer then sends a burst of commands below the bound and reads it all.
    own_calls, peer_commands = 20000, 20000
    text = "q" * 200
    queued, release = threading.Event(), threading.Event()
    counts = {"answers": 0}

    def script(peer, conn):
        assert queued.wait(10)
        conn.sendall(b"".join(wire.command(i + 1, 1, 1) for i in range(peer_commands)))
        out = []
        for _ in range(own_calls + peer_commands):
            hdr, body = peer.read_message(conn)
            if hdr.flag & wire.FLAG_REPLY:
                counts["answers"] += hdr.hret == codes.ERR_NO_DISPATCHER
                continue
            out.append(wire.reply(hdr, 0, body=body))
        conn.sendall(b"".join(out))
        release.wait(60)
    peer = fake_peer(script)

    async def main():
        c = await zor.AsyncClient.connect(peer.address, timeout=30)
        futures = [c.submit(2, 1, text) for _ in range(own_calls)]
        queued.set()
        replies = await asyncio.wait_for(asyncio.gather(*futures), 30)
        assert [r.text for r in replies] == [text] * own_calls
        assert c.connected
        await c.close()
    try:
        asyncio.run(asyncio.wait_for(main(), 60))
    finally:
        release.set()
    peer.finish()
    assert counts["answers"] == peer_commands

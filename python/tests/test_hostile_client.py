"""The asyncio client against hostile servers: one that accepts and never reads, one that
reads and never answers (so name lookups go unanswered), one that floods commands and
never reads their answers. Whatever the server does, every call ends by its own deadline
(plus a scaled margin for a loaded machine), the client does not grow, and a later call
gets a connection of its own."""

from __future__ import annotations

import asyncio
import socket
import threading
import time

import pytest
from conftest import scaled, until

import zor
from zor import codes, wire

# What the client may overrun a call's deadline by on a loaded machine.
MARGIN = scaled(1.0)
# A flood stops here at the latest on each connection, so that a client without a bound
# costs a run this much and no more.
FLOOD_CAP = 32 << 20


class HostilePeer:
    """A listener that runs behaviour(peer, conn) on a thread of its own for every
    connection it accepts, until close(); on a unix socket, or with tcp on 127.0.0.1 with
    the smallest backlog. once: only the first connection is accepted, and its behaviour
    runs on the accepting thread."""

    def __init__(self, path: str, behaviour, tcp=False, once=False):
        self.behaviour = behaviour
        self.once = once
        if tcp:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.bind(("127.0.0.1", 0))
            self.listener.listen(0)
            self.address = "tcp:127.0.0.1:%d" % self.listener.getsockname()[1]
        else:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(path)
            self.listener.listen(16)
            self.address = "unix:" + path
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.connections = []
        self.messages = []  # (Header, body) of the commands a reading peer took
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append(conn)
            if self.once:
                self.behaviour(self, conn)
                return
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self.threads.append(t)
            t.start()

    def _serve(self, conn):
        try:
            self.behaviour(self, conn)
        except OSError:
            pass  # the client went

    def close(self):
        self.stop.set()
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        with self.lock:
            for conn in self.connections:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for t in self.threads:
            t.join(scaled(10))
        for conn in self.connections:
            conn.close()


def never_reads(peer, conn):
    peer.stop.wait()


def reads_and_never_answers(peer, conn):
    reader = wire.FrameReader()
    while not peer.stop.is_set():
        data = conn.recv(65536)
        if not data:
            return
        frames = reader.feed(data)
        with peer.lock:
            peer.messages.extend(frames)


def closes_and_takes_no_more(peer, conn):
    # Closes the first connection at its first command and accepts no more: once one
    # connection that nobody takes fills the backlog, the kernel drops further attempts,
    # which then hang.
    conn.settimeout(scaled(10))
    conn.recv(1)
    conn.close()
    filler = socket.create_connection(peer.listener.getsockname(), timeout=scaled(10))
    with peer.lock:
        peer.connections.append(filler)


def closes_at_once(peer, conn):
    conn.close()


async def calls_to_a_peer_that_closes_at_once(peer):
    # However soon the close comes, the client knows it has no connection: a call fails
    # with ZorConnectionError and does not wait out its deadline on a closed one.
    for _ in range(20):
        try:
            c = await zor.AsyncClient.connect(peer.address, timeout=5)
        except zor.ZorConnectionError:
            continue
        _, error = await timed(c.call_ids(2, 1, "x", timeout=5))
        assert isinstance(error, zor.ZorConnectionError), error
        await c.close()


def floods_commands(peer, conn):
    chunk = b"".join(wire.command(i + 1, 1, 1) for i in range(2700))
    view = memoryview(chunk)
    conn.settimeout(scaled(10))
    at = pushed = 0
    while pushed < FLOOD_CAP and not peer.stop.is_set():
        n = conn.send(view[at:])
        pushed += n
        at = (at + n) % len(chunk)
    peer.stop.wait()


async def timed(coro):
    """(seconds the call took, what it raised or None)."""
    t0 = time.monotonic()
    try:
        await coro
    except zor.ZorError as e:
        return time.monotonic() - t0, e
    return time.monotonic() - t0, None


async def big_calls_to_a_peer_that_never_reads(peer):
    # More than the socket takes, so that one command is left partly written when its
    # call's deadline passes: the connection cannot carry another message after it.
    calls, limit = 40, 0.5
    c = await zor.AsyncClient.connect(peer.address, timeout=5)
    texts = ["%d:%s" % (i, "x" * (60000 + i)) for i in range(calls)]
    tasks = [asyncio.ensure_future(timed(c.call_ids(2, 1, t, timeout=limit))) for t in texts]
    done, pending = await asyncio.wait(tasks, timeout=limit + MARGIN)
    assert not pending, "%d of %d calls still waiting past their deadline" % (len(pending),
                                                                                calls)
    results = [t.result() for t in tasks]
    for took, error in results:
        assert took <= limit + MARGIN
        assert isinstance(error, (zor.ZorTimeout, zor.ZorConnectionError)), error
    assert any(isinstance(e, zor.ZorTimeout) and "partly written" in e.reason
               for _, e in results), [e.reason for _, e in results]
    assert all("took no data" in e.reason for _, e in results
               if not isinstance(e, zor.ZorTimeout))
    assert not c.connected
    # The next call does not wait behind the stuck output: it gets a connection of its own.
    took, error = await timed(c.call_ids(2, 1, "later", timeout=limit))
    assert isinstance(error, zor.ZorTimeout) and took <= limit + MARGIN
    assert await until(lambda: len(peer.connections) == 2, 10), len(peer.connections)
    await c.close()


async def close_with_commands_unwritten(peer):
    # Commands without a deadline queued to a peer that never reads, then close: the
    # socket and the output go within the client's timeout, not when the peer reads.
    timeout = 0.5
    c = await zor.AsyncClient.connect(peer.address, timeout=timeout)
    futures = [c.submit(2, 1, "x" * 60000) for _ in range(40)]
    await asyncio.sleep(0)  # one turn: the batch is written, and the socket is full
    sock = c._transport.get_extra_info("socket")
    assert c._transport.get_write_buffer_size() > 0
    await c.close()
    for f in futures:
        with pytest.raises(zor.ZorConnectionError):
            await f
    assert await until(lambda: sock.fileno() == -1, timeout + MARGIN), \
        "the socket is still open past the client's timeout"


async def lookups_beside_one_that_goes_unanswered(peer):
    c = await zor.AsyncClient.connect(peer.address, timeout=5)
    stuck = asyncio.ensure_future(c.call("slow.one", timeout=60))
    assert await until(lambda: len(peer.messages) == 1, 10), "the first lookup never went out"
    # Another name, and the same one, each with a short deadline of its own.
    short = 0.3
    other, same = await asyncio.wait_for(asyncio.gather(
        timed(c.call("other.two", timeout=short)), timed(c.call("slow.one", timeout=short))),
        short + MARGIN)
    for took, error in (other, same):
        assert isinstance(error, zor.ZorTimeout), error
        assert took <= short + MARGIN
    stuck.cancel()
    # A lookup that ran out of its caller's time is asked again by a call with time left,
    # which waits until its own deadline and not the first one's.
    with peer.lock:
        peer.messages.clear()
    first = asyncio.ensure_future(timed(c.call("third.x", timeout=0.1)))
    second = asyncio.ensure_future(timed(c.call("third.x", timeout=0.6)))
    (took1, e1), (took2, e2) = await asyncio.wait_for(asyncio.gather(first, second),
                                                      0.6 + MARGIN)
    assert isinstance(e1, zor.ZorTimeout) and isinstance(e2, zor.ZorTimeout)
    # Not at the first one's deadline: at its own (less the timer's grain).
    assert 0.55 <= took2 <= 0.6 + MARGIN
    names = [body for hdr, body in peer.messages]
    assert names == [b'name="third";\0'] * 2, names
    assert c.connected
    await c.close()


async def calls_that_must_connect_again(peer):
    # The client's own timeout is long; each call's is short, and covers its wait for the
    # connection that the calls share.
    c = await zor.AsyncClient.connect(peer.address, timeout=60)
    with pytest.raises(zor.ZorConnectionError):
        await c.call_ids(2, 1, "first", timeout=10)
    assert await until(lambda: len(peer.connections) == 2, 10), "the backlog is not full"
    short = 0.3
    results = await asyncio.wait_for(asyncio.gather(
        *(timed(c.call_ids(2, 1, "x%d" % i, timeout=short)) for i in range(5))),
        short + MARGIN)
    for took, error in results:
        assert isinstance(error, zor.ZorTimeout), error
        assert took <= short + MARGIN
    assert "waiting for a connection" in results[0][1].reason
    await c.close()


def rss_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/self/status" % field)


async def calls_while_flooded(peer):
    # Each connection is flooded until the client gives it up; the client's peak memory
    # over several such connections stays near where it began.
    rounds = 4

    async def one_round():
        c = await zor.AsyncClient.connect(peer.address, timeout=5)
        with pytest.raises(zor.ZorConnectionError) as e:
            await c.call_ids(2, 1, "first", timeout=5)
        assert e.value.code == codes.ERR_NO_BUFFER
        assert not c.connected
        await c.close()

    await one_round()  # the allocator's first growth is not the client's
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak from here on
    except OSError:
        pytest.skip("the peak RSS cannot be reset here (/proc/self/clear_refs)")
    base = rss_kib("VmRSS")
    for _ in range(rounds):
        await one_round()
    grown = rss_kib("VmHWM") - base
    assert grown < 16 << 10, "the client's peak RSS grew by %d KiB under the flood" % grown
    assert await until(lambda: len(peer.connections) == rounds + 1, 10)


# (what the server does, its behaviour, the client's scenario, how the server listens)
CASES = [
    ("accepts and never reads", never_reads, big_calls_to_a_peer_that_never_reads, {}),
    ("never reads, and the client closes", never_reads, close_with_commands_unwritten, {}),
    ("silent for name lookups", reads_and_never_answers, lookups_beside_one_that_goes_unanswered,
     {}),
    ("floods commands and never reads", floods_commands, calls_while_flooded, {}),
    ("closes each connection at once", closes_at_once, calls_to_a_peer_that_closes_at_once, {}),
    ("closes and takes no new connection", closes_and_takes_no_more,
     calls_that_must_connect_again, {"tcp": True, "once": True}),
]


@pytest.mark.parametrize("behaviour, scenario, listen", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_hostile_server(tmp_dir, behaviour, scenario, listen):
    peer = HostilePeer(str(tmp_dir / "hostile.sock"), behaviour, **listen)
    try:
        asyncio.run(asyncio.wait_for(scenario(peer), scaled(60)))
    finally:
        peer.close()

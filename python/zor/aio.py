"""The asyncio client: many calls in flight on one connection, matched by serial.

Commands are written in batches: every frame queued in one turn of the event loop goes
out in one write. A call that times out or is cancelled forgets its serial, so its late
reply is dropped and the connection stays usable. Commands the peer sends are answered
with ERR_NO_DISPATCHER; a peer that goes on sending commands while more than
ANSWER_LIMIT bytes of their answers wait unread breaks the connection (ZorConnectionError
ERR_NO_BUFFER, "... does not read its answers"), so that it cannot grow the client's
memory without end. A protocol fault or a lost connection fails every call in flight;
the next call connects again.

A call's time limit covers its whole life: the wait for a connection, for a name lookup
(its own or another call's of the same name), for room to write and for the reply. A
call whose limit passes while its command is partly written has met a peer that took
no data for that long, and the connection cannot carry another message before the rest
of that one: the client closes it, the call raises ZorTimeout, every other call in
flight ZorConnectionError ("... took no data within the time limit ..."), and the next
call connects again. A command still wholly unwritten when its call gives up is sent in
its turn, and its reply dropped, as a late reply is.
"""

from __future__ import annotations

import asyncio
import collections
import ssl
import time

from . import _calls, codes, meta, wire
from . import tls as _tls
from ._calls import Reply, split_name
from .address import Address, Failover, connect_inet, peer_text, resolve, targets
from .errors import ZorConnectionError, ZorError, ZorProtocolError, ZorTimeout
from .reconnect import Backoff, Reconnect, moved_ids_error

# Queued output beyond this is written at once rather than at the end of the loop's turn.
_FLUSH_AT = 256 * 1024
#: Bytes of answers to the peer's commands that may wait unread by the peer, as in the C++
#: client. The client's own commands do not count: the caller bounds those.
ANSWER_LIMIT = 1024 * 1024


class _AnswerSpans:
    """Which bytes of the output answer the peer's commands, as [begin, end) spans of the
    connection's byte count (every byte queued since it connected)."""

    __slots__ = ("_spans", "_bytes")

    def __init__(self):
        self._spans = collections.deque()
        self._bytes = 0

    def add(self, at: int, n: int):
        spans = self._spans
        if spans and spans[-1][1] == at:
            spans[-1][1] += n
        else:
            spans.append([at, at + n])
        self._bytes += n

    def unwritten(self, written: int) -> int:
        """The answer bytes at or past byte count written; those before it are forgotten."""
        spans = self._spans
        while spans and spans[0][1] <= written:
            begin, end = spans.popleft()
            self._bytes -= end - begin
        if spans and spans[0][0] < written:
            self._bytes -= written - spans[0][0]
            spans[0][0] = written
        return self._bytes

    def clear(self):
        self._spans.clear()
        self._bytes = 0


class _Protocol(asyncio.Protocol):
    def __init__(self, client: "AsyncClient"):
        self._client = client
        self._reader = wire.FrameReader()
        self.lost = None  # why the connection ended, once it has
        self.ended = asyncio.Event()

    def connection_made(self, transport):
        self._client._transport = transport
        self._client._protocol = self

    def data_received(self, data):
        client = self._client
        if client._protocol is not self:
            return  # a connection given up on
        frames = self._reader.feed(data)
        pending = client._pending
        for hdr, body in frames:
            flag = hdr.flag
            if not flag & 3 or (body and body[-1] != 0):
                why = "the text is not terminated by a NUL" if flag & 3 else \
                    "a message that is neither reply nor command (flag 0x%02x)" % flag
                client._broken(ZorProtocolError("protocol error from %s: %s"
                                                % (client.address, why)))
                return
            if flag & wire.FLAG_REPLY:
                fut = pending.pop(hdr.reply, None)
                if fut is not None and not fut.done():
                    fut.set_result(Reply(hdr.hret, wire.decode_text(body), hdr.ifid, hdr.method))
                continue
            # Reading goes on while writes are paused, as zor::client's does: a peer that
            # pauses its reading in turn while its output waits (both servers do), or that
            # sends a burst of commands before it reads, would otherwise never be read
            # again. The bound on unread answers is what stops a peer that never reads.
            if client._unwritten_answers() >= ANSWER_LIMIT:
                client._flush()
                if client._unwritten_answers() >= ANSWER_LIMIT:
                    client._broken(ZorConnectionError(
                        "%s does not read its answers: more than %d bytes of answers to its "
                        "commands unread" % (client.address, ANSWER_LIMIT), codes.ERR_NO_BUFFER),
                        abort=True)
                    return
            client._queue(wire.reply(hdr, codes.ERR_NO_DISPATCHER), answer=True)
        if self._reader.error is not None:
            client._broken(ZorProtocolError("protocol error from %s: %s"
                                            % (client.address, self._reader.error)))

    def connection_lost(self, exc):
        why = "%s closed the connection" % self._client.address
        if exc is not None:
            shown = _tls.failure_text(exc, self._client.address) if isinstance(
                exc, ssl.SSLError) else exc
            why = "connection to %s failed: %s" % (self._client.address, shown)
        self.lost = ZorConnectionError(why)
        self.ended.set()
        if self._client._protocol is not self:
            return  # a connection given up on, perhaps replaced by a new one already
        self._client._broken(self.lost)

    def pause_writing(self):
        if self._client._protocol is self:
            self._client._writable.clear()

    def resume_writing(self):
        if self._client._protocol is self:
            self._client._writable.set()


class AsyncClient:
    """An asyncio connection to a zor process: `c = await AsyncClient.connect(address)`.

    The calls mirror zor.Client's as coroutines: call() raises ZorError for error replies,
    call_ids() returns them; both raise ZorTimeout, ZorConnectionError and
    ZorProtocolError. Any number of calls may run at once. Use it from the event loop
    that connected it.
    """

    def __init__(self, address: Address, timeout: float | None = 5.0,
                 tls: _tls.TLSSettings | None = None, reconnect: Reconnect | None = None):
        self.address = address
        self.timeout = timeout
        self.tls = tls
        self.reconnect = reconnect
        self._last_attempt = None  # why the last attempt to connect again failed
        self._transport = None
        self._target = None  # the tcp: or tls: address reached, for srv: its target
        self._protocol = None
        self._pending = {}
        self._serial = 0
        self._out = []
        self._out_bytes = 0
        self._queued = 0  # bytes queued on this connection, written or not
        self._answers = _AnswerSpans()
        self._flush_scheduled = False
        self._names = _calls.NameCache()
        self._lookups = {}  # (iface, method) -> the task looking it up
        self._connecting = None  # the task connecting again, which every call waits for
        self._writable = asyncio.Event()
        self._writable.set()
        self._closed = False
        self._error = None

    @classmethod
    async def connect(cls, address: str | Address | None = None,
                      timeout: float | None = 5.0, *,
                      tls: _tls.TLSSettings | None = None,
                      reconnect: Reconnect | None = None) -> "AsyncClient":
        """tls: for tls: addresses, as zor.Client takes it (zor.tls.TLSSettings or an
        ssl.SSLContext; empty fields from ZOR_TLS_CA, ZOR_TLS_CERT, ZOR_TLS_KEY).

        reconnect: follow the host after the connection breaks (zor.reconnect): calls
        made while it is down wait for it up to their own time limit, the calls in flight
        when it broke fail and are never sent again, names are looked up anew, and a
        call_ids() made while it was down is refused after the reconnect unless the
        settings allow it."""
        client = cls(resolve(address), timeout, tls, reconnect)
        await client._connect()
        return client

    async def _connect(self):
        loop = asyncio.get_running_loop()
        addr = self.address
        try:
            if addr.kind == "unix":
                transport, protocol = await asyncio.wait_for(
                    loop.create_unix_connection(lambda: _Protocol(self), addr.path),
                    self.timeout)
                target = addr
            else:
                # Names, IPv6 and SRV records as the blocking client takes them (the
                # lookups block: on a thread of the executor).
                transport, protocol, target = await asyncio.wait_for(
                    self._connect_inet(loop, addr), self.timeout)
        except asyncio.TimeoutError:
            raise ZorTimeout("no connection to %s within the time limit" % addr) from None
        except OSError as e:
            hint = " (is zorhost running?)" if isinstance(
                e, (FileNotFoundError, ConnectionRefusedError)) else ""
            raise ZorConnectionError("cannot connect to %s: %s%s"
                                     % (addr, e.strerror or e, hint)) from None
        if transport.is_closing():
            # The peer closed it before this went on: taking it would leave the client
            # connected to nothing. A server that turned this client's certificate away
            # did so just after the handshake, and why comes with connection_lost, at
            # most a turn of the loop later.
            try:
                await asyncio.wait_for(protocol.ended.wait(), self.timeout)
            except asyncio.TimeoutError:
                pass
            raise protocol.lost or ZorConnectionError(
                "%s closed the connection as it was made" % addr)
        self._transport = transport
        self._target = target
        self._error = None
        self._queued = 0
        self._answers.clear()
        self._names.clear()

    async def _connect_inet(self, loop, addr):
        """(transport, protocol, target): the connection to addr and the tcp: or tls:
        address it reached, an SRV target's handshake that fails moving on to the next
        target as one that cannot be reached does (as in zor.address.connect_inet)."""
        # Files that do not load are told before anything is sent.
        context = _tls.client_context(self.tls) if addr.secure else None
        deadline = None if self.timeout is None else time.monotonic() + self.timeout
        if context is None:
            sock, target = await loop.run_in_executor(None, connect_inet, addr, deadline)
            try:
                transport, protocol = await loop.create_connection(lambda: _Protocol(self),
                                                                   sock=sock)
            except BaseException:
                sock.close()
                raise
            return transport, protocol, target
        tried = Failover(addr)
        for target in await loop.run_in_executor(None, targets, addr, deadline):
            try:
                transport, protocol = await self._connect_tls(loop, target, context, deadline)
                return transport, protocol, target
            except ZorTimeout:
                raise
            except ZorConnectionError as e:
                if addr.kind != "srv+tls":
                    raise
                tried.failed(target, e)
        raise tried.error()

    async def _connect_tls(self, loop, target, context, deadline):
        sock, _ = await loop.run_in_executor(None, connect_inet, target, deadline)
        try:
            # The server's certificate must name the host as the target gives it (the
            # name, an SRV target's its record's, or the IP address); the handshake
            # counts against the connect's time limit.
            return await loop.create_connection(lambda: _Protocol(self), sock=sock,
                                                ssl=context, server_hostname=target.ip)
        except (ssl.SSLError, ssl.CertificateError, ConnectionResetError) as e:
            sock.close()
            raise _tls.handshake_error(e, target) from None
        except BaseException:
            sock.close()
            raise

    @property
    def peer(self) -> str:
        """The address connected to, as zor.Client.peer gives it ("" when not
        connected)."""
        return peer_text(self.address, self._target) if self.connected else ""

    @property
    def connected(self) -> bool:
        return self._transport is not None and self._error is None

    @property
    def data_path(self) -> str:
        """Always "socket": a "shm:PATH" address is served on the local socket at PATH."""
        return "socket"

    async def close(self) -> None:
        """Closes the connection; every call in flight fails with ZorConnectionError. What
        is queued still goes out, for as long as the client's timeout; a peer that does
        not take it by then keeps neither the socket nor the output."""
        self._closed = True
        if self._connecting is not None:
            self._connecting.cancel()
        transport = self._transport
        if transport is not None:
            self._flush()
            transport.close()
            if self.timeout is not None and transport.get_write_buffer_size():
                asyncio.get_running_loop().call_later(self.timeout, transport.abort)
        self._broken(ZorConnectionError("the client was closed"))

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.close()

    # Calls

    def submit(self, ifid: int, method: int, text: str | bytes | None = None) -> asyncio.Future:
        """Queues a command and returns the future of its reply, without a time limit: for
        pipelines that bound their own wait. The future fails with ZorConnectionError or
        ZorProtocolError when the connection breaks first. Cancelling it forgets the
        command's serial."""
        return self._submit(ifid, method, wire.encode_text(text))

    async def call_ids(self, ifid: int, method: int, text: str | bytes | None = None, *,
                       timeout: float | None = ...) -> Reply:
        """Sends a command by ids and returns its reply, error replies included."""
        limit = self._limit(timeout)
        if self._following():
            loop = asyncio.get_running_loop()
            start = loop.time()
            await self._reconnect(limit)
            if limit is not None:
                limit = max(0.0, limit - (loop.time() - start))
            if ifid != meta.IFID and not self.reconnect.raw_ids_across:
                raise ZorConnectionError(moved_ids_error(ifid, method, self.address))
        return await self._exchange(ifid, method, wire.encode_text(text), limit)

    async def call(self, name: str, text: str | bytes | None = None, *,
                   timeout: float | None = ...) -> str:
        """Calls "iface.method" and returns the answer text; ZorError for an error reply.
        The ids are looked up with findi and findm once per connection."""
        iface, method = split_name(name)
        body = wire.encode_text(text)
        limit = self._limit(timeout)
        loop = asyncio.get_running_loop()
        deadline = None if limit is None else loop.time() + limit
        if self._following():
            await self._reconnect(limit)  # the ids are learnt again on the new connection
        ids = self._names.lookup(iface, method)
        if ids is None:
            ids = await self._resolve(iface, method, deadline)
        r = await self._exchange(ids[0], ids[1], body, self._left(deadline))
        if r.hret in (codes.ERR_NOT_FOUND, codes.ERR_NO_INTERFACE):
            # Look again; call again only when the interface moved, so that one call never
            # runs the same method twice.
            self._names.forget(iface)
            again = await self._resolve(iface, method, deadline)
            if again != ids:
                r = await self._exchange(again[0], again[1], body, self._left(deadline))
        return r.check()

    async def exec(self, name: str, text: str | bytes | None = None, *,
                   timeout: float | None = ...) -> Reply:
        """Calls "iface.method" through meta "exec", returning the reply."""
        return await self._exchange(meta.IFID, meta.EXEC, _calls.exec_body(name, text),
                                    self._limit(timeout))

    async def interfaces(self, *, timeout: float | None = ...) -> list:
        return await self._drive(_calls.describe_all(), self._deadline(timeout))

    async def introspect(self, name: str, *, timeout: float | None = ...) -> meta.InterfaceInfo:
        return await self._drive(_calls.describe_one(name), self._deadline(timeout))

    # Inside

    def _limit(self, timeout):
        return self.timeout if timeout is ... else timeout

    def _deadline(self, timeout):
        limit = self._limit(timeout)
        return None if limit is None else asyncio.get_running_loop().time() + limit

    def _left(self, deadline):
        if deadline is None:
            return None
        return max(0.0, deadline - asyncio.get_running_loop().time())

    async def _resolve(self, iface, method, deadline):
        # One lookup per name at a time, so that many calls of a new name ask the peer
        # once; each waits for it only until its own deadline, and a lookup that ran out of
        # another call's time is started again by a call that has time left.
        key = (iface, method)
        while True:
            ids = self._names.lookup(iface, method)
            if ids is not None:
                return ids
            task = self._lookups.get(key)
            if task is None:
                task = asyncio.ensure_future(
                    self._drive(_calls.resolve(self._names, iface, method), deadline))
                self._lookups[key] = task
                task.add_done_callback(lambda t: self._lookup_done(key, t))
            await self._wait_for(task, deadline, "the lookup of %s.%s" % key)
            error = task.exception()
            if error is None:
                return task.result()
            if not isinstance(error, ZorTimeout) or self._left(deadline) == 0.0:
                raise error
            if self._lookups.get(key) is task:
                del self._lookups[key]  # not yet forgotten by _lookup_done: ask again now

    def _lookup_done(self, key, task):
        if self._lookups.get(key) is task:
            del self._lookups[key]
        if not task.cancelled():
            task.exception()  # its waiters raise it; none may be left to

    async def _wait_for(self, task, deadline, what):
        """Waits for task (which goes on for others) until deadline; ZorTimeout after."""
        if not task.done():
            await asyncio.wait((task,), timeout=self._left(deadline))
            if not task.done():
                raise ZorTimeout("no reply from %s within the time limit (waiting for %s)"
                                 % (self.address, what))

    def _following(self) -> bool:
        """The connection broke and the settings say to make it again."""
        return self.reconnect is not None and not self._closed and (
            self._transport is None or self._error is not None)

    async def _follow(self):
        """Connects again and again, spaced by the backoff, until it succeeds or the client
        is closed; the calls waiting for it bound their own waits."""
        waits = Backoff(self.reconnect)
        while True:
            try:
                await asyncio.wait_for(self._connect(), self.reconnect.attempt_timeout)
                self._last_attempt = None
                return
            except asyncio.TimeoutError:
                self._last_attempt = "no connection within %.3f s" % (
                    self.reconnect.attempt_timeout)
            except ZorError as e:
                self._last_attempt = str(e)
            await asyncio.sleep(waits.next_delay())

    async def _reconnect(self, limit):
        # Calls that find the connection gone share one attempt to connect again (or, when
        # following the host, one run of attempts).
        task = self._connecting
        if task is None:
            job = self._follow() if self.reconnect is not None else self._connect()
            task = self._connecting = asyncio.ensure_future(job)
            task.add_done_callback(self._reconnected)
        loop = asyncio.get_running_loop()
        try:
            await self._wait_for(task, None if limit is None else loop.time() + limit,
                                 "a connection")
        except ZorTimeout:
            if self.reconnect is None or self._last_attempt is None:
                raise
            raise ZorTimeout("no connection to %s within the time limit, last attempt: %s"
                             % (self.address, self._last_attempt)) from None
        task.result()

    def _reconnected(self, task):
        if self._connecting is task:
            self._connecting = None
        if not task.cancelled() and task.exception() is None and self._closed:
            self._broken(ZorConnectionError("the client was closed"))  # closed meanwhile

    async def _drive(self, gen, deadline):
        try:
            request = next(gen)
            while True:
                ifid, method, text = request
                reply = await self._exchange(ifid, method, wire.encode_text(text),
                                             self._left(deadline))
                request = gen.send(reply)
        except StopIteration as stop:
            return stop.value

    async def _exchange(self, ifid, method, body, limit) -> Reply:
        loop = asyncio.get_running_loop()
        if self._transport is None or self._error is not None:
            if self._closed:
                raise ZorConnectionError("the client was closed")
            start = loop.time()
            await self._reconnect(limit)
            if limit is not None:
                limit = max(0.0, limit - (loop.time() - start))
        if limit is not None and limit <= 0.0:
            # Nothing is sent for a call that has no time left (after a lookup, say).
            raise ZorTimeout("no reply from %s within the time limit" % self.address)
        fut = self._submit(ifid, method, body)
        serial = self._serial
        handle = None
        if limit is not None:
            # Where the command lies in the connection's bytes, for _expire to tell a
            # command partly written.
            end = self._queued
            handle = loop.call_later(limit, self._expire, fut, end - wire.HDR_SIZE - len(body),
                                     end)
        try:
            if not self._writable.is_set():
                # Until the peer takes more of the output; but not past the call's own end,
                # since a peer that stops reading may never take it.
                room = asyncio.ensure_future(self._writable.wait())
                try:
                    await asyncio.wait((room, fut), return_when=asyncio.FIRST_COMPLETED)
                except asyncio.CancelledError:
                    fut.cancel()
                    raise
                finally:
                    room.cancel()
            return await fut
        finally:
            if handle is not None:
                handle.cancel()
            self._pending.pop(serial, None)

    def _submit(self, ifid, method, body) -> asyncio.Future:
        if not 0 <= ifid <= 0xFFFF or not 0 <= method <= 0xFFFF:
            raise ValueError("ifid and method are 0 to 65535")
        if self._error is not None or self._transport is None:
            raise self._error or ZorConnectionError("not connected")
        serial = self._serial = self._serial + 1 if self._serial < 0xFFFFFFFF else 1
        fut = asyncio.get_running_loop().create_future()
        self._pending[serial] = fut
        self._queue(wire.command(serial, ifid, method, body=body))
        return fut

    def _queue(self, frame: bytes, answer: bool = False):
        if answer:
            self._answers.add(self._queued, len(frame))
        self._queued += len(frame)
        self._out.append(frame)
        self._out_bytes += len(frame)
        if self._out_bytes >= _FLUSH_AT:
            self._flush()
        elif not self._flush_scheduled:
            self._flush_scheduled = True
            asyncio.get_running_loop().call_soon(self._flush)

    def _flush(self):
        self._flush_scheduled = False
        if not self._out:
            return
        data = b"".join(self._out)
        self._out.clear()
        self._out_bytes = 0
        if self._transport is not None and self._error is None:
            self._transport.write(data)

    def _expire(self, fut, begin, end):
        if fut.done():
            return
        transport = self._transport
        if transport is not None and self._error is None:
            written = self._queued - self._out_bytes - transport.get_write_buffer_size()
            if begin < written < end:
                why = ("%s took no data within the time limit: a command is partly written, "
                       "so the connection was closed" % self.address)
                fut.set_exception(ZorTimeout(why))
                self._broken(ZorConnectionError(why), abort=True)
                return
        fut.set_exception(ZorTimeout("no reply from %s within the time limit" % self.address))

    def _unwritten_answers(self) -> int:
        unwritten = self._out_bytes
        if self._transport is not None:
            unwritten += self._transport.get_write_buffer_size()
        return self._answers.unwritten(self._queued - unwritten)

    def _broken(self, error: ZorError, abort: bool = False):
        """abort: drop what is queued rather than write it first (a peer that does not
        read would keep the connection, and the output, for ever)."""
        if self._error is None:
            self._error = error
        if self.reconnect is not None and not self._closed and self._pending:
            # Following the peer: the calls that met the break are not sent again, since
            # the peer may have run them.
            error.reason += "; not sent again"
            error.args = (codes.describe(error.code) + " (" + error.reason + ")",)
        transport, self._transport = self._transport, None
        self._protocol = None
        if transport is not None:
            if abort or isinstance(error, ZorProtocolError):
                transport.abort()
            else:
                transport.close()
        pending, self._pending = self._pending, {}
        for fut in pending.values():
            if not fut.done():
                fut.set_exception(error)
        self._out.clear()
        self._out_bytes = 0
        self._writable.set()


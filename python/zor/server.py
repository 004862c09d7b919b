"""Serving interfaces from Python (asyncio).

A Server holds interfaces in slots 2 to 127 and answers the built-in meta interface in
slot 1 the way the library's own meta interface answers (same texts, same result codes),
so zorctl and every client of the family work against it as against zorhost.

A method is a callable taking the command's text (str) and returning, or for a
coroutine function resolving to, one of:
  str or bytes   the answer text (hret 0)
  None           an answer without text (hret 0)
  Reply          an answer with its own hret and text
  NO_REPLY       nothing is sent (like meta.remind)
A method that raises has failed without answering, and is answered as the library's
dispatcher answers such a method: ZorError with its code (a reason goes along as the text
reason="...";), ValueError with ERR_BAD_PARAM, anything else (logged) with ERR_FAILED and
the exception's type and message as reason="..."; for a peer that peer_sees_detail admits
(no text for any other peer); through meta exec on exec's own ids (1 and 8). SystemExit (a
library calling sys.exit()) and a CancelledError the method raises itself are answered as
such a failure too and the server serves on; KeyboardInterrupt still stops it. Plain
functions run on the event loop: keep them short, or make them coroutines.

A peer on the network may be hostile: the server's limits (Server's keyword settings)
bound what each connection may hold and for how long, as the library's server does.
"""

from __future__ import annotations

import asyncio
import collections
import inspect
import logging
import os
import resource
import select
import signal
import socket
import stat
import sys
import time
from dataclasses import dataclass, field
from typing import Callable

from . import codes, meta, text as ptext, wire
from . import tls as _tls
from ._tls_server import HandshakeWarnings, ServerTLSLayer
from ._calls import Reply
from .address import Address, resolve
from .errors import AddressError, ZorError

log = logging.getLogger("zor.server")

#: what a method returns to answer nothing
NO_REPLY = object()

#: the most characters a formatted answer may hold, as the library's channel formats them
FORMAT_MAX = 1023
MAX_SLOT = 127
# The place beside the slots for the interface of the program that hosts the others (as
# zorhost serves its own there), so that it leaves every slot to the served interfaces.
HOST_IFID = 0xFFFE
#: the most bytes one answer can put into a connection's output: a header and the longest
#: text a message carries, with its NUL
ANSWER_MAX = wire.HDR_SIZE + wire.MAX_TEXT + 1


def default_max_connections() -> int:
    """The connections a Server admits by default, as the library's server counts them:
    most of the process's descriptor limit (RLIMIT_NOFILE now), with an eighth and 32 more
    left for listeners, files and whatever else the program opens."""
    try:
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    except (OSError, ValueError):
        soft = 1024
    limit = 1 << 20 if soft == resource.RLIM_INFINITY else soft
    keep = limit // 8 + 32
    return limit - keep if limit > keep + 16 else 16


@dataclass
class Method:
    id: int
    name: str
    fn: Callable
    desc: str = ""

    def __post_init__(self):
        if not 1 <= self.id <= 0xFFFF:
            raise ValueError("method ids are 1 to 65535, not %r" % (self.id,))
        if not ptext.is_name(self.name) or len(self.name) > ptext.NAME_MAX:
            raise ValueError("not a method name (at most %d letters, digits, '_', '~'): %r"
                             % (ptext.NAME_MAX, self.name))


@dataclass
class Interface:
    """An interface: a name and its methods by id."""

    name: str
    methods: list = field(default_factory=list)

    def __post_init__(self):
        if not ptext.is_name(self.name) or len(self.name) > ptext.NAME_MAX:
            raise ValueError("not an interface name (at most %d letters, digits, '_', '~'): %r"
                             % (ptext.NAME_MAX, self.name))
        methods, self.methods = list(self.methods), []
        self._ids, self._names = {}, {}
        for m in methods:
            self.add(m)

    def add(self, m: Method) -> Method:
        for other in self.methods:
            if other.id == m.id or other.name == m.name:
                raise ValueError("interface %s has a method %d %s already"
                                 % (self.name, other.id, other.name))
        self.methods.append(m)
        self.methods.sort(key=lambda x: x.id)
        self._ids = {x.id: x for x in self.methods}
        self._names = {x.name: x for x in self.methods}
        return m

    def method(self, id: int, name: str | None = None, desc: str = ""):
        """A decorator: @iface.method(1, desc="text;text") def echo(text): ..."""
        def register(fn):
            self.add(Method(id, name or fn.__name__, fn, desc))
            return fn
        return register

    @property
    def mcount(self) -> int:
        """Method ids, the unused id 0 included."""
        return (self.methods[-1].id if self.methods else 0) + 1

    def by_id(self, id: int) -> Method | None:
        return self._ids.get(id)

    def by_name(self, name: str) -> Method | None:
        return self._names.get(name)


class _OwnError(ZorError):
    """An error a meta method answers itself, as the library's meta methods do: its reply
    carries the method's own ids also when it is called through exec."""


class _Meta:
    """The meta interface as a table of the same shape as the others."""

    name = "meta"

    def __init__(self, server: "Server"):
        self.server = server
        handlers = {
            meta.INUM: self.inum, meta.INAME: self.iname, meta.FINDI: self.findi,
            meta.MNUM: self.mnum, meta.MNAME: self.mname, meta.MDESC: self.mdesc,
            meta.FINDM: self.findm, meta.EXIT: self.exit, meta.REMIND: self.remind,
            meta.MSGS: self.msgs,
        }
        # exec is dispatched by the connection itself: its answer comes from the target.
        self.methods = [Method(i, n, handlers.get(i, _exec_marker), d) for i, n, d in meta.METHODS]
        self.mcount = len(meta.METHODS) + 1
        self._ids = {m.id: m for m in self.methods}
        self._names = {m.name: m for m in self.methods}

    by_id = Interface.by_id
    by_name = Interface.by_name

    def _slot(self, text, missing):
        values, stop = ptext.read_params(text, ints=("ifid",))
        if not ptext.well_formed(text, stop):
            raise _OwnError(codes.ERR_BAD_PARAM)
        handler = self.server._slots.get(values.get("ifid", -1))
        if handler is None:
            raise _OwnError(missing)
        return handler

    def inum(self, text):
        return "num=%d;" % len(self.server._slots)

    def iname(self, text):
        return _quoted_name(self._slot(text, codes.ERR_NOT_FOUND).name)

    def findi(self, text):
        values, stop = ptext.read_params(text, strs=("name",))
        if not ptext.well_formed(text, stop):
            raise _OwnError(codes.ERR_BAD_PARAM)
        ifid = self.server._find(values.get("name", ""))
        return "ifid=%d;" % (codes.ERR_NOT_FOUND if ifid is None else ifid)

    def mnum(self, text):
        return "num=%d;" % self._slot(text, codes.ERR_NO_INTERFACE).mcount

    def _method_text(self, text, what):
        values, stop = ptext.read_params(text, ints=("ifid", "funid"))
        if not ptext.well_formed(text, stop):
            raise _OwnError(codes.ERR_BAD_PARAM)
        handler = self.server._slots.get(values.get("ifid", -1))
        if handler is None:
            raise _OwnError(codes.ERR_NO_INTERFACE)
        m = handler.by_id(values.get("funid", -1))
        return _quoted_name("" if m is None else getattr(m, what))

    def mname(self, text):
        return self._method_text(text, "name")

    def mdesc(self, text):
        # The answer's key is "name", like that of "mname".
        return self._method_text(text, "desc")

    def findm(self, text):
        values, stop = ptext.read_params(text, ints=("ifid",), strs=("name",))
        if not ptext.well_formed(text, stop):
            raise _OwnError(codes.ERR_BAD_PARAM)
        handler = self.server._slots.get(values.get("ifid", -1))
        if handler is None:
            raise _OwnError(codes.ERR_NO_INTERFACE)
        m = handler.by_name(values.get("name", ""))
        return "funid=%d;" % (-1 if m is None else m.id)

    def exit(self, text):
        if not self.server.allow_exit:
            raise ZorError(codes.ERR_UNSUPPORTED)
        asyncio.get_running_loop().call_soon(self.server._exit_requested)
        return NO_REPLY

    def remind(self, text):
        return NO_REPLY

    def msgs(self, text):
        infos = []
        for ifid in sorted(self.server._slots):
            h = self.server._slots[ifid]
            infos.append(meta.InterfaceInfo(ifid, h.name, h.mcount, [
                meta.MethodInfo(m.id, m.name, m.desc) for m in h.methods]))
        xml = meta.description_xml(infos).encode("utf-8", "surrogateescape")
        if len(xml) > wire.MAX_TEXT:
            raise _OwnError(codes.ERR_FORMAT)
        # The description goes with aux 0, as the library sends it.
        return _Raw(xml, aux=0)


def _exec_marker(text):
    raise AssertionError("exec is dispatched by the connection")


@dataclass
class _Raw:
    data: bytes
    aux: int = 1


def _quoted_name(value: str) -> str:
    answer = "name=%s;" % ptext.quote(value)
    if len(answer.encode("utf-8", "surrogateescape")) > FORMAT_MAX:
        raise ZorError(codes.ERR_FORMAT)
    return answer


class _Failure:
    """What a method's task gives back for an exit it raised: as an answer, not an exit of
    the event loop (asyncio lets SystemExit out of a task's step, which ends the loop)."""

    __slots__ = ("error",)

    def __init__(self, error):
        self.error = error


async def _guarded(awaitable):
    try:
        return await awaitable
    except SystemExit as e:
        return _Failure(e)


class _Connection(asyncio.Protocol):
    def __init__(self, server: "Server"):
        self.server = server
        self.reader = wire.FrameReader()
        self.transport = None
        self.sock = None
        self.local = False
        self.admitted = False
        self.peer_key = None
        self.tasks = set()  # its async methods still running
        self.backlog = collections.deque()
        self.read_paused = False
        self.write_paused = False
        # The peer has sent its last message (its end of the stream, or a frame that cannot
        # be read on from): what came before is answered, the output drained, then closed.
        self.ended = False
        self.peer_ended_at = None  # when the end of the peer's stream (or a bad frame) was seen
        # The connection is going (closed, or the server closes): its methods' answers have
        # nowhere to go, and their cancellation is the server's, not theirs.
        self.gone = False
        self.partial_since = None  # when the message not yet whole started arriving
        self.last_io = time.monotonic()

    def connection_made(self, transport):
        refusal = self.server._refusal(transport)
        if refusal is not None:
            # Before anything of the peer is read: it is served nothing.
            log.warning("refused a connection: %s", refusal)
            transport.abort()
            return
        self.transport = transport
        self.server._admit(self, transport)

    def connection_lost(self, exc):
        self.transport = None
        self.gone = True
        self.server._forget(self)
        for task in list(self.tasks):
            task.cancel()

    def data_received(self, data):
        now = self.last_io = time.monotonic()
        reader = self.reader
        messages = reader.feed(data)
        if reader.pending():
            if messages or self.partial_since is None:
                self.partial_since = now
        else:
            self.partial_since = None
        self.backlog.extend(messages)
        self._drain_backlog()

    def eof_received(self):
        # Many request/response peers send their commands and shut their writing side:
        # they still read what they asked for.
        self._end()
        if self.tasks and self.local and self._peer_gone():
            self.transport.abort()
            return True
        self._drain_backlog()
        return True  # the writing side stays open until the answers are out

    def _end(self):
        if self.ended:
            return
        self.ended = True
        if self.peer_ended_at is None:
            self.peer_ended_at = time.monotonic()
        if not self.read_paused and self.transport is not None:
            self.read_paused = True
            self.transport.pause_reading()

    def _held(self) -> bool:
        # A peer that does not read its answers, or whose running methods may still add
        # more than its output may hold, is served no further until that changes: what it
        # sends waits in the backlog (at most one read's worth), and its socket is not read.
        if self.write_paused:
            return True
        running = len(self.tasks)
        if not running:
            # One at a time always: a caller is never stopped by what the others run.
            return False
        srv = self.server
        if srv._running >= srv.max_running_total:
            srv._waiting.add(self)
            return True
        if running >= srv.max_running:
            return True
        # Each running method may still answer the longest message there is.
        return (self.transport.get_write_buffer_size() + (running + 1) * ANSWER_MAX
                > srv.output_limit)

    def _drain_backlog(self):
        backlog = self.backlog
        while backlog and self.transport is not None and not self._held():
            hdr, body = backlog.popleft()
            self.on_message(hdr, body)
        if self.transport is None:
            return
        if self.reader.error is not None and not self.ended:
            # The stream cannot be read on from here; other connections go on. What was
            # received before the fault is still answered.
            log.info("closing a connection: %s", self.reader.error)
            self._end()
        if self.ended:
            if not backlog and not self.tasks:
                self.transport.close()  # after what is queued has gone out
            return
        self._update_reading()

    def pause_writing(self):
        self.write_paused = True
        self._update_reading()

    def resume_writing(self):
        self.write_paused = False
        self._drain_backlog()

    def _update_reading(self):
        if self.ended:
            return
        want_pause = self._held() or bool(self.backlog)
        if self.transport is None or want_pause == self.read_paused:
            return
        self.read_paused = want_pause
        if want_pause:
            self.transport.pause_reading()
        else:
            if self.partial_since is not None:
                # The time the server did not read is not the peer's.
                self.partial_since = time.monotonic()
            self.transport.resume_reading()

    def _poll(self, mask: int) -> bool:
        try:
            p = select.poll()
            p.register(self.sock.fileno(), select.POLLRDHUP)
            return any(ev & mask for _, ev in p.poll(0))
        except (OSError, ValueError, AttributeError):
            return False

    def _peer_gone(self) -> bool:
        """Whether a local peer has closed its socket (not only shut its writing side): then
        the kernel reports the hang-up at once, read or not."""
        return self._poll(select.POLLHUP | select.POLLERR)

    def _peer_ended(self) -> bool:
        """Whether the peer has ended its stream (or reset it), also behind what is not read
        yet. A TCP peer that closed and one that only shut its writing side look alike."""
        return self._poll(select.POLLRDHUP | select.POLLHUP | select.POLLERR)

    def check(self, now: float) -> None:
        """The server's tick: closes the connection past a deadline."""
        t = self.transport
        if t is None:
            return
        srv = self.server
        if self.tasks and self.local and (self.read_paused or self.ended) and self._peer_gone():
            t.abort()
            return
        if self.local and not srv.local_timeouts:
            return
        if self.tasks and srv.message_timeout:
            if self.peer_ended_at is None and self.read_paused and self._peer_ended():
                self.peer_ended_at = now  # seen while it is not read
            if self.peer_ended_at is not None and now - self.peer_ended_at >= srv.message_timeout:
                log.info("closing a connection: its peer ended it and %d answers are not ready"
                         " after %g s", len(self.tasks), srv.message_timeout)
                t.abort()
                return
        if self.ended:
            return
        if (srv.message_timeout and self.partial_since is not None and not self.read_paused
                and now - self.partial_since >= srv.message_timeout):
            log.info("closing a connection: a message that started arriving is not whole"
                     " after %g s", srv.message_timeout)
            t.abort()
            return
        if srv.idle_timeout and not self.tasks and now - self.last_io >= srv.idle_timeout:
            log.info("closing a connection: nothing sent or received for %g s",
                     srv.idle_timeout)
            t.abort()

    def send(self, data: bytes):
        if self.transport is not None and not self.transport.is_closing():
            self.last_io = time.monotonic()
            self.transport.write(data)

    def on_message(self, hdr: wire.Header, body: bytes):
        if hdr.flag & wire.FLAG_REPLY:
            return  # a reply is consumed, never answered
        if not hdr.flag & wire.FLAG_COMMAND:
            self.send(wire.reply(hdr, codes.ERR_BAD_FLAG))
            return
        # The serving side's text rule: the last byte ends the text, NUL or not.
        text = wire.decode_text(body[:-1]) if body else ""
        self.dispatch(hdr, text)

    def dispatch(self, hdr, text):
        slots = self.server._slots
        handler = slots.get(hdr.ifid)
        if handler is None:
            self.send(wire.reply(hdr, codes.ERR_NOT_FOUND))
            return
        m = handler.by_id(hdr.method)
        if m is None:
            self.send(wire.reply(hdr, codes.ERR_NO_ENTRY))
            return
        if m.fn is _exec_marker:
            self.exec(hdr, text)
            return
        self.run(m, hdr, text)

    def exec(self, cmd, text):
        slots = self.server._slots
        # A request may name exec itself, any number of times over; a loop, not recursion.
        while True:
            if_end = _name_end(text, 0)
            if if_end >= len(text) or text[if_end] != ".":
                self.send(wire.reply(cmd, codes.ERR_BAD_PARAM))
                return
            m_end = _name_end(text, if_end + 1)
            if m_end >= len(text) or text[m_end] != ":":
                self.send(wire.reply(cmd, codes.ERR_BAD_PARAM))
                return
            ifid = self.server._find(text[:if_end])
            if ifid is None:
                self.send(wire.reply(cmd, codes.ERR_NOT_FOUND))
                return
            handler = slots[ifid]
            m = handler.by_name(text[if_end + 1:m_end])
            if m is None:
                self.send(wire.reply(cmd, codes.ERR_NOT_FOUND))
                return
            # The target answers with its own ids and the serial of this command.
            target = cmd._replace(ifid=ifid, method=m.id)
            text = text[m_end + 1:]
            if m.fn is not _exec_marker:
                self.run(m, target, text, cmd)
                return
            cmd = target

    def run(self, m: Method, hdr, text, failed=None):
        """Runs m for the command hdr. failed: the header a failure is answered on (for a
        call through exec, exec's own, as the library's dispatcher answers a method that
        failed without answering)."""
        failed = hdr if failed is None else failed
        try:
            result = m.fn(text)
        except BaseException as e:  # noqa: B902 - every failure of a method is answered
            self.answer_error(m, hdr, failed, e)
            return
        if inspect.isawaitable(result):
            srv = self.server
            srv._running += 1
            task = asyncio.ensure_future(_guarded(result))
            self.tasks.add(task)
            task.add_done_callback(lambda t: self._finished(t, m, hdr, failed))
            return
        self.answer(m, hdr, result)

    def _finished(self, task, m, hdr, failed):
        srv = self.server
        self.tasks.discard(task)
        srv._running -= 1
        if not self.gone:
            if task.cancelled():
                # Not the server's cancellation (that one makes the connection gone): the
                # method raised it itself, say from an inner wait that was cancelled.
                self.answer_error(m, hdr, failed, asyncio.CancelledError())
            else:
                e = task.exception()
                if e is not None:
                    self.answer_error(m, hdr, failed, e)
                else:
                    result = task.result()
                    if isinstance(result, _Failure):
                        self.answer_error(m, hdr, failed, result.error)
                    else:
                        self.answer(m, hdr, result)
            self._drain_backlog()
        srv._wake()

    def answer(self, m, hdr, result):
        if result is NO_REPLY:
            return
        try:
            if isinstance(result, _Raw):
                self.send(wire.reply(hdr, 0, body=result.data + b"\0", aux=result.aux))
            elif isinstance(result, Reply):
                self.send(wire.reply(hdr, result.hret, result.text))
            elif result is None or isinstance(result, (str, bytes)):
                self.send(wire.reply(hdr, 0, result))
            else:
                raise TypeError("method %s answered a %s" % (m.name, type(result).__name__))
        except ValueError:
            # A text that no message can carry.
            self.send(wire.reply(hdr, codes.ERR_FORMAT))
        except TypeError as e:
            self.answer_error(m, hdr, hdr, e)

    def answer_error(self, m, hdr, failed, e):
        if isinstance(e, ZorError):
            reply_to = hdr if isinstance(e, _OwnError) else failed
            code = e.code if e.code < 0 else codes.ERR_FAILED
            reason = None
            if e.reason:
                # The reason goes as a parameter text, as the library's methods send it.
                reason = ptext.format_text(reason=e.reason.replace("\0", "")[:FORMAT_MAX - 12])
            self.send(wire.reply(reply_to, code, reason))
        elif isinstance(e, ValueError):
            self.send(wire.reply(failed, codes.ERR_BAD_PARAM))
        elif isinstance(e, (Exception, SystemExit, asyncio.CancelledError)):
            # SystemExit and a method's own cancellation end that method, not the server.
            log.error("method %s failed", m.name, exc_info=e)
            # The code alone says only "failed"; the exception says why. It may name paths
            # and data of this process, so only a peer the disclosure rule admits reads it.
            reason = None
            sock = self.transport.get_extra_info("socket") if self.transport else None
            if sock is not None and peer_sees_detail(sock):
                why = ("%s: %s" % (type(e).__name__, e)) if str(e) else type(e).__name__
                why = "".join(c if c >= " " and c != "\x7f" else "?" for c in why)
                reason = ptext.format_text(reason=why[:FORMAT_MAX - 12])
            self.send(wire.reply(failed, codes.ERR_FAILED, reason))
        else:
            raise e


def peer_sees_detail(sock) -> bool:
    """Whether the peer on sock may read the details behind an answer (an exception's
    text), by the rule the library's servers apply: only a local-socket peer whose
    credentials say it is root or this process's own user. A TCP peer's address names no
    account of this machine."""
    try:
        if sock.family != socket.AF_UNIX:
            return False
        creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12)
    except (OSError, AttributeError):
        return False
    uid = int.from_bytes(creds[4:8], sys.byteorder)
    return uid == 0 or uid == os.geteuid()


def _peer_key(sock, local: bool):
    """Whom max_per_peer counts a connection to: a local peer's uid, a TCP peer's IP."""
    try:
        if local:
            creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12)
            return ("uid", int.from_bytes(creds[4:8], sys.byteorder))
        return ("ip", sock.getpeername()[0])
    except (OSError, AttributeError, IndexError):
        return ("unknown",)


def _name_end(text: str, pos: int) -> int:
    """The end of the name at pos, as the library copies names: at most 63 characters,
    after which the next character, a name character, ends the copy."""
    end = ptext.skip_name(text, pos)
    return min(end, pos + ptext.NAME_MAX)


class Server:
    """Serves interfaces on local-domain, TCP and TLS sockets.

        server = zor.Server([iface])
        await server.listen("unix:/tmp/py.sock")
        await server.serve_forever()

    allow_exit: meta.exit stops the server (else it is answered ERR_UNSUPPORTED).
    tls: a zor.tls.ServerTLS, what tls: listeners present and (with its client CA) whom
    they admit. allow_uids: the users whose local peers are admitted (SO_PEERCRED; empty:
    any that the socket file's mode lets in); it cannot be checked on a tcp listener, and
    with a tls one needs the client CA. allow_certs: the tls peers admitted, each entry a
    certificate subject ("CN=app,O=org"), the SHA-256 of its public key in hex, or a
    subject alternative name "URI:spiffe://example.org/app", "DNS:name", "IP:addr" (exact
    match, no wildcards); empty: any peer that passed verification; needs the client CA.
    A refused peer is closed before anything it sent is read, and logged as a warning.

    Limits, with the meaning the library's server gives them (times in seconds, 0 turns a
    limit off):
      max_connections   connections open at once; one more is closed at once (0: most of
                        the descriptor limit, default_max_connections())
      max_per_peer      connections of one peer (a local peer's uid, a TCP peer's IP)
      message_timeout   a connection whose message started arriving and is not whole after
                        this long is closed (30); so is one whose peer ended the stream and
                        whose running methods have not all answered after this long
      idle_timeout      a connection that sends and receives nothing, with no method
                        running, for this long is closed (0)
      local_timeouts    the two timeouts apply to local peers too (by default only to TCP
                        peers: a local peer is a process of this machine that the socket
                        file's mode let in, and a long quiet connection is normal for it)
      output_limit      bytes of answers a connection holds for its peer (1 MiB), counting
                        what its running async methods may still add (ANSWER_MAX each):
                        while that would pass the limit, it starts no more of them
      max_running       async methods running for one connection (1024)
      max_running_total async methods running for all connections together (8192); a
                        connection with none running may still start one, so that no
                        caller waits on what others run
    A connection at a limit is not read until it is under it again; its methods are
    cancelled when it closes (their answers have nowhere to go).
    """

    def __init__(self, interfaces=(), *, allow_exit: bool = False, max_connections: int = 0,
                 max_per_peer: int = 0, message_timeout: float = 30.0,
                 idle_timeout: float = 0.0, local_timeouts: bool = False,
                 output_limit: int = 1 << 20, max_running: int = 1024,
                 max_running_total: int = 8192,
                 tls: _tls.ServerTLS | None = None, allow_uids=(), allow_certs=()):
        for name, value, least in (("max_connections", max_connections, 0),
                                   ("max_per_peer", max_per_peer, 0),
                                   ("message_timeout", message_timeout, 0),
                                   ("idle_timeout", idle_timeout, 0),
                                   ("output_limit", output_limit, 1),
                                   ("max_running", max_running, 1),
                                   ("max_running_total", max_running_total, 1)):
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not (
                    value >= least) or value == float("inf"):
                raise ValueError("%s is a number of at least %d, not %r" % (name, least, value))
        self.allow_exit = allow_exit
        self.max_connections = int(max_connections) or default_max_connections()
        self.max_per_peer = int(max_per_peer)
        self.message_timeout = float(message_timeout)
        self.idle_timeout = float(idle_timeout)
        self.local_timeouts = bool(local_timeouts)
        self.output_limit = int(output_limit)
        self.max_running = int(max_running)
        self.max_running_total = int(max_running_total)
        self.tls = tls
        self.allow_uids = frozenset(int(u) for u in allow_uids)
        self.allow_certs = tuple(allow_certs)
        for entry in self.allow_certs:
            why = _tls.allow_entry_problem(entry)
            if why:
                raise ValueError("allow_certs: " + why)
        if self.allow_certs and not (tls and tls.client_ca_file):
            # Without a client CA no peer shows a verified certificate to check.
            raise ValueError("allow_certs needs tls with a client_ca_file (peers must present "
                             "verified certificates)")
        self._tls_context = None
        self._handshake_warnings = HandshakeWarnings()
        self._handshaking = set()  # tls connections whose handshake is not done
        self._slots = {meta.IFID: _Meta(self)}
        self._listeners = []  # (asyncio server, Address, (dev, ino) of a socket file)
        self._connections = set()
        self._per_peer = {}
        self._tasks = set()
        self._running = 0  # async methods running, all connections together
        self._waiting = set()  # connections held at max_running_total
        self._ticker = None
        timeouts = [t for t in (self.message_timeout, self.idle_timeout) if t]
        # A coarse tick, as the library's: a tenth of a second, finer for short deadlines.
        self._tick_every = max(0.005, min([0.1] + [t / 4 for t in timeouts]))
        self._stopped = None
        for iface in interfaces:
            self.add(iface)

    def _admit(self, conn: _Connection, transport) -> None:
        sock = transport.get_extra_info("socket")
        conn.sock = sock
        conn.local = sock is not None and sock.family == socket.AF_UNIX
        why = None
        if len(self._connections) >= self.max_connections:
            why = "%d connections are open (max_connections)" % len(self._connections)
        elif self.max_per_peer:
            conn.peer_key = _peer_key(sock, conn.local)
            if self._per_peer.get(conn.peer_key, 0) >= self.max_per_peer:
                why = "%d connections of this peer are open (max_per_peer)" % self.max_per_peer
        if why is not None:
            log.warning("refusing a connection: %s", why)
            transport.abort()
            return
        conn.admitted = True
        self._connections.add(conn)
        if conn.peer_key is not None:
            self._per_peer[conn.peer_key] = self._per_peer.get(conn.peer_key, 0) + 1
        if self.output_limit < 65536:
            transport.set_write_buffer_limits(high=self.output_limit)
        if self._ticker is None:
            self._ticker = asyncio.get_running_loop().call_later(self._tick_every, self._tick)

    def _forget(self, conn: _Connection) -> None:
        self._waiting.discard(conn)
        if not conn.admitted:
            return
        conn.admitted = False
        self._connections.discard(conn)
        if conn.peer_key is not None:
            left = self._per_peer.get(conn.peer_key, 1) - 1
            if left > 0:
                self._per_peer[conn.peer_key] = left
            else:
                self._per_peer.pop(conn.peer_key, None)

    def _tick(self) -> None:
        self._ticker = None
        now = time.monotonic()
        for conn in list(self._connections):
            conn.check(now)
        if self._connections:
            self._ticker = asyncio.get_running_loop().call_later(self._tick_every, self._tick)

    def _wake(self) -> None:
        # Connections held at the server's cap, served again as methods end.
        while self._waiting and self._running < self.max_running_total:
            conn = self._waiting.pop()
            if conn.transport is not None:
                conn._drain_backlog()

    def add(self, iface: Interface, ifid: int | None = None) -> int:
        """Puts iface in slot ifid, or in the first free slot, and returns the slot.
        ifid HOST_IFID is the one place beside the slots for the host's own interface.
        ZorError ERR_EXISTS for a name already served or a slot taken, ERR_NOT_FOUND for a
        slot outside 2-127 (and not HOST_IFID), ERR_NO_SLOT when all 127 slots are taken."""
        if self._find(iface.name) is not None:
            raise ZorError(codes.ERR_EXISTS, "an interface named %s is served already"
                           % iface.name)
        if ifid is not None:
            if not 2 <= ifid <= MAX_SLOT and ifid != HOST_IFID:
                raise ZorError(codes.ERR_NOT_FOUND, "slot %d is not one of 2-%d"
                               % (ifid, MAX_SLOT))
            if ifid in self._slots:
                raise ZorError(codes.ERR_EXISTS, "slot %d is taken" % ifid)
            self._slots[ifid] = iface
            return ifid
        for ifid in range(2, MAX_SLOT + 1):
            if ifid not in self._slots:
                self._slots[ifid] = iface
                return ifid
        raise ZorError(codes.ERR_NO_SLOT)

    def remove(self, name: str) -> None:
        ifid = self._find(name)
        if ifid is None or ifid == meta.IFID:
            raise ZorError(codes.ERR_NOT_FOUND, "no interface named %s" % name)
        del self._slots[ifid]

    def _refusal(self, transport) -> str | None:
        """Why the peer of a new connection is not admitted (None when it is)."""
        sock = transport.get_extra_info("socket")
        if self.allow_uids and sock is not None and sock.family == socket.AF_UNIX:
            uid = _tls.peer_uid(sock)
            if uid not in self.allow_uids:
                return "uid %s not on the allow-list" % ("unknown" if uid is None else uid)
        ssl_object = transport.get_extra_info("ssl_object")
        if self.allow_certs and ssl_object is not None:
            cert = ssl_object.getpeercert()
            if not _tls.allowed_certificate(cert, ssl_object.getpeercert(binary_form=True),
                                            self.allow_certs):
                return "certificate of %s not on the allow-list" % (
                    _tls.subject_text(cert) if cert else "no subject")
        return None

    def _server_tls(self, addr: Address):
        """The context of tls: listeners, made at the first; raises ZorError ERR_FAILED
        for files that do not load, AddressError without settings."""
        if self.tls is None:
            raise AddressError("cannot listen on %s: no TLS settings (Server(tls=...))" % addr)
        if self._tls_context is None:
            self._tls_context = _tls.make_server_context(self.tls)
            warning = _tls.key_file_warning(self.tls.key_file)
            if warning:
                log.warning("%s", warning)
        return self._tls_context

    def _find(self, name: str):
        for ifid, handler in self._slots.items():
            if handler.name == name:
                return ifid
        return None

    @property
    def addresses(self) -> list:
        """Where the server listens (a TCP port 0 shows the port it got)."""
        return [a for _, a, _ in self._listeners]

    async def listen(self, address: str | Address | None = None) -> Address:
        """Listens on address (None: $ZOR_ADDRESS or the default socket, its folder made
        private); tls: needs Server(tls=...); a host name listens on each of its addresses.
        A local socket file gets mode 0600 and is removed by close(); a stale one (nothing
        listening) is replaced, a live one refused with AddressError."""
        addr = resolve(address, for_server=True)
        if addr.kind in ("srv", "srv+tls"):
            raise AddressError("cannot listen on %s: SRV records name the hosts that clients "
                               "connect to (listen on tcp:HOST:PORT or tls:HOST:PORT)" % addr)
        loop = asyncio.get_running_loop()
        if addr.kind in ("tcp", "tls"):
            if self.allow_uids and not (addr.kind == "tls" and self.tls and
                                        self.tls.client_ca_file):
                # A TCP peer carries no credentials; a tls one is known by its certificate
                # only when it must present one.
                raise AddressError("cannot listen on %s: allow_uids admits local peers by "
                                   "user; a %s listener needs tls with a client_ca_file"
                                   % (addr, addr.kind))
            factory = lambda: _Connection(self)  # noqa: E731
            if addr.kind == "tls":
                ctx, timeout = self._server_tls(addr), self.tls.handshake_timeout
                factory = lambda: ServerTLSLayer(  # noqa: E731
                    ctx, _Connection(self), timeout, self._handshake_warnings,
                    self._handshaking)
            srv = await loop.create_server(factory, addr.ip, addr.port, reuse_address=True)
            port = srv.sockets[0].getsockname()[1]
            bound = Address(addr.kind, ip=addr.ip, port=port)
            self._listeners.append((srv, bound, None))
            return bound
        sock = _bind_unix(addr.path)
        try:
            srv = await loop.create_unix_server(lambda: _Connection(self), sock=sock)
        except BaseException:
            sock.close()
            raise
        st = os.stat(addr.path)
        self._listeners.append((srv, addr, (st.st_dev, st.st_ino)))
        return addr

    async def serve_forever(self) -> None:
        """Serves until close() or an allowed meta.exit."""
        if self._stopped is None:
            self._stopped = asyncio.Event()
        await self._stopped.wait()

    def _exit_requested(self):
        task = asyncio.ensure_future(self.close())
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    async def close(self) -> None:
        """Stops listening, removes the socket files, closes every connection."""
        listeners, self._listeners = self._listeners, []
        for srv, addr, ident in listeners:
            srv.close()
            if ident is not None:
                _remove_socket_file(addr.path, ident)
        if self._ticker is not None:
            self._ticker.cancel()
            self._ticker = None
        current = asyncio.current_task()
        for layer in list(self._handshaking):
            layer.plain.abort()
        for conn in list(self._connections):
            conn.gone = True
            if conn.transport is not None:
                conn.transport.close()
            for task in list(conn.tasks):
                if task is not current:
                    task.cancel()
        for task in list(self._tasks):
            if task is not current:
                task.cancel()
        for srv, _, _ in listeners:
            await srv.wait_closed()
        if self._stopped is None:
            self._stopped = asyncio.Event()
        self._stopped.set()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.close()

    def run(self, addresses=(None,), on_listening=None) -> None:
        """Listens on every address and serves until SIGINT, SIGTERM or an allowed
        meta.exit; a blocking convenience for programs. on_listening(address) is called
        for each listener with the address it listens on (tcp:IP:0 with the port it
        got); without it, run prints "listening on ADDRESS" on standard output for each,
        as zorhost does, so that whoever started the program knows where to connect."""
        if on_listening is None:
            on_listening = _print_listening
        async def main():
            loop = asyncio.get_running_loop()
            for signo in (signal.SIGINT, signal.SIGTERM):
                loop.add_signal_handler(signo, self._exit_requested)
            try:
                for a in addresses:
                    bound = await self.listen(a)
                    if on_listening is not None:
                        on_listening(bound)
                await self.serve_forever()
            finally:
                await self.close()
        asyncio.run(main())


def _print_listening(address) -> None:
    print("listening on %s" % address, flush=True)


def _bind_unix(path: str) -> socket.socket:
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        st = None
    if st is not None:
        if not stat.S_ISSOCK(st.st_mode):
            raise AddressError("%s exists and is not a socket" % path)
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        probe.settimeout(1.0)
        try:
            probe.connect(path)
        except (ConnectionRefusedError, FileNotFoundError):
            # Nobody listens: a file left behind by a process that ended.
            os.unlink(path)
        except OSError as e:
            raise AddressError("cannot check %s: %s" % (path, e.strerror or e)) from None
        else:
            raise AddressError("something listens on unix:%s already" % path)
        finally:
            probe.close()
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    # The file is made with 0600 from the start: no moment where others could connect.
    old = os.umask(0o177)
    try:
        sock.bind(path)
    except OSError as e:
        sock.close()
        raise AddressError("cannot listen on unix:%s: %s" % (path, e.strerror or e)) from None
    finally:
        os.umask(old)
    os.chmod(path, 0o600)
    sock.listen(128)
    sock.setblocking(False)
    return sock


def _remove_socket_file(path: str, ident) -> None:
    # Only the file this server made: another process may have taken the path since.
    try:
        st = os.lstat(path)
        if (st.st_dev, st.st_ino) == ident:
            os.unlink(path)
    except OSError:
        pass

"""The blocking client: one connection, one call at a time.

Every command carries its own nonzero serial, counting up; only the reply whose `reply`
field holds that serial answers it. Replies to other serials (a late answer to a call that
timed out, a stray one) are dropped; commands the peer sends are answered with an error
reply ERR_NO_DISPATCHER, as a process that serves nothing answers them, each sent as it
is read: nothing is queued in the client, so a peer that floods commands and reads none
fills the socket and the call ends at its deadline (ZorTimeout, the connection closed,
since an answer may be cut in half). A wrong magic, a
message that is neither reply nor command, or a text without its NUL is a protocol failure
and closes the connection; so does a peer that goes away. The next call connects again,
once; with reconnect=Reconnect(...) it tries again and again, spaced as zor.reconnect
says, for as long as the call's own time limit: the call in flight when the connection
broke fails (ZorConnectionError) and is never sent again, names are looked up again on
the new connection, and a call_ids() made while it was down is refused after the
reconnect (ZorConnectionError, "not sent: ...") unless the settings allow it.

A Client is used by one thread at a time.
"""

from __future__ import annotations

import socket
import struct
import time

from . import _calls, codes, meta, wire
from . import tls as _tls
from ._calls import Reply, split_name
from .address import Address, connect_inet, peer_text, resolve
from .errors import ZorConnectionError, ZorError, ZorProtocolError, ZorTimeout
from .reconnect import Backoff, Reconnect, moved_ids_error

_RECV_SIZE = 256 * 1024


def _deadline(timeout: float | None) -> float | None:
    return None if timeout is None else time.monotonic() + timeout


def _left(deadline: float | None) -> float | None:
    if deadline is None:
        return None
    return deadline - time.monotonic()


class Client:
    """A blocking connection to a zor process.

    address: "unix:PATH", "tcp:HOST:PORT", "tls:HOST:PORT", "srv:NAME", "srv+tls:NAME", an
    Address, or None (or "") for $ZOR_ADDRESS or the default socket (see zor.address).
    timeout: seconds for the connect (the TLS handshake included) and for each call (None
    waits without limit); every call may give its own. tls: a zor.tls.TLSSettings (its
    empty fields, or all of them without it, from ZOR_TLS_CA, ZOR_TLS_CERT, ZOR_TLS_KEY) or
    an ssl.SSLContext, for tls: and srv+tls:.

    call() and the description methods raise ZorError for an error reply; call_ids()
    returns error replies as Reply values and raises only for failures: ZorTimeout,
    ZorConnectionError, ZorProtocolError (all ZorError).
    """

    def __init__(self, address: str | Address | None = None, timeout: float | None = 5.0, *,
                 connect: bool = True, tls: _tls.TLSSettings | None = None,
                 reconnect: Reconnect | None = None):
        self.address = resolve(address)
        self.timeout = timeout
        self.tls = tls
        self.reconnect = reconnect
        self._down_since = None  # monotonic time the connection broke, while following it
        self._sock = None
        self._target = None  # the tcp: or tls: address reached, for srv: its target
        self._reader = wire.FrameReader()
        self._serial = 0
        self._names = _calls.NameCache()
        if connect:
            self.connect()

    # Connection

    @property
    def connected(self) -> bool:
        return self._sock is not None

    @property
    def peer(self) -> str:
        """The address connected to as the library's clients write it: the address, and
        for srv: and srv+tls: the target reached ("srv+tls:_zor._tcp.example.org
        (tls:b.example.org:7411)"); "" when not connected."""
        if self._sock is None:
            return ""
        return peer_text(self.address, self._target)

    @property
    def data_path(self) -> str:
        """Which way the bytes go: always "socket" here. A "shm:PATH" address connects to
        the local socket at PATH and stays on it (shared memory needs the native client)."""
        return "socket"

    def _connect_local(self, deadline):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            while True:
                left = _left(deadline)
                if left is not None and left <= 0:
                    raise ZorTimeout("no connection to %s within the time limit" % self.address)
                sock.settimeout(left)
                try:
                    sock.connect(self.address.sockaddr)
                    return sock
                except BlockingIOError:
                    # A local listener whose queue is full: try again until the deadline.
                    time.sleep(0.01)
                except socket.timeout:
                    raise ZorTimeout("no connection to %s within the time limit"
                                     % self.address) from None
                except OSError as e:
                    hint = ""
                    if isinstance(e, (FileNotFoundError, ConnectionRefusedError)):
                        hint = " (is zorhost running?)"
                    raise ZorConnectionError("cannot connect to %s: %s%s"
                                             % (self.address, e.strerror or e, hint)) from None
        except BaseException:
            sock.close()
            raise

    def connect(self, timeout: float | None = None) -> None:
        """Connects (again); a no-op when connected. Raises ZorConnectionError or
        ZorTimeout."""
        if self._sock is not None:
            return
        deadline = _deadline(self.timeout if timeout is None else timeout)
        # Files that do not load are told before anything is sent, as the asyncio client
        # tells them.
        tls_context = _tls.client_context(self.tls) if self.address.secure else None

        def secure(sock, target):
            # The server's certificate must name the host as the target gives it: the
            # name when a name was given (an SRV target's is its record's), the IP
            # address when one was.
            return _tls.handshake(sock, target.ip, tls_context, deadline, str(target),
                                  time.monotonic)

        if self.address.kind != "unix":
            # Names, IPv6 and SRV records, tried in staggered attempts (zor.address).
            sock, target = connect_inet(self.address, deadline, secure)
        else:
            sock, target = self._connect_local(deadline), self.address
        # Blocking from here on, bounded by the kernel's SO_RCVTIMEO and SO_SNDTIMEO: a
        # call costs a send and a receive, where a socket timeout would add a poll and
        # two mode changes around each.
        sock.settimeout(None)
        self._limits = {socket.SO_RCVTIMEO: None, socket.SO_SNDTIMEO: None}
        self._sock = sock
        self._target = target
        self._reader = wire.FrameReader()
        # Ids learnt on another connection may name other slots now.
        self._names.clear()

    @property
    def reconnecting(self) -> bool:
        """The connection broke and the next call makes it again (reconnect= only)."""
        return self._down_since is not None

    def close(self) -> None:
        self._down_since = None
        self._close_socket()

    def _close_socket(self) -> None:
        if self._sock is not None:
            try:
                self._sock.close()
            finally:
                self._sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        sock = getattr(self, "_sock", None)
        if sock is not None:
            sock.close()

    # Calls

    def call_ids(self, ifid: int, method: int, text: str | bytes | None = None, *,
                 timeout: float | None = ...) -> Reply:
        """Sends a command by ids and returns its reply, an error reply included (check
        reply.hret, or reply.check()). Raises ZorTimeout when no reply came in time,
        ZorConnectionError, ZorProtocolError; ValueError for ids out of range or a text
        that no message can carry."""
        deadline = _deadline(self._timeout(timeout))
        if self._come_back(deadline) and ifid != meta.IFID and \
                not self.reconnect.raw_ids_across:
            raise ZorConnectionError(moved_ids_error(ifid, method, self.address))
        return self._exchange(ifid, method, wire.encode_text(text), deadline)

    def call(self, name: str, text: str | bytes | None = None, *,
             timeout: float | None = ...) -> str:
        """Calls "iface.method" with text and returns the answer text. The ids are looked
        up with meta findi and findm once per connection. Raises ZorError for an error
        reply (.code ERR_NOT_FOUND for an unknown interface or method) and for failures."""
        iface, method = split_name(name)
        deadline = _deadline(self._timeout(timeout))
        body = wire.encode_text(text)
        self._come_back(deadline)  # the ids are learnt again on the new connection
        ids = self._drive(_calls.resolve(self._names, iface, method), deadline)
        r = self._exchange(ids[0], ids[1], body, deadline)
        if r.hret in (codes.ERR_NOT_FOUND, codes.ERR_NO_INTERFACE):
            # The interface may have moved to another slot: look again, and call again
            # only when it did, so that the same method never runs twice for one call.
            self._names.forget(iface)
            again = self._drive(_calls.resolve(self._names, iface, method), deadline)
            if again != ids:
                r = self._exchange(again[0], again[1], body, deadline)
        return r.check()

    def exec(self, name: str, text: str | bytes | None = None, *,
             timeout: float | None = ...) -> Reply:
        """Calls "iface.method" through meta "exec" (one round trip, no lookup), returning
        the reply as call_ids does."""
        return self._exchange(meta.IFID, meta.EXEC, _calls.exec_body(name, text),
                              _deadline(self._timeout(timeout)))

    def interfaces(self, *, timeout: float | None = ...) -> list:
        """Every interface of the peer with its methods, as InterfaceInfo."""
        return self._drive(_calls.describe_all(), _deadline(self._timeout(timeout)))

    def introspect(self, name: str, *, timeout: float | None = ...) -> meta.InterfaceInfo:
        """The interface named name; ZorError ERR_NOT_FOUND when there is none."""
        return self._drive(_calls.describe_one(name), _deadline(self._timeout(timeout)))

    # Inside

    def _timeout(self, timeout):
        return self.timeout if timeout is ... else timeout

    def _drive(self, gen, deadline):
        try:
            request = next(gen)
            while True:
                ifid, method, text = request
                request = gen.send(self._exchange(ifid, method, wire.encode_text(text), deadline))
        except StopIteration as stop:
            return stop.value

    def _fail(self, error: ZorError):
        if self.reconnect is not None and self._sock is not None:
            # Following the peer: the call that met the break is not sent again, since
            # the peer may have run it.
            self._down_since = time.monotonic()
            error.reason += "; not sent again"
            error.args = (codes.describe(error.code) + " (" + error.reason + ")",)
        self._close_socket()
        raise error

    def _come_back(self, deadline) -> bool:
        """While following a broken connection: connects again before deadline, the
        attempts spaced by the backoff. True when it did; ZorTimeout when the deadline
        passed first."""
        if self._down_since is None or self._sock is not None:
            return False
        waits = Backoff(self.reconnect)
        last = "no attempt yet"
        while True:
            left = _left(deadline)
            if left is not None and left <= 0:
                break
            limit = self.reconnect.attempt_timeout if left is None else \
                min(left, self.reconnect.attempt_timeout)
            try:
                self.connect(timeout=limit)
                self._down_since = None
                return True
            except ZorError as e:
                last = str(e)
            pause = waits.next_delay()
            left = _left(deadline)
            if left is not None and left <= pause:
                time.sleep(max(left, 0.0))
                break
            time.sleep(pause)
        raise ZorTimeout("no connection to %s within the time limit: down for %.3f s, last "
                         "attempt: %s" % (self.address, time.monotonic() - self._down_since,
                                          last))

    def _exchange(self, ifid, method, body: bytes, deadline) -> Reply:
        """Sends one command (body: its encoded text) and waits for its reply."""
        if not (0 <= ifid <= 0xFFFF and 0 <= method <= 0xFFFF):
            raise ValueError("ifid and method are 0 to 65535")
        if self._sock is None and not self._come_back(deadline):
            self.connect(timeout=_left(deadline))
        serial = self._serial = self._serial + 1 if self._serial < 0xFFFFFFFF else 1
        self._send(wire.HDR.pack(wire.MAGIC, serial, 0, 0, ifid, method, len(body),
                                 wire.FLAG_COMMAND, 1) + body, deadline)
        while True:
            for hdr, data in self._receive(deadline):
                if hdr.flag & wire.FLAG_REPLY:
                    if hdr.reply == serial:
                        return Reply(hdr.hret, wire.decode_text(data), hdr.ifid, hdr.method)
                    continue  # a late or stray reply: nobody waits for it
                # A command from the peer: nothing here serves, which it is told.
                self._send(wire.reply(hdr, codes.ERR_NO_DISPATCHER), deadline)

    def _limit(self, which: int, deadline) -> None:
        """Bounds the socket's next waits of one kind by deadline. The limit is kept while
        it lies between 50 ms short of what is left (a wait that ends early is waited
        again for the rest) and 10 ms beyond it (the most a deadline is overrun), so a
        run of calls with the same timeout sets it once."""
        current = self._limits[which]
        if deadline is None:
            wanted = 0.0
            if current == 0.0:
                return
        else:
            wanted = deadline - time.monotonic()
            if wanted <= 0:
                raise ZorTimeout("no reply from %s within the time limit" % self.address)
            if current is not None and current != 0.0 and wanted - 0.05 <= current <= wanted + 0.01:
                return
            wanted = max(wanted, 1e-6)
        sec = int(wanted)
        self._sock.setsockopt(socket.SOL_SOCKET, which,
                              struct.pack("ll", sec, int((wanted - sec) * 1e6)))
        self._limits[which] = wanted

    def _send(self, data: bytes, deadline) -> None:
        self._limit(socket.SO_SNDTIMEO, deadline)
        try:
            self._sock.sendall(data)
        except BlockingIOError:
            # Part of a message may have gone: the stream cannot be used any more.
            self._fail(ZorTimeout("%s took no data within the time limit" % self.address))
        except OSError as e:
            self._fail(ZorConnectionError("sending to %s failed: %s"
                                          % (self.address, e.strerror or e)))

    def _receive(self, deadline) -> list:
        """The next whole messages; a list, maybe after several reads."""
        sock = self._sock
        while True:
            self._limit(socket.SO_RCVTIMEO, deadline)
            try:
                data = sock.recv(_RECV_SIZE)
            except BlockingIOError:
                if deadline is not None and time.monotonic() >= deadline:
                    raise ZorTimeout("no reply from %s within the time limit"
                                     % self.address) from None
                continue  # the limit ended before the deadline: wait what is left
            except OSError as e:
                self._fail(ZorConnectionError("receiving from %s failed: %s"
                                              % (self.address, e.strerror or e), codes.ERR_RECV))
            if not data:
                where = "in the middle of a message" if self._reader.pending() else \
                    "before the reply"
                self._fail(ZorConnectionError("%s closed the connection %s" % (self.address,
                                                                               where)))
            frames = self._reader.feed(data)
            for hdr, body in frames:
                check_frame(hdr, body, self._fail, self.address)
            if frames:
                # A fault behind them is met on the next read.
                return frames
            if self._reader.error is not None:
                self._fail(ZorProtocolError("protocol error from %s: %s"
                                            % (self.address, self._reader.error)))


def check_frame(hdr, body, fail, where) -> None:
    """A client's check of every message it receives: a flag bit, and the NUL that ends a
    text."""
    if not hdr.flag & (wire.FLAG_REPLY | wire.FLAG_COMMAND):
        fail(ZorProtocolError("protocol error from %s: a message that is neither reply nor "
                              "command (flag 0x%02x)" % (where, hdr.flag)))
    if body and body[-1] != 0:
        fail(ZorProtocolError("protocol error from %s: the text is not terminated by a NUL"
                              % where))

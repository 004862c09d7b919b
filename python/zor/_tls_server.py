"""The server's side of a tls: connection, over the plain TCP transport through memory BIOs.

The event loop's own TLS drops the alert of a handshake it refuses (the connection is
closed with the alert still unwritten), so a client turned away by its certificate could
not be told why, and the server would not say it either. Here a refused handshake sends
its alert, ends the stream, is logged with its reason (at most a line a second), and only
then closes. Once the handshake is done the server's connection protocol is given a
transport that encrypts what it writes and hands it what the peer sent, decrypted.
"""

from __future__ import annotations

import asyncio
import logging
import ssl
import time

log = logging.getLogger("zor.server")

_READ_CHUNK = 65536


class HandshakeWarnings:
    """A server's warnings of refused handshakes, at most one a second however many peers
    fail: a flood of bad peers must not fill the log. The ones held back are counted in
    the next."""

    def __init__(self):
        self._last = 0.0
        self._held = 0

    def warn(self, text: str) -> None:
        now = time.monotonic()
        if now - self._last < 1.0:
            self._held += 1
            return
        held, self._held, self._last = self._held, 0, now
        if held:
            text += " (and %d more refused handshakes since the last warning)" % held
        log.warning("%s", text)


def _reason(e: BaseException) -> str:
    if isinstance(e, ssl.SSLCertVerificationError):
        return "the peer's certificate did not verify: %s" % (
            (e.verify_message or str(e)).rstrip("."))
    reason = getattr(e, "reason", None)
    if reason == "PEER_DID_NOT_RETURN_A_CERTIFICATE":
        return "the peer presented no certificate, and one is required"
    if reason:
        return reason.lower().replace("_", " ")
    return str(e) or type(e).__name__


class TLSTransport(asyncio.Transport):
    """What the connection protocol writes to and reads from once the handshake is done."""

    def __init__(self, layer: "ServerTLSLayer"):
        super().__init__()
        self._layer = layer

    def get_extra_info(self, name, default=None):
        if name == "ssl_object":
            return self._layer.sslobj
        if name == "peercert":
            return self._layer.sslobj.getpeercert()
        if name == "cipher":
            return self._layer.sslobj.cipher()
        return self._layer.plain.get_extra_info(name, default)

    def write(self, data) -> None:
        self._layer.write(data)

    def get_write_buffer_size(self) -> int:
        return self._layer.plain.get_write_buffer_size()

    def set_write_buffer_limits(self, high=None, low=None) -> None:
        self._layer.plain.set_write_buffer_limits(high=high, low=low)

    def get_write_buffer_limits(self):
        return self._layer.plain.get_write_buffer_limits()

    def pause_reading(self) -> None:
        self._layer.plain.pause_reading()

    def resume_reading(self) -> None:
        self._layer.plain.resume_reading()

    def is_reading(self) -> bool:
        return self._layer.plain.is_reading()

    def is_closing(self) -> bool:
        return self._layer.closing or self._layer.plain.is_closing()

    def can_write_eof(self) -> bool:
        return False

    def close(self) -> None:
        self._layer.close()

    def abort(self) -> None:
        self._layer.closing = True
        self._layer.plain.abort()


class ServerTLSLayer(asyncio.Protocol):
    """The plain connection's protocol: the handshake, then records both ways for app."""

    def __init__(self, ctx: ssl.SSLContext, app: asyncio.Protocol, handshake_timeout: float,
                 warnings: HandshakeWarnings, handshaking: set):
        self._in = ssl.MemoryBIO()
        self._out = ssl.MemoryBIO()
        self.sslobj = ctx.wrap_bio(self._in, self._out, server_side=True)
        self._app = app
        self._handshake_timeout = handshake_timeout
        self._warnings = warnings
        # The server's connections not yet handed to their protocol, which it closes when
        # it closes (it knows of the others through their protocols).
        self._handshaking = handshaking
        self.plain = None
        self._timer = None
        self._up = False  # the handshake is done and app has its transport
        self._refused = False  # the handshake failed; what the peer sends is dropped
        self.closing = False

    # The plain transport's events

    def connection_made(self, transport) -> None:
        self.plain = transport
        self._handshaking.add(self)
        if self._handshake_timeout:
            self._timer = asyncio.get_running_loop().call_later(
                self._handshake_timeout, self._handshake_expired)

    def data_received(self, data) -> None:
        if self._refused or self.closing:
            return
        self._in.write(data)
        if not self._up:
            self._handshake()
            if not self._up or self.closing or self.plain.is_closing():
                return  # not yet, refused, or its peer not admitted
        self._read_records()

    def eof_received(self):
        if not self._up:
            self._end_timer()
            self.plain.close()
            return False
        self._app.eof_received()
        return True  # the answers still go out; the connection protocol closes when done

    def pause_writing(self) -> None:
        if self._up:
            self._app.pause_writing()

    def resume_writing(self) -> None:
        if self._up:
            self._app.resume_writing()

    def connection_lost(self, exc) -> None:
        self._end_timer()
        self._handshaking.discard(self)
        if self._up:
            self._up = False
            self._app.connection_lost(exc)

    # The handshake

    def _handshake(self) -> None:
        try:
            self.sslobj.do_handshake()
        except ssl.SSLWantReadError:
            self._flush()
            return
        except ssl.SSLError as e:
            self._refuse(e)
            return
        self._end_timer()
        self._flush()  # the session ticket
        self._handshaking.discard(self)
        self._up = True
        self._app.connection_made(TLSTransport(self))

    def _refuse(self, e: BaseException) -> None:
        self._end_timer()
        self._refused = True
        self._warnings.warn("refused a TLS handshake from %s: %s" % (
            _peer(self.plain), _reason(e)))
        self._flush()  # the alert that tells the peer why
        # The stream ends after the alert; what the peer still sends is read and dropped
        # until it closes, so that no reset overtakes the alert. The handshake's own
        # deadline bounds the wait.
        if self.plain.can_write_eof():
            self.plain.write_eof()
        loop = asyncio.get_running_loop()
        self._timer = loop.call_later(self._handshake_timeout or 1.0, self.plain.abort)

    def _handshake_expired(self) -> None:
        self._timer = None
        if not self._up:
            self._warnings.warn("closed a TLS handshake from %s: not done within %g s" % (
                _peer(self.plain), self._handshake_timeout))
            self.plain.abort()

    def _end_timer(self) -> None:
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None

    # Records

    def _read_records(self) -> None:
        chunks = []
        ended = None
        while True:
            try:
                chunk = self.sslobj.read(_READ_CHUNK)
            except ssl.SSLWantReadError:
                break
            except ssl.SSLZeroReturnError:
                ended = "close_notify"
                break
            except ssl.SSLError as e:
                ended = e
                break
            if not chunk:
                ended = "close_notify"
                break
            chunks.append(chunk)
        self._flush()  # what reading made the session answer (a key update)
        if chunks:
            # One read's worth at once, as a plain connection would hand it over.
            self._app.data_received(b"".join(chunks))
        if ended is None or self.plain.is_closing():
            return
        if ended == "close_notify":
            self._app.eof_received()
            return
        log.info("closing a TLS connection from %s: %s", _peer(self.plain), _reason(ended))
        self.closing = True
        self.plain.abort()

    def write(self, data) -> None:
        if self.closing or self.plain.is_closing():
            return
        try:
            self.sslobj.write(data)
        except ssl.SSLError as e:
            # The session is broken (a fatal alert came): nothing more can be sent on it.
            log.info("closing a TLS connection from %s: %s", _peer(self.plain), _reason(e))
            self.closing = True
            self.plain.abort()
            return
        self._flush()

    def close(self) -> None:
        if self.closing:
            return
        self.closing = True
        try:
            self.sslobj.unwrap()  # writes close_notify; the peer's is not waited for
        except (ssl.SSLError, ValueError):
            pass
        self._flush()
        self.plain.close()

    def _flush(self) -> None:
        data = self._out.read()
        if data and not self.plain.is_closing():
            self.plain.write(data)


def _peer(transport) -> str:
    peer = transport.get_extra_info("peername") if transport is not None else None
    if not peer:
        return "a peer"
    return "%s:%s" % (peer[0], peer[1]) if ":" not in peer[0] else "[%s]:%s" % peer[:2]

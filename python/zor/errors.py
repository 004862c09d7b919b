"""The exceptions of the package. Every failure of a call is a ZorError with a result code."""

from __future__ import annotations

from . import codes


class ZorError(Exception):
    """A call failed. `code` is the negative result code, `name` its symbolic name (None for
    a code outside the table), `reason` the peer's reason text or our own detail."""

    def __init__(self, code: int, reason: str = "", *, ifid: int | None = None,
                 method: int | None = None):
        self.code = codes.to_signed(code)
        self.name = codes.result_name(self.code)
        self.reason = reason
        self.ifid = ifid
        self.method = method
        message = codes.describe(self.code)
        if reason:
            message += " (" + reason + ")"
        super().__init__(message)


class ZorTimeout(ZorError):
    """No answer within the time limit (ERR_TIMEOUT). The connection stays usable: the late
    answer, should it come, is dropped. Unless the peer took no data for so long that a
    command is left partly written ("... took no data within the time limit"): then the
    client has closed the connection, and the next call connects again."""

    def __init__(self, reason: str = ""):
        super().__init__(codes.ERR_TIMEOUT, reason)


class ZorConnectionError(ZorError):
    """The connection could not be made, or broke (ERR_CLOSED, ERR_RECV for a failed
    socket operation, ERR_NO_BUFFER for a peer that sends commands and leaves their
    answers unread). The client closes it; the next call connects anew."""

    def __init__(self, reason: str = "", code: int = codes.ERR_CLOSED):
        super().__init__(code, reason)


class ZorProtocolError(ZorError):
    """The peer sent bytes that are not the message protocol (ERR_BAD_HEADER): a wrong
    magic, a message that is neither reply nor command, a text without its NUL, a
    malformed answer of a meta method. The client closes the connection."""

    def __init__(self, reason: str = ""):
        super().__init__(codes.ERR_BAD_HEADER, reason)


class AddressError(ValueError):
    """An address that is not unix:PATH or tcp:IP:PORT, or a default socket whose folder is
    not private to this user."""


class TextError(ValueError):
    """A parameter text that is malformed. `offset` is where the reading stopped (in
    characters of the text)."""

    def __init__(self, message: str, offset: int = -1):
        super().__init__(message)
        self.offset = offset

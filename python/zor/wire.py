"""The message header and the framing of messages on a byte stream.

A message is a 24-byte little-endian header (magic, serial, reply, hret, ifid, method,
size, flag, aux) followed by `size` bytes of text, the last of which is the text's NUL.
"""

from __future__ import annotations

import struct
from typing import NamedTuple

HDR = struct.Struct("<IIIiHHHBB")
HDR_SIZE = 24
MAGIC = 0xB0D8B4BA
WIRE_MAGIC = b"\xba\xb4\xd8\xb0"
FLAG_REPLY = 0x01
FLAG_COMMAND = 0x02
#: the longest text a message carries: the 16-bit size counts the text and its NUL
MAX_TEXT = 65534
META_IFID = 1

assert HDR.size == HDR_SIZE


class Header(NamedTuple):
    magic: int = MAGIC
    serial: int = 0
    reply: int = 0
    hret: int = 0
    ifid: int = 0
    method: int = 0
    size: int = 0
    flag: int = 0
    aux: int = 1

    def pack(self) -> bytes:
        return HDR.pack(*self)

    @classmethod
    def unpack(cls, data, offset: int = 0) -> "Header":
        return cls._make(HDR.unpack_from(data, offset))

    @property
    def is_reply(self) -> bool:
        # A message with both bits is a reply: the reply bit is tested first.
        return bool(self.flag & FLAG_REPLY)

    @property
    def is_command(self) -> bool:
        return not self.flag & FLAG_REPLY and bool(self.flag & FLAG_COMMAND)


def encode_text(text: str | bytes | None) -> bytes:
    """The body of a message for text: its bytes and the NUL, or nothing for None or "".
    Raises ValueError for a text holding a NUL or longer than MAX_TEXT bytes."""
    if text is None:
        return b""
    data = text if isinstance(text, bytes) else text.encode("utf-8", "surrogateescape")
    if not data:
        return b""
    if b"\0" in data:
        raise ValueError("a text cannot hold a NUL byte")
    if len(data) > MAX_TEXT:
        raise ValueError("the text is %d bytes, more than a message carries (%d)"
                         % (len(data), MAX_TEXT))
    return data + b"\0"


def decode_text(body: bytes) -> str:
    """The text of a message body, up to its first NUL; bytes that are not UTF-8 survive as
    surrogate escapes, so encode_text gives them back unchanged."""
    nul = body.find(b"\0")
    if nul >= 0:
        body = body[:nul]
    return body.decode("utf-8", "surrogateescape")


def command(serial: int, ifid: int, method: int, text: str | bytes | None = None,
            body: bytes | None = None) -> bytes:
    """One whole command: header and body."""
    if body is None:
        body = encode_text(text)
    return HDR.pack(MAGIC, serial, 0, 0, ifid, method, len(body), FLAG_COMMAND, 1) + body


def reply(to: Header, hret: int, text: str | bytes | None = None, serial: int = 0,
          aux: int = 1, body: bytes | None = None) -> bytes:
    """One whole reply to the command `to`: its ifid and method, its serial in `reply`."""
    if body is None:
        body = encode_text(text)
    return HDR.pack(MAGIC, serial, to.serial, hret, to.ifid, to.method, len(body), FLAG_REPLY,
                    aux) + body


class FrameReader:
    """Takes bytes as they arrive and hands out whole messages as (Header, body) pairs.

    The body is the `size` bytes after the header, NUL included. When the stream does not
    continue with the magic, feed() still hands out the messages before that point and
    sets `error` to a message for people; nothing after it is read, so the caller
    handles those messages and then closes the connection. The 16-bit size field bounds
    every message, so the buffer never holds more than one message beyond what was fed
    in the last call.
    """

    __slots__ = ("_buf", "_pos", "error")

    def __init__(self):
        self._buf = bytearray()
        self._pos = 0
        self.error = None

    def feed(self, data: bytes) -> list:
        if self.error is not None:
            return []
        buf = self._buf
        if not buf and len(data) >= HDR_SIZE:
            # The common case of one whole message in one read, without copying it around.
            fields = HDR.unpack_from(data)
            if fields[0] == MAGIC and len(data) == HDR_SIZE + fields[6]:
                return [(Header._make(fields), data[HDR_SIZE:])]
        if self._pos:
            del buf[:self._pos]
            self._pos = 0
        buf += data
        out = []
        pos = 0
        n = len(buf)
        unpack = HDR.unpack_from
        while n - pos >= HDR_SIZE:
            fields = unpack(buf, pos)
            if fields[0] != MAGIC:
                self.error = ("the stream does not continue with the message magic (got %s)"
                              % bytes(buf[pos:pos + 4]).hex(" "))
                break
            end = pos + HDR_SIZE + fields[6]
            if end > n:
                break
            out.append((Header._make(fields), bytes(buf[pos + HDR_SIZE:end])))
            pos = end
        if pos == n and self.error is None:
            buf.clear()
            pos = 0
        self._pos = pos
        return out

    def pending(self) -> int:
        """Bytes held that do not yet make a whole message."""
        return len(self._buf) - self._pos

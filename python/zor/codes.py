"""Result codes: signed 32-bit integers, 0 or positive for success, negative for failure.

The table mirrors the one list in include/zor/types.h (ZOR_RESULT_CODES); a test reads that
header and compares, so the two cannot drift apart unnoticed.
"""

from __future__ import annotations

# name, value as the header writes it (unsigned), meaning
_TABLE = (
    ("ERR_NO_DISPATCHER", 0x80000001, "the channel has no dispatcher attached"),
    ("ERR_FORMAT", 0x80000008, "formatting the parameter text produced nothing, or too much"),
    ("ERR_NO_SLOT", 0x80010001, "the dispatcher has no free interface slot"),
    ("ERR_NO_BUFFER", 0x80010002, "no memory could be obtained for a message"),
    ("ERR_FAILED", 0x80020001, "a socket mode change failed; threads still alive after the stop"),
    ("ERR_NOT_FOUND", 0x80020004, "no such interface, handler, plugin or position"),
    ("ERR_BAD_PARAM", 0x80020005, "parameter text malformed"),
    ("ERR_BAD_HEADER", 0x80020006, "received header too short or with the wrong magic"),
    ("ERR_NO_ENTRY", 0x80020008, "no method for the id, or a plugin entry point is missing"),
    ("ERR_EXISTS", 0x8002000A, "name already registered, or plugin already loaded"),
    ("ERR_UNSUPPORTED", 0x8002000B, "operation not supported"),
    ("ERR_LOCKED", 0x8002000D, "the registered interface refused to be replaced"),
    ("ERR_BAD_FLAG", 0x8002000E, "message is neither command nor reply"),
    ("ERR_EXIT", 0x80020010, 'result of the meta method "exit"'),
    ("ERR_NOT_LOADED", 0x80020011, "the interface exists, but its plugin could not be loaded"),
    ("ERR_RECV", 0x80030001, "socket receive failed"),
    ("ERR_CLOSED", 0x80030002, "the peer closed the connection"),
    ("ERR_WOULD_BLOCK", 0x80030004,
     "no data available now, or a receive failed in the middle of a message"),
    ("ERR_TIMEOUT", 0x80030008, "no answer within the time limit"),
    ("ERR_NO_INTERFACE", 0x80040001, "no interface at the given interface id"),
)


def to_signed(value: int) -> int:
    """The signed 32-bit reading of a 32-bit pattern (0x80020004 -> -2147352572)."""
    value &= 0xFFFFFFFF
    return value - 0x100000000 if value & 0x80000000 else value


#: name -> signed code
CODES = {name: to_signed(value) for name, value, _ in _TABLE}
_NAMES = {to_signed(value): name for name, value, _ in _TABLE}
_TEXTS = {to_signed(value): text for _, value, text in _TABLE}

ERR_NO_DISPATCHER = CODES["ERR_NO_DISPATCHER"]
ERR_FORMAT = CODES["ERR_FORMAT"]
ERR_NO_SLOT = CODES["ERR_NO_SLOT"]
ERR_NO_BUFFER = CODES["ERR_NO_BUFFER"]
ERR_FAILED = CODES["ERR_FAILED"]
ERR_NOT_FOUND = CODES["ERR_NOT_FOUND"]
ERR_BAD_PARAM = CODES["ERR_BAD_PARAM"]
ERR_BAD_HEADER = CODES["ERR_BAD_HEADER"]
ERR_NO_ENTRY = CODES["ERR_NO_ENTRY"]
ERR_EXISTS = CODES["ERR_EXISTS"]
ERR_UNSUPPORTED = CODES["ERR_UNSUPPORTED"]
ERR_LOCKED = CODES["ERR_LOCKED"]
ERR_BAD_FLAG = CODES["ERR_BAD_FLAG"]
ERR_EXIT = CODES["ERR_EXIT"]
ERR_NOT_LOADED = CODES["ERR_NOT_LOADED"]
ERR_RECV = CODES["ERR_RECV"]
ERR_CLOSED = CODES["ERR_CLOSED"]
ERR_WOULD_BLOCK = CODES["ERR_WOULD_BLOCK"]
ERR_TIMEOUT = CODES["ERR_TIMEOUT"]
ERR_NO_INTERFACE = CODES["ERR_NO_INTERFACE"]


def result_name(code: int) -> str | None:
    """The symbolic name of a code ("ERR_NOT_FOUND"), or None for one not in the table."""
    return _NAMES.get(to_signed(code))


def result_text(code: int) -> str | None:
    """The meaning of a code for people, or None for one not in the table."""
    return _TEXTS.get(to_signed(code))


def describe(code: int) -> str:
    """'ERR_NOT_FOUND (0x80020004): no such interface, ...', as zorctl prints it."""
    hexed = "0x%08X" % (code & 0xFFFFFFFF)
    name = result_name(code)
    if name is None:
        return hexed + " (not a known result code)"
    return "%s (%s): %s" % (name, hexed, result_text(code))


def table() -> tuple:
    """(name, signed value, meaning) for every code, in the header's order."""
    return tuple((name, to_signed(value), text) for name, value, text in _TABLE)

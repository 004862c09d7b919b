"""Parameter texts: key=value pairs separated by ',' and ended by ';'.

The readers here walk a text exactly as the library's readers do (src/meta/param_text.cpp
and the value syntax of vodavu::str::read_value), so a text the library accepts is accepted
here with the same values, and one it refuses is refused; a test checks both against the
C++ readers. The writer quotes text values as the library's answers do: in double quotes,
with '"' and '\\' escaped by a backslash; integers go bare.
"""

from __future__ import annotations

from typing import Iterable, Mapping

from .errors import TextError

_NAME_CHARS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_~")
# The white space that strtol passes over in the C locale.
_SPACE = frozenset(" \t\n\v\f\r")
_INT_MAX = 2**31 - 1
_INT_MIN = -(2**31)
#: interface and method names hold at most this many characters
NAME_MAX = 63


def is_name(s: str) -> bool:
    """True for a non-empty run of name characters (ASCII letters, digits, '_', '~')."""
    return bool(s) and all(c in _NAME_CHARS for c in s)


def skip_name(text: str, pos: int) -> int:
    n = len(text)
    while pos < n and text[pos] in _NAME_CHARS:
        pos += 1
    return pos


def read_value(text: str, pos: int) -> tuple[str, int, bool]:
    """Reads the value at pos: (value, position after it, quoted). A bare value runs to the
    next ',' or ';' or the end; a quoted one to the next unescaped '"' (an unclosed one to
    the end), a backslash taking the next character literally."""
    value, end, quoted, _ = _walk_value(text, pos)
    return value, end, quoted


def _walk_value(text: str, pos: int) -> tuple[str, int, bool, bool]:
    n = len(text)
    if pos >= n or text[pos] != '"':
        end = pos
        while end < n and text[end] != "," and text[end] != ";":
            end += 1
        return text[pos:end], end, False, True
    out = []
    p = pos + 1
    while True:
        if p >= n:
            return "".join(out), n, True, False
        c = text[p]
        if c == '"':
            return "".join(out), p + 1, True, True
        if c == "\\":
            if p + 1 >= n:
                return "".join(out), n, True, False
            out.append(text[p + 1])
            p += 2
            continue
        out.append(c)
        p += 1


def read_int(text: str, pos: int) -> tuple[int, int]:
    """Reads a decimal integer at pos as strtol with base 10 does, saturated to the signed
    32-bit range: (value, position after it). Without digits: (0, pos)."""
    n = len(text)
    p = pos
    while p < n and text[p] in _SPACE:
        p += 1
    negative = False
    if p < n and text[p] in "+-":
        negative = text[p] == "-"
        p += 1
    start = p
    while p < n and "0" <= text[p] <= "9":
        p += 1
    if p == start:
        return 0, pos
    # Long digit runs saturate; only their length matters past the range.
    digits = text[start:p].lstrip("0")
    magnitude = int(digits[:12]) if digits else 0
    if len(digits) > 12:
        magnitude = _INT_MAX + 2
    value = -magnitude if negative else magnitude
    return max(_INT_MIN, min(_INT_MAX, value)), p


def read_params(text: str, ints: Iterable[str] = (), strs: Iterable[str] = ()):
    """Reads the wanted keys from text as the library's pair readers do: ints are read as
    integers, strs as text values, other keys passed over. Returns (values, stop): values
    holds each wanted key that occurs (its last occurrence), stop is the position where
    the reading ended; the text is well-formed exactly when text[stop] is ';'."""
    ints = tuple(ints)
    strs = tuple(strs)
    values = {}
    p = 0
    n = len(text)
    while True:
        e = skip_name(text, p)
        if e == p or e >= n or text[e] != "=":
            return values, e
        key = text[p:e]
        v = e + 1
        if key in ints:
            values[key], e = read_int(text, v)
        elif key in strs:
            values[key], e, _ = read_value(text, v)
        else:
            _, e, _ = read_value(text, v)
        if e >= n or text[e] != ",":
            return values, e
        p = e + 1


def well_formed(text: str, stop: int) -> bool:
    return stop < len(text) and text[stop] == ";"


def _describe(text: str, pos: int) -> str:
    if pos >= len(text):
        return "the end of the text"
    c = text[pos]
    if " " < c < "\x7f":
        return "'%s' at offset %d" % (c, pos)
    return "%r at offset %d" % (c, pos)


def parse_pairs(text: str) -> list:
    """The pairs of a well-formed text as (key, value, quoted), in order; raises TextError
    for a malformed one (it does not end at its ';')."""
    pairs = []
    p = 0
    n = len(text)
    while True:
        e = skip_name(text, p)
        if e == p or e >= n or text[e] != "=":
            # The library's readers stop at a name without '=' and judge by what is there:
            # "a=1,b;" ends at its ';' and is well-formed, "a=1,b=" is not.
            p = e
            break
        value, v, quoted, closed = _walk_value(text, e + 1)
        if not closed:
            raise TextError("the quoted value of '%s' is not closed" % text[p:e], v)
        pairs.append((text[p:e], value, quoted))
        if v < n and text[v] == ",":
            p = v + 1
            continue
        p = v
        break
    if p >= n or text[p] != ";":
        raise TextError("expected ',' or ';', found %s" % _describe(text, p), p)
    return pairs


def parse(text: str) -> dict:
    """The pairs of a well-formed text as a dict of text values (a key that occurs twice
    takes its last value); raises TextError for a malformed text."""
    return {k: v for k, v, _ in parse_pairs(text)}


def to_int(value: str) -> int:
    """A bare value read as an integer the way the library's readers read one: leading
    white space, an optional sign, digits, saturated; the empty value is 0. Raises
    TextError for anything else."""
    number, end = read_int(value, 0)
    if end != len(value):
        raise TextError("not an integer: %r" % value, end)
    return number


def quote(value: str) -> str:
    """value in double quotes with '"' and '\\' escaped, as the library writes names."""
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def format_text(pairs: Mapping | Iterable = (), **kwargs) -> str:
    """Writes pairs (a mapping or (key, value) pairs, then keyword pairs) as a text:
    integers bare, everything else as a quoted string. format_text(a=2, b=3) is 'a=2,b=3;'.
    Raises ValueError for a key that is not a name or a value holding a NUL."""
    items = list(pairs.items() if isinstance(pairs, Mapping) else pairs) + list(kwargs.items())
    parts = []
    for key, value in items:
        if not is_name(key):
            raise ValueError("not a key (letters, digits, '_' and '~'): %r" % (key,))
        if isinstance(value, bool):
            value = int(value)
        if isinstance(value, int):
            parts.append("%s=%d" % (key, value))
            continue
        value = str(value)
        if "\0" in value:
            raise ValueError("a value cannot hold a NUL")
        parts.append(key + "=" + quote(value))
    return ",".join(parts) + ";"


def answer_int(text: str, key: str) -> int:
    """The integer of an answer "key=N;" (other pairs may come along). Raises TextError
    when the text is malformed, the key is missing or its value is not a 32-bit integer."""
    found = [(v, q) for k, v, q in parse_pairs(text) if k == key]
    if not found:
        raise TextError("the answer has no '%s'" % key)
    value, quoted = found[-1]
    sign = value[:1] in ("+", "-")
    digits = value[1:] if sign else value
    if quoted or not digits.isdigit() or not digits.isascii():
        raise TextError("'%s' is not a 32-bit integer" % key)
    number = int(value)
    if not _INT_MIN <= number <= _INT_MAX:
        raise TextError("'%s' is not a 32-bit integer" % key)
    return number


def answer_str(text: str, key: str) -> str:
    """The text of an answer key="...";. A peer that writes the value between the quotes
    without escaping it is still understood when the answer has exactly that shape."""
    try:
        found = [v for k, v, _ in parse_pairs(text) if k == key]
    except TextError:
        head = key + '="'
        if text.startswith(head) and text.endswith('";') and len(text) >= len(head) + 2:
            return text[len(head):-2]
        raise
    if not found:
        raise TextError("the answer has no '%s'" % key)
    return found[-1]

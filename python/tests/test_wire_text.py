"""Header, framing, result codes and parameter texts; the texts checked both ways against
the library's own C++ readers and writer (tests/python/text_probe.cpp)."""

from __future__ import annotations

import random
import re

import pytest

from conftest import REPO, hexed, unhexed
import zor
from zor import codes, text, wire


def test_header_bytes_match_the_worked_example():
    # findi for "echo" with serial 1, as docs/wire-protocol.md shows it byte for byte.
    frame = wire.command(1, 1, 3, 'name="echo";')
    assert frame == bytes.fromhex(
        "bab4d8b0 01000000 00000000 00000000 0100 0300 0d00 02 01".replace(" ", "")
    ) + b'name="echo";\0'
    answer = bytes.fromhex("bab4d8b0000000000300000004000280010002000000" "0101")
    hdr = wire.Header.unpack(answer)
    assert (hdr.reply, hdr.hret, hdr.ifid, hdr.method, hdr.size, hdr.flag) == \
        (3, codes.ERR_NOT_FOUND, 1, 2, 0, wire.FLAG_REPLY)
    assert hdr.is_reply and not hdr.is_command


def test_frame_reader_takes_messages_split_anywhere():
    stream = b"".join(wire.command(s, 2, 1, "x" * s) for s in range(1, 40))
    for step in (1, 7, 23, 24, 25, 1000):
        reader = wire.FrameReader()
        got = []
        for i in range(0, len(stream), step):
            got += reader.feed(stream[i:i + step])
        assert [h.serial for h, _ in got] == list(range(1, 40))
        assert all(body == b"x" * h.serial + b"\0" for h, body in got)
        assert reader.pending() == 0


def test_frame_reader_refuses_a_wrong_magic_after_good_messages():
    reader = wire.FrameReader()
    good = wire.command(1, 1, 1)
    assert len(reader.feed(good)) == 1 and reader.error is None
    # The messages before the fault are handed out; nothing after it.
    assert [h.serial for h, _ in reader.feed(wire.command(2, 1, 1) + b"\0" * 24 + good)] == [2]
    assert "magic" in reader.error
    assert reader.feed(good) == []


@pytest.mark.parametrize("value, error", [("a\0b", ValueError), ("x" * 65535, ValueError)])
def test_texts_that_no_message_carries_are_refused(value, error):
    with pytest.raises(error):
        wire.encode_text(value)
    assert len(wire.encode_text("x" * 65534)) == 65535


def test_result_codes_match_the_list_in_types_h():
    header = (REPO / "include" / "zor" / "types.h").read_text()
    rows = re.findall(r'XX\((\w+),\s*(0x[0-9A-Fa-f]+)u?,\s*"((?:[^"\\]|\\.)*)"\)', header)
    assert len(rows) >= 19, "the list in types.h was not found"
    listed = [(name, codes.to_signed(int(value, 16)), meaning.replace('\\"', '"'))
              for name, value, meaning in rows]
    assert list(codes.table()) == listed
    assert codes.ERR_TIMEOUT == codes.to_signed(0x80030008)
    assert codes.describe(codes.ERR_NOT_FOUND) == \
        "ERR_NOT_FOUND (0x80020004): no such interface, handler, plugin or position"
    assert codes.describe(-5) == "0xFFFFFFFB (not a known result code)"


@pytest.mark.parametrize("source, pairs", [
    (";", []),
    ("a=1;", [("a", "1", False)]),
    ('name="x\\"y\\\\z";', [("name", 'x"y\\z', True)]),
    ("a=,b=;", [("a", "", False), ("b", "", False)]),
    ("a=1,;", [("a", "1", False)]),            # an empty key after ',' ends the list
    ("k~_9=v v;rest", [("k~_9", "v v", False)]),  # nothing after ';' is read
    ("a=1x;", [("a", "1x", False)]),           # a bare text value runs to the ';'
    ("a=1,b;", [("a", "1", False)]),           # a name without '=' ends the walk there
])
def test_well_formed_texts(source, pairs):
    assert text.parse_pairs(source) == pairs


@pytest.mark.parametrize("source", [
    "", "a=1", "a = 1;", " a=1;", 'a="x', 'a="x"y;', "=1;", "a=1,b=", "a=1,b", "é=1;"])
def test_malformed_texts(source):
    with pytest.raises(zor.TextError):
        text.parse_pairs(source)


def test_format_writes_ints_bare_and_text_quoted():
    assert zor.format_text(a=2, b=-3) == "a=2,b=-3;"
    assert zor.format_text({"name": 'q"\\'}) == 'name="q\\"\\\\";'
    assert zor.format_text() == ";"
    for bad in ({"a b": 1}, {"": 1}, {"a": "x\0"}):
        with pytest.raises(ValueError):
            zor.format_text(bad)


# Characters that matter to the syntax, name characters, white space, controls, and
# characters beyond ASCII (which end names as the library's bytes 0x80-0xFF do).
_ALPHABET = list('",;=\\ \t\n\r\x01\x7f') + list("abcXYZ019_~") + ["é", "中", "\U0001F600"]


def _random_value(rng):
    return "".join(rng.choice(_ALPHABET) for _ in range(rng.randrange(0, 12)))


def _random_key(rng):
    return "".join(rng.choice("abk_~9") for _ in range(rng.randrange(1, 4)))


def _random_text(rng):
    """A text from the grammar, then often damaged, so both outcomes come up."""
    pairs = []
    for _ in range(rng.randrange(0, 5)):
        value = _random_value(rng)
        kind = rng.randrange(4)
        if kind == 0:
            written = text.quote(value)
        elif kind == 1:
            written = str(rng.randrange(-2**40, 2**40))
        elif kind == 2:
            written = " " * rng.randrange(2) + rng.choice("+-") + "9" * rng.randrange(0, 15)
        else:
            written = value.replace(",", "").replace(";", "")
        pairs.append(_random_key(rng) + "=" + written)
    source = ",".join(pairs) + ";"
    if rng.random() < 0.5 and source:
        i = rng.randrange(len(source))
        damage = rng.randrange(3)
        if damage == 0:
            source = source[:i] + source[i + 1:]
        elif damage == 1:
            source = source[:i] + rng.choice(_ALPHABET) + source[i:]
        else:
            source = source[:i]
    return source


def _byte_offset(source, stop):
    return len(source[:stop].encode("utf-8", "surrogateescape"))


def test_python_reads_texts_as_the_library_reads_them(probe):
    rng = random.Random(20261223)
    cases = []
    for _ in range(3000):
        source = _random_text(rng)
        keys = set(re.findall(r"[abk_~9]+", source)) or {"a"}
        for key in sorted(keys)[:3]:
            cases.append((source, key, rng.choice("si")))
    answers = probe.ask_many(["%s %s %s" % (kind, hexed(key), hexed(source))
                              for source, key, kind in cases])
    agreed_well_formed = 0
    for (source, key, kind), (stop, value) in zip(cases, answers):
        if kind == "s":
            values, py_stop = text.read_params(source, strs=(key,))
            expected = unhexed(value)
        else:
            values, py_stop = text.read_params(source, ints=(key,))
            expected = int(value)
        assert _byte_offset(source, py_stop) == int(stop), (source, key, kind)
        # The library presets its outputs; a key that never occurs leaves them alone.
        assert values.get(key, "" if kind == "s" else 0) == expected, (source, key, kind)
        if text.well_formed(source, py_stop):
            agreed_well_formed += 1
            if kind == "s":
                assert text.parse(source).get(key, "") == expected
    # Both outcomes were exercised, not only one.
    assert 0.2 * len(cases) < agreed_well_formed < 0.9 * len(cases)


def test_the_library_reads_back_what_python_writes(probe):
    rng = random.Random(7)
    cases = []
    for _ in range(2000):
        pairs = {}
        for _ in range(rng.randrange(1, 5)):
            key = _random_key(rng)
            pairs[key] = _random_value(rng) if rng.random() < 0.7 else \
                rng.randrange(-2**31, 2**31)
        cases.append((zor.format_text(pairs), pairs))
    lines, wanted = [], []
    for source, pairs in cases:
        for key, value in pairs.items():
            kind = "i" if isinstance(value, int) else "s"
            lines.append("%s %s %s" % (kind, hexed(key), hexed(source)))
            wanted.append((source, value, kind))
    for (source, value, kind), (stop, got) in zip(wanted, probe.ask_many(lines)):
        assert int(stop) == len(source.encode()) - 1, source  # it ended at the ';'
        assert (unhexed(got) if kind == "s" else int(got)) == value, source


def test_python_reads_back_what_the_library_writes(probe):
    rng = random.Random(11)
    values = [_random_value(rng) + _random_value(rng) for _ in range(1500)]
    values += ['"', "\\", '\\"', "a,b;c", ""]
    answers = probe.ask_many(["w " + hexed(v) for v in values])
    for value, (hret, answer) in zip(values, answers):
        assert int(hret) == 0
        written = unhexed(answer)
        # Byte for byte what Python writes, and read back to the same value.
        assert written == "name=" + text.quote(value) + ";"
        assert text.answer_str(written, "name") == value


def test_value_reader_matches_on_unclosed_and_escaped_values(probe):
    cases = ['"abc', '"a\\', '"a\\"b', '"a"b', "plain,rest", '""', '"\\\\"', "x;"]
    for source, (end, value) in zip(cases, probe.ask_many(["v " + hexed(c) for c in cases])):
        py_value, py_end, _ = text.read_value(source, 0)
        assert (py_end, py_value) == (int(end), unhexed(value)), source

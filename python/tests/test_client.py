"""The blocking client against a real zorhost, the Python server, and fake peers that
misbehave on purpose."""

from __future__ import annotations

import os
import subprocess
import threading

import pytest

from conftest import HostProcess, build_file, read_line
import zor
from zor import codes, meta, wire


def test_calls_by_name_and_by_ids(shared_host):
    with zor.Client(shared_host.address) as c:
        assert c.call("calc.add", "a=2,b=3;") == "sum=5;"
        assert c.call("echo.echo", "hello, world") == "hello, world"
        r = c.call_ids(1, meta.FINDI, 'name="echo";')
        assert (r.hret, r.text, r.ifid, r.method) == (0, "ifid=2;", 1, meta.FINDI)
        r = c.call_ids(2, 1, "by id")
        assert r.ok and r.text == "by id"
        r = c.exec("calc.mul", "a=6,b=7;")
        assert r.text == "product=42;" and (r.ifid, r.method) == (3, 3)


def test_shm_addresses_stay_on_the_socket(shared_host):
    # The host offers shared memory; this package answers on the socket all the same.
    path = str(shared_host.address)[len("unix:"):]
    with zor.Client("shm:" + path) as c:
        assert c.data_path == "socket"
        assert c.call("echo.echo", "over the socket") == "over the socket"
    with zor.Client("unix:" + path) as c:
        assert c.data_path == "socket"


def test_interfaces_and_introspection(shared_host):
    with zor.Client(shared_host.address) as c:
        names = [(i.ifid, i.name, i.mcount) for i in c.interfaces()]
        assert names[:3] == [(1, "meta", 12), (2, "echo", 2), (3, "calc", 4)]
        calc = c.introspect("calc")
        assert calc.stub is True and calc.plugin == "calc"
        assert [(m.id, m.name, m.desc) for m in calc.methods] == [
            (1, "add", "a=%d,b=%d;sum=%d"), (2, "sub", "a=%d,b=%d;diff=%d"),
            (3, "mul", "a=%d,b=%d;product=%d")]
        assert c.introspect("meta").method("msgs").id == 11
        with pytest.raises(zor.ZorError) as e:
            c.introspect("nosuch")
        assert e.value.code == codes.ERR_NOT_FOUND


@pytest.mark.parametrize("name, text, code", [
    ("nosuch.add", "a=1;", codes.ERR_NOT_FOUND),      # findi answers a negative id
    ("calc.nosuch", "a=1;", codes.ERR_NOT_FOUND),     # findm answers -1
    ("calc.add", "a=x;", codes.ERR_BAD_PARAM),        # the method refuses the text
    ("calc.add", "a=1,b=2", codes.ERR_BAD_PARAM),     # no ';'
    ("meta.iname", "ifid=99;", codes.ERR_NOT_FOUND),  # an empty slot
    ("meta.mnum", "ifid=99;", codes.ERR_NO_INTERFACE),
])
def test_error_replies_raise_with_code_and_name(shared_host, name, text, code):
    with zor.Client(shared_host.address) as c:
        with pytest.raises(zor.ZorError) as e:
            c.call(name, text)
        assert e.value.code == code and e.value.name == codes.result_name(code)
        assert codes.result_name(code) in str(e.value)
        # The connection goes on after an error reply.
        assert c.call("echo.echo", "still here") == "still here"


def test_reason_texts_of_error_replies(shared_host):
    with zor.Client(shared_host.address) as c:
        with pytest.raises(zor.ZorError) as e:
            c.call("calc.add", "a=2147483647,b=1;")
        assert e.value.reason == "sum out of the 32-bit range"
        assert "sum out of the 32-bit range" in str(e.value)
        r = c.exec("calc.add", "a=2147483647,b=1;")
        assert r.reason == "sum out of the 32-bit range" and r.text.startswith("reason=")


def test_error_replies_by_ids_are_returned_not_raised(shared_host):
    with zor.Client(shared_host.address) as c:
        for ifid, method, text, code in [(99, 1, None, codes.ERR_NOT_FOUND),
                                         (2, 99, None, codes.ERR_NO_ENTRY),
                                         (1, meta.INAME, "ifid=x;", codes.ERR_BAD_PARAM)]:
            r = c.call_ids(ifid, method, text)
            assert r.hret == code and not r.ok
            with pytest.raises(zor.ZorError):
                r.check()


@pytest.mark.parametrize("bad", ["calc", "calc.", ".add", "calc.add.x", "ca lc.add",
                                 "x" * 64 + ".add"])
def test_call_names_are_checked_before_anything_is_sent(shared_host, bad):
    with zor.Client(shared_host.address) as c:
        with pytest.raises(ValueError):
            c.call(bad)


def test_names_are_resolved_once_per_connection(py_server):
    calls = {"findi": 0, "findm": 0}
    meta_iface = py_server.server._slots[1]
    for name in calls:
        m = meta_iface.by_name(name)
        original = m.fn

        def counting(text, name=name, original=original):
            calls[name] += 1
            return original(text)
        m.fn = counting
    with zor.Client(py_server.address) as c:
        for _ in range(5):
            assert c.call("pycalc.add", "a=1,b=2;") == "sum=3;"
        assert c.call("pyecho.echo", "x") == "x"
        assert calls == {"findi": 2, "findm": 2}
        c.close()
        c.connect()
        assert c.call("pycalc.add", "a=1,b=2;") == "sum=3;"
        assert calls == {"findi": 3, "findm": 3}


def test_a_moved_interface_is_found_again(py_server):
    server = py_server.server
    with zor.Client(py_server.address) as c:
        assert c.call("pyecho.echo", "one") == "one"
        echo = server._slots[2]
        # pyecho moves from slot 2 to another slot; slot 2 is then empty.
        py_server.run(_move(server, echo))
        assert server._find("pyecho") != 2
        assert c.call("pyecho.echo", "two") == "two"


async def _move(server, iface):
    server.remove(iface.name)
    placeholder = zor.Interface("placeholder")
    server.add(placeholder)
    server.add(iface)
    server.remove("placeholder")


def test_reconnects_after_the_host_restarted(tmp_dir):
    host = HostProcess(tmp_dir)
    try:
        c = zor.Client(host.address, timeout=5)
        assert c.call("calc.add", "a=1,b=1;") == "sum=2;"
        host.stop()
        with pytest.raises(zor.ZorConnectionError):
            c.call("calc.add", "a=1,b=1;")
        assert not c.connected
        host = HostProcess(tmp_dir)
        assert c.call("calc.add", "a=2,b=2;") == "sum=4;"
        c.close()
    finally:
        host.stop()


def test_timeout_then_the_late_reply_is_dropped(fake_peer):
    def script(peer, conn):
        first, _ = peer.read_message(conn)
        second, _ = peer.read_message(conn)  # sent after the first call gave up
        conn.sendall(wire.reply(first, 0, "late") + wire.reply(second, 0, "on time"))
    peer = fake_peer(script)
    with zor.Client(peer.address, timeout=5) as c:
        with pytest.raises(zor.ZorTimeout) as e:
            c.call_ids(2, 1, "first", timeout=0.2)
        assert e.value.code == codes.ERR_TIMEOUT
        assert c.call_ids(2, 1, "second").text == "on time"
    peer.finish()
    serials = [h.serial for h, _ in peer.seen]
    assert serials[0] > 0 and serials[1] > serials[0]


def test_stray_replies_and_peer_commands(fake_peer):
    def script(peer, conn):
        cmd, _ = peer.read_message(conn)
        stray = cmd._replace(serial=cmd.serial + 1000)
        peer_cmd = wire.command(555, 7, 3, "from the peer")
        conn.sendall(wire.reply(stray, 0, "not yours") + peer_cmd + wire.reply(cmd, 0, "yours"))
        answer, _ = peer.read_message(conn)
        peer.answer_to_peer_command = answer
    peer = fake_peer(script)
    with zor.Client(peer.address) as c:
        assert c.call_ids(2, 1, "x").text == "yours"
        peer.finish()
    a = peer.answer_to_peer_command
    assert (a.flag, a.reply, a.hret, a.ifid, a.method, a.size) == \
        (wire.FLAG_REPLY, 555, codes.ERR_NO_DISPATCHER, 7, 3, 0)


@pytest.mark.parametrize("answer, error", [
    (b"\0" * 24, zor.ZorProtocolError),                                    # wrong magic
    (wire.HDR.pack(wire.MAGIC, 0, 1, 0, 2, 1, 0, 0, 1), zor.ZorProtocolError),  # no flag
    (wire.HDR.pack(wire.MAGIC, 0, 1, 0, 2, 1, 3, 1, 1) + b"abc", zor.ZorProtocolError),
    (wire.HDR.pack(wire.MAGIC, 0, 1, 0, 2, 1, 10, 1, 1) + b"abc", zor.ZorConnectionError),
    (b"", zor.ZorConnectionError),                                         # peer gone
])
def test_broken_peers_fail_the_call_and_close(fake_peer, answer, error):
    def script(peer, conn):
        peer.read_message(conn)
        conn.sendall(answer)
    peer = fake_peer(script)
    c = zor.Client(peer.address, timeout=5)
    with pytest.raises(error) as e:
        c.call_ids(2, 1, "x")
    assert isinstance(e.value, zor.ZorError) and e.value.code < 0
    assert not c.connected
    peer.finish()


def test_a_peer_that_never_answers_times_out(fake_peer):
    release = threading.Event()

    def script(peer, conn):
        peer.read_message(conn)
        release.wait(10)
    peer = fake_peer(script)
    with zor.Client(peer.address, timeout=0.3) as c:
        with pytest.raises(zor.ZorTimeout):
            c.call("echo.echo", "x")  # findi is never answered
        assert c.connected
    release.set()
    peer.finish()


def test_connect_failures(tmp_dir):
    with pytest.raises(zor.ZorConnectionError) as e:
        zor.Client("unix:%s/nothing.sock" % tmp_dir)
    assert "is zorhost running" in str(e.value)
    with pytest.raises(zor.ZorConnectionError):
        zor.Client("tcp:127.0.0.1:1")


@pytest.mark.parametrize("text, ok", [
    ("unix:/tmp/x.sock", "unix:/tmp/x.sock"), ("tcp:127.0.0.1:7000", "tcp:127.0.0.1:7000"),
    ("tcp:127.0.0.1:0", "tcp:127.0.0.1:0"), ("unix:", None), ("unix:" + "p" * 106, None),
    ("tcp:127.0.0.1", None), ("tcp:localhost:80", "tcp:localhost:80"),
    ("tcp:[::1]:80", "tcp:[::1]:80"), ("tcp:::1:80", None), ("tcp:1.2.3:80", None),
    ("tcp:1.2.3.4:65536", None),
    ("tcp:1.2.3.4:+80", None), ("tcp:1.2.3.4:", None), ("udp:1.2.3.4:5", None), ("", None),
    ("shm:/tmp/x.sock", "shm:/tmp/x.sock"), ("shm:", None), ("shm:" + "p" * 106, None),
])
def test_address_syntax(text, ok):
    if ok is None:
        with pytest.raises(zor.AddressError):
            zor.parse_address(text)
    else:
        assert str(zor.parse_address(text)) == ok


def test_default_address_is_used_only_in_a_private_folder(tmp_dir, monkeypatch):
    monkeypatch.delenv("ZOR_ADDRESS", raising=False)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_dir))
    assert zor.default_socket_path() == "%s/zor/zorhost.sock" % tmp_dir
    folder = tmp_dir / "zor"
    folder.mkdir(mode=0o755)
    os.chmod(folder, 0o755)
    with pytest.raises(zor.AddressError) as e:
        zor.Client()
    assert "open to other users" in str(e.value)
    os.chmod(folder, 0o700)
    with pytest.raises(zor.ZorConnectionError):  # private, but nothing listens
        zor.Client()
    monkeypatch.setenv("ZOR_ADDRESS", "bogus")
    with pytest.raises(zor.AddressError) as e:
        zor.Client()
    assert "ZOR_ADDRESS" in str(e.value)
    monkeypatch.delenv("XDG_RUNTIME_DIR")
    monkeypatch.delenv("ZOR_ADDRESS")
    assert zor.default_socket_path() == "/tmp/zor-%d/zorhost.sock" % os.getuid()


@pytest.mark.parametrize("given", [None, ""])
def test_an_empty_address_means_zor_address_else_the_default_socket(shared_host, tmp_dir,
                                                                     monkeypatch, given):
    # The rule of every client of the family: "" is no address given, as None is.
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_dir))
    os.mkdir(tmp_dir / "zor", 0o700)
    os.symlink(shared_host.path, tmp_dir / "zor" / "zorhost.sock")
    for env in (None, ""):  # unset, empty: the default socket
        if env is None:
            monkeypatch.delenv("ZOR_ADDRESS", raising=False)
        else:
            monkeypatch.setenv("ZOR_ADDRESS", env)
        with zor.Client(given) as c:
            assert str(c.address) == "unix:%s/zor/zorhost.sock" % tmp_dir
            assert c.call("echo.echo", "by default") == "by default"
    none = "unix:%s/none.sock" % tmp_dir
    monkeypatch.setenv("ZOR_ADDRESS", none)
    with pytest.raises(zor.ZorConnectionError) as e:
        zor.Client(given)
    assert none in str(e.value)


def test_the_default_address_reaches_zorhost(tmp_dir, monkeypatch):
    monkeypatch.delenv("ZOR_ADDRESS", raising=False)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(tmp_dir))
    os.mkdir(tmp_dir / "zor", 0o700)
    # zorhost puts its default socket in the same place.
    proc = subprocess.Popen([str(build_file("bin", "zorhost")),
                             "--plugins", str(build_file("etc", "plugins.xml"))],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=dict(os.environ))
    try:
        line = read_line(proc.stdout, 20)
        assert line.decode().strip() == "listening on unix:%s/zor/zorhost.sock" % tmp_dir
        with zor.Client() as c:
            assert c.call("echo.echo", "default") == "default"
    finally:
        proc.terminate()
        proc.wait(5)
        proc.stdout.close()

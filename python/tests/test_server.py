"""The Python server: its meta answers byte for byte against zorhost's, zorctl and the
Python clients against it, broken peers, socket files, and the shipped example."""

from __future__ import annotations

import asyncio
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import time

import pytest

from conftest import (REPO, HostProcess, ServerThread, build_file, read_line, recv_exact,
                      sample_interfaces)
import zor
from zor import codes, meta, wire

def mirror_of(address: str) -> zor.Server:
    """A Python server with the interfaces zorhost describes, in the same slots, with the
    same method ids, names and descriptions; echo methods answer their text, as echo's
    do. (Only meta and echo are called below.)"""
    with zor.Client(address) as c:
        infos = c.interfaces()
    server = zor.Server()
    for info in infos[1:]:
        iface = zor.Interface(info.name, [
            zor.Method(m.id, m.name, (lambda text: text) if m.name == "echo" else
                       (lambda text: zor.NO_REPLY), m.desc) for m in info.methods])
        assert server.add(iface, info.ifid) == info.ifid
        assert iface.mcount == info.mcount and not info.stub
    return server


def exchange(address: str, frames: list, answers: int) -> list:
    """Sends raw frames on one connection and reads `answers` messages back."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    s.connect(address[5:])
    try:
        s.sendall(b"".join(frames))
        out = []
        for _ in range(answers):
            hdr = wire.Header.unpack(recv_exact(s, 24))
            out.append((hdr._replace(serial=0), recv_exact(s, hdr.size)))
        return out
    finally:
        s.close()


META_REQUESTS = [
    (1, meta.INUM, None), (1, meta.INAME, "ifid=1;"), (1, meta.INAME, "ifid=2;"),
    (1, meta.INAME, "ifid=99;"), (1, meta.INAME, "ifid=200;"), (1, meta.INAME, "ifid=-1;"),
    (1, meta.INAME, "ifid=x;"), (1, meta.INAME, "ifid=1"), (1, meta.INAME, None),
    (1, meta.INAME, "ifid= +2;"), (1, meta.INAME, "other=1,ifid=2;"),
    (1, meta.FINDI, 'name="echo";'), (1, meta.FINDI, "name=echo;"),
    (1, meta.FINDI, 'name="nosuch";'), (1, meta.FINDI, ";"), (1, meta.FINDI, None),
    (1, meta.FINDI, 'name="%s";' % ("e" * 70)), (1, meta.FINDI, 'name="ec\\ho";'),
    (1, meta.MNUM, "ifid=1;"), (1, meta.MNUM, "ifid=2;"), (1, meta.MNUM, "ifid=9;"),
    (1, meta.MNAME, "ifid=2,funid=1;"), (1, meta.MNAME, "ifid=2,funid=0;"),
    (1, meta.MNAME, "ifid=2,funid=7;"), (1, meta.MNAME, "ifid=9,funid=1;"),
    (1, meta.MNAME, "funid=3,ifid=1;"), (1, meta.MNAME, "ifid=1;"),
    (1, meta.MDESC, "ifid=2,funid=1;"), (1, meta.MDESC, "ifid=1,funid=10;"),
    (1, meta.FINDM, 'ifid=2,name="echo";'), (1, meta.FINDM, 'ifid=1,name="msgs";'),
    (1, meta.FINDM, 'ifid=2,name="nosuch";'), (1, meta.FINDM, 'ifid=9,name="echo";'),
    (1, meta.FINDM, "ifid=2;"), (1, meta.FINDM, 'name="echo";'),
    (1, meta.EXEC, "echo.echo:hi there"), (1, meta.EXEC, "meta.inum:"),
    (1, meta.EXEC, "meta.exec:echo.echo:nested"), (1, meta.EXEC, "meta.iname:ifid=2;"),
    (1, meta.EXEC, "meta.iname:ifid=99;"), (1, meta.EXEC, "meta.findm:ifid=9,name=\"x\";"),
    (1, meta.EXEC, "nosuch.echo:x"), (1, meta.EXEC, "echo.nosuch:x"), (1, meta.EXEC, "echo"),
    (1, meta.EXEC, "echo.echo"), (1, meta.EXEC, ".echo:x"), (1, meta.EXEC, None),
    (1, meta.EXEC, "%s.echo:x" % ("e" * 64)), (1, meta.EXEC, "meta.mnum:ifid=x;"),
    (1, meta.MSGS, None), (1, 0, None), (1, 12, None), (1, 999, None),
    (1, meta.EXIT, None), (1, meta.EXEC, "meta.exit:"),  # refused: no --allow-exit
    (2, 1, "plain"), (2, 1, 'with "quotes", commas; and \\'), (2, 0, None), (2, 2, None),
    (50, 1, None), (0, 0, None),
]


def test_meta_answers_match_zorhost_byte_for_byte(tmp_dir):
    host = HostProcess(tmp_dir, stubs=False)
    st = ServerThread(mirror_of(host.address), "unix:%s/py.sock" % tmp_dir)
    try:
        frames = [wire.command(i + 1, ifid, method, text)
                  for i, (ifid, method, text) in enumerate(META_REQUESTS)]
        # A message with neither flag, a text without its NUL, and a reply (answered never).
        frames.append(wire.HDR.pack(wire.MAGIC, 900, 0, 0, 1, 1, 0, 0, 1))
        frames.append(wire.HDR.pack(wire.MAGIC, 901, 0, 0, 1, 2, 7, 2, 1) + b"ifid=1;")
        frames.append(wire.HDR.pack(wire.MAGIC, 902, 0, 0, 1, 1, 0, 3, 1))
        frames.append(wire.command(903, 1, meta.INUM))
        n = len(META_REQUESTS) + 3
        theirs = exchange(host.address, frames, n)
        ours = exchange(st.address, frames, n)
        for request, a, b in zip(META_REQUESTS + ["noflag", "nonul", "after"], theirs, ours):
            assert b == a, request
    finally:
        st.stop()
        host.stop()


def run_zorctl(address, *args, timeout=20):
    return subprocess.run([str(build_file("bin", "zorctl")), "-a", address, *args],
                          capture_output=True, text=True, timeout=timeout)


def test_zorctl_stats_says_the_python_server_does_not_offer_it(py_server):
    r = run_zorctl(py_server.address, "stats")
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert ("%s does not offer the stats interface" % py_server.address) in r.stderr


def test_zorctl_against_the_python_server(py_server):
    a = py_server.address
    r = run_zorctl(a, "list")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "IFID  NAME    METHODS  LOADED  PLUGIN", "1     meta    11       -       -",
        "2     pyecho  1        -       -", "3     pycalc  7        -       -"]
    r = run_zorctl(a, "introspect", "pycalc")
    assert r.returncode == 0
    assert r.stdout.splitlines()[:3] == [
        "interface pycalc (ifid 3, 8 method ids)", "ID  NAME      DESCRIPTION",
        "1   add       a=%d,b=%d;sum=%d"]
    for args, code, out in [
        (("call", "pyecho.echo", "hello"), 0, "hello\n"),
        (("call", "pycalc.add", "a=2,b=3;"), 0, "sum=5;\n"),
        (("call", "pycalc.slow_add", "a=2,b=3;"), 0, "sum=5;\n"),
        (("call", "pycalc.add", "a=2;"), 1, ""),
        (("call", "pycalc.fails"), 1, 'reason="RuntimeError: a fault inside the method";\n'),
        (("call", "pycalc.refuses"), 1, 'reason="not today";\n'),
        (("call", "nosuch.x"), 1, ""),
        (("send", "1", "2", "ifid=2;"), 0, 'hret: 0\ntext: name="pyecho";\n'),
        (("send", "3", "7"), 0, "hret: 5\ntext: five\n"),
        (("-t", "300", "call", "pycalc.silent"), 3, ""),
    ]:
        r = run_zorctl(a, *args)
        assert (r.returncode, r.stdout) == (code, out), (args, r.stderr)
    r = run_zorctl(a, "--json", "call", "pycalc.refuses")
    assert json.loads(r.stdout)["code"] == "ERR_UNSUPPORTED"
    r = run_zorctl(a, "introspect", "--xml")
    assert r.returncode == 0 and '<msgif ifno="2" name="pyecho" mcount="2">' in r.stdout


def test_python_clients_against_the_python_server(py_server):
    with zor.Client(py_server.address, timeout=2) as c:
        assert c.call("pyecho.echo", "round trip") == "round trip"
        assert c.call("pycalc.slow_add", "a=40,b=2;") == "sum=42;"
        for name, code, reason in [("pycalc.fails", codes.ERR_FAILED,
                                    "RuntimeError: a fault inside the method"),
                                   ("pycalc.refuses", codes.ERR_UNSUPPORTED, "not today"),
                                   ("pycalc.add", codes.ERR_BAD_PARAM, "")]:
            with pytest.raises(zor.ZorError) as e:
                c.call(name, "a=1;")
            assert (e.value.code, e.value.reason) == (code, reason)
        assert c.call_ids(3, 7).hret == 5
        # A method that fails answers on the command it came with: exec's own ids through
        # exec, as the library's dispatcher answers a failed method.
        for via_exec, ids in ((False, (3, 4)), (True, (1, meta.EXEC))):
            r = c.exec("pycalc.refuses") if via_exec else c.call_ids(3, 4)
            assert (r.hret, r.reason, (r.ifid, r.method)) == \
                (codes.ERR_UNSUPPORTED, "not today", ids)
        with pytest.raises(zor.ZorTimeout):
            c.call("pycalc.silent", timeout=0.2)
        assert c.call("pyecho.echo", "after") == "after"
        calc = c.introspect("pycalc")
        assert calc.stub is False and [m.id for m in calc.methods] == [1, 2, 3, 4, 5, 7]

    async def many():
        async with await zor.AsyncClient.connect(py_server.address, timeout=30) as c:
            texts = await asyncio.gather(*(c.call("pycalc.slow_add", "a=%d,b=1;" % i)
                                           for i in range(2000)))
            assert texts == ["sum=%d;" % (i + 1) for i in range(2000)]
    asyncio.run(asyncio.wait_for(many(), 60))


def test_zorctl_prints_a_failed_methods_reason_before_the_codes_text(py_server):
    r = run_zorctl(py_server.address, "call", "pycalc.fails")
    assert r.returncode == 1
    assert r.stderr.startswith("error: RuntimeError: a fault inside the method\n"
                               "  ERR_FAILED (0x80020001): "), r.stderr


def test_the_exceptions_text_goes_only_to_peers_the_disclosure_rule_admits():
    from zor.server import peer_sees_detail
    a, b = socket.socketpair(socket.AF_UNIX)
    with a, b:
        assert peer_sees_detail(a)  # this process's own user
    listener = socket.create_server(("127.0.0.1", 0))
    with listener, socket.create_connection(listener.getsockname(), timeout=5) as c:
        served, _ = listener.accept()
        with served:
            assert not peer_sees_detail(served)


def test_a_tcp_peer_gets_no_text_with_a_failed_method():
    st = ServerThread(zor.Server(sample_interfaces()), "tcp:127.0.0.1:0")
    try:
        with zor.Client(st.address, timeout=5) as c:
            with pytest.raises(zor.ZorError) as e:
                c.call("pycalc.fails")
            assert (e.value.code, e.value.reason) == (codes.ERR_FAILED, "")
            # A reason the method chose to give still goes to every peer.
            r = c.call_ids(3, 4)
            assert (r.hret, r.reason) == (codes.ERR_UNSUPPORTED, "not today")
    finally:
        st.stop()


def test_a_wrong_magic_closes_only_that_connection(py_server):
    good = zor.Client(py_server.address)
    bad = socket.socket(socket.AF_UNIX)
    bad.settimeout(5)
    bad.connect(py_server.address[5:])
    bad.sendall(wire.command(1, 1, 1) + b"\x00" * 24)
    hdr = wire.Header.unpack(recv_exact(bad, 24))  # answered before the fault
    assert hdr.reply == 1 and recv_exact(bad, hdr.size) == b"num=3;\0"
    assert bad.recv(100) == b""  # then closed
    bad.close()
    assert good.call("pyecho.echo", "unaffected") == "unaffected"
    good.close()


def test_sizes_the_peer_gets_wrong(py_server):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    s.connect(py_server.address[5:])
    # The longest message there is: its text cut by the serving side's rule.
    s.sendall(wire.HDR.pack(wire.MAGIC, 1, 0, 0, 2, 1, 65535, 2, 1) + b"y" * 65535)
    hdr = wire.Header.unpack(recv_exact(s, 24))
    assert (hdr.reply, hdr.size) == (1, 65535)
    assert recv_exact(s, hdr.size) == b"y" * 65534 + b"\0"
    # A header announcing more than ever comes: nothing is answered, nothing breaks.
    s.sendall(wire.HDR.pack(wire.MAGIC, 2, 0, 0, 2, 1, 5000, 2, 1) + b"short")
    s.settimeout(0.3)
    with pytest.raises(socket.timeout):
        s.recv(1)
    s.close()
    with zor.Client(py_server.address) as c:
        assert c.call("pyecho.echo", "fine") == "fine"


def test_a_peer_that_never_reads_does_not_stop_the_others(py_server):
    flood = socket.socket(socket.AF_UNIX)
    flood.connect(py_server.address[5:])
    flood.setblocking(False)
    batch = wire.command(1, 2, 1, "z" * 4000) * 64
    sent, stalled_since = 0, None
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and sent < 200 * 1024 * 1024:
        try:
            sent += flood.send(batch)
            stalled_since = None
        except BlockingIOError:
            stalled_since = stalled_since or time.monotonic()
            if time.monotonic() - stalled_since > 0.5:
                break
            time.sleep(0.01)
    assert stalled_since is not None, "the server kept reading from a peer that never reads"
    with zor.Client(py_server.address) as c:
        assert c.call("pyecho.echo", "served") == "served"
    flood.close()


def test_socket_files(tmp_dir):
    path = tmp_dir / "s.sock"

    async def main():
        server = zor.Server(sample_interfaces())
        await server.listen("unix:%s" % path)
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        # A second server on the same live socket is refused.
        with pytest.raises(zor.AddressError):
            await zor.Server().listen("unix:%s" % path)
        tcp = await server.listen("tcp:127.0.0.1:0")
        assert tcp.port > 0
        c = await zor.AsyncClient.connect(tcp)
        assert await c.call("pyecho.echo", "over tcp") == "over tcp"
        await c.close()
        await server.close()
        assert not path.exists()
        # A file left behind by a server that ended is replaced; a file that is no socket
        # is never touched.
        leftover = socket.socket(socket.AF_UNIX)
        leftover.bind(str(path))
        leftover.close()
        again = zor.Server()
        await again.listen("unix:%s" % path)
        await again.close()
        path.write_text("not a socket")
        with pytest.raises(zor.AddressError):
            await zor.Server().listen("unix:%s" % path)
        assert path.read_text() == "not a socket"
    asyncio.run(asyncio.wait_for(main(), 30))


def test_meta_exit_is_refused_unless_allowed(tmp_dir):
    async def main():
        refusing = zor.Server()
        a = await refusing.listen("unix:%s/r.sock" % tmp_dir)
        async with await zor.AsyncClient.connect(a) as c:
            assert (await c.call_ids(1, meta.EXIT)).hret == codes.ERR_UNSUPPORTED
        await refusing.close()
        allowing = zor.Server(allow_exit=True)
        a = await allowing.listen("unix:%s/a.sock" % tmp_dir)
        c = await zor.AsyncClient.connect(a)
        c.submit(1, meta.EXIT)
        await asyncio.wait_for(allowing.serve_forever(), 5)
        assert not os.path.exists(a.path)
        await c.close()
    asyncio.run(asyncio.wait_for(main(), 30))


def test_interfaces_are_checked_when_declared():
    with pytest.raises(ValueError):
        zor.Interface("bad name")
    with pytest.raises(ValueError):
        zor.Method(0, "zero", print)
    iface = zor.Interface("x", [zor.Method(1, "a", print)])
    with pytest.raises(ValueError):
        iface.add(zor.Method(1, "b", print))
    server = zor.Server([iface])
    with pytest.raises(zor.ZorError) as e:
        server.add(zor.Interface("x"))
    assert e.value.code == codes.ERR_EXISTS
    for i in range(125):
        server.add(zor.Interface("i%d" % i))
    with pytest.raises(zor.ZorError) as e:
        server.add(zor.Interface("one_too_many"))
    assert e.value.code == codes.ERR_NO_SLOT


_RUN_SCRIPT = """
import sys, zor
iface = zor.Interface("pyecho")
iface.add(zor.Method(1, "echo", lambda text: text))
zor.Server([iface]).run(sys.argv[1:])
"""


def test_run_tells_where_it_listens(tmp_dir):
    # Without on_listening, run prints one line a listener, a tcp: port 0 with the port it
    # got, so that whoever started the program can reach it.
    path = tmp_dir / "run.sock"
    env = dict(os.environ, PYTHONPATH=str(REPO / "python"))
    proc = subprocess.Popen([sys.executable, "-c", _RUN_SCRIPT, "tcp:127.0.0.1:0",
                             "unix:%s" % path], stdout=subprocess.PIPE, env=env)
    try:
        first = read_line(proc.stdout, 20).decode()
        second = read_line(proc.stdout, 20).decode()
        assert first.startswith("listening on tcp:127.0.0.1:"), first
        port = int(first.rstrip("\n").rsplit(":", 1)[1])
        assert port > 0
        assert second == "listening on unix:%s\n" % path
        r = run_zorctl("tcp:127.0.0.1:%d" % port, "call", "pyecho.echo", "over tcp")
        assert (r.returncode, r.stdout) == (0, "over tcp\n"), r.stderr
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_the_echo_example(tmp_dir):
    path = tmp_dir / "pyecho.sock"
    env = dict(os.environ, PYTHONPATH=str(REPO / "python"))
    proc = subprocess.Popen([sys.executable, str(REPO / "examples" / "python" / "echo_server.py"),
                             "--listen", "unix:%s" % path], stdout=subprocess.PIPE, env=env)
    try:
        line = read_line(proc.stdout, 20).decode()
        assert line == "listening on unix:%s\n" % path
        r = run_zorctl("unix:%s" % path, "call", "pyecho.echo", "hello, python")
        assert (r.returncode, r.stdout) == (0, "hello, python\n")
        r = run_zorctl("unix:%s" % path, "introspect", "pyecho")
        assert "1   echo  text;text (answers with the text it got)" in r.stdout
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(10) == 0
        assert not path.exists()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)
        proc.stdout.close()


def test_without_msgs_the_description_is_learnt_method_by_method(tmp_dir):
    server = zor.Server(sample_interfaces())
    msgs = server._slots[1].by_name("msgs")

    def refuse(text):
        raise zor.ZorError(codes.ERR_FORMAT)
    msgs.fn = refuse
    st = ServerThread(server, "unix:%s/q.sock" % tmp_dir)
    try:
        with zor.Client(st.address) as c:
            infos = c.interfaces()
            assert [(i.ifid, i.name, i.mcount, i.stub) for i in infos] == [
                (1, "meta", 12, None), (2, "pyecho", 2, None), (3, "pycalc", 8, None)]
            assert [m.id for m in infos[2].methods] == [1, 2, 3, 4, 5, 7]
            assert infos[2].methods[0].desc == "a=%d,b=%d;sum=%d"
            assert c.introspect("pycalc").methods == infos[2].methods
        # zorctl takes the same way; the Python command line prints what it prints.
        for args in (("list",), ("introspect", "pycalc")):
            ours = subprocess.run([sys.executable, "-m", "zor", "-a", st.address, *args],
                                  capture_output=True, text=True, timeout=30,
                                  env=dict(os.environ, PYTHONPATH=str(REPO / "python")))
            theirs = run_zorctl(st.address, *args)
            assert (ours.returncode, ours.stdout) == (theirs.returncode, theirs.stdout)
            if args == ("list",):
                assert "the peer gave no description" in ours.stdout
    finally:
        st.stop()


def test_blocking_client_over_tcp(tmp_dir):
    st = ServerThread(zor.Server(sample_interfaces()), "tcp:127.0.0.1:0")
    try:
        assert st.address.startswith("tcp:127.0.0.1:") and not st.address.endswith(":0")
        with zor.Client(st.address) as c:
            assert c.call("pyecho.echo", "over tcp") == "over tcp"
            assert c.call("pycalc.add", "a=1,b=2;") == "sum=3;"
    finally:
        st.stop()

"""The Python server against hostile and careless peers: a small fixture server
(hostile_fixture.py) in a process of its own, attacked by scripted peers on raw sockets.
Memory is the child's VmRSS; every wait is for an event (a socket closed, a count the
fixture reports) within a scaled deadline."""

from __future__ import annotations

import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import read_line, recv_exact, scaled, wait_until
import zor
from zor import codes, wire

FIXTURE = Path(__file__).resolve().parent / "hostile_fixture.py"
IFID = 2  # the fixture's interface, in the first free slot
ECHO, BIG, NEVER, SLOW, CANCELS_ITSELF, EXITS, EXITS_LATER, INTERRUPTED, STATE = range(1, 10)
MIB = 1 << 20


class Fixture:
    def __init__(self, folder: Path, **settings):
        self.path = str(folder / "hostile.sock")
        self.log = open(folder / "hostile.log", "w+")
        self.proc = subprocess.Popen(
            [sys.executable, str(FIXTURE), self.path, json.dumps(settings)],
            stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL)
        lines = [read_line(self.proc.stdout, 20.0) for _ in range(2)]
        if not all(l.startswith(b"listening on ") for l in lines):
            self.stop()
            pytest.fail("the fixture did not start: %r; log: %s" % (lines, self.log_text()))
        self.unix = lines[0].decode().split(" ", 2)[2].strip()
        self.tcp = lines[1].decode().split(" ", 2)[2].strip()
        _, ip, port = self.tcp.split(":")
        self.tcp_addr = (ip, int(port))
        self.client = zor.Client(self.unix, timeout=scaled(10))

    def log_text(self) -> str:
        self.log.seek(0)
        return self.log.read()

    def rss(self) -> int:
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmRSS for the fixture")

    def state(self) -> dict:
        return json.loads(self.client.call_ids(IFID, STATE).check())

    def connect(self, kind: str) -> socket.socket:
        if kind == "unix":
            s = socket.socket(socket.AF_UNIX)
            s.settimeout(scaled(10))
            s.connect(self.path)
        else:
            s = socket.create_connection(self.tcp_addr, timeout=scaled(10))
        return s

    def stop(self):
        if self.proc.stdout.closed:
            return
        if hasattr(self, "client"):
            self.client.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(scaled(10))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(scaled(10))
        self.proc.stdout.close()
        self.log.close()


@pytest.fixture
def hostile(tmp_dir):
    made = []

    def start(**settings):
        f = Fixture(tmp_dir, **settings)
        made.append(f)
        return f
    yield start
    for f in made:
        f.stop()


def closed_by_server(s: socket.socket) -> bool:
    """Whether the server closed s (without blocking): EOF or a reset."""
    if not select.select([s], [], [], 0)[0]:
        return False
    try:
        while True:
            data = s.recv(65536, socket.MSG_DONTWAIT)
            if not data:
                return True
    except BlockingIOError:
        return False
    except ConnectionError:
        return True


def echo_answered(s: socket.socket, serial: int, text: str) -> bool:
    s.sendall(wire.command(serial, IFID, ECHO, text))
    hdr = wire.Header.unpack(recv_exact(s, 24))
    return (hdr.reply, hdr.hret, recv_exact(s, hdr.size)) == (serial, 0, text.encode() + b"\0")


def partial_message() -> bytes:
    """A header announcing 65,000 bytes and 30,000 of them."""
    return wire.HDR.pack(wire.MAGIC, 1, 0, 0, IFID, ECHO, 65000, wire.FLAG_COMMAND, 1) + \
        b"p" * 30000


def test_network_peers_holding_unfinished_messages_are_closed_at_the_deadline(hostile):
    f = hostile(message_timeout=0.3)
    # 150 TCP peers each hold most of a message; 10 more trickle theirs a byte a turn.
    holders = [f.connect("tcp") for _ in range(150)]
    tricklers = [f.connect("tcp") for _ in range(10)]
    local = f.connect("unix")
    for s in holders + [local]:
        s.sendall(partial_message())
    for s in tricklers:
        s.sendall(wire.HDR.pack(wire.MAGIC, 1, 0, 0, IFID, ECHO, 65000, wire.FLAG_COMMAND, 1))
    open_ = set(holders + tricklers)

    def all_closed():
        for s in list(open_):
            if closed_by_server(s):
                open_.discard(s)
            elif s in tricklers:
                try:
                    s.send(b"t")
                except OSError:
                    open_.discard(s)
        return not open_
    assert wait_until(all_closed, 20, step=0.02), "%d peers still open" % len(open_)
    # A local peer is not timed out unless asked: its message, finished now, is answered.
    local.sendall(b"p" * 35000)
    hdr = wire.Header.unpack(recv_exact(local, 24))
    assert (hdr.reply, hdr.hret, hdr.size) == (1, 0, 65000)
    recv_exact(local, hdr.size)
    for s in holders + tricklers + [local]:
        s.close()
    assert wait_until(lambda: f.state()["connections"] == 1, 20)
    assert "a message that started arriving is not whole after 0.3 s" in f.log_text()


def test_the_limits_table(hostile):
    """Connections over a limit are closed at once; those under it are served."""
    cases = [
        # (settings, kind of the peers, how many are served, how many are turned away)
        (dict(max_connections=8), "unix", 7, 3),  # the fixture's own state client is one
        (dict(max_per_peer=4), "tcp", 4, 2),
        (dict(max_per_peer=4), "unix", 3, 2),  # the state client is this uid's fourth
    ]
    for settings, kind, served, refused in cases:
        f = hostile(**settings)
        try:
            f.state()  # the state client is connected and admitted first
            ok = [f.connect(kind) for _ in range(served)]
            for i, s in enumerate(ok):
                assert echo_answered(s, i + 1, "served"), (settings, i)
            over = [f.connect(kind) for _ in range(refused)]
            for s in over:
                assert wait_until(lambda: closed_by_server(s), 10), settings
            # The others go on, and one leaving makes room for another.
            assert echo_answered(ok[0], 99, "still served"), settings
            ok.pop().close()
            assert wait_until(lambda: f.state()["connections"] == served, 10), settings
            again = f.connect(kind)
            assert echo_answered(again, 1, "room again"), settings
            for s in ok + over + [again]:
                s.close()
        finally:
            f.stop()


def test_idle_network_peers_are_closed_and_local_ones_kept(hostile):
    f = hostile(idle_timeout=0.3)
    quiet_tcp = [f.connect("tcp") for _ in range(5)]
    quiet_local = f.connect("unix")
    assert echo_answered(quiet_tcp[0], 1, "then quiet")
    assert wait_until(lambda: all(closed_by_server(s) for s in quiet_tcp), 20)
    assert echo_answered(quiet_local, 1, "kept")
    for s in quiet_tcp + [quiet_local]:
        s.close()


def test_a_non_reading_peer_asking_big_async_answers_costs_a_bounded_output(hostile):
    f = hostile()
    warm = f.connect("unix")
    assert echo_answered(warm, 1, "warm")
    before = f.rss()
    peers = [f.connect("unix") for _ in range(5)]
    calls = 1500
    for s in peers:
        s.sendall(b"".join(wire.command(i + 1, IFID, BIG) for i in range(calls)))

    def held():
        st = f.state()
        return st["running"] == 0 and sum(q > 64 * 1024 for q in st["queued"]) >= len(peers)
    # Every peer is held: its output full, none of its methods running. (Without the
    # bound the server runs them all and queues every answer: 96 MB a peer.)
    assert wait_until(held, 60, step=0.05), f.state()
    grown = f.rss() - before
    assert grown <= 8 * MIB * len(peers), "%.1f MiB for %d peers" % (grown / MIB, len(peers))
    assert echo_answered(warm, 2, "others are served meanwhile")
    # Nothing is lost: a peer that reads at last gets every answer, in order.
    s = peers[0]
    for i in range(calls):
        hdr = wire.Header.unpack(recv_exact(s, 24))
        assert (hdr.reply, hdr.hret, hdr.size) == (i + 1, 0, 65001)
        recv_exact(s, hdr.size)
    for s in peers + [warm]:
        s.close()
    assert wait_until(lambda: f.state()["connections"] == 1, 20)


def never_ending_round(f, peers: int, calls: int, kind: str, expect: int, close):
    socks = [f.connect(kind) for _ in range(peers)]
    for s in socks:
        s.sendall(b"".join(wire.command(i + 1, IFID, NEVER) for i in range(calls)))
    assert wait_until(lambda: f.state()["never"] == expect, 30, step=0.02), f.state()
    good = f.connect("unix")
    assert echo_answered(good, 1, "a good caller meanwhile")
    good.close()
    for s in socks:
        close(s)
    def all_gone():
        st = f.state()
        return (st["never"], st["running"], st["connections"]) == (0, 0, 1)
    assert wait_until(all_gone, 30, step=0.02), f.state()


def plain_close(s):
    s.close()


def test_methods_are_cancelled_when_their_connection_goes(hostile):
    f = hostile(max_running=10)
    rss = []
    for _ in range(3):
        never_ending_round(f, 50, 1000, "unix", 500, plain_close)
        rss.append(f.rss())
    assert rss[2] - rss[0] <= 4 * MIB, ["%.1f MiB" % (r / MIB) for r in rss]


def test_a_network_peer_that_closes_on_running_methods_is_let_go_at_the_deadline(hostile):
    # A TCP peer's close looks like a half-close (an end of stream): its running methods
    # get the message deadline to answer, then the connection goes with them.
    f = hostile(max_running=10, message_timeout=0.3)
    never_ending_round(f, 20, 100, "tcp", 200, plain_close)


def test_the_servers_cap_on_running_methods(hostile):
    f = hostile(max_running=10, max_running_total=120)
    socks = [f.connect("unix") for _ in range(20)]
    for s in socks:
        s.sendall(b"".join(wire.command(i + 1, IFID, NEVER) for i in range(50)))
    # 12 peers reach their own cap of 10 and the server's of 120; each of the other 8 has
    # its one method, as any caller may, and no more.
    assert wait_until(lambda: f.state()["never"] == 128, 30, step=0.02), f.state()
    good = f.connect("unix")
    assert echo_answered(good, 1, "a caller at the server's cap")
    good.close()
    assert f.state()["running"] == 128
    # 12 peers go: the 8 left are served up to their own cap, the waiting ones woken.
    for s in socks[:12]:
        s.close()
    assert wait_until(lambda: f.state()["never"] == 80, 30, step=0.02), f.state()
    for s in socks[12:]:
        s.close()
    assert wait_until(lambda: f.state()["running"] == 0, 30)


def test_what_came_before_an_end_of_stream_or_a_bad_frame_is_answered(hostile):
    f = hostile()
    for kind in ("unix", "tcp"):
        for ending in ("shutdown", "bad frame"):
            s = f.connect(kind)
            expected = {}
            frames = []
            for i in range(1, 41):
                method = SLOW if i % 2 else ECHO
                frames.append(wire.command(i, IFID, method, "n%d" % i))
                expected[i] = ("slow n%d" % i) if method == SLOW else ("n%d" % i)
            s.sendall(b"".join(frames))
            if ending == "shutdown":
                s.shutdown(socket.SHUT_WR)
            else:
                s.sendall(b"\x00" * 24)
            got = {}
            while True:
                head = s.recv(24, socket.MSG_WAITALL)
                if not head:
                    break
                hdr = wire.Header.unpack(head)
                got[hdr.reply] = wire.decode_text(recv_exact(s, hdr.size))
            assert got == expected, (kind, ending)
            s.close()


def test_exceptions_that_are_not_errors_are_answered_and_the_server_serves_on(hostile):
    f = hostile()
    cases = [
        (CANCELS_ITSELF, "CancelledError"),
        (EXITS, "SystemExit: 3"),
        (EXITS_LATER, "SystemExit: a library gave up"),
    ]
    tcp = zor.Client(f.tcp, timeout=scaled(10))
    for method, reason in cases:
        r = f.client.call_ids(IFID, method)
        assert (r.hret, r.reason) == (codes.ERR_FAILED, reason), method
        # A TCP peer is told only that it failed.
        r = tcp.call_ids(IFID, method)
        assert (r.hret, r.text) == (codes.ERR_FAILED, ""), method
        assert f.client.call_ids(IFID, ECHO, "on").text == "on"
        assert f.proc.poll() is None
    tcp.close()
    log = f.log_text()
    for name in ("cancels_itself", "exits", "exits_later"):
        assert "method %s failed" % name in log, log
    # A real interrupt still stops the server.
    f.proc.send_signal(signal.SIGINT)
    assert f.proc.wait(scaled(20)) == 0


def test_a_keyboard_interrupt_inside_a_method_still_stops_the_server(hostile):
    f = hostile()
    s = f.connect("unix")
    s.sendall(wire.command(1, IFID, INTERRUPTED))
    f.proc.wait(scaled(20))
    s.close()

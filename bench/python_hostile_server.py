#!/usr/bin/env python3
"""The Python server against hostile peers on 127.0.0.1 and a local socket, for a manual
run:

    python3 bench/python_hostile_server.py [--python DIR] [--only stalled,output,never]

  - stalled: 300 TCP peers each send 65,000 bytes of a message (a header announcing
    65,000 bytes and 64,976 of them) and then nothing: the server's RSS before, while
    they hold them and after they were let go, how many the server closed and how long
    after the last one sent (the default message deadline is 30 s; waited up to 45 s);
  - output: 5 TCP peers each pipeline 1,500 calls of an async method answering 65,000
    characters and never read: the server's RSS once every one is held (no method
    running, its output full), per peer, and after they left; a good caller's round trip
    meanwhile;
  - never: 3 rounds of 50 local peers each sending 1,000 calls of an async method that
    awaits what never comes, then closing: the methods running at the peak, a good
    caller's round trip meanwhile, and the server's RSS and the methods still alive
    after each round's peers have gone.

The server runs with its default settings in a child process (this script with --serve),
so that its memory is its own: VmRSS from /proc/PID/status. --python names the folder
that holds the package zor (default: this tree's python/), so that another tree's server
can be measured the same way; a server without some of the counts the child reports
gives what it has.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ECHO, BIG, NEVER, STATE = 1, 2, 3, 4
MIB = 1 << 20


# ---- the child: a server with the methods the peers call ----

def serve(path: str) -> None:
    import zor
    iface = zor.Interface("hostile")
    server = zor.Server([iface])
    alive = set()
    big = "b" * 65000

    @iface.method(ECHO)
    def echo(text):
        return text

    @iface.method(BIG)
    async def big_answer(text):
        await asyncio.sleep(0)
        return big

    @iface.method(NEVER)
    async def never(text):
        me = object()
        alive.add(me)
        try:
            await asyncio.get_running_loop().create_future()
        finally:
            alive.discard(me)

    @iface.method(STATE)
    def state(text):
        conns = list(server._connections)
        running = getattr(server, "_running", None)
        if running is None:
            running = sum(getattr(c, "running", 0) for c in conns)
        return json.dumps({
            "running": running, "never": len(alive), "connections": len(conns),
            "queued": [c.transport.get_write_buffer_size() for c in conns
                       if c.transport is not None],
        })

    server.run(["unix:" + path, "tcp:127.0.0.1:0"])


# ---- the attacker ----

class Child:
    def __init__(self, python_dir: str, folder: str):
        self.path = os.path.join(folder, "srv.sock")
        env = dict(os.environ, PYTHONPATH=python_dir)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--serve", self.path],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        lines = [self.proc.stdout.readline().decode() for _ in range(2)]
        if not all(l.startswith("listening on ") for l in lines):
            self.proc.kill()
            raise SystemExit("the server did not start: %r" % lines)
        port = int(lines[1].strip().rsplit(":", 1)[1])
        self.tcp = ("127.0.0.1", port)
        self.state_sock = self.local()
        self.serial = 0

    def local(self) -> socket.socket:
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(30)
        s.connect(self.path)
        return s

    def network(self) -> socket.socket:
        return socket.create_connection(self.tcp, timeout=30)

    def rss_mib(self) -> float:
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return float("nan")

    def call(self, s: socket.socket, method: int, text: str = "") -> str:
        self.serial += 1
        s.sendall(wire.command(self.serial, 2, method, text))
        hdr = wire.Header.unpack(recv_exact(s, wire.HDR_SIZE))
        return wire.decode_text(recv_exact(s, hdr.size))

    def state(self) -> dict:
        return json.loads(self.call(self.state_sock, STATE))

    def round_trip_ms(self) -> float:
        s = self.local()
        t0 = time.monotonic()
        self.call(s, ECHO, "good")
        took = (time.monotonic() - t0) * 1000
        s.close()
        return took

    def stop(self):
        self.state_sock.close()
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


def recv_exact(s: socket.socket, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def closed_by_server(s: socket.socket) -> bool:
    if not select.select([s], [], [], 0)[0]:
        return False
    try:
        return s.recv(1, socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except ConnectionError:
        return True


def wait_for(done, within: float, step: float = 0.05) -> bool:
    deadline = time.monotonic() + within
    while not done():
        if time.monotonic() >= deadline:
            return done()
        time.sleep(step)
    return True


def stalled(child: Child, peers: int = 300):
    before = child.rss_mib()
    head = wire.HDR.pack(wire.MAGIC, 1, 0, 0, 2, ECHO, 65000, wire.FLAG_COMMAND, 1)
    held = head + b"p" * (65000 - len(head))
    socks = []
    for _ in range(peers):
        s = child.network()
        s.sendall(held)
        socks.append(s)
    sent_at = time.monotonic()
    wait_for(lambda: child.state()["connections"] >= peers + 1, 10)
    holding = child.rss_mib()
    open_ = set(socks)
    last_closed = None

    def all_closed():
        nonlocal last_closed
        for s in list(open_):
            if closed_by_server(s):
                open_.discard(s)
                last_closed = time.monotonic()
        return not open_
    wait_for(all_closed, 45, step=0.1)
    closed = peers - len(open_)
    for s in socks:
        s.close()
    wait_for(lambda: child.state()["connections"] == 1, 30)
    print("%d TCP peers holding 65,000 bytes of a message each:" % peers)
    print("  VmRSS MiB: before %.1f, holding %.1f, after %.1f" % (before, holding,
                                                                 child.rss_mib()))
    if last_closed is not None:
        print("  closed by the server: %d of %d; the last %.2f s after the last one sent"
              % (closed, peers, last_closed - sent_at))
    else:
        print("  closed by the server: 0 of %d within 45 s" % peers)


def output(child: Child, peers: int = 5, calls: int = 1500):
    before = child.rss_mib()
    socks = [child.network() for _ in range(peers)]
    batch = b"".join(wire.command(i + 1, 2, BIG) for i in range(calls))
    for s in socks:
        s.sendall(batch)
    t0 = time.monotonic()

    def held():
        st = child.state()
        return st["running"] == 0 and sum(q > 64 * 1024 for q in st["queued"]) >= peers
    ok = wait_for(held, 120)
    took = time.monotonic() - t0
    st = child.state()
    rtt = child.round_trip_ms()
    peak = child.rss_mib()
    for s in socks:
        s.close()
    wait_for(lambda: child.state()["connections"] == 1, 30)
    grown = peak - before
    print("%d TCP peers asking %d async answers of 65,000 characters each, never reading:"
          % (peers, calls))
    print("  held (no method running, output full): %s after %.1f s; queued bytes per peer: %s"
          % ("yes" if ok else "no", took, sorted(q for q in st["queued"] if q > 64 * 1024)))
    print("  VmRSS MiB: before %.1f, held %.1f (+%.1f, %.1f a peer), after they left %.1f"
          % (before, peak, grown, grown / peers, child.rss_mib()))
    print("  a good caller's round trip meanwhile: %.2f ms" % rtt)


def never(child: Child, rounds: int = 3, peers: int = 50, calls: int = 1000):
    print("%d rounds of %d local peers x %d never-ending async calls, then closed:"
          % (rounds, peers, calls))
    print("  before: VmRSS %.1f MiB" % child.rss_mib())
    batch = b"".join(wire.command(i + 1, 2, NEVER) for i in range(calls))
    for r in range(rounds):
        socks = [child.local() for _ in range(peers)]
        for s in socks:
            s.sendall(batch)
        # Until the count of running methods stops growing (the server's caps, or all).
        last, still_since = -1, time.monotonic()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            n = child.state()["never"]
            if n != last:
                last, still_since = n, time.monotonic()
            elif time.monotonic() - still_since >= 1.0:
                break
            time.sleep(0.05)
        peak = child.state()["running"]
        rtt = child.round_trip_ms()
        for s in socks:
            s.close()
        gone = wait_for(lambda: child.state()["never"] == 0 and
                        child.state()["connections"] == 1, 30)
        st = child.state()
        print("  round %d: running at the peak %d; good caller %.2f ms; after close%s: "
              "alive %d, connections %d, VmRSS %.1f MiB"
              % (r + 1, peak, rtt, "" if gone else " (30 s)", st["never"],
                 st["connections"] - 1, child.rss_mib()))


def main():
    global wire
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--python", default=os.path.join(ROOT, "python"))
    ap.add_argument("--only", default="stalled,output,never")
    ap.add_argument("--serve", help=argparse.SUPPRESS)
    o = ap.parse_args()
    if o.serve:
        serve(o.serve)
        return
    sys.path.insert(0, o.python)
    import zor
    from zor import wire
    print("zor from %s" % os.path.dirname(zor.__file__))
    scenarios = {"stalled": stalled, "output": output, "never": never}
    with tempfile.TemporaryDirectory(prefix="zor-hostile-srv-") as folder:
        for name in o.only.split(","):
            child = Child(o.python, folder)
            try:
                scenarios[name](child)
            finally:
                child.stop()


if __name__ == "__main__":
    main()

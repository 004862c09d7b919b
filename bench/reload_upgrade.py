#!/usr/bin/env python3
"""The longest pause a pipelining client sees across a plugin reload and across an upgrade
of zorhost, and that 1,000 reloads under load lose no answer.

Starts the build's zorhost on a temporary socket with the test build's two versions of one
plugin (tools_fx_reload_1 and _2, interface "rel", method "which"). Pipelining clients keep
a window of commands in flight and record when each answer arrives; a pause is the gap
between two answers on one connection. For each reload and each upgrade the longest gap on
any connection in the interval around it is taken; the same figure without any reload is
the baseline (what the client and the machine cost by themselves).

  bench/reload_upgrade.py [--build DIR] [--clients N] [--reloads N] [--upgrades N]

Only local sockets, bounded in count and time.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
from zor import wire  # noqa: E402


class Conn:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.settimeout(10)
        self.reader = wire.FrameReader()
        self.serial = 0

    def call(self, ifid, method, text=None):
        self.serial += 1
        self.sock.sendall(wire.command(self.serial, ifid, method, text))
        while True:
            for hdr, body in self.reader.feed(self.sock.recv(65536)):
                if hdr.is_reply and hdr.reply == self.serial:
                    return hdr.hret, wire.decode_text(body)


def find_ids(conn):
    def findi(name):
        ret, text = conn.call(1, 3, f"name={name};")
        return int(text.split("=")[1].rstrip(";"))

    def findm(ifid, name):
        ret, text = conn.call(1, 7, f"ifid={ifid},name={name};")
        return int(text.split("=")[1].rstrip(";"))

    rel = findi("rel")
    host = findi("zorhost")
    echo = findi("echo")
    return (rel, findm(rel, "which"), host, findm(host, "reload"), findm(host, "upgrade"), echo,
            findm(echo, "echo"))


class Pipeliner(threading.Thread):
    """Keeps `window` commands in flight; records the arrival time of every answer."""

    def __init__(self, path, ifid, method, window):
        super().__init__(daemon=True)
        self.conn = Conn(path)
        self.ifid, self.method, self.window = ifid, method, window
        self.stop = threading.Event()
        self.times = []
        self.sent = 0
        self.answered = 0
        self.errors = 0

    def run(self):
        s = self.conn.sock
        reader = self.conn.reader
        expected = 1
        try:
            while not self.stop.is_set() or expected <= self.sent:
                batch = b""
                while not self.stop.is_set() and self.sent - self.answered < self.window:
                    self.sent += 1
                    batch += wire.command(self.sent, self.ifid, self.method)
                if batch:
                    s.sendall(batch)
                data = s.recv(65536)
                if not data:
                    self.errors += 1
                    return
                now = time.perf_counter()
                for hdr, body in reader.feed(data):
                    if hdr.reply != expected or hdr.hret != 0:
                        self.errors += 1
                    expected += 1
                    self.answered += 1
                    self.times.append(now)
        except OSError:
            self.errors += 1


def longest_gap(pipeliners, start, end):
    worst = 0.0
    for p in pipeliners:
        t = [x for x in p.times if start <= x <= end]
        # The gap that spans the start of the interval counts too.
        before = [x for x in p.times if x < start]
        if before:
            t.insert(0, before[-1])
        for a, b in zip(t, t[1:]):
            worst = max(worst, b - a)
    return worst


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--window", type=int, default=16)
    ap.add_argument("--reloads", type=int, default=1000)
    ap.add_argument("--upgrades", type=int, default=10)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    zorhost = os.path.join(build, "bin", "zorhost")
    v1 = os.path.join(build, "lib", "libtools_fx_reload_1.so")
    v2 = os.path.join(build, "lib", "libtools_fx_reload_2.so")
    for f in (zorhost, v1, v2):
        if not os.path.exists(f):
            sys.exit(f"missing {f}: build the tests (tools_fx_reload_*) and zorhost first")

    tmp = tempfile.mkdtemp(prefix="zor-reload-bench-")
    module = os.path.join(tmp, "librel.so")
    shutil.copy(v1, module)
    plist = os.path.join(tmp, "plugins.xml")
    echo_module = os.path.join(build, "lib", "libzor_echo.so")
    with open(plist, "w") as f:
        f.write('<plugins><plugin name="rel"><path>librel.so</path></plugin>'
                f'<plugin name="echo"><path>{echo_module}</path></plugin></plugins>')
    sock = os.path.join(tmp, "h.sock")
    host = subprocess.Popen([zorhost, "--listen", "unix:" + sock, "--plugins", plist,
                             "--log-level", "warning"], stdout=subprocess.PIPE)
    host.stdout.readline()  # "listening on ..."
    pids = [host.pid]
    try:
        control = Conn(sock)
        rel, which, host_if, reload_m, upgrade_m, echo, echo_m = find_ids(control)
        pipes = [Pipeliner(sock, rel, which, args.window) for _ in range(args.clients)]
        # Calls to echo, a method that declares it may run beside others, while the host
        # upgrades: the upgrade's own wait does not hold them up.
        echoes = [Pipeliner(sock, echo, echo_m, args.window) for _ in range(args.clients)]
        for p in pipes + echoes:
            p.start()
        time.sleep(0.5)

        # Baseline: the same intervals, nothing happening.
        base = []
        for _ in range(20):
            t0 = time.perf_counter()
            time.sleep(0.005)
            base.append(longest_gap(pipes + echoes, t0, time.perf_counter()))

        reload_gaps = []
        for n in range(args.reloads):
            src = v2 if n % 2 == 0 else v1
            shutil.copy(src, module + ".new")
            os.rename(module + ".new", module)
            t0 = time.perf_counter()
            ret, text = control.call(host_if, reload_m, "name=rel;")
            t1 = time.perf_counter()
            if ret != 0:
                sys.exit(f"reload {n} failed: {text}")
            time.sleep(0.002)
            reload_gaps.append((longest_gap(pipes, t0, time.perf_counter()), t1 - t0))

        upgrade_gaps = []
        echo_gaps = []
        for n in range(args.upgrades):
            t0 = time.perf_counter()
            ret, text = control.call(host_if, upgrade_m)
            if ret != 0:
                sys.exit(f"upgrade {n} failed: {text}")
            pids.append(int(text.split("=")[1].rstrip(";")))
            time.sleep(0.3)
            upgrade_gaps.append(longest_gap(pipes, t0, time.perf_counter()))
            echo_gaps.append(longest_gap(echoes, t0, time.perf_counter()))

        everyone = pipes + echoes
        for p in everyone:
            p.stop.set()
        for p in everyone:
            p.join(15)
        sent = sum(p.sent for p in everyone)
        answered = sum(p.answered for p in everyone)
        errors = sum(p.errors for p in everyone)

        def ms(x):
            return f"{x * 1000:.2f} ms"

        rg = sorted(g for g, _ in reload_gaps)
        rc = sorted(c for _, c in reload_gaps)
        print(f"clients {args.clients} x window {args.window}, {args.reloads} reloads, "
              f"{args.upgrades} upgrades")
        print(f"baseline longest gap (no reload): max {ms(max(base))}")
        print(f"reload:  longest gap median {ms(rg[len(rg) // 2])}, p99 "
              f"{ms(rg[int(len(rg) * 0.99) - 1])}, max {ms(rg[-1])}; "
              f"the reload call itself median {ms(rc[len(rc) // 2])}, max {ms(rc[-1])}")
        ug = sorted(upgrade_gaps)
        print(f"upgrade: longest gap median {ms(ug[len(ug) // 2])}, max {ms(ug[-1])} "
              "(clients of the plugin, whose method runs alone)")
        eg = sorted(echo_gaps)
        print(f"upgrade: longest gap median {ms(eg[len(eg) // 2])}, max {ms(eg[-1])} "
              "(clients of echo, whose method may run beside others)")
        print(f"commands sent {sent}, answered {answered}, errors {errors}, "
              f"lost {sent - answered}")
        return 0 if errors == 0 and sent == answered else 1
    finally:
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        host.wait(5)
        time.sleep(0.2)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

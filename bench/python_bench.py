#!/usr/bin/env python3
"""Measures the Python package against a real zorhost and the Python server.

    python3 bench/python_bench.py [--build build] [--rounds 3]

Prints, each a median over the rounds (A B A B interleaved, as bench/run_peers does):
  - blocking call RTT (p50/p99, microseconds) against zorhost over a local socket: the
    Python Client by ids and by name, beside the C++ client of the peer harness
    (zor_client --mode ping, /work/shared/bench-peers) in the same run;
  - async pipelined calls per second on one connection (a window of calls in flight,
    frames written in batches, every reply checked);
  - the Python server (examples/python/echo_server.py, its own process) answering
    zorctl-style calls: meta exec by name from the Python client, ping-pong by ids from
    the C++ client, and whole `zorctl call` runs beside the same against zorhost.
"""

from __future__ import annotations

import argparse
import asyncio
import glob
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))

import zor  # noqa: E402

# The peer harness's request: 15 characters and the NUL.
PAYLOAD = "ping-0123456789"


def start(cmd, env=None):
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    line = proc.stdout.readline().decode()
    if not line.startswith("listening on "):
        proc.kill()
        raise SystemExit("did not start: %s" % " ".join(cmd))
    return proc, line.split(" ", 2)[2].strip()


def stop(proc):
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


def percentiles(samples_ns):
    s = sorted(samples_ns)
    return s[len(s) // 2] / 1000.0, s[min(len(s) - 1, int(len(s) * 0.99))] / 1000.0


def blocking_rtt(address, iters, by_name=False, via_exec=False, iface="echo"):
    with zor.Client(address, timeout=5) as c:
        ifid = c.call_ids(1, zor.meta.FINDI, 'name="%s";' % iface).text
        ifid = zor.text.answer_int(ifid, "ifid")
        name = iface + ".echo"
        samples = []
        clock = time.perf_counter_ns
        for i in range(2000 + iters):
            t0 = clock()
            if via_exec:
                text = c.exec(name, PAYLOAD).text
            elif by_name:
                text = c.call(name, PAYLOAD)
            else:
                text = c.call_ids(ifid, 1, PAYLOAD).text
            t1 = clock()
            if text != PAYLOAD:
                raise SystemExit("wrong answer %r" % text)
            if i >= 2000:
                samples.append(t1 - t0)
    return percentiles(samples)


async def pipelined(address, total, window):
    c = await zor.AsyncClient.connect(address, timeout=10)
    ifid = zor.text.answer_int((await c.call_ids(1, zor.meta.FINDI, 'name="echo";')).text,
                               "ifid")
    submit = c.submit
    # Two batches in flight: while one is answered the next is already on its way.
    t0 = time.perf_counter()
    done = 0
    previous = [submit(ifid, 1, PAYLOAD) for _ in range(window)]
    sent = window
    while done < total:
        current = []
        if sent < total:
            n = min(window, total - sent)
            current = [submit(ifid, 1, PAYLOAD) for _ in range(n)]
            sent += n
        for fut in previous:
            r = await fut
            if r.text != PAYLOAD or r.hret != 0:
                raise SystemExit("wrong answer %r" % (r,))
        done += len(previous)
        previous = current
    elapsed = time.perf_counter() - t0
    await c.close()
    return total / elapsed


def cpp_client():
    found = sorted(glob.glob("/tmp/bench-peers-build-*/zor_client"))
    return found[0] if found else None


def cpp_rtt(client, address, iters, iface="echo"):
    r = subprocess.run([client, "--addr", address, "--mode", "ping", "--iters", str(iters),
                        "--iface", iface, "--method-name", "echo"],
                       capture_output=True, text=True, timeout=180)
    if r.returncode != 0:
        raise SystemExit("zor_client failed: %s" % r.stderr)
    line = [l for l in r.stdout.splitlines() if l.startswith("RESULT")][0]
    fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
    return float(fields["rtt_p50_us"]), float(fields["rtt_p99_us"])


def zorctl_runs(zorctl, address, name, runs=30):
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter_ns()
        r = subprocess.run([zorctl, "-a", address, "call", name, PAYLOAD], capture_output=True,
                           timeout=30)
        samples.append(time.perf_counter_ns() - t0)
        if r.returncode != 0:
            raise SystemExit("zorctl failed")
    return statistics.median(samples) / 1000.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--iters", type=int, default=20000)
    ap.add_argument("--pipe-msgs", type=int, default=300000)
    ap.add_argument("--window", type=int, default=2048)
    ap.add_argument("--cpp-client", default=None, help="zor_client of the peer harness")
    o = ap.parse_args()
    build = o.build if os.path.isabs(o.build) else os.path.join(ROOT, o.build)
    cpp = o.cpp_client or cpp_client()
    tmp = tempfile.mkdtemp(prefix="zor-pybench-")
    host, host_addr = start([os.path.join(build, "bin", "zorhost"), "--listen",
                             "unix:%s/host.sock" % tmp, "--plugins",
                             os.path.join(build, "etc", "plugins.xml")])
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    pysrv, py_addr = start([sys.executable, os.path.join(ROOT, "examples", "python",
                                                         "echo_server.py"),
                            "--listen", "unix:%s/py.sock" % tmp], env=env)
    rows = {}

    def add(key, value):
        rows.setdefault(key, []).append(value)
    try:
        for _ in range(o.rounds):
            if cpp:
                add("cpp_zorhost", cpp_rtt(cpp, host_addr, o.iters))
            add("py_ids_zorhost", blocking_rtt(host_addr, o.iters))
            add("py_name_zorhost", blocking_rtt(host_addr, o.iters, by_name=True))
            add("pipelined", asyncio.run(pipelined(host_addr, o.pipe_msgs, o.window)))
            add("py_exec_pyserver", blocking_rtt(py_addr, o.iters // 2, via_exec=True,
                                                 iface="pyecho"))
            if cpp:
                add("cpp_pyserver", cpp_rtt(cpp, py_addr, o.iters // 2, iface="pyecho"))
        zorctl = os.path.join(build, "bin", "zorctl")
        add("zorctl_zorhost", zorctl_runs(zorctl, host_addr, "echo.echo"))
        add("zorctl_pyserver", zorctl_runs(zorctl, py_addr, "pyecho.echo"))
    finally:
        stop(pysrv)
        stop(host)

    def med(key, i=None):
        vals = rows[key] if i is None else [v[i] for v in rows[key]]
        return statistics.median(vals)

    print("python %s, %d rounds, %d round trips each, median of rounds" % (
        sys.version.split()[0], o.rounds, o.iters))
    print("%-52s %10s %10s" % ("blocking RTT against zorhost (unix socket)", "p50 us",
                                "p99 us"))
    if cpp:
        print("%-52s %10.1f %10.1f" % ("  C++ zor_client (peer harness), by ids",
                                        med("cpp_zorhost", 0), med("cpp_zorhost", 1)))
    print("%-52s %10.1f %10.1f" % ("  zor.Client.call_ids", med("py_ids_zorhost", 0),
                                    med("py_ids_zorhost", 1)))
    print("%-52s %10.1f %10.1f" % ("  zor.Client.call (by name, ids cached)",
                                    med("py_name_zorhost", 0), med("py_name_zorhost", 1)))
    if cpp:
        print("%-52s %10.2fx %9.2fx" % ("  ratio call_ids / C++",
                                         med("py_ids_zorhost", 0) / med("cpp_zorhost", 0),
                                         med("py_ids_zorhost", 1) / med("cpp_zorhost", 1)))
    print("%-52s %10.0f" % ("async pipelined calls/s, one connection, window %d" % o.window,
                            med("pipelined")))
    print("%-52s %10s %10s" % ("the Python server (echo_server.py)", "p50 us", "p99 us"))
    print("%-52s %10.1f %10.1f" % ("  meta exec pyecho.echo from zor.Client",
                                    med("py_exec_pyserver", 0), med("py_exec_pyserver", 1)))
    if cpp:
        print("%-52s %10.1f %10.1f" % ("  C++ zor_client, by ids", med("cpp_pyserver", 0),
                                        med("cpp_pyserver", 1)))
    print("%-52s %10.0f" % ("whole `zorctl call` run against zorhost, median us",
                            med("zorctl_zorhost")))
    print("%-52s %10.0f" % ("whole `zorctl call` run against the Python server",
                            med("zorctl_pyserver")))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Turns the output of bench/run_peers into the ratios of the performance targets and a plot.

usage: bench/plot.py OUTDIR [PNG]

OUTDIR is a run_peers output folder (unix.txt, and tcp.txt when the tcp run was made).
Prints, for each target, zor's figure against the peer's from the same harness run, and
writes PNG (default OUTDIR/peers.png): median RTT and pipelined throughput per system and
transport, on log scales. The plot needs python3-matplotlib; the ratios do not.
"""
import os
import re
import sys

COLUMNS = ["rtt_p50_us", "rtt_p99_us", "pingpong_msgs_s", "pipelined_1conn_msgs_s",
           "pipelined_Cconn_msgs_s"]


def read_table(path):
    """{(system, transport): {column: value}} from the harness's markdown table."""
    rows = {}
    if not os.path.exists(path):
        return rows
    with open(path) as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) < 2 + len(COLUMNS) or cells[0] in ("system", "") or \
                    cells[0].startswith("-"):
                continue
            values = {}
            for name, cell in zip(COLUMNS, cells[2:]):
                m = re.match(r"([0-9.]+)", cell)
                if m:
                    values[name] = float(m.group(1))
            rows[(cells[0], cells[1])] = values
    return rows


def ratio_lines(unix, tcp):
    out = []

    def row(label, value, target, ok):
        out.append("| %s | %s | %s | %s |" % (label, value, target, "met" if ok else "MISSED"))

    def cmp(label, a, b, col, target, lower_is_better, limit):
        if a is None or b is None or col not in a or col not in b or b[col] == 0:
            out.append("| %s | not measured | %s | - |" % (label, target))
            return
        r = a[col] / b[col]
        ok = r <= limit if lower_is_better else r >= limit
        row(label, "%.2fx" % r, target, ok)

    z_u, z_t = unix.get(("zor", "unix")), tcp.get(("zor", "tcp"))
    out.append("| target | zor's ratio | wanted | verdict |")
    out.append("|---|---:|---|---|")
    cmp("RTT p50 vs limit_server, unix", z_u, unix.get(("limit_server", "unix")), "rtt_p50_us",
        "<= 1.10x", True, 1.10)
    cmp("RTT p50 vs limit_server, tcp", z_t, tcp.get(("limit_server", "tcp")), "rtt_p50_us",
        "<= 1.10x", True, 1.10)
    for tr, z, zmq, rows in (("unix", z_u, ("zeromq", "ipc"), unix),
                              ("tcp", z_t, ("zeromq", "tcp"), tcp)):
        cmp("pipelined, 1 conn, vs ZeroMQ, %s" % tr, z, rows.get(zmq),
            "pipelined_1conn_msgs_s", ">= 1.5x", False, 1.5)
        cmp("pipelined, 4 conns, vs ZeroMQ, %s" % tr, z, rows.get(zmq),
            "pipelined_Cconn_msgs_s", ">= 1.2x", False, 1.2)
    for peer in (("grpc", "unix"), ("dbus", "unix")):
        p = unix.get(peer)
        if p is None or z_u is None:
            continue
        cmp("RTT p50, %s is slower by" % peer[0], p, z_u, "rtt_p50_us", "> 4x", False, 4.0001)
        cmp("pipelined, 1 conn, zor is faster than %s by" % peer[0], z_u, p,
            "pipelined_1conn_msgs_s", "> 10x", False, 10.0001)
        cmp("pipelined, 4 conns, zor is faster than %s by" % peer[0], z_u, p,
            "pipelined_Cconn_msgs_s", "> 10x", False, 10.0001)
    return out


def plot(rows, png):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = ["%s\n%s" % k for k in rows]
    colors = ["#c0392b" if k[0] == "zor" else "#7f8c8d" for k in rows]
    fig, axes = plt.subplots(1, 3, figsize=(16, 5.5))
    panels = (("rtt_p50_us", "ping-pong RTT p50 (us, lower is better)"),
              ("pipelined_1conn_msgs_s", "pipelined, 1 connection (msgs/s)"),
              ("pipelined_Cconn_msgs_s", "pipelined, 4 connections (msgs/s)"))
    for ax, (col, title) in zip(axes, panels):
        vals = [rows[k].get(col, 0) for k in rows]
        ax.bar(range(len(vals)), vals, color=colors)
        ax.set_yscale("log")
        ax.set_title(title)
        ax.set_xticks(range(len(vals)))
        ax.set_xticklabels(labels, rotation=60, fontsize=8)
        for i, v in enumerate(vals):
            ax.text(i, v, ("%.1f" % v) if col.startswith("rtt") else ("%.0fk" % (v / 1000)),
                    ha="center", va="bottom", fontsize=7)
    fig.suptitle("zor (red) and its peers: medians of one bench/run_peers run")
    fig.tight_layout()
    fig.savefig(png, dpi=110)


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(argv) >= 2 else 2
    out = argv[1]
    png = argv[2] if len(argv) > 2 else os.path.join(out, "peers.png")
    unix = read_table(os.path.join(out, "unix.txt"))
    tcp = read_table(os.path.join(out, "tcp.txt"))
    if not unix:
        print("plot.py: no table in %s/unix.txt" % out, file=sys.stderr)
        return 1
    print("\n".join(ratio_lines(unix, tcp)))
    rows = dict(unix)
    if ("zor", "tcp") in tcp:
        rows[("zor", "tcp")] = tcp[("zor", "tcp")]
    order = sorted(rows, key=lambda k: (k[0] != "zor", k[0] != "limit_server", k[0], k[1]))
    try:
        plot({k: rows[k] for k in order}, png)
    except ImportError:
        print("plot.py: no plot: install python3-matplotlib", file=sys.stderr)
        return 1
    print("plot: %s" % png)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

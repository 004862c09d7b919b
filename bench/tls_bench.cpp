// zor_tls_bench: what TLS costs beside plain TCP, on the peer harness's workload (a
// 15-character text and its NUL to echo.echo, checked on return), against a zorhost that
// it starts with a tcp: and a tls: listener (certificates made with the openssl command).
//
//   zor_tls_bench [--iters N] [--pipe-msgs N] [--window W] [--handshakes-s S]
//                 [--rounds R] [--host-threads T]
//
// Per round, tcp and tls taking turns in slices (1,000 round trips, a tenth of the pipelined
// calls, an eighth of the connecting time), so that both meet the same load: ping-pong with
// the library client (a blocking call per round trip; p50 and p99), pipelined calls with W
// in flight on one connection, and new connections per second (connect, the TLS handshake,
// one call, close).
// Prints one RESULT line per round and transport and the tls/tcp ratios of the medians.
#include <zor/client.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "harness/host_harness.h"
#include "harness/tls_certs.h"
#include "stats.h"

namespace {

using namespace zor_host_test;

using zor_bench::now_ns;
using zor_bench::percentile_of;
using zor_bench::us_since;

[[noreturn]] void fatal(const std::string& what) {
    std::fprintf(stderr, "FATAL: %s\n", what.c_str());
    std::exit(2);
}

std::string payload(uint64_t n) {
    std::string s = "p00000000......";
    for (int i = 8; i >= 1 && n; --i, n /= 10) s[static_cast<size_t>(i)] = char('0' + n % 10);
    return s;
}

struct figures {
    double p50 = 0, p99 = 0, pipelined = 0, handshakes = 0;
};

struct settings {
    long iters = 20000, pipe_msgs = 300000, window = 64, warmup = 2000;
    double handshake_s = 2.0;
    zor::client::tls_settings tls;
};

void connect_or_die(zor::client& c, const std::string& addr, const settings& s) {
    c.set_tls(s.tls);
    std::string err;
    if (c.connect(addr, 5000, &err) < 0) fatal(err);
}

// One transport's connection and what it measured; tcp and tls take turns in slices, so
// that both see the same load of the machine.
struct side {
    zor::client c;
    uint16_t ifid = 0, method = 0;
    std::vector<double> rtts;
    long pipelined = 0;
    double pipe_us = 0, connect_us = 0;
    long connections = 0;
};

void open_side(side& d, const std::string& addr, const settings& s) {
    connect_or_die(d.c, addr, s);
    zor::reply r;
    if (d.c.resolve("echo.echo", d.ifid, d.method, 5000, r) < 0) fatal("echo.echo: " + r.message);
}

void ping(side& d, long n, long base, bool record) {
    zor::reply r;
    for (long i = 0; i < n; ++i) {
        const std::string text = payload(static_cast<uint64_t>(base + i));
        const int64_t t = now_ns();
        if (d.c.call(d.ifid, d.method, text, 5000, r) < 0 || r.text != text)
            fatal("bad reply " + r.message);
        if (record) d.rtts.push_back(us_since(t));
    }
}

// n calls with `window` in flight: each reply starts the next.
void pipeline(side& d, long n, long window) {
    long started = 0, done = 0;
    bool bad = false;
    std::vector<std::string> texts(static_cast<size_t>(window));
    std::function<void(long)> start = [&](long slot) {
        std::string& t = texts[static_cast<size_t>(slot)];
        t = payload(static_cast<uint64_t>(started++));
        d.c.start_call(d.ifid, d.method, t, 5000, [&, slot](zor::reply&& got) {
            ++done;
            if (got.code != 0 || got.text != texts[static_cast<size_t>(slot)]) bad = true;
            if (started < n) start(slot);
        });
    };
    const int64_t tp = now_ns();
    for (long k = 0; k < window && k < n; ++k) start(k);
    while (done < started && !bad) {
        if (d.c.wait(0, 5000) < 0 && d.c.broken()) fatal("connection broke while pipelining");
    }
    if (bad) fatal("a pipelined reply did not match its call");
    d.pipe_us += us_since(tp);
    d.pipelined += done;
}

// New connections for slice_us: connect (and handshake), one call, close.
void connections(side& d, const std::string& addr, const settings& s, double slice_us) {
    zor::reply r;
    const int64_t th = now_ns();
    while (us_since(th) < slice_us) {
        zor::client k;
        connect_or_die(k, addr, s);
        if (k.call(d.ifid, d.method, "x", 5000, r) < 0) fatal("bad reply on a new connection");
        ++d.connections;
    }
    d.connect_us += us_since(th);
}

figures result(const side& d) {
    figures f;
    f.p50 = percentile_of(d.rtts, 0.5);
    f.p99 = percentile_of(d.rtts, 0.99);
    f.pipelined = double(d.pipelined) / (d.pipe_us / 1e6);
    f.handshakes = double(d.connections) / (d.connect_us / 1e6);
    return f;
}

// One round: both transports, slice by slice.
void measure(const std::string& tcp, const std::string& tls, const settings& s, figures out[2]) {
    side d[2];
    open_side(d[0], tcp, s);
    open_side(d[1], tls, s);
    for (side& x : d) ping(x, s.warmup, 0, false);
    constexpr long ping_slice = 1000;
    for (long done = 0; done < s.iters; done += ping_slice)
        for (side& x : d) ping(x, std::min(ping_slice, s.iters - done), done, true);
    const long pipe_slice = std::max(1L, s.pipe_msgs / 10);
    for (long done = 0; done < s.pipe_msgs; done += pipe_slice)
        for (side& x : d) pipeline(x, std::min(pipe_slice, s.pipe_msgs - done), s.window);
    for (int k = 0; k < 8; ++k) {
        connections(d[0], tcp, s, s.handshake_s * 1e6 / 8);
        connections(d[1], tls, s, s.handshake_s * 1e6 / 8);
    }
    out[0] = result(d[0]);
    out[1] = result(d[1]);
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    int rounds = 3;
    std::string host_threads = "1";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--iters" && v) {
            s.iters = std::atol(v), ++i;
        } else if (a == "--pipe-msgs" && v) {
            s.pipe_msgs = std::atol(v), ++i;
        } else if (a == "--window" && v) {
            s.window = std::atol(v), ++i;
        } else if (a == "--handshakes-s" && v) {
            s.handshake_s = std::atof(v), ++i;
        } else if (a == "--rounds" && v) {
            rounds = std::atoi(v), ++i;
        } else if (a == "--host-threads" && v) {
            host_threads = v, ++i;
        } else {
            std::fprintf(stderr,
                         "usage: zor_tls_bench [--iters N] [--pipe-msgs N] [--window W] "
                         "[--handshakes-s S] [--rounds R] [--host-threads T]\n");
            return 2;
        }
    }
    if (s.iters < 1 || s.pipe_msgs < 1 || s.window < 1 || rounds < 1)
        fatal("counts must be positive");
    temp_dir dir;
    test_certs certs(dir.path());
    if (!certs.ok()) fatal("cannot make certificates: " + certs.log());
    s.tls = {certs.pem("ca"), certs.pem("client"), certs.key("client")};
    host_process host;
    if (!host.start({"--listen", "tcp:127.0.0.1:0", "--listen", "tls:127.0.0.1:0", "--tls-cert",
                     certs.pem("server"), "--tls-key", certs.key("server"), "--tls-client-ca",
                     certs.pem("ca"), "--plugins", bundled("plugins.xml"), "--threads",
                     host_threads, "--log-level", "warning"},
                    2))
        fatal("zorhost did not start: " + host.log());
    const std::string tcp = host.listening()[0], tls = host.listening()[1];
    std::vector<figures> got[2];
    for (int r = 0; r < rounds; ++r) {
        figures round[2];
        measure(tcp, tls, s, round);
        for (int t = 0; t < 2; ++t) {
            const figures& f = round[t];
            got[t].push_back(f);
            std::printf(
                "RESULT round=%d transport=%s rtt_p50_us=%.2f rtt_p99_us=%.2f "
                "pipelined_1conn_msgs_s=%.0f window=%ld connections_s=%.0f\n",
                r + 1, t ? "tls" : "tcp", f.p50, f.p99, f.pipelined, s.window, f.handshakes);
            std::fflush(stdout);
        }
    }
    auto median = [](std::vector<figures>& v, double figures::*m) {
        std::vector<double> x;
        for (const figures& f : v) x.push_back(f.*m);
        return percentile_of(x, 0.5);
    };
    std::printf("RATIO tls/tcp rtt_p50=%.2f rtt_p99=%.2f pipelined=%.2f connections=%.3f\n",
                median(got[1], &figures::p50) / median(got[0], &figures::p50),
                median(got[1], &figures::p99) / median(got[0], &figures::p99),
                median(got[1], &figures::pipelined) / median(got[0], &figures::pipelined),
                median(got[1], &figures::handshakes) / median(got[0], &figures::handshakes));
    host.stop();
    return 0;
}

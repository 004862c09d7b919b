// zor_client_bench: what the library client costs beside a hand-rolled one, on the peer
// harness's workload (a 15-character text and its NUL to echo.echo, checked on return).
//
//   zor_client_bench --addr unix:PATH|tcp:127.0.0.1:PORT [--iters N] [--pipe-msgs N]
//                    [--window W] [--system NAME] [--shm-spin NS]
//
// Phases: ping-pong by ids (a blocking zor::client::call per round trip), ping-pong by name
// ("echo.echo": resolved once, then from the cache), and pipelined calls with W in flight
// on one connection (start_call from each reply's callback, driven by wait()). Prints one
// RESULT line in the harness's format, so that bench/run_client_bench can put the two side
// by side. Every reply is checked; a wrong one exits 2.
#include <zor/client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "stats.h"

namespace {

using zor_bench::now_ns;
using zor_bench::percentile_of;
using zor_bench::us_since;

[[noreturn]] void fatal(const std::string& what) {
    std::fprintf(stderr, "FATAL: %s\n", what.c_str());
    std::exit(2);
}

// "p00000001......" : 15 characters that carry the serial, as the harness sends; written
// digit by digit, so that the measurement is the client's and not printf's.
std::string payload(uint64_t n) {
    std::string s = "p00000000......";
    for (int i = 8; i >= 1 && n; --i, n /= 10) s[static_cast<size_t>(i)] = char('0' + n % 10);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::string addr, system = "zor_client_lib";
    long iters = 20000, pipe_msgs = 300000, window = 64, warmup = 2000, shm_spin = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--addr" && v) {
            addr = v, ++i;
        } else if (a == "--iters" && v) {
            iters = std::atol(v), ++i;
        } else if (a == "--pipe-msgs" && v) {
            pipe_msgs = std::atol(v), ++i;
        } else if (a == "--window" && v) {
            window = std::atol(v), ++i;
        } else if (a == "--shm-spin" && v) {  // a shm: client's spin before it sleeps
            shm_spin = std::atol(v), ++i;
        } else if (a == "--system" && v) {
            system = v, ++i;
        } else {
            std::fprintf(stderr,
                         "usage: zor_client_bench --addr ADDR [--iters N] [--pipe-msgs N] "
                         "[--window W] [--system NAME] [--shm-spin NS]\n");
            return 2;
        }
    }
    if (addr.empty() || iters < 1 || pipe_msgs < 1 || window < 1 || window > 4096) {
        std::fprintf(stderr, "zor_client_bench: --addr is needed; counts must be positive\n");
        return 2;
    }
    zor::client c;
    if (shm_spin >= 0) c.set_shm_spin_ns(static_cast<unsigned>(shm_spin));
    std::string err;
    if (c.connect(addr, 5000, &err) < 0) fatal(err);
    if (addr.rfind("shm:", 0) == 0 && std::string(c.data_path()) != "shm")
        fatal(addr + ": the host refused shared memory: " + c.shm_refusal());
    uint16_t ifid = 0, method = 0;
    zor::reply r;
    if (c.resolve("echo.echo", ifid, method, 5000, r) < 0) fatal("echo.echo: " + r.message);

    // Ping-pong by ids, then by name.
    auto ping = [&](bool by_name, long n, std::vector<double>* rtts) {
        for (long i = 0; i < n; ++i) {
            const std::string text = payload(static_cast<uint64_t>(i));
            const int64_t t = now_ns();
            int rc =
                by_name ? c.call("echo.echo", text, 5000, r) : c.call(ifid, method, text, 5000, r);
            if (rtts) rtts->push_back(us_since(t));
            if (rc < 0 || r.code != 0 || r.text != text) fatal("bad reply: " + r.message + r.text);
        }
    };
    ping(false, warmup, nullptr);
    std::vector<double> by_ids, by_name;
    by_ids.reserve(static_cast<size_t>(iters));
    by_name.reserve(static_cast<size_t>(iters));
    const int64_t t0 = now_ns();
    ping(false, iters, &by_ids);
    const double ping_s = us_since(t0) / 1e6;
    ping(true, warmup, nullptr);
    ping(true, iters, &by_name);

    // Pipelined: each reply starts the next call, so `window` stay in flight. The callback
    // captures two words, so it lives inside the std::function without a heap block.
    struct pipeline {
        zor::client& c;
        uint16_t ifid, method;
        long pipe_msgs, window, started = 0, done = 0;
        bool bad = false;
        std::vector<std::string> texts;
        void start(long slot) {
            std::string& t = texts[static_cast<size_t>(slot)];
            t = payload(static_cast<uint64_t>(started++));
            c.start_call(ifid, method, t, 5000, [this, slot](zor::reply&& got) {
                ++done;
                if (got.code != 0 || got.text != texts[static_cast<size_t>(slot)]) bad = true;
                if (started < pipe_msgs + window) start(slot);
            });
        }
    } pl{c, ifid, method, pipe_msgs, window, 0, 0, false, {}};
    pl.texts.resize(static_cast<size_t>(window));
    long& done = pl.done;
    bool& bad = pl.bad;
    const int64_t tp = now_ns();
    for (long s = 0; s < window; ++s) pl.start(s);
    while (done < pipe_msgs && !bad) {
        if (c.wait(0, 5000) < 0 && c.broken()) fatal("connection broke while pipelining");
    }
    const double pipe_s = us_since(tp) / 1e6;
    if (bad) fatal("a pipelined reply did not match its call");

    std::printf(
        "RESULT system=%s rtt_p50_us=%.2f rtt_p99_us=%.2f pingpong_msgs_s=%.0f "
        "byname_p50_us=%.2f byname_p99_us=%.2f pipelined_1conn_msgs_s=%.0f window=%ld\n",
        system.c_str(), percentile_of(by_ids, 0.5), percentile_of(by_ids, 0.99),
        double(iters) / ping_s, percentile_of(by_name, 0.5), percentile_of(by_name, 0.99),
        double(done) / pipe_s, window);
    return 0;
}

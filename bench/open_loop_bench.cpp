// zor_open_loop_bench: the latency a zorhost gives many active clients at a fixed total
// rate, measured open loop: every request has an intended send time on a fixed schedule
// and its latency counts from that time, so a host that stalls cannot hide the queue it
// builds (a closed-loop client would simply send less while it waits).
//
// It starts zorhost (with the echo plugin) on a local socket or on 127.0.0.1 in a fresh
// temporary folder, holds --idle idle connections open, and drives --active connections
// from --threads generator threads. For each rate of --rates (total requests per second
// over all active clients) it sends for --seconds and reports p50/p99/p99.9/max of the
// latency and how many requests were answered. Request j of a thread goes out at
// t0 + j / (rate / threads) on the thread's connection j mod n, with serial j, so a
// reply tells its own intended send time. Afterwards it names the highest rate whose p99
// stayed under 1 ms. Only local sockets and 127.0.0.1 are used; every phase is bounded.
//
//   zor_open_loop_bench [--tcp] [--idle N] [--active N] [--threads N] [--seconds S]
//                       [--rates R,R,...] [--host-threads N] [--zorhost PATH]
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zor/frame.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "harness/host_harness.h"
#include "stats.h"

namespace {

using namespace zor_host_test;

using zor_bench::now_ns;

struct options {
    bool tcp = false;
    int idle = 10000;
    int active = 1000;
    int threads = 4;
    double seconds = 2.0;
    std::vector<double> rates = {25000, 50000, 100000, 200000, 400000};
    int host_threads = 0;  // 0: the host's default
    std::string zorhost;
};

std::string self_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

bool parse(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "zor_open_loop_bench: %s needs a value\n", what);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--tcp") {
            o.tcp = true;
        } else if (a == "--idle") {
            o.idle = std::atoi(next("--idle"));
        } else if (a == "--active") {
            o.active = std::atoi(next("--active"));
        } else if (a == "--threads") {
            o.threads = std::atoi(next("--threads"));
        } else if (a == "--seconds") {
            o.seconds = std::atof(next("--seconds"));
        } else if (a == "--host-threads") {
            o.host_threads = std::atoi(next("--host-threads"));
        } else if (a == "--zorhost") {
            o.zorhost = next("--zorhost");
        } else if (a == "--rates") {
            o.rates.clear();
            std::string list = next("--rates");
            for (size_t at = 0; at < list.size();) {
                size_t comma = list.find(',', at);
                o.rates.push_back(std::atof(list.substr(at, comma - at).c_str()));
                at = comma == std::string::npos ? list.size() : comma + 1;
            }
        } else {
            std::fprintf(stderr,
                         "usage: zor_open_loop_bench [--tcp] [--idle N] [--active N] "
                         "[--threads N] [--seconds S] [--rates R,...] [--host-threads N] "
                         "[--zorhost PATH]\n");
            return false;
        }
    }
    if (o.active < 1 || o.threads < 1 || o.threads > o.active || o.idle < 0 || o.seconds <= 0 ||
        o.seconds > 30 || o.rates.empty()) {
        std::fprintf(stderr, "zor_open_loop_bench: values out of range\n");
        return false;
    }
    if (o.zorhost.empty()) o.zorhost = self_dir() + "/zorhost";
    return true;
}

client connect_to(const std::string& where) {
    if (where.rfind("unix:", 0) == 0) return client::local(where.substr(5));
    return client::tcp(static_cast<uint16_t>(std::stoi(where.substr(where.rfind(':') + 1))));
}

// One generator thread's share: its connections, its schedule, the latencies it saw.
struct generator {
    std::vector<client> conns;
    std::vector<std::unique_ptr<zor::frame_reader>> readers;
    std::vector<std::string> pending;  // bytes not yet taken by the socket, per connection
    std::vector<int64_t> latencies;
    uint64_t sent = 0, answered = 0, wrong = 0;
};

void drive(generator& g, uint16_t ifid, double rate, int64_t t0, int64_t until, int64_t grace) {
    const double interval = 1e9 / rate;
    const size_t n = g.conns.size();
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < n; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, g.conns[i].fd(), &ev);
    }
    uint64_t j = 0;
    epoll_event events[256];
    for (;;) {
        const int64_t now = now_ns();
        if (now >= until + grace || (now >= until && g.answered + g.wrong >= g.sent)) break;
        // Everything whose time has come goes out now, late or not.
        while (now < until && t0 + int64_t(double(j) * interval) <= now) {
            const size_t c = j % n;
            zor::append_command(g.pending[c], static_cast<uint32_t>(j + 1), ifid, 1, "ping");
            ++j;
            ++g.sent;
            ssize_t w = ::send(g.conns[c].fd(), g.pending[c].data(), g.pending[c].size(),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) g.pending[c].erase(0, static_cast<size_t>(w));
        }
        const int64_t next = t0 + int64_t(double(j) * interval);
        const int64_t wait_ns = std::max<int64_t>(0, std::min(next, until + grace) - now_ns());
        timespec ts{wait_ns / 1000000000, wait_ns % 1000000000};
        int k = epoll_pwait2(ep, events, 256, &ts, nullptr);
        for (int e = 0; e < k; ++e) {
            const size_t c = events[e].data.u64;
            zor::frame_reader& in = *g.readers[c];
            size_t avail = 0;
            char* p = in.space(avail);
            ssize_t r = p && avail ? ::recv(g.conns[c].fd(), p, avail, MSG_DONTWAIT) : -1;
            if (r <= 0) continue;
            in.commit(static_cast<size_t>(r));
            const int64_t arrived = now_ns();
            zor::frame f;
            while (in.next(f) == 1) {
                if (f.hdr.hret != 0 || std::strcmp(f.text, "ping") != 0 || f.hdr.reply == 0) {
                    ++g.wrong;
                    continue;
                }
                const int64_t intended = t0 + int64_t(double(f.hdr.reply - 1) * interval);
                g.latencies.push_back(arrived - intended);
                ++g.answered;
            }
            if (!g.pending[c].empty()) {
                ssize_t w = ::send(g.conns[c].fd(), g.pending[c].data(), g.pending[c].size(),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0) g.pending[c].erase(0, static_cast<size_t>(w));
            }
        }
    }
    ::close(ep);
}

// The q-percentile of the sorted latencies (ns), in microseconds.
double pct_us(const std::vector<int64_t>& sorted, double q) {
    return zor_bench::percentile(sorted, q) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, o)) return 2;
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < rlim_t(o.idle + o.active + 64)) {
        std::fprintf(stderr, "zor_open_loop_bench: descriptor limit %llu is below %d\n",
                     static_cast<unsigned long long>(rl.rlim_cur), o.idle + o.active + 64);
        return 1;
    }
    temp_dir dir;
    host_process host(o.zorhost);
    std::vector<std::string> args = {
        "--listen",    o.tcp ? std::string("tcp:127.0.0.1:0") : "unix:" + dir.path() + "/h.sock",
        "--plugins",   self_dir() + "/../etc/plugins.xml",
        "--log-level", "warning"};
    if (o.host_threads > 0) {
        args.push_back("--threads");
        args.push_back(std::to_string(o.host_threads));
    }
    if (!host.start(args)) {
        std::fprintf(stderr, "zor_open_loop_bench: zorhost did not start:\n%s\n",
                     host.log().c_str());
        return 1;
    }
    const std::string where = host.listening().at(0);
    client probe = connect_to(where);
    reply r;
    if (!probe.send(command(1, 3, 1, "name=echo;")) || !probe.receive(r) ||
        r.text.rfind("ifid=", 0) != 0) {
        std::fprintf(stderr, "zor_open_loop_bench: no echo interface\n");
        return 1;
    }
    const uint16_t ifid = static_cast<uint16_t>(std::atoi(r.text.c_str() + 5));

    std::vector<client> idle;
    idle.reserve(static_cast<size_t>(o.idle));
    for (int i = 0; i < o.idle; ++i) {
        idle.push_back(connect_to(where));
        if (!idle.back().ok()) {
            std::fprintf(stderr, "zor_open_loop_bench: idle connection %d failed\n", i);
            return 1;
        }
    }
    std::vector<generator> gens(static_cast<size_t>(o.threads));
    for (int i = 0; i < o.active; ++i) {
        generator& g = gens[static_cast<size_t>(i % o.threads)];
        g.conns.push_back(connect_to(where));
        g.readers.push_back(std::make_unique<zor::frame_reader>());
        g.pending.emplace_back();
        if (!g.conns.back().ok()) {
            std::fprintf(stderr, "zor_open_loop_bench: active connection %d failed\n", i);
            return 1;
        }
    }
    std::printf(
        "# zorhost on %s, %d idle and %d active connections, %d generator threads, %.1f s "
        "per rate\n",
        o.tcp ? "tcp" : "unix", o.idle, o.active, o.threads, o.seconds);
    std::printf("| rate/s | sent | answered | p50_us | p99_us | p99.9_us | max_us |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
    double best = 0;
    for (double rate : o.rates) {
        const int64_t t0 = now_ns() + 20000000;
        const int64_t until = t0 + int64_t(o.seconds * 1e9);
        std::vector<std::thread> threads;
        for (generator& g : gens) {
            g.latencies.clear();
            g.latencies.reserve(static_cast<size_t>(rate * o.seconds / o.threads * 1.1));
            g.sent = g.answered = g.wrong = 0;
            threads.emplace_back([&g, ifid, rate, &o, t0, until] {
                drive(g, ifid, rate / o.threads, t0, until, 2000000000);
            });
        }
        for (auto& t : threads) t.join();
        std::vector<int64_t> all;
        uint64_t sent = 0, answered = 0, wrong = 0;
        for (generator& g : gens) {
            all.insert(all.end(), g.latencies.begin(), g.latencies.end());
            sent += g.sent;
            answered += g.answered;
            wrong += g.wrong;
        }
        std::sort(all.begin(), all.end());
        const double p99 = pct_us(all, 0.99);
        std::printf("| %.0f | %" PRIu64 " | %" PRIu64 " | %.1f | %.1f | %.1f | %.1f |\n", rate,
                    sent, answered, pct_us(all, 0.5), p99, pct_us(all, 0.999), pct_us(all, 1.0));
        std::fflush(stdout);
        if (wrong) std::printf("# %" PRIu64 " wrong answers\n", wrong);
        if (answered == sent && p99 < 1000.0 && rate > best) best = rate;
        for (generator& g : gens)
            for (auto& p : g.pending) p.clear();
    }
    std::printf("# highest rate with every request answered and p99 under 1 ms: %.0f/s\n", best);
    return 0;
}

// zor_soak: mixed load against a real zorhost, with abusive clients among the well-behaved
// ones, for a given time. Every well-formed call must get its correct answer, the host must
// survive, and its resident memory at the end must be within 10% of its size after the
// warm-up. Prints the counts of calls made, answers checked and abuses sent.
//
//   zor_soak --host PATH --etc DIR [--seconds N] [--warmup N] [--clients N] [--abusers N]
//
// With --mix it runs the pipelined mix instead, on a unix, a tcp and a tls listener (mutual
// authentication) of one host, each transport in turn for its share of the given time (all
// at once with --together): on each transport --clients
// library clients (40 unless set), each putting --calls echo calls in flight at once (600)
// with every --large-every-th (10th) carrying --large characters (40,000) and reading the
// replies as they come, round after round on a fresh connection. A connection without a
// reply for --stall seconds (10) while calls are outstanding has stalled. Prints the calls
// checked, lost and wrong per transport and fails when any call was lost or answered wrongly,
// when the host ended, kept descriptors or did not stop cleanly.
//
//   zor_soak --mix --host PATH --etc DIR [--seconds N] [--clients N] [--calls N]
//            [--large N] [--large-every N] [--stall N] [--threads N] [--transports LIST]
//            [--together]
//
// DIR holds the bundled plugins.xml and stubs.xml (the build writes them to build/etc/).
#include <sys/socket.h>
#include <zor/types.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness/host_harness.h"
#include "harness/pipeline_mix.h"
#include "harness/tls_certs.h"

namespace {

using namespace zor_host_test;

struct counters {
    std::atomic<uint64_t> calls{0};     // well-formed calls sent
    std::atomic<uint64_t> checked{0};   // answers received and found correct
    std::atomic<uint64_t> wrong{0};     // answers missing or incorrect
    std::atomic<uint64_t> abuses{0};    // abusive actions taken
    std::atomic<uint64_t> connects{0};  // connections opened
};

// The interfaces of the bundled configuration, by slot.
constexpr uint16_t meta_if = 1, echo_if = 2, calc_if = 3;

struct expected_answer {
    int32_t hret;
    std::string text;
};

std::string random_text(std::mt19937& gen, size_t max_len) {
    static const char chars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _~.:=,;\"\\!";
    size_t len = 1 + gen() % max_len;
    std::string s(len, 'x');
    for (char& c : s) c = chars[gen() % (sizeof chars - 1)];
    return s;
}

// One well-behaved client: batches of pipelined calls of every kind, each answer matched
// to its call by serial and compared with what it must be.
void good_client(const std::string& path, unsigned seed, const std::atomic<bool>& stop,
                 counters& n) {
    std::mt19937 gen(seed);
    uint32_t serial = seed * 1000000u;
    while (!stop.load()) {
        client c = client::local(path);
        n.connects++;
        if (!c.ok()) {
            n.wrong++;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // A connection serves 1 to 50 batches, then the client reconnects.
        const int batches = 1 + static_cast<int>(gen() % 50);
        for (int b = 0; b < batches && !stop.load(); ++b) {
            std::map<uint32_t, expected_answer> want;
            std::string out;
            const int calls = 1 + static_cast<int>(gen() % 32);
            for (int i = 0; i < calls; ++i) {
                const uint32_t s = ++serial;
                const int32_t a = static_cast<int32_t>(gen() % 2000001) - 1000000;
                const int32_t bb = static_cast<int32_t>(gen() % 2000001) - 1000000;
                char req[96];
                char ans[64];
                switch (gen() % 7) {
                    case 0: {  // echo
                        std::string t = random_text(gen, 1000);
                        out += command(echo_if, 1, s, t.c_str());
                        want[s] = {0, t};
                        break;
                    }
                    case 1:  // calc through the stub
                        std::snprintf(req, sizeof req, "a=%d,b=%d;", a, bb);
                        std::snprintf(ans, sizeof ans, "sum=%d;", a + bb);
                        out += command(calc_if, 1, s, req);
                        want[s] = {0, ans};
                        break;
                    case 2:
                        std::snprintf(req, sizeof req, "a=%d,b=%d;", a, bb);
                        std::snprintf(ans, sizeof ans, "diff=%d;", a - bb);
                        out += command(calc_if, 2, s, req);
                        want[s] = {0, ans};
                        break;
                    case 3: {  // by name through exec
                        const int32_t x = a % 30000, y = bb % 30000;
                        std::snprintf(req, sizeof req, "calc.mul:a=%d,b=%d;", x, y);
                        std::snprintf(ans, sizeof ans, "product=%d;", x * y);
                        out += command(meta_if, 8, s, req);
                        want[s] = {0, ans};
                        break;
                    }
                    case 4:
                        out += command(meta_if, 1, s, nullptr);
                        want[s] = {0, "num=3;"};
                        break;
                    case 5:
                        out += command(meta_if, 3, s, "name=calc;");
                        want[s] = {0, "ifid=3;"};
                        break;
                    default:  // well-formed, but nothing there
                        out += command(40 + static_cast<uint16_t>(gen() % 80), 1, s, "x=1;");
                        want[s] = {zor::ERR_NOT_FOUND, ""};
                        break;
                }
            }
            n.calls += static_cast<uint64_t>(calls);
            if (!c.send(out, 10000)) {
                n.wrong += want.size();
                break;
            }
            for (int i = 0; i < calls; ++i) {
                reply r;
                if (!c.receive(r, 10000)) break;
                auto it = want.find(r.hdr.reply);
                if (it == want.end() || r.hdr.flag != zor::FLAG_REPLY ||
                    r.hdr.hret != it->second.hret || r.text != it->second.text) {
                    n.wrong++;
                    if (n.wrong.load() < 5) {
                        std::fprintf(stderr,
                                     "wrong answer to serial %" PRIu32 ": hret %d text '%s'\n",
                                     r.hdr.reply, r.hdr.hret, r.text.c_str());
                    }
                    if (it != want.end()) want.erase(it);
                    continue;
                }
                want.erase(it);
                n.checked++;
            }
            if (!want.empty()) {
                n.wrong += want.size();
                break;
            }
        }
    }
}

// One abusive client: every kind of broken or hostile peer, one after the other.
void abuser(const std::string& path, unsigned seed, const std::atomic<bool>& stop, counters& n) {
    std::mt19937 gen(seed);
    while (!stop.load()) {
        const unsigned kind = gen() % 7;
        n.abuses++;
        if (kind == 6) {  // a burst of connections dropped at once
            std::vector<client> burst;
            for (int i = 0; i < 50; ++i) burst.push_back(client::local(path));
            n.connects += 50;
            continue;
        }
        client c = client::local(path);
        n.connects++;
        if (!c.ok()) continue;
        std::string bytes;
        switch (kind) {
            case 0: {  // random bytes
                bytes.resize(1 + gen() % 4096);
                for (char& ch : bytes) ch = static_cast<char>(gen());
                break;
            }
            case 1:  // a wrong magic
                bytes = raw_frame(1, 1, 1, "", zor::FLAG_COMMAND, gen() | 1u);
                break;
            case 2:  // a header, then nothing
                bytes = header_only(echo_if, 1, 1, static_cast<uint16_t>(1 + gen() % 1000));
                break;
            case 3:  // size 65535 with 10 bytes
                bytes = header_only(echo_if, 1, 1, 65535) + "0123456789";
                break;
            case 4: {  // closing in the middle of a text
                std::string whole = command(echo_if, 1, 1, random_text(gen, 500).c_str());
                bytes = whole.substr(0, 24 + gen() % (whole.size() - 24));
                break;
            }
            default: {  // sends echoes without ever reading its answers, then leaves
                const std::string one = command(echo_if, 1, 1, std::string(1000, 'z').c_str());
                for (int i = 0; i < 200; ++i) bytes += one;
                break;
            }
        }
        // Non-blocking: a host that stops taking bytes from this peer is doing it right.
        ::send(c.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (kind == 2 && gen() % 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct phase_result {
    counters n;
};

void run_phase(const std::string& path, int seconds, int clients, int abusers, unsigned seed,
               counters& n) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back(good_client, path, seed + i, std::cref(stop), std::ref(n));
    }
    for (int i = 0; i < abusers; ++i) {
        threads.emplace_back(abuser, path, seed + 100 + i, std::cref(stop), std::ref(n));
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop.store(true);
    for (auto& t : threads) t.join();
}

/* The pipelined mix (--mix) */

struct mix_settings {
    int seconds = 60;
    unsigned clients = 40;  // per transport
    mix_shape shape;
    int stall_ms = 10000;
    std::string threads = "6";
    std::vector<std::string> transports = {"unix", "tcp", "tls"};
    bool together = false;  // every transport at once instead of one after another
};

struct transport_totals {
    std::mutex lock;
    mix_totals sum;
    uint64_t rounds = 0;
    uint64_t connect_failures = 0;
    std::vector<std::string> failures;  // why a connection could not be made
};

// One client of the mix: a round on a fresh connection after another until stop, each
// round's counts added to its transport's totals. A connection that cannot be made (or
// cannot resolve echo.echo) ends the client: the host turned a peer away.
void mix_client(const std::string& where, const zor::client::tls_settings& tls, unsigned id,
                const mix_settings& ms, const std::atomic<bool>& stop, transport_totals& out) {
    // A call's own deadline is only a backstop: a stalled connection is given up sooner.
    const int call_timeout_ms = std::max(300000, 6 * ms.stall_ms);
    while (!stop.load()) {
        mix_conn c;
        c.id = id;
        c.where = where;
        c.client.set_tls(tls);
        std::string err;
        uint16_t ifid = 0, method = 0;
        zor::reply r;
        if (c.client.connect(where, 10000, &err) != 0 ||
            c.client.resolve("echo.echo", ifid, method, 10000, r) != 0) {
            std::lock_guard<std::mutex> g(out.lock);
            ++out.connect_failures;
            out.failures.push_back("connection " + std::to_string(id) + " (" + where +
                                   "): " + (err.empty() ? r.message : err));
            return;
        }
        run_mix_round({&c}, ifid, method, ms.shape, ms.stall_ms, call_timeout_ms);
        std::lock_guard<std::mutex> g(out.lock);
        out.sum.add(c);
        ++out.rounds;
    }
}

int run_mix(const std::string& host_path, const std::string& etc, const mix_settings& ms) {
    temp_dir dir;
    test_certs certs(dir.path());
    if (!certs.ok()) {
        std::fprintf(stderr, "zor_soak: cannot make certificates:\n%s", certs.log().c_str());
        return 1;
    }
    std::vector<std::string> args = {"--threads", ms.threads, "--log-level", "error"};
    args.insert(args.end(), {"--plugins", etc + "/plugins.xml", "--stubs", etc + "/stubs.xml"});
    for (const std::string& t : ms.transports) {
        args.push_back("--listen");
        args.push_back(t == "unix" ? "unix:" + dir.path() + "/mix.sock" : t + ":127.0.0.1:0");
    }
    args.insert(args.end(), {"--tls-cert", certs.pem("server"), "--tls-key", certs.key("server"),
                             "--tls-client-ca", certs.pem("ca")});
    host_process host(host_path);
    if (!host.start(args, static_cast<int>(ms.transports.size()))) {
        std::fprintf(stderr, "zor_soak: the host did not start:\n%s", host.log().c_str());
        return 1;
    }
    const int fds_idle = host.fd_count();
    zor::client::tls_settings mutual{certs.pem("ca"), certs.pem("client"), certs.key("client")};

    // One transport after another, each for its share of the time (or all at once with
    // --together): alone, a transport's clients meet the host's loops as in the case
    // that showed TLS connections stalling; together, the loops serve all three at once.
    std::vector<std::unique_ptr<transport_totals>> totals;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const size_t phases = ms.together ? 1 : ms.transports.size();
    const int phase_s = std::max(1, ms.seconds / static_cast<int>(phases));
    for (size_t i = 0; i < ms.transports.size(); ++i) {
        const std::string& t = ms.transports[i];
        std::string where;
        for (const std::string& l : host.listening())
            if (l.rfind(t + ":", 0) == 0) where = l;
        totals.push_back(std::make_unique<transport_totals>());
        transport_totals& out = *totals.back();
        const zor::client::tls_settings tls = t == "tls" ? mutual : zor::client::tls_settings{};
        for (unsigned k = 0; k < ms.clients; ++k)
            threads.emplace_back(mix_client, where, tls, k, std::cref(ms), std::cref(stop),
                                 std::ref(out));
        if (!ms.together || i + 1 == ms.transports.size()) {
            std::this_thread::sleep_for(std::chrono::seconds(phase_s));
            stop.store(true);
            for (auto& th : threads) th.join();  // the rounds in flight finish first
            threads.clear();
            stop.store(false);
        }
    }
    const bool alive = host.wait_exit(0) == -1;
    const int fds_end = host.settle_fds(fds_idle);
    host.signal(SIGTERM);
    const int status = host.wait_exit(10000);

    std::printf(
        "mix: %d s (%s), %s loops, %u clients per transport, %u calls in flight a round, "
        "every %u%s %zu characters, a stall after %d ms without a reply\n",
        ms.seconds, ms.together ? "transports at once" : "transports in turn", ms.threads.c_str(),
        ms.clients, ms.shape.calls, ms.shape.large_every, ms.shape.large_every == 1 ? "" : "th",
        ms.shape.large_sizes.front(), ms.stall_ms);
    bool ok = true;
    auto fail = [&ok](const std::string& what) {
        std::printf("FAIL: %s\n", what.c_str());
        ok = false;
    };
    for (size_t i = 0; i < ms.transports.size(); ++i) {
        const transport_totals& t = *totals[i];
        const mix_totals& m = t.sum;
        std::printf("%-5s rounds %" PRIu64 ", calls %" PRIu64 ", checked %" PRIu64 ", lost %" PRIu64
                    ", wrong %" PRIu64
                    ", stalled connections %u, "
                    "connections refused %" PRIu64 "\n",
                    ms.transports[i].c_str(), t.rounds, m.calls, m.checked, m.lost, m.wrong,
                    m.stalled, t.connect_failures);
        size_t shown = 0;
        for (const std::string& r : m.reports)
            if (shown++ < 10) std::printf("      %s\n", r.c_str());
        for (const std::string& r : t.failures)
            if (shown++ < 10) std::printf("      %s\n", r.c_str());
        if (m.reports.size() + t.failures.size() > shown)
            std::printf("      (and %zu more)\n", m.reports.size() + t.failures.size() - shown);
        if (m.lost + m.wrong != 0 || m.checked != m.calls)
            fail(ms.transports[i] + ": calls lost or answered wrongly");
        if (t.connect_failures != 0) fail(ms.transports[i] + ": connections refused");
        if (t.rounds == 0) fail(ms.transports[i] + ": no round finished");
    }
    std::printf("host descriptors: %d idle, %d at the end\n", fds_idle, fds_end);
    std::printf("host exit on SIGTERM: %d\n", status);
    if (!alive) fail("the host ended during the run");
    if (fds_end != fds_idle) fail("the host kept descriptors");
    if (status != 0) fail("the host did not stop cleanly");
    std::printf("%s\n", ok ? "mix: passed" : "mix: FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host_path, etc;
    int seconds = 60, warmup = 10, clients = 6, abusers = 2;
    bool mix = false, clients_set = false, bad = false;
    long calls = 600, large = 40000, large_every = 10, stall = 10;
    mix_settings ms;
    for (int i = 1; i < argc && !bad; ++i) {
        const std::string a = argv[i];
        if (a == "--mix" || a == "--together") {
            mix = true;
            ms.together = ms.together || a == "--together";
            continue;
        }
        if (i + 1 >= argc) {
            bad = true;
            break;
        }
        const char* v = argv[++i];
        if (a == "--host")
            host_path = v;
        else if (a == "--etc")
            etc = v;
        else if (a == "--seconds")
            seconds = std::atoi(v);
        else if (a == "--warmup")
            warmup = std::atoi(v);
        else if (a == "--clients")
            clients = std::atoi(v), clients_set = true;
        else if (a == "--abusers")
            abusers = std::atoi(v);
        else if (a == "--calls")
            calls = std::atol(v);
        else if (a == "--large")
            large = std::atol(v);
        else if (a == "--large-every")
            large_every = std::atol(v);
        else if (a == "--stall")
            stall = std::atol(v);
        else if (a == "--threads")
            ms.threads = v;
        else if (a == "--transports") {
            ms.transports.clear();
            std::string list = v;
            for (size_t at = 0; at <= list.size();) {
                size_t comma = list.find(',', at);
                if (comma == std::string::npos) comma = list.size();
                const std::string t = list.substr(at, comma - at);
                if (t != "unix" && t != "tcp" && t != "tls") bad = true;
                ms.transports.push_back(t);
                at = comma + 1;
            }
        } else {
            std::fprintf(stderr, "zor_soak: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (mix) {
        if (clients_set) ms.clients = static_cast<unsigned>(std::max(clients, 0));
        ms.seconds = seconds;
        ms.shape.calls = static_cast<unsigned>(calls);
        ms.shape.large_every = static_cast<unsigned>(large_every);
        ms.shape.large_sizes = {static_cast<size_t>(large)};
        ms.stall_ms = static_cast<int>(stall * 1000);
        bad = bad || calls < 1 || calls > 100000 || large < 1 ||
              large > static_cast<long>(zor::max_text) || large_every < 1 || stall < 1 ||
              stall > 3600 || ms.clients < 1 || ms.clients > 1000 || ms.transports.empty();
    }
    if (bad || host_path.empty() || etc.empty() || seconds < 1 || warmup < 0 || clients < 1 ||
        abusers < 0) {
        std::fprintf(stderr,
                     "usage: zor_soak --host PATH --etc DIR [--seconds N] [--warmup N] "
                     "[--clients N] [--abusers N]\n"
                     "       zor_soak --mix --host PATH --etc DIR [--seconds N] [--clients N] "
                     "[--calls N] [--large N] [--large-every N] [--stall SECONDS] "
                     "[--threads N] [--transports unix,tcp,tls] [--together]\n");
        return 2;
    }
    if (mix) return run_mix(host_path, etc, ms);
    temp_dir dir;
    host_process host(host_path);
    if (!host.start({"--listen", "unix:" + dir.path() + "/soak.sock", "--plugins",
                     etc + "/plugins.xml", "--stubs", etc + "/stubs.xml", "--log-level",
                     "error"})) {
        std::fprintf(stderr, "zor_soak: the host did not start:\n%s", host.log().c_str());
        return 1;
    }
    const std::string path = host.socket_path();
    const int fds_idle = host.fd_count();

    counters warm, main_phase;
    run_phase(path, warmup, clients, abusers, 1, warm);
    const int fds_warm = host.settle_fds(fds_idle);
    const long rss_warm = host.rss_kib();
    run_phase(path, seconds, clients, abusers, 7919, main_phase);
    const int fds_end = host.settle_fds(fds_idle);
    const long rss_end = host.rss_kib();
    const bool alive = host.wait_exit(0) == -1;

    host.signal(SIGTERM);
    const int status = host.wait_exit(10000);

    const double growth = rss_warm > 0 ? 100.0 * (rss_end - rss_warm) / rss_warm : 0.0;
    std::printf("soak: %d s after a %d s warm-up, %d clients, %d abusers\n", seconds, warmup,
                clients, abusers);
    std::printf("calls made:       %" PRIu64 " (+%" PRIu64 " in the warm-up)\n",
                main_phase.calls.load(), warm.calls.load());
    std::printf("answers checked:  %" PRIu64 " (+%" PRIu64 ")\n", main_phase.checked.load(),
                warm.checked.load());
    std::printf("answers wrong or missing: %" PRIu64 " (+%" PRIu64 ")\n", main_phase.wrong.load(),
                warm.wrong.load());
    std::printf("abuses sent:      %" PRIu64 " (+%" PRIu64 ")\n", main_phase.abuses.load(),
                warm.abuses.load());
    std::printf("connections:      %" PRIu64 " (+%" PRIu64 ")\n", main_phase.connects.load(),
                warm.connects.load());
    std::printf("host RSS:         %ld KiB after the warm-up, %ld KiB at the end (%+.1f%%)\n",
                rss_warm, rss_end, growth);
    std::printf("host descriptors: %d idle, %d after the warm-up, %d at the end\n", fds_idle,
                fds_warm, fds_end);
    std::printf("host exit on SIGTERM: %d\n", status);

    bool ok = true;
    auto fail = [&ok](const char* what) {
        std::printf("FAIL: %s\n", what);
        ok = false;
    };
    if (!alive) fail("the host ended during the run");
    if (main_phase.wrong.load() + warm.wrong.load() != 0) fail("calls without their answer");
    if (main_phase.checked.load() != main_phase.calls.load()) fail("not every call was checked");
    if (growth > 10.0) fail("the host grew by more than 10% after the warm-up");
    if (fds_end != fds_idle || fds_warm != fds_idle) fail("the host kept descriptors");
    if (status != 0) fail("the host did not stop cleanly");
    std::printf("%s\n", ok ? "soak: passed" : "soak: FAILED");
    return ok ? 0 : 1;
}

// zor_soak: mixed load against a real zorhost, with abusive clients among the well-behaved
// ones, for a given time. Every well-formed call must get its correct answer, the host must
// survive, and its resident memory at the end must be within 10% of its size after the
// warm-up. Prints the counts of calls made, answers checked and abuses sent.
//
//   zor_soak --host PATH --etc DIR [--seconds N] [--warmup N] [--clients N] [--abusers N]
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness/host_harness.h"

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

}  // namespace

int main(int argc, char** argv) {
    std::string host_path, etc;
    int seconds = 60, warmup = 10, clients = 6, abusers = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--host")
            host_path = argv[i + 1];
        else if (a == "--etc")
            etc = argv[i + 1];
        else if (a == "--seconds")
            seconds = std::atoi(argv[i + 1]);
        else if (a == "--warmup")
            warmup = std::atoi(argv[i + 1]);
        else if (a == "--clients")
            clients = std::atoi(argv[i + 1]);
        else if (a == "--abusers")
            abusers = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "zor_soak: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (host_path.empty() || etc.empty() || seconds < 1 || warmup < 0 || clients < 1 ||
        abusers < 0) {
        std::fprintf(stderr,
                     "usage: zor_soak --host PATH --etc DIR [--seconds N] [--warmup N] "
                     "[--clients N] [--abusers N]\n");
        return 2;
    }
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

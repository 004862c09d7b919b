// zor_shm_load: what shm: costs and gives beside unix: with many clients, against a zorhost
// that the caller started (bench/run_shm starts one).
//
//   zor_shm_load --addr A --busy N --seconds S       N threads, one client each, calling
//                                                    echo.echo back to back for S seconds:
//                                                    RESULT busy=N calls_s=...
//   zor_shm_load --addr A --idle N --seconds S --host-pid P
//                                                    N clients connect, call once, then stay
//                                                    idle for S seconds: the host's CPU in
//                                                    that time, its resident memory and
//                                                    descriptors before and after
// Every reply is checked; a wrong one exits 2.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zor/client.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fatal(const std::string& what) {
    std::fprintf(stderr, "FATAL: %s\n", what.c_str());
    std::exit(2);
}

// The CPU time of every thread of a process, in seconds, to the nanosecond (the first
// field of each thread's schedstat; utime and stime count whole clock ticks only).
double cpu_of(long pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (!d) return 0;
    double sum = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(tasks + "/" + e->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (f >> ns) sum += double(ns) / 1e9;
    }
    closedir(d);
    return sum;
}

long kib_of(long pid, const char* key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

long fds_of(long pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    long n = 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n - 2;
}

std::unique_ptr<zor::client> connected(const std::string& addr) {
    auto c = std::make_unique<zor::client>();
    std::string err;
    if (c->connect(addr, 10000, &err) < 0) fatal(err);
    if (addr.rfind("shm:", 0) == 0 && std::string(c->data_path()) != "shm")
        fatal(addr + ": on the socket: " + c->shm_refusal());
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    std::string addr;
    long busy = 0, idle = 0, host_pid = 0;
    double seconds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--addr")
            addr = v;
        else if (a == "--busy")
            busy = std::atol(v);
        else if (a == "--idle")
            idle = std::atol(v);
        else if (a == "--seconds")
            seconds = std::atof(v);
        else if (a == "--host-pid")
            host_pid = std::atol(v);
        else
            fatal("unknown option " + a);
    }
    if (addr.empty() || (busy < 1) == (idle < 1)) fatal("--addr and one of --busy, --idle");
    if (busy > 0) {
        std::atomic<long> calls{0};
        std::atomic<bool> stop{false}, go{false};
        std::vector<std::thread> threads;
        for (long t = 0; t < busy; ++t) {
            threads.emplace_back([&, t] {
                auto c = connected(addr);
                uint16_t ifid = 0, method = 0;
                zor::reply r;
                if (c->resolve("echo.echo", ifid, method, 10000, r) < 0) fatal(r.message);
                const std::string text = "p" + std::to_string(t);
                long mine = 0;
                while (!go) std::this_thread::yield();
                while (!stop) {
                    if (c->call(ifid, method, text, 10000, r) != 0 || r.text != text)
                        fatal("wrong answer: " + r.message);
                    ++mine;
                }
                calls += mine;
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all connected
        const auto t0 = std::chrono::steady_clock::now();
        go = true;
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (std::thread& t : threads) t.join();
        std::printf("RESULT addr=%s busy=%ld calls_s=%.0f\n", addr.substr(0, 4).c_str(), busy,
                    double(calls) / took);
        return 0;
    }
    const long rss0 = kib_of(host_pid, "VmRSS:"), fds0 = fds_of(host_pid);
    std::vector<std::unique_ptr<zor::client>> clients;
    for (long i = 0; i < idle; ++i) {
        clients.push_back(connected(addr));
        zor::reply r = clients.back()->call("echo.echo", "x", 10000);
        if (r.text != "x") fatal("wrong answer: " + r.message);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the loops went to sleep
    rusage self0{}, self1{};
    getrusage(RUSAGE_SELF, &self0);
    const double host0 = cpu_of(host_pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double host1 = cpu_of(host_pid);
    getrusage(RUSAGE_SELF, &self1);
    auto secs = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    const double self_cpu =
        secs(self1.ru_utime) - secs(self0.ru_utime) + secs(self1.ru_stime) - secs(self0.ru_stime);
    std::printf(
        "RESULT addr=%s idle=%ld seconds=%.0f host_cpu_pct=%.3f clients_cpu_pct=%.3f "
        "host_rss_kib_before=%ld after=%ld host_fds_before=%ld after=%ld\n",
        addr.substr(0, 4).c_str(), idle, seconds, 100 * (host1 - host0) / seconds,
        100 * self_cpu / seconds, rss0, kib_of(host_pid, "VmRSS:"), fds0, fds_of(host_pid));
    return 0;
}

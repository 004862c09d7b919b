// zor_scale_bench: what many connections cost a zorhost, and what they do to the latency of
// the active ones.
//
// It starts zorhost itself (with the echo plugin) on a socket in a fresh temporary folder
// (or on 127.0.0.1, port chosen by the host) and drives it with a non-blocking frame client
// on the library's framing (zor/frame.h):
//
//   1. single: one client, one request in flight, RTT percentiles, first back to back, then
//      paced (one request per --interval-us);
//   2. idle: --idle connections opened and each served one echo, so that the host has
//      accepted and read every one; the host's resident memory before and after gives
//      the bytes each idle connection costs;
//   3. active: with all of them still connected, --active further clients send paced
//      requests, one in flight each, all served by the same loop; RTT percentiles;
//      then the same clients back to back (closed loop), for comparison.
//
// The verdicts: bytes per idle connection at most 8 KiB; active p99 at most 3x the single
// client's paced p99. Every phase is bounded (--time-limit for the whole run, 5 s for any
// one reply); only local sockets and 127.0.0.1 are used. The host is stopped by its pid.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zor/frame.h>
#include <zor/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "stats.h"

namespace {

using zor::msg_hdr;

// ---- time -----------------------------------------------------------------------------

using zor_bench::now_ns;

int64_t g_deadline_ns = 0;  // the whole run ends by then
pid_t g_host_pid = -1;

bool past_deadline() { return now_ns() > g_deadline_ns; }

void on_alarm(int) {
    // The run overstayed its bound: stop the host and leave.
    if (g_host_pid > 0) kill(g_host_pid, SIGKILL);
    static const char msg[] = "zor_scale_bench: time limit reached; host killed\n";
    ssize_t w = write(2, msg, sizeof msg - 1);
    (void)w;
    _exit(3);
}

// ---- options --------------------------------------------------------------------------

struct options {
    std::string host;     // zorhost program
    std::string plugins;  // plugin list with echo
    bool tcp = false;
    int idle = 10000;
    int active = 100;
    int samples = 20000;     // timed round trips per phase
    int interval_us = 2000;  // pacing of each client in the paced phases
    int time_limit_s = 150;  // the whole run
    int threads = 4;         // driver threads of the active clients
    int host_loops = 0;      // zorhost --threads; 0: the host's default
};

void usage(FILE* to) {
    std::fputs(
        "usage: zor_scale_bench [--host PATH] [--plugins FILE] [--transport unix|tcp]\n"
        "                       [--idle N] [--active M] [--samples S] [--interval-us T]\n"
        "                       [--threads K] [--host-threads L] [--time-limit SEC]\n"
        "Starts zorhost with the echo plugin on a temporary local socket (or 127.0.0.1),\n"
        "holds N idle connections (default 10000) and measures the host's resident memory\n"
        "per connection, then the RTT of M active clients (default 100) against one client\n"
        "alone. Defaults: --host and --plugins from the build folder of this program\n"
        "(bin/zorhost, etc/plugins.xml), S 20000, T 2000 us, K 4 driver threads for the\n"
        "active clients, time limit 150 s; --host-threads L starts zorhost --threads L.\n"
        "Exit status: 0 when both targets are met, 1 when one is missed, 2 on a failure.\n",
        to);
}

bool parse_int(const char* s, int lo, int hi, int& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

std::string self_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string p(buf);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

// 0: run; 1: exit 0 (help); 2: usage error.
int parse_options(int argc, char** argv, options& o) {
    const std::string dir = self_dir();
    o.host = dir + "/zorhost";
    o.plugins = dir + "/../etc/plugins.xml";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 1;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "zor_scale_bench: %s needs a value\n", a.c_str());
            return 2;
        }
        const char* v = argv[++i];
        bool ok = true;
        if (a == "--host") {
            o.host = v;
        } else if (a == "--plugins") {
            o.plugins = v;
        } else if (a == "--transport") {
            ok = std::strcmp(v, "unix") == 0 || std::strcmp(v, "tcp") == 0;
            o.tcp = std::strcmp(v, "tcp") == 0;
        } else if (a == "--idle") {
            ok = parse_int(v, 0, 1000000, o.idle);
        } else if (a == "--active") {
            ok = parse_int(v, 1, 10000, o.active);
        } else if (a == "--samples") {
            ok = parse_int(v, 100, 10000000, o.samples);
        } else if (a == "--interval-us") {
            ok = parse_int(v, 0, 1000000, o.interval_us);
        } else if (a == "--threads") {
            ok = parse_int(v, 1, 64, o.threads);
        } else if (a == "--host-threads") {
            ok = parse_int(v, 1, 32, o.host_loops);
        } else if (a == "--time-limit") {
            ok = parse_int(v, 5, 3600, o.time_limit_s);
        } else {
            std::fprintf(stderr, "zor_scale_bench: unknown option %s\n", a.c_str());
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "zor_scale_bench: bad value for %s: %s\n", a.c_str(), v);
            return 2;
        }
    }
    return 0;
}

// ---- the host -------------------------------------------------------------------------

// Starts the host and reads its first "listening on ADDR" line. False with a message.
bool start_host(const options& o, const std::string& listen, std::string& addr, std::string& err) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        err = "pipe: " + std::string(std::strerror(errno));
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        err = "fork: " + std::string(std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        dup2(out[1], 1);
        const std::string loops = std::to_string(o.host_loops);
        const char* args[] = {o.host.c_str(),    "--listen",
                              listen.c_str(),    "--plugins",
                              o.plugins.c_str(), "--log-level",
                              "warning",         o.host_loops > 0 ? "--threads" : nullptr,
                              loops.c_str(),     nullptr};
        execv(o.host.c_str(), const_cast<char* const*>(args));
        std::fprintf(stderr, "zor_scale_bench: cannot run %s: %s\n", o.host.c_str(),
                     std::strerror(errno));
        _exit(127);
    }
    g_host_pid = pid;
    close(out[1]);
    std::string line;
    const int64_t until = now_ns() + 10 * 1000000000LL;
    while (now_ns() < until) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        ssize_t n = read(out[0], &c, 1);
        if (n <= 0) break;
        if (c != '\n') {
            line += c;
            continue;
        }
        const std::string prefix = "listening on ";
        if (line.compare(0, prefix.size(), prefix) == 0) {
            addr = line.substr(prefix.size());
            close(out[0]);  // the host writes nothing more there
            return true;
        }
        line.clear();
    }
    close(out[0]);
    err = "the host did not report a listener within 10 s";
    return false;
}

void stop_host() {
    if (g_host_pid <= 0) return;
    kill(g_host_pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(g_host_pid, nullptr, WNOHANG) == g_host_pid) {
            g_host_pid = -1;
            return;
        }
        usleep(100 * 1000);
    }
    kill(g_host_pid, SIGKILL);
    waitpid(g_host_pid, nullptr, 0);
    g_host_pid = -1;
}

// A field of /proc/PID/status in kB ("VmRSS"), or -1.
long proc_status_kb(pid_t pid, const char* field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(f, line)) {
        if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
    }
    return -1;
}

// The soft limit on descriptors of a process, or -1.
long proc_fd_limit(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(f, line)) {
        if (line.compare(0, 14, "Max open files") == 0) {
            std::istringstream in(line.substr(14));
            std::string soft;
            in >> soft;
            return soft == "unlimited" ? 1L << 30 : std::atol(soft.c_str());
        }
    }
    return -1;
}

// Time on a CPU of all threads of a process so far, in ns (from schedstat), or -1.
int64_t proc_cpu_ns(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    int64_t sum = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        long long ns = 0;
        if (f >> ns) sum += ns;
    }
    closedir(d);
    return sum;
}

// ---- the frame client -----------------------------------------------------------------

// One connection to the host: non-blocking, commands written whole, replies framed out of
// the library's framing reader.
class frame_client {
   public:
    frame_client() = default;
    ~frame_client() { close_fd(); }
    frame_client(const frame_client&) = delete;
    frame_client& operator=(const frame_client&) = delete;
    frame_client(frame_client&& o) noexcept { *this = std::move(o); }
    frame_client& operator=(frame_client&& o) noexcept {
        if (this != &o) {
            close_fd();
            fd = o.fd;
            o.fd = -1;
            m_in = std::move(o.m_in);
        }
        return *this;
    }

    // Connects to "unix:PATH" or "tcp:127.0.0.1:PORT" within 5 s.
    bool connect_to(const std::string& addr, std::string& err) {
        close_fd();
        sockaddr_storage ss{};
        socklen_t len = 0;
        int family = 0;
        if (addr.compare(0, 5, "unix:") == 0) {
            sockaddr_un* un = reinterpret_cast<sockaddr_un*>(&ss);
            const std::string path = addr.substr(5);
            if (path.size() >= sizeof un->sun_path) {
                err = "socket path too long";
                return false;
            }
            un->sun_family = AF_UNIX;
            std::memcpy(un->sun_path, path.c_str(), path.size() + 1);
            len = sizeof(sockaddr_un);
            family = AF_UNIX;
        } else if (addr.compare(0, 4, "tcp:") == 0) {
            const std::string rest = addr.substr(4);
            size_t colon = rest.rfind(':');
            sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            int port = 0;
            if (colon == std::string::npos ||
                inet_pton(AF_INET, rest.substr(0, colon).c_str(), &in->sin_addr) != 1 ||
                !parse_int(rest.c_str() + colon + 1, 1, 65535, port) ||
                (ntohl(in->sin_addr.s_addr) >> 24) != 127) {
                err = "not a loopback tcp address: " + addr;
                return false;
            }
            in->sin_port = htons(static_cast<uint16_t>(port));
            len = sizeof(sockaddr_in);
            family = AF_INET;
        } else {
            err = "unknown address " + addr;
            return false;
        }
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            err = "socket: " + std::string(std::strerror(errno));
            return false;
        }
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds a blocking connect
        if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            err = "connect: " + std::string(std::strerror(errno));
            close_fd();
            return false;
        }
        if (family == AF_INET) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        return true;
    }

    // Writes one command with text (NUL included) whole, waiting at most 5 s.
    bool send_cmd(uint16_t ifid, uint16_t method, uint32_t serial, const char* text) {
        m_out.clear();
        if (zor::append_command(m_out, serial, ifid, method, text) < 0) return false;
        size_t off = 0;
        const int64_t until = now_ns() + 5000000000LL;
        while (off < m_out.size()) {
            ssize_t n = send(fd, m_out.data() + off, m_out.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (now_ns() > until) return false;
                pollfd p{fd, POLLIN | POLLOUT, 0};
                poll(&p, 1, 50);
            } else {
                return false;
            }
        }
        return true;
    }

    // Reads what the socket holds now. False when the peer closed or the read failed.
    bool pump() {
        for (;;) {
            size_t avail = 0;
            char* p = m_in->space(avail);
            if (!p) return false;
            if (avail == 0) return true;  // whole messages wait to be taken
            ssize_t n = recv(fd, p, avail, 0);
            if (n > 0) {
                m_in->commit(static_cast<size_t>(n));
                if (static_cast<size_t>(n) < avail) return true;
                continue;
            }
            if (n == 0) return false;
            return errno == EAGAIN || errno == EINTR;
        }
    }

    // The next whole message in the input: 1 with hdr and text; 0 when more is needed;
    // -1 when the stream is not messages.
    int next(msg_hdr& hdr, std::string& text) {
        zor::frame f;
        int r = m_in->next(f);
        if (r <= 0) return r < 0 ? -1 : 0;
        hdr = f.hdr;
        text.assign(f.text);
        return 1;
    }

    // Waits up to 5 s for the next message.
    bool wait_message(msg_hdr& hdr, std::string& text) {
        const int64_t until = now_ns() + 5000000000LL;
        for (;;) {
            int r = next(hdr, text);
            if (r != 0) return r == 1;
            if (now_ns() > until || past_deadline()) return false;
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 50);
            if (!pump()) return false;
        }
    }

    // One call: command out, reply in, checked against serial; the reply's hret and text.
    bool call(uint16_t ifid, uint16_t method, uint32_t serial, const char* text, int32_t& hret,
              std::string& answer) {
        msg_hdr h{};
        if (!send_cmd(ifid, method, serial, text) || !wait_message(h, answer)) return false;
        if (h.flag != zor::FLAG_REPLY || h.reply != serial) return false;
        hret = h.hret;
        return true;
    }

    int fd = -1;

   private:
    void close_fd() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    std::unique_ptr<zor::frame_reader> m_in = std::make_unique<zor::frame_reader>();
    std::string m_out;
};

// ---- measuring ------------------------------------------------------------------------

struct target {
    uint16_t ifid = 0;
    uint16_t method = 0;
};

const char echo_text[] = "scale-echo-0001";  // 15 characters and the NUL, as the peers

// Looks up echo.echo through the meta interface (findi, findm).
bool find_echo(frame_client& c, target& t, std::string& err) {
    int32_t hret = 0;
    std::string ans;
    if (!c.call(1, 3, 1, "name=echo;", hret, ans) || hret != 0) {
        err = "findi echo failed";
        return false;
    }
    int ifid = 0;
    if (std::sscanf(ans.c_str(), "ifid=%d;", &ifid) != 1 || ifid <= 0 || ifid > 127) {
        err = "findi answered " + ans;
        return false;
    }
    const std::string q = "ifid=" + std::to_string(ifid) + ",name=echo;";
    if (!c.call(1, 7, 2, q.c_str(), hret, ans) || hret != 0) {
        err = "findm echo failed";
        return false;
    }
    int funid = 0;
    if (std::sscanf(ans.c_str(), "funid=%d;", &funid) != 1 || funid <= 0) {
        err = "findm answered " + ans;
        return false;
    }
    t.ifid = static_cast<uint16_t>(ifid);
    t.method = static_cast<uint16_t>(funid);
    return true;
}

struct percentiles {
    double p50_us = 0, p99_us = 0, mean_us = 0;
    size_t n = 0;
    double seconds = 0;
};

percentiles summarize(std::vector<int64_t>& rtts, double seconds) {
    percentiles p;
    p.n = rtts.size();
    p.seconds = seconds;
    if (rtts.empty()) return p;
    std::sort(rtts.begin(), rtts.end());
    auto at = [&](double q) {
        return zor_bench::percentile(rtts, q, zor_bench::rank::nearest) / 1000.0;
    };
    p.p50_us = at(0.50);
    p.p99_us = at(0.99);
    double sum = 0;
    for (int64_t v : rtts) sum += static_cast<double>(v);
    p.mean_us = sum / static_cast<double>(rtts.size()) / 1000.0;
    return p;
}

// Drives clients, one request in flight each, each sending its next request interval_ns
// after the previous reply (0: at once), until samples replies are in. Every reply is
// checked. The RTTs go to rtts; false on a wrong or missing reply.
bool drive(frame_client* clients, size_t n, const target& t, int64_t interval_ns, size_t samples,
           std::vector<int64_t>& rtts, double& seconds, std::string& err) {
    struct state {
        int64_t sent = 0;
        int64_t next_send = 0;
        uint32_t serial = 0;
        bool in_flight = false;
    };
    std::vector<state> st(n);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        err = "epoll_create1 failed";
        return false;
    }
    const int64_t start = now_ns();
    uint64_t rng = 0x9E3779B97F4A7C15ull;
    auto jitter = [&]() -> int64_t {  // 0.5 .. 1.5 times the interval, so clients do not
        rng ^= rng << 13;             // fall into step with each other
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return interval_ns / 2 +
               static_cast<int64_t>(rng % static_cast<uint64_t>(interval_ns > 0 ? interval_ns : 1));
    };
    for (size_t i = 0; i < n; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev);
        st[i].serial = static_cast<uint32_t>(i) << 20;
        st[i].next_send =
            start +
            (interval_ns > 0 ? interval_ns * static_cast<int64_t>(i) / static_cast<int64_t>(n) : 0);
    }
    rtts.clear();
    rtts.reserve(samples);
    std::vector<epoll_event> evs(n < 256 ? n : 256);
    msg_hdr h{};
    std::string text;
    bool ok = true;
    int64_t reply_deadline = now_ns() + 5000000000LL;
    while (rtts.size() < samples && ok) {
        int64_t now = now_ns();
        int64_t earliest = INT64_MAX;
        for (size_t i = 0; i < n; ++i) {
            state& s = st[i];
            if (s.in_flight) continue;
            if (s.next_send <= now) {
                ++s.serial;
                if (!clients[i].send_cmd(t.ifid, t.method, s.serial, echo_text)) {
                    err = "send failed";
                    ok = false;
                    break;
                }
                s.sent = now_ns();
                s.in_flight = true;
            } else if (s.next_send < earliest) {
                earliest = s.next_send;
            }
        }
        if (!ok) break;
        if (past_deadline() || now > reply_deadline) {
            err = "no reply within 5 s, or the time limit was reached";
            ok = false;
            break;
        }
        timespec wait{0, 50 * 1000000};  // at most 50 ms, so the bounds are checked
        if (earliest != INT64_MAX) {
            int64_t d = earliest - now_ns();
            if (d < 0) d = 0;
            if (d < 50 * 1000000) wait = {0, static_cast<long>(d)};
        }
        int k = epoll_pwait2(ep, evs.data(), static_cast<int>(evs.size()), &wait, nullptr);
        if (k < 0 && errno != EINTR) {
            err = "epoll_pwait2 failed";
            ok = false;
            break;
        }
        for (int e = 0; e < k && ok; ++e) {
            const size_t i = evs[static_cast<size_t>(e)].data.u64;
            if (!clients[i].pump()) {
                err = "the host closed a connection";
                ok = false;
                break;
            }
            int r;
            while ((r = clients[i].next(h, text)) == 1) {
                const int64_t got = now_ns();
                state& s = st[i];
                if (!s.in_flight || h.flag != zor::FLAG_REPLY || h.reply != s.serial ||
                    h.hret != 0 || h.ifid != t.ifid || h.method != t.method || text != echo_text) {
                    err = "wrong reply";
                    ok = false;
                    break;
                }
                rtts.push_back(got - s.sent);
                s.in_flight = false;
                s.next_send = got + (interval_ns > 0 ? jitter() : 0);
                reply_deadline = got + 5000000000LL;
            }
            if (r < 0) {
                err = "the host sent something that is not a message";
                ok = false;
            }
        }
    }
    seconds = static_cast<double>(now_ns() - start) / 1e9;
    // Let the replies still in flight come in, so the connections can be reused.
    for (size_t i = 0; ok && i < n; ++i) {
        if (st[i].in_flight && !clients[i].wait_message(h, text)) ok = false;
    }
    close(ep);
    return ok;
}

// host_cpu_ns: CPU time the host's threads took during the phase.
void print_phase(const char* name, const percentiles& p, double host_cpu_ns) {
    std::printf(
        "RESULT phase=%s samples=%zu rtt_p50_us=%.1f rtt_p99_us=%.1f rtt_mean_us=%.1f "
        "msgs_s=%.0f host_cpu_ns_per_msg=%.0f host_busy=%.2f\n",
        name, p.n, p.p50_us, p.p99_us, p.mean_us,
        p.seconds > 0 ? static_cast<double>(p.n) / p.seconds : 0.0,
        p.n > 0 ? host_cpu_ns / static_cast<double>(p.n) : 0.0,
        p.seconds > 0 ? host_cpu_ns / (p.seconds * 1e9) : 0.0);
    std::fflush(stdout);
}

// Runs one phase on the clients, spread over up to `threads` driver threads (each drives
// its share of the clients and of the samples), so that the client side does not become
// the queue it measures.
bool run_phase(const char* name, std::vector<frame_client>& clients, const target& t,
               int64_t interval_ns, size_t samples, int threads, percentiles& out) {
    const size_t nt = std::max<size_t>(1, std::min(clients.size(), static_cast<size_t>(threads)));
    struct share {
        std::vector<int64_t> rtts;
        double seconds = 0;
        std::string err;
        bool ok = false;
    };
    std::vector<share> shares(nt);
    std::vector<std::thread> workers;
    const int64_t cpu0 = proc_cpu_ns(g_host_pid);
    const int64_t start = now_ns();
    for (size_t k = 0; k < nt; ++k) {
        const size_t first = clients.size() * k / nt;
        const size_t last = clients.size() * (k + 1) / nt;
        const size_t want = samples * (last - first) / clients.size() + 1;
        workers.emplace_back([&, k, first, last, want] {
            share& sh = shares[k];
            sh.ok = drive(clients.data() + first, last - first, t, interval_ns, want, sh.rtts,
                          sh.seconds, sh.err);
        });
    }
    for (std::thread& w : workers) w.join();
    std::vector<int64_t> rtts;
    for (share& sh : shares) {
        if (!sh.ok) {
            std::fprintf(stderr, "zor_scale_bench: phase %s: %s\n", name, sh.err.c_str());
            return false;
        }
        rtts.insert(rtts.end(), sh.rtts.begin(), sh.rtts.end());
    }
    out = summarize(rtts, static_cast<double>(now_ns() - start) / 1e9);
    print_phase(name, out, static_cast<double>(proc_cpu_ns(g_host_pid) - cpu0));
    return true;
}

int run(const options& o) {
    // The client holds every connection too: raise the descriptor limit to the hard one.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
    const rlim_t need = static_cast<rlim_t>(o.idle) + static_cast<rlim_t>(o.active) + 32;
    if (rl.rlim_cur < need) {
        std::fprintf(stderr,
                     "zor_scale_bench: %d connections need %llu descriptors; the limit is %llu "
                     "(raise the hard limit, or lower --idle)\n",
                     o.idle + o.active, static_cast<unsigned long long>(need),
                     static_cast<unsigned long long>(rl.rlim_cur));
        return 2;
    }

    char dir[] = "/tmp/zor-scale.XXXXXX";
    if (!mkdtemp(dir)) {
        std::fprintf(stderr, "zor_scale_bench: mkdtemp: %s\n", std::strerror(errno));
        return 2;
    }
    const std::string listen = o.tcp ? "tcp:127.0.0.1:0" : std::string("unix:") + dir + "/s.sock";
    std::string addr, err;
    int rc = 2;
    do {
        if (!start_host(o, listen, addr, err)) {
            std::fprintf(stderr, "zor_scale_bench: %s\n", err.c_str());
            break;
        }
        const long host_fds = proc_fd_limit(g_host_pid);
        std::printf("host pid=%d address=%s fd_limit=%ld\n", static_cast<int>(g_host_pid),
                    addr.c_str(), host_fds);
        if (host_fds >= 0 && host_fds < static_cast<long>(need)) {
            std::fprintf(stderr, "zor_scale_bench: the host may hold only %ld descriptors\n",
                         host_fds);
            break;
        }

        // 1. One client alone.
        std::vector<frame_client> single(1);
        target t;
        if (!single[0].connect_to(addr, err) || !find_echo(single[0], t, err)) {
            std::fprintf(stderr, "zor_scale_bench: %s\n", err.c_str());
            break;
        }
        const int64_t interval_ns = static_cast<int64_t>(o.interval_us) * 1000;
        const size_t samples = static_cast<size_t>(o.samples);
        // The paced phases take samples * interval / clients: keep the single client's short.
        const size_t single_paced = std::min(
            samples, static_cast<size_t>(o.interval_us > 0 ? 5000000 / o.interval_us : samples));
        percentiles single_loop, single_paced_p, active_paced, active_loop, single_idle;
        if (!run_phase("warmup", single, t, 0, 2000, 1, single_loop) ||
            !run_phase("single_closed_loop", single, t, 0, samples, 1, single_loop) ||
            !run_phase("single_paced", single, t, interval_ns, single_paced, 1, single_paced_p)) {
            break;
        }

        // 2. Idle connections.
        const long rss_before = proc_status_kb(g_host_pid, "VmRSS");
        std::vector<frame_client> idle(static_cast<size_t>(o.idle));
        const int64_t t0 = now_ns();
        bool ok = true;
        for (size_t i = 0; i < idle.size() && ok; ++i) {
            if (past_deadline() || !idle[i].connect_to(addr, err)) ok = false;
        }
        // Each one served once: proof that the host accepted and read every connection.
        for (size_t i = 0; i < idle.size() && ok; ++i) {
            int32_t hret = 0;
            std::string ans;
            if (!idle[i].call(t.ifid, t.method, 7, echo_text, hret, ans) || hret != 0 ||
                ans != echo_text) {
                err = "an idle connection was not served";
                ok = false;
            }
        }
        if (!ok) {
            std::fprintf(stderr, "zor_scale_bench: idle connections: %s\n", err.c_str());
            break;
        }
        const double open_s = static_cast<double>(now_ns() - t0) / 1e9;
        usleep(300 * 1000);  // let the host settle
        const long rss_after = proc_status_kb(g_host_pid, "VmRSS");
        const double per_conn =
            o.idle > 0 ? static_cast<double>(rss_after - rss_before) * 1024.0 / o.idle : 0.0;
        std::printf(
            "RESULT phase=idle connections=%d open_and_serve_s=%.2f host_rss_before_kb=%ld "
            "host_rss_after_kb=%ld bytes_per_idle_connection=%.0f\n",
            o.idle, open_s, rss_before, rss_after, per_conn);
        std::fflush(stdout);

        // 3. Active clients, with the idle ones still connected.
        std::vector<frame_client> active(static_cast<size_t>(o.active));
        for (size_t i = 0; i < active.size() && ok; ++i) ok = active[i].connect_to(addr, err);
        if (!ok) {
            std::fprintf(stderr, "zor_scale_bench: active clients: %s\n", err.c_str());
            break;
        }
        if (!run_phase("single_paced_with_idle", single, t, interval_ns, single_paced, 1,
                       single_idle) ||
            !run_phase("active_paced", active, t, interval_ns, samples, o.threads, active_paced) ||
            !run_phase("active_closed_loop", active, t, 0, samples, o.threads, active_loop)) {
            break;
        }
        const long rss_end = proc_status_kb(g_host_pid, "VmRSS");

        const bool rss_ok = per_conn <= 8192.0;
        const double ratio =
            single_paced_p.p99_us > 0 ? active_paced.p99_us / single_paced_p.p99_us : 0.0;
        const bool rtt_ok = ratio > 0 && ratio <= 3.0;
        std::printf(
            "RESULT phase=verdict transport=%s idle=%d active=%d interval_us=%d "
            "bytes_per_idle_connection=%.0f rss_target=%s active_p99_over_single_p99=%.2f "
            "rtt_target=%s host_rss_end_kb=%ld\n",
            o.tcp ? "tcp" : "unix", o.idle, o.active, o.interval_us, per_conn,
            rss_ok ? "met" : "missed", ratio, rtt_ok ? "met" : "missed", rss_end);
        rc = rss_ok && rtt_ok ? 0 : 1;
    } while (false);
    stop_host();
    rmdir(dir);  // the host removes its socket file when it stops
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    switch (parse_options(argc, argv, o)) {
        case 1:
            return 0;
        case 2:
            usage(stderr);
            return 2;
        default:
            break;
    }
    if (access(o.host.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "zor_scale_bench: no host program at %s (see --host)\n",
                     o.host.c_str());
        return 2;
    }
    g_deadline_ns = now_ns() + static_cast<int64_t>(o.time_limit_s) * 1000000000LL;
    signal(SIGALRM, on_alarm);
    alarm(static_cast<unsigned>(o.time_limit_s) + 15);
    signal(SIGPIPE, SIG_IGN);
    return run(o);
}

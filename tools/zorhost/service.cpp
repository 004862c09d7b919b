#include "zorhost/service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zorhost {

namespace {

// Descriptors a manager passes start here (after standard input, output and error).
constexpr int first_passed_fd = 3;
// More would be a manager's mistake or a forged environment; it bounds the walk.
constexpr unsigned long max_passed = 4096;

bool parse_number(const char* text, unsigned long& out) {
    if (!text || *text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

void forget_activation_variables() {
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
}

}  // namespace

bool take_passed_sockets(std::vector<passed_socket>& out, std::string& err) {
    out.clear();
    const char* pid_text = std::getenv("LISTEN_PID");
    const char* fds_text = std::getenv("LISTEN_FDS");
    if (!pid_text || !fds_text) {
        forget_activation_variables();
        return true;
    }
    unsigned long pid = 0;
    unsigned long count = 0;
    if (!parse_number(pid_text, pid)) {
        err = "LISTEN_PID is not a process id";
        forget_activation_variables();
        return false;
    }
    if (pid != static_cast<unsigned long>(getpid())) {
        // Inherited from a parent that was activated: the descriptors are not ours.
        forget_activation_variables();
        return true;
    }
    if (!parse_number(fds_text, count) || count > max_passed) {
        err =
            "LISTEN_FDS is not a count of passed sockets (0 to " + std::to_string(max_passed) + ")";
        forget_activation_variables();
        return false;
    }
    std::vector<std::string> names;
    if (const char* n = std::getenv("LISTEN_FDNAMES")) {
        std::string all = n;
        size_t start = 0;
        for (;;) {
            size_t colon = all.find(':', start);
            names.push_back(all.substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    for (unsigned long i = 0; i < count; ++i) {
        int fd = first_passed_fd + static_cast<int>(i);
        int flags = fcntl(fd, F_GETFD);
        if (flags < 0) {
            err = "LISTEN_FDS names descriptor " + std::to_string(fd) + ", which is not open";
            for (const passed_socket& p : out) ::close(p.fd);
            out.clear();
            forget_activation_variables();
            return false;
        }
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        // A manager may pass a blocking socket; a serving loop accepts until the queue is
        // empty and must then get EAGAIN rather than wait inside accept.
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
        out.push_back({fd, i < names.size() ? names[i] : std::string()});
    }
    forget_activation_variables();
    return true;
}

namespace {

// The manager's address from NOTIFY_SOCKET; false when unset or unusable.
bool notify_address(sockaddr_un& sun, socklen_t& len) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || (*path != '/' && *path != '@')) return false;
    size_t n = std::strlen(path);
    if (n >= sizeof sun.sun_path) return false;
    std::memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path, n);
    if (*path == '@') sun.sun_path[0] = '\0';  // the abstract namespace
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (*path == '@' ? 0 : 1));
    return true;
}

}  // namespace

bool notify_enabled() {
    sockaddr_un sun;
    socklen_t len;
    return notify_address(sun, len);
}

bool notify(const std::string& state) {
    sockaddr_un sun;
    socklen_t len = 0;
    if (!notify_address(sun, len)) return false;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&sun), len);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return n == static_cast<ssize_t>(state.size());
}

std::string monotonic_usec_line() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    unsigned long long usec = static_cast<unsigned long long>(ts.tv_sec) * 1000000ull +
                              static_cast<unsigned long long>(ts.tv_nsec) / 1000ull;
    return "MONOTONIC_USEC=" + std::to_string(usec);
}

void status_reporter::start(std::function<size_t()> count) {
    if (!notify_enabled() || m_thread.joinable()) return;
    m_count = std::move(count);
    m_stop = false;
    try {
        m_thread = std::thread([this] { run(); });
        m_running.store(true);
    } catch (const std::exception&) {
        // No status updates then; serving is not affected.
    }
}

void status_reporter::poke() {
    // Called by the serving loops, also while start() runs: m_thread itself is not theirs
    // to read.
    if (!m_running.load()) return;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_poked = true;
    }
    m_cv.notify_one();
}

void status_reporter::stop() {
    if (!m_thread.joinable()) return;
    m_running.store(false);
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stop = true;
    }
    m_cv.notify_one();
    m_thread.join();
}

void status_reporter::run() {
    using clock = std::chrono::steady_clock;
    const auto gap = std::chrono::milliseconds(250);
    size_t last = static_cast<size_t>(-1);
    auto last_sent = clock::now() - gap;
    std::unique_lock<std::mutex> g(m_lock);
    while (!m_stop) {
        m_cv.wait(g, [this] { return m_poked || m_stop; });
        if (m_stop) break;
        // Hold back until the gap since the last line is over; pokes meanwhile coalesce.
        auto due = last_sent + gap;
        if (clock::now() < due) {
            m_cv.wait_until(g, due, [this] { return m_stop; });
            if (m_stop) break;
        }
        m_poked = false;
        g.unlock();
        size_t n = m_count();
        if (n != last) {
            notify("STATUS=serving " + std::to_string(n) +
                   (n == 1 ? " connection" : " connections"));
            last = n;
            last_sent = clock::now();
        }
        g.lock();
    }
}

}  // namespace zorhost

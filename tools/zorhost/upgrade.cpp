#include "zorhost/upgrade.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "zorhost/host.h"
#include "zorhost/log.h"
#include "zorhost/signals.h"

extern char** environ;

namespace zorhost {

namespace {

constexpr const char* handover_variable = "ZORHOST_HANDOVER_FD";

std::vector<std::string> g_argv;
std::string g_self;

// Reads one line (without its end) within timeout_ms; false on timeout, at the end of the
// stream, or when cancel_fd (-1: none) becomes readable (cancelled is set then).
bool read_line(int sock, std::string& line, int timeout_ms, int cancel_fd = -1,
               bool* cancelled = nullptr) {
    line.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd p[2] = {{sock, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
        int r = ::poll(p, 2, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        if (p[1].revents) {
            if (cancelled) *cancelled = true;
            return false;
        }
        char c;
        ssize_t n = ::read(sock, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        if (line.size() < 256) line += c;
    }
}

bool write_text(int sock, const std::string& text) {
    return ::send(sock, text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
}

}  // namespace

void set_command_line(int argc, char** argv) {
    g_argv.assign(argv, argv + argc);
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        g_self = self;
    } else if (argc > 0) {
        g_self = argv[0];
    }
}

bool start_successor(pid_t& pid, int& sock, std::string& err, int cancel_fd, int timeout_ms) {
    if (g_self.empty() || g_argv.empty()) {
        err = "the host does not know its own binary";
        return false;
    }
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
        err = std::string("cannot make the hand-over socket: ") + std::strerror(errno);
        return false;
    }
    // Everything the child needs is made before fork: after it, only calls that are safe
    // in a child of a threaded process.
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, handover_variable, std::strlen(handover_variable)) == 0 &&
            (*e)[std::strlen(handover_variable)] == '=')
            continue;
        env_s.push_back(*e);
    }
    env_s.push_back(std::string(handover_variable) + "=" + std::to_string(sp[1]));
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : g_argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const char* self = g_self.c_str();

    pid_t child = ::fork();
    if (child < 0) {
        err = std::string("cannot start a new process: ") + std::strerror(errno);
        ::close(sp[0]);
        ::close(sp[1]);
        return false;
    }
    if (child == 0) {
        // The hand-over end survives the exec; every other descriptor of the old host is
        // close-on-exec.
        ::fcntl(sp[1], F_SETFD, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(self, argv.data(), envp.data());
        // Tell the old host why, in the few bytes a child may still write.
        int e = errno;
        char msg[32] = "exec ";
        int at = 5;
        char digits[12];
        int nd = 0;
        do {
            digits[nd++] = static_cast<char>('0' + e % 10);
            e /= 10;
        } while (e > 0 && nd < 11);
        while (nd > 0) msg[at++] = digits[--nd];
        msg[at++] = '\n';
        ssize_t w = ::write(sp[1], msg, static_cast<size_t>(at));
        (void)w;
        _exit(127);
    }
    ::close(sp[1]);
    std::string line;
    bool cancelled = false;
    if (!read_line(sp[0], line, timeout_ms, cancel_fd, &cancelled) || line.rfind("ready", 0) != 0) {
        if (cancelled) {
            err = "the host is stopping";
        } else if (line.rfind("exec ", 0) == 0) {
            err = "cannot start " + g_self + ": " + std::strerror(std::atoi(line.c_str() + 5));
        } else {
            err = "the new process (pid " + std::to_string(child) +
                  ") ended or did not get ready; see its messages above";
        }
        abandon_successor(child, sp[0]);
        return false;
    }
    pid = child;
    sock = sp[0];
    return true;
}

bool wait_successor_ok(int sock, int timeout_ms) {
    std::string line;
    return read_line(sock, line, timeout_ms) && line == "ok";
}

void abandon_successor(pid_t pid, int sock) {
    if (sock >= 0) ::close(sock);
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

int take_handover_socket() {
    const char* v = std::getenv(handover_variable);
    if (!v) return -1;
    char* end = nullptr;
    long fd = std::strtol(v, &end, 10);
    unsetenv(handover_variable);
    if (!end || *end != '\0' || fd < 3 || fd > INT_MAX) return -1;
    int f = static_cast<int>(fd);
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(f, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return -1;
    ::fcntl(f, F_SETFD, FD_CLOEXEC);
    return f;
}

bool tell_ready(int sock) { return write_text(sock, "ready " + std::to_string(getpid()) + "\n"); }

bool tell_ok(int sock) { return write_text(sock, "ok\n"); }

/* The host's side: the upgrade runs beside the serving loops */

int host::begin_upgrade(upgrade_told told, std::string& message) {
    // Claimed first: requests may come from several loops and the control thread at once.
    if (m_upgrading.exchange(true)) {
        message = "an upgrade is under way";
        return zor::ERR_EXISTS;
    }
    for (const std::string& where : m_live.load()->listening()) {
        if (where.rfind("tls:", 0) == 0) {
            message = "the TLS listener " + where +
                      " cannot be handed over (its sessions live in this process)";
            m_upgrading.store(false);
            return zor::ERR_UNSUPPORTED;
        }
    }
    std::lock_guard<std::mutex> g(m_upgrade_lock);
    if (m_serving_ended) {
        message = "the host is stopping";
        m_upgrading.store(false);
        return zor::ERR_FAILED;
    }
    if (m_upgrade_cancel < 0) m_upgrade_cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The thread of the upgrade before has told its outcome and is at its end.
    if (m_upgrade_thread.joinable()) m_upgrade_thread.join();
    try {
        m_upgrade_thread = std::thread([this, told = std::move(told)] { run_upgrade(told); });
    } catch (const std::exception&) {
        message = "cannot start a thread for the upgrade";
        m_upgrading.store(false);
        return zor::ERR_FAILED;
    }
    return 0;
}

void host::run_upgrade(const upgrade_told& told) {
    pid_t pid = 0;
    int sock = -1;
    std::string message;
    log(log_level::info, "upgrade: starting a new zorhost");
    bool ready = start_successor(pid, sock, message, m_upgrade_cancel);
    std::unique_lock<std::mutex> g(m_upgrade_lock);
    if (ready && m_serving_ended) {
        // The loops ended meanwhile: nobody is left to hand the sockets over.
        abandon_successor(pid, sock);
        message = "the host is stopping";
        ready = false;
    }
    if (!ready) {
        g.unlock();
        log(log_level::error, "upgrade failed: %s; this process serves on",
            printable(message.c_str()).c_str());
        m_upgrading.store(false);  // before the caller hears of it, who may try again
        if (told) told(zor::ERR_FAILED, message);
        return;
    }
    log(log_level::info, "upgrade: pid %ld is ready; handing over", static_cast<long>(pid));
    m_successor_pid = pid;
    m_successor_sock.store(sock);
    // The answer is queued before the loops stop: a loop writes what was queued before its
    // stop, and what the peer did not read yet goes to the successor with the connection.
    if (told) told(0, std::to_string(pid));
    // The loops end their round between two messages; serve() hands over once they ended.
    m_live.load()->stop();
}

bool host::successor_waiting() {
    std::lock_guard<std::mutex> g(m_upgrade_lock);
    if (m_successor_sock.load() >= 0) return true;
    m_serving_ended = true;
    return false;
}

void host::stop_upgrade() {
    std::thread t;
    {
        std::lock_guard<std::mutex> g(m_upgrade_lock);
        m_serving_ended = true;
        if (m_upgrade_cancel >= 0) {
            uint64_t one = 1;
            ssize_t w = ::write(m_upgrade_cancel, &one, sizeof one);
            (void)w;
        }
        t = std::move(m_upgrade_thread);
    }
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> g(m_upgrade_lock);
    if (m_upgrade_cancel >= 0) ::close(m_upgrade_cancel);
    m_upgrade_cancel = -1;
}

bool host::hand_over() {
    zor::server* old = m_live.load();
    const int sock = m_successor_sock.load();
    zor::handover_state st;
    int n = old->detach(st);
    std::string err;
    if (n >= 0 && zor::send_handover(sock, st, &err) == 0 && wait_successor_ok(sock)) {
        log(log_level::info, "upgrade: handed %zu listeners and %zu connections to pid %ld",
            st.listeners.size(), st.connections.size(), static_cast<long>(m_successor_pid));
        notify("MAINPID=" + std::to_string(m_successor_pid) + "\nSTATUS=handed over to pid " +
               std::to_string(m_successor_pid));
        zor::close_handover(st);  // the successor holds its own descriptors
        ::close(sock);
        m_successor_sock.store(-1);
        m_handed_over.store(true);
        return true;
    }
    log(log_level::error, "upgrade: pid %ld did not take over%s%s; this process serves on",
        static_cast<long>(m_successor_pid), err.empty() ? "" : ": ", err.c_str());
    abandon_successor(m_successor_pid, sock);
    m_successor_pid = 0;
    auto fresh = std::make_unique<zor::server>(*this, m_settings);
    if (!take_signals(*fresh, err)) log(log_level::warning, "upgrade: %s", err.c_str());
    if (fresh->adopt_state(st, &err) < 0)
        log(log_level::warning, "upgrade: taking the connections back: %s", err.c_str());
    // The detached server may still be referred to by a thread that read m_live before:
    // it is kept until the host goes.
    m_retired.push_back(std::move(m_server));
    m_server = std::move(fresh);
    m_live.store(m_server.get());
    m_successor_sock.store(-1);
    m_upgrading.store(false);
    return false;
}

bool host::take_over(int sock) {
    std::string err;
    zor::handover_state st;
    if (!tell_ready(sock)) {
        log(log_level::error, "upgrade: the previous process is gone");
        ::close(sock);
        return false;
    }
    int r = zor::receive_handover(sock, st, 10000, &err);
    if (r < 0) {
        log(log_level::error, "upgrade: %s", err.c_str());
        ::close(sock);
        return false;
    }
    const size_t listeners = st.listeners.size();
    const size_t connections = st.connections.size();
    if (m_server->adopt_state(st, &err) < 0) log(log_level::warning, "upgrade: %s", err.c_str());
    if (!tell_ok(sock)) log(log_level::warning, "upgrade: the previous process did not wait");
    ::close(sock);
    log(log_level::info, "upgrade: took over %zu listeners and %zu connections", listeners,
        connections);
    return true;
}

}  // namespace zorhost

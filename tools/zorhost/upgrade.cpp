#include "zorhost/upgrade.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zor/server.h>
#include <zor/types.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zorhost/handover_words.h"
#include "zorhost/log.h"
#include "zorhost/service.h"

extern char** environ;

namespace zorhost {

namespace {

// How long the successor may take to get ready, and then to adopt the record.
constexpr int ready_timeout_ms = 10000;
constexpr int ok_timeout_ms = 10000;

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

bool starts_with(const std::string& s, const char* word) { return s.rfind(word, 0) == 0; }

// The successor's command line and environment: this host's own, with the variable that
// names the successor's end of the hand-over socket.
struct successor_command {
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    std::vector<char*> argv;

    explicit successor_command(int child_end) {
        const size_t name_len = std::strlen(handover_variable);
        for (char** e = environ; *e; ++e) {
            // One this host was started with is spent; the successor gets its own.
            if (std::strncmp(*e, handover_variable, name_len) == 0 && (*e)[name_len] == '=')
                continue;
            env_text.push_back(*e);
        }
        env_text.push_back(std::string(handover_variable) + "=" + std::to_string(child_end));
        for (auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        for (auto& a : g_argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
    }
    // envp points into env_text: a copy would point into the original.
    successor_command(const successor_command&) = delete;
    successor_command& operator=(const successor_command&) = delete;
};

// The forked child: becomes the successor, or tells the old host why it could not. Only
// calls that are safe in a child of a threaded process: everything was made before fork.
[[noreturn]] void exec_successor(const successor_command& cmd, int child_end) {
    // The hand-over end survives the exec; every other descriptor of the old host is
    // close-on-exec.
    ::fcntl(child_end, F_SETFD, 0);
    // The host blocks its signals in every thread; a new process starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(g_self.c_str(), cmd.argv.data(), cmd.envp.data());
    // "exec ERRNO\n", in the few bytes a child may still write.
    int e = errno;
    char msg[32];
    int at = 0;
    for (const char* w = exec_failed_word; *w; ++w) msg[at++] = *w;
    char digits[12];
    int nd = 0;
    do {
        digits[nd++] = static_cast<char>('0' + e % 10);
        e /= 10;
    } while (e > 0 && nd < 11);
    while (nd > 0) msg[at++] = digits[--nd];
    msg[at++] = '\n';
    ssize_t w = ::write(child_end, msg, static_cast<size_t>(at));
    (void)w;
    _exit(127);
}

// Ends a successor that will not take over and collects it.
void abandon_successor(pid_t pid, int sock) {
    if (sock >= 0) ::close(sock);
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Starts the successor and waits up to ready_timeout_ms for its "ready", or until
// cancel_fd (an eventfd) becomes readable: the host is stopping. True with its pid and
// the old end of the hand-over socket; false with a message for people (the successor,
// if any, is gone again).
bool start_successor(pid_t& pid, int& sock, std::string& err, int cancel_fd) {
    if (g_self.empty() || g_argv.empty()) {
        err = "the host does not know its own binary";
        return false;
    }
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
        err = std::string("cannot make the hand-over socket: ") + std::strerror(errno);
        return false;
    }
    const successor_command cmd(sp[1]);
    pid_t child = ::fork();
    if (child < 0) {
        err = std::string("cannot start a new process: ") + std::strerror(errno);
        ::close(sp[0]);
        ::close(sp[1]);
        return false;
    }
    if (child == 0) exec_successor(cmd, sp[1]);
    ::close(sp[1]);
    std::string line;
    bool cancelled = false;
    if (!read_line(sp[0], line, ready_timeout_ms, cancel_fd, &cancelled) ||
        !starts_with(line, ready_word)) {
        if (cancelled) {
            err = "the host is stopping";
        } else if (starts_with(line, exec_failed_word)) {
            err = "cannot start " + g_self + ": " +
                  std::strerror(std::atoi(line.c_str() + std::strlen(exec_failed_word)));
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

// Waits for the successor's "ok" after the record went out; false when it did not come.
bool wait_successor_ok(int sock) {
    std::string line;
    return read_line(sock, line, ok_timeout_ms) && line == ok_line;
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

int upgrade::begin(told_fn told, std::string& message) {
    // Claimed first: requests may come from several loops and the control thread at once.
    if (m_upgrading.exchange(true)) {
        message = "an upgrade is under way";
        return zor::ERR_EXISTS;
    }
    zor::server* live = m_live.load();
    if (!live) {
        message = "the host does not serve yet";
        m_upgrading.store(false);
        return zor::ERR_FAILED;
    }
    std::lock_guard<std::mutex> g(m_lock);
    if (m_serving_ended) {
        message = "the host is stopping";
        m_upgrading.store(false);
        return zor::ERR_FAILED;
    }
    if (m_cancel < 0) m_cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The thread of the upgrade before has told its outcome and is at its end.
    if (m_thread.joinable()) m_thread.join();
    try {
        m_thread = std::thread([this, told = std::move(told)] { run(told); });
    } catch (const std::exception&) {
        message = "cannot start a thread for the upgrade";
        m_upgrading.store(false);
        return zor::ERR_FAILED;
    }
    return 0;
}

void upgrade::run(const told_fn& told) {
    pid_t pid = 0;
    int sock = -1;
    std::string message;
    log(log_level::info, "upgrade: starting a new zorhost");
    bool ready = start_successor(pid, sock, message, m_cancel);
    std::unique_lock<std::mutex> g(m_lock);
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
    zor::server* live = m_live.load();
    if (has_tls_listener(*live)) {
        g.unlock();
        // Queued before the hand-over: written from here, or taken with the connection.
        if (told) told(0, std::to_string(pid));
        hand_over_serving(*live, sock);
        return;
    }
    m_successor_sock.store(sock);
    // The answer is queued before the loops stop: a loop writes what was queued before its
    // stop, and what the peer did not read yet goes to the successor with the connection.
    if (told) told(0, std::to_string(pid));
    // The loops end their round between two messages; the serving thread hands over once
    // they ended.
    m_live.load()->stop();
}

bool upgrade::has_tls_listener(const zor::server& srv) {
    for (const std::string& where : srv.listening())
        if (where.rfind("tls:", 0) == 0) return true;
    return false;
}

void upgrade::hand_over_serving(zor::server& live, int sock) {
    zor::handover_state st;
    zor::server::detach_options keep;
    keep.keep_serving = true;
    const int n = live.detach(st, keep);
    std::string err;
    if (n >= 0 && zor::send_handover(sock, st, &err) == 0 && wait_successor_ok(sock)) {
        log(log_level::info,
            "upgrade: handed %zu listeners and %zu connections to pid %ld; serving the TLS "
            "connections here until they close, at most %u s",
            st.listeners.size(), st.connections.size(), static_cast<long>(m_successor_pid),
            m_drain_s);
        notify("MAINPID=" + std::to_string(m_successor_pid) + "\nSTATUS=handed over to pid " +
               std::to_string(m_successor_pid) + ", draining TLS connections");
        zor::close_handover(st);
        ::close(sock);
        m_handed_over.store(true);
        const int left = live.drain(m_drain_s * 1000);
        if (left > 0) {
            log(log_level::info, "upgrade: the drain deadline passed; closed %d TLS connections",
                left);
        } else {
            log(log_level::info, "upgrade: every TLS connection has closed");
        }
        return;
    }
    log(log_level::error, "upgrade: pid %ld did not take over%s%s; this process serves on",
        static_cast<long>(m_successor_pid), err.empty() ? "" : ": ",
        n < 0 ? "nothing could be detached" : err.c_str());
    abandon_successor(m_successor_pid, sock);
    m_successor_pid = 0;
    if (n < 0) {
        m_upgrading.store(false);
        return;
    }
    {
        // The serving thread serves the record again on a new server once this one ends;
        // the TLS sessions left here end with it, each told by its close-notify.
        std::lock_guard<std::mutex> g(m_lock);
        m_taken_back = std::move(st);
        m_take_back_due = true;
    }
    live.drain(0);
}

bool upgrade::take_back(zor::handover_state& out) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_take_back_due) return false;
    m_take_back_due = false;
    out = std::move(m_taken_back);
    m_taken_back = zor::handover_state();
    return true;
}

void upgrade::taken_back() { m_upgrading.store(false); }

bool upgrade::successor_waiting() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_successor_sock.load() >= 0) return true;
    m_serving_ended = true;
    return false;
}

void upgrade::stop() {
    std::thread t;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_serving_ended = true;
        if (m_cancel >= 0) {
            uint64_t one = 1;
            ssize_t w = ::write(m_cancel, &one, sizeof one);
            (void)w;
        }
        t = std::move(m_thread);
    }
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> g(m_lock);
    if (m_cancel >= 0) ::close(m_cancel);
    m_cancel = -1;
}

bool upgrade::hand_over(zor::server& old,
                        const std::function<void(zor::handover_state&)>& take_back) {
    const int sock = m_successor_sock.load();
    zor::handover_state st;
    int n = old.detach(st);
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
    take_back(st);
    m_successor_sock.store(-1);
    // Only now: a new upgrade stops the server that serves the record again.
    m_upgrading.store(false);
    return false;
}

}  // namespace zorhost

#include "zorhost/upgrade.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace zorhost {

namespace {

constexpr const char* handover_variable = "ZORHOST_HANDOVER_FD";

std::vector<std::string> g_argv;
std::string g_self;

// Reads one line (without its end) within timeout_ms; false on timeout or end of stream.
bool read_line(int sock, std::string& line, int timeout_ms) {
    line.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd p{sock, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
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

bool start_successor(pid_t& pid, int& sock, std::string& err, int timeout_ms) {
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
    if (!read_line(sp[0], line, timeout_ms) || line.rfind("ready", 0) != 0) {
        if (line.rfind("exec ", 0) == 0) {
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

}  // namespace zorhost

#include "zorhost/signals.h"

#include <zor/server.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace zorhost {

namespace {

std::atomic<zor::server*> g_server{nullptr};
// Written by the handler, read by the serving thread: a lock-free atomic is both
// async-signal-safe and free of a data race.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may store it");
int g_control[2] = {-1, -1};  // the control signals' pipe: read end, write end

extern "C" void on_control_signal(int signo) {
    int saved = errno;
    char c = static_cast<char>(signo);
    // A full pipe already holds requests that will be acted on: dropping this one is fine.
    ssize_t r = ::write(g_control[1], &c, 1);
    (void)r;
    errno = saved;
}

extern "C" void on_stop_signal(int signo) {
    int saved = errno;
    g_signal = signo;
    if (zor::server* s = g_server.load()) s->stop();
    errno = saved;
}

}  // namespace

bool install_stop_signals(std::string& err) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
        err = std::string("cannot install signal handlers: ") + std::strerror(errno);
        return false;
    }
    struct sigaction ign;
    std::memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
    return true;
}

bool install_control_signals(std::string& err) {
    if (g_control[0] < 0 && pipe2(g_control, O_CLOEXEC | O_NONBLOCK) != 0) {
        err = std::string("cannot make the signal pipe: ") + std::strerror(errno);
        return false;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_control_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGHUP, &sa, nullptr) != 0 || sigaction(SIGUSR2, &sa, nullptr) != 0) {
        err = std::string("cannot install signal handlers: ") + std::strerror(errno);
        return false;
    }
    return true;
}

int control_signal_fd() { return g_control[0]; }

void publish_server(zor::server* s) {
    g_server.store(s);
    if (s && g_signal.load() != 0) s->stop();
}

int stop_signal() { return g_signal.load(); }

const char* signal_name(int signo) {
    switch (signo) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGUSR2:
            return "SIGUSR2";
        default:
            return "a stop signal";
    }
}

}  // namespace zorhost

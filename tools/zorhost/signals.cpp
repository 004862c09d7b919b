#include "zorhost/signals.h"

#include <fcntl.h>
#include <unistd.h>
#include <zor/server.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace zorhost {

namespace {

// Written by loop 0 when it reads a stop signal, read by the serving thread afterwards.
std::atomic<int> g_signal{0};
int g_control[2] = {-1, -1};  // the control signals' pipe: read end, write end

sigset_t host_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&set, signo);
    return set;
}

void on_signal(int signo) {
    if (signo == SIGINT || signo == SIGTERM) {
        g_signal = signo;  // the server stops itself on these
        return;
    }
    char c = static_cast<char>(signo);
    // A full pipe already holds requests that will be acted on: dropping this one is fine.
    ssize_t r = ::write(g_control[1], &c, 1);
    (void)r;
}

}  // namespace

bool install_stop_signals(std::string& err) {
    if (zor::block_signals(host_signals()) < 0) {
        err = std::string("cannot block the signals: ") + std::strerror(errno);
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
    return true;
}

int control_signal_fd() { return g_control[0]; }

bool take_signals(zor::server& s, std::string& err) {
    return s.take_signals(host_signals(), on_signal, &err) == 0;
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

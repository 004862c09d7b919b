#include "zorhost/signals.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace zorhost {

namespace {

int g_fd = -1;
volatile sig_atomic_t g_signal = 0;

extern "C" void on_stop_signal(int signo) {
    int saved = errno;
    g_signal = signo;
    uint64_t one = 1;
    // write is async-signal-safe; a full counter (never in practice) just drops the wake.
    ssize_t r = ::write(g_fd, &one, sizeof one);
    (void)r;
    errno = saved;
}

}  // namespace

bool install_stop_signals(std::string& err) {
    if (g_fd < 0) {
        g_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (g_fd < 0) {
            err = std::string("cannot create an eventfd: ") + std::strerror(errno);
            return false;
        }
    }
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

int stop_signal_fd() { return g_fd; }

int take_stop_signal() {
    uint64_t v = 0;
    while (::read(g_fd, &v, sizeof v) > 0) {
    }
    return g_signal;
}

}  // namespace zorhost

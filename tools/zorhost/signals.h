// The host's signals are taken synchronously: SIGINT, SIGTERM, SIGHUP and SIGUSR2 are
// blocked in every thread (from the start of main on) and read by the server from a
// signalfd in its first serving loop (zor::server::take_signals), so that none is lost
// while the loops sleep or work. SIGINT and SIGTERM stop the server; SIGHUP (read the
// lists again) and SIGUSR2 (upgrade) are passed on, as one byte each on a pipe, to the
// host's control thread, which acts on them: nothing long runs on a loop. A signal that
// arrives before a server reads (while the host loads its plugins, or between the
// servers of a failed upgrade) waits in the kernel for the next one.
#ifndef ZORHOST_SIGNALS_H
#define ZORHOST_SIGNALS_H

#include <string>

namespace zor {
class server;
}

namespace zorhost {

// Blocks the host's signals in the calling thread (main, before any thread starts: every
// thread inherits the mask), and ignores SIGPIPE (a peer that went away shows as a failed
// write). False with a message in err.
bool install_stop_signals(std::string& err);

// Makes the pipe on which SIGHUP and SIGUSR2 go to the control thread. False with a
// message in err.
bool install_control_signals(std::string& err);
// The pipe's read end (non-blocking), -1 before install_control_signals.
int control_signal_fd();

// Lets server s take the host's signals; before it runs. False with a message in err.
bool take_signals(zor::server& s, std::string& err);

// The last stop signal's number (0 when none has arrived).
int stop_signal();

// "SIGINT", "SIGTERM".
const char* signal_name(int signo);

}  // namespace zorhost

#endif

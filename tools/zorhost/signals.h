// SIGINT and SIGTERM stop the host: the handler records the signal and asks the server
// to stop (zor::server::stop is async-signal-safe). A signal that arrives before the
// server exists is kept and acted on as soon as it is published.
#ifndef ZORHOST_SIGNALS_H
#define ZORHOST_SIGNALS_H

#include <string>

namespace zor {
class server;
}

namespace zorhost {

// Installs the handlers for SIGINT and SIGTERM, and ignores SIGPIPE (a peer that went
// away shows as a failed write). False with a message in err.
bool install_stop_signals(std::string& err);

// SIGHUP (read the lists again) and SIGUSR2 (upgrade) are only noted by their handler: it
// writes the signal's number as one byte to a pipe, which a thread of the host reads and
// acts on outside the handler. False with a message in err.
bool install_control_signals(std::string& err);
// The pipe's read end (non-blocking), -1 before install_control_signals.
int control_signal_fd();

// The server that a stop signal stops (null: none now). Publishing a server after a
// signal already arrived stops it at once.
void publish_server(zor::server* s);

// The last stop signal's number (0 when none has arrived).
int stop_signal();

// "SIGINT", "SIGTERM".
const char* signal_name(int signo);

}  // namespace zorhost

#endif

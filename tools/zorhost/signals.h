// SIGINT and SIGTERM as an event: the handler only records the signal and writes to an
// eventfd; the event loop reads that eventfd and stops the host from its own thread.
#ifndef ZORHOST_SIGNALS_H
#define ZORHOST_SIGNALS_H

#include <string>

namespace zorhost {

// Creates the eventfd, installs the handlers for SIGINT and SIGTERM, and ignores SIGPIPE
// (a peer that went away shows as a failed write). False with a message in err.
bool install_stop_signals(std::string& err);

// Readable once a stop signal has arrived (-1 before install_stop_signals).
int stop_signal_fd();

// Reads the eventfd empty and returns the last stop signal's number (0 when none).
int take_stop_signal();

}  // namespace zorhost

#endif

// What the server reports, as zorhost's log lines.
#ifndef ZORHOST_HOST_LOG_H
#define ZORHOST_HOST_LOG_H

#include <zor/server.h>

namespace zorhost {

// The event sink of zorhost's server: one log line per event, at the level it deserves
// (connections and messages at debug, refusals and bad peers at warning).
void log_server_event(const zor::server_event& e);

}  // namespace zorhost

#endif

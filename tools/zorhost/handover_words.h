// What the old and the new zorhost say to each other in an upgrade (see upgrade.h): the
// old host passes the new process one end of a socket pair, named in its environment; over
// it each side writes short lines of text, each ended by '\n', beside the record of
// sockets that the library sends and receives (zor::send_handover, receive_handover).
#ifndef ZORHOST_HANDOVER_WORDS_H
#define ZORHOST_HANDOVER_WORDS_H

namespace zorhost {

// The environment variable that holds the new process's end of the socket, in decimal.
constexpr const char handover_variable[] = "ZORHOST_HANDOVER_FD";

// new -> old: "ready PID": the plugin lists are loaded, the new process waits for the
// record.
constexpr const char ready_word[] = "ready";
// new -> old: "ok": the record is adopted, the new process serves.
constexpr const char ok_line[] = "ok";
// the forked child -> old: "exec ERRNO": the binary could not be started.
constexpr const char exec_failed_word[] = "exec ";

}  // namespace zorhost

#endif

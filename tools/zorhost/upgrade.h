// Upgrading zorhost in place: the running host starts its own binary anew and hands the
// new process every listening socket and connection, so that no peer is dropped.
//
//   old                                      new (ZORHOST_HANDOVER_FD=N in its environment)
//   start the successor (fork, exec) ------> loads its plugin lists (as at any start)
//   wait for "ready"            <----------- "ready PID"
//   stop the loops between two messages,
//   detach, send the record (SCM_RIGHTS) --> adopt listeners and connections
//   wait for "ok"               <----------- "ok", then serve
//   exit (MAINPID=new to a service manager)
//
// The old host waits in a thread of its own, beside the serving loops, which serve every
// peer as ever meanwhile (the caller of the upgrade is answered from that thread). If the
// successor does not say "ready" (it failed to start, its binary is gone, its lists do not
// load) the old host has changed nothing and goes on serving. If it fails after
// the record went out but before "ok", the old host adopts its own record again.
#ifndef ZORHOST_UPGRADE_H
#define ZORHOST_UPGRADE_H

#include <sys/types.h>

#include <string>

namespace zorhost {

// Kept from main: the command line and the binary to start anew (resolved at start, so
// that a binary replaced on disk since is the one started).
void set_command_line(int argc, char** argv);

// Starts the successor and waits up to timeout_ms for its "ready", or until cancel_fd (an
// eventfd, -1 for none) becomes readable: the host is stopping. True with its pid and the
// old end of the hand-over socket; false with a message for people (the successor, if any,
// is gone again).
bool start_successor(pid_t& pid, int& sock, std::string& err, int cancel_fd = -1,
                     int timeout_ms = 10000);

// Waits for the successor's "ok" after the record went out; false when it did not come.
bool wait_successor_ok(int sock, int timeout_ms = 10000);

// Ends a successor that will not take over and collects it.
void abandon_successor(pid_t pid, int sock);

/* In the successor */

// The hand-over socket passed by the old host (taken out of the environment), or -1.
int take_handover_socket();
// Tells the old host this process is ready for the record; false when it is gone.
bool tell_ready(int sock);
bool tell_ok(int sock);

}  // namespace zorhost

#endif

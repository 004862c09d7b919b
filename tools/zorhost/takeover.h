// The new process's side of an upgrade (see upgrade.h): a zorhost started by an upgrade
// finds the hand-over socket in its environment, loads its plugin lists as at any start,
// and then, instead of opening its listeners, takes over the old host's listeners and
// connections.
#ifndef ZORHOST_TAKEOVER_H
#define ZORHOST_TAKEOVER_H

namespace zor {
class server;
}

namespace zorhost {

// The hand-over socket passed by the old host (taken out of the environment, so that a
// later upgrade of this process passes its own), or -1 when this process was not started
// by an upgrade or the variable names no stream socket.
int take_handover_socket();

// Says "ready", receives the old host's record, lets srv (not running yet) adopt it and
// says "ok". Closes sock. False, with the reason logged, when the old host is gone or its
// record did not come: this process then has nothing to serve.
bool take_over(zor::server& srv, int sock);

}  // namespace zorhost

#endif

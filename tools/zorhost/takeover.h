// The new process's side of an upgrade (see upgrade.h): a zorhost started by an upgrade
// finds the hand-over socket in its environment, loads its plugin lists as at any start,
// and then, instead of opening its listeners, takes over the old host's listeners and
// connections.
#ifndef ZORHOST_TAKEOVER_H
#define ZORHOST_TAKEOVER_H

#include <zor/address.h>

#include <vector>

namespace zor {
class server;
}

namespace zorhost {

// The hand-over socket passed by the old host (taken out of the environment, so that a
// later upgrade of this process passes its own), or -1 when this process was not started
// by an upgrade or the variable names no stream socket.
int take_handover_socket();

// Says "ready", receives the old host's record, lets srv (not running yet) adopt it and
// says "ok". Closes sock. The record does not say which listeners carry TLS: those bound
// where one of tls_listen (this process's own tls: addresses) is are served with TLS.
// False, with the reason logged, when the old host is gone or its record did not come:
// this process then has nothing to serve.
bool take_over(zor::server& srv, int sock, const std::vector<zor::address>& tls_listen);

// Whether the listening socket fd is bound where one of tls_listen says: the same IP and
// port, or the same IP for an address with port 0 (a port picked at the start, which
// only the socket knows now) when no other address of listen could have it.
bool bound_as_tls(int fd, const std::vector<zor::address>& listen);

}  // namespace zorhost

#endif

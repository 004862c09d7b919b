// Who may read the details behind an answer: one rule for every answer a server or a
// program on it sends to a peer (zor/server.h, peer_sees_detail).
#include <unistd.h>
#include <zor/server.h>

namespace zor {

bool peer_sees_detail(const peer_identity& who) {
    // Only a local socket tells who the peer is (SO_PEERCRED); a network peer's address
    // or certificate says nothing about the accounts of this machine. A shared-memory
    // peer came in on a local socket, which still tells.
    if (who.transport != peer_identity::local && who.transport != peer_identity::shm) return false;
    if (who.uid == static_cast<uid_t>(-1)) return false;
    return who.uid == 0 || who.uid == geteuid();
}

}  // namespace zor

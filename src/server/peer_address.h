// The address of an IP peer as the server keeps it and its records carry it: IPv4 or IPv6,
// the bytes in network order, with its text and the name the per-peer limit counts it under.
#ifndef ZOR_SRC_SERVER_PEER_ADDRESS_H
#define ZOR_SRC_SERVER_PEER_ADDRESS_H

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace zor {

struct peer_address {
    uint8_t family = 0;      // 4, 6, or 0 for a peer without an IP address
    uint8_t bytes[16] = {};  // network order; IPv4 in the first 4 bytes, the rest zero
    uint16_t port = 0;       // network order

    // The address of ss (AF_INET or AF_INET6); family 0 for any other.
    static peer_address from(const sockaddr_storage& ss);
    // The socket address again; false for family 0.
    bool to_sockaddr(sockaddr_storage& ss, socklen_t& len) const;

    // The IPv4 address in network order when the peer is IPv4; 0 otherwise.
    uint32_t ipv4() const;
    // "1.2.3.4" or "::1"; "" for family 0.
    std::string ip_text() const;
    // "1.2.3.4:5000" or "[::1]:5000"; "" for family 0.
    std::string text() const;
    // What the per-peer limit counts the peer under: the whole address (an IPv6 peer per
    // /128), with an IPv4-mapped IPv6 address (::ffff:a.b.c.d, a dual-stack socket's form
    // of an IPv4 peer) counted as the IPv4 one. "" for family 0.
    std::string limit_key() const;
};

}  // namespace zor

#endif

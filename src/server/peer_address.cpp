// An IP peer's address: from and to the socket layer's form, and as text.
#include "server/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace zor {

// Converts a peer's address between the socket layer's structures and a compact form, and renders
// it as text. Address bytes and port stay in network order throughout; only text() swaps the port,
// for printing. Both text() and limit_key() build on ip_text(), whose empty result stands for a
// peer without an IP address.
peer_address peer_address::from(const sockaddr_storage& ss) {
    peer_address a;
    if (ss.ss_family == AF_INET) {
        const sockaddr_in& sin = reinterpret_cast<const sockaddr_in&>(ss);
        a.family = 4;
        std::memcpy(a.bytes, &sin.sin_addr, 4);
        a.port = sin.sin_port;
    } else if (ss.ss_family == AF_INET6) {
        const sockaddr_in6& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
        a.family = 6;
        std::memcpy(a.bytes, &sin6.sin6_addr, 16);
        a.port = sin6.sin6_port;
    }
    return a;
}

bool peer_address::to_sockaddr(sockaddr_storage& ss, socklen_t& len) const {
    // Fields that peer_address does not keep, such as the IPv6 flow label and scope id, come out
    // as zero.
    std::memset(&ss, 0, sizeof ss);
    if (family == 4) {
        sockaddr_in& sin = reinterpret_cast<sockaddr_in&>(ss);
        sin.sin_family = AF_INET;
        std::memcpy(&sin.sin_addr, bytes, 4);
        sin.sin_port = port;
        len = sizeof sin;
        return true;
    }
    if (family == 6) {
        sockaddr_in6& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
        sin6.sin6_family = AF_INET6;
        std::memcpy(&sin6.sin6_addr, bytes, 16);
        sin6.sin6_port = port;
        len = sizeof sin6;
        return true;
    }
    len = 0;
    return false;
}

uint32_t peer_address::ipv4() const {
    uint32_t ip = 0;
    if (family == 4) std::memcpy(&ip, bytes, 4);
    return ip;
}

std::string peer_address::ip_text() const {
    char buf[INET6_ADDRSTRLEN] = "";
    if (family == 4) {
        if (!inet_ntop(AF_INET, bytes, buf, sizeof buf)) return std::string();
    } else if (family == 6) {
        if (!inet_ntop(AF_INET6, bytes, buf, sizeof buf)) return std::string();
    }
    return buf;
}

std::string peer_address::text() const {
    const std::string ip = ip_text();
    if (ip.empty()) return std::string();
    const std::string p = ":" + std::to_string(ntohs(port));
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    return family == 6 ? "[" + ip + "]" + p : ip + p;
}

std::string peer_address::limit_key() const {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (family == 6 && std::memcmp(bytes, mapped, sizeof mapped) == 0) {
        peer_address v4;
        v4.family = 4;
        std::memcpy(v4.bytes, bytes + 12, 4);
        return v4.ip_text();
    }
    return ip_text();
}

}  // namespace zor

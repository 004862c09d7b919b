/*
 * Receives a running host's sockets in a newly started process. The descriptor number comes from
 * the environment and is accepted only if it names a stream socket; over it go a ready line, then
 * the record coming in, then an ok line, in that order. Before the server adopts the record, each
 * listener in it is marked TLS or plain by comparing its bound address with the configured ones.
 * The socket is closed on every path out of the exchange.
 */
#include "zorhost/takeover.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zor/server.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zorhost/handover_words.h"
#include "zorhost/log.h"

namespace zorhost {

namespace {

bool write_line(int sock, const std::string& text) {
    // The old host reads byte by byte up to the newline, so without it the line would count as not
    // sent. MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE.
    const std::string line = text + "\n";
    return ::send(sock, line.data(), line.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(line.size());
}

// The IP of a (IPv4 or IPv6) in the socket's terms; false when it is neither.
bool same_ip(const zor::address& a, const sockaddr_storage& bound) {
    if (bound.ss_family == AF_INET) {
        in_addr ip{};
        return inet_pton(AF_INET, a.ip.c_str(), &ip) == 1 &&
               ip.s_addr == reinterpret_cast<const sockaddr_in&>(bound).sin_addr.s_addr;
    }
    if (bound.ss_family == AF_INET6) {
        std::string text = a.ip;
        // inet_pton takes no brackets: "[::1]" is compared as "::1".
        if (text.size() > 2 && text.front() == '[') text = text.substr(1, text.size() - 2);
        in6_addr ip{};
        return inet_pton(AF_INET6, text.c_str(), &ip) == 1 &&
               std::memcmp(&ip, &reinterpret_cast<const sockaddr_in6&>(bound).sin6_addr,
                           sizeof ip) == 0;
    }
    return false;
}

uint16_t port_of(const sockaddr_storage& bound) {
    return ntohs(bound.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                     : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
}

}  // namespace

bool bound_as_tls(int fd, const std::vector<zor::address>& listen) {
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
        (bound.ss_family != AF_INET && bound.ss_family != AF_INET6))
        return false;
    const uint16_t port = port_of(bound);
    bool picked_tls = false, picked_tcp = false;
    for (const zor::address& a : listen) {
        if (!a.inet() || !same_ip(a, bound)) continue;
        // An exact port settles it at once, whatever port 0 entries came before: with tcp port 0
        // and tls port 8443 on one IP, a socket bound to 8443 is TLS.
        if (a.port == port) return a.kind == zor::address::tls;
        if (a.port == 0) (a.kind == zor::address::tls ? picked_tls : picked_tcp) = true;
    }
    // Ambiguous (a tcp: and a tls: address on that IP both with port 0): plain, and said so
    // by the caller, rather than TLS to peers that may not speak it.
    return picked_tls && !picked_tcp;
}

int take_handover_socket() {
    const char* v = std::getenv(handover_variable);
    if (!v) return -1;
    char* end = nullptr;
    long fd = std::strtol(v, &end, 10);
    unsetenv(handover_variable);
    // Trailing text such as "7x" is refused, and so are 0 to 2, the standard streams.
    if (!end || *end != '\0' || fd < 3 || fd > INT_MAX) return -1;
    int f = static_cast<int>(fd);
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(f, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return -1;
    // Inherited across the exec on purpose; the successors this process may start must not.
    ::fcntl(f, F_SETFD, FD_CLOEXEC);
    return f;
}

bool take_over(zor::server& srv, int sock, const std::vector<zor::address>& tls_listen) {
    std::string err;
    zor::handover_state st;
    if (!write_line(sock, std::string(ready_word) + " " + std::to_string(getpid()))) {
        log(log_level::error, "upgrade: the previous process is gone");
        ::close(sock);
        return false;
    }
    int r = zor::receive_handover(sock, st, 10000, &err);
    if (r < 0) {
        log(log_level::error, "upgrade: %s", err.c_str());
        ::close(sock);
        return false;
    }
    size_t tls = 0;
    for (zor::handed_listener& l : st.listeners) {
        // Must be set before adopt_state, which gets the flag as part of st.
        l.tls = bound_as_tls(l.fd, tls_listen);
        if (l.tls) ++tls;
    }
    // Counted now, so that the log line does not depend on what adopt_state leaves in st.
    const size_t listeners = st.listeners.size();
    const size_t connections = st.connections.size();
    if (srv.adopt_state(st, &err) < 0) log(log_level::warning, "upgrade: %s", err.c_str());
    // Until this line arrives the old host keeps its own copies of the descriptors; if it times
    // out waiting, it kills this process and serves the record again.
    if (!write_line(sock, ok_line))
        log(log_level::warning, "upgrade: the previous process did not wait");
    ::close(sock);
    log(log_level::info, "upgrade: took over %zu listeners and %zu connections", listeners,
        connections);
    if (tls > 0) log(log_level::info, "upgrade: %zu of the listeners serve TLS", tls);
    return true;
}

}  // namespace zorhost

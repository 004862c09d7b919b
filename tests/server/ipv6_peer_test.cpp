// IPv6 peers of the server: their identity (the address's text in brackets, the socket
// address) and the per-peer limit, which counts an IPv6 peer per address and an IPv4 peer
// reaching an IPv6 socket (an IPv4-mapped address) as the IPv4 one. The listening sockets
// are made here and adopted, all on loopback addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zor/server.h>

#include <cstring>
#include <string>

#include "served.h"

namespace {

using namespace zor_server_test;

// Answers the peer's socket address as the identity holds it: "family=6,ip=::1,port=N;".
class address_handler final : public zor::msg_cache {
   public:
    address_handler() : zor::msg_cache(s_methods, 2) {}
    const char* get_name() const override { return "address"; }

   private:
    int do_where(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        const zor::peer_identity* who = zor::peer_of(ch);
        if (!who) return zor::ERR_NOT_FOUND;
        const sockaddr_storage& ss = who->socket_address;
        char ip[INET6_ADDRSTRLEN] = "";
        unsigned port = 0;
        int family = 0;
        if (ss.ss_family == AF_INET) {
            const auto& s4 = reinterpret_cast<const sockaddr_in&>(ss);
            inet_ntop(AF_INET, &s4.sin_addr, ip, sizeof ip);
            port = ntohs(s4.sin_port);
            family = 4;
        } else if (ss.ss_family == AF_INET6) {
            const auto& s6 = reinterpret_cast<const sockaddr_in6&>(ss);
            inet_ntop(AF_INET6, &s6.sin6_addr, ip, sizeof ip);
            port = ntohs(s6.sin6_port);
            family = 6;
        }
        const std::string text = "family=" + std::to_string(family) + ",ip=" + ip +
                                 ",port=" + std::to_string(port) + ",address=" + who->address + ";";
        return ch->send_reply_raw(hdr, 0, text.c_str(), text.size());
    }
    static const zor::msg_cache::method s_methods[2];
};
const zor::msg_cache::method address_handler::s_methods[2] = {
    {nullptr, nullptr, nullptr},
    {"where", zor::to_msg_fun(&address_handler::do_where), ";family,ip,port,address"},
};

// A listening socket on a loopback address: "127.0.0.1", "::1", or "::ffff:127.0.0.1" (an
// IPv6 socket that takes IPv4 peers of the loopback address only). -1 when it cannot be.
int listen_on(const char* ip, uint16_t& port) {
    const bool v6 = std::strchr(ip, ':') != nullptr;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        int only = std::strncmp(ip, "::ffff:", 7) == 0 ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        auto& s6 = reinterpret_cast<sockaddr_in6&>(ss);
        s6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip, &s6.sin6_addr);
        len = sizeof s6;
    } else {
        auto& s4 = reinterpret_cast<sockaddr_in&>(ss);
        s4.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &s4.sin_addr);
        len = sizeof s4;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                    : reinterpret_cast<sockaddr_in&>(ss).sin_port);
    return fd;
}

// A raw client to ip ("127.0.0.1" or "::1") at port.
client connect_ip(const char* ip, uint16_t port) {
    if (std::strchr(ip, ':') == nullptr) return client::tcp(port);
    int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &s6.sin6_addr);
    s6.sin6_port = htons(port);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&s6), sizeof s6) != 0) {
        if (s >= 0) ::close(s);
        return client();
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return client(s);
}

uint16_t local_port(const client& c) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

struct addressed {
    explicit addressed(zor::server_settings s) : h(std::move(s)) {
        slot = static_cast<uint16_t>(
            h.core.get_dispatcher().register_handler(new address_handler(), false));
    }
    served h;
    uint16_t slot;
};

// Each listener adopted, each peer's identity: the text (brackets for IPv6), the socket
// address of the family the peer reached, the peer's own port.
TEST(ipv6_peer, identity_holds_the_address_of_the_family_the_peer_came_by) {
    struct row {
        const char* listen_ip;
        const char* connect_ip;
        const char* expected;  // family, ip and address text up to the port
    };
    const row rows[] = {
        {"127.0.0.1", "127.0.0.1", "family=4,ip=127.0.0.1,port=%u,address=tcp:127.0.0.1:%u;"},
        {"::1", "::1", "family=6,ip=::1,port=%u,address=tcp:[::1]:%u;"},
        {"::ffff:127.0.0.1", "127.0.0.1",
         "family=6,ip=::ffff:127.0.0.1,port=%u,address=tcp:[::ffff:127.0.0.1]:%u;"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.listen_ip);
        uint16_t port = 0;
        const int fd = listen_on(r.listen_ip, port);
        if (fd < 0) {
            ADD_FAILURE() << "cannot listen on " << r.listen_ip << " (no IPv6 loopback?)";
            continue;
        }
        addressed a{zor::server_settings{}};
        std::string err;
        ASSERT_EQ(a.h.srv->adopt(fd, &err), 0) << err;
        ASSERT_EQ(a.h.srv->start(), 0);
        client c = connect_ip(r.connect_ip, port);
        ASSERT_TRUE(c.ok());
        char want[160];
        std::snprintf(want, sizeof want, r.expected, local_port(c), local_port(c));
        EXPECT_EQ(ask(c, a.slot, 1, ""), want);
    }
}

// With one connection per peer: an IPv6 peer holds its address's place; an IPv4 peer that
// came by an IPv6 socket (::ffff:127.0.0.1) holds the place of 127.0.0.1, so the same host
// is turned away on an IPv4 listener; and the places of ::1 and 127.0.0.1 are apart.
TEST(ipv6_peer, the_per_peer_limit_counts_per_address_and_mapped_as_ipv4) {
    zor::server_settings s;
    s.max_per_peer = 1;
    s.loops = 1;
    addressed a(s);
    uint16_t mapped_port = 0, v4_port = 0, v6_port = 0;
    const int mapped = listen_on("::ffff:127.0.0.1", mapped_port);
    const int v4 = listen_on("127.0.0.1", v4_port);
    const int v6 = listen_on("::1", v6_port);
    ASSERT_TRUE(mapped >= 0 && v4 >= 0 && v6 >= 0) << "no IPv6 loopback address here?";
    std::string err;
    ASSERT_EQ(a.h.srv->adopt(mapped, &err), 0) << err;
    ASSERT_EQ(a.h.srv->adopt(v4, &err), 0) << err;
    ASSERT_EQ(a.h.srv->adopt(v6, &err), 0) << err;
    ASSERT_EQ(a.h.srv->start(), 0);

    client by_mapped = connect_ip("127.0.0.1", mapped_port);
    ASSERT_TRUE(by_mapped.ok());
    EXPECT_EQ(ask(by_mapped, a.slot, 1, "").rfind("family=6,ip=::ffff:127.0.0.1", 0), 0u);
    client by_v4 = connect_ip("127.0.0.1", v4_port);
    ASSERT_TRUE(by_v4.ok());
    EXPECT_EQ(ask(by_v4, a.slot, 1, ""), "(no reply)") << "127.0.0.1 served twice";

    client by_v6 = connect_ip("::1", v6_port);
    ASSERT_TRUE(by_v6.ok());
    EXPECT_EQ(ask(by_v6, a.slot, 1, "").rfind("family=6,ip=::1,", 0), 0u);
    client again_v6 = connect_ip("::1", v6_port);
    ASSERT_TRUE(again_v6.ok());
    EXPECT_EQ(ask(again_v6, a.slot, 1, ""), "(no reply)") << "::1 served twice";

    // A place given back is free again: the IPv4 host may come by its own listener now.
    by_mapped.close();
    ASSERT_TRUE(a.h.events.wait_until(
        [&] { return a.h.events.count(zor::server_event::closed) >= 1; }, 10000));
    client later = connect_ip("127.0.0.1", v4_port);
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(ask(later, a.slot, 1, "").rfind("family=4,ip=127.0.0.1,", 0), 0u);
}

}  // namespace

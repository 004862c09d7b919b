// The hand-over record between two servers: what one writes the other reads back, IPv4 and
// IPv6 peers alike; a record of the release before (version 1) is still taken; a connection
// whose descriptors do not fit its transport is refused with everything it brought closed;
// and a real server hands an IPv6 peer, mid-message, to another that answers it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zor/server.h>

#include <cstring>
#include <string>
#include <vector>

#include "served.h"
#include "server/peer_address.h"
#include "support/recording_channel.h"

namespace {

using namespace zor_server_test;

// A listening TCP socket on the loopback address of family (AF_INET or AF_INET6), port 0,
// blocking as a program may well pass one; -1 when the machine has no such address.
int listen_loopback(int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6& s6 = reinterpret_cast<sockaddr_in6&>(ss);
        s6.sin6_family = AF_INET6;
        s6.sin6_addr = in6addr_loopback;
        len = sizeof s6;
    } else {
        sockaddr_in& s4 = reinterpret_cast<sockaddr_in&>(ss);
        s4.sin_family = AF_INET;
        s4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof s4;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t port_of_socket(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    return ntohs(zor::peer_address::from(ss).port);
}

// A raw client connected to the loopback address of family at port, with Nagle off.
client connect_loopback(int family, uint16_t port) {
    return family == AF_INET ? client::tcp(port) : client::tcp6(port);
}

// The far end of a descriptor handed over: it sees the end of the stream once every copy
// of the near end is closed (the test closes its own at once).
struct watched_end {
    int near = -1, far = -1;
    watched_end() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            near = sv[0];
            far = sv[1];
        }
    }
    ~watched_end() {
        if (near >= 0) ::close(near);
        if (far >= 0) ::close(far);
    }
    // Once the near end was sent: drop this process's copy of it.
    void drop_near() {
        ::close(near);
        near = -1;
    }
    // Whether the near end is closed everywhere (the far end reads the end of the stream).
    bool closed_everywhere(int timeout_ms = 5000) const {
        pollfd p{far, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char c;
        return ::recv(far, &c, 1, MSG_DONTWAIT) == 0;
    }
};

// Raw bytes of a record, written the way a server of version 1 or 2 writes them, with the
// descriptors attached to the first byte of each part.
struct raw_record {
    struct part {
        std::string bytes;
        std::vector<int> fds;
    };
    std::vector<part> parts;

    template <class T>
    static std::string bytes_of(const T& v) {
        return std::string(reinterpret_cast<const char*>(&v), sizeof v);
    }
    void add(std::string bytes, std::vector<int> fds = {}) {
        parts.push_back({std::move(bytes), std::move(fds)});
    }
    bool send(int sock) const {
        for (const part& p : parts) {
            msghdr msg{};
            iovec iov{const_cast<char*>(p.bytes.data()), p.bytes.size()};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)] = {};
            if (!p.fds.empty()) {
                msg.msg_control = control;
                msg.msg_controllen = CMSG_SPACE(sizeof(int) * p.fds.size());
                cmsghdr* cm = CMSG_FIRSTHDR(&msg);
                cm->cmsg_level = SOL_SOCKET;
                cm->cmsg_type = SCM_RIGHTS;
                cm->cmsg_len = CMSG_LEN(sizeof(int) * p.fds.size());
                std::memcpy(CMSG_DATA(cm), p.fds.data(), sizeof(int) * p.fds.size());
            }
            if (::sendmsg(sock, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(p.bytes.size()))
                return false;
        }
        return true;
    }
};

std::string header(const char* magic, uint32_t listeners, uint32_t connections) {
    return std::string(magic, 8) + raw_record::bytes_of(listeners) +
           raw_record::bytes_of(connections);
}

std::string listener_part(uint32_t owns_file) {
    const uint32_t kind = 1;
    return raw_record::bytes_of(kind) + raw_record::bytes_of(owns_file);
}

// A version 1 connection record: kind, listener, uid, gid, pid, ip, port, 0, input, output.
std::string v1_connection(int32_t listener, uint32_t ip, uint16_t port, uint32_t input) {
    std::string s;
    const uint32_t kind = 2, uid = 1000, gid = 1001, output = 0;
    const int32_t pid = 0;
    const uint16_t zero = 0;
    s += raw_record::bytes_of(kind) + raw_record::bytes_of(listener) + raw_record::bytes_of(uid);
    s += raw_record::bytes_of(gid) + raw_record::bytes_of(pid) + raw_record::bytes_of(ip);
    s += raw_record::bytes_of(port) + raw_record::bytes_of(zero) + raw_record::bytes_of(input);
    s += raw_record::bytes_of(output);
    EXPECT_EQ(s.size(), 36u);
    return s;
}

// A version 2 connection record.
std::string v2_connection(int32_t listener, uint8_t transport, uint8_t family,
                          const uint8_t* address, uint16_t port, uint32_t extra_fds) {
    std::string s;
    const uint32_t kind = 2, uid = 7, gid = 8, input = 0, output = 0;
    const int32_t pid = 9;
    s += raw_record::bytes_of(kind) + raw_record::bytes_of(listener) + raw_record::bytes_of(uid);
    s += raw_record::bytes_of(gid) + raw_record::bytes_of(pid);
    s += std::string(1, static_cast<char>(transport)) + std::string(1, static_cast<char>(family));
    s += raw_record::bytes_of(port);
    s += std::string(reinterpret_cast<const char*>(address), 16);
    s += raw_record::bytes_of(extra_fds) + raw_record::bytes_of(input) +
         raw_record::bytes_of(output);
    EXPECT_EQ(s.size(), 52u);
    return s;
}

struct socket_pair {
    int a = -1, b = -1;
    socket_pair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
    }
    ~socket_pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

const uint8_t v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

/* The record */

// What send_handover writes, receive_handover reads back: an IPv6 peer's address and port,
// an IPv4 peer's, a local peer's credentials, the bytes either way.
TEST(handover_record, carries_ipv4_ipv6_and_local_peers_back_and_forth) {
    const int tcp_listener = listen_loopback(AF_INET);
    ASSERT_GE(tcp_listener, 0);
    socket_pair link;
    watched_end c6, c4;
    zor::handover_state out;
    out.listeners.push_back({tcp_listener, false});
    zor::handed_connection h6;
    h6.fd = c6.near;
    h6.listener = 0;
    h6.transport = 1;
    h6.family = 6;
    std::memcpy(h6.address, v6_loopback, 16);
    h6.port = htons(5000);
    h6.input = std::string("partial\0message", 15);
    h6.output = "answer";
    zor::handed_connection h4 = h6;
    h4.fd = c4.near;
    h4.family = 4;
    std::memset(h4.address, 0, 16);
    const uint32_t ip = htonl(0x7f000002);
    std::memcpy(h4.address, &ip, 4);
    h4.input.clear();
    out.connections = {h6, h4};
    ASSERT_EQ(zor::send_handover(link.a, out, nullptr), 0);
    c6.drop_near();
    c4.drop_near();
    ::close(tcp_listener);

    zor::handover_state in;
    std::string err;
    ASSERT_EQ(zor::receive_handover(link.b, in, 5000, &err), 0) << err;
    ASSERT_EQ(in.listeners.size(), 1u);
    ASSERT_EQ(in.connections.size(), 2u);
    const zor::handed_connection& r6 = in.connections[0];
    EXPECT_EQ(r6.family, 6);
    EXPECT_EQ(r6.transport, 1);
    EXPECT_EQ(std::memcmp(r6.address, v6_loopback, 16), 0);
    EXPECT_EQ(ntohs(r6.port), 5000);
    EXPECT_EQ(r6.uid, h6.uid);
    EXPECT_EQ(r6.input, h6.input);
    EXPECT_EQ(r6.output, "answer");
    EXPECT_TRUE(r6.extra_fds.empty());
    const zor::handed_connection& r4 = in.connections[1];
    EXPECT_EQ(r4.family, 4);
    EXPECT_EQ(std::memcmp(r4.address, h4.address, 16), 0);
    EXPECT_TRUE(r4.input.empty());
    // The descriptors are the same sockets: closing the received ones ends them.
    zor::close_handover(in);
    EXPECT_TRUE(c6.closed_everywhere());
    EXPECT_TRUE(c4.closed_everywhere());
}

// The record a server of the release before writes ("ZORHAND1", IPv4 only) is still taken,
// so that an upgrade from it keeps its peers: a TCP peer's address becomes an IPv4 one, a
// local peer's stays without one.
TEST(handover_record, reads_the_version_one_record_of_the_release_before) {
    const int tcp_listener = listen_loopback(AF_INET);
    ASSERT_GE(tcp_listener, 0);
    socket_pair local_listener_pair;  // stands for a local listener: any local socket
    socket_pair link;
    watched_end tcp_peer, local_peer;
    raw_record rec;
    rec.add(header("ZORHAND1", 2, 2));
    rec.add(listener_part(0), {tcp_listener});
    rec.add(listener_part(1), {local_listener_pair.a});
    const uint32_t ip = htonl(0x7f000001);
    rec.add(v1_connection(0, ip, htons(40000), 5), {tcp_peer.near});
    rec.add("hello");
    rec.add(v1_connection(1, 0, 0, 0), {local_peer.near});
    ASSERT_TRUE(rec.send(link.a));
    ::close(tcp_listener);
    tcp_peer.drop_near();
    local_peer.drop_near();

    zor::handover_state in;
    std::string err;
    ASSERT_EQ(zor::receive_handover(link.b, in, 5000, &err), 0) << err;
    ASSERT_EQ(in.connections.size(), 2u);
    const zor::handed_connection& t = in.connections[0];
    EXPECT_EQ(t.transport, 1);
    EXPECT_EQ(t.family, 4);
    EXPECT_EQ(std::memcmp(t.address, &ip, 4), 0);
    EXPECT_EQ(ntohs(t.port), 40000);
    EXPECT_EQ(t.uid, 1000u);
    EXPECT_EQ(t.gid, 1001u);
    EXPECT_EQ(t.input, "hello");
    const zor::handed_connection& l = in.connections[1];
    EXPECT_EQ(l.transport, 0);
    EXPECT_EQ(l.family, 0);
    EXPECT_TRUE(in.listeners[1].owns_file);
    zor::close_handover(in);
    EXPECT_TRUE(tcp_peer.closed_everywhere());
    EXPECT_TRUE(local_peer.closed_everywhere());
}

// A record whose connection does not hold together is refused whole: every descriptor it
// brought (the listener's, the socket, the extra ones) is closed, none is left open.
TEST(handover_record, refuses_a_connection_whose_descriptors_or_fields_do_not_fit) {
    struct row {
        const char* what;
        const char* magic;
        uint8_t transport, family;
        uint32_t extra_fds;  // what the record says
        int extra_sent;      // what comes with it
    };
    const row rows[] = {
        {"tcp with extra descriptors", "ZORHAND2", 1, 6, 1, 1},
        {"count that differs from the descriptors sent", "ZORHAND2", 1, 6, 2, 1},
        {"shm with fewer descriptors than its rings take", "ZORHAND2", 3, 0, 2, 2},
        {"shm on a TCP listener", "ZORHAND2", 3, 0, 3, 3},
        {"address family that does not exist", "ZORHAND2", 1, 5, 0, 0},
        {"local peer with an IP address", "ZORHAND2", 0, 6, 0, 0},
        {"local transport on a TCP listener", "ZORHAND2", 0, 0, 0, 0},
        {"transport that does not exist", "ZORHAND2", 9, 4, 0, 0},
        {"more descriptors than any transport takes", "ZORHAND2", 1, 6, 12, 12},
        {"a version to come", "ZORHAND3", 1, 6, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const int tcp_listener = listen_loopback(AF_INET);
        ASSERT_GE(tcp_listener, 0);
        socket_pair link;
        watched_end sock;
        std::vector<watched_end> extra(static_cast<size_t>(r.extra_sent));
        std::vector<int> fds{sock.near};
        for (const watched_end& e : extra) fds.push_back(e.near);
        raw_record rec;
        rec.add(header(r.magic, 1, 1));
        rec.add(listener_part(0), {tcp_listener});
        rec.add(v2_connection(0, r.transport, r.family, v6_loopback, htons(1), r.extra_fds), fds);
        ASSERT_TRUE(rec.send(link.a));
        ::close(tcp_listener);
        sock.drop_near();
        for (watched_end& e : extra) e.drop_near();
        zor::handover_state in;
        std::string err;
        EXPECT_RESULT(zor::receive_handover(link.b, in, 5000, &err), zor::ERR_BAD_PARAM);
        EXPECT_FALSE(err.empty());
        EXPECT_TRUE(in.listeners.empty() && in.connections.empty());
        // A record refused at its header leaves the rest unread: the descriptors are in
        // the link still, and go when it is closed.
        ::close(link.b);
        link.b = -1;
        EXPECT_TRUE(sock.closed_everywhere()) << "the connection's socket was kept open";
        for (const watched_end& e : extra)
            EXPECT_TRUE(e.closed_everywhere()) << "an extra descriptor was kept open";
    }
}

// A caller of adopt_state in the same process may hand descriptors beside a socket: a TCP
// connection takes none, so that connection is closed with them, and the others served.
TEST(handover_record, adopt_state_closes_a_connection_with_extra_descriptors) {
    served h;
    const int fd = listen_loopback(AF_INET);
    ASSERT_GE(fd, 0);
    watched_end sock, extra;
    zor::handover_state st;
    st.listeners.push_back({fd, false});
    zor::handed_connection c;
    c.fd = sock.near;
    c.listener = 0;
    c.transport = 1;
    c.family = 4;
    c.extra_fds.push_back(extra.near);
    sock.near = extra.near = -1;  // adopt_state owns them now
    st.connections.push_back(c);
    std::string err;
    EXPECT_RESULT(h.srv->adopt_state(st, &err), zor::ERR_BAD_PARAM);
    EXPECT_NE(err.find("descriptors"), std::string::npos) << err;
    EXPECT_TRUE(sock.closed_everywhere());
    EXPECT_TRUE(extra.closed_everywhere());
}

/* Between two servers */

struct handover_case {
    const char* name;
    int family;
    const char* text_prefix;  // how the peer's address reads in its identity
};
void PrintTo(const handover_case& c, std::ostream* os) { *os << c.name; }

class handover_between_servers : public ::testing::TestWithParam<handover_case> {};

// A peer mid-message when its server detaches is answered by the server that adopted it,
// which knows the peer's address as the first did (IPv6 included) and counts it for the
// per-peer limit under its own address.
TEST_P(handover_between_servers, the_successor_answers_the_peer_and_knows_its_address) {
    const handover_case& tc = GetParam();
    const int fd = listen_loopback(tc.family);
    if (fd < 0) GTEST_SKIP() << "no loopback address of this family here";
    const uint16_t port = port_of_socket(fd);
    zor::server_settings s;
    s.loops = 1;
    s.max_per_peer = 1;
    served first(s), second(s);
    std::string err;
    ASSERT_EQ(first.srv->adopt(fd, &err), 0) << err;
    ASSERT_EQ(first.srv->listening().size(), 1u);
    const std::string where = first.srv->listening()[0];
    EXPECT_EQ(where.rfind(std::string("tcp:") + tc.text_prefix, 0), 0u) << where;
    ASSERT_EQ(first.srv->start(), 0);
    client peer = connect_loopback(tc.family, port);
    ASSERT_TRUE(peer.ok());
    const std::string who = ask(peer, static_cast<uint16_t>(first.slot), 2, "");
    EXPECT_EQ(who.find(std::string("transport=tcp,address=tcp:") + tc.text_prefix), 0u) << who;
    const uint32_t serial = next_serial();
    const std::string cmd = command(static_cast<uint16_t>(first.slot), 1, serial, "across");
    // Whether the first server read this part before it stopped (then it travels in the
    // record) or not (then it waits in the socket), the second one must complete it.
    ASSERT_TRUE(peer.send(cmd.substr(0, 20)));
    first.srv->stop();
    ASSERT_EQ(first.srv->wait(), 0);
    zor::handover_state st;
    ASSERT_EQ(first.srv->detach(st), 1);

    socket_pair link;
    ASSERT_EQ(zor::send_handover(link.a, st, &err), 0) << err;
    zor::close_handover(st);
    zor::handover_state in;
    ASSERT_EQ(zor::receive_handover(link.b, in, 5000, &err), 0) << err;
    ASSERT_EQ(in.connections.size(), 1u);
    EXPECT_EQ(in.connections[0].family, tc.family == AF_INET6 ? 6 : 4);
    ASSERT_EQ(second.srv->adopt_state(in, &err), 0) << err;
    ASSERT_EQ(second.srv->start(), 0);

    ASSERT_TRUE(peer.send(cmd.substr(20)));
    reply r;
    ASSERT_TRUE(peer.receive(r, 10000));
    EXPECT_EQ(r.hdr.reply, serial);
    EXPECT_EQ(r.text, "across");
    EXPECT_EQ(ask(peer, static_cast<uint16_t>(second.slot), 2, ""), who);
    // The adopted peer holds its address's one place: a second connection from it is
    // turned away.
    client again = connect_loopback(tc.family, port);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(ask(again, static_cast<uint16_t>(second.slot), 1, "twice"), "(no reply)")
        << "a second peer from the same address was served";
    EXPECT_EQ(ask(peer, static_cast<uint16_t>(second.slot), 1, "still"), "still");
    second.srv->stop();
    second.srv->wait();
}

INSTANTIATE_TEST_SUITE_P(server, handover_between_servers,
                         ::testing::Values(handover_case{"ipv4", AF_INET, "127.0.0.1:"},
                                           handover_case{"ipv6", AF_INET6, "[::1]:"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

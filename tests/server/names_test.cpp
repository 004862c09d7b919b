// Host names, IPv6 and SRV records between the library client and the library server:
// the resolver pointed at the tests' own DNS server (support/dns_server.h), the staggered
// attempts' schedule on a clock of the test, listeners on every address of a name.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zor/address.h>
#include <zor/client.h>
#include <zor/server.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness/tls_certs.h"
#include "net/dial.h"
#include "net/resolve.h"
#include "served.h"
#include "support/dns_server.h"

namespace {

using namespace zor_server_test;
using zor::test::dns_server;

// A TCP port on which nothing listens (bound and closed again): a connect to it is refused
// at once.
uint16_t closed_port(int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    zor::endpoint e;
    zor::numeric_endpoint(family == AF_INET6 ? "::1" : "127.0.0.1", 0, e);
    socklen_t len = e.len;
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&e.sa), e.len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&e.sa), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    ::close(fd);
    return e.port();
}

// A listener that never answers a connect: backlog 0 with one peer queued and never
// accepted, so that the kernel drops the SYNs of every further connect and those stay
// "in progress" (what a host that is down or behind a firewall does). The port on ip, or
// on port `port` when that is given.
class blackhole {
   public:
    blackhole(const char* ip, uint16_t port = 0) {
        zor::endpoint e;
        if (!zor::numeric_endpoint(ip, port, e)) return;
        m_listener = ::socket(e.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t len = e.len;
        const int on = 1;
        if (m_listener < 0 ||
            setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            bind(m_listener, reinterpret_cast<const sockaddr*>(&e.sa), e.len) ||
            ::listen(m_listener, 0) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&e.sa), &len) != 0)
            return;
        m_filler = ::socket(e.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_filler < 0 || ::connect(m_filler, reinterpret_cast<const sockaddr*>(&e.sa), len) != 0)
            return;
        m_where = e;
        m_ok = true;
    }
    ~blackhole() {
        if (m_filler >= 0) ::close(m_filler);
        if (m_listener >= 0) ::close(m_listener);
    }
    bool ok() const { return m_ok; }
    const zor::endpoint& where() const { return m_where; }

   private:
    int m_listener = -1, m_filler = -1;
    bool m_ok = false;
    zor::endpoint m_where;
};

// A port P with a live IPv4 listener on 127.0.0.1:P and a blackhole on [::1]:P. A
// dual-stack wildcard socket bound to P first (not listening, SO_REUSEADDR) keeps every
// other socket off P in both families until both are in place, so the pair cannot collide
// with whatever else runs on the machine.
class same_port {
   public:
    same_port() {
        const int on = 1, off = 0;
        m_hold = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        zor::endpoint any;
        zor::numeric_endpoint("::", 0, any);
        socklen_t len = any.len;
        if (m_hold < 0 || setsockopt(m_hold, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
            setsockopt(m_hold, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            bind(m_hold, reinterpret_cast<const sockaddr*>(&any.sa), any.len) != 0 ||
            getsockname(m_hold, reinterpret_cast<sockaddr*>(&any.sa), &len) != 0)
            return;
        m_port = any.port();
        zor::endpoint four;
        zor::numeric_endpoint("127.0.0.1", m_port, four);
        m_live = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_live < 0 || setsockopt(m_live, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            bind(m_live, reinterpret_cast<const sockaddr*>(&four.sa), four.len) != 0 ||
            ::listen(m_live, 16) != 0)
            return;
        m_silent = std::make_unique<blackhole>("::1", m_port);
        ::close(m_hold);
        m_hold = -1;
    }
    ~same_port() {
        if (m_hold >= 0) ::close(m_hold);
        if (m_live >= 0) ::close(m_live);
    }
    bool ok() const { return m_silent && m_silent->ok(); }
    uint16_t port() const { return m_port; }
    // The IPv4 listener, for a server to own from now on.
    int take_ipv4_listener() { return std::exchange(m_live, -1); }

   private:
    int m_hold = -1, m_live = -1;
    uint16_t m_port = 0;
    std::unique_ptr<blackhole> m_silent;
};

// The echo of the peer interface through a connected client, or the failure's message.
std::string echo(zor::client& c, int slot, const std::string& text) {
    zor::reply r = c.call(static_cast<uint16_t>(slot), 1, text, zor::test::scaled_ms(5000));
    return r.ok() ? r.text : "failed: " + r.message;
}

zor::resolver_settings at(const dns_server& dns) {
    zor::resolver_settings s;
    s.dns_server = dns.address();
    return s;
}

/* Address syntax */

TEST(names_syntax, host_names_ipv6_and_srv_parse_and_print_back) {
    struct row {
        const char* text;
        const char* back;  // nullptr: refused
        const char* why;   // a part of the refusal's message
    };
    const row rows[] = {
        {"tcp:localhost:80", "tcp:localhost:80", ""},
        {"tls:db-1.example.org:7000", "tls:db-1.example.org:7000", ""},
        {"tcp:[::1]:7000", "tcp:[::1]:7000", ""},
        {"tls:[2001:db8::5]:1", "tls:[2001:db8::5]:1", ""},
        {"tcp:[::]:0", "tcp:[::]:0", ""},
        {"tcp:127.0.0.1:7000", "tcp:127.0.0.1:7000", ""},
        {"srv:_zor._tcp.example.org", "srv:_zor._tcp.example.org", ""},
        {"srv+tls:_zor._tcp.example.org.", "srv+tls:_zor._tcp.example.org.", ""},
        {"tcp:::1:7000", nullptr, "an IPv6 address goes in brackets: tcp:[::1]:7000"},
        {"tcp:[::1]7000", nullptr, "expected tcp:[IPv6]:PORT"},
        {"tcp:[::1:7000", nullptr, "expected tcp:[IPv6]:PORT"},
        {"tcp:[localhost]:7000", nullptr, "not an IPv6 address: 'localhost'"},
        {"tcp:300.1.2.3:7000", nullptr, "not a dotted-decimal IPv4 address: '300.1.2.3'"},
        {"tcp:1.2.3:7000", nullptr, "not a dotted-decimal IPv4 address"},
        {"tcp:no_such!:1", nullptr, "not an IP address or host name: 'no_such!'"},
        {"tcp:a..b:1", nullptr, "each dot-separated part 1 to 63 characters"},
        {"tcp::7000", nullptr, "no host name"},
        {"tcp:localhost:65536", nullptr, "not a port number"},
        {"tcp:[::1]:", nullptr, "not a port number"},
        {"srv:", nullptr, "expected srv:_SERVICE._tcp.DOMAIN"},
        {"srv+tls:bad name", nullptr, "not an IP address or host name"},
        {"srvx:_a._tcp.b", nullptr, "unknown address"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        zor::address a;
        std::string err;
        const int rc = zor::parse_address(r.text, a, &err);
        if (r.back) {
            ASSERT_EQ(rc, 0) << err;
            EXPECT_EQ(a.text(), r.back);
        } else {
            EXPECT_EQ(rc, zor::ERR_BAD_PARAM);
            EXPECT_NE(err.find(r.why), std::string::npos) << err;
        }
    }
    zor::address a;
    ASSERT_EQ(zor::parse_address("tcp:[::1]:9", a), 0);
    EXPECT_EQ(a.ip, "::1");
    EXPECT_FALSE(a.named());
    ASSERT_EQ(zor::parse_address("tcp:localhost:9", a), 0);
    EXPECT_TRUE(a.named());
    ASSERT_EQ(zor::parse_address("srv+tls:_zor._tcp.x", a), 0);
    EXPECT_EQ(a.name, "_zor._tcp.x");
    EXPECT_TRUE(a.secure());
}

/* The attempts' schedule and the order of SRV records */

TEST(names_attempts, a_new_attempt_every_interval_and_at_once_after_a_failure) {
    // Five addresses on a clock of the test's own, milliseconds from 1000.
    zor::attempt_schedule s(5, 1000, 250);
    ASSERT_TRUE(s.due(1000));
    EXPECT_EQ(s.start(1000), 0u);
    // The first still connecting: the second waits its 250 ms.
    EXPECT_FALSE(s.due(1249));
    EXPECT_EQ(s.next_at(), 1250);
    ASSERT_TRUE(s.due(1250));
    EXPECT_EQ(s.start(1250), 1u);
    EXPECT_EQ(s.next_at(), 1500);
    // One fails at 1300: the third starts then, not at 1500.
    s.failed(1300);
    ASSERT_TRUE(s.due(1300));
    EXPECT_EQ(s.start(1300), 2u);
    EXPECT_EQ(s.next_at(), 1550);
    // A failure reported late (after the next was due) does not push it back.
    s.failed(1600);
    EXPECT_EQ(s.next_at(), 1550);
    EXPECT_EQ(s.start(1600), 3u);
    EXPECT_EQ(s.start(1850), 4u);
    EXPECT_TRUE(s.all_started());
    EXPECT_FALSE(s.due(99999));
    EXPECT_EQ(s.next_at(), -1);
}

TEST(names_attempts, dial_goes_past_a_refused_address_and_keeps_the_one_that_answers) {
    const uint16_t refused = closed_port(AF_INET6);
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    zor::endpoint live;
    zor::numeric_endpoint("127.0.0.1", 0, live);
    socklen_t len = live.len;
    ASSERT_EQ(bind(lfd, reinterpret_cast<const sockaddr*>(&live.sa), live.len), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&live.sa), &len), 0);
    zor::endpoint dead;
    ASSERT_TRUE(zor::numeric_endpoint("::1", refused, dead));

    std::string why;
    int e = 0;
    const int fd = zor::dial({dead, live}, zor::net_now_ms() + zor::test::scaled_ms(5000), why, e);
    ASSERT_GE(fd, 0) << why;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen), 0);
    EXPECT_EQ(peer.ss_family, AF_INET);
    ::close(fd);

    // Every address refused: the failure names each.
    zor::endpoint dead4;
    ASSERT_TRUE(zor::numeric_endpoint("127.0.0.1", closed_port(AF_INET), dead4));
    EXPECT_EQ(zor::dial({dead, dead4}, zor::net_now_ms() + zor::test::scaled_ms(5000), why, e),
              zor::ERR_FAILED);
    EXPECT_EQ(e, ECONNREFUSED);
    EXPECT_NE(why.find("[::1]:" + std::to_string(refused) + ": Connection refused"),
              std::string::npos)
        << why;
    EXPECT_NE(why.find("127.0.0.1:"), std::string::npos) << why;
    EXPECT_EQ(zor::dial({}, zor::net_now_ms() + 1000, why, e), zor::ERR_BAD_PARAM);
    ::close(lfd);
}

TEST(names_attempts, the_next_address_starts_while_one_never_answers) {
    blackhole silent("127.0.0.1");
    ASSERT_TRUE(silent.ok());
    int lfd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    zor::endpoint live;
    zor::numeric_endpoint("::1", 0, live);
    socklen_t len = live.len;
    ASSERT_EQ(bind(lfd, reinterpret_cast<const sockaddr*>(&live.sa), live.len), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&live.sa), &len), 0);
    // One attempt after the other would wait on the silent address until the deadline and
    // fail; staggered, the second starts while the first still waits, and wins.
    std::string why;
    int e = 0;
    const int fd =
        zor::dial({silent.where(), live}, zor::net_now_ms() + zor::test::scaled_ms(20000), why, e);
    ASSERT_GE(fd, 0) << why;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen), 0);
    EXPECT_EQ(peer.ss_family, AF_INET6);
    ::close(fd);
    // Only silent addresses: ERR_TIMEOUT at the deadline.
    EXPECT_EQ(zor::dial({silent.where()}, zor::net_now_ms() + 300, why, e), zor::ERR_TIMEOUT);
    EXPECT_EQ(e, ETIMEDOUT);
    ::close(lfd);
}

TEST(names_srv, records_go_by_priority_then_by_weight_with_a_seed_repeating_the_order) {
    const std::vector<zor::srv_target> records = {
        {20, 0, 1, "c"}, {10, 10, 2, "a-light"}, {10, 90, 3, "a-heavy"}, {30, 5, 4, "d"}};
    std::map<std::string, int> first;
    for (uint64_t seed = 1; seed <= 400; ++seed) {
        std::vector<zor::srv_target> v = records;
        zor::order_srv(v, seed);
        ASSERT_EQ(v.size(), 4u);
        EXPECT_EQ(v[0].priority, 10);
        EXPECT_EQ(v[1].priority, 10);
        EXPECT_EQ(v[2].host, "c");
        EXPECT_EQ(v[3].host, "d");
        ++first[v[0].host];
        std::vector<zor::srv_target> again = records;
        zor::order_srv(again, seed);
        EXPECT_EQ(again[0].host, v[0].host);
    }
    // Weight 90 against 10: the heavy one goes first about nine times in ten.
    EXPECT_GT(first["a-heavy"], 300);
    EXPECT_GT(first["a-light"], 10);
}

/* Lookups against the tests' DNS server */

TEST(names_lookup, names_yield_ipv6_and_ipv4_in_turn_and_failures_say_why) {
    dns_server dns;
    ASSERT_TRUE(dns.ok());
    dns.set_host("both.zor.test", {"127.0.0.1", "::1", "127.0.0.2"});
    std::vector<zor::endpoint> found;
    std::string err;
    const int64_t deadline = zor::net_now_ms() + zor::test::scaled_ms(5000);
    ASSERT_EQ(zor::resolve_host("both.zor.test", 7000, deadline, at(dns), found, err), 0) << err;
    std::vector<std::string> texts;
    for (const zor::endpoint& e : found) texts.push_back(e.text());
    EXPECT_EQ(texts, (std::vector<std::string>{"[::1]:7000", "127.0.0.1:7000", "127.0.0.2:7000"}));

    // The hosts file comes first: localhost without the DNS server knowing it.
    ASSERT_EQ(zor::resolve_host("localhost", 1, deadline, at(dns), found, err), 0) << err;
    EXPECT_EQ(found.at(0).ip().rfind("127.", 0) == 0 || found.at(0).ip() == "::1", true);

    // A numeric host asks nobody.
    const unsigned before = dns.answered();
    ASSERT_EQ(zor::resolve_host("::1", 5, deadline, at(dns), found, err), 0);
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(dns.answered(), before);

    EXPECT_EQ(zor::resolve_host("missing.zor.test", 1, deadline, at(dns), found, err),
              zor::ERR_FAILED);
    EXPECT_NE(err.find("no such name: missing.zor.test"), std::string::npos) << err;
    zor::resolver_settings bad;
    bad.dns_server = "dns.example:53";
    EXPECT_EQ(zor::resolve_host("x.zor.test", 1, deadline, bad, found, err), zor::ERR_BAD_PARAM);
    EXPECT_NE(err.find("not a DNS server address"), std::string::npos) << err;

    // A server that never answers: the lookup ends at its deadline with ERR_TIMEOUT.
    dns.set_silent(true);
    EXPECT_EQ(zor::resolve_host("both.zor.test", 1, zor::net_now_ms() + 300, at(dns), found, err),
              zor::ERR_TIMEOUT);
    EXPECT_NE(err.find("within the time limit"), std::string::npos) << err;
}

/* The client and the server */

TEST(names_client, connects_by_name_to_ipv6_and_ipv4_and_past_a_dead_address) {
    dns_server dns;
    ASSERT_TRUE(dns.ok());
    // A server on IPv6 loopback only, another on IPv4 loopback only.
    served six, four;
    zor::address a6;
    ASSERT_EQ(zor::parse_address("tcp:[::1]:0", a6), 0);
    ASSERT_EQ(six.srv->listen(a6), 0);
    ASSERT_EQ(four.srv->listen(inet_any_port()), 0);
    ASSERT_EQ(six.srv->start(), 0);
    ASSERT_EQ(four.srv->start(), 0);
    const uint16_t p6 = port_of(six.srv->listening().at(0));
    const uint16_t p4 = port_of(four.srv->listening().at(0));
    EXPECT_EQ(six.srv->listening().at(0), "tcp:[::1]:" + std::to_string(p6));

    struct row {
        const char* what;
        std::vector<std::string> ips;
        uint16_t port;
        int slot;
    };
    // "dead": the name's first address (IPv6 goes first) refuses: the attempt after it
    // connects at once, without waiting for the stagger.
    const row rows[] = {
        {"IPv6 only", {"::1"}, p6, six.slot},
        {"IPv4 only", {"127.0.0.1"}, p4, four.slot},
        {"IPv6 refused, IPv4 answers", {"::1", "127.0.0.1"}, p4, four.slot},
        {"IPv4 refused, IPv6 answers", {"127.0.0.1", "::1"}, p6, six.slot},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        dns.set_host("host.zor.test", r.ips);
        zor::client c;
        c.set_resolver(at(dns));
        std::string err;
        ASSERT_EQ(c.connect("tcp:host.zor.test:" + std::to_string(r.port),
                            zor::test::scaled_ms(5000), &err),
                  0)
            << err;
        EXPECT_EQ(echo(c, r.slot, "hi"), "hi");
    }
    // Through $ZOR_DNS_SERVER, the C API too.
    dns.set_host("host.zor.test", {"::1"});
    setenv("ZOR_DNS_SERVER", dns.address().c_str(), 1);
    zor_client* cc = zor_client_connect(("tcp:host.zor.test:" + std::to_string(p6)).c_str(),
                                        zor::test::scaled_ms(5000));
    unsetenv("ZOR_DNS_SERVER");
    ASSERT_NE(cc, nullptr) << zor_client_last_error();
    char out[64];
    EXPECT_EQ(zor_client_call(cc, "peer.echo", "c", out, sizeof out, zor::test::scaled_ms(5000)), 0)
        << zor_client_last_error();
    EXPECT_STREQ(out, "c");
    zor_client_close(cc);

    // A name unknown, a name whose addresses all refuse: the failures say so.
    zor::client c;
    c.set_resolver(at(dns));
    std::string err;
    EXPECT_EQ(c.connect("tcp:nowhere.zor.test:1", zor::test::scaled_ms(5000), &err),
              zor::ERR_FAILED);
    EXPECT_NE(err.find("cannot connect to tcp:nowhere.zor.test:1: no such name"), std::string::npos)
        << err;
    EXPECT_EQ(errno, EHOSTUNREACH);
    dns.set_host("host.zor.test", {"::1", "127.0.0.1"});
    const uint16_t none = closed_port(AF_INET);
    EXPECT_EQ(
        c.connect("tcp:host.zor.test:" + std::to_string(none), zor::test::scaled_ms(5000), &err),
        zor::ERR_FAILED);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_NE(err.find("Connection refused"), std::string::npos) << err;
    // A name whose first address (IPv6) never answers: the client is served through the
    // second one, well within its time limit. Both on one port that nothing else can take.
    same_port pair;
    ASSERT_TRUE(pair.ok());
    served live;
    ASSERT_EQ(live.srv->adopt(pair.take_ipv4_listener(), &err), 0) << err;
    ASSERT_EQ(live.srv->start(), 0);
    dns.set_host("host.zor.test", {"::1", "127.0.0.1"});
    zor::client k;
    k.set_resolver(at(dns));
    ASSERT_EQ(k.connect("tcp:host.zor.test:" + std::to_string(pair.port()),
                        zor::test::scaled_ms(20000), &err),
              0)
        << err;
    EXPECT_EQ(echo(k, live.slot, "past the silent one"), "past the silent one");
    // A DNS server that does not answer costs the connect's own time limit, no more.
    dns.set_silent(true);
    EXPECT_EQ(c.connect("tcp:host.zor.test:1", 300, &err), zor::ERR_TIMEOUT);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(names_server, a_name_listens_on_each_of_its_addresses_and_ipv6_any_is_ipv6_only) {
    dns_server dns;
    ASSERT_TRUE(dns.ok());
    dns.set_host("both.zor.test", {"127.0.0.1", "::1"});
    setenv("ZOR_DNS_SERVER", dns.address().c_str(), 1);
    zor::server_settings s;
    s.loops = 2;
    served h(s);
    zor::address a;
    ASSERT_EQ(zor::parse_address("tcp:both.zor.test:0", a), 0);
    std::string err;
    const int r = h.srv->listen(a, &err);
    unsetenv("ZOR_DNS_SERVER");
    ASSERT_EQ(r, 0) << err;
    const std::vector<std::string> where = h.srv->listening();
    ASSERT_EQ(where.size(), 2u);
    const uint16_t port = port_of(where[0]);
    EXPECT_EQ(where[0], "tcp:[::1]:" + std::to_string(port));
    EXPECT_EQ(where[1], "tcp:127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(h.srv->start(), 0);
    for (const char* host : {"[::1]", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        zor::client c;
        ASSERT_EQ(c.connect(std::string("tcp:") + host + ":" + std::to_string(port),
                            zor::test::scaled_ms(5000), &err),
                  0)
            << err;
        EXPECT_EQ(echo(c, h.slot, host), host);
    }

    // [::] takes IPv6 alone: 0.0.0.0 on the same port is free for a listener of its own.
    served any;
    zor::address six, four;
    ASSERT_EQ(zor::parse_address("tcp:[::]:0", six), 0);
    ASSERT_EQ(any.srv->listen(six, &err), 0) << err;
    ASSERT_EQ(
        zor::parse_address("tcp:0.0.0.0:" + std::to_string(port_of(any.srv->listening()[0])), four),
        0);
    EXPECT_EQ(any.srv->listen(four, &err), 0) << err;
    EXPECT_EQ(any.srv->listening().size(), 2u);

    // A name that does not resolve leaves nothing listening; srv: is no place to listen.
    served none;
    ASSERT_EQ(zor::parse_address("tcp:nowhere.invalid:0", a), 0);
    setenv("ZOR_DNS_SERVER", dns.address().c_str(), 1);
    EXPECT_EQ(none.srv->listen(a, &err), zor::ERR_FAILED);
    unsetenv("ZOR_DNS_SERVER");
    EXPECT_NE(err.find("cannot listen on tcp:nowhere.invalid:0: no such name"), std::string::npos)
        << err;
    ASSERT_EQ(zor::parse_address("srv:_zor._tcp.zor.test", a), 0);
    EXPECT_EQ(none.srv->listen(a, &err), zor::ERR_BAD_PARAM);
    EXPECT_TRUE(none.srv->listening().empty());
}

TEST(names_srv, finds_the_host_fails_over_to_the_next_and_follows_a_moved_record) {
    dns_server dns;
    ASSERT_TRUE(dns.ok());
    served one, two;
    zor::address a6;
    ASSERT_EQ(zor::parse_address("tcp:[::1]:0", a6), 0);
    ASSERT_EQ(one.srv->listen(inet_any_port()), 0);
    ASSERT_EQ(two.srv->listen(a6), 0);
    ASSERT_EQ(one.srv->start(), 0);
    ASSERT_EQ(two.srv->start(), 0);
    const uint16_t p1 = port_of(one.srv->listening().at(0));
    const uint16_t p2 = port_of(two.srv->listening().at(0));
    dns.set_host("one.zor.test", {"127.0.0.1"});
    dns.set_host("two.zor.test", {"::1"});
    const std::string name = "srv:_zor._tcp.zor.test";

    auto connect = [&](zor::client& c, std::string& err) {
        zor::resolver_settings rs = at(dns);
        rs.srv_seed = 7;
        c.set_resolver(rs);
        return c.connect(name, zor::test::scaled_ms(5000), &err);
    };
    // Priority 10 on one, 20 on two: one is found.
    dns.set_srv("_zor._tcp.zor.test", {{10, 1, p1, "one.zor.test"}, {20, 1, p2, "two.zor.test"}});
    zor::client c;
    std::string err;
    ASSERT_EQ(connect(c, err), 0) << err;
    EXPECT_EQ(echo(c, one.slot, "first"), "first");
    EXPECT_EQ(c.peer(), name + " (tcp:one.zor.test:" + std::to_string(p1) + ")");

    // one goes down: the next record's host answers.
    one.srv.reset();
    ASSERT_EQ(connect(c, err), 0) << err;
    EXPECT_EQ(echo(c, two.slot, "second"), "second");
    EXPECT_EQ(c.peer(), name + " (tcp:two.zor.test:" + std::to_string(p2) + ")");

    // The service moves: the record names a new host, which the next connect finds.
    served three;
    ASSERT_EQ(three.srv->listen(inet_any_port()), 0);
    ASSERT_EQ(three.srv->start(), 0);
    const uint16_t p3 = port_of(three.srv->listening().at(0));
    dns.set_host("three.zor.test", {"127.0.0.1"});
    dns.set_srv("_zor._tcp.zor.test", {{10, 1, p3, "three.zor.test"}});
    ASSERT_EQ(connect(c, err), 0) << err;
    EXPECT_EQ(echo(c, three.slot, "moved"), "moved");

    // Every target down: each one's reason; no records: said so.
    dns.set_srv("_zor._tcp.zor.test",
                {{10, 1, closed_port(AF_INET), "three.zor.test"}, {20, 1, p1, "one.zor.test"}});
    EXPECT_EQ(connect(c, err), zor::ERR_FAILED);
    EXPECT_NE(err.find("tcp:three.zor.test:"), std::string::npos) << err;
    EXPECT_NE(err.find("; tcp:one.zor.test:" + std::to_string(p1) + ": Connection refused"),
              std::string::npos)
        << err;
    dns.set_srv("_zor._tcp.zor.test", {});
    EXPECT_EQ(connect(c, err), zor::ERR_FAILED);
    EXPECT_NE(err.find("no such name: SRV _zor._tcp.zor.test"), std::string::npos) << err;
}

/* TLS: the name given is the name checked */

TEST(names_tls, the_certificate_is_checked_against_the_name_or_the_ip_given) {
    temp_dir dir;
    test_certs certs(dir.path());
    ASSERT_TRUE(certs.ok()) << certs.log();
    dns_server dns;
    ASSERT_TRUE(dns.ok());
    // "other" names DNS:elsewhere.test and IP:127.0.0.2; it is served on 127.0.0.1.
    zor::server_settings s;
    s.tls.cert_file = certs.pem("other");
    s.tls.key_file = certs.key("other");
    s.tls.handshake_timeout_ms = 10000;
    served h(s);
    zor::address a = inet_any_port(zor::address::tls);
    ASSERT_EQ(h.srv->listen(a), 0);
    ASSERT_EQ(h.srv->start(), 0);
    const std::string port = std::to_string(port_of(h.srv->listening().at(0)));
    dns.set_host("elsewhere.test", {"127.0.0.1"});
    dns.set_host("wrong.zor.test", {"127.0.0.1"});
    dns.set_host("elsewhere-srv.zor.test", {"127.0.0.1"});
    dns.set_srv("_zor._tcp.good.test",
                {{1, 1, static_cast<uint16_t>(std::stoi(port)), "elsewhere.test"}});
    dns.set_srv("_zor._tcp.bad.test",
                {{1, 1, static_cast<uint16_t>(std::stoi(port)), "wrong.zor.test"}});
    struct row {
        std::string address;
        bool ok;
        const char* why;
    };
    const row rows[] = {
        // The name matches although the IP connected to is not in the certificate.
        {"tls:elsewhere.test:" + port, true, ""},
        {"srv+tls:_zor._tcp.good.test", true, ""},
        {"tls:wrong.zor.test:" + port, false, "hostname mismatch"},
        // The SRV target's name is checked, not the SRV name nor the IP.
        {"srv+tls:_zor._tcp.bad.test", false, "hostname mismatch"},
        {"tls:127.0.0.1:" + port, false, "IP address mismatch"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.address);
        zor::client c;
        c.set_resolver(at(dns));
        c.set_tls({certs.pem("ca"), "", ""});
        std::string err;
        const int rc = c.connect(r.address, zor::test::scaled_ms(10000), &err);
        if (r.ok) {
            ASSERT_EQ(rc, 0) << err;
            EXPECT_EQ(echo(c, h.slot, "tls"), "tls");
        } else {
            EXPECT_EQ(rc, zor::ERR_FAILED);
            EXPECT_NE(err.find(r.why), std::string::npos) << err;
        }
    }
    // An IPv6 address is checked against the IP names as well: [::1] is not among them.
    served six(s);
    zor::address a6;
    ASSERT_EQ(zor::parse_address("tls:[::1]:0", a6), 0);
    ASSERT_EQ(six.srv->listen(a6), 0);
    ASSERT_EQ(six.srv->start(), 0);
    zor::client c;
    c.set_tls({certs.pem("ca"), "", ""});
    std::string err;
    EXPECT_EQ(c.connect(six.srv->listening().at(0), zor::test::scaled_ms(10000), &err),
              zor::ERR_FAILED);
    EXPECT_NE(err.find("IP address mismatch"), std::string::npos) << err;
}

}  // namespace

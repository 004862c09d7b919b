// The monitor and its peers' addresses: the filter's peer read and matched on its own; the
// reader against a fake host that writes records of each header version; and a real server
// whose peers come over IPv4 and IPv6 loopback, watched with peer filters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zor/client.h>
#include <zor/monitor.h>
#include <zor/server.h>
#include <zor/zor.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "client/fake_peer.h"
#include "harness/host_harness.h"
#include "server/monitor_filter.h"
#include "support/recording_channel.h"
#include "support/timing.h"

namespace {

using namespace zor_host_test;

// The 16 address bytes of ip ("::1", "127.0.0.1"), IPv4 in the first 4.
std::string bytes_of(const char* ip) {
    uint8_t b[16] = {};
    const bool v6 = std::strchr(ip, ':') != nullptr;
    EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, ip, b), 1) << ip;
    return std::string(reinterpret_cast<const char*>(b), 16);
}

TEST(monitor_peer_filter, reads_each_form_of_an_address) {
    struct row {
        const char* text;
        uint8_t family, transport;
        const char* ip;
        uint16_t port;
    };
    const row rows[] = {
        {"tcp:[::1]:5000", 6, zor::monitor_tcp, "::1", 5000},
        {"tls:[::1]:65535", 6, zor::monitor_tls, "::1", 65535},
        {"[fe80::1:2]:1", 6, 0, "fe80::1:2", 1},
        {"[::1]", 6, 0, "::1", 0},
        {"::1", 6, 0, "::1", 0},
        {"tcp:::ffff:127.0.0.1", 6, zor::monitor_tcp, "::ffff:127.0.0.1", 0},
        {"tcp:127.0.0.1:80", 4, zor::monitor_tcp, "127.0.0.1", 80},
        {"10.1.2.3", 4, 0, "10.1.2.3", 0},
        {"tls:10.1.2.3:443", 4, zor::monitor_tls, "10.1.2.3", 443},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        zor::peer_match p;
        std::string why;
        ASSERT_RESULT(zor::read_peer(r.text, p, why), 0) << why;
        EXPECT_EQ(p.family, r.family);
        EXPECT_EQ(p.transport, r.transport);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.addr), 16), bytes_of(r.ip));
        EXPECT_EQ(p.port, r.port);
        // The same through the whole filter text, quoted as a caller writes it.
        zor::monitor_filter f;
        f.peer = r.text;
        zor::filter_terms t;
        ASSERT_RESULT(zor::read_filter(f.text().c_str(), t, why), 0) << f.text() << ": " << why;
        EXPECT_EQ(t.peer.family, r.family);
        EXPECT_EQ(t.peer.port, r.port);
    }
}

// Each of these would otherwise match another peer than the one meant, or nothing.
TEST(monitor_peer_filter, refuses_what_is_not_one_ip_peer) {
    const std::string texts[] = {
        "localhost",          // a name: the filter looks nothing up
        "tcp:localhost:80",   //
        "udp:127.0.0.1",      // no such transport
        "unix:/tmp/s",        //
        "127.0.0.1:",         // a port that is not there
        "127.0.0.1:0",        // port 0 is no peer's
        "127.0.0.1:65536",    //
        "127.0.0.1:80x",      //
        "127.0.0.1:+80",      //
        "127.0.0.1:-1",       //
        "127.0.0.1:000080",   // more digits than any port has
        "127.1",              // inet_aton's short forms are not addresses here
        "256.0.0.1",          //
        "[127.0.0.1]:80",     // brackets are for IPv6
        "[::1",               //
        "[::1]80",            //
        "[::1]:",             //
        "[::1]:0",            //
        "::1:80:",            //
        "[]:80",              //
        "tcp:",               //
        "tcp:tcp:[::1]",      //
        " 127.0.0.1",         //
        "[::1%lo]:80",        // a scope is not matched, so it is not taken
        "1:2:3:4:5:6:7:8:9",  //
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        zor::peer_match p;
        p.port = 7;
        std::string why;
        EXPECT_RESULT(zor::read_peer(text, p, why), zor::ERR_BAD_PARAM);
        EXPECT_NE(why.find("peer is"), std::string::npos) << why;
        EXPECT_EQ(p.port, 7) << "a refused peer changed its output";
        zor::monitor_filter f;
        f.peer = text;
        zor::filter_terms t;
        EXPECT_RESULT(zor::read_filter(f.text().c_str(), t, why), zor::ERR_BAD_PARAM);
    }
    // Too long for any address, and a second peer key.
    zor::filter_terms t;
    std::string why;
    const std::string long_one = "peer=\"tcp:[" + std::string(80, '1') + "]\";";
    EXPECT_RESULT(zor::read_filter(long_one.c_str(), t, why), zor::ERR_BAD_PARAM);
    EXPECT_RESULT(zor::read_filter("peer=\"::1\",peer=\"::2\";", t, why), zor::ERR_BAD_PARAM);
    EXPECT_RESULT(zor::read_filter("peer=;", t, why), zor::ERR_BAD_PARAM);
}

// A record template as the server fills it for a peer.
zor::monitor_record_hdr template_of(uint8_t transport, const char* ip, uint16_t port) {
    zor::monitor_record_hdr h{};
    h.transport = transport;
    if (ip) {
        h.family = std::strchr(ip, ':') ? 6 : 4;
        const std::string b = bytes_of(ip);
        std::memcpy(h.peer_addr, b.data(), 16);
    }
    h.peer_port = port;
    return h;
}

TEST(monitor_peer_filter, matches_the_peer_named_and_no_other) {
    struct row {
        const char* filter;
        uint8_t transport;
        const char* ip;  // null: a local peer
        uint16_t port;
        bool seen;
    };
    const row rows[] = {
        {"tcp:[::1]:5000", zor::monitor_tcp, "::1", 5000, true},
        {"tcp:[::1]:5000", zor::monitor_tcp, "::1", 5001, false},
        {"tcp:[::1]:5000", zor::monitor_tls, "::1", 5000, false},
        {"tcp:[::1]:5000", zor::monitor_tcp, "::2", 5000, false},
        {"tcp:[::1]:5000", zor::monitor_tcp, "127.0.0.1", 5000, false},
        {"[::1]", zor::monitor_tls, "::1", 9, true},
        {"::1", zor::monitor_tcp, "::1", 1, true},
        {"::1", zor::monitor_local, nullptr, 0, false},
        {"127.0.0.1", zor::monitor_tcp, "127.0.0.1", 4000, true},
        {"127.0.0.1", zor::monitor_tcp, "127.0.0.2", 4000, false},
        {"127.0.0.1", zor::monitor_tcp, "::1", 4000, false},
        // IPv4 on a dual-stack listener is the IPv4 peer, both ways of naming it.
        {"127.0.0.1", zor::monitor_tcp, "::ffff:127.0.0.1", 4000, true},
        {"tcp:127.0.0.1:4000", zor::monitor_tcp, "::ffff:127.0.0.1", 4000, true},
        {"127.0.0.2", zor::monitor_tcp, "::ffff:127.0.0.1", 4000, false},
        {"::ffff:127.0.0.1", zor::monitor_tcp, "::ffff:127.0.0.1", 4000, true},
        // The 4 bytes of an IPv4 address are not an IPv6 address that begins with them.
        {"127.0.0.1", zor::monitor_tcp, "7f00:1::", 4000, false},
        {"7f00:1::", zor::monitor_tcp, "127.0.0.1", 4000, false},
        {"tls:10.0.0.1", zor::monitor_tls, "10.0.0.1", 1, true},
        {"tls:10.0.0.1", zor::monitor_tcp, "10.0.0.1", 1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.filter) + " against " + (r.ip ? r.ip : "local") + " port " +
                     std::to_string(r.port));
        zor::peer_match p;
        std::string why;
        ASSERT_RESULT(zor::read_peer(r.filter, p, why), 0) << why;
        EXPECT_EQ(p.matches(template_of(r.transport, r.ip, r.port)), r.seen);
    }
}

/* The reader against a fake host */

// A record of the given header version and size: the fields through peer_port as every
// version has them, then the version 2 fields when there is room, then zeros.
std::string record_bytes(uint16_t version, uint16_t hdr_size, const char* ip, uint16_t port,
                         const std::string& text) {
    zor::monitor_record_hdr h{};
    h.magic = zor::monitor_magic;
    h.version = version;
    h.hdr_size = hdr_size;
    h.kind = zor::monitor_message;
    h.dir = zor::monitor_in;
    h.conn = 5;
    h.uid = 0xFFFFFFFFu;
    h.peer_port = port;
    if (ip && std::strchr(ip, ':') == nullptr) inet_pton(AF_INET, ip, &h.peer_ip);
    if (version >= 2) {
        const zor::monitor_record_hdr t =
            template_of(ip ? uint8_t(zor::monitor_tcp) : uint8_t(zor::monitor_local), ip, port);
        h.transport = t.transport;
        h.family = t.family;
        std::memcpy(h.peer_addr, t.peer_addr, 16);
    }
    std::string msg;
    zor::msg_hdr m{};
    m.magic = MSG_MAGIC;
    m.serial = 1;
    m.ifid = 2;
    m.method = 1;
    m.flag = zor::FLAG_COMMAND;
    m.size = static_cast<uint16_t>(text.size() + 1);
    msg.assign(reinterpret_cast<const char*>(&m), sizeof m);
    msg += text;
    msg.push_back('\0');
    h.length = static_cast<uint32_t>(msg.size());
    std::string out(reinterpret_cast<const char*>(&h),
                    std::min<size_t>(hdr_size, zor::monitor_hdr_size));
    out.append(hdr_size > zor::monitor_hdr_size ? hdr_size - zor::monitor_hdr_size : 0, '\x5a');
    return out + msg;
}

// A host of each age answers the subscription as it does, then writes its records; the
// reader hands out every record in the terms of the newest version.
TEST(monitor_reader_versions, reads_records_of_every_version_a_host_writes) {
    struct row {
        const char* name;
        const char* answer;
        uint16_t version, hdr_size;
        const char* ip;
        const char* ip_written;  // what a record of that version can carry
        const char* peer_text;
    };
    const row rows[] = {
        {"a host before IPv6, IPv4 peer", "version=1,buffer=4096,conn=1,listeners=0;", 1, 48,
         "127.0.0.1", "127.0.0.1", "tcp:127.0.0.1:4000"},
        {"a host before IPv6, local peer", "version=1,buffer=4096,conn=1,listeners=0;", 1, 48,
         nullptr, nullptr, ""},
        {"today's host, IPv6 peer", "version=1,records=2,buffer=4096,conn=1,listeners=0;", 2, 64,
         "::1", "::1", "tcp:[::1]:4000"},
        {"today's host, IPv4 peer", "version=1,records=2,buffer=4096,conn=1,listeners=0;", 2, 64,
         "127.0.0.1", "127.0.0.1", "tcp:127.0.0.1:4000"},
        {"a later host with a longer header", "version=1,records=3,buffer=4096,conn=1;", 3, 80,
         "::1", "::1", "tcp:[::1]:4000"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string records = record_bytes(r.version, r.hdr_size, r.ip, 4000, "first") +
                                    record_bytes(r.version, r.hdr_size, r.ip, 4000, "second");
        client_test::fake_peer host([&](client_test::peer_io& io) {
            client_test::message sub;
            if (!io.read(sub) || sub.hdr.ifid != zor::server_ifid) return;
            // Cut inside the second header: the reader waits for the rest.
            if (!io.answer(sub, r.answer) || !io.send(records.substr(0, records.size() - 60)) ||
                !io.send(records.substr(records.size() - 60)))
                return;
            io.quiet_for(5000);  // until the reader closes
        });
        ASSERT_TRUE(host.ok());
        zor::address a;
        ASSERT_EQ(zor::parse_address(host.address(), a), 0);
        zor::monitor_reader mon;
        std::string err;
        ASSERT_EQ(mon.subscribe(a, {}, 5000, &err), 0) << err;
        for (const char* text : {"first", "second"}) {
            zor::monitor_record rec;
            ASSERT_EQ(mon.next(rec, 5000, &err), 1) << err;
            EXPECT_EQ(rec.text, text);
            EXPECT_EQ(rec.hdr.version, r.version);
            EXPECT_EQ(rec.hdr.conn, 5u);
            EXPECT_EQ(rec.hdr.peer_port, 4000);
            EXPECT_EQ(rec.hdr.family, r.ip_written ? (std::strchr(r.ip, ':') ? 6 : 4) : 0);
            EXPECT_EQ(rec.hdr.transport, r.ip_written ? zor::monitor_tcp : zor::monitor_local);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.hdr.peer_addr), 16),
                      r.ip_written ? bytes_of(r.ip_written) : std::string(16, '\0'));
            EXPECT_EQ(zor::monitor_peer_text(rec.hdr), r.peer_text);
        }
        mon.close();
    }
}

// A header shorter than any version's, or a version 0, is not a record.
TEST(monitor_reader_versions, refuses_headers_no_version_has) {
    struct row {
        const char* name;
        uint16_t version, hdr_size;
    };
    const row rows[] = {{"version 0", 0, 64}, {"shorter than version 1", 2, 40}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string bad = record_bytes(2, 64, "::1", 1, "x");
        std::memcpy(&bad[4], &r.version, 2);
        std::memcpy(&bad[6], &r.hdr_size, 2);
        client_test::fake_peer host([&](client_test::peer_io& io) {
            client_test::message sub;
            if (!io.read(sub)) return;
            if (!io.answer(sub, "version=1,records=2,buffer=4096,conn=1,listeners=0;") ||
                !io.send(bad))
                return;
            io.quiet_for(5000);
        });
        ASSERT_TRUE(host.ok());
        zor::address a;
        ASSERT_EQ(zor::parse_address(host.address(), a), 0);
        zor::monitor_reader mon;
        std::string err;
        ASSERT_EQ(mon.subscribe(a, {}, 5000, &err), 0) << err;
        zor::monitor_record rec;
        EXPECT_EQ(mon.next(rec, 5000, &err), zor::ERR_BAD_HEADER);
        EXPECT_NE(err.find("not a monitor record"), std::string::npos) << err;
        mon.close();
    }
}

/* A real server with IPv4 and IPv6 peers */

// A listening socket on ip ("127.0.0.1" or "::1", IPv6 only); -1 when there is none.
int listen_on(const char* ip, uint16_t& port) {
    const bool v6 = std::strchr(ip, ':') != nullptr;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        int only = 1;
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

uint16_t local_port(const client& c) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

// The meta interface of a server with a local socket and one listener each on 127.0.0.1
// and ::1.
struct dual_served {
    dual_served() {
        zor::server_settings s;
        s.loops = 1;
        srv = std::make_unique<zor::server>(core, std::move(s));
        local.kind = zor::address::unix_socket;
        local.path = dir.path() + "/s.sock";
        EXPECT_EQ(srv->listen(local), 0);
        const int v4 = listen_on("127.0.0.1", v4_port);
        const int v6 = listen_on("::1", v6_port);
        std::string err;
        EXPECT_EQ(v4 >= 0 ? srv->adopt(v4, &err) : -1, 0) << err;
        EXPECT_EQ(v6 >= 0 ? srv->adopt(v6, &err) : -1, 0) << "no IPv6 loopback? " << err;
        EXPECT_EQ(srv->start(), 0);
    }
    ~dual_served() { srv.reset(); }
    temp_dir dir;
    zor::zorcore core;
    std::unique_ptr<zor::server> srv;
    zor::address local;
    uint16_t v4_port = 0, v6_port = 0;
};

// A call to meta.iname with text, answered.
void call_named(client& c, uint32_t serial, const std::string& text) {
    reply r;
    ASSERT_TRUE(c.send(command(1, 2, serial, text.c_str())));
    ASSERT_TRUE(c.receive(r)) << "no reply to " << text;
}

// Each filter sees exactly the commands of the peers it names, with their addresses, and
// the records of an IPv6 peer carry its whole address.
TEST(monitor_peer_server, a_peer_filter_sees_exactly_that_peers_messages) {
    dual_served h;
    ASSERT_NE(h.v6_port, 0);
    client v4 = client::tcp(h.v4_port), v6 = client::tcp6(h.v6_port);
    ASSERT_TRUE(v4.ok());
    ASSERT_TRUE(v6.ok());
    const std::string p4 = "tcp:127.0.0.1:" + std::to_string(local_port(v4));
    const std::string p6 = "tcp:[::1]:" + std::to_string(local_port(v6));
    struct row {
        std::string filter;
        bool sees4, sees6;
    };
    const row rows[] = {
        {"", true, true},
        {p6, false, true},
        {"[::1]:" + std::to_string(local_port(v6)), false, true},
        {"::1", false, true},
        {p4, true, false},
        {"127.0.0.1", true, false},
    };
    uint32_t serial = 100;
    for (const row& r : rows) {
        SCOPED_TRACE("peer " + r.filter);
        zor::monitor_filter f;
        f.peer = r.filter;
        f.dir = zor::monitor_in;
        zor::monitor_reader mon;
        std::string err;
        ASSERT_EQ(mon.subscribe(h.local, f, 5000, &err), 0) << err;
        // Every peer calls, the local one too, then the IP peers call their end markers.
        client local = client::local(h.local.path);
        ASSERT_TRUE(local.ok());
        call_named(v4, ++serial, "ifid=4;");
        call_named(v6, ++serial, "ifid=6;");
        call_named(local, ++serial, "ifid=0;");
        call_named(v4, ++serial, "ifid=40;");
        call_named(v6, ++serial, "ifid=60;");
        std::multiset<std::pair<std::string, std::string>> seen, want;
        if (r.sees4) want.insert({{p4, "ifid=4;"}, {p4, "ifid=40;"}});
        if (r.sees6) want.insert({{p6, "ifid=6;"}, {p6, "ifid=60;"}});
        if (r.filter.empty()) want.insert({"", "ifid=0;"});
        // One loop serves every peer in the order of the calls: when the last marker due
        // is in, so is every record before it that the filter let through.
        size_t ends = 0;
        const size_t ends_due = (r.sees4 ? 1 : 0) + (r.sees6 ? 1 : 0);
        while (ends < ends_due) {
            zor::monitor_record rec;
            ASSERT_EQ(mon.next(rec, 5000, &err), 1) << err;
            if (rec.hdr.kind != zor::monitor_message) continue;
            seen.insert({zor::monitor_peer_text(rec.hdr), rec.text});
            if (rec.text == "ifid=40;" || rec.text == "ifid=60;") ++ends;
            EXPECT_EQ(rec.hdr.version, zor::monitor_version);
            EXPECT_EQ(rec.hdr.hdr_size, zor::monitor_hdr_size);
            if (rec.hdr.family == 6) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.hdr.peer_addr), 16),
                          bytes_of("::1"));
                EXPECT_EQ(rec.hdr.peer_ip, 0u) << "an IPv6 peer has no IPv4 address";
                EXPECT_EQ(rec.hdr.peer_port, local_port(v6));
                EXPECT_EQ(rec.hdr.transport, zor::monitor_tcp);
            } else if (rec.hdr.family == 4) {
                EXPECT_EQ(rec.hdr.peer_ip, htonl(INADDR_LOOPBACK));
                EXPECT_EQ(rec.hdr.transport, zor::monitor_tcp);
            } else {
                EXPECT_EQ(rec.hdr.transport, zor::monitor_local);
            }
        }
        EXPECT_EQ(seen, want);
    }
}

// A local peer whose data path moved to shared memory is a transport of its own in the
// records (its messages never touch the socket the monitor could have looked at).
TEST(monitor_peer_server, a_shared_memory_peer_is_recorded_as_shm) {
    dual_served h;
    zor::monitor_filter f;
    f.dir = zor::monitor_in;
    zor::monitor_reader mon;
    std::string err;
    ASSERT_EQ(mon.subscribe(h.local, f, 5000, &err), 0) << err;
    zor::client c;
    ASSERT_EQ(c.connect("shm:" + h.local.path, zor::test::scaled_ms(5000), &err), 0) << err;
    ASSERT_STREQ(c.data_path(), "shm");
    EXPECT_TRUE(c.call(1, 2, "ifid=7;", zor::test::scaled_ms(5000)).from_peer);
    for (;;) {
        zor::monitor_record rec;
        ASSERT_EQ(mon.next(rec, 5000, &err), 1) << err;
        if (rec.hdr.kind != zor::monitor_message || rec.text != "ifid=7;") continue;
        EXPECT_EQ(rec.hdr.transport, zor::monitor_shm);
        EXPECT_EQ(rec.hdr.family, 0);
        EXPECT_EQ(zor::monitor_peer_text(rec.hdr), "");
        break;
    }
}

}  // namespace

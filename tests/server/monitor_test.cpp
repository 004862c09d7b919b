// The server's monitor in the test's own process: a runtime with a test interface served
// on a temporary local socket (and TCP), raw clients of the host harness making calls,
// and zor::monitor_reader watching what the server sees.
#include "server/monitor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zor/monitor.h>
#include <zor/server.h>
#include <zor/zor.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/host_harness.h"

namespace {

using namespace zor_host_test;

// Interface "probe": method 1 echoes its text, method 2 fails without answering.
class probe_handler final : public zor::msg_cache {
   public:
    probe_handler() : zor::msg_cache(s_methods, 3) {}
    const char* get_name() const override { return "probe"; }

   private:
    int do_echo(zor::channel* ch, const zor::msg_hdr& hdr, const char* text) {
        return ch->send_reply_raw(hdr, 0, text, std::strlen(text));
    }
    int do_fail(zor::channel*, const zor::msg_hdr&, const char*) { return zor::ERR_BAD_PARAM; }
    static const zor::msg_cache::method s_methods[3];
};
const zor::msg_cache::method probe_handler::s_methods[3] = {
    {nullptr, nullptr, nullptr},
    {"echo", zor::to_msg_fun(&probe_handler::do_echo), "text;text"},
    {"fail", zor::to_msg_fun(&probe_handler::do_fail), ";(fails)"},
};

// A runtime with the probe interface, served on a local socket and TCP.
struct served {
    explicit served(unsigned loops, size_t monitor_buffer = 1 << 20, unsigned max_monitors = 64) {
        slot = core.get_dispatcher().register_handler(new probe_handler(), false);
        zor::server_settings s;
        s.loops = loops;
        s.monitor_buffer = monitor_buffer;
        s.max_monitors = max_monitors;
        srv = std::make_unique<zor::server>(core, std::move(s));
        zor::address a;
        a.kind = zor::address::unix_socket;
        a.path = dir.path() + "/s.sock";
        local = a;
        EXPECT_EQ(srv->listen(a), 0);
        zor::address t;
        t.kind = zor::address::tcp;
        t.ip = "127.0.0.1";
        EXPECT_EQ(srv->listen(t), 0);
        for (const std::string& l : srv->listening())
            if (l.rfind("tcp:", 0) == 0) zor::parse_address(l, tcp);
        EXPECT_EQ(srv->start(), 0);
    }
    ~served() { srv.reset(); }  // before the runtime it serves
    temp_dir dir;
    zor::zorcore core;
    std::unique_ptr<zor::server> srv;
    zor::address local, tcp;
    int slot = -1;
};

// Sends a command and waits for its reply (serial as given).
reply call(client& c, uint16_t ifid, uint16_t method, uint32_t serial, const char* text) {
    reply r;
    EXPECT_TRUE(c.send(command(ifid, method, serial, text)));
    EXPECT_TRUE(c.receive(r)) << "no reply to serial " << serial;
    EXPECT_EQ(r.hdr.reply, serial);
    return r;
}

// The connection id that the server gave the client c (its first record tells).
struct seen {
    uint8_t dir;
    uint64_t conn;
    bool reply;
    uint32_t number;  // serial of a command, reply field of a reply
    uint16_t ifid, method;
    int32_t hret;
    std::string text;
};

seen take(zor::monitor_reader& m) {
    zor::monitor_record rec;
    std::string err;
    for (;;) {
        int r = m.next(rec, 3000, &err);
        EXPECT_EQ(r, 1) << "no record: " << err;
        if (r != 1) return seen{};
        if (rec.hdr.kind == zor::monitor_message) break;
    }
    const bool is_reply = rec.msg.flag & zor::FLAG_REPLY;
    return seen{
        rec.hdr.dir,  rec.hdr.conn,   is_reply,     is_reply ? rec.msg.reply : rec.msg.serial,
        rec.msg.ifid, rec.msg.method, rec.msg.hret, rec.text};
}

TEST(server_monitor, sees_both_directions_of_every_call_in_order) {
    for (unsigned loops : {1u, 4u}) {
        SCOPED_TRACE("loops " + std::to_string(loops));
        served h(loops);
        zor::monitor_reader mon;
        std::string err;
        ASSERT_EQ(mon.subscribe(h.local, {}, 3000, &err), 0) << err;
        ASSERT_EQ(mon.listeners().size(), 2u);
        EXPECT_EQ(mon.listeners()[0], "unix:" + h.local.path);
        EXPECT_EQ(mon.listeners()[1], h.tcp.text());

        client c = client::local(h.local.path);
        ASSERT_TRUE(c.ok());
        const uint16_t slot = static_cast<uint16_t>(h.slot);
        call(c, slot, 1, 7, "hello");
        EXPECT_EQ(call(c, slot, 2, 8, "x").hdr.hret, zor::ERR_BAD_PARAM);
        client t = client::tcp(h.tcp.port);
        ASSERT_TRUE(t.ok());
        call(t, 1, 1, 9, nullptr);  // meta.inum

        zor::monitor_record first;
        ASSERT_EQ(mon.next(first, 3000, &err), 1) << err;
        ASSERT_EQ(first.hdr.kind, zor::monitor_message);
        EXPECT_EQ(first.hdr.version, zor::monitor_version);
        EXPECT_EQ(first.hdr.dir, zor::monitor_in);
        EXPECT_EQ(first.hdr.uid, static_cast<uint32_t>(geteuid()));
        EXPECT_EQ(first.hdr.pid, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(first.hdr.listener, 0);
        EXPECT_EQ(first.hdr.peer_ip, 0u);
        EXPECT_EQ(first.msg.serial, 7u);
        EXPECT_EQ(first.text, "hello");
        EXPECT_EQ(first.message.size(), zor::MSG_HDR_SIZE + 6);  // the whole message, NUL included
        const uint64_t conn = first.hdr.conn;
        EXPECT_GT(conn, 0u);

        const seen rest[] = {take(mon), take(mon), take(mon), take(mon), take(mon)};
        struct row {
            uint8_t dir;
            bool reply;
            uint32_t number;
            uint16_t ifid, method;
            int32_t hret;
            const char* text;
        };
        const row want[] = {
            {zor::monitor_out, true, 7, slot, 1, 0, "hello"},
            {zor::monitor_in, false, 8, slot, 2, 0, "x"},
            {zor::monitor_out, true, 8, slot, 2, zor::ERR_BAD_PARAM, ""},
            {zor::monitor_in, false, 9, 1, 1, 0, ""},
            {zor::monitor_out, true, 9, 1, 1, 0, "num=2;"},
        };
        for (size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE("record " + std::to_string(i + 2));
            EXPECT_EQ(rest[i].dir, want[i].dir);
            EXPECT_EQ(rest[i].reply, want[i].reply);
            EXPECT_EQ(rest[i].number, want[i].number);
            EXPECT_EQ(rest[i].ifid, want[i].ifid);
            EXPECT_EQ(rest[i].method, want[i].method);
            EXPECT_EQ(rest[i].hret, want[i].hret);
            EXPECT_EQ(rest[i].text, want[i].text);
        }
        EXPECT_EQ(rest[0].conn, conn);
        EXPECT_EQ(rest[2].conn, conn);
        EXPECT_NE(rest[3].conn, conn);  // the TCP client
    }
}

TEST(server_monitor, tcp_peers_carry_their_address) {
    served h(1);
    zor::monitor_reader mon;
    std::string err;
    ASSERT_EQ(mon.subscribe(h.local, {}, 3000, &err), 0) << err;
    client t = client::tcp(h.tcp.port);
    call(t, 1, 1, 1, nullptr);
    zor::monitor_record rec;
    ASSERT_EQ(mon.next(rec, 3000, &err), 1) << err;
    EXPECT_EQ(rec.hdr.listener, 1);
    EXPECT_EQ(rec.hdr.peer_ip, htonl(INADDR_LOOPBACK));
    EXPECT_NE(rec.hdr.peer_port, 0);
    EXPECT_EQ(rec.hdr.uid, 0xFFFFFFFFu);
}

TEST(server_monitor, filters_are_applied_by_the_host) {
    served h(2);
    const uint16_t slot = static_cast<uint16_t>(h.slot);
    // A fixed sequence on two connections, then a marker that the filter matches: the
    // records before the marker are exactly what the filter lets through.
    struct row {
        const char* name;
        zor::monitor_filter filter;
        bool conn_a;                    // the filter names connection A (set once A's id is known)
        std::vector<uint32_t> numbers;  // serials and reply numbers expected, in order
        int marker;                     // 0: echo on A, 1: fail on B, 2: inum on A
    };
    zor::monitor_filter by_iface, by_method, by_both, by_conn, by_dir, by_id;
    by_iface.iface = "probe";
    by_method.method = "fail";
    by_both.iface = "probe";
    by_both.method = "echo";
    by_dir.dir = zor::monitor_out;
    by_id.iface = "1";
    const row rows[] = {
        {"iface by name", by_iface, false, {1, 1, 2, 2}, 0},
        {"method by name", by_method, false, {2, 2}, 1},
        {"interface and method", by_both, false, {1, 1}, 0},
        {"connection", by_conn, true, {1, 1, 3, 3}, 2},
        {"direction", by_dir, false, {1, 2, 3}, 0},
        {"iface by id", by_id, false, {3, 3}, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        client a = client::local(h.local.path), b = client::local(h.local.path);
        call(a, 1, 1, 100, nullptr);  // A's id, learnt through an unfiltered monitor below
        zor::monitor_filter f = r.filter;
        if (r.conn_a) {
            zor::monitor_reader any;
            std::string err;
            ASSERT_EQ(any.subscribe(h.local, {}, 3000, &err), 0) << err;
            call(a, 1, 1, 101, nullptr);
            f.conn = take(any).conn;
        }
        zor::monitor_reader mon;
        std::string err;
        ASSERT_EQ(mon.subscribe(h.local, f, 3000, &err), 0) << err;
        call(a, slot, 1, 1, "a");
        call(b, slot, 2, 2, "b");
        call(a, 1, 1, 3, nullptr);
        if (r.marker == 0) call(a, slot, 1, 99, "m");
        if (r.marker == 1) call(b, slot, 2, 99, "m");
        if (r.marker == 2) call(a, 1, 1, 99, nullptr);
        for (uint32_t n : r.numbers) EXPECT_EQ(take(mon).number, n);
        EXPECT_EQ(take(mon).number, 99u) << "a record the filter should have held back";
    }
}

TEST(server_monitor, bad_filters_are_refused_with_a_reason) {
    served h(1);
    struct row {
        const char* name;
        zor::monitor_filter filter;
        int code;
    };
    zor::monitor_filter no_iface, no_method, method_elsewhere;
    no_iface.iface = "nosuch";
    no_method.method = "nosuch";
    method_elsewhere.iface = "meta";
    method_elsewhere.method = "echo";  // probe has echo, meta has not
    const row rows[] = {
        {"unknown interface", no_iface, zor::ERR_NOT_FOUND},
        {"unknown method", no_method, zor::ERR_NOT_FOUND},
        {"method of another interface", method_elsewhere, zor::ERR_NOT_FOUND},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        zor::monitor_reader mon;
        std::string err;
        EXPECT_EQ(mon.subscribe(h.local, r.filter, 3000, &err), r.code);
        EXPECT_NE(err.find("no "), std::string::npos) << err;
    }
    // Texts the filter reader refuses: unknown keys would widen the filter silently, and
    // so would a key without a value; ids that nothing can have would match nothing.
    const char* texts[] = {
        "colour=red;",
        "dir=sideways;",
        "conn=abc;",
        "iface=probe",
        "dir=;",
        "conn=;",
        "iface=;",
        "method=;",
        "iface=\"\";",
        "dir;",
        "iface=999;",
        "iface=128;",
        "iface=65535;",
        "iface=0;",
        "method=0;",
        "method=65536;",
        "conn=0;",
        "conn=18446744073709551616;",
        "conn=99999999999999999999999999;",
        "dir=in,dir=out;",
        "iface=probe,iface=meta;",
        "iface=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        client c = client::local(h.local.path);
        EXPECT_EQ(call(c, zor::server_ifid, zor::server_monitor, 5, text).hdr.hret,
                  zor::ERR_BAD_PARAM);
    }
    client c = client::local(h.local.path);
    // The first method the server interface does not have (3 moves a peer to shared memory).
    EXPECT_EQ(call(c, zor::server_ifid, zor::server_shm + 1, 6, nullptr).hdr.hret,
              zor::ERR_NO_ENTRY);
}

// The values at the edge of what the filter takes are taken.
TEST(server_monitor, filters_at_the_edges_are_taken) {
    served h(1);
    const char* texts[] = {"iface=1;", "iface=127;", "method=65535;", "conn=18446744073709551615;",
                           "dir=in,iface=probe,method=echo;"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        client c = client::local(h.local.path);
        EXPECT_EQ(call(c, zor::server_ifid, zor::server_monitor, 5, text).hdr.hret, 0);
    }
}

// How many monitors are attached, as the stats answer tells.
int attached_monitors(const served& h) {
    client c = client::local(h.local.path);
    const std::string x = call(c, zor::server_ifid, zor::server_stats, 1, nullptr).text;
    const size_t at = x.find("<monitors attached=\"");
    return at == std::string::npos ? -1 : std::atoi(x.c_str() + at + 20);
}

TEST(server_monitor, monitors_over_the_cap_are_refused_until_one_leaves) {
    for (unsigned loops : {1u, 4u}) {
        SCOPED_TRACE("loops " + std::to_string(loops));
        served h(loops, 1 << 20, 2);
        std::string err;
        auto first = std::make_unique<zor::monitor_reader>();
        zor::monitor_reader second, third;
        ASSERT_EQ(first->subscribe(h.local, {}, 3000, &err), 0) << err;
        ASSERT_EQ(second.subscribe(h.local, {}, 3000, &err), 0) << err;
        EXPECT_EQ(third.subscribe(h.local, {}, 3000, &err), zor::ERR_NO_SLOT);
        EXPECT_NE(err.find("2 monitors"), std::string::npos) << err;
        // A refusal takes no place: once one leaves, one more is admitted, and no other.
        first.reset();
        for (int i = 0; i < 2000 && attached_monitors(h) != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(attached_monitors(h), 1);
        zor::monitor_reader fourth, fifth;
        EXPECT_EQ(fourth.subscribe(h.local, {}, 3000, &err), 0) << err;
        EXPECT_EQ(fifth.subscribe(h.local, {}, 3000, &err), zor::ERR_NO_SLOT);
        // The ones attached still see the traffic.
        client c = client::local(h.local.path);
        call(c, 1, 1, 42, nullptr);
        EXPECT_EQ(take(second).number, 42u);
        EXPECT_EQ(take(fourth).number, 42u);
    }
}

TEST(server_monitor, tcp_peers_may_not_monitor) {
    served h(1);
    zor::monitor_reader mon;
    std::string err;
    EXPECT_EQ(mon.subscribe(h.tcp, {}, 3000, &err), zor::ERR_UNSUPPORTED);
    EXPECT_NE(err.find("local socket"), std::string::npos) << err;
    client t = client::tcp(h.tcp.port);
    EXPECT_EQ(call(t, zor::server_ifid, zor::server_stats, 1, nullptr).hdr.hret,
              zor::ERR_UNSUPPORTED);
}

TEST(server_monitor, a_monitor_that_never_reads_loses_records_not_the_host) {
    served h(2, 64 * 1024);  // the smallest buffer: one message of the largest size
    zor::monitor_reader mon;
    std::string err;
    ASSERT_EQ(mon.subscribe(h.local, {}, 3000, &err), 0) << err;
    int small = 4096;
    setsockopt(mon.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Far more records than the monitor's socket and buffer hold; every call is still
    // answered while nobody reads the monitor.
    client c = client::local(h.local.path);
    const std::string text(2000, 'x');
    const uint16_t slot = static_cast<uint16_t>(h.slot);
    const int calls = 2000;
    for (int i = 1; i <= calls; ++i) {
        reply r;
        ASSERT_TRUE(c.send(command(slot, 1, static_cast<uint32_t>(i), text.c_str())));
        ASSERT_TRUE(c.receive(r, 5000)) << "the host stalled at call " << i;
        ASSERT_EQ(r.hdr.reply, static_cast<uint32_t>(i));
    }
    // Now it reads: what it gets and what it was told it lost add up to every message.
    // Markers follow while it catches up (one whenever it waits for more; a marker sent
    // while its buffer is still full is lost and counted like any other message), until
    // the reply to the last marker sent arrives.
    uint32_t marker = 100000;
    call(c, slot, 1, marker, "end");
    uint64_t messages = 0, dropped = 0;
    const auto deadline = zor::test::deadline_after(20000);
    for (;;) {
        ASSERT_LT(clock_type::now(), deadline) << "the last marker never came";
        zor::monitor_record rec;
        const int got = mon.next(rec, 200, &err);
        ASSERT_GE(got, 0) << err;
        if (got == 0) {
            call(c, slot, 1, ++marker, "end");
            continue;
        }
        if (rec.hdr.kind == zor::monitor_drops) {
            EXPECT_GE(rec.dropped, dropped);
            dropped = rec.dropped;
            continue;
        }
        ++messages;
        if ((rec.msg.flag & zor::FLAG_REPLY) && rec.msg.reply == marker) break;
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(messages + dropped, 2u * calls + 2u * (marker - 99999));
    // The host's counters tell the same loss.
    const std::string stats = call(c, zor::server_ifid, zor::server_stats, 1, nullptr).text;
    EXPECT_NE(stats.find("dropped=\"" + std::to_string(dropped) + "\""), std::string::npos)
        << stats;
}

TEST(server_monitor, a_monitor_that_leaves_is_forgotten) {
    served h(1);
    {
        zor::monitor_reader mon;
        std::string err;
        ASSERT_EQ(mon.subscribe(h.local, {}, 3000, &err), 0) << err;
    }
    // Its socket is gone; serving goes on, and a new monitor sees only what follows.
    client c = client::local(h.local.path);
    for (uint32_t i = 1; i <= 50; ++i) call(c, 1, 1, i, nullptr);
    zor::monitor_reader mon;
    std::string err;
    ASSERT_EQ(mon.subscribe(h.local, {}, 3000, &err), 0) << err;
    call(c, 1, 1, 77, nullptr);
    EXPECT_EQ(take(mon).number, 77u);
    // A monitor that sends anything after subscribing is closed.
    ASSERT_EQ(::send(mon.fd(), "x", 1, MSG_NOSIGNAL), 1);
    zor::monitor_record rec;
    int r = 0;
    for (int i = 0; i < 100 && (r = mon.next(rec, 3000, &err)) == 1; ++i) {
    }
    EXPECT_EQ(r, zor::ERR_CLOSED) << err;
}

TEST(server_counters, latency_buckets_hold_their_values_within_an_eighth) {
    // Every value falls into a bucket whose top is at least the value and at most an
    // eighth above it; buckets never go backwards.
    const uint64_t values[] = {0,      1,       15,        16,          17,         23,
                               24,     100,     1000,      4095,        4096,       12345,
                               999999, 1000000, 123456789, 10000000000, 1ull << 40, ~0ull};
    unsigned last = 0;
    for (uint64_t v : values) {
        SCOPED_TRACE(v);
        const unsigned b = zor::latency_bucket(v);
        ASSERT_LT(b, zor::latency_buckets);
        EXPECT_GE(b, last);
        last = b;
        if (b == zor::latency_buckets - 1) continue;  // the last one takes everything above
        EXPECT_GE(zor::latency_bucket_top(b), v);
        EXPECT_LE(zor::latency_bucket_top(b), v + v / 8);
        if (b > 0) {
            EXPECT_LT(zor::latency_bucket_top(b - 1), v);
        }
    }
}

TEST(server_counters, every_result_code_has_a_bucket_of_its_own) {
    const int32_t codes[] = {
#define ZOR_TEST_CODE_(name, value, text) static_cast<int32_t>(value),
        ZOR_RESULT_CODES(ZOR_TEST_CODE_)
#undef ZOR_TEST_CODE_
    };
    std::vector<unsigned> seen;
    for (int32_t c : codes) {
        const unsigned b = zor::code_bucket(c);
        EXPECT_NE(b, 0u) << c;
        EXPECT_LT(b, zor::code_buckets);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), b), 0) << c;
        seen.push_back(b);
    }
    EXPECT_EQ(zor::code_bucket(-12345), 0u);
}

}  // namespace

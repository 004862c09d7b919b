// Served over shared memory: a client of shm:PATH moves to the rings and gets the answers
// it gets over the socket; a host that does not offer it, or has no room, leaves it on
// the socket with the reason; the socket's end closes the connection on both sides; a
// peer that rewrites its rings under the host is closed while honest peers go on; and a
// server hands its shared-memory peers, rings and all, to another that serves them on.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zor/client.h>
#include <zor/frame.h>
#include <zor/monitor.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "served.h"
#include "shm/shm_stream.h"
#include "support/pipelined_calls.h"

namespace {

using namespace zor_server_test;
using kind = zor::server_event;
constexpr int limit_ms = 10000;

struct shm_host {
    explicit shm_host(zor::server_settings s = {}) : h(with_loops(std::move(s))) {
        EXPECT_EQ(h.srv->listen(unix_at(dir.path() + "/s.sock")), 0);
        EXPECT_EQ(h.srv->start(), 0);
        path = dir.path() + "/s.sock";
    }
    static zor::server_settings with_loops(zor::server_settings s) {
        if (!s.loops) s.loops = 2;
        return s;
    }
    temp_dir dir;
    served h;
    std::string path;
};

std::string text_of(int i) {
    // Sizes up to the largest text, so that the rings wrap and carry the biggest message.
    const size_t n = i % 7 == 0 ? zor::max_text : static_cast<size_t>(i * 131 % 3000);
    return std::string(n, static_cast<char>('a' + i % 26));
}

TEST(server_shm, answers_over_shm_are_those_over_the_socket) {
    shm_host host;
    zor::client on_shm, on_unix;
    std::string err;
    ASSERT_EQ(on_shm.connect("shm:" + host.path, limit_ms, &err), 0) << err;
    ASSERT_EQ(on_unix.connect("unix:" + host.path, limit_ms, &err), 0) << err;
    EXPECT_STREQ(on_shm.data_path(), "shm");
    EXPECT_EQ(on_shm.shm_refusal(), "");
    EXPECT_STREQ(on_unix.data_path(), "socket");
    const uint16_t slot = static_cast<uint16_t>(host.h.slot);
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        zor::reply a = on_shm.call(slot, 1, text_of(i), limit_ms);
        zor::reply b = on_unix.call(slot, 1, text_of(i), limit_ms);
        ASSERT_EQ(a.code, 0) << a.message;
        EXPECT_EQ(a.text, b.text);
        EXPECT_EQ(a.text, text_of(i));
    }
    // Who the peer is: a local peer, on the transport of its own.
    zor::reply who = on_shm.call(slot, 2, "", limit_ms);
    EXPECT_EQ(who.text.rfind("transport=shm,", 0), 0u) << who.text;
    EXPECT_NE(who.text.find(",uid=" + std::to_string(getuid()) + ","), std::string::npos);
    // Pipelined: many calls in flight, each matched to its own answer.
    int done = 0, right = 0;
    for (int i = 0; i < 2000; ++i) {
        on_shm.start_call(slot, 1, std::to_string(i), limit_ms, [&, i](zor::reply&& r) {
            ++done;
            if (r.code == 0 && r.text == std::to_string(i)) ++right;
        });
    }
    EXPECT_EQ(on_shm.wait(0, limit_ms), 0);
    EXPECT_EQ(done, 2000);
    EXPECT_EQ(right, 2000);
    // A call the host does not answer in time times out, as on the socket.
    zor::reply none = on_shm.call(slot, 9, "", limit_ms);
    EXPECT_LT(none.code, 0);
    EXPECT_TRUE(none.from_peer);  // the host says so: no such method
}

TEST(server_shm, a_host_that_does_not_offer_it_leaves_the_client_on_the_socket) {
    struct row {
        const char* what;
        bool offer;
        size_t max;
        const char* reason;
    };
    const row rows[] = {
        {"not offered", false, 0, "ERR_UNSUPPORTED: this host does not offer shm"},
        {"all taken", true, 1, "ERR_UNSUPPORTED: the host's shm connections are all taken"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        zor::server_settings s;
        s.offer_shm = r.offer;
        s.shm_max_connections = r.max;
        shm_host host(s);
        zor::client first, second;
        std::string err;
        ASSERT_EQ(first.connect("shm:" + host.path, limit_ms, &err), 0) << err;
        ASSERT_EQ(second.connect("shm:" + host.path, limit_ms, &err), 0) << err;
        zor::client& refused = r.offer ? second : first;
        EXPECT_STREQ(refused.data_path(), "socket");
        EXPECT_EQ(refused.shm_refusal(), r.reason);
        EXPECT_STREQ(first.data_path(), r.offer ? "shm" : "socket");
        for (zor::client* c : {&first, &second}) {
            zor::reply a = c->call(static_cast<uint16_t>(host.h.slot), 1, "still here", limit_ms);
            EXPECT_EQ(a.text, "still here") << a.message;
        }
        // The place is given back when the shm connection closes.
        if (r.offer) {
            first.close();
            zor::client third;
            ASSERT_TRUE(host.h.events.wait_until([&] {
                third.connect("shm:" + host.path, limit_ms);
                return std::string(third.data_path()) == "shm";
            }));
        }
    }
}

TEST(server_shm, the_end_of_the_socket_ends_the_connection_on_both_sides) {
    zor::client c;
    std::string err;
    {
        shm_host host;
        ASSERT_EQ(c.connect("shm:" + host.path, limit_ms, &err), 0) << err;
        ASSERT_STREQ(c.data_path(), "shm");
        zor::client other;
        ASSERT_EQ(other.connect("shm:" + host.path, limit_ms, &err), 0) << err;
        other.close();
        // The host learns of the close through the socket and reports it once.
        EXPECT_TRUE(
            host.h.events.wait_until([&] { return host.h.events.count(kind::closed) == 1; }));
        EXPECT_EQ(host.h.events.of(kind::closed)[0].code, 0);
    }
    // The host stopped: a call waits on the doorbell and the socket, and sees the end.
    zor::reply r = c.call(1, 2, "", limit_ms);
    EXPECT_EQ(r.code, zor::ERR_CLOSED) << r.message;
}

// A peer that asks for the rings by hand and then writes whatever it likes into them.
struct hostile_peer {
    explicit hostile_peer(const std::string& path) {
        fd = ::domain_connect_server(path.c_str());
        std::string req;
        zor::append_command(req, 7, zor::server_ifid, zor::server_shm, std::string_view());
        EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
        char buf[256];
        int fds[3];
        int nfds = 0;
        size_t got = 0;
        while (got < zor::MSG_HDR_SIZE || nfds < 3) {
            int k = 0;
            ssize_t n =
                zor::receive_with_fds(fd, buf + got, sizeof buf - got, fds + nfds, 3 - nfds, k);
            nfds += k;
            if (n <= 0) break;
            got += size_t(n);
        }
        EXPECT_EQ(nfds, 3);
        if (nfds != 3) return;
        std::string err;
        EXPECT_EQ(zor::shm_region::adopt(fds[0], fds[1], fds[2], zor::shm_ring_min, region, err), 0)
            << err;
    }
    ~hostile_peer() {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
    std::unique_ptr<zor::shm_region> region;
};

TEST(server_shm, a_peer_rewriting_its_rings_is_closed_while_honest_peers_get_right_answers) {
    shm_host host;
    const uint16_t slot = static_cast<uint16_t>(host.h.slot);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, calls{0};
    std::vector<std::thread> honest;
    for (int t = 0; t < 8; ++t) {
        honest.emplace_back([&, t] {
            zor::client c;
            std::string err;
            if (c.connect("shm:" + host.path, limit_ms, &err) != 0 ||
                std::string(c.data_path()) != "shm") {
                ++wrong;
                return;
            }
            for (int i = 0; !stop || i < 50; ++i) {
                std::string text = text_of(i);
                text[0] = static_cast<char>('0' + t);  // each peer's answers its own
                zor::reply r = c.call(slot, 1, text, limit_ms);
                if (r.code != 0 || r.text != text) {
                    if (!wrong++) ADD_FAILURE() << r.code << " " << r.message;
                }
                ++calls;
            }
        });
    }
    std::mt19937 rng(23);
    int closed_hostile = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        hostile_peer bad(host.path);
        ASSERT_TRUE(bad.region);
        zor::shm_layout* l = bad.region->layout();
        char* ring = static_cast<char*>(bad.region->base) + zor::shm_ctl_bytes;
        // Honest frames first, then garbage under the host's feet: bytes, positions, flags.
        std::string f;
        zor::append_command(f, 1, static_cast<uint16_t>(slot), 1, "x");
        std::memcpy(ring, f.data(), f.size());
        l->to_host.head = f.size();
        zor::ring_bell(bad.region->host_bell);
        for (int k = 0; k < 2000; ++k) {
            const uint32_t v = rng();
            ring[v % zor::shm_ring_min] = static_cast<char>(v >> 24);
            if (k % 97 == 0) l->to_host.head = l->to_host.head.load() + (v % 3000);
            if (k % 301 == 0) l->to_peer.tail = v;
            if (k % 53 == 0) l->to_host.reader_sleeps = v & 1;
        }
        l->to_host.head = l->to_host.head.load() + zor::shm_ring_min + 1;  // surely impossible
        zor::ring_bell(bad.region->host_bell);
        ASSERT_TRUE(host.h.events.wait_until(
            [&] { return host.h.events.count(kind::closed) > closed_hostile; }, limit_ms));
        closed_hostile = host.h.events.count(kind::closed);
        // The host closed the socket as well: the peer sees the end.
        char c;
        EXPECT_EQ(::recv(bad.fd, &c, 1, 0), 0);
    }
    // Only the hostile peers were closed, each once, for what they did to the ring.
    const std::vector<event_record::entry> closed = host.h.events.of(kind::closed);
    EXPECT_EQ(closed.size(), 12u);
    for (const event_record::entry& e : closed) {
        EXPECT_TRUE(e.code == zor::ERR_RECV || e.code == zor::ERR_FAILED) << e.code;
        EXPECT_NE(e.detail.find("the shared ring is broken: "), std::string::npos) << e.detail;
    }
    stop = true;
    for (std::thread& t : honest) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(calls, 8 * 50);
    const std::string why = host.h.events.find(kind::closed, "shared ring is broken");
    EXPECT_NE(why, "");
    EXPECT_TRUE(host.h.events.wait_until([&] { return host.h.events.count(kind::closed) == 20; }));
}

// Peers pipelining over shared memory while their server stops and hands them, with the
// memory and doorbells, through a record on a socket to another server: every call is
// answered once and in order, on shared memory still, by the peer identity it had.
TEST(server_shm, a_server_hands_its_peers_and_their_rings_to_another) {
    temp_dir dir;
    const std::string path = dir.path() + "/s.sock";
    zor::server_settings s;
    s.loops = 2;
    served first(s), second(s);
    ASSERT_EQ(first.slot, second.slot);
    const uint16_t slot = static_cast<uint16_t>(first.slot);
    ASSERT_EQ(first.srv->listen(unix_at(path)), 0);
    ASSERT_EQ(first.srv->start(), 0);
    constexpr int peers = 3;
    zor::client c[peers];
    zor::test::pipelined_calls calls[peers];
    std::string err, who[peers];
    for (int i = 0; i < peers; ++i) {
        ASSERT_EQ(c[i].connect("shm:" + path, limit_ms, &err), 0) << err;
        ASSERT_STREQ(c[i].data_path(), "shm");
        who[i] = c[i].call(slot, 2, "", limit_ms).text;
        ASSERT_EQ(who[i].rfind("transport=shm,", 0), 0u) << who[i];
        calls[i].start(c[i], slot, 1, 32);
    }
    auto all_answered_past = [&](const long* mark) {
        return zor::test::wait_until(
            [&] {
                for (int i = 0; i < peers; ++i)
                    if (calls[i].answered() <= mark[i]) return false;
                return true;
            },
            limit_ms);
    };
    const long none[peers] = {};
    ASSERT_TRUE(all_answered_past(none));
    first.srv->stop();
    ASSERT_EQ(first.srv->wait(), 0);
    zor::handover_state st;
    ASSERT_EQ(first.srv->detach(st), peers);
    for (const zor::handed_connection& h : st.connections) {
        EXPECT_EQ(h.transport, 3);
        EXPECT_EQ(h.extra_fds.size(), 3u);
    }
    int link[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link), 0);
    ASSERT_EQ(zor::send_handover(link[0], st, &err), 0) << err;
    zor::close_handover(st);
    zor::handover_state in;
    ASSERT_EQ(zor::receive_handover(link[1], in, limit_ms, &err), 0) << err;
    ::close(link[0]);
    ::close(link[1]);
    long at_handover[peers];
    for (int i = 0; i < peers; ++i) at_handover[i] = calls[i].answered();
    ASSERT_EQ(second.srv->adopt_state(in, &err), 0) << err;
    ASSERT_EQ(second.srv->start(), 0);
    EXPECT_TRUE(all_answered_past(at_handover));
    for (int i = 0; i < peers; ++i) {
        SCOPED_TRACE(i);
        calls[i].finish();
        EXPECT_EQ(calls[i].failure(), "");
        EXPECT_GT(calls[i].answered(), at_handover[i]) << "no answers after the hand-over";
        EXPECT_STREQ(c[i].data_path(), "shm");
        EXPECT_EQ(c[i].call(slot, 2, "", limit_ms).text, who[i]);
    }
    EXPECT_EQ(second.events.count(kind::closed), 0);
    second.srv->stop();
    second.srv->wait();
}

}  // namespace

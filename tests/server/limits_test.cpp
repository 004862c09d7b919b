// The server's limits with real sockets: connections at most, per peer, refusals reported
// at most once a second, deadlines of idle peers and of messages that never finish.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "served.h"

namespace {

using namespace zor_server_test;
using kind = zor::server_event;

// A served runtime on a local socket and a TCP port.
struct limited_host {
    explicit limited_host(zor::server_settings s) : h(std::move(s)) {
        EXPECT_EQ(h.srv->listen(unix_at(dir.path() + "/s.sock")), 0);
        EXPECT_EQ(h.srv->listen(inet_any_port()), 0);
        EXPECT_EQ(h.srv->start(), 0);
        for (const std::string& w : h.srv->listening()) (w[0] == 'u' ? local : tcp) = w;
    }
    temp_dir dir;
    served h;
    std::string local, tcp;
};

TEST(server_limits, connections_over_the_limit_are_closed_at_once_and_the_rest_served) {
    for (bool over_tcp : {false, true}) {
        SCOPED_TRACE(over_tcp ? "tcp" : "local");
        zor::server_settings s;
        s.loops = 2;
        s.max_connections = 3;
        limited_host host(s);
        const std::string& where = over_tcp ? host.tcp : host.local;
        std::vector<client> in;
        for (int i = 0; i < 3; ++i) {
            in.push_back(connect_raw(where));
            EXPECT_EQ(ask(in.back(), host.h.slot, 1, "in"), "in");
        }
        client over = connect_raw(where);
        EXPECT_TRUE(over.closed_within(3000)) << "a fourth connection was served";
        EXPECT_TRUE(
            host.h.events.wait_until([&] { return host.h.events.sum_codes(kind::limited) >= 1; }));
        EXPECT_NE(host.h.events.find(kind::limited, "over the connection limit (3)"), "");
        // The admitted ones are still served, and a place freed is taken by the next.
        EXPECT_EQ(ask(in[0], host.h.slot, 1, "still"), "still");
        in.pop_back();
        EXPECT_TRUE(host.h.events.wait_until([&] { return host.h.srv->connection_count() == 2; }));
        client next = connect_raw(where);
        EXPECT_EQ(ask(next, host.h.slot, 1, "next"), "next");
    }
}

TEST(server_limits, per_peer_limit_counts_each_uid_or_ip_apart) {
    for (bool over_tcp : {false, true}) {
        SCOPED_TRACE(over_tcp ? "tcp: per IP" : "local: per uid");
        zor::server_settings s;
        s.max_per_peer = 2;
        limited_host host(s);
        const std::string& where = over_tcp ? host.tcp : host.local;
        const std::string& other = over_tcp ? host.local : host.tcp;
        client a = connect_raw(where), b = connect_raw(where);
        EXPECT_EQ(ask(a, host.h.slot, 1, "a"), "a");
        EXPECT_EQ(ask(b, host.h.slot, 1, "b"), "b");
        client c = connect_raw(where);
        EXPECT_TRUE(c.closed_within(3000)) << "a third connection of one peer was served";
        EXPECT_TRUE(host.h.events.wait_until([&] {
            return !host.h.events.find(kind::limited, "over the limit per peer (2)").empty();
        }));
        // The same process on the other transport counts under another name (a uid is not
        // an IP), and a place given back is free again.
        client d = connect_raw(other);
        EXPECT_EQ(ask(d, host.h.slot, 1, "d"), "d");
        a.close();
        EXPECT_TRUE(host.h.events.wait_until([&] { return host.h.srv->connection_count() == 2; }));
        client e = connect_raw(where);
        EXPECT_EQ(ask(e, host.h.slot, 1, "e"), "e");
    }
}

TEST(server_limits, refusals_are_reported_at_most_once_a_second_with_their_counts) {
    zor::server_settings s;
    s.loops = 1;
    s.max_connections = 1;
    limited_host host(s);
    client in = connect_raw(host.local);
    EXPECT_EQ(ask(in, host.h.slot, 1, "in"), "in");
    const auto start = clock_type::now();
    constexpr int turned = 200;
    for (int i = 0; i < turned; ++i) {
        client c = connect_raw(i % 2 ? host.local : host.tcp);
        EXPECT_TRUE(c.closed_within(3000));
    }
    // Every refusal is counted: the last ones are told on the loop's tick a second later.
    EXPECT_TRUE(host.h.events.wait_until(
        [&] { return host.h.events.sum_codes(kind::limited) == turned; }, 5000))
        << host.h.events.sum_codes(kind::limited) << " of " << turned << " counted";
    // The server times its reports on the monotonic clock that steady_clock reads: the first
    // comes after start, each next a whole second or more after the one before, so n
    // reports need n - 1 seconds between start and now, however slow the machine.
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    EXPECT_LE(host.h.events.count(kind::limited), 1 + static_cast<int>(seconds))
        << "reported more often than once a second";
    EXPECT_EQ(ask(in, host.h.slot, 1, "served"), "served");
}

TEST(server_limits, a_message_that_does_not_finish_is_closed_at_its_deadline) {
    zor::server_settings s;
    s.message_timeout_ms = 300;
    limited_host host(s);
    const std::string half = command(host.h.slot, 1, 1, "half message").substr(0, 30);
    // A peer that sends half a frame, and one that trickles a byte of its frame at a time
    // (activity does not renew the message's deadline).
    client stalled = connect_raw(host.tcp);
    ASSERT_TRUE(stalled.send(half.substr(0, 10)));
    client trickler = connect_raw(host.tcp);
    std::thread trickle([&] {
        const std::string frame = command(host.h.slot, 1, 2, std::string(200, 't').c_str());
        for (size_t i = 0; i < frame.size() - 1 && trickler.send(frame.substr(i, 1)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    // Local peers have no deadline unless asked: the same half frame stays.
    client local = connect_raw(host.local);
    ASSERT_TRUE(local.send(half));
    // A peer that sends whole messages now and then is never cut.
    client steady = connect_raw(host.tcp);
    EXPECT_TRUE(stalled.closed_within(5000));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ask(steady, host.h.slot, 1, "whole"), "whole");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(trickler.closed_within(5000));
    trickle.join();
    EXPECT_NE(host.h.events.find(kind::closed, "is not whole after 300 ms"), "");
    // The local peer's message finishes and is answered.
    const std::string whole = command(host.h.slot, 1, 1, "half message");
    ASSERT_TRUE(local.send(whole.substr(30)));
    reply r;
    ASSERT_TRUE(local.receive(r));
    EXPECT_EQ(r.text, "half message");
}

TEST(server_limits, idle_network_peers_are_closed_and_busy_or_local_ones_stay) {
    zor::server_settings s;
    s.idle_timeout_ms = 300;
    limited_host host(s);
    client idle = connect_raw(host.tcp);
    client busy = connect_raw(host.tcp);
    client local = connect_raw(host.local);
    const auto until = clock_type::now() + std::chrono::milliseconds(900);
    while (clock_type::now() < until) {
        EXPECT_EQ(ask(busy, host.h.slot, 1, "busy"), "busy");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(idle.closed_within(3000));
    EXPECT_NE(host.h.events.find(kind::closed, "nothing sent or received for 300 ms"), "");
    EXPECT_EQ(ask(busy, host.h.slot, 1, "still"), "still");
    EXPECT_EQ(ask(local, host.h.slot, 1, "local"), "local");
}

TEST(server_limits, local_timeouts_apply_to_local_peers_when_asked) {
    zor::server_settings s;
    s.idle_timeout_ms = 200;
    s.local_timeouts = true;
    limited_host host(s);
    client local = connect_raw(host.local);
    EXPECT_TRUE(local.closed_within(3000));
}

}  // namespace

// Handing over while the loops serve: a server gives its listeners (the tls: one included)
// and its plain peers to another server and serves its TLS peers on, which pipeline
// throughout and get every answer once and in order; drain ends when they close, or at
// its deadline with a close-notify after the last answer; a monitor is told by an end
// record why its stream ends; and the calls out of their order are refused.
#include <gtest/gtest.h>
#include <zor/monitor.h>
#include <zor/server.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness/tls_certs.h"
#include "served.h"
#include "support/tls_pipeliner.h"

namespace {

using namespace zor_server_test;
using zor_test::tls_pipeliner;

class handover_serving : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(certs.ok()) << certs.log();
        client_ctx = zor_test::wire_context(false, certs.pem("client"), certs.key("client"),
                                            certs.pem("ca"));
        ASSERT_NE(client_ctx, nullptr);
    }
    void TearDown() override { SSL_CTX_free(client_ctx); }

    zor::server_settings settings() {
        zor::server_settings s;
        s.loops = 2;
        s.tls.cert_file = certs.pem("server");
        s.tls.key_file = certs.key("server");
        s.tls.client_ca_file = certs.pem("ca");
        s.tls.handshake_timeout_ms = 10000;
        return s;
    }
    // The first server: tls:, tcp: and unix: listeners, serving.
    void serve_first() {
        first = std::make_unique<served>(settings());
        std::string err;
        ASSERT_EQ(first->srv->listen(inet_any_port(zor::address::tls), &err), 0) << err;
        ASSERT_EQ(first->srv->listen(inet_any_port(zor::address::tcp), &err), 0) << err;
        ASSERT_EQ(first->srv->listen(unix_at(dir.path() + "/s.sock"), &err), 0) << err;
        ASSERT_EQ(first->srv->start(), 0);
        for (const std::string& w : first->srv->listening()) {
            if (w.rfind("tls:", 0) == 0) tls_port = port_of(w);
            if (w.rfind("tcp:", 0) == 0) tcp_port = port_of(w);
        }
    }
    // Detaches the first server while it serves, into a second one that serves it all.
    int hand_to_second(zor::handover_state& st) {
        zor::server::detach_options keep;
        keep.keep_serving = true;
        const int n = first->srv->detach(st, keep);
        if (n < 0) return n;
        second = std::make_unique<served>(settings());
        std::string err;
        EXPECT_EQ(second->srv->adopt_state(st, &err), 0) << err;
        EXPECT_EQ(second->srv->start(), 0);
        return n;
    }
    uint16_t slot() const { return static_cast<uint16_t>(first->slot); }

    temp_dir dir;
    test_certs certs{dir.path()};
    SSL_CTX* client_ctx = nullptr;
    std::unique_ptr<served> first, second;
    uint16_t tls_port = 0, tcp_port = 0;
};

TEST_F(handover_serving, plain_peers_and_listeners_move_while_tls_peers_are_served_on) {
    serve_first();
    std::vector<std::unique_ptr<tls_pipeliner>> tls_peers;
    for (int i = 0; i < 3; ++i) {
        tls_peers.push_back(std::make_unique<tls_pipeliner>(client_ctx, tls_port));
        ASSERT_TRUE(tls_peers.back()->ok());
        tls_peers.back()->start(slot(), 1, 16);
    }
    client plain = client::tcp(tcp_port);
    client local = client::local(dir.path() + "/s.sock");
    ASSERT_EQ(ask(plain, slot(), 1, "tcp before"), "tcp before");
    ASSERT_EQ(ask(local, slot(), 1, "local before"), "local before");
    // The plain peer is mid-message when its server lets it go.
    const uint32_t serial = next_serial();
    const std::string cut = command(slot(), 1, serial, "across the hand-over");
    ASSERT_TRUE(plain.send(cut.substr(0, 30)));
    ASSERT_TRUE(zor::test::wait_until(
        [&] {
            for (auto& p : tls_peers)
                if (p->answered() == 0) return false;
            return true;
        },
        10000));

    zor::handover_state st;
    ASSERT_EQ(hand_to_second(st), 2);
    // A TCP port has a listener per loop.
    const unsigned loops = first->srv->loop_count();
    ASSERT_EQ(st.listeners.size(), 2 * loops + 1);
    unsigned marked_tls = 0;
    for (const zor::handed_listener& l : st.listeners) marked_tls += l.tls ? 1 : 0;
    EXPECT_EQ(marked_tls, loops);
    for (const zor::handed_connection& c : st.connections) EXPECT_NE(c.transport, 2);
    EXPECT_EQ(first->srv->connection_count(), 3u);  // the TLS peers stay
    EXPECT_EQ(second->srv->connection_count(), 2u);

    ASSERT_TRUE(plain.send(cut.substr(30)));
    reply r;
    ASSERT_TRUE(plain.receive(r, 10000));
    EXPECT_EQ(r.hdr.reply, serial);
    EXPECT_EQ(r.text, "across the hand-over");
    EXPECT_EQ(ask(local, slot(), 1, "local after"), "local after");
    // The TLS peers are answered after the hand-over, by the first server.
    std::vector<long> at_handover;
    for (auto& p : tls_peers) at_handover.push_back(p->answered());
    EXPECT_TRUE(zor::test::wait_until(
        [&] {
            for (size_t i = 0; i < tls_peers.size(); ++i)
                if (tls_peers[i]->answered() <= at_handover[i]) return false;
            return true;
        },
        10000));
    // A new TLS peer reaches the second server, which serves the listener with TLS.
    tls_pipeliner fresh(client_ctx, tls_port);
    ASSERT_TRUE(fresh.ok());
    fresh.start(slot(), 1, 4);
    EXPECT_TRUE(zor::test::wait_until([&] { return fresh.answered() > 0; }, 10000));
    fresh.quiet();
    fresh.finish();
    EXPECT_EQ(fresh.failure(), "");
    EXPECT_EQ(second->srv->connection_count(), 3u);
    EXPECT_EQ(first->srv->connection_count(), 3u);

    for (auto& p : tls_peers) p->quiet();
    for (auto& p : tls_peers) {
        p->finish();
        EXPECT_EQ(p->failure(), "");
        EXPECT_FALSE(p->ended()) << "the first server ended a TLS peer it still serves";
        p->close();
    }
    // Every TLS peer closed: the drain ends with none left, long before its deadline.
    EXPECT_EQ(first->srv->drain(static_cast<unsigned>(zor::test::scaled_ms(60000))), 0);
    EXPECT_EQ(first->srv->connection_count(), 0u);
    second->srv->stop();
    second->srv->wait();
}

TEST_F(handover_serving, the_drain_deadline_ends_tls_peers_after_their_last_answer) {
    serve_first();
    tls_pipeliner busy(client_ctx, tls_port);
    ASSERT_TRUE(busy.ok());
    busy.start(slot(), 1, 32);
    ASSERT_TRUE(zor::test::wait_until([&] { return busy.answered() > 0; }, 10000));
    zor::handover_state st;
    ASSERT_EQ(hand_to_second(st), 0);
    const long at_handover = busy.answered();
    ASSERT_TRUE(zor::test::wait_until([&] { return busy.answered() > at_handover + 100; }, 10000));
    // The peer pipelines on and never closes: the deadline ends it.
    EXPECT_EQ(first->srv->drain(200), 1);
    busy.finish();
    EXPECT_EQ(busy.failure(), "") << "an answer lost, repeated or out of order";
    EXPECT_TRUE(busy.ended());
    EXPECT_TRUE(busy.close_notify_seen()) << "the stream ended without a close-notify";
    EXPECT_EQ(first->srv->connection_count(), 0u);
    second->srv->stop();
    second->srv->wait();
}

TEST_F(handover_serving, a_monitor_is_told_by_an_end_record_and_closed) {
    serve_first();
    zor::monitor_reader mon;
    std::string err;
    ASSERT_EQ(mon.subscribe(unix_at(dir.path() + "/s.sock"), {}, 5000, &err), 0) << err;
    client plain = client::tcp(tcp_port);
    ASSERT_EQ(ask(plain, slot(), 1, "seen"), "seen");
    // More than its buffer while it does not read: records are dropped, and still the
    // end record is its last.
    const std::string big(40000, 'm');
    for (int i = 0; i < 80; ++i) ASSERT_EQ(ask(plain, slot(), 1, big.c_str()), big);
    // A TLS peer calls on throughout, so that records keep coming as the stream ends.
    tls_pipeliner busy(client_ctx, tls_port);
    ASSERT_TRUE(busy.ok());
    busy.start(slot(), 1, 16);
    ASSERT_TRUE(zor::test::wait_until([&] { return busy.answered() > 0; }, 10000));
    zor::handover_state st;
    ASSERT_EQ(hand_to_second(st), 1);  // the plain peer; the monitor stays to be ended
    std::vector<uint8_t> kinds;
    zor::monitor_record rec;
    int r;
    while ((r = mon.next(rec, zor::test::scaled_ms(10000), &err)) == 1) {
        kinds.push_back(rec.hdr.kind);
        if (rec.hdr.kind == zor::monitor_end) {
            EXPECT_EQ(rec.end_reason, zor::monitor_end_handed_over);
            break;
        }
    }
    ASSERT_FALSE(kinds.empty()) << err;
    EXPECT_EQ(kinds.back(), zor::monitor_end) << "no end record";
    EXPECT_EQ(kinds.front(), zor::monitor_message);  // the calls before it
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), zor::monitor_drops), kinds.end())
        << "the monitor's buffer never filled: the test does not test what it says";
    EXPECT_EQ(mon.next(rec, zor::test::scaled_ms(10000), &err), zor::ERR_CLOSED) << err;
    busy.quiet();
    busy.finish();
    EXPECT_EQ(busy.failure(), "");
    busy.close();
    EXPECT_EQ(first->srv->drain(static_cast<unsigned>(zor::test::scaled_ms(60000))), 0);
    second->srv->stop();
    second->srv->wait();
}

TEST_F(handover_serving, calls_out_of_their_order_are_refused) {
    zor::server::detach_options keep;
    keep.keep_serving = true;
    // drain with nothing detached to drain.
    served idle(settings());
    EXPECT_EQ(idle.srv->drain(0), zor::ERR_UNSUPPORTED);
    // A second detach of a server that serves on.
    serve_first();
    zor::handover_state st;
    ASSERT_EQ(hand_to_second(st), 0);
    zor::handover_state again;
    EXPECT_EQ(first->srv->detach(again, keep), zor::ERR_UNSUPPORTED);
    EXPECT_TRUE(again.listeners.empty());
    EXPECT_EQ(first->srv->drain(0), 0);
    second->srv->stop();
    second->srv->wait();

    // A listener marked tls that cannot be: a local one, and a TCP one on a server
    // without TLS settings. Refused and closed; the others are served.
    struct row {
        const char* name;
        bool local;
        bool with_tls_settings;
    };
    const row rows[] = {{"a local socket marked tls", true, true},
                        {"no TLS settings to serve it with", false, false}};
    // One loop: a TCP port is one listener then.
    auto one_loop = [this](bool with_tls) {
        zor::server_settings s = with_tls ? settings() : zor::server_settings{};
        s.loops = 1;
        return s;
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        served from(one_loop(true));
        std::string err;
        const std::string path = dir.path() + "/r.sock";
        ASSERT_EQ(from.srv->listen(c.local ? unix_at(path) : inet_any_port(), &err), 0) << err;
        ASSERT_EQ(from.srv->listen(inet_any_port(), &err), 0) << err;
        zor::handover_state rec;
        ASSERT_EQ(from.srv->detach(rec), 0);
        ASSERT_EQ(rec.listeners.size(), 2u);
        rec.listeners[0].tls = true;
        served to(one_loop(c.with_tls_settings));
        EXPECT_EQ(to.srv->adopt_state(rec, &err), zor::ERR_BAD_PARAM);
        EXPECT_FALSE(err.empty());
        ASSERT_EQ(to.srv->listening().size(), 1u);
        EXPECT_EQ(to.srv->listening()[0].rfind("tcp:", 0), 0u);
    }
}

}  // namespace

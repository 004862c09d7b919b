// Answers sent after their dispatch returned (zor/later_reply.h), on a real server: the
// loop serves on meanwhile, the answer comes in order with the connection's others, and an
// answer whose connection or server is gone is safe.
#include <gtest/gtest.h>
#include <zor/later_reply.h>
#include <zor/server.h>
#include <zor/zor.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "served.h"

namespace {

using namespace zor_server_test;

// Interface "later": method 1 takes its answer over and leaves it for the test; method 2
// answers at once with its text; method 3 sends the answer held first as "pid=42;" and
// stops the server, all inside its dispatch, so that its loop sees the stop before it could
// write the answer between two rounds.
class later_handler final : public zor::msg_cache {
   public:
    later_handler() : zor::msg_cache(s_methods, 4) {}
    const char* get_name() const override { return "later"; }

    bool wait_held(int timeout_ms = 5000) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, std::chrono::milliseconds(timeout_ms),
                                  [this] { return !m_held.empty(); });
    }
    zor::server* stop_me = nullptr;
    int sent_before_stop = 1;

    // Waits (bounded) until a held answer is there and takes it.
    bool take_held(zor::later_reply& out, int timeout_ms = 5000) {
        std::unique_lock<std::mutex> g(m_lock);
        if (!m_changed.wait_for(g, std::chrono::milliseconds(timeout_ms),
                                [this] { return !m_held.empty(); }))
            return false;
        out = std::move(m_held.front());
        m_held.erase(m_held.begin());
        return true;
    }
    int second_take = 0;  // what a second take of the same answer returned

   private:
    int do_hold(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        zor::later_reply answer;
        int r = answer.take(ch, hdr);
        if (r < 0) return ch->send_reply(hdr, r);
        std::lock_guard<std::mutex> g(m_lock);
        second_take = answer.take(ch, hdr);
        m_held.push_back(std::move(answer));
        m_changed.notify_all();
        return 0;
    }
    int do_echo(zor::channel* ch, const zor::msg_hdr& hdr, const char* text) {
        return ch->send_reply_raw(hdr, 0, text, std::strlen(text));
    }
    int do_answer_and_stop(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_held.empty()) return ch->send_reply(hdr, zor::ERR_NOT_FOUND);
            sent_before_stop = m_held.front().send(0, "pid=42;");
        }
        stop_me->stop();
        return ch->send_reply(hdr, 0);
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<zor::later_reply> m_held;
    static const zor::msg_cache::method s_methods[4];
};
const zor::msg_cache::method later_handler::s_methods[4] = {
    {nullptr, nullptr, nullptr},
    {"hold", zor::to_msg_fun(&later_handler::do_hold), ";"},
    {"echo", zor::to_msg_fun(&later_handler::do_echo), "text;text"},
    {"answer_and_stop", zor::to_msg_fun(&later_handler::do_answer_and_stop), ";"},
};

struct later_served {
    explicit later_served(unsigned loops) : h(settings(loops)) {
        handler = new later_handler();
        slot = static_cast<uint16_t>(h.core.get_dispatcher().register_handler(handler, false));
        path = dir.path() + "/s.sock";
    }
    static zor::server_settings settings(unsigned loops) {
        zor::server_settings s;
        s.loops = loops;
        return s;
    }
    temp_dir dir;
    served h;
    later_handler* handler = nullptr;
    uint16_t slot = 0;
    std::string path;
};

// A held answer does not hold its loop: later commands on the same connection, and other
// connections' commands, are answered first; the held one comes when it is sent.
TEST(later_reply, comes_after_the_dispatch_and_the_loop_serves_on_meanwhile) {
    for (unsigned loops : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(loops) + " loops");
        later_served s(loops);
        ASSERT_EQ(s.h.srv->listen(unix_at(s.path)), 0);
        ASSERT_EQ(s.h.srv->start(), 0);
        client c = client::local(s.path);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(command(s.slot, 1, 10, nullptr)));
        zor::later_reply answer;
        ASSERT_TRUE(s.handler->take_held(answer));
        EXPECT_TRUE(answer.pending());
        EXPECT_EQ(s.handler->second_take, zor::ERR_EXISTS);
        // Every other command is answered while the first waits, on every connection.
        std::vector<client> others;
        for (unsigned i = 0; i < loops * 2; ++i) others.push_back(client::local(s.path));
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(ask(c, s.slot, 2, "same connection"), "same connection");
            for (client& o : others) EXPECT_EQ(ask(o, s.slot, 2, "other"), "other");
        }
        EXPECT_EQ(answer.send(zor::ERR_FAILED, "reason=it took long;"), 0);
        EXPECT_FALSE(answer.pending());
        EXPECT_EQ(answer.send(0, "again;"), zor::ERR_BAD_PARAM) << "answered twice";
        reply r;
        ASSERT_TRUE(c.receive(r));
        EXPECT_EQ(r.hdr.flag, zor::FLAG_REPLY);
        EXPECT_EQ(r.hdr.reply, 10u);
        EXPECT_EQ(r.hdr.hret, zor::ERR_FAILED);
        EXPECT_EQ(r.text, "reason=it took long;");
        // Exactly one answer: the next command's answer is the next thing to come.
        EXPECT_EQ(ask(c, s.slot, 2, "after"), "after");
    }
}

// Whatever went first, sending the answer is safe: to a closed connection it is dropped,
// and a loop that no longer serves (stopped or destroyed) refuses it.
TEST(later_reply, an_answer_outliving_its_connection_or_server_is_safe) {
    enum gone_t { connection_closed, server_stopped, server_destroyed };
    struct row {
        const char* what;
        gone_t gone;
        int sent;
    };
    const row rows[] = {
        {"the connection closed", connection_closed, 0},
        {"the server stopped", server_stopped, zor::ERR_CLOSED},
        {"the server was destroyed", server_destroyed, zor::ERR_CLOSED},
    };
    for (const row& tc : rows) {
        SCOPED_TRACE(tc.what);
        later_served s(2);
        ASSERT_EQ(s.h.srv->listen(unix_at(s.path)), 0);
        ASSERT_EQ(s.h.srv->start(), 0);
        client c = client::local(s.path);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(command(s.slot, 1, 5, nullptr)));
        zor::later_reply answer;
        ASSERT_TRUE(s.handler->take_held(answer));
        switch (tc.gone) {
            case connection_closed:
                c.close();
                ASSERT_TRUE(s.h.events.wait_until(
                    [&] { return s.h.events.count(zor::server_event::closed) == 1; }));
                break;
            case server_stopped:
                s.h.srv->stop();
                EXPECT_EQ(s.h.srv->wait(), 0);
                break;
            case server_destroyed:
                s.h.srv.reset();
                break;
        }
        EXPECT_EQ(answer.send(0, "done;"), tc.sent);
        EXPECT_FALSE(answer.pending());
        if (tc.gone == connection_closed) {
            client another = client::local(s.path);
            EXPECT_EQ(ask(another, s.slot, 2, "serving on"), "serving on");
        }
    }
}

// An answer sent just before the server stops is written by the stopping loop, not lost
// (an upgrade's caller hears the new pid so): behind the answer its loop was building when
// it was sent.
TEST(later_reply, an_answer_sent_before_the_stop_is_written) {
    later_served s(1);
    s.handler->stop_me = s.h.srv.get();
    ASSERT_EQ(s.h.srv->listen(unix_at(s.path)), 0);
    ASSERT_EQ(s.h.srv->start(), 0);
    client c = client::local(s.path);
    ASSERT_TRUE(c.send(command(s.slot, 1, 8, nullptr)));
    ASSERT_TRUE(s.handler->wait_held());
    ASSERT_TRUE(c.send(command(s.slot, 3, 9, nullptr)));
    EXPECT_EQ(s.h.srv->wait(), 0);
    EXPECT_EQ(s.handler->sent_before_stop, 0);
    for (uint32_t serial : {9u, 8u}) {
        reply r;
        ASSERT_TRUE(c.receive(r)) << "no answer to " << serial;
        EXPECT_EQ(r.hdr.reply, serial);
        if (serial == 8) {
            EXPECT_EQ(r.text, "pid=42;");
        }
    }
}

// What it cannot answer it says so, and nothing is sent.
TEST(later_reply, refuses_what_it_cannot_answer) {
    struct plain_channel final : zor::channel {
        plain_channel() : zor::channel(nullptr) {}
        int transmit(vodavu::packet&, const char*, unsigned len) override {
            ++sent;
            return static_cast<int>(len);
        }
        int sent = 0;
    } plain;
    zor::msg_hdr hdr{};
    zor::later_reply answer;
    EXPECT_EQ(answer.take(&plain, hdr), zor::ERR_UNSUPPORTED) << "not a server's connection";
    EXPECT_FALSE(answer.pending());
    EXPECT_EQ(answer.send(0, "x;"), zor::ERR_BAD_PARAM) << "nothing taken";
    EXPECT_EQ(plain.sent, 0);

    later_served s(1);
    ASSERT_EQ(s.h.srv->listen(unix_at(s.path)), 0);
    ASSERT_EQ(s.h.srv->start(), 0);
    client c = client::local(s.path);
    ASSERT_TRUE(c.send(command(s.slot, 1, 3, nullptr)));
    ASSERT_TRUE(s.handler->take_held(answer));
    EXPECT_EQ(answer.send(0, std::string(1024, 'a')), zor::ERR_FORMAT);
    EXPECT_TRUE(answer.pending()) << "a refused text leaves the answer to send";
    EXPECT_EQ(answer.send(0, std::string(1022, 'a') + ";"), 0);
    reply r;
    ASSERT_TRUE(c.receive(r));
    EXPECT_EQ(r.hdr.reply, 3u);
    EXPECT_EQ(r.text.size(), 1023u);
}

}  // namespace

// A handler that throws, served by the library server in the test's own process: its call is
// answered with ERR_FAILED, the connection and the loop serve on, and the server still stops
// when asked. Anything that throws out of a loop otherwise fails the server instead of
// ending the program. Every case runs with one loop and several, under run() and start().
#include <gtest/gtest.h>
#include <unistd.h>
#include <zor/server.h>
#include <zor/zor.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness/host_harness.h"

namespace {

using namespace zor_host_test;

// Interface "thrower": methods that throw as a handler with a bug would, one that answers
// and then throws, one that may run beside others (several loops) and throws, and echo.
class throwing_handler final : public zor::msg_cache {
   public:
    enum : uint16_t { boom = 1, range, other, answer_then_throw, concurrent_boom, echo, count };
    throwing_handler() : zor::msg_cache(s_methods, count) {}
    const char* get_name() const override { return "thrower"; }
    bool concurrent(int m) const override { return m == concurrent_boom; }

   private:
    int do_boom(zor::channel*, const zor::msg_hdr&, const char* text) {
        throw std::runtime_error(std::string("boom with \"") + text + "\"");
    }
    int do_range(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        const std::vector<int> three(3);
        return ch->send_reply(hdr, 0, "v=%d;", three.at(7));
    }
    int do_other(zor::channel*, const zor::msg_hdr&, const char*) { throw 7; }
    int do_answer_then_throw(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        ch->send_reply(hdr, 0, "answered=1;");
        throw std::runtime_error("after the answer");
    }
    int do_concurrent_boom(zor::channel*, const zor::msg_hdr&, const char*) {
        throw std::runtime_error("concurrent boom");
    }
    int do_echo(zor::channel* ch, const zor::msg_hdr& hdr, const char* text) {
        return ch->send_reply_raw(hdr, 0, text, std::strlen(text));
    }
    static const zor::msg_cache::method s_methods[count];
};
const zor::msg_cache::method throwing_handler::s_methods[count] = {
    {nullptr, nullptr, nullptr},
    {"boom", zor::to_msg_fun(&throwing_handler::do_boom), "text;(throws)"},
    {"range", zor::to_msg_fun(&throwing_handler::do_range), ";(throws std::out_of_range)"},
    {"other", zor::to_msg_fun(&throwing_handler::do_other), ";(throws an int)"},
    {"answer_then_throw", zor::to_msg_fun(&throwing_handler::do_answer_then_throw),
     ";answered=1 (then throws)"},
    {"concurrent_boom", zor::to_msg_fun(&throwing_handler::do_concurrent_boom), ";(throws)"},
    {"echo", zor::to_msg_fun(&throwing_handler::do_echo), "text;text"},
};

struct mode {
    unsigned loops;
    bool use_run;  // run() in a thread of the test; else start() and wait()
};

std::string mode_name(const ::testing::TestParamInfo<mode>& info) {
    return std::to_string(info.param.loops) + (info.param.loops == 1 ? "_loop" : "_loops") +
           (info.param.use_run ? "_run" : "_start");
}

class handler_exception : public ::testing::TestWithParam<mode> {
   protected:
    void SetUp() override {
        slot = core.get_dispatcher().register_handler(new throwing_handler(), false);
        ASSERT_GT(slot, 0);
        zor::server_settings s;
        s.loops = GetParam().loops;
        s.events = [this](const zor::server_event& e) {
            if (e.kind != zor::server_event::handler_failed && e.kind != zor::server_event::failure)
                return;
            std::lock_guard<std::mutex> g(m_lock);
            (e.kind == zor::server_event::failure ? m_failures : m_handler_failed)
                .push_back(std::to_string(e.code) + " " + e.detail);
            m_changed.notify_all();
        };
        srv = std::make_unique<zor::server>(core, std::move(s));
        zor::address a;
        a.kind = zor::address::unix_socket;
        a.path = dir.path() + "/s.sock";
        ASSERT_EQ(srv->listen(a), 0);
        zor::address t;
        t.kind = zor::address::tcp;
        t.ip = "127.0.0.1";
        ASSERT_EQ(srv->listen(t), 0);
        for (const std::string& l : srv->listening()) {
            if (l.rfind("tcp:", 0) == 0) {
                zor::address parsed;
                ASSERT_EQ(zor::parse_address(l, parsed), 0);
                tcp_port = parsed.port;
            }
        }
        local_path = a.path;
        if (GetParam().use_run) {
            m_runner = std::thread([this] { m_run_result = srv->run(); });
        } else {
            ASSERT_EQ(srv->start(), 0);
        }
    }
    void TearDown() override {
        if (srv) srv->stop();
        if (m_runner.joinable()) m_runner.join();
        srv.reset();  // before the runtime it serves
    }
    // Stops the server and returns what run() or wait() returned.
    int stop_and_wait() {
        srv->stop();
        if (!GetParam().use_run) return srv->wait();
        m_runner.join();
        return m_run_result;
    }
    // What run() or wait() returns once the server ended by itself.
    int ended_result() {
        if (!GetParam().use_run) return srv->wait();
        m_runner.join();
        return m_run_result;
    }
    reply call(client& c, uint16_t method, const char* text) {
        reply r;
        const uint32_t serial = next_serial();
        EXPECT_TRUE(c.send(command(static_cast<uint16_t>(slot), method, serial, text)));
        EXPECT_TRUE(c.receive(r)) << "no reply to method " << method;
        EXPECT_EQ(r.hdr.reply, serial);
        return r;
    }
    // The details of the events of kind failure (failures) or handler_failed, once there
    // are at least n of them.
    std::vector<std::string> wait_events(bool failures, size_t n) {
        std::unique_lock<std::mutex> g(m_lock);
        std::vector<std::string>& v = failures ? m_failures : m_handler_failed;
        m_changed.wait_for(g, std::chrono::seconds(20), [&] { return v.size() >= n; });
        return v;
    }

    temp_dir dir;
    zor::zorcore core;
    std::unique_ptr<zor::server> srv;
    int slot = -1;
    std::string local_path;
    uint16_t tcp_port = 0;

   private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_handler_failed, m_failures;
    std::thread m_runner;
    int m_run_result = 1;
};

TEST_P(handler_exception, the_call_fails_and_the_connection_serves_on) {
    struct row {
        uint16_t method;
        const char* text;
        const char* said;  // what the reason and the event's detail tell
    };
    const row rows[] = {
        {throwing_handler::boom, "x=1;",
         "the handler threw std::runtime_error: boom with \\\"x=1;\\\""},
        {throwing_handler::range, nullptr, "the handler threw std::out_of_range: "},
        {throwing_handler::other, nullptr, "an exception that is not a std::exception"},
        {throwing_handler::concurrent_boom, nullptr,
         "the handler threw std::runtime_error: concurrent boom"},
    };
    client c = client::local(local_path);
    ASSERT_TRUE(c.ok());
    for (const row& r : rows) {
        SCOPED_TRACE(r.method);
        reply failed = call(c, r.method, r.text);
        EXPECT_EQ(failed.hdr.hret, zor::ERR_FAILED);
        // The test runs as the server's own user: the disclosure rule lets it read why.
        EXPECT_EQ(failed.text.rfind("reason=\"", 0), 0u) << failed.text;
        EXPECT_NE(failed.text.find(r.said), std::string::npos) << failed.text;
        // The same connection, and with several loops every other dispatch (which takes
        // every loop's lock), is served after it.
        EXPECT_EQ(call(c, throwing_handler::echo, "after=1;").text, "after=1;");
    }
    const std::vector<std::string> events = wait_events(false, std::size(rows));
    ASSERT_EQ(events.size(), std::size(rows));
    for (const std::string& e : events) {
        EXPECT_EQ(e.rfind(std::to_string(zor::ERR_FAILED) + " the handler threw", 0), 0u) << e;
    }
    EXPECT_NE(events[0].find("boom with \"x=1;\""), std::string::npos) << events[0];
    EXPECT_EQ(stop_and_wait(), 0);
    EXPECT_TRUE(wait_events(true, 0).empty());
}

TEST_P(handler_exception, network_peers_get_the_code_and_a_generic_reason) {
    client t = client::tcp(tcp_port);
    ASSERT_TRUE(t.ok());
    reply failed = call(t, throwing_handler::boom, "secret=1;");
    EXPECT_EQ(failed.hdr.hret, zor::ERR_FAILED);
    EXPECT_EQ(failed.text.rfind("reason=\"", 0), 0u) << failed.text;
    EXPECT_EQ(failed.text.find("secret"), std::string::npos) << failed.text;
    EXPECT_EQ(failed.text.find("boom"), std::string::npos) << failed.text;
    EXPECT_EQ(call(t, throwing_handler::echo, "after=1;").text, "after=1;");
    // The program's own event sink is told the whole text.
    const std::vector<std::string> events = wait_events(false, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("secret=1;"), std::string::npos) << events[0];
    EXPECT_EQ(stop_and_wait(), 0);
}

TEST_P(handler_exception, a_handler_that_answered_and_then_threw_is_answered_once) {
    client c = client::local(local_path);
    ASSERT_TRUE(c.ok());
    reply r = call(c, throwing_handler::answer_then_throw, nullptr);
    EXPECT_EQ(r.hdr.hret, 0);
    EXPECT_EQ(r.text, "answered=1;");
    // A second answer to that command would come before this one's.
    EXPECT_EQ(call(c, throwing_handler::echo, "next=1;").text, "next=1;");
    EXPECT_EQ(wait_events(false, 1).size(), 1u);
    EXPECT_EQ(stop_and_wait(), 0);
}

TEST_P(handler_exception, an_exception_that_leaves_a_loop_fails_the_server) {
    client c = client::local(local_path);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(call(c, throwing_handler::echo, "up=1;").text, "up=1;");  // the loops serve
    ASSERT_EQ(srv->post([] { throw std::runtime_error("task failed"); }), 0);
    const std::vector<std::string> failures = wait_events(true, 1);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("ended on an exception: task failed"), std::string::npos)
        << failures[0];
    EXPECT_EQ(ended_result(), zor::ERR_FAILED);
    EXPECT_EQ(srv->post([] {}), zor::ERR_FAILED);  // it serves no more
}

INSTANTIATE_TEST_SUITE_P(modes, handler_exception,
                         ::testing::Values(mode{1, true}, mode{1, false}, mode{3, true},
                                           mode{3, false}),
                         mode_name);

}  // namespace

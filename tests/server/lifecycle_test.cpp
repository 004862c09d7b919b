// The server's life cycle as a program around it may get it wrong: calls out of their order
// (a listener added while it serves, a second run after a stop), and calls from inside a
// handler that would wait for the handler's own loop or take its connection away. Each is
// refused with its own result code and the server serves on or ends as it was asked to, with
// one loop and several, under run() and start(). Only the public header is used, as an
// embedding program would.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zor/server.h>
#include <zor/zor.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness/host_harness.h"

namespace {

using namespace zor_host_test;

// Interface "life": echo, and methods that call the server that serves them, as a
// shut-down or hand-over method of a program might. Each answers with what the server's
// call returned ("wait=<code>;").
class life_handler final : public zor::msg_cache {
   public:
    enum : uint16_t { echo = 1, stop_then_wait, stop_then_detach, start_again, listen_more, count };
    life_handler() : zor::msg_cache(s_methods, count) {}
    const char* get_name() const override { return "life"; }
    zor::server* srv = nullptr;

   private:
    int do_echo(zor::channel* ch, const zor::msg_hdr& hdr, const char* text) {
        return ch->send_reply_raw(hdr, 0, text, std::strlen(text));
    }
    int do_stop_then_wait(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        srv->stop();
        return ch->send_reply(hdr, 0, "wait=%d;", srv->wait());
    }
    int do_stop_then_detach(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        srv->stop();
        zor::handover_state st;
        const int r = srv->detach(st);
        zor::close_handover(st);
        return ch->send_reply(hdr, 0, "detach=%d;", r);
    }
    int do_start_again(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        std::string err;
        const int r = srv->start(&err);
        return ch->send_reply(hdr, 0, "start=%d;", r);
    }
    int do_listen_more(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        zor::address a;
        a.kind = zor::address::tcp;
        a.ip = "127.0.0.1";
        return ch->send_reply(hdr, 0, "listen=%d;", srv->listen(a));
    }
    static const zor::msg_cache::method s_methods[count];
};
const zor::msg_cache::method life_handler::s_methods[count] = {
    {nullptr, nullptr, nullptr},
    {"echo", zor::to_msg_fun(&life_handler::do_echo), "text;text"},
    {"stop_then_wait", zor::to_msg_fun(&life_handler::do_stop_then_wait), ";wait"},
    {"stop_then_detach", zor::to_msg_fun(&life_handler::do_stop_then_detach), ";detach"},
    {"start_again", zor::to_msg_fun(&life_handler::do_start_again), ";start"},
    {"listen_more", zor::to_msg_fun(&life_handler::do_listen_more), ";listen"},
};

struct mode {
    unsigned loops;
    bool use_run;  // run() in a thread of the test; else start() and wait()
};

// What GoogleTest prints for a mode (its bytes would include the padding after use_run).
void PrintTo(const mode& m, std::ostream* os) {
    *os << m.loops << (m.use_run ? " loops, run()" : " loops, start()");
}

std::string mode_name(const ::testing::TestParamInfo<mode>& info) {
    return std::to_string(info.param.loops) + (info.param.loops == 1 ? "_loop" : "_loops") +
           (info.param.use_run ? "_run" : "_start");
}

// A listening local socket at path, the way a service manager would pass one; -1 on failure.
int listening_socket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One server on a local socket, serving in the mode of the test.
class lifecycle : public ::testing::TestWithParam<mode> {
   protected:
    void SetUp() override {
        handler = new life_handler();
        slot = core.get_dispatcher().register_handler(handler, false);
        ASSERT_GT(slot, 0);
        zor::server_settings s;
        s.loops = GetParam().loops;
        srv = std::make_unique<zor::server>(core, std::move(s));
        handler->srv = srv.get();
        local_path = dir.path() + "/s.sock";
        zor::address a;
        a.kind = zor::address::unix_socket;
        a.path = local_path;
        ASSERT_EQ(srv->listen(a), 0);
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
    // What run() or wait() returned once the server ended (a handler may have stopped it).
    int ended_result() {
        if (!GetParam().use_run) return srv->wait();
        m_runner.join();
        return m_run_result;
    }
    // The text of the answer to method, or "(no reply)".
    std::string call(client& c, uint16_t method, const char* text = nullptr) {
        reply r;
        const uint32_t serial = next_serial();
        if (!c.send(command(static_cast<uint16_t>(slot), method, serial, text)) ||
            !c.receive(r, 10000))
            return "(no reply)";
        EXPECT_EQ(r.hdr.reply, serial);
        return r.text;
    }
    static std::string said(const char* what, int code) {
        return std::string(what) + "=" + std::to_string(code) + ";";
    }

    temp_dir dir;
    zor::zorcore core;
    life_handler* handler = nullptr;  // the dispatcher owns it
    std::unique_ptr<zor::server> srv;
    int slot = -1;
    std::string local_path;

   private:
    std::thread m_runner;
    int m_run_result = 1;
};

TEST_P(lifecycle, setting_up_while_it_serves_is_refused_and_serving_goes_on) {
    client c = client::local(local_path);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(call(c, life_handler::echo, "first=1;"), "first=1;");  // it serves
    const std::string adopt_path = dir.path() + "/adopt.sock";
    const std::string state_path = dir.path() + "/state.sock";
    const int adopt_fd = listening_socket(adopt_path);
    ASSERT_GE(adopt_fd, 0);
    struct row {
        const char* name;
        std::function<int(std::string*)> act;
        int code;
        const char* reason;  // what err holds
    };
    const row rows[] = {
        {"listen on a local socket",
         [&](std::string* err) {
             zor::address a;
             a.kind = zor::address::unix_socket;
             a.path = dir.path() + "/late.sock";
             return srv->listen(a, err);
         },
         zor::ERR_EXISTS, "before run() or start()"},
        {"listen on tcp",
         [&](std::string* err) {
             zor::address a;
             a.kind = zor::address::tcp;
             a.ip = "127.0.0.1";
             return srv->listen(a, err);
         },
         zor::ERR_EXISTS, "serves already"},
        {"adopt a listening socket", [&](std::string* err) { return srv->adopt(adopt_fd, err); },
         zor::ERR_EXISTS, "serves already"},
        {"adopt a handed-over state",
         [&](std::string* err) {
             zor::handover_state st;
             st.listeners.push_back({listening_socket(state_path), false});
             return srv->adopt_state(st, err);
         },
         zor::ERR_EXISTS, "serves already"},
        {"start again", [&](std::string* err) { return srv->start(err); }, zor::ERR_EXISTS,
         "runs already"},
        {"run again", [&](std::string* err) { return srv->run(err); }, zor::ERR_EXISTS,
         "runs already"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string err;
        EXPECT_EQ(r.act(&err), r.code) << err;
        EXPECT_NE(err.find(r.reason), std::string::npos) << err;
    }
    // Nothing was added: the one listener, and no socket file for the refused one.
    EXPECT_EQ(srv->listening(), std::vector<std::string>{"unix:" + local_path});
    EXPECT_NE(::access((dir.path() + "/late.sock").c_str(), F_OK), 0);
    // A refused adopt leaves the socket the caller's (still listening); a refused
    // adopt_state closed what it was handed, as it does on every failure.
    EXPECT_TRUE(client::local(adopt_path).ok());
    ::close(adopt_fd);
    EXPECT_FALSE(client::local(state_path).ok());
    EXPECT_EQ(call(c, life_handler::echo, "after=1;"), "after=1;");
    srv->stop();
    EXPECT_EQ(ended_result(), 0);
}

TEST_P(lifecycle, a_handler_that_misuses_its_server_is_answered_and_refused) {
    // start() and listen() from a handler while it serves; each row on the same server.
    client c = client::local(local_path);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(call(c, life_handler::start_again), said("start", zor::ERR_EXISTS));
    EXPECT_EQ(call(c, life_handler::listen_more), said("listen", zor::ERR_EXISTS));
    EXPECT_EQ(srv->listening().size(), 1u);
    EXPECT_EQ(call(c, life_handler::echo, "still=1;"), "still=1;");
    srv->stop();
    EXPECT_EQ(ended_result(), 0);
}

TEST_P(lifecycle, a_handler_that_stops_and_waits_gets_an_error_and_its_answer_goes_out) {
    client c = client::local(local_path);
    ASSERT_TRUE(c.ok());
    // Its own loop cannot end while it waits: wait() refuses rather than join itself or
    // say that the loops ended while this dispatch is still in one.
    EXPECT_EQ(call(c, life_handler::stop_then_wait), said("wait", zor::ERR_UNSUPPORTED));
    EXPECT_EQ(ended_result(), 0);
    // Once the loops ended, wait() from the program's thread is the ordinary one.
    EXPECT_EQ(srv->wait(), 0);
}

TEST_P(lifecycle, a_handler_that_stops_and_detaches_is_refused_until_the_loops_ended) {
    client c = client::local(local_path);
    ASSERT_TRUE(c.ok());
    // The connection would go with its answer still unwritten: refused, and answered.
    EXPECT_EQ(call(c, life_handler::stop_then_detach), said("detach", zor::ERR_EXISTS));
    EXPECT_EQ(ended_result(), 0);
    // After the loops ended the program detaches: the connection goes, whole.
    zor::handover_state st;
    EXPECT_EQ(srv->detach(st), 1);
    EXPECT_EQ(st.listeners.size(), 1u);
    zor::close_handover(st);
    EXPECT_TRUE(c.closed_within(5000));
    std::string err;
    EXPECT_EQ(srv->start(&err), zor::ERR_UNSUPPORTED);
    EXPECT_NE(err.find("detached"), std::string::npos) << err;
}

TEST_P(lifecycle, a_stopped_server_does_not_serve_again_and_its_late_peers_are_closed) {
    client early = client::local(local_path);
    ASSERT_TRUE(early.ok());
    ASSERT_EQ(call(early, life_handler::echo, "x=1;"), "x=1;");
    srv->stop();
    ASSERT_EQ(ended_result(), 0);
    struct row {
        const char* name;
        std::function<int(std::string*)> act;
        int code;
        const char* reason;
    };
    const row rows[] = {
        {"start", [&](std::string* err) { return srv->start(err); }, zor::ERR_UNSUPPORTED,
         "was stopped"},
        {"run", [&](std::string* err) { return srv->run(err); }, zor::ERR_UNSUPPORTED,
         "was stopped"},
        {"listen",
         [&](std::string* err) {
             zor::address a;
             a.kind = zor::address::tcp;
             a.ip = "127.0.0.1";
             return srv->listen(a, err);
         },
         zor::ERR_EXISTS, "has stopped"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string err;
        EXPECT_EQ(r.act(&err), r.code) << err;
        EXPECT_NE(err.find(r.reason), std::string::npos) << err;
    }
    // wait() after the end returns at once, as often as it is called.
    EXPECT_EQ(srv->wait(), 0);
    // A peer that connects now waits in the backlog for a server that takes the listener
    // over; none does here, so the destructor closes it, and the early peer, unserved.
    client late = client::local(local_path);
    ASSERT_TRUE(late.ok());
    ASSERT_TRUE(late.send(
        command(static_cast<uint16_t>(slot), life_handler::echo, next_serial(), "late=1;")));
    srv.reset();
    EXPECT_TRUE(late.closed_within(5000));
    EXPECT_TRUE(early.closed_within(5000));
}

TEST_P(lifecycle, wait_from_another_thread_returns_once_every_loop_ended) {
    // Served once: run() is under way (in its thread) before the waiter starts.
    client c = client::local(local_path);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(call(c, life_handler::echo, "w=0;"), "w=0;");
    std::atomic<bool> returned{false};
    int waited = 1;
    std::thread waiter([&] {
        waited = srv->wait();
        returned.store(true);
    });
    // It serves while the waiter waits, and the waiter has not come back.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call(c, life_handler::echo, "w=1;"), "w=1;");
    EXPECT_FALSE(returned.load());
    srv->stop();
    waiter.join();
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(ended_result(), 0);
}

INSTANTIATE_TEST_SUITE_P(modes, lifecycle,
                         ::testing::Values(mode{1, true}, mode{1, false}, mode{3, true},
                                           mode{3, false}),
                         mode_name);

// The message deadline is on for network peers by default, as zorhost has it, and 0 turns
// it off; local peers have none unless asked.
TEST(server_defaults, a_network_peer_gets_zorhost_s_message_deadline) {
    const zor::server_settings s;
    EXPECT_EQ(s.message_timeout_ms, 30000u);
    EXPECT_EQ(s.message_timeout_ms, zor::default_message_timeout_ms);
    EXPECT_EQ(s.idle_timeout_ms, 0u);
    EXPECT_FALSE(s.local_timeouts);
}

// With the default settings, TCP peers that each leave 65,000 bytes of a message unfinished
// are closed at the default deadline, and a local peer with a message unfinished is not: the
// figures of the closing note (the process's resident memory while they hold their bytes and
// after they were let go). Takes 30 s and more: run by hand (--gtest_also_run_disabled_tests).
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

TEST(server_defaults, DISABLED_the_default_deadline_closes_stalled_network_peers) {
    constexpr int peers = 300;
    zor::zorcore core;
    const int slot = core.get_dispatcher().register_handler(new life_handler(), false);
    ASSERT_GT(slot, 0);
    temp_dir dir;
    std::mutex lock;
    std::string closed_why;
    int timed_out = 0;
    zor::server_settings s;  // the defaults, and a record of why connections closed
    s.events = [&](const zor::server_event& e) {
        if (e.kind != zor::server_event::closed || e.code != zor::ERR_TIMEOUT) return;
        std::lock_guard<std::mutex> g(lock);
        if (closed_why.empty()) closed_why = e.detail;
        ++timed_out;
    };
    zor::server srv(core, std::move(s));
    zor::address local;
    local.kind = zor::address::unix_socket;
    local.path = dir.path() + "/d.sock";
    zor::address tcp;
    tcp.kind = zor::address::tcp;
    tcp.ip = "127.0.0.1";
    ASSERT_EQ(srv.listen(local), 0);
    ASSERT_EQ(srv.listen(tcp), 0);
    uint16_t port = 0;
    for (const std::string& l : srv.listening())
        if (l.rfind("tcp:", 0) == 0)
            port = static_cast<uint16_t>(std::stoi(l.substr(l.rfind(':') + 1)));
    ASSERT_NE(port, 0);
    ASSERT_EQ(srv.start(), 0);
    const long rss_before = status_kib("VmRSS:");
    // 65,000 bytes of a message of 65,024 and then nothing, from each network peer.
    const std::string big = command(static_cast<uint16_t>(slot), life_handler::echo, 1,
                                    std::string(65000, 'b').c_str());
    const std::string held = big.substr(0, 65000);
    std::vector<client> net;
    for (int i = 0; i < peers; ++i) {
        net.push_back(client::tcp(port));
        ASSERT_TRUE(net.back().ok());
        ASSERT_TRUE(net.back().send(held));
    }
    const std::string small = command(static_cast<uint16_t>(slot), life_handler::echo, 1, "half");
    client loc = client::local(local.path);
    ASSERT_TRUE(loc.send(small.substr(0, 10)));
    const auto start = clock_type::now();
    const long rss_held = status_kib("VmRSS:");
    for (client& c : net) EXPECT_TRUE(c.closed_within(60000));
    const double took = std::chrono::duration<double>(clock_type::now() - start).count();
    net.clear();
    // Memory goes back on the loops' tick after a mass close: ask for one more round.
    client probe = client::local(local.path);
    const std::string ping = command(static_cast<uint16_t>(slot), life_handler::echo, 2, "p");
    reply pr;
    ASSERT_TRUE(probe.send(ping) && probe.receive(pr));
    std::printf(
        "%d stalled tcp peers closed %.1f s after the last one sent; VmRSS %ld KiB "
        "before, %ld KiB holding, %ld KiB after, VmHWM %ld KiB\n",
        peers, took, rss_before, rss_held, status_kib("VmRSS:"), status_kib("VmHWM:"));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(timed_out, peers);
        EXPECT_NE(closed_why.find("is not whole after 30000 ms"), std::string::npos) << closed_why;
    }
    // The local peer is still open and is answered once it finishes its message.
    ASSERT_TRUE(loc.send(small.substr(10)));
    reply r;
    ASSERT_TRUE(loc.receive(r));
    EXPECT_EQ(r.text, "half");
    srv.stop();
    EXPECT_EQ(srv.wait(), 0);
}

}  // namespace

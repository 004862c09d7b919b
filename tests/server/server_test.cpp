// The library server in the test's own process: a zorcore with a test interface, served on a
// temporary local socket and on TCP, driven by raw clients of the host harness.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zor/server.h>
#include <zor/zor.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "harness/host_harness.h"

namespace {

using namespace zor_host_test;

// Interface "probe": method 1 echoes its text; method 2 fails without answering; method 3
// tells who the peer of the connection is.
class probe_handler final : public zor::msg_cache {
   public:
    // The count covers the empty entry at index 0 too, so it must stay equal to the size of
    // s_methods when a method is added.
    probe_handler() : zor::msg_cache(s_methods, 4) {}
    const char* get_name() const override { return "probe"; }

   private:
    int do_echo(zor::channel* ch, const zor::msg_hdr& hdr, const char* text) {
        return ch->send_reply_raw(hdr, 0, text, std::strlen(text));
    }
    // Sends nothing and only returns its error: the reply that the caller reads, and the
    // handler_failed event, then have to come from the server, which the transport test checks.
    int do_fail(zor::channel*, const zor::msg_hdr&, const char*) { return zor::ERR_BAD_PARAM; }
    int do_whoami(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        const zor::peer_identity* who = zor::peer_of(ch);
        if (!who) return zor::ERR_NOT_FOUND;
        // The ids are widened to long so that one format fits them, and an unset uid_t shows as
        // 4294967295 where long has 64 bits. An empty address is written as "-", which keeps a
        // value in that field for the tests to compare.
        return ch->send_reply(hdr, 0, "local=%d,uid=%ld,gid=%ld,pid=%ld,address=%s,conn=%llu;",
                              who->transport == zor::peer_identity::local, long(who->uid),
                              long(who->gid), long(who->pid),
                              who->address.empty() ? "-" : who->address.c_str(),
                              static_cast<unsigned long long>(who->conn));
    }
    static const zor::msg_cache::method s_methods[4];
};
// The position in the table is the method number a command carries: 1 is echo, 2 is fail, 3 is
// whoami. Reordering the entries breaks the numbers written out in the tests below.
const zor::msg_cache::method probe_handler::s_methods[4] = {
    {nullptr, nullptr, nullptr},
    {"echo", zor::to_msg_fun(&probe_handler::do_echo), "text;text"},
    {"fail", zor::to_msg_fun(&probe_handler::do_fail), ";(fails)"},
    {"whoami", zor::to_msg_fun(&probe_handler::do_whoami), ";local,uid,gid,pid,address,conn"},
};

// Every event the server reported, by kind.
class event_log {
   public:
    // The returned function keeps a pointer to this log, so the log must outlive the server that
    // holds the sink. It is called from the server's threads while the test reads, hence the lock.
    zor::server_event_sink sink() {
        return [this](const zor::server_event& e) {
            std::lock_guard<std::mutex> g(m_lock);
            m_kinds.push_back(e.kind);
            if (e.kind == zor::server_event::refused) m_refused_uid = e.uid;
        };
    }
    // Adds the result of each comparison, 0 or 1, under the lock, so a call sees a consistent list
    // even while events still arrive.
    int count(zor::server_event::kind_t k) {
        std::lock_guard<std::mutex> g(m_lock);
        int n = 0;
        for (auto x : m_kinds) n += x == k;
        return n;
    }
    // Waits (bounded) until at least n events of kind k came.
    bool wait_for(zor::server_event::kind_t k, int n, int timeout_ms = 3000) {
        auto deadline = zor::test::deadline_after(timeout_ms);
        // The lock is taken and released inside each count(), never held over the sleep, so the
        // sink can add events between two looks. More than n events also satisfy the wait.
        while (count(k) < n) {
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Gives 0 until a refusal came, and the last uid after several. The sink stores the kind and
    // the uid under one lock, so once wait_for() has seen a refused event the uid belonging to it
    // is there.
    uid_t refused_uid() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_refused_uid;
    }

   private:
    std::mutex m_lock;
    std::vector<zor::server_event::kind_t> m_kinds;
    uid_t m_refused_uid = 0;
};

// A runtime that counts the stop requests it gets.
struct counting_core : zor::zorcore {
    // Counts first and then passes the request on, so the runtime still does its own stopping. The
    // counter is atomic because the request may come on a server thread while the test thread
    // reads it.
    int sys_stop() override {
        ++stops;
        return zor::zorcore::sys_stop();
    }
    std::atomic<int> stops{0};
};

// A runtime with the probe interface, served by a server in threads of its own.
struct served {
    // The members are built before this body runs, so core and events are ready here. The sink has
    // to be put into s before s is moved into the server; events set later would not reach it.
    explicit served(zor::server_settings s = {}) {
        slot = core.get_dispatcher().register_handler(new probe_handler(), false);
        s.events = events.sink();
        srv = std::make_unique<zor::server>(core, std::move(s));
    }
    // A reset in the destructor's body comes before the destruction of any member, so core and
    // events are still alive while the server goes, whatever order they are declared in. Tests
    // that reset srv themselves are fine: a second reset does nothing.
    ~served() { srv.reset(); }  // before the runtime it serves
    counting_core core;
    event_log events;
    std::unique_ptr<zor::server> srv;
    // The interface id that commands to the probe must carry; -1 until the handler is registered.
    int slot = -1;
};

zor::address unix_at(const std::string& path) {
    zor::address a;
    a.kind = zor::address::unix_socket;
    a.path = path;
    return a;
}

// Leaves the port at its default, so the tests take the real one from listening() after listen().
// This way tests running side by side do not fight over a fixed port.
zor::address tcp_any_port() {
    zor::address a;
    a.kind = zor::address::tcp;
    a.ip = "127.0.0.1";
    return a;
}

client connect_to(const std::string& where) {
    if (where.rfind("unix:", 0) == 0) return client::local(where.substr(5));
    return client::tcp(static_cast<uint16_t>(std::stoi(where.substr(where.rfind(':') + 1))));
}

// Uses EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure the
// caller therefore goes on with whatever is in r, and its own check of the text or status fails as
// well.
reply ask(client& c, uint16_t ifid, uint16_t method, const char* text) {
    reply r;
    const uint32_t serial = next_serial();
    EXPECT_TRUE(c.send(command(ifid, method, serial, text)));
    EXPECT_TRUE(c.receive(r)) << "no reply to if " << ifid << " method " << method;
    EXPECT_EQ(r.hdr.reply, serial);
    return r;
}

/* Loops */

// Interface "busy": method 1 stays a while inside and records how many calls were inside
// at once; method 2 answers at once. Declared concurrent or not, as the test asks.
class busy_handler final : public zor::msg_cache {
   public:
    explicit busy_handler(bool concurrent, int stay_us)
        : zor::msg_cache(s_methods, 3), m_concurrent(concurrent), m_stay_us(stay_us) {}
    const char* get_name() const override { return "busy"; }
    // Ignores the method number, so both methods get the same declaration.
    bool concurrent(int) const override { return m_concurrent; }

    std::atomic<int> inside{0};
    // The highest value that inside ever reached. It only grows, and the test reads it after its
    // client threads are joined.
    std::atomic<int> most_inside{0};

   private:
    int do_stay(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        // The increment and the read are one atomic step, so two calls entering together get
        // different numbers, say 1 and 2, and the higher one is not missed.
        int now = ++inside;
        int seen = most_inside.load();
        // Raises the maximum without a lock. A failed exchange loads the current value into seen,
        // so the loop either tries again or ends because another call recorded as much. With now 3
        // and seen 1, if another call stores 2 first, the exchange fails, seen becomes 2 and the
        // next round stores 3.
        while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(m_stay_us));
        // Leaves the count before the reply goes out; otherwise a client's next command, sent on
        // that reply, could be counted together with a call that is already done.
        --inside;
        return ch->send_reply(hdr, 0);
    }
    int do_quick(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        return ch->send_reply(hdr, 0);
    }
    static const zor::msg_cache::method s_methods[3];
    const bool m_concurrent;
    const int m_stay_us;
};
const zor::msg_cache::method busy_handler::s_methods[3] = {
    {nullptr, nullptr, nullptr},
    {"stay", zor::to_msg_fun(&busy_handler::do_stay), ";"},
    {"quick", zor::to_msg_fun(&busy_handler::do_quick), ";"},
};

TEST(server_loops, only_methods_declared_concurrent_run_side_by_side) {
    for (bool concurrent : {true, false}) {
        SCOPED_TRACE(concurrent ? "declared concurrent" : "not declared");
        temp_dir dir;
        zor::server_settings s;
        s.loops = 4;
        served h(s);
        // The plain pointer is kept to read most_inside later, which is done while h is still
        // alive.
        auto* busy = new busy_handler(concurrent, 2000);
        const int slot = h.core.get_dispatcher().register_handler(busy, false);
        ASSERT_GT(slot, 0);
        ASSERT_EQ(h.srv->listen(unix_at(dir.path() + "/s.sock")), 0);
        ASSERT_EQ(h.srv->start(), 0);
        std::vector<std::thread> threads;
        std::atomic<int> answered{0};
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                client c = client::local(dir.path() + "/s.sock");
                for (int i = 0; i < 10; ++i) {
                    reply r;
                    // Each client waits for its answer before it sends again, so at most four
                    // calls are under way, one per connection. Four clients with 10 answered calls
                    // each make the 40 expected below.
                    if (c.send(command(slot, 1, i + 1, nullptr)) && c.receive(r) && r.hdr.hret == 0)
                        ++answered;
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(answered.load(), 40);
        if (concurrent) {
            // Two at once already proves the overlap. Asking for four would make the test depend
            // on how connections and threads happen to be scheduled.
            EXPECT_GE(busy->most_inside.load(), 2) << "four loops never ran it side by side";
        } else {
            // Exactly 1, not at most 1: a 0 would mean that the method never ran.
            EXPECT_EQ(busy->most_inside.load(), 1) << "entered by two threads at once";
        }
    }
}

TEST(server_loops, one_peers_burst_does_not_hold_the_loop) {
    // One loop; a peer sends 2000 commands of 200 us each at once (some 0.4 s of work).
    // Another peer's command must be answered long before that burst is done.
    temp_dir dir;
    zor::server_settings s;
    s.loops = 1;
    served h(s);
    const int slot = h.core.get_dispatcher().register_handler(new busy_handler(false, 200), false);
    ASSERT_EQ(h.srv->listen(unix_at(dir.path() + "/s.sock")), 0);
    ASSERT_EQ(h.srv->start(), 0);
    client hog = client::local(dir.path() + "/s.sock");
    // Connected before the burst is sent, so the wait measured below is for the command alone and
    // not for accepting a connection.
    client other = client::local(dir.path() + "/s.sock");
    std::string burst;
    for (int i = 0; i < 2000; ++i) burst += command(slot, 1, i + 1, nullptr);
    ASSERT_TRUE(hog.send(burst));
    // The burst is under way once its first answer is back.
    reply r;
    ASSERT_TRUE(hog.receive(r));
    ASSERT_TRUE(other.send(command(slot, 2, 1, nullptr)));
    ASSERT_TRUE(other.receive(r));
    // Both clients use serial 1. That is no clash, as replies are matched within one connection.
    EXPECT_EQ(r.hdr.reply, 1u);
    // Count what the burst got meanwhile: everything that has already arrived.
    int got = 1;
    while (hog.receive(r, 0)) ++got;
    // Half of the burst is a wide margin: 1000 calls of 200 us are 0.2 s of work, while a fair
    // loop should reach the other peer after a small part of it.
    EXPECT_LT(got, 1000) << "the other peer waited behind most of the burst";
    while (got < 2000 && hog.receive(r, 5000)) ++got;
    // The burst may be interrupted but not cut short: all 2000 answers must still arrive.
    EXPECT_EQ(got, 2000);
}

class server_loop_counts : public ::testing::TestWithParam<unsigned> {};  // 0: the default

TEST_P(server_loop_counts, many_clients_each_answered_in_order_on_unix_and_tcp) {
    EXPECT_GE(zor::default_loop_count(), 1u);
    EXPECT_LE(zor::default_loop_count(), zor::max_default_loops);
    temp_dir dir;
    zor::server_settings s;
    s.loops = GetParam();
    served h(s);
    // A setting of 0 is replaced by the default, so loop_count() must tell the number really used
    // and not the 0 that was passed.
    EXPECT_EQ(h.srv->loop_count(), GetParam() ? GetParam() : zor::default_loop_count());
    ASSERT_EQ(h.srv->listen(unix_at(dir.path() + "/s.sock")), 0);
    ASSERT_EQ(h.srv->listen(tcp_any_port()), 0);
    ASSERT_EQ(h.srv->listening().size(), 2u);  // a TCP port shared by the loops, once
    ASSERT_EQ(h.srv->start(), 0);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 32; ++t) {
        threads.emplace_back([&, t] {
            // Even and odd threads take different addresses, so 16 clients go to each of the two
            // listeners.
            client c = connect_to(h.srv->listening().at(t % 2));
            for (int i = 0; i < 50; ++i) {
                const std::string text = std::to_string(t) + "." + std::to_string(i);
                reply r;
                if (!c.send(command(h.slot, 1, i + 1, text.c_str())) || !c.receive(r) ||
                    r.hdr.reply != uint32_t(i + 1) || r.text != text)
                    return;
            }
            // Reached only after 50 correct answers in a row, because a wrong serial, a wrong text
            // or a broken connection returns early. So good counts whole clients, not replies.
            ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 32);
}

// The values 1 and 0 are named "one" and "default" in the test names. Another nonzero value would
// also be named "one", and gtest needs the names in a suite to be unique.
INSTANTIATE_TEST_SUITE_P(loops, server_loop_counts, ::testing::Values(1u, 0u),
                         [](const auto& param_info) {
                             return param_info.param ? "one" : "default";
                         });

/* Transports */

class server_transport : public ::testing::TestWithParam<bool> {};  // true: tcp

TEST_P(server_transport, serves_commands_meta_and_failures_and_many_clients) {
    temp_dir dir;
    zor::server_settings s;
    s.loops = 2;
    served h(s);
    const zor::address a = GetParam() ? tcp_any_port() : unix_at(dir.path() + "/s.sock");
    ASSERT_EQ(h.srv->listen(a), 0);
    ASSERT_EQ(h.srv->start(), 0);
    const std::string where = h.srv->listening().at(0);
    if (GetParam()) {
        EXPECT_NE(where, "tcp:127.0.0.1:0");  // the real port
    }

    client c = connect_to(where);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(ask(c, h.slot, 1, "hello").text, "hello");
    // Interface 1 belongs to the runtime itself; its method 3 looks up an interface by the name
    // that get_name() gives and answers with the id, which must be the slot from registration.
    EXPECT_EQ(ask(c, 1, 3, "name=probe;").text, "ifid=" + std::to_string(h.slot) + ";");
    // The handler sees who the peer is: credentials on a local socket, the address on TCP.
    const std::string who = ask(c, h.slot, 3, nullptr).text;
    if (GetParam()) {
        // TCP carries no credentials, so uid and gid are the unset value, -1 as an unsigned 32-bit
        // number, and pid is 0. Only the start is compared, because the client's own port differs
        // from run to run.
        EXPECT_EQ(
            who.rfind("local=0,uid=4294967295,gid=4294967295,pid=0,address=tcp:127.0.0.1:", 0), 0u)
            << who;
    } else {
        // The client lives in the test's process, so the credentials are the test's own. conn is 1
        // because this is the first connection to this server.
        EXPECT_EQ(who, "local=1,uid=" + std::to_string(getuid()) +
                           ",gid=" + std::to_string(getgid()) + ",pid=" + std::to_string(getpid()) +
                           ",address=-,conn=1;");
    }
    // A method that fails without answering still gets its error reply.
    EXPECT_EQ(ask(c, h.slot, 2, nullptr).hdr.hret, zor::ERR_BAD_PARAM);
    // Waited for rather than read at once, since the event is recorded on a server thread and may
    // come after the client already has its reply.
    EXPECT_TRUE(h.events.wait_for(zor::server_event::handler_failed, 1));

    // Several clients at once on two loops, each answered in order.
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            client k = connect_to(where);
            std::string batch;
            // All 100 commands go out together before the first reply is read, so the order is
            // tested with many commands queued on one connection. Client 3 at i = 17, for example,
            // expects serial 18 and text "t3-17".
            for (int i = 0; i < 100; ++i)
                batch += command(h.slot, 1, 1 + i,
                                 ("t" + std::to_string(t) + "-" + std::to_string(i)).c_str());
            if (!k.send(batch)) return;
            for (int i = 0; i < 100; ++i) {
                reply r;
                if (!k.receive(r) || r.hdr.reply != uint32_t(1 + i) ||
                    r.text != "t" + std::to_string(t) + "-" + std::to_string(i))
                    return;
            }
            ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 8);
    // Nine connections: the first client c and the eight threads.
    EXPECT_TRUE(h.events.wait_for(zor::server_event::accepted, 9));
}

INSTANTIATE_TEST_SUITE_P(kinds, server_transport, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "tcp" : "local"; });

/* Bad peers */

TEST(server_peers, a_wrong_magic_closes_only_that_connection) {
    temp_dir dir;
    served h;
    ASSERT_EQ(h.srv->listen(unix_at(dir.path() + "/s.sock")), 0);
    ASSERT_EQ(h.srv->start(), 0);
    client good = client::local(dir.path() + "/s.sock");
    client bad = client::local(dir.path() + "/s.sock");
    // Asked before and after the bad peer's garbage on the same connection, which shows that this
    // connection was neither closed nor replaced.
    EXPECT_EQ(ask(good, h.slot, 1, "one").text, "one");
    // The answer to the message before the garbage still arrives; then the stream ends.
    ASSERT_TRUE(bad.send(command(h.slot, 1, 7, "before") + "GARBAGE"));
    reply r;
    ASSERT_TRUE(bad.receive(r));
    EXPECT_EQ(r.text, "before");
    EXPECT_TRUE(bad.closed_within(3000));
    EXPECT_TRUE(h.events.wait_for(zor::server_event::bad_frame, 1));
    EXPECT_EQ(ask(good, h.slot, 1, "two").text, "two");
}

TEST(server_peers, uids_off_the_allow_list_are_refused) {
    temp_dir dir;
    zor::server_settings s;
    // A list with one uid that is not the test's own, so the client below is turned away.
    s.allow_uids = {getuid() + 1};
    served h(s);
    ASSERT_EQ(h.srv->listen(unix_at(dir.path() + "/s.sock")), 0);
    ASSERT_EQ(h.srv->start(), 0);
    client c = client::local(dir.path() + "/s.sock");
    // The connect itself can succeed, as the kernel completes it for a listening socket; the
    // refusal shows to the client as the end of the stream.
    EXPECT_TRUE(c.closed_within(3000));
    EXPECT_TRUE(h.events.wait_for(zor::server_event::refused, 1));
    EXPECT_EQ(h.events.refused_uid(), getuid());
    EXPECT_EQ(h.srv->connection_count(), 0u);
}

TEST(server_peers, a_peer_that_never_reads_is_paused_and_others_are_served) {
    temp_dir dir;
    served h;
    ASSERT_EQ(h.srv->listen(unix_at(dir.path() + "/s.sock")), 0);
    ASSERT_EQ(h.srv->start(), 0);
    client hog = client::local(dir.path() + "/s.sock");
    // The echo makes each reply as large as its command, so a peer that sends on without reading
    // makes about 60000 bytes of output pile up per command. That is what drives the server to
    // pause it.
    std::string big(60000, 'x');
    std::string batch = command(h.slot, 1, 1, big.c_str());
    size_t sent = 0;
    ASSERT_TRUE(hog.flood(batch, 64u << 20, sent, 500));
    EXPECT_TRUE(h.events.wait_for(zor::server_event::paused, 1));
    client other = client::local(dir.path() + "/s.sock");
    EXPECT_EQ(ask(other, h.slot, 1, "still").text, "still");
}

/* Sockets the program holds, stopping, exit */

TEST(server_control, serves_an_adopted_listening_socket_and_leaves_its_file) {
    temp_dir dir;
    const std::string path = dir.path() + "/held.sock";
    // The test makes this socket and its file itself, so the server has only the descriptor to
    // learn the path from.
    int fd = domain_create_server(path.c_str());
    ASSERT_GE(fd, 0);
    {
        served h;
        std::string err;
        // A socket that was neither bound nor set to listen. A refused descriptor stays with the
        // caller, which is why the test closes it.
        int not_listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(h.srv->adopt(not_listening, &err), zor::ERR_BAD_PARAM);
        EXPECT_NE(err.find("not a listening"), std::string::npos) << err;
        ::close(not_listening);
        ASSERT_EQ(h.srv->adopt(fd, &err), 0) << err;
        EXPECT_EQ(h.srv->listening().at(0), "unix:" + path);
        ASSERT_EQ(h.srv->start(), 0);
        client c = client::local(path);
        EXPECT_EQ(ask(c, h.slot, 1, "adopted").text, "adopted");
    }
    struct stat st {};
    // Checked after the inner block has destroyed the server, when its cleanup is over. A file
    // made by listen() is removed instead, as the next test shows.
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << "a file the server did not make was removed";
}

TEST(server_control, run_returns_after_stop_from_another_thread_and_removes_its_file) {
    temp_dir dir;
    const std::string path = dir.path() + "/s.sock";
    served h;
    ASSERT_EQ(h.srv->listen(unix_at(path)), 0);
    // Starts at 1, so the 0 checked at the end can only come from run().
    std::atomic<int> result{1};
    std::thread runner([&] { result = h.srv->run(); });
    client c = client::local(path);
    // Not just a check of the echo: the answer proves that the runner is already serving. Without
    // it, the second run() below could come first and block this thread.
    EXPECT_EQ(ask(c, h.slot, 1, "x").text, "x");
    EXPECT_EQ(h.srv->run(), zor::ERR_EXISTS);
    h.srv->stop();
    runner.join();
    EXPECT_EQ(result.load(), 0);
    // The file is looked for only after the server is destroyed, not right after run() returned.
    h.srv.reset();
    struct stat st {};
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(c.closed_within(1000));
}

// A signal handler gets no pointer of its own, so it finds the server here. The pointer must be
// set before the handler is installed, and the old action is restored before that server is
// destroyed.
zor::server* g_signal_target = nullptr;
extern "C" void stop_on_signal(int) { g_signal_target->stop(); }

TEST(server_control, stop_is_safe_from_a_signal_handler) {
    temp_dir dir;
    served h;
    ASSERT_EQ(h.srv->listen(unix_at(dir.path() + "/s.sock")), 0);
    g_signal_target = h.srv.get();
    struct sigaction sa {
    }, old{};
    sa.sa_handler = stop_on_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    std::atomic<int> result{1};
    pthread_t self_thread{};
    std::atomic<bool> started{false};
    std::thread runner([&] {
        self_thread = pthread_self();
        // Set after self_thread is written. The main thread reads self_thread only once it has
        // seen this atomic flag, which makes the plain write visible to it.
        started = true;
        result = h.srv->run();
    });
    while (!started) std::this_thread::yield();
    client c = client::local(dir.path() + "/s.sock");
    // The answer shows that run() is inside its loop, so the signal interrupts real serving and
    // not the start.
    EXPECT_EQ(ask(c, h.slot, 1, "x").text, "x");
    pthread_kill(self_thread, SIGUSR1);  // delivered on the serving thread itself
    runner.join();
    EXPECT_EQ(result.load(), 0);
    sigaction(SIGUSR1, &old, nullptr);
}

// Deliveries of SIGUSR1 or SIGTERM to a handler: a thread that left them unblocked took
// one that the server should have read.
std::atomic<int> g_stray_signals{0};
extern "C" void count_stray_signal(int) { ++g_stray_signals; }

TEST(server_control, signals_taken_are_read_by_a_loop_none_lost_while_the_loops_are_busy) {
    temp_dir dir;
    const std::string path = dir.path() + "/s.sock";
    zor::server_settings s;
    s.loops = 2;
    served h(s);
    ASSERT_EQ(h.srv->listen(unix_at(path)), 0);
    sigset_t set, old_mask;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    // With a null set this changes nothing and only saves the current mask, to be put back at the
    // end of the test.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &old_mask), 0);
    struct sigaction sa {
    }, old_usr1{}, old_term{};
    sa.sa_handler = count_stray_signal;
    sigemptyset(&sa.sa_mask);
    // Counting handlers take the place of the default action, which for both signals would end the
    // whole test process if one reached an unblocked thread.
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_usr1), 0);
    ASSERT_EQ(sigaction(SIGTERM, &sa, &old_term), 0);
    sigset_t empty;
    sigemptyset(&empty);
    // A refused empty set must not count as taken, since the call after it has to succeed.
    EXPECT_EQ(h.srv->take_signals(empty), zor::ERR_BAD_PARAM);
    std::atomic<int> usr1{0}, term{0};
    // Done before start() and before the client threads are made, because a new thread inherits
    // the signal mask of the thread that creates it. The callback's counters are atomic, as it
    // runs on a server thread.
    ASSERT_EQ(h.srv->take_signals(set,
                                  [&](int signo) {
                                      if (signo == SIGUSR1) ++usr1;
                                      if (signo == SIGTERM) ++term;
                                  }),
              0);
    EXPECT_EQ(h.srv->take_signals(set), zor::ERR_EXISTS);
    ASSERT_EQ(h.srv->start(), 0);
    // Clients that keep both loops busy the whole time.
    std::atomic<bool> done{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < 4; ++i) {
        busy.emplace_back([&] {
            client c = client::local(path);
            while (!done.load()) {
                std::string batch;
                // The same serial is used throughout, because these clients only count their
                // answers and do not match them.
                for (int k = 0; k < 16; ++k) batch += command(h.slot, 1, 1, "busy");
                if (!c.send(batch)) return;
                reply r;
                for (int k = 0; k < 16; ++k) {
                    if (!c.receive(r)) return;
                    ++answered;
                }
            }
        });
    }
    EXPECT_TRUE(zor::test::wait_until([&] { return answered.load() > 1000; }, 10000));
    // Each signal is seen before the next goes (pending signals of a kind merge into one).
    for (int i = 1; i <= 20; ++i) {
        SCOPED_TRACE(i);
        ::kill(::getpid(), SIGUSR1);
        // Compares for equality, so a signal told twice fails the test just as a lost one does.
        ASSERT_TRUE(zor::test::wait_until([&] { return usr1.load() == i; }, 5000)) << usr1.load();
    }
    // SIGUSR1 is only told: the server serves on. SIGTERM stops it.
    const long before = answered.load();
    // Up to 4 * 16 = 64 answers may belong to commands sent before the count was read. More than
    // 100 new ones therefore need commands sent afterwards, which proves that the server still
    // reads.
    EXPECT_TRUE(zor::test::wait_until([&] { return answered.load() > before + 100; }, 10000));
    ::kill(::getpid(), SIGTERM);
    // Nothing here calls stop(), so wait() can return only because SIGTERM ended the serving. The
    // callback is told of that signal as well.
    EXPECT_EQ(h.srv->wait(), 0);
    EXPECT_EQ(term.load(), 1);
    done.store(true);
    // Must come before the joins: a client may be blocked in receive(), where it does not look at
    // done, and the closed connection is what lets it return.
    h.srv.reset();  // closes the clients' connections
    for (auto& t : busy) t.join();
    EXPECT_EQ(g_stray_signals.load(), 0);
    // Back as before the test for the tests after it: nothing is left pending.
    sigset_t pending;
    sigpending(&pending);
    // A signal still pending would be delivered as soon as the old mask is back.
    EXPECT_FALSE(sigismember(&pending, SIGUSR1) || sigismember(&pending, SIGTERM));
    // The mask goes back while the counting handlers are still installed, so even a late signal
    // would meet them and not the default action.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR1, &old_usr1, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
}

TEST(server_control, meta_exit_stops_only_when_allowed_and_a_refusal_answers) {
    struct row {
        bool allow;
        int hret;  // what the caller reads, ERR_CLOSED: no answer, the stream ends
    };
    const row rows[] = {{false, zor::ERR_UNSUPPORTED}, {true, zor::ERR_CLOSED}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.allow ? "allowed" : "refused");
        temp_dir dir;
        zor::server_settings s;
        s.allow_exit = r.allow;
        served h(s);
        ASSERT_EQ(h.srv->listen(unix_at(dir.path() + "/s.sock")), 0);
        ASSERT_EQ(h.srv->start(), 0);
        client c = client::local(dir.path() + "/s.sock");
        // Interface 1, method 9 is the exit request; serial 5 is what a refusal must carry back.
        ASSERT_TRUE(c.send(command(1, 9, 5, nullptr)));
        if (r.allow) {
            // The test does not call stop() itself, so this returns only if the request alone
            // stopped the server.
            EXPECT_EQ(h.srv->wait(), 0);
            EXPECT_EQ(h.core.stops.load(), 1);
            EXPECT_EQ(h.events.count(zor::server_event::exit_requested), 1);
        } else {
            reply got;
            ASSERT_TRUE(c.receive(got));
            EXPECT_EQ(got.hdr.hret, r.hret);
            EXPECT_EQ(got.hdr.reply, 5u);
            // After the refusal the same connection must still work, and so must the server.
            EXPECT_EQ(ask(c, h.slot, 1, "on").text, "on");
        }
    }
}

TEST(server_control, listen_failures_say_why) {
    temp_dir dir;
    served h;
    std::string err;
    const std::string file = dir.file("plain", "x");
    // The path holds an ordinary file, which the server must report and not replace with its
    // socket.
    EXPECT_EQ(h.srv->listen(unix_at(file), &err), zor::ERR_FAILED);
    EXPECT_NE(err.find("not a socket"), std::string::npos) << err;
    zor::address busy = unix_at(dir.path() + "/busy.sock");
    ASSERT_EQ(h.srv->listen(busy), 0);
    ASSERT_EQ(h.srv->start(), 0);
    served second;
    EXPECT_EQ(second.srv->listen(busy, &err), zor::ERR_FAILED);
    EXPECT_NE(err.find("another process is listening"), std::string::npos) << err;

    // A TCP port held by one server is refused to another, also with a listener per loop
    // (SO_REUSEPORT must never let two servers split a port's peers).
    zor::server_settings four;
    four.loops = 4;
    // Both have four loops, so both may share ports among their own listeners. The kernel lets
    // sockets of one user share a port when all of them set SO_REUSEPORT, so the refusal cannot be
    // left to bind() on such sockets alone.
    served first(four), other(four);
    ASSERT_EQ(first.srv->listen(tcp_any_port()), 0);
    const std::string held = first.srv->listening().at(0);
    zor::address same;
    // Turns the text from listening(), which has the real port, back into an address, so the
    // second server asks for exactly the port that is held.
    ASSERT_EQ(zor::parse_address(held, same), 0);
    EXPECT_EQ(other.srv->listen(same, &err), zor::ERR_FAILED);
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
}

}  // namespace

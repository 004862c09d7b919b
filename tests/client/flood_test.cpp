// The client against a peer that answers the first command with an endless stream of
// commands and never reads their answers: the answers must not pile up in the client.
// The peer counts what the socket took from it; that bounds what the client read, and so
// what the client could have queued in answer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <zor/client.h>
#include <zor/dispatch.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "fake_peer.h"

namespace {

using namespace client_test;

constexpr int limit_ms = 5000;
// A flood stops here at the latest, so that a client without a bound costs a run this
// much and no more.
constexpr size_t flood_cap = 64u << 20;
// What a client with the bound lets the peer push: its unread answers, one read's worth
// and the socket buffers of both sides; far below the cap.
constexpr size_t pushed_bound = 8u << 20;

// Reads the first command, then sends commands until the client goes or flood_cap bytes
// went, reading nothing; holds the connection open until the test signals.
void flood(peer_io& io, fake_peer& self, std::atomic<size_t>& pushed) {
    message first;
    if (!io.read(first)) return;
    std::string chunk;  // whole commands, so that sending it round and round stays a stream
    for (uint32_t s = 1; chunk.size() + 64 < 64 * 1024; ++s)
        zor::append_command(chunk, s, 1, 1, "");
    size_t at = 0;
    while (pushed < flood_cap && !self.stopping()) {
        pollfd p{io.fd(), POLLOUT, 0};
        const int r = ::poll(&p, 1, 200);  // wakes up now and then to see the test stopping
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        if (p.revents & (POLLERR | POLLHUP)) break;
        const ssize_t n =
            ::send(io.fd(), chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;  // the client closed
        }
        pushed += static_cast<size_t>(n);
        at = (at + static_cast<size_t>(n)) % chunk.size();
    }
    self.wait_signal(60000);
}

struct outcome {
    int code = 0;
    std::string message;
    bool broken_after = false;  // the connection is broken afterwards
};

// The ways a program meets the flood: a blocking call, a call in flight, the C function;
// with commands answered ERR_NO_DISPATCHER or by an attached dispatcher.
TEST(client_flood, a_peer_that_leaves_its_answers_unread_breaks_the_connection) {
    zor::msg_dispatcher serving;  // meta alone: every command gets num=1;
    struct row {
        const char* what;
        std::function<outcome(const std::string& address)> run;
    };
    const row rows[] = {
        {"blocking call, answered ERR_NO_DISPATCHER",
         [](const std::string& address) {
             outcome o;
             zor::client c;
             if (c.connect(address, limit_ms) != 0) return o;
             zor::reply r = c.call(1, 1, "first", limit_ms);
             EXPECT_FALSE(r.from_peer);
             o.code = r.code;
             o.message = r.message;
             o.broken_after = c.broken() && c.call(1, 1, "again", limit_ms).code == r.code;
             EXPECT_GT(c.stats().peer_commands, zor::client::answer_limit / 24);
             return o;
         }},
        {"blocking call, answered by a dispatcher",
         [&serving](const std::string& address) {
             outcome o;
             zor::client c;
             c.attach(&serving);
             if (c.connect(address, limit_ms) != 0) return o;
             zor::reply r = c.call(1, 1, "first", limit_ms);
             EXPECT_FALSE(r.from_peer);
             o.code = r.code;
             o.message = r.message;
             o.broken_after = c.broken() && c.pending() == 0;
             return o;
         }},
        {"call in flight",
         [](const std::string& address) {
             outcome o;
             zor::client c;
             if (c.connect(address, limit_ms) != 0) return o;
             int calls = 0;
             c.start_call(1, 1, "first", limit_ms, [&](zor::reply&& r) {
                 ++calls;
                 o.code = r.code;
                 o.message = r.message;
             });
             EXPECT_EQ(c.wait(0, limit_ms), 0);
             EXPECT_EQ(calls, 1);
             o.broken_after = c.broken() && c.poll_events() == 0;
             return o;
         }},
        {"C function",
         [](const std::string& address) {
             outcome o;
             zor_client* c = zor_client_connect(address.c_str(), limit_ms);
             if (!c) return o;
             char out[256];
             o.code = zor_client_call(c, "calc.add", "a=1,b=2;", out, sizeof out, limit_ms);
             o.message = out;
             o.broken_after =
                 zor_client_call(c, "calc.add", "a=1,b=2;", out, sizeof out, limit_ms) == o.code &&
                 std::strstr(out, "is broken") != nullptr;
             zor_client_close(c);
             return o;
         }},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        std::atomic<size_t> pushed{0};
        fake_peer* self = nullptr;
        fake_peer peer([&](peer_io& io) { flood(io, *self, pushed); });
        self = &peer;
        ASSERT_TRUE(peer.ok());
        const outcome o = w.run(peer.address());
        peer.signal();
        ASSERT_TRUE(peer.finished(30000));
        EXPECT_EQ(o.code, zor::ERR_NO_BUFFER) << zor_result_name(o.code) << ": " << o.message;
        EXPECT_NE(o.message.find(peer.address() + " does not read its answers"), std::string::npos)
            << o.message;
        EXPECT_TRUE(o.broken_after);
        // The client stopped taking commands soon after its answers reached the bound.
        EXPECT_LT(pushed.load(), pushed_bound);
        EXPECT_GT(pushed.load(), zor::client::answer_limit / 2);
    }
}

// Only answers to the peer count: a peer that sends a burst of commands below the bound
// before it reads anything, while the client has queued far more of its own commands than
// the bound, gets every answer and answers every call.
TEST(client_flood, the_bound_counts_answers_and_not_the_callers_own_commands) {
    constexpr int own_calls = 20000;      // 20000 * 224 bytes: several times the bound
    constexpr int peer_commands = 20000;  // 20000 * 24 bytes: below it
    const std::string text(200, 'q');
    std::atomic<int> answers{0};
    fake_peer* self = nullptr;
    fake_peer peer([&](peer_io& io) {
        self->wait_signal();  // the client queued its calls
        std::string burst;
        for (int i = 0; i < peer_commands; ++i) zor::append_command(burst, i + 1, 1, 1, "");
        if (!io.send(burst)) return;
        std::string out;
        for (int seen = 0; seen < own_calls + peer_commands; ++seen) {
            message m;
            if (!io.read(m)) return;
            if (m.hdr.flag & zor::FLAG_REPLY) {
                answers += m.hdr.hret == zor::ERR_NO_DISPATCHER;
                continue;
            }
            zor::append_reply(out, m.hdr, 0, m.text);
            if (out.size() > 65536) {
                if (!io.send(out)) return;
                out.clear();
            }
        }
        io.send(out);
        message ignored;
        io.read(ignored, 60000);  // until the client closes
    });
    self = &peer;
    ASSERT_TRUE(peer.ok());
    zor::client c;
    ASSERT_EQ(c.connect(peer.address(), limit_ms), 0);
    int done = 0;
    for (int i = 0; i < own_calls; ++i)
        c.start_call(1, 1, text, 30000,
                     [&done, &text](zor::reply&& r) { done += r.code == 0 && r.text == text; });
    peer.signal();
    EXPECT_EQ(c.wait(0, 30000), 0);
    EXPECT_EQ(done, own_calls);
    EXPECT_FALSE(c.broken());
    EXPECT_EQ(c.stats().peer_commands, static_cast<uint64_t>(peer_commands));
    c.close();
    ASSERT_TRUE(peer.finished(30000));
    EXPECT_EQ(answers.load(), peer_commands);
}

}  // namespace

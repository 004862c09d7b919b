// The client against fake peers that answer late, out of order, not at all, or with
// bytes that are not messages, and that send commands to the client.
#include "fake_peer.h"

#include <gtest/gtest.h>
#include <zor/client.h>
#include <zor/dispatch.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace client_test;

// The deadline of calls that must succeed: scaled as the fake peer's own waits are, so that
// a peer that waits out a pause (stretched in a slow build) is still answered in time.
const int limit_ms = zor::test::scaled_ms(5000);

using zor::test::elapsed_ms;

TEST(client_fake, a_silent_peer_costs_the_deadline_and_no_more) {
    fake_peer peer([](peer_io& io) {
        message first, second;
        if (!io.read(first) || !io.read(second)) return;
        io.answer(second, "second");
        message ignored;
        io.read(ignored, 2000);  // until the client goes
    });
    ASSERT_TRUE(peer.ok());
    zor::client c;
    ASSERT_EQ(c.connect(peer.address(), limit_ms), 0);
    const auto start = clock_type::now();
    zor::reply r = c.call(1, 1, "first", 200);
    const int64_t took = elapsed_ms(start);
    EXPECT_EQ(r.code, zor::ERR_TIMEOUT);
    EXPECT_EQ(r.message, "no reply from " + peer.address() + " within 200 ms");
    // Bounded both ways: not before the deadline, and not stuck long after it.
    EXPECT_GE(took, 200);
    EXPECT_LT(took, 200 + 4000);
    EXPECT_FALSE(c.broken());
    r = c.call(1, 1, "second", limit_ms);
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.text, "second");
}

TEST(client_fake, a_late_reply_is_dropped_and_never_taken_by_the_next_call) {
    fake_peer* self = nullptr;
    fake_peer peer([&self](peer_io& io) {
        message first, second;
        if (!io.read(first)) return;
        self->wait_signal();  // the client gave up on the first call
        io.answer(first, "late");
        if (!io.read(second)) return;
        io.answer(second, "on time");
        message ignored;
        io.read(ignored, 2000);
    });
    self = &peer;
    ASSERT_TRUE(peer.ok());
    zor::client c;
    ASSERT_EQ(c.connect(peer.address(), limit_ms), 0);
    EXPECT_EQ(c.call(1, 1, "first", 100).code, zor::ERR_TIMEOUT);
    peer.signal();
    zor::reply r = c.call(1, 1, "second", limit_ms);
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.text, "on time");
    EXPECT_EQ(c.stats().late_replies, 1u);
    EXPECT_EQ(c.stats().strays, 0u);
}

TEST(client_fake, replies_out_of_order_reach_their_own_calls) {
    constexpr int n = 64;
    fake_peer peer([](peer_io& io) {
        std::vector<message> got(n);
        for (message& m : got)
            if (!io.read(m)) return;
        // Answer in reverse order, then the middle ones swapped pairwise.
        std::reverse(got.begin(), got.end());
        std::string all;
        for (const message& m : got) zor::append_reply(all, m.hdr, 0, "re:" + m.text);
        io.send(all);
        message ignored;
        io.read(ignored, 2000);
    });
    ASSERT_TRUE(peer.ok());
    zor::client c;
    ASSERT_EQ(c.connect(peer.address(), limit_ms), 0);
    std::vector<std::string> got(n);
    std::vector<int> order;
    for (int i = 0; i < n; ++i)
        ASSERT_NE(c.start_call(1, 1, std::to_string(i), limit_ms,
                               [&got, &order, i](zor::reply&& r) {
                                   got[i] = r.text;
                                   order.push_back(i);
                               }),
                  0u);
    EXPECT_EQ(c.wait(0, limit_ms), 0);
    for (int i = 0; i < n; ++i) EXPECT_EQ(got[i], "re:" + std::to_string(i));
    ASSERT_EQ(order.size(), static_cast<size_t>(n));
    EXPECT_EQ(order.front(), n - 1);  // delivered in the order the peer answered
}

TEST(client_fake, wait_for_one_serial_leaves_the_others_in_flight) {
    fake_peer peer([](peer_io& io) {
        message a, b;
        if (!io.read(a) || !io.read(b)) return;
        io.answer(b, "b");
        message ignored;
        io.read(ignored, 2000);
    });
    ASSERT_TRUE(peer.ok());
    zor::client c;
    ASSERT_EQ(c.connect(peer.address(), limit_ms), 0);
    int32_t code_a = 1;
    std::string text_b;
    c.start_call(1, 1, "a", 300, [&](zor::reply&& r) { code_a = r.code; });
    uint32_t sb = c.start_call(1, 1, "b", limit_ms, [&](zor::reply&& r) { text_b = r.text; });
    EXPECT_EQ(c.wait(sb, limit_ms), 0);
    EXPECT_EQ(text_b, "b");
    EXPECT_EQ(code_a, 1);  // still waiting
    EXPECT_EQ(c.pending(), 1u);
    EXPECT_EQ(c.wait(0, limit_ms), 0);
    EXPECT_EQ(code_a, zor::ERR_TIMEOUT);
}

// Peers that break the stream: every call in flight ends with the error, the connection
// is broken, and later calls fail at once with the same code.
TEST(client_fake, broken_streams_fail_every_pending_call) {
    zor::msg_hdr big{};
    big.magic = MSG_MAGIC;
    big.size = 100;
    big.flag = zor::FLAG_REPLY;
    const std::string truncated = std::string(reinterpret_cast<const char*>(&big), 24) + "0123";
    struct row {
        const char* what;
        std::function<std::string(const message& sync)> bytes;  // sent after both commands
        int32_t code;
        const char* message;
    };
    const row rows[] = {
        {"garbage", [](const message&) { return std::string("GARBAGE GARBAGE GARBAGE!"); },
         zor::ERR_BAD_HEADER,
         "the reply does not start with the message magic (got 47 41 52 42, expected ba b4 d8 "
         "b0)"},
        {"wrong magic after a good reply",
         [](const message& m) {
             std::string out;
             zor::append_reply(out, m.hdr, 0, "fine");
             zor::msg_hdr h{};
             h.magic = 0x01020304;
             return out + std::string(reinterpret_cast<const char*>(&h), sizeof h);
         },
         zor::ERR_BAD_HEADER, "(got 04 03 02 01, expected ba b4 d8 b0)"},
        {"text without NUL",
         [](const message& m) {
             return frame_bytes(m.hdr.serial, 0, "num=1;", zor::FLAG_REPLY, false);
         },
         zor::ERR_BAD_HEADER, "the text is not terminated by a NUL"},
        {"flag 0", [](const message& m) { return frame_bytes(m.hdr.serial, 0, "", 0); },
         zor::ERR_BAD_FLAG, "neither reply nor command (flag 0x00)"},
        {"close inside the text", [&](const message&) { return truncated; }, zor::ERR_CLOSED,
         "closed the connection in the middle of the reply's text"},
        {"close inside the header", [&](const message&) { return truncated.substr(0, 10); },
         zor::ERR_CLOSED, "closed the connection in the middle of the reply"},
        {"close before the reply", [](const message&) { return std::string(); }, zor::ERR_CLOSED,
         "closed the connection before the reply"},
        {"only strays",
         [](const message& m) {
             std::string flood;
             for (int i = 0; i < 70; ++i) flood += frame_bytes(m.hdr.serial + 100, 0, "num=1;");
             return flood;
         },
         zor::ERR_BAD_HEADER, "more than 64 messages that do not answer the command (serial "},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        fake_peer peer([&w](peer_io& io) {
            message async_cmd, sync_cmd;
            if (!io.read(async_cmd) || !io.read(sync_cmd)) return;
            io.send(w.bytes(sync_cmd));
            // Closing ends the stream for the rows that end without a fault of their own.
        });
        ASSERT_TRUE(peer.ok());
        zor::client c;
        ASSERT_EQ(c.connect(peer.address(), limit_ms), 0);
        zor::reply async_reply;
        bool async_done = false;
        c.start_call(1, 1, "async", limit_ms, [&](zor::reply&& r) {
            async_reply = std::move(r);
            async_done = true;
        });
        zor::reply r = c.call(1, 1, "sync", limit_ms);
        if (std::string(w.what) == "wrong magic after a good reply") {
            // The sync call got its answer before the fault; the fault comes next.
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.text, "fine");
            EXPECT_EQ(c.wait(0, limit_ms), 0);
        } else {
            EXPECT_EQ(r.code, w.code) << zor_result_name(r.code) << " " << r.message;
            EXPECT_FALSE(r.from_peer);
            EXPECT_NE(r.message.find(w.message), std::string::npos) << r.message;
        }
        ASSERT_TRUE(async_done);
        EXPECT_EQ(async_reply.code, w.code) << async_reply.message;
        EXPECT_NE(async_reply.message.find(w.message), std::string::npos) << async_reply.message;
        EXPECT_TRUE(c.broken());
        EXPECT_EQ(c.pending(), 0u);
        zor::reply later = c.call(1, 1, "again", limit_ms);
        EXPECT_EQ(later.code, w.code);
        EXPECT_NE(later.message.find("is broken"), std::string::npos) << later.message;
        // A new connection starts afresh (the listener still takes it).
        ASSERT_EQ(c.connect(peer.address(), limit_ms), 0);
        EXPECT_FALSE(c.broken());
    }
}

// Commands from the peer: answered by an attached dispatcher on the same connection, with
// ERR_NO_DISPATCHER without one, or passed over when the program says so.
TEST(client_fake, peer_commands_are_answered_on_the_connection) {
    zor::msg_dispatcher serving;  // meta alone: inum answers num=1;
    struct row {
        const char* what;
        zor::msg_dispatcher* dispatcher;
        zor::client::peer_commands policy;
        bool answered;
        int32_t hret;
        const char* text;
    };
    const row rows[] = {
        {"no dispatcher", nullptr, zor::client::peer_commands::answer_error, true,
         zor::ERR_NO_DISPATCHER, ""},
        {"dispatcher", &serving, zor::client::peer_commands::answer_error, true, 0, "num=1;"},
        {"passed over", nullptr, zor::client::peer_commands::pass_over, false, 0, ""},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        bool got_answer = false;
        message answer;
        fake_peer peer([&](peer_io& io) {
            message call;
            if (!io.read(call)) return;
            // A command to the client (serial 77), then the answer to the client's call.
            std::string cmd;
            zor::append_command(cmd, 77, 1, 1, "");
            io.send(cmd);
            got_answer = io.read(answer, w.answered ? limit_ms : 300);
            io.answer(call, "done");
            message ignored;
            io.read(ignored, 2000);
        });
        ASSERT_TRUE(peer.ok());
        zor::client c;
        c.attach(w.dispatcher);
        c.set_peer_commands(w.policy);
        ASSERT_EQ(c.connect(peer.address(), limit_ms), 0);
        zor::reply r = c.call(1, 2, "", limit_ms);
        EXPECT_EQ(r.code, 0) << r.message;
        EXPECT_EQ(r.text, "done");
        EXPECT_EQ(c.stats().peer_commands, 1u);
        c.close();
        ASSERT_TRUE(peer.finished());
        EXPECT_EQ(got_answer, w.answered);
        if (w.answered) {
            EXPECT_EQ(answer.hdr.flag, zor::FLAG_REPLY);
            EXPECT_EQ(answer.hdr.reply, 77u);
            EXPECT_EQ(answer.hdr.hret, w.hret);
            EXPECT_EQ(answer.text, w.text);
        }
    }
}

TEST(client_fake, a_peer_that_does_not_read_does_not_block_the_client) {
    // The peer reads nothing until the client has queued far more than the socket holds,
    // then answers everything; the client must never block in a send meanwhile.
    constexpr int n = 20000;
    fake_peer* self = nullptr;
    fake_peer peer([&self](peer_io& io) {
        self->wait_signal();
        std::string out;
        for (int i = 0; i < n; ++i) {
            message m;
            if (!io.read(m)) return;
            zor::append_reply(out, m.hdr, 0, m.text);
            if (out.size() > 65536) {
                if (!io.send(out)) return;
                out.clear();
            }
        }
        io.send(out);
        message ignored;
        io.read(ignored, 2000);
    });
    self = &peer;
    ASSERT_TRUE(peer.ok());
    zor::client c;
    ASSERT_EQ(c.connect(peer.address(), limit_ms), 0);
    int done = 0;
    const std::string text(200, 'q');
    const auto start = clock_type::now();
    for (int i = 0; i < n; ++i)
        c.start_call(1, 1, text, 30000,
                     [&done, &text](zor::reply&& r) { done += r.code == 0 && r.text == text; });
    // start_call returned for every call although the peer reads nothing yet.
    EXPECT_LT(elapsed_ms(start), 10000);
    EXPECT_TRUE(c.poll_events() & POLLOUT);
    peer.signal();
    EXPECT_EQ(c.wait(0, 30000), 0);
    EXPECT_EQ(done, n);
}

}  // namespace

namespace {

TEST(client_fake, serials_wrap_past_zero) {
    std::vector<uint32_t> serials;
    fake_peer peer([&serials](peer_io& io) {
        message m;
        while (io.read(m, 2000)) {
            serials.push_back(m.hdr.serial);
            io.answer(m, std::to_string(m.hdr.serial));
        }
    });
    ASSERT_TRUE(peer.ok());
    zor::client c;
    ASSERT_EQ(c.connect(peer.address(), limit_ms), 0);
    c.set_next_serial(0xfffffffeu);
    for (int i = 0; i < 4; ++i) {
        zor::reply r = c.call(1, 1, "x", limit_ms);
        ASSERT_EQ(r.code, 0) << r.message;
        EXPECT_EQ(r.text, std::to_string(r.hdr.reply));
    }
    c.close();
    ASSERT_TRUE(peer.finished());
    EXPECT_EQ(serials, (std::vector<uint32_t>{0xfffffffeu, 0xffffffffu, 1u, 2u}));
}

}  // namespace

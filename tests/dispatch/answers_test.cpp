// Every command gets exactly one answer: the dispatcher's error reply for a method that
// failed without answering, the methods that answer nothing by definition, replies that
// are never answered, and the channel's unformatted reply.
#include <gtest/gtest.h>
#include <zor/dispatch.h>
#include <zor/meta.h>

#include <string>

#include "support/recording_channel.h"

using namespace zor;
using zor_test::make_cmd;
using zor_test::recording_channel;

namespace {

enum : unsigned {
    meta_exec = 8,
    meta_exit = 9,
    meta_remind = 10,
    m_fail_silent = 1,
    m_fail_after_reply,
    m_fail_formatting,
    m_skip_and_fail,
    m_raw,
    m_answer_twice,
};

// An interface whose methods fail or answer in every way the dispatcher must handle.
class behaviours : public msg_cache {
   public:
    behaviours() : msg_cache(rows, 7) {}
    const char* get_name() const override { return "behave"; }

    int fail_silent(channel*, const msg_hdr&, const char*) { return ERR_UNSUPPORTED; }
    int fail_after_reply(channel* ch, const msg_hdr& hdr, const char*) {
        ch->send_reply(hdr, 0, "done;");
        return ERR_CLOSED;
    }
    int fail_formatting(channel* ch, const msg_hdr& hdr, const char*) {
        return ch->send_reply(hdr, 0, "%s", std::string(1024, 'f').c_str());
    }
    int skip_and_fail(channel* ch, const msg_hdr& hdr, const char*) {
        ch->skip_reply(hdr);
        return ERR_BAD_PARAM;
    }
    int raw(channel* ch, const msg_hdr& hdr, const char* para) {
        return ch->send_reply_raw(hdr, 0, para, std::string(para).size());
    }
    int answer_twice(channel* ch, const msg_hdr& hdr, const char*) {
        ch->send_reply(hdr, 0);
        return ch->send_reply(hdr, 0);
    }

   private:
    static const method rows[7];
};

const msg_cache::method behaviours::rows[7] = {
    {nullptr, nullptr, nullptr},
    {"fail_silent", to_msg_fun(&behaviours::fail_silent), ""},
    {"fail_after_reply", to_msg_fun(&behaviours::fail_after_reply), ""},
    {"fail_formatting", to_msg_fun(&behaviours::fail_formatting), ""},
    {"skip_and_fail", to_msg_fun(&behaviours::skip_and_fail), ""},
    {"raw", to_msg_fun(&behaviours::raw), ""},
    {"answer_twice", to_msg_fun(&behaviours::answer_twice), ""},
};

msg_hdr command(unsigned ifid, unsigned method, uint32_t serial, const std::string& text) {
    return make_cmd(ifid, method, serial,
                    static_cast<uint16_t>(text.empty() ? 0 : text.size() + 1));
}

class answers : public testing::Test {
   protected:
    void SetUp() override {
        ch.transmit_len = true;
        ASSERT_EQ(disp.register_handler(new behaviours(), false), 2);
    }
    msg_dispatcher disp;
    recording_channel ch{&disp};
};

}  // namespace

// What reaches the caller for each way a method ends, called by id and by name through
// meta.exec. The error reply carries the command's serial; through exec it is exec's own
// header (the target never answered), called directly the target's.
TEST_F(answers, each_command_gets_exactly_one_answer) {
    struct row {
        const char* method;
        unsigned id;
        int result;   // what the dispatch returns
        size_t sent;  // replies sent
        int hret;     // of the last reply
        const char* text;
    };
    const row rows[] = {
        {"fail_silent", m_fail_silent, ERR_UNSUPPORTED, 1, ERR_UNSUPPORTED, ""},
        {"fail_after_reply", m_fail_after_reply, ERR_CLOSED, 1, 0, "done;"},
        {"fail_formatting", m_fail_formatting, ERR_FORMAT, 1, ERR_FORMAT, ""},
        {"skip_and_fail", m_skip_and_fail, ERR_BAD_PARAM, 0, 0, ""},
        {"answer_twice", m_answer_twice, 24, 2, 0, ""},
    };
    for (const row& r : rows) {
        for (bool by_name : {false, true}) {
            SCOPED_TRACE(testing::Message() << r.method << (by_name ? " through exec" : " by id"));
            ch.sent.clear();
            const std::string text = by_name ? std::string("behave.") + r.method + ":" : "";
            const msg_hdr cmd =
                by_name ? command(1, meta_exec, 900, text) : command(2, r.id, 900, text);
            EXPECT_EQ(disp.dispatch(&ch, cmd, text.c_str()), r.result);
            ASSERT_EQ(ch.sent.size(), r.sent);
            if (r.sent == 0) continue;
            const msg_hdr h = ch.sent.back().hdr();
            EXPECT_EQ(h.flag, FLAG_REPLY);
            EXPECT_EQ(h.reply, 900u);
            EXPECT_EQ(h.hret, r.hret);
            EXPECT_EQ(ch.sent.back().text(), r.text);
            if (r.hret < 0) {
                EXPECT_EQ(h.size, 0);
                EXPECT_EQ(h.ifid, cmd.ifid);
                EXPECT_EQ(h.method, cmd.method);
            }
        }
    }
}

// meta.exit and meta.remind answer nothing by definition, called directly or through any
// depth of exec; exit's result still reaches the host.
TEST_F(answers, methods_that_answer_nothing_stay_silent) {
    struct row {
        unsigned method;
        const char* text;
        int result;
    };
    const row rows[] = {
        {meta_exit, "", ERR_EXIT},
        {meta_remind, "", 0},
        {meta_exec, "meta.exit:", ERR_EXIT},
        {meta_exec, "meta.remind:", 0},
        {meta_exec, "meta.exec:meta.exec:meta.exit:", ERR_EXIT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.method << " [" << r.text << "]");
        ch.sent.clear();
        EXPECT_EQ(disp.dispatch(&ch, command(1, r.method, 5, r.text), r.text), r.result);
        EXPECT_TRUE(ch.sent.empty());
    }
}

// A reply is consumed whatever it carries and wherever it is sent; a command with
// unknown bits beside the command bit is still a command.
TEST_F(answers, replies_are_never_answered) {
    struct row {
        unsigned ifid;
        unsigned method;
        uint8_t flag;
    };
    const row rows[] = {
        {2, m_fail_silent, FLAG_REPLY},
        {2, 99, FLAG_REPLY},
        {1, meta_exec, FLAG_REPLY | FLAG_COMMAND},
        {77, 1, FLAG_REPLY},
        {2, m_fail_silent, FLAG_REPLY | 0xF0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.ifid << "/" << r.method << " flag " << int(r.flag));
        ch.sent.clear();
        msg_hdr hdr = command(r.ifid, r.method, 6, "x;");
        hdr.flag = r.flag;
        hdr.hret = ERR_NOT_FOUND;
        disp.dispatch(&ch, hdr, "x;");
        EXPECT_TRUE(ch.sent.empty());
    }
    ch.sent.clear();
    msg_hdr odd = command(2, m_fail_silent, 8, "");
    odd.flag = FLAG_COMMAND | 0xF0;
    EXPECT_RESULT(disp.dispatch(&ch, odd, ""), ERR_UNSUPPORTED);
    ASSERT_EQ(ch.sent.size(), 1u);
    EXPECT_RESULT(ch.sent[0].hdr().hret, ERR_UNSUPPORTED);
}

// An answer that could not go out leaves the command unanswered: the dispatcher's bare
// error reply, which needs far less room, still tells the caller why.
TEST_F(answers, a_failed_send_is_answered_with_its_code) {
    ch.transmit_len = false;
    ch.transmit_result = ERR_NO_BUFFER;
    const std::string text = "abc";
    EXPECT_RESULT(disp.dispatch(&ch, command(2, m_raw, 31, text), text.c_str()), ERR_NO_BUFFER);
    ASSERT_EQ(ch.sent.size(), 2u);
    EXPECT_EQ(ch.sent[0].text(), "abc");
    EXPECT_EQ(ch.sent[1].bytes.size(), 24u);
    EXPECT_RESULT(ch.sent[1].hdr().hret, ERR_NO_BUFFER);
    EXPECT_EQ(ch.sent[1].hdr().reply, 31u);
}

// The channel counts what it transmitted as a reply and what a method skipped, nothing
// else: commands, refused sends and refused buffers leave the count alone.
TEST(channel_answers, the_count_moves_only_for_answers) {
    recording_channel ch;
    ch.transmit_len = true;
    const msg_hdr cmd = make_cmd(3, 1, 12);
    unsigned n = ch.get_answer_count();
    ch.send_cmd(3, 1, 1);
    ch.send_cmd(3, 1, 1, "a=%d;", 1);
    EXPECT_EQ(ch.get_answer_count(), n);
    ch.send_reply(cmd, 0);
    ch.send_reply(cmd, 0, "x=%d;", 2);
    ch.send_reply_raw(cmd, 0, "y", 1);
    msg_hdr reply = cmd;
    reply.flag = FLAG_REPLY;
    ch.send_message(reply, nullptr, 0);
    EXPECT_EQ(ch.get_answer_count(), n + 4);
    ch.skip_reply(cmd);
    EXPECT_EQ(ch.get_answer_count(), n + 5);
    ch.send_reply(cmd, 0, "%s", "");
    ch.transmit_len = false;
    ch.transmit_result = ERR_CLOSED;
    ch.send_reply(cmd, 0);
    ch.transmit_result = 0;
    ch.refuse_buffers = true;
    ch.send_reply(cmd, 0);
    EXPECT_EQ(ch.get_answer_count(), n + 5);
}

// The unformatted reply carries any length a message can hold, byte for byte, NULs
// included, and refuses what the size field cannot announce.
TEST(channel_answers, raw_reply_carries_the_text_whole) {
    struct row {
        size_t len;
        int result;  // 0: sent; else the refusal
    };
    const row rows[] = {{0, 0},    {1, 0},     {1023, 0},           {1024, 0},
                        {4096, 0}, {65534, 0}, {65535, ERR_FORMAT}, {1u << 20, ERR_FORMAT}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.len);
        recording_channel ch;
        ch.transmit_len = true;
        std::string text(r.len, 'r');
        for (size_t i = 0; i < r.len; i += 97) text[i] = static_cast<char>(i % 251);
        const int rc = ch.send_reply_raw(make_cmd(4, 2, 55), -7, text.data(), text.size());
        if (r.result != 0) {
            EXPECT_RESULT(rc, r.result);
            EXPECT_TRUE(ch.sent.empty());
            continue;
        }
        ASSERT_EQ(ch.sent.size(), 1u);
        const std::string& bytes = ch.sent[0].bytes;
        const msg_hdr h = ch.sent[0].hdr();
        EXPECT_EQ(rc, static_cast<int>(bytes.size()));
        EXPECT_EQ(h.flag, FLAG_REPLY);
        EXPECT_EQ(h.reply, 55u);
        EXPECT_EQ(h.hret, -7);
        EXPECT_EQ(h.ifid, 4);
        EXPECT_EQ(h.method, 2);
        if (r.len == 0) {
            EXPECT_EQ(h.size, 0);
            EXPECT_EQ(bytes.size(), 24u);
            continue;
        }
        EXPECT_EQ(h.size, r.len + 1);
        ASSERT_EQ(bytes.size(), 24 + r.len + 1);
        EXPECT_EQ(bytes.substr(24, r.len), text);
        EXPECT_EQ(bytes.back(), '\0');
    }
    recording_channel ch;
    EXPECT_RESULT(ch.send_reply_raw(make_cmd(4, 2), 0, nullptr, 3), ERR_BAD_PARAM);
    ch.refuse_buffers = true;
    EXPECT_RESULT(ch.send_reply_raw(make_cmd(4, 2), 0, "abc", 3), ERR_NO_BUFFER);
    EXPECT_TRUE(ch.sent.empty());
}

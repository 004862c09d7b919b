// The header fill rules, building whole messages in a caller's buffer, and the one-line
// header format.
#include <gtest/gtest.h>
#include <zor/protocol.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/header_fill.h"
#include "support/recording_channel.h"

using namespace zor;
using zor_test::make_cmd;

namespace {

// Copies the header out, because a char buffer need not be aligned for a msg_hdr. buf must hold at
// least 24 bytes.
msg_hdr read_hdr(const char* buf) {
    msg_hdr h;
    std::memcpy(&h, buf, sizeof h);
    return h;
}

// A buffer filled with a marker byte, so that untouched bytes can be told apart.
std::vector<char> marked(size_t n) { return std::vector<char>(n, '\xEE'); }

// Looks at the bytes from from up to, but not including, to; an empty range counts as untouched.
bool untouched(const std::vector<char>& buf, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (buf[i] != '\xEE') return false;
    return true;
}

}  // namespace

TEST(header_fill, reply_answers_the_command) {
    msg_hdr cmd = make_cmd(6, 9, 7, 12);
    // These three values belong to the command and must not leak into the reply, which gets its
    // own hret, reply and aux.
    cmd.hret = 55;
    cmd.reply = 44;
    cmd.aux = 3;
    msg_hdr out;
    // Stale bytes in every field, so that one the fill forgets does not pass as a zero.
    std::memset(&out, 0xEE, sizeof out);
    fill_reply_hdr(&out, cmd, ERR_NOT_FOUND, 300, 0x5A);
    EXPECT_EQ(out.magic, MSG_MAGIC);
    EXPECT_EQ(out.serial, 0u);
    EXPECT_EQ(out.reply, 7u);
    EXPECT_RESULT(out.hret, ERR_NOT_FOUND);
    EXPECT_EQ(out.ifid, 6);
    EXPECT_EQ(out.method, 9);
    // The size is the one passed in, not the command's 12.
    EXPECT_EQ(out.size, 300);
    EXPECT_EQ(out.flag, FLAG_REPLY);
    EXPECT_EQ(out.aux, 0x5A);
}

TEST(header_fill, reply_in_place_of_the_command) {
    msg_hdr h = make_cmd(6, 9, 7);
    // Output and command are the same header here. The serial has to be read before it is set to
    // 0, or the reply field would come out as 0 instead of 7.
    fill_reply_hdr(&h, h, 5, 0, 0);
    EXPECT_EQ(h.serial, 0u);
    EXPECT_EQ(h.reply, 7u);
    EXPECT_EQ(h.hret, 5);
    EXPECT_EQ(h.ifid, 6);
    EXPECT_EQ(h.method, 9);
    EXPECT_EQ(h.flag, FLAG_REPLY);
}

TEST(header_fill, command_sets_every_field) {
    msg_hdr out;
    std::memset(&out, 0xEE, sizeof out);
    // 0xFFFF is the largest ifid the 16-bit field holds, and it must arrive uncut.
    fill_cmd_hdr(&out, 0xFFFF, 8, 17, 0xAB);
    EXPECT_EQ(out.magic, MSG_MAGIC);
    EXPECT_EQ(out.serial, 0u);
    EXPECT_EQ(out.reply, 0u);
    EXPECT_EQ(out.hret, 0);
    EXPECT_EQ(out.ifid, 0xFFFF);
    EXPECT_EQ(out.method, 8);
    EXPECT_EQ(out.size, 17);
    EXPECT_EQ(out.flag, FLAG_COMMAND);
    EXPECT_EQ(out.aux, 0xAB);
}

TEST(create_msg, command_with_text) {
    std::vector<char> buf = marked(64);
    // 24 for the header, 7 for "ifid=3;" and 1 for the NUL: the result is the length of the whole
    // message.
    EXPECT_EQ(create_cmd(buf.data(), 64, 3, 4, "ifid=%d;", 3), 32);
    const unsigned char wire_magic[4] = {0xBA, 0xB4, 0xD8, 0xB0};
    EXPECT_EQ(std::memcmp(buf.data(), wire_magic, 4), 0);
    const msg_hdr h = read_hdr(buf.data());
    EXPECT_EQ(h.serial, 0u);
    EXPECT_EQ(h.reply, 0u);
    EXPECT_EQ(h.hret, 0);
    EXPECT_EQ(h.ifid, 3);
    EXPECT_EQ(h.method, 4);
    EXPECT_EQ(h.size, 8);
    EXPECT_EQ(h.flag, FLAG_COMMAND);
    // create_cmd has no aux parameter and sets 1.
    EXPECT_EQ(h.aux, 1);
    EXPECT_EQ(std::string(buf.data() + 24, 8), std::string("ifid=3;\0", 8));
    // The rest of the buffer keeps its marker: the builder does not clear what it does not use.
    EXPECT_TRUE(untouched(buf, 32, 64));
}

TEST(create_msg, reply_with_text) {
    const msg_hdr cmd = make_cmd(2, 5, 7);
    std::vector<char> buf = marked(64);
    // "no" and its NUL make a size of 3 and a message of 27 bytes.
    EXPECT_EQ(create_reply(buf.data(), 64, &cmd, ERR_BAD_PARAM, "%s", "no"), 27);
    const msg_hdr h = read_hdr(buf.data());
    EXPECT_EQ(h.magic, MSG_MAGIC);
    EXPECT_EQ(h.serial, 0u);
    EXPECT_EQ(h.reply, 7u);
    EXPECT_RESULT(h.hret, ERR_BAD_PARAM);
    EXPECT_EQ(h.ifid, 2);
    EXPECT_EQ(h.method, 5);
    EXPECT_EQ(h.size, 3);
    EXPECT_EQ(h.flag, FLAG_REPLY);
    EXPECT_EQ(h.aux, 1);
    EXPECT_STREQ(buf.data() + 24, "no");
}

TEST(create_msg, reply_from_a_header_inside_the_buffer) {
    // The command's header is read before the text overwrites what lies behind it.
    std::vector<char> buf = marked(64);
    const msg_hdr cmd = make_cmd(2, 5, 7);
    // Offset 24 is exactly where the text will be written, so the command's header lies in its
    // way.
    std::memcpy(buf.data() + 24, &cmd, sizeof cmd);
    const msg_hdr* inside = reinterpret_cast<const msg_hdr*>(buf.data() + 24);
    // 26 letters and the NUL are 27 bytes, enough to cover all 24 of the old header. Were it read
    // after formatting, the serial, ifid and method checked below would be letters.
    EXPECT_EQ(create_reply(buf.data(), 64, inside, 1, "%s", "abcdefghijklmnopqrstuvwxyz"), 51);
    const msg_hdr h = read_hdr(buf.data());
    EXPECT_EQ(h.reply, 7u);
    EXPECT_EQ(h.ifid, 2);
    EXPECT_EQ(h.method, 5);
}

// Texts that are empty, fit exactly or are one too long, for both builders: nothing but the
// whole message is ever written, and never the header for a refused text.
TEST(create_msg, text_room_limits) {
    struct row {
        int bufsize;
        int text_len;
        int result;
    };
    // A text needs 24 + its length + 1 bytes: 15 characters fill 40 exactly, 16 would need 41 and
    // give -1. The empty text gives 0, which is neither a message nor the error, even where only
    // 25 bytes are there.
    const row rows[] = {{40, 15, 40}, {40, 16, -1}, {40, 0, 0},  {25, 0, 0},
                        {25, 1, -1},  {26, 1, 26},  {64, 39, 64}};
    const msg_hdr cmd = make_cmd(1, 1, 9);
    for (const row& r : rows) {
        for (bool reply : {false, true}) {
            SCOPED_TRACE(std::to_string(r.bufsize) + " bytes, " + std::to_string(r.text_len) +
                         " characters, " + (reply ? "reply" : "command"));
            const std::string text(static_cast<size_t>(r.text_len), 'x');
            // The buffer is exactly as large as the builder is told, so a write past it leaves the
            // allocation and shows under a memory checker.
            std::vector<char> buf = marked(static_cast<size_t>(r.bufsize));
            const int got = reply ? create_reply(buf.data(), r.bufsize, &cmd, 0, "%s", text.c_str())
                                  : create_cmd(buf.data(), r.bufsize, 1, 1, "%s", text.c_str());
            EXPECT_EQ(got, r.result);
            if (r.result > 0) {
                const msg_hdr h = read_hdr(buf.data());
                EXPECT_EQ(h.size, r.text_len + 1);
                EXPECT_EQ(h.flag, reply ? FLAG_REPLY : FLAG_COMMAND);
                EXPECT_EQ(std::string(buf.data() + 24), text);
            } else {
                // Only the 24 header bytes are checked here; the room for the text behind them is
                // not looked at.
                EXPECT_TRUE(untouched(buf, 0, 24)) << "header written for a refused text";
            }
        }
    }
}

// The 16-bit size field ends at 65535: a text of 65535 characters would need 65536.
TEST(create_msg, text_must_fit_the_size_field) {
    // More than the 24 + 65536 bytes the longer text would need, so that only the size field can
    // be the limit.
    const int bufsize = 70000;
    std::vector<char> buf = marked(bufsize);
    const std::string longest(65534, 'y');
    // 65534 characters and the NUL give 65535, the largest size the field holds.
    EXPECT_EQ(create_cmd(buf.data(), bufsize, 1, 1, "%s", longest.c_str()), 65534 + 25);
    EXPECT_EQ(read_hdr(buf.data()).size, 65535);

    // The first call left its header in the buffer, so it is marked anew before the untouched
    // check.
    buf = marked(bufsize);
    const std::string too_long(65535, 'y');
    EXPECT_EQ(create_cmd(buf.data(), bufsize, 1, 1, "%s", too_long.c_str()), -1);
    EXPECT_TRUE(untouched(buf, 0, 24));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
TEST(create_msg, unusable_arguments_are_refused) {
    char buf[64];
    const msg_hdr cmd = make_cmd(1, 1);
    EXPECT_EQ(create_cmd(nullptr, 64, 1, 1, "a"), -1);
    // 24 bytes hold the header but leave no room for even the NUL of a text.
    EXPECT_EQ(create_cmd(buf, 24, 1, 1, "a"), -1);
    EXPECT_EQ(create_cmd(buf, -5, 1, 1, "a"), -1);
    EXPECT_EQ(create_reply(buf, 64, nullptr, 0, "a"), -1);
    EXPECT_EQ(create_reply(nullptr, 64, &cmd, 0, "a"), -1);
    // No format formats nothing: the empty text.
    const char* no_fmt = nullptr;
    // The result is 0 and not -1, as for an empty text; the channel's formatted sends turn a null
    // format into ERR_FORMAT.
    EXPECT_EQ(create_cmd(buf, 64, 1, 1, no_fmt), 0);
    EXPECT_EQ(create_reply(buf, 64, &cmd, 0, no_fmt), 0);
}
#pragma GCC diagnostic pop

TEST(print_msg_hdr, exact_lines) {
    msg_hdr cmd = make_cmd(3, 4, 5, 8);
    msg_hdr reply{};
    // The largest serial ends up in the reply field and must print as 4294967295, not as -1.
    fill_reply_hdr(&reply, make_cmd(1, 2, 0xFFFFFFFFu), ERR_NOT_FOUND, 0, 1);
    msg_hdr odd = make_cmd(127, 65535, 1, 4);
    // A flag that takes two hex digits, where the flags of the other rows take one.
    odd.flag = 0x1F;
    struct row {
        const char* name;
        msg_hdr hdr;
        const char* para;
        const char* line;
    };
    // The text is printed only if the header announces one: with size 0 a given text is left out.
    // A null text prints as nothing, even with a size of 8.
    const row rows[] = {
        {"command", cmd, "ifid=3;",
         "magic: b0d8b4ba, serial: 5, reply: 0, hret: 0, if: 3, method: 4, flag: 0x042, "
         "size: 8, para: ifid=3;\n"},
        {"reply without text, text given", reply, "ignored",
         "magic: b0d8b4ba, serial: 0, reply: 4294967295, hret: 80020004, if: 1, method: 2, "
         "flag: 0x041, size: 0, para: \n"},
        {"null text", cmd, nullptr,
         "magic: b0d8b4ba, serial: 5, reply: 0, hret: 0, if: 3, method: 4, flag: 0x042, "
         "size: 8, para: \n"},
        {"other flag", odd, "abc",
         "magic: b0d8b4ba, serial: 1, reply: 0, hret: 0, if: 127, method: 65535, flag: 0x041f, "
         "size: 4, para: abc\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        char buf[256];
        const int len = print_msg_hdr(buf, sizeof buf, &r.hdr, r.para);
        // The length returned does not count the NUL.
        EXPECT_EQ(len, static_cast<int>(std::strlen(r.line)));
        EXPECT_STREQ(buf, r.line);
    }
}

TEST(print_msg_hdr, line_must_fit_with_its_nul) {
    const msg_hdr cmd = make_cmd(3, 4, 5, 8);
    char buf[256];
    // This first call finds the line's length, which the calls below use as the exact limit.
    const int len = print_msg_hdr(buf, sizeof buf, &cmd, "ifid=3;");
    ASSERT_GT(len, 0);
    EXPECT_EQ(print_msg_hdr(buf, len + 1, &cmd, "ifid=3;"), len);
    // One byte less than needed: the characters would fit but not the NUL, and a cut line is
    // reported as a failure.
    EXPECT_LT(print_msg_hdr(buf, len, &cmd, "ifid=3;"), 0);
    EXPECT_LT(print_msg_hdr(buf, 10, &cmd, "ifid=3;"), 0);
    EXPECT_LT(print_msg_hdr(buf, 0, &cmd, "ifid=3;"), 0);
    EXPECT_LT(print_msg_hdr(nullptr, 256, &cmd, "ifid=3;"), 0);
    EXPECT_LT(print_msg_hdr(buf, 256, nullptr, "ifid=3;"), 0);
}

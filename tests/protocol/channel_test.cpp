// The channel's five sends (memory asked, bytes transmitted, results), its failures, and
// the hand-over of received messages to the dispatcher.
#include <gtest/gtest.h>
#include <zor/dispatch.h>
#include <zor/protocol.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "support/recording_channel.h"

using namespace zor;
using zor_test::make_cmd;
using zor_test::recording_channel;

namespace {

// One send of each kind, run on any channel.
struct send_case {
    const char* name;
    // Takes the base class, so the same case runs on any concrete channel a test brings.
    std::function<int(channel&)> send;
    unsigned buf_len;   // memory asked of get_buf
    unsigned sent_len;  // bytes handed to transmit
};

// Interface 4, method 6, serial 9: three different numbers, so that a mix-up of fields would show
// in a reply.
const msg_hdr g_cmd = make_cmd(4, 6, 9);
// sizeof counts the NUL too, so this is 4 bytes and the send_message case comes to 24 + 4 = 28.
const char g_data[] = "raw";

// A send without text asks for the 24 header bytes alone. A formatted one cannot know its length
// beforehand and asks for 24 + 1024 = 1048, then transmits only what it used: "n=42;" is 24 + 5 +
// 1 = 30 bytes and "ab" is 24 + 2 + 1 = 27, the NUL included.
std::vector<send_case> every_send() {
    return {
        {"send_reply", [](channel& ch) { return ch.send_reply(g_cmd, 5); }, 24, 24},
        {"send_reply with text", [](channel& ch) { return ch.send_reply(g_cmd, 0, "n=%d;", 42); },
         1048, 30},
        {"send_cmd", [](channel& ch) { return ch.send_cmd(1, 8, 0); }, 24, 24},
        {"send_cmd with text", [](channel& ch) { return ch.send_cmd(1, 8, 0, "%s", "ab"); }, 1048,
         27},
        {"send_message", [](channel& ch) { return ch.send_message(g_cmd, g_data, sizeof g_data); },
         28, 28},
    };
}

}  // namespace

TEST(channel_send, asks_get_buf_and_transmits_whole_message) {
    for (const send_case& c : every_send()) {
        SCOPED_TRACE(c.name);
        recording_channel ch;
        // Makes the transmit result the number of bytes handed over, so the return value can be
        // checked against sent_len.
        ch.transmit_len = true;
        EXPECT_EQ(c.send(ch), static_cast<int>(c.sent_len));
        // Compares the whole list: one request of exactly this size, so asking twice fails as
        // well.
        EXPECT_EQ(ch.buf_requests, std::vector<unsigned>{c.buf_len});
        // An ASSERT, because the next line indexes the first message.
        ASSERT_EQ(ch.sent.size(), 1u);
        EXPECT_EQ(ch.sent[0].bytes.size(), c.sent_len);
    }
}

TEST(channel_send, no_buffer_means_nothing_sent) {
    for (const send_case& c : every_send()) {
        SCOPED_TRACE(c.name);
        recording_channel ch;
        ch.refuse_buffers = true;
        EXPECT_RESULT(c.send(ch), ERR_NO_BUFFER);
        // The refusal is final: a send asks once and does not try again with another size.
        EXPECT_EQ(ch.buf_requests.size(), 1u);
        EXPECT_TRUE(ch.sent.empty());
    }
}

TEST(channel_send, transmit_result_comes_back_unchanged) {
    for (const send_case& c : every_send()) {
        // None of these equals the byte count of a case (24, 27, 28 or 30), so a send that
        // returned its own length instead of the transmit result would be caught.
        for (int result : {17, 0, -1, static_cast<int>(ERR_CLOSED)}) {
            SCOPED_TRACE(std::string(c.name) + " -> " + std::to_string(result));
            recording_channel ch;
            ch.transmit_result = result;
            EXPECT_RESULT(c.send(ch), result);
            // A failed transmit is not repeated; the caller alone decides what follows.
            EXPECT_EQ(ch.sent.size(), 1u);
        }
    }
}

TEST(channel_send, command_without_text) {
    recording_channel ch;
    ch.send_cmd(1, 8, 0);
    ASSERT_EQ(ch.sent.size(), 1u);
    const std::string& bytes = ch.sent[0].bytes;
    ASSERT_EQ(bytes.size(), 24u);
    // The magic as it lies in memory, lowest byte first; the check of h.magic below could not tell
    // a swapped byte order, since it reads the field with the same order it was written in.
    EXPECT_EQ(bytes.substr(0, 4), "\xBA\xB4\xD8\xB0");
    const msg_hdr h = ch.sent[0].hdr();
    EXPECT_EQ(h.magic, MSG_MAGIC);
    EXPECT_EQ(h.serial, 0u);
    EXPECT_EQ(h.reply, 0u);
    EXPECT_EQ(h.hret, 0);
    EXPECT_EQ(h.ifid, 1);
    EXPECT_EQ(h.method, 8);
    // Without text not even a NUL follows the header, so the size is 0 and not 1.
    EXPECT_EQ(h.size, 0);
    EXPECT_EQ(h.flag, FLAG_COMMAND);
    EXPECT_EQ(h.aux, 0);
}

TEST(channel_send, reply_without_text) {
    recording_channel ch;
    ch.send_reply(make_cmd(4, 6, 9), 5);
    ASSERT_EQ(ch.sent.size(), 1u);
    ASSERT_EQ(ch.sent[0].bytes.size(), 24u);
    const msg_hdr h = ch.sent[0].hdr();
    EXPECT_EQ(h.magic, MSG_MAGIC);
    EXPECT_EQ(h.serial, 0u);
    // The command's serial 9 comes back in the reply field, which ties the answer to its command;
    // the reply's own serial stays 0.
    EXPECT_EQ(h.reply, 9u);
    EXPECT_EQ(h.hret, 5);
    EXPECT_EQ(h.ifid, 4);
    EXPECT_EQ(h.method, 6);
    EXPECT_EQ(h.size, 0);
    EXPECT_EQ(h.flag, FLAG_REPLY);
    // send_reply takes no aux argument; its replies carry 1.
    EXPECT_EQ(h.aux, 1);
}

TEST(channel_send, formatted_reply_and_command) {
    recording_channel ch;
    ch.send_reply(make_cmd(4, 6, 9), ERR_NOT_FOUND, "name=\"%s\";", "meta");
    ch.send_cmd(2, 3, 7, "ifid=%d;", 12);
    ASSERT_EQ(ch.sent.size(), 2u);

    const msg_hdr r = ch.sent[0].hdr();
    EXPECT_EQ(r.reply, 9u);
    EXPECT_RESULT(r.hret, ERR_NOT_FOUND);
    EXPECT_EQ(r.ifid, 4);
    EXPECT_EQ(r.method, 6);
    EXPECT_EQ(r.flag, FLAG_REPLY);
    EXPECT_EQ(r.aux, 1);
    // name="meta"; has 12 characters, and the size field counts the NUL as well.
    EXPECT_EQ(r.size, 13);
    // The explicit length 13 keeps the final NUL in the expected bytes; a string built from the
    // literal alone would end before it.
    EXPECT_EQ(ch.sent[0].bytes, std::string(reinterpret_cast<const char*>(&r), 24) +
                                    std::string("name=\"meta\";\0", 13));

    const msg_hdr c = ch.sent[1].hdr();
    EXPECT_EQ(c.serial, 0u);
    EXPECT_EQ(c.reply, 0u);
    EXPECT_EQ(c.hret, 0);
    EXPECT_EQ(c.ifid, 2);
    EXPECT_EQ(c.method, 3);
    EXPECT_EQ(c.flag, FLAG_COMMAND);
    EXPECT_EQ(c.aux, 7);
    // "ifid=12;" is 8 characters and a NUL, so the whole message is 24 + 9 = 33 bytes.
    EXPECT_EQ(c.size, 9);
    EXPECT_EQ(ch.sent[1].bytes.size(), 33u);
    EXPECT_EQ(ch.sent[1].bytes.back(), '\0');
    EXPECT_EQ(ch.sent[1].text(), "ifid=12;");
}

// 1023 characters are the most a formatted send carries; nothing else gets through.
TEST(channel_send, text_length_limits) {
    struct row {
        size_t len;
        int result;  // ERR_FORMAT, or 0 (sent)
    };
    // Of the 1048 bytes asked for, 1024 are left behind the header: 1023 characters and the NUL
    // fill them, 1024 characters need one more. The empty text is refused too; a message without
    // text goes through the overloads that take no format.
    const row rows[] = {{1, 0}, {1023, 0}, {1024, ERR_FORMAT}, {5000, ERR_FORMAT}, {0, ERR_FORMAT}};
    for (const row& r : rows) {
        for (bool reply : {true, false}) {
            SCOPED_TRACE(std::to_string(r.len) + (reply ? " reply" : " command"));
            const std::string text(r.len, 'q');
            recording_channel ch;
            const int got = reply ? ch.send_reply(make_cmd(1, 1), 0, "%s", text.c_str())
                                  : ch.send_cmd(1, 1, 1, "%s", text.c_str());
            EXPECT_RESULT(got, r.result);
            if (r.result != 0) {
                EXPECT_TRUE(ch.sent.empty());
                // A refused text leaves no message to look at, and the checks below would index an
                // empty list.
                continue;
            }
            ASSERT_EQ(ch.sent.size(), 1u);
            // 25 is the header and the NUL, so 1023 characters give the full 1048 bytes.
            EXPECT_EQ(ch.sent[0].bytes.size(), r.len + 25);
            EXPECT_EQ(ch.sent[0].hdr().size, r.len + 1);
            EXPECT_EQ(ch.sent[0].text(), text);
        }
    }
}

// A null format is a caller's mistake that the compiler cannot see here; it is refused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
TEST(channel_send, null_format_is_refused) {
    recording_channel ch;
    const char* fmt = nullptr;
    EXPECT_RESULT(ch.send_reply(make_cmd(1, 1), 0, fmt), ERR_FORMAT);
    EXPECT_RESULT(ch.send_cmd(1, 1, 1, fmt), ERR_FORMAT);
    // Checked after both calls: neither the reply nor the command reached transmit.
    EXPECT_TRUE(ch.sent.empty());
}
#pragma GCC diagnostic pop

// ifid and method keep their low 16 bits, aux its low 8, in both send_cmd overloads.
TEST(channel_send, command_fields_are_cut_to_width) {
    struct row {
        int ifid, method, aux;
        uint16_t wire_ifid, wire_method;
        uint8_t wire_aux;
    };
    // 0x1FF keeps 0xFF and 0x100 keeps 0; 0x10002 and 0x20003 lose their bit above 16 and become 2
    // and 3; -1 and -2 wrap to 0xFFFF and 0xFFFE. None of these values is refused.
    const row rows[] = {{1, 8, 0x1FF, 1, 8, 0xFF},
                        {0x10002, 0x20003, 0x100, 2, 3, 0},
                        {-1, -2, -1, 0xFFFF, 0xFFFE, 0xFF}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.ifid) + "/" + std::to_string(r.method) + "/" +
                     std::to_string(r.aux));
        recording_channel ch;
        ch.send_cmd(r.ifid, r.method, r.aux);
        // The second overload goes to the same channel, so the loop below holds both messages to
        // the same expected fields.
        ch.send_cmd(r.ifid, r.method, r.aux, "x");
        ASSERT_EQ(ch.sent.size(), 2u);
        for (const zor_test::sent_message& m : ch.sent) {
            EXPECT_EQ(m.hdr().ifid, r.wire_ifid);
            EXPECT_EQ(m.hdr().method, r.wire_method);
            EXPECT_EQ(m.hdr().aux, r.wire_aux);
        }
    }
}

TEST(channel_send, message_goes_out_unchanged) {
    // A header that does not describe its data: size 50 for 4 bytes, a reply flag, odd aux.
    msg_hdr hdr = make_cmd(9, 9, 77, 50);
    hdr.flag = 0x05;
    hdr.aux = 0x42;
    hdr.hret = -3;
    recording_channel ch;
    // The length is given and not measured, so the NUL in the middle and the byte behind it must
    // arrive too.
    ch.send_message(hdr, "ab\0c", 4);
    ASSERT_EQ(ch.sent.size(), 1u);
    // Comparing raw bytes covers every header field at once: send_message corrects neither the
    // size of 50 nor the flag.
    EXPECT_EQ(ch.sent[0].bytes,
              std::string(reinterpret_cast<const char*>(&hdr), 24) + std::string("ab\0c", 4));
}

TEST(channel_send, message_without_data_is_the_header_alone) {
    const msg_hdr hdr = make_cmd(2, 2, 2);
    recording_channel ch;
    // A null pointer is accepted as long as the length is 0; with a length it is refused, as the
    // next test shows.
    ch.send_message(hdr, nullptr, 0);
    ASSERT_EQ(ch.sent.size(), 1u);
    EXPECT_EQ(ch.sent[0].bytes, std::string(reinterpret_cast<const char*>(&hdr), 24));
}

TEST(channel_send, message_data_must_be_there) {
    recording_channel ch;
    EXPECT_RESULT(ch.send_message(make_cmd(2, 2), nullptr, 5), ERR_BAD_PARAM);
    // 24 + 0xFFFFFFF0 wraps to 8 in 32 bits, which would ask for a tiny buffer and then copy far
    // too much. The length must be refused before any sum is used, and g_data, only 4 bytes long,
    // must not be read.
    EXPECT_RESULT(ch.send_message(make_cmd(2, 2), g_data, 0xFFFFFFF0u), ERR_NO_BUFFER);
    // Both refusals come before get_buf, so not even memory was asked for.
    EXPECT_TRUE(ch.buf_requests.empty());
    EXPECT_TRUE(ch.sent.empty());
}

namespace {

// Hands out memory of its own at an odd address, as a transport's output buffer may be:
// headers must be written there byte-wise, not through a msg_hdr pointer.
class odd_buffer_channel : public channel {
   public:
    odd_buffer_channel() : channel(nullptr) {}
    char* get_buf(vodavu::packet&, unsigned len) const override {
        // One byte more than len is needed because the first is skipped: 1048 asked for takes 1049
        // of the 1100 bytes.
        return len + 1 <= sizeof m_store ? m_store + 1 : nullptr;
    }
    int transmit(vodavu::packet&, const char* data, unsigned len) override {
        // True only if transmit gets the very pointer get_buf gave, so the message was built in
        // place and not copied elsewhere.
        from_own_memory = data == m_store + 1;
        bytes.assign(data, len);
        // A fixed 1 and not the length, which the test expects back from send_reply.
        return 1;
    }
    void fill_store(char c) { std::memset(m_store, c, sizeof m_store); }
    // The index counts from the start of the store, so byte i of a message is at i + 1.
    char store_byte(size_t i) const { return m_store[i]; }
    bool from_own_memory = false;
    std::string bytes;

   private:
    // The alignment of 8 is what makes m_store + 1 surely odd. The array is mutable because
    // get_buf is const yet hands out writable memory.
    alignas(8) mutable char m_store[1100];
};

}  // namespace

TEST(channel_send, sends_from_memory_of_the_concrete_channel) {
    odd_buffer_channel ch;
    EXPECT_EQ(ch.send_reply(make_cmd(3, 4, 5), 0, "%s", "odd"), 1);
    EXPECT_TRUE(ch.from_own_memory);
    ASSERT_EQ(ch.bytes.size(), 28u);
    msg_hdr h;
    // Copied out byte by byte, since a std::string gives no promise of alignment for a msg_hdr.
    std::memcpy(&h, ch.bytes.data(), 24);
    EXPECT_EQ(h.magic, MSG_MAGIC);
    EXPECT_EQ(h.reply, 5u);
    EXPECT_EQ(h.size, 4);
    EXPECT_STREQ(ch.bytes.c_str() + 24, "odd");
}

// The text is formatted into the memory that get_buf gave and no further: a refused text
// leaves the bytes behind the 1048 asked for alone.
TEST(channel_send, formatting_stays_inside_the_memory_asked_for) {
    // 1023 is the longest text that fits, 1024 misses by its NUL alone, and the others run well
    // past the end.
    for (size_t len : {1023u, 1024u, 1025u, 4000u}) {
        SCOPED_TRACE(len);
        odd_buffer_channel ch;
        ch.fill_store('\x5C');
        const std::string text(len, 'w');
        ch.send_cmd(1, 1, 1, "%s", text.c_str());
        // The message starts at store byte 1, so its 1048 bytes end at index 1048 and this is the
        // first byte behind them. With 1023 characters the NUL lands right before it.
        EXPECT_EQ(ch.store_byte(1 + 1048), '\x5C');
        EXPECT_EQ(ch.store_byte(1 + 1049), '\x5C');
    }
}

namespace {

// Keeps nothing of what it is sent, as storing a message would itself allocate and spoil the
// count. It leaves get_buf to the base class, so the sends use the packet's own memory.
class discard_channel : public channel {
   public:
    discard_channel() : channel(nullptr) {}
    int transmit(vodavu::packet&, const char*, unsigned len) override {
        return static_cast<int>(len);
    }
};

}  // namespace

// The packet's inline memory holds the largest formatted message, so sending touches no
// heap. The counter replaces operator new; sanitizer builds keep their own allocator.
TEST(channel_send, formatted_sends_do_not_allocate) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "allocation counting is off under sanitizers";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "allocation counting is off under sanitizers";
#endif
#endif
    discard_channel ch;
    const msg_hdr cmd = make_cmd(1, 2, 3);
    // The longest text allowed, built before the counting starts because the string needs the
    // heap.
    const std::string text(1023, 'z');
    const char* p = text.c_str();

    // The counter must see allocations at all, or the checks below prove nothing.
    const size_t probe = zor_test::allocation_count();
    // A direct call: the compiler may elide a new-expression, never an explicit call.
    ::operator delete(::operator new(sizeof(int)));
    // Exactly one more: the operator new is counted and the operator delete is not.
    ASSERT_EQ(zor_test::allocation_count(), probe + 1);

    const size_t before = zor_test::allocation_count();
    // Results go into locals and are checked only after the second count, so that no test macro
    // runs between the two.
    const int r1 = ch.send_reply(cmd, 0, "%s", p);
    const int r2 = ch.send_cmd(1, 2, 3, "%s", p);
    const int r3 = ch.send_reply(cmd, ERR_NOT_FOUND);
    const int r4 = ch.send_cmd(1, 2, 3);
    const size_t after = zor_test::allocation_count();
    EXPECT_EQ(after - before, 0u);
    EXPECT_EQ(r1, 1048);
    EXPECT_EQ(r2, 1048);
    EXPECT_EQ(r3, 24);
    EXPECT_EQ(r4, 24);
}

TEST(channel_state, dispatcher_and_tag) {
    msg_dispatcher d;
    recording_channel ch(&d);
    EXPECT_EQ(ch.get_dispatcher(), &d);
    EXPECT_EQ(ch.get_tag(), 0);
    ch.set_tag(12);

    // A copy takes over the dispatcher pointer and the tag; the assignment below must do the same
    // to a channel that had neither.
    recording_channel copy(ch);
    EXPECT_EQ(copy.get_dispatcher(), &d);
    EXPECT_EQ(copy.get_tag(), 12);

    recording_channel other;
    other = ch;
    EXPECT_EQ(other.get_dispatcher(), &d);
    EXPECT_EQ(other.get_tag(), 12);

    ch.set_dispatcher(nullptr);
    EXPECT_EQ(ch.get_dispatcher(), nullptr);
    // Each channel holds its own pointer: clearing it in the source leaves the copy attached.
    EXPECT_EQ(copy.get_dispatcher(), &d);
}

// Nothing serves the channel: a command hears so at once, a reply is consumed.
TEST(channel_receive, without_dispatcher) {
    recording_channel ch;
    EXPECT_RESULT(ch.on_message(make_cmd(1, 1, 77), ""), ERR_NO_DISPATCHER);
    // The error goes both ways: on_message returns it, and the sender gets a reply that carries it
    // under serial 77.
    ASSERT_EQ(ch.sent.size(), 1u);
    EXPECT_EQ(ch.sent[0].bytes.size(), 24u);
    EXPECT_EQ(ch.sent[0].hdr().flag, FLAG_REPLY);
    EXPECT_EQ(ch.sent[0].hdr().reply, 77u);
    EXPECT_RESULT(ch.sent[0].hdr().hret, ERR_NO_DISPATCHER);

    // Drops the first answer, so that the empty list below speaks for the reply alone.
    ch.sent.clear();
    msg_hdr reply = make_cmd(1, 1, 78);
    // Only the flag makes this a reply. It must not be answered, or two ends without a dispatcher
    // could go on answering each other.
    reply.flag = FLAG_REPLY;
    EXPECT_RESULT(ch.on_message(reply, ""), ERR_NO_DISPATCHER);
    EXPECT_TRUE(ch.sent.empty());
}

TEST(channel_receive, hands_message_to_dispatcher_with_itself) {
    msg_dispatcher d;
    recording_channel ch(&d);
    // Slot 9 is empty: the dispatcher answers on the channel it was given.
    EXPECT_RESULT(ch.on_message(make_cmd(9, 2, 31), ""), ERR_NOT_FOUND);
    // The answer arriving on ch is the proof that on_message passed this channel along with the
    // message.
    ASSERT_EQ(ch.sent.size(), 1u);
    EXPECT_EQ(ch.sent[0].hdr().reply, 31u);
    EXPECT_RESULT(ch.sent[0].hdr().hret, ERR_NOT_FOUND);
}

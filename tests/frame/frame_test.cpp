// The framing module: the reader that cuts a byte stream into whole messages, the writers
// that append them, and the output buffer of a served connection.
#include <gtest/gtest.h>
#include <zor/frame.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "server/output_buffer.h"
#include "support/recording_channel.h"

namespace {

using zor::msg_hdr;

std::string command(uint16_t ifid, uint16_t method, uint32_t serial, const char* text) {
    std::string out;
    zor::append_command(out, serial, ifid, method, text ? text : "");
    return out;
}

// A message of any header fields and payload: the size counts the payload as it is.
std::string raw_frame(uint16_t ifid, uint16_t method, uint32_t serial, const std::string& payload,
                      uint8_t flag = zor::FLAG_COMMAND, uint32_t magic = MSG_MAGIC) {
    zor::msg_hdr h{};
    h.magic = magic;
    h.serial = serial;
    h.ifid = ifid;
    h.method = method;
    h.size = static_cast<uint16_t>(payload.size());
    h.flag = flag;
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + payload;
}

/* The framing reader */

// Three messages as one stream: with text, without text, with a text that lacks its NUL.
std::string three_messages() {
    return command(2, 1, 1, "first") + command(2, 1, 2, nullptr) + raw_frame(2, 1, 3, "xyz");
}

// Feeds stream in pieces of `piece` bytes and collects every message the reader gives.
std::vector<std::pair<uint32_t, std::string>> read_in_pieces(const std::string& stream,
                                                             size_t piece, zor::buffer_pool* pool) {
    zor::frame_reader reader(pool);
    std::vector<std::pair<uint32_t, std::string>> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
        size_t n = std::min(piece, stream.size() - at);
        EXPECT_EQ(reader.feed(stream.data() + at, n), n);
        zor::frame f;
        int r;
        while ((r = reader.next(f)) == 1) {
            EXPECT_EQ(f.length, sizeof(msg_hdr) + f.hdr.size);
            if (f.hdr.size) {
                EXPECT_EQ(f.text, f.bytes + sizeof(msg_hdr));  // where it lies
            }
            got.emplace_back(f.hdr.serial, f.text);
        }
        EXPECT_EQ(r, 0);
        reader.release_if_empty();
    }
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_FALSE(reader.holds_block());
    return got;
}

TEST(frame_reader, gives_whole_messages_however_the_bytes_arrive) {
    const std::string stream = three_messages();
    const std::vector<std::pair<uint32_t, std::string>> expected = {
        {1, "first"}, {2, ""}, {3, "xy"}};
    zor::buffer_pool pool;
    for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{23}, size_t{24}, size_t{25},
                         size_t{31}, stream.size()}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(read_in_pieces(stream, piece, &pool), expected);
        EXPECT_EQ(read_in_pieces(stream, piece, nullptr), expected);
    }
    EXPECT_GE(pool.idle(), 1u);  // blocks went back to the pool
}

TEST(frame_reader, text_is_terminated_in_place) {
    zor::frame_reader reader;
    std::string stream = raw_frame(2, 1, 1, "abc") + raw_frame(2, 1, 2, std::string(1, '\0'));
    ASSERT_EQ(reader.feed(stream.data(), stream.size()), stream.size());
    zor::frame f;
    ASSERT_EQ(reader.next(f), 1);
    EXPECT_STREQ(f.text, "ab");
    EXPECT_EQ(f.bytes[sizeof(msg_hdr) + 2], '\0');
    ASSERT_EQ(reader.next(f), 1);
    EXPECT_STREQ(f.text, "");
    EXPECT_EQ(f.hdr.size, 1);
}

TEST(frame_reader, reports_a_wrong_magic_for_good) {
    struct row {
        const char* what;
        std::string stream;
        int good;  // messages before the fault
    };
    const row rows[] = {
        {"first byte", std::string("\x01", 1), 0},
        {"third byte", std::string("\xBA\xB4\x00", 3), 0},
        {"whole header", raw_frame(2, 1, 1, "", zor::FLAG_COMMAND, 0xDEADBEEFu), 0},
        {"after a good message", command(2, 1, 1, "ok") + "garbage", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        zor::frame_reader reader;
        reader.feed(r.stream.data(), r.stream.size());
        zor::frame f;
        for (int i = 0; i < r.good; ++i) EXPECT_EQ(reader.next(f), 1);
        EXPECT_RESULT(reader.next(f), zor::ERR_BAD_HEADER);
        EXPECT_RESULT(reader.next(f), zor::ERR_BAD_HEADER);
        std::string more = command(2, 1, 9, "later");
        reader.feed(more.data(), more.size());
        EXPECT_RESULT(reader.next(f), zor::ERR_BAD_HEADER);
    }
}

TEST(frame_reader, holds_the_largest_message_and_stops_taking_when_full) {
    zor::frame_reader reader;
    const std::string big = raw_frame(2, 1, 1, std::string(65535, 'b'));
    std::string stream = command(2, 1, 0, "lead") + big + big;
    size_t taken = reader.feed(stream.data(), stream.size());
    EXPECT_LT(taken, stream.size());  // the block is full of messages not handed out yet
    EXPECT_EQ(taken, zor::buffer_pool::block_size);
    zor::frame f;
    ASSERT_EQ(reader.next(f), 1);
    EXPECT_STREQ(f.text, "lead");
    ASSERT_EQ(reader.next(f), 1);
    EXPECT_EQ(f.hdr.size, 65535);
    EXPECT_EQ(std::strlen(f.text), 65534u);
    EXPECT_EQ(reader.next(f), 0);  // the second big one is incomplete
    // Consuming made room: the rest of the stream fits now.
    size_t rest = reader.feed(stream.data() + taken, stream.size() - taken);
    EXPECT_EQ(rest, stream.size() - taken);
    ASSERT_EQ(reader.next(f), 1);
    EXPECT_EQ(f.hdr.size, 65535);
    EXPECT_EQ(reader.next(f), 0);
}

TEST(output_buffer, grows_to_its_limit_and_gives_memory_back) {
    zor::buffer_pool pool;
    zor::output_buffer out(&pool);
    EXPECT_EQ(out.capacity(), 0u);
    // Room handed out but never committed leaves nothing queued.
    ASSERT_NE(out.reserve(1048), nullptr);
    EXPECT_TRUE(out.empty());
    out.release_if_empty();
    EXPECT_EQ(out.capacity(), 0u);

    std::string chunk(1000, 'c');
    size_t queued = 0;
    while (out.append(chunk.data(), chunk.size())) queued += chunk.size();
    EXPECT_EQ(out.size(), queued);
    EXPECT_LE(queued, zor::output_buffer::hard_limit);
    EXPECT_GT(queued + chunk.size(), zor::output_buffer::hard_limit);
    EXPECT_EQ(std::string(out.data(), 3), "ccc");

    out.consume(queued - 10);
    EXPECT_EQ(out.size(), 10u);
    EXPECT_TRUE(out.append("x", 1));  // room again after consuming
    out.consume(11);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(out.capacity(), 0u);
}

}  // namespace

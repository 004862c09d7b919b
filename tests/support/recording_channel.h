// A channel that keeps every message it transmits, for tests that check bytes.
#ifndef ZOR_TESTS_RECORDING_CHANNEL_H
#define ZOR_TESTS_RECORDING_CHANNEL_H

#include <gtest/gtest.h>
#include <zor/protocol.h>

#include <cstring>
#include <string>
#include <vector>

namespace zor_test {

// One transmitted message: its bytes, and the header and text read back from them.
struct sent_message {
    std::string bytes;
    zor::msg_hdr hdr() const {
        zor::msg_hdr h{};
        std::memcpy(&h, bytes.data(), bytes.size() < sizeof h ? bytes.size() : sizeof h);
        return h;
    }
    // The text without its NUL (bytes after the header up to the first NUL).
    std::string text() const {
        if (bytes.size() <= sizeof(zor::msg_hdr)) return std::string();
        return std::string(bytes.c_str() + sizeof(zor::msg_hdr));
    }
};

class recording_channel : public zor::channel {
   public:
    explicit recording_channel(zor::msg_dispatcher* d = nullptr) : zor::channel(d) {}

    int transmit(vodavu::packet& pkt, const char* data, unsigned len) override;
    char* get_buf(vodavu::packet& pkt, unsigned len) const override;

    std::vector<sent_message> sent;
    int transmit_result = 0;      // what transmit returns (len when transmit_len is set)
    bool transmit_len = false;    // return len instead of transmit_result
    bool refuse_buffers = false;  // get_buf gives null
    mutable std::vector<unsigned> buf_requests;  // every len asked of get_buf
};

// Builds a command header.
zor::msg_hdr make_cmd(unsigned ifid, unsigned method, uint32_t serial = 0, uint16_t size = 0);

}  // namespace zor_test

// Compares result codes and prints their names on failure: EXPECT_RESULT(r, ERR_NOT_FOUND).
std::string zor_result_str(int code);
#define EXPECT_RESULT(expr, code) EXPECT_EQ(zor_result_str(expr), zor_result_str(code))
#define ASSERT_RESULT(expr, code) ASSERT_EQ(zor_result_str(expr), zor_result_str(code))

#endif

/*
 * Logs each message and requested buffer length before choosing the result, so tests can inspect
 * refused ones too.
 */
#include "support/recording_channel.h"

#include <zor/frame.h>

#include <cstdio>

namespace zor_test {

int recording_channel::transmit(vodavu::packet&, const char* data, unsigned len) {
    sent.push_back(sent_message{std::string(data, len)});
    // transmit_len wins: 24 bytes return 24 even with transmit_result at -1.
    return transmit_len ? static_cast<int>(len) : transmit_result;
}

char* recording_channel::get_buf(vodavu::packet& pkt, unsigned len) const {
    buf_requests.push_back(len);
    if (refuse_buffers) return nullptr;
    return zor::channel::get_buf(pkt, len);
}

zor::msg_hdr make_cmd(unsigned ifid, unsigned method, uint32_t serial, uint16_t size) {
    // Only the low 16 bits survive: ifid 0x10001 becomes 1.
    return zor::command_header(serial, static_cast<uint16_t>(ifid), static_cast<uint16_t>(method),
                               size);
}

}  // namespace zor_test

std::string zor_result_str(int code) {
    char buf[96];
    const char* name = zor_result_name(code);
    // The number follows the name, so codes sharing a name still compare unequal.
    if (name)
        std::snprintf(buf, sizeof buf, "%s (0x%08X)", name, static_cast<unsigned>(code));
    else
        std::snprintf(buf, sizeof buf, "%d", code);
    return buf;
}

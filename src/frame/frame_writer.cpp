// Whole messages appended to a byte string: what clients and test peers send.
#include <zor/frame.h>

#include <cstring>

#include "protocol/header_fill.h"

namespace zor {

namespace {

// The size field in hdr is overwritten here, so callers may leave it unset. It counts the closing
// NUL: "ab" gives size 3 and MSG_HDR_SIZE + 3 bytes, while empty text gives a bare header with no
// NUL. Text that is too long is refused before out is touched.
int append(std::string& out, msg_hdr& hdr, std::string_view text) {
    if (text.size() > max_text) return ERR_FORMAT;
    hdr.size = text.empty() ? 0 : static_cast<uint16_t>(text.size() + 1);
    const size_t at = out.size();
    const size_t len = MSG_HDR_SIZE + hdr.size;
    out.resize(at + len);
    // Taken after the resize, which may move the string's buffer.
    char* p = &out[at];
    put_hdr(p, hdr);
    if (!text.empty()) {
        std::memcpy(p + MSG_HDR_SIZE, text.data(), text.size());
        p[len - 1] = '\0';
    }
    return static_cast<int>(len);
}

}  // namespace

msg_hdr command_header(uint32_t serial, uint16_t ifid, uint16_t method, uint16_t size) {
    msg_hdr hdr;
    fill_cmd_hdr(&hdr, ifid, method, size, 1);
    hdr.serial = serial;
    return hdr;
}

msg_hdr reply_header(const msg_hdr& cmd, int32_t hret, uint16_t size) {
    msg_hdr hdr;
    fill_reply_hdr(&hdr, cmd, hret, size, 1);
    return hdr;
}

int append_command(std::string& out, uint32_t serial, uint16_t ifid, uint16_t method,
                   std::string_view text) {
    // The size is left at its default because append sets it from the text.
    msg_hdr hdr = command_header(serial, ifid, method);
    return append(out, hdr, text);
}

int append_reply(std::string& out, const msg_hdr& cmd, int32_t hret, std::string_view text) {
    msg_hdr hdr = reply_header(cmd, hret);
    return append(out, hdr, text);
}

}  // namespace zor

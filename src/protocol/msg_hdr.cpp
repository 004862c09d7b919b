// Building whole messages in a caller's buffer, and formatting a header as one line.
#include <zor/protocol.h>

#include <cstdarg>
#include <cstdio>

#include "protocol/header_fill.h"

namespace {

using zor::msg_hdr;

// Formats the text behind the header's place in buf. Returns its length, 0 for the empty
// text, or -1 when the text and its NUL do not fit (in the room, or in the 16-bit size
// field) or cannot be formatted at all.
int format_text(char* buf, int bufsize, const char* fmt, va_list ap) {
    if (buf == nullptr || bufsize <= zor::MSG_HDR_SIZE) return -1;
    if (fmt == nullptr) return 0;
    const int room = bufsize - zor::MSG_HDR_SIZE;
    const int len = std::vsnprintf(buf + zor::MSG_HDR_SIZE, static_cast<size_t>(room), fmt, ap);
    if (len < 0 || len >= room || len >= 0xFFFF) return -1;
    return len;
}

}  // namespace

extern "C" {

ZOR_API int create_cmd(char* buf, int bufsize, unsigned short ifid, unsigned short method,
                       const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int len = format_text(buf, bufsize, fmt, ap);
    va_end(ap);
    if (len <= 0) return len;
    msg_hdr hdr;
    zor::fill_cmd_hdr(&hdr, ifid, method, static_cast<unsigned short>(len + 1), 1);
    zor::put_hdr(buf, hdr);
    return len + zor::MSG_HDR_SIZE + 1;
}

ZOR_API int create_reply(char* buf, int bufsize, const msg_hdr* hdr, int hret, const char* fmt,
                         ...) {
    if (hdr == nullptr) return -1;
    // Read before formatting: hdr may lie in buf, where the text goes.
    const msg_hdr cmd = *hdr;
    va_list ap;
    va_start(ap, fmt);
    const int len = format_text(buf, bufsize, fmt, ap);
    va_end(ap);
    if (len <= 0) return len;
    msg_hdr out;
    zor::fill_reply_hdr(&out, cmd, hret, static_cast<unsigned short>(len + 1), 1);
    zor::put_hdr(buf, out);
    return len + zor::MSG_HDR_SIZE + 1;
}

ZOR_API int print_msg_hdr(char* buf, int bufsize, const msg_hdr* hdr, const char* para) {
    if (buf == nullptr || bufsize <= 0 || hdr == nullptr) return -1;
    if (hdr->size == 0 || para == nullptr) para = "";
    // The fields are 32 bits wide; widen them explicitly for the long conversions, and print
    // hret's bits (a failure code shows as 80020004, not as a sign-extended 64-bit value).
    const int len = std::snprintf(
        buf, static_cast<size_t>(bufsize),
        "magic: %lx, serial: %lu, reply: %lu, hret: %lx, if: %u, method: %u, flag: 0x04%x, "
        "size: %u, para: %s\n",
        static_cast<unsigned long>(hdr->magic), static_cast<unsigned long>(hdr->serial),
        static_cast<unsigned long>(hdr->reply),
        static_cast<unsigned long>(static_cast<uint32_t>(hdr->hret)),
        static_cast<unsigned>(hdr->ifid), static_cast<unsigned>(hdr->method),
        static_cast<unsigned>(hdr->flag), static_cast<unsigned>(hdr->size), para);
    if (len < 0 || len >= bufsize) return -1;
    return len;
}

}  // extern "C"

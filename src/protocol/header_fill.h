// The two rules by which every builder of this library fills a message header: the reply
// to a command and a fresh command. Each sets all nine fields. Internal: the channel's
// sends, create_cmd / create_reply and the meta interface's "msgs" answer use them.
#ifndef ZOR_SRC_PROTOCOL_HEADER_FILL_H
#define ZOR_SRC_PROTOCOL_HEADER_FILL_H

#include <zor/types.h>

#include <cstring>

namespace zor {

// Fills out as the reply to command hdr: reply = hdr.serial, hdr's ifid and method, result
// hret, FLAG_REPLY. out may be &hdr: the command's fields are read before anything is
// written.
inline void fill_reply_hdr(msg_hdr* out, const msg_hdr& hdr, int hret, unsigned short size,
                           unsigned char aux) {
    const uint32_t serial = hdr.serial;
    const uint16_t ifid = hdr.ifid;
    const uint16_t method = hdr.method;
    out->magic = MSG_MAGIC;
    out->serial = 0;
    out->reply = serial;
    out->hret = hret;
    out->ifid = ifid;
    out->method = method;
    out->size = size;
    out->flag = FLAG_REPLY;
    out->aux = aux;
}

// Fills out as a command to method of interface ifid.
inline void fill_cmd_hdr(msg_hdr* out, unsigned short ifid, unsigned short method,
                         unsigned short size, unsigned char aux) {
    out->magic = MSG_MAGIC;
    out->serial = 0;
    out->reply = 0;
    out->hret = 0;
    out->ifid = ifid;
    out->method = method;
    out->size = size;
    out->flag = FLAG_COMMAND;
    out->aux = aux;
}

// Message memory comes from get_buf or a caller's char buffer and need not be aligned for
// msg_hdr: headers are filled in a local record and copied in with this.
inline void put_hdr(char* dst, const msg_hdr& hdr) { std::memcpy(dst, &hdr, sizeof hdr); }

}  // namespace zor

#endif  // ZOR_SRC_PROTOCOL_HEADER_FILL_H

// The channel: builds commands and replies in memory from get_buf and hands each whole
// message to transmit; hands received messages to its dispatcher.
#include <zor/dispatch.h>
#include <zor/protocol.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "protocol/header_fill.h"

namespace zor {

namespace {

// Memory asked for a message with a formatted text: the header, up to MSG_TEXT_MAX
// characters and the NUL. The packet's inline buffer holds exactly this much, so the
// formatted sends touch no heap.
constexpr unsigned text_msg_size = MSG_HDR_SIZE + MSG_TEXT_MAX + 1;

// The header of the message to send, filled by its rule before any memory is taken (so a
// command header that lies in memory get_buf hands out is read first); only `size` is set
// once the text is known.
msg_hdr reply_hdr(const msg_hdr& cmd, int hret) {
    msg_hdr hdr;
    fill_reply_hdr(&hdr, cmd, hret, 0, 1);
    return hdr;
}

msg_hdr cmd_hdr(int ifid, int method, int aux) {
    msg_hdr hdr;
    fill_cmd_hdr(&hdr, static_cast<unsigned short>(ifid), static_cast<unsigned short>(method), 0,
                 static_cast<unsigned char>(aux));
    return hdr;
}

int send_bare(channel& ch, const msg_hdr& hdr) {
    vodavu::packet pkt;
    char* buf = ch.get_buf(pkt, MSG_HDR_SIZE);
    if (buf == nullptr) return ERR_NO_BUFFER;
    put_hdr(buf, hdr);
    return ch.transmit(pkt, buf, MSG_HDR_SIZE);
}

int send_text(channel& ch, msg_hdr hdr, const char* fmt, va_list ap) {
    vodavu::packet pkt;
    char* buf = ch.get_buf(pkt, text_msg_size);
    if (buf == nullptr) return ERR_NO_BUFFER;
    if (fmt == nullptr) return ERR_FORMAT;
    // vsnprintf writes the NUL behind the text itself; a text it had to cut is refused.
    const int len = std::vsnprintf(buf + MSG_HDR_SIZE, MSG_TEXT_MAX + 1, fmt, ap);
    if (len <= 0 || len > MSG_TEXT_MAX) return ERR_FORMAT;
    hdr.size = static_cast<uint16_t>(len + 1);
    put_hdr(buf, hdr);
    return ch.transmit(pkt, buf, static_cast<unsigned>(len) + MSG_HDR_SIZE + 1);
}

}  // namespace

channel::channel(msg_dispatcher* dispatcher) : m_dispatcher(dispatcher), m_tag(0), m_answers(0) {}

channel::channel(const channel& other)
    : m_dispatcher(other.m_dispatcher), m_tag(other.m_tag), m_answers(0) {}

// Copies a pointer it does not own and a number: assigning a channel to itself changes nothing.
channel& channel::operator=(const channel& other) {  // NOLINT(bugprone-unhandled-self-assignment)
    m_dispatcher = other.m_dispatcher;
    m_tag = other.m_tag;
    return *this;
}

channel::~channel() {}

int channel::on_message(const msg_hdr& hdr, const char* data) {
    if (m_dispatcher == nullptr) {
        // A command on a channel nothing serves would otherwise wait out its caller's
        // time limit.
        if ((hdr.flag & FLAG_REPLY) == 0) send_reply(hdr, ERR_NO_DISPATCHER);
        return ERR_NO_DISPATCHER;
    }
    return m_dispatcher->dispatch(this, hdr, data);
}

int channel::counted(const msg_hdr& hdr, int rc) {
    if (rc >= 0 && (hdr.flag & FLAG_REPLY) != 0) m_answers.fetch_add(1, std::memory_order_relaxed);
    return rc;
}

int channel::skip_reply(const msg_hdr&) {
    m_answers.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

char* channel::get_buf(vodavu::packet& pkt, unsigned len) const {
    return pkt.reserved(len) ? pkt.bptr() : nullptr;
}

int channel::send_reply(const msg_hdr& hdr, int hret) {
    const msg_hdr reply = reply_hdr(hdr, hret);
    return counted(reply, send_bare(*this, reply));
}

int channel::send_reply(const msg_hdr& hdr, int hret, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int rc = vsend_reply(hdr, hret, fmt, ap);
    va_end(ap);
    return rc;
}

int channel::vsend_reply(const msg_hdr& hdr, int hret, const char* fmt, va_list ap) {
    const msg_hdr reply = reply_hdr(hdr, hret);
    return counted(reply, send_text(*this, reply, fmt, ap));
}

int channel::send_reply_raw(const msg_hdr& hdr, int hret, const char* text, size_t len) {
    if (len == 0) return send_reply(hdr, hret);
    if (text == nullptr) return ERR_BAD_PARAM;
    if (len > raw_text_max) return ERR_FORMAT;
    msg_hdr reply = reply_hdr(hdr, hret);
    reply.size = static_cast<uint16_t>(len + 1);
    const unsigned total = static_cast<unsigned>(len) + MSG_HDR_SIZE + 1;
    vodavu::packet pkt;
    char* buf = get_buf(pkt, total);
    if (buf == nullptr) return ERR_NO_BUFFER;
    // A channel that receives and sends in one buffer may hand out memory that the text
    // overlaps: move, do not copy.
    std::memmove(buf + MSG_HDR_SIZE, text, len);
    buf[MSG_HDR_SIZE + len] = '\0';
    put_hdr(buf, reply);
    return counted(reply, transmit(pkt, buf, total));
}

int channel::send_cmd(int ifid, int method, int aux) {
    return send_bare(*this, cmd_hdr(ifid, method, aux));
}

int channel::send_cmd(int ifid, int method, int aux, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int rc = send_text(*this, cmd_hdr(ifid, method, aux), fmt, ap);
    va_end(ap);
    return rc;
}

int channel::send_message(const msg_hdr& hdr, const char* data, unsigned len) {
    // A length whose total does not fit the buffer request cannot be had as memory.
    if (len > UINT_MAX - MSG_HDR_SIZE) return ERR_NO_BUFFER;
    if (data == nullptr && len != 0) return ERR_BAD_PARAM;
    // A concrete channel may hand out memory that the caller's message already lies in
    // (forwarding what it just read): keep the header aside and move, do not copy.
    const msg_hdr head = hdr;
    vodavu::packet pkt;
    char* buf = get_buf(pkt, len + MSG_HDR_SIZE);
    if (buf == nullptr) return ERR_NO_BUFFER;
    if (len != 0) std::memmove(buf + MSG_HDR_SIZE, data, len);
    put_hdr(buf, head);
    return counted(head, transmit(pkt, buf, len + MSG_HDR_SIZE));
}

}  // namespace zor

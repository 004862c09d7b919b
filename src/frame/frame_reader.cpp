// The framing reader: whole messages out of a byte stream, where they lie.
#include <zor/frame.h>

#include <cstdlib>
#include <cstring>

namespace zor {

namespace {
// The text of a message without text. Never written: the text is handed out read-only.
const char empty_text[1] = {'\0'};
}  // namespace

bool end_text(char* text, size_t size) {
    if (size == 0) return true;
    const bool had = text[size - 1] == '\0';
    text[size - 1] = '\0';
    return had;
}

frame_reader::~frame_reader() { free_block(); }

void frame_reader::free_block() {
    if (!m_buf) return;
    if (m_pool) {
        m_pool->release(m_buf);
    } else {
        std::free(m_buf);
    }
    m_buf = nullptr;
    m_begin = m_end = 0;
}

char* frame_reader::space(size_t& avail) {
    avail = 0;
    if (!m_buf) {
        m_buf =
            m_pool ? m_pool->acquire() : static_cast<char*>(std::malloc(buffer_pool::block_size));
        if (!m_buf) return nullptr;
        m_begin = m_end = 0;
    }
    if (m_begin == m_end) {
        m_begin = m_end = 0;
    } else if (m_begin > 0) {
        // What is left is at most one partial message: move it to the front so that the
        // whole of that message fits behind it.
        std::memmove(m_buf, m_buf + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    avail = buffer_pool::block_size - m_end;
    return m_buf + m_end;
}

size_t frame_reader::feed(const char* data, size_t len) {
    size_t taken = 0;
    while (taken < len) {
        size_t avail = 0;
        char* p = space(avail);
        if (!p || avail == 0) break;
        size_t n = len - taken < avail ? len - taken : avail;
        std::memcpy(p, data + taken, n);
        commit(n);
        taken += n;
    }
    return taken;
}

int frame_reader::next(frame& out) {
    if (m_bad) return ERR_BAD_HEADER;
    size_t avail = m_end - m_begin;
    if (avail == 0) return 0;
    char* p = m_buf + m_begin;
    // Check the magic as soon as its first byte is in: a peer that speaks something else
    // is turned away without waiting for a whole header.
    size_t n = avail < sizeof wire_magic ? avail : sizeof wire_magic;
    if (std::memcmp(p, wire_magic, n) != 0) {
        m_bad = true;
        return ERR_BAD_HEADER;
    }
    if (avail < MSG_HDR_SIZE) return 0;
    std::memcpy(&out.hdr, p, sizeof out.hdr);
    size_t len = MSG_HDR_SIZE + static_cast<size_t>(out.hdr.size);
    if (avail < len) return 0;
    out.bytes = p;
    out.length = len;
    if (out.hdr.size == 0) {
        out.text = empty_text;
        out.text_had_nul = true;
    } else {
        out.text_had_nul = end_text(p + MSG_HDR_SIZE, out.hdr.size);
        out.text = p + MSG_HDR_SIZE;
    }
    m_begin += static_cast<uint32_t>(len);
    return 1;
}

void frame_reader::release_if_empty() {
    if (m_buf && m_begin == m_end) free_block();
}

void frame_reader::reset() {
    free_block();
    m_bad = false;
}

}  // namespace zor

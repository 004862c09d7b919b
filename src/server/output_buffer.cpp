// The bytes waiting to be written to one peer.
#include "server/output_buffer.h"

#include <cstdlib>
#include <cstring>

namespace zor {

// Keeps queued bytes in one contiguous block between m_begin and m_end: reserve finds room behind
// them, commit moves the end, consume moves the beginning. The block comes from the pool or from
// malloc, and m_pooled records which, so that it goes back the right way. Emptying the queue
// through consume returns the block.
output_buffer::~output_buffer() { free_memory(); }

void output_buffer::free_memory() {
    if (m_buf) {
        if (m_pooled && m_pool) {
            m_pool->release(m_buf);
        } else {
            std::free(m_buf);
        }
    }
    m_buf = nullptr;
    m_cap = m_begin = m_end = 0;
    m_pooled = false;
}

char* output_buffer::reserve(size_t len) {
    size_t queued = size();
    // Compared in two steps because queued + len could wrap around for a huge len.
    if (len > hard_limit || queued > hard_limit - len) return nullptr;
    if (!m_buf) {
        if (m_pool && len <= buffer_pool::block_size) {
            m_buf = m_pool->acquire();
            m_cap = buffer_pool::block_size;
            m_pooled = true;
        } else {
            m_cap = len < buffer_pool::block_size ? buffer_pool::block_size : len;
            m_buf = static_cast<char*>(std::malloc(m_cap));
            m_pooled = false;
        }
        if (!m_buf) {
            m_cap = 0;
            return nullptr;
        }
        m_begin = m_end = 0;
        return m_buf;
    }
    if (m_cap - m_end >= len) return m_buf + m_end;
    if (m_cap - queued >= len) {
        // Enough room once the written head is dropped.
        std::memmove(m_buf, m_buf + m_begin, queued);
        m_begin = 0;
        m_end = queued;
        return m_buf + m_end;
    }
    size_t want = m_cap * 2;
    // Doubling may fall short of one large request, or overshoot: a full 1 MiB block asks for 2
    // MiB and is cut to 1.5 MiB, which still holds queued + len after the check above.
    if (want < queued + len) want = queued + len;
    if (want > hard_limit) want = hard_limit;
    char* grown = static_cast<char*>(std::malloc(want));
    // The old block is untouched so far, so a failed allocation loses no queued bytes.
    if (!grown) return nullptr;
    std::memcpy(grown, m_buf + m_begin, queued);
    if (m_pooled && m_pool) {
        m_pool->release(m_buf);
    } else {
        std::free(m_buf);
    }
    m_buf = grown;
    m_cap = want;
    m_pooled = false;
    m_begin = 0;
    m_end = queued;
    return m_buf + m_end;
}

bool output_buffer::append(const char* data, size_t len) {
    char* p = reserve(len);
    if (!p) return false;
    if (len) std::memcpy(p, data, len);
    commit(len);
    return true;
}

void output_buffer::consume(size_t n) {
    if (n >= size()) {
        free_memory();
        return;
    }
    m_begin += n;
}

void output_buffer::clear() { free_memory(); }

}  // namespace zor

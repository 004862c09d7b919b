// The output buffer of one served connection.
//
// Idle connections hold no buffer at all: a connection takes a pool block when a reply is
// built, and gives it back as soon as everything has been written. Not thread-safe: used
// by the connection's loop only.
#ifndef ZOR_SRC_SERVER_OUTPUT_BUFFER_H
#define ZOR_SRC_SERVER_OUTPUT_BUFFER_H

#include <zor/frame.h>

#include <cstddef>

namespace zor {

// The bytes waiting to be written to one peer, in one contiguous piece. It starts in a
// pool block and grows on the heap (doubling) up to hard_limit; it gives its memory back
// once everything has been written.
class output_buffer {
   public:
    // Above high_mark the host stops reading from the peer; below low_mark it resumes.
    static constexpr size_t high_mark = 1024 * 1024;
    static constexpr size_t low_mark = 256 * 1024;
    // Never more than this is queued: past the high mark the host dispatches nothing more,
    // so only the replies to the frame in hand can add to it.
    static constexpr size_t hard_limit = high_mark + 512 * 1024;

    explicit output_buffer(buffer_pool* pool) : m_pool(pool) {}
    ~output_buffer();
    output_buffer(const output_buffer&) = delete;
    output_buffer& operator=(const output_buffer&) = delete;

    // len writable bytes behind the queued ones, valid until the next reserve, append or
    // consume; null when memory cannot be had or the queue would pass hard_limit.
    char* reserve(size_t len);
    // The first len bytes of the last reservation join the queue.
    void commit(size_t len) { m_end += len; }
    // Copies len bytes to the end of the queue; false when reserve refuses.
    bool append(const char* data, size_t len);

    const char* data() const { return m_buf + m_begin; }
    size_t size() const { return m_end - m_begin; }
    bool empty() const { return m_end == m_begin; }
    // Bytes held in memory now (0 when the buffer holds nothing).
    size_t capacity() const { return m_cap; }

    // The first n queued bytes have been written; at empty the memory is given back.
    void consume(size_t n);
    // Drops everything queued and gives the memory back.
    void clear();
    // Gives the memory back when nothing is queued (a reservation that was never
    // committed leaves a block behind otherwise).
    void release_if_empty() {
        if (empty()) free_memory();
    }

   private:
    void free_memory();

    buffer_pool* m_pool;
    char* m_buf = nullptr;
    size_t m_cap = 0;
    size_t m_begin = 0;
    size_t m_end = 0;
    bool m_pooled = false;  // m_buf is a pool block
};

}  // namespace zor

#endif

// Memory for the connections of the host: a pool of fixed-size blocks, and the output
// buffer of one connection.
//
// Idle connections hold no buffer at all: a connection takes a block when bytes arrive or
// a reply is built, and gives it back as soon as the block is empty again. The pool keeps a
// few free blocks, so that a busy connection does not allocate per message. Not
// thread-safe: one pool per event loop.
#ifndef ZORHOST_BUFFERS_H
#define ZORHOST_BUFFERS_H

#include <cstddef>
#include <vector>

namespace zorhost {

class buffer_pool {
   public:
    // Holds any one message (24 + 65535 bytes) with room to spare.
    static constexpr size_t block_size = 72 * 1024;

    // keep: how many free blocks the pool holds on to; more are freed.
    explicit buffer_pool(size_t keep = 16);
    ~buffer_pool();
    buffer_pool(const buffer_pool&) = delete;
    buffer_pool& operator=(const buffer_pool&) = delete;

    // A block of block_size bytes; null when no memory can be had.
    char* acquire();
    // Takes a block back (null is ignored).
    void release(char* block);
    size_t idle() const { return m_free.size(); }

   private:
    std::vector<char*> m_free;
    size_t m_keep;
};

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

}  // namespace zorhost

#endif

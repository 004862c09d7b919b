// The framing reader of one connection: bytes go in as they arrive, whole messages come out
// where they lie in the buffer.
//
// A message is a 24-byte header followed by `size` bytes of text, the last of which is
// meant to be the text's NUL. The reader does what the library's own receiver does with
// the text: it sets the message's last byte to NUL in place, so a text that lacks its NUL
// is cut by one character and never runs past the message. A message without text
// (`size` 0) gets the empty text "". A stream whose next bytes are not the magic
// (BA B4 D8 B0) is unusable from there on: next() reports ERR_BAD_HEADER for good.
//
// The buffer is one pool block (any single message fits), taken when bytes arrive and
// given back when everything has been consumed, so an idle connection holds none.
// Not thread-safe; a connection has one reader.
#ifndef ZORHOST_FRAME_READER_H
#define ZORHOST_FRAME_READER_H

#include <zor/types.h>

#include <cstddef>
#include <cstdint>

#include "zorhost/buffers.h"

namespace zorhost {

// One whole message as it lies in the reader's buffer.
struct frame {
    zor::msg_hdr hdr;  // the header, copied out to aligned memory
    char* bytes;       // the message in the buffer: header, then text
    const char* text;  // the NUL-terminated text: in the buffer, or "" without text
    size_t length;     // 24 + hdr.size
};

class frame_reader {
   public:
    static constexpr size_t max_frame = zor::MSG_HDR_SIZE + 65535;
    static_assert(buffer_pool::block_size >= max_frame, "a block holds any message");

    // pool: where blocks come from; null takes them from the heap.
    explicit frame_reader(buffer_pool* pool = nullptr) : m_pool(pool) {}
    ~frame_reader();
    frame_reader(const frame_reader&) = delete;
    frame_reader& operator=(const frame_reader&) = delete;

    // Room to receive into: avail writable bytes behind the buffered ones. Null (avail 0)
    // when no memory can be had. avail is 0 only when the buffer is full of whole
    // messages that next() has not handed out yet. Moves unconsumed bytes to the front of
    // the buffer, so frames handed out before are no longer valid.
    char* space(size_t& avail);
    // n bytes were written at space().
    void commit(size_t n) { m_end += static_cast<uint32_t>(n); }
    // Copies up to len bytes in (space, copy, commit); returns how many were taken. Takes
    // fewer only when the buffer is full of whole messages (or no memory can be had).
    size_t feed(const char* data, size_t len);

    // The next whole message: 1 and out filled; 0 when more bytes are needed;
    // ERR_BAD_HEADER when the stream does not continue with the magic. out stays valid
    // until the next space(), feed() or release_if_empty().
    int next(frame& out);

    size_t buffered() const { return m_end - m_begin; }
    bool holds_block() const { return m_buf != nullptr; }
    // Gives the block back when every byte has been consumed.
    void release_if_empty();

   private:
    buffer_pool* m_pool;
    char* m_buf = nullptr;
    uint32_t m_begin = 0;
    uint32_t m_end = 0;
    bool m_bad = false;
};

}  // namespace zorhost

#endif

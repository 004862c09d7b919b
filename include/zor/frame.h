// zor/frame.h: messages on a byte stream, the one framing module of the family.
//
// A message is a 24-byte header followed by `size` bytes of text, the last of which is the
// text's NUL. Everything that reads or writes messages on a stream uses what is here: the
// serving loops, the client, the benchmarks, the tests and the fuzz targets.
//
// Reading: a `frame_reader` takes bytes as they arrive and hands out whole messages where
// they lie in its buffer. The text of every message ends by one rule, end_text(): its last
// byte becomes the NUL in place, so a text without its NUL is cut by one character and
// never runs past the message; a message without text has the empty text. A serving side
// accepts such a text cut (as channel_recv_message does); a client treats a missing NUL
// as a protocol fault (frame::text_had_nul tells). A stream whose next bytes are not the
// magic (BA B4 D8 B0 on the wire) is unusable from there on.
//
// Writing: append_command and append_reply add one whole message to a byte string.
//
// Thread safety: a reader, a pool and a byte string are used by one thread at a time.
#ifndef ZOR_FRAME_H
#define ZOR_FRAME_H

#include <zor/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zor {

/* Wire constants */

// MSG_MAGIC as it lies on the wire (little-endian).
constexpr unsigned char wire_magic[4] = {0xBA, 0xB4, 0xD8, 0xB0};
// The longest message: a header and a size of 65535.
constexpr size_t max_frame = MSG_HDR_SIZE + 65535;
// The longest text a message carries: the size field counts the text and its NUL.
constexpr size_t max_text = 65534;

// Ends the text of a message in place: sets its last byte (text[size - 1]) to NUL and
// returns whether that byte already was one. size 0 is a message without text: nothing
// is written and true is returned. The text then ends at its first NUL.
ZOR_API bool end_text(char* text, size_t size);

/* Memory */

// A pool of fixed-size blocks, each large enough for any one message. A busy connection
// takes blocks from it instead of the heap; idle connections hold none. keep: how many
// free blocks the pool holds on to; more are given back to the heap.
class ZOR_API buffer_pool {
   public:
    static constexpr size_t block_size = 72 * 1024;
    static_assert(block_size >= max_frame, "a block holds any message");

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

/* Reading */

// One whole message as it lies in the reader's buffer.
struct frame {
    msg_hdr hdr;        // the header, copied out to aligned memory
    char* bytes;        // the message in the buffer: header, then text
    const char* text;   // the NUL-terminated text: in the buffer, or "" without text
    size_t length;      // MSG_HDR_SIZE + hdr.size
    bool text_had_nul;  // the peer ended its text with the NUL (see end_text)
};

class ZOR_API frame_reader {
   public:
    // pool: where the buffer comes from; null takes it from the heap.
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
    // ERR_BAD_HEADER when the stream does not continue with the magic (for good: every
    // later call says the same). out stays valid until the next space(), feed() or
    // release_if_empty().
    int next(frame& out);

    size_t buffered() const { return m_end - m_begin; }
    bool holds_block() const { return m_buf != nullptr; }
    // Gives the buffer back when every byte has been consumed.
    void release_if_empty();
    // Forgets everything buffered and the bad-stream mark (a new connection).
    void reset();

   private:
    void free_block();

    buffer_pool* m_pool;
    char* m_buf = nullptr;
    uint32_t m_begin = 0;
    uint32_t m_end = 0;
    bool m_bad = false;
};

/* Headers */

// A command header by the library's command rule: magic, serial, ifid, method, size,
// FLAG_COMMAND, aux 1, reply and hret 0. For in-process dispatch and test peers alike.
ZOR_API msg_hdr command_header(uint32_t serial, uint16_t ifid, uint16_t method, uint16_t size = 0);
// The header of the reply to cmd by the library's reply rule (reply = cmd.serial, ifid and
// method kept, hret, size, FLAG_REPLY, aux 1, serial 0).
ZOR_API msg_hdr reply_header(const msg_hdr& cmd, int32_t hret, uint16_t size = 0);

/* Writing */

// Appends a command with the given serial, ids and text (an empty text goes as a message
// without text; otherwise size counts the text and its NUL), flag FLAG_COMMAND, aux 1.
// Returns the bytes appended, or ERR_FORMAT when the text is longer than max_text (out is
// then unchanged).
ZOR_API int append_command(std::string& out, uint32_t serial, uint16_t ifid, uint16_t method,
                           std::string_view text);

// Appends the reply to command `cmd` by the library's reply rule (reply = cmd.serial,
// ifid and method kept, hret, FLAG_REPLY), carrying text as above. Returns the bytes
// appended, or ERR_FORMAT when the text is longer than max_text.
ZOR_API int append_reply(std::string& out, const msg_hdr& cmd, int32_t hret, std::string_view text);

}  // namespace zor

#endif

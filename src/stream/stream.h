// A byte stream under a connection: what the server's connections and the client read
// from and write to, whatever carries the bytes (a socket, a TLS session on one). The
// connection above keeps its own buffers and decides when to read; the stream says what it
// waits for when it cannot go on, so the connection's poll or epoll interest follows from
// its state alone.
//
// A stream never owns the descriptor under it: whoever opened the socket closes it.
// Used by one thread at a time.
#ifndef ZOR_SRC_STREAM_STREAM_H
#define ZOR_SRC_STREAM_STREAM_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zor {

class stream {
   public:
    // What a read or write that could not go on waits for.
    enum wait_t : uint8_t { wait_none, wait_readable, wait_writable };

    virtual ~stream() = default;
    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;

    // Moves up to n (> 0) bytes in. Returns how many, 0 at the end of the stream (the peer
    // closed, with an orderly end or without), or -1 with errno: EAGAIN when nothing can be
    // had now (read_waits() says for what), EPROTO for a failure whose reason error() gives,
    // or what the system said. block: wait for the first bytes, as long as the transport's
    // own receive limit allows (then EAGAIN), instead of answering EAGAIN at once.
    virtual ssize_t read(char* p, size_t n, bool block = false) = 0;
    // Moves up to n (> 0) bytes out without waiting. Returns how many, or -1 with errno as
    // read does (write_waits() says what an EAGAIN waits for).
    virtual ssize_t write(const char* p, size_t n) = 0;
    // What the last read and the last write that answered EAGAIN wait for; wait_none after
    // one that moved bytes. A read may wait for room to send and a write for bytes to come
    // (a TLS session answering its peer), so each direction says its own.
    wait_t read_waits() const { return m_read_waits; }
    wait_t write_waits() const { return m_write_waits; }
    // Whether a stalled read or write needs the transport readable (or writable) to go on.
    bool wants_read() const {
        return m_read_waits == wait_readable || m_write_waits == wait_readable;
    }
    bool wants_write() const {
        return m_read_waits == wait_writable || m_write_waits == wait_writable;
    }
    // Whether bytes already taken from the transport wait in the stream, whole or in part
    // (a TLS record read ahead). A read may then give more without the transport being
    // readable, or may need the rest of a record first and answer EAGAIN: it tells nothing
    // about whether a read will succeed, only that one is worth trying.
    virtual bool pending() const = 0;
    // Ends the stream in order (a TLS session sends its close-notify): sent when the
    // transport takes it at once, never waited for. Reads and writes fail after it.
    virtual void close() = 0;
    // Why the last read or write failed with EPROTO, for people ("" when none did).
    const std::string& error() const { return m_error; }
    int fd() const { return m_fd; }

   protected:
    explicit stream(int fd) : m_fd(fd) {}

    const int m_fd;
    wait_t m_read_waits = wait_none;
    wait_t m_write_waits = wait_none;
    std::string m_error;
};

}  // namespace zor

#endif

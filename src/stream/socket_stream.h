// The plain stream: a connected socket (unix or tcp) as it is.
#ifndef ZOR_SRC_STREAM_SOCKET_STREAM_H
#define ZOR_SRC_STREAM_SOCKET_STREAM_H

#include "stream/stream.h"

namespace zor {

class socket_stream final : public stream {
   public:
    explicit socket_stream(int fd) : stream(fd) {}

    // One receive; a blocking one on a socket that blocks (bounded by SO_RCVTIMEO).
    ssize_t read(char* p, size_t n, bool block = false) override;
    // One send that never waits and never raises SIGPIPE (EPIPE instead).
    ssize_t write(const char* p, size_t n) override;
    // The kernel holds a plain socket's bytes: epoll and poll see all of them.
    bool pending() const override { return false; }
    // Says the end to the peer (a FIN); the descriptor stays open.
    void close() override;

   private:
    bool m_closed = false;
};

}  // namespace zor

#endif

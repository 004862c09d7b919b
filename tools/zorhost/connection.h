// One accepted connection: the host's concrete channel.
//
// Replies are built straight into the connection's output buffer: get_buf hands out room
// at its end and transmit commits what was built there, so answering a message copies
// nothing and allocates nothing once the buffer exists. The event loop writes the buffer
// out once per batch of messages. Used only on the event loop's thread.
#ifndef ZORHOST_CONNECTION_H
#define ZORHOST_CONNECTION_H

#include <netinet/in.h>
#include <sys/types.h>
#include <zor/protocol.h>

#include <cstdint>
#include <string>

#include "zorhost/buffers.h"
#include "zorhost/frame_reader.h"

namespace zorhost {

// What an epoll registration points to.
struct io_source {
    enum kind_t : uint8_t { listener_kind, connection_kind, wake_kind, signal_kind };
    explicit io_source(kind_t k) : kind(k) {}
    kind_t kind;
};

struct listener : io_source {
    listener() : io_source(listener_kind) {}
    int fd = -1;
    bool local = false;  // a local-domain socket (peers carry credentials)
    std::string text;    // "unix:PATH" or "tcp:IP:PORT" with the real port
    std::string path;    // local: the socket file
    dev_t dev = 0;       // local: the socket file that bind made, so that only that
    ino_t ino = 0;       //        one is removed at the end
    bool made_file = false;
};

class connection final : public zor::channel, public io_source {
   public:
    connection(zor::msg_dispatcher* dispatcher, buffer_pool* pool, int fd, const listener* from,
               uint64_t id);
    ~connection() override;  // closes the socket if still open
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Room for one message at the end of the output buffer; null when the buffer is at its
    // limit or no memory can be had (the send then reports ERR_NO_BUFFER).
    char* get_buf(vodavu::packet& pkt, unsigned len) const override;
    // Queues the message: data is normally what get_buf handed out and stays where it is;
    // other bytes are copied in. Returns len, or ERR_NO_BUFFER when it cannot be queued.
    int transmit(vodavu::packet& pkt, const char* data, unsigned len) override;

    // "uid 1000 pid 4242 on unix:/run/x.sock" or "tcp:127.0.0.1:5555 on tcp:..."
    std::string peer_text() const;

    int fd;
    frame_reader in;
    mutable output_buffer out;
    const listener* from;
    uint64_t id;
    uint32_t events = 0;  // the epoll interest set now registered
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = 0;
    sockaddr_in peer{};      // tcp peers
    bool throttled = false;  // reading stopped until the output drains
    bool closing = false;    // the peer finished sending: close once the output is out
    bool closed = false;
    connection* prev = nullptr;  // the loop's list of open connections
    connection* next = nullptr;

   private:
    mutable char* m_pending = nullptr;  // the room get_buf handed out last
    mutable size_t m_pending_len = 0;
};

}  // namespace zorhost

#endif

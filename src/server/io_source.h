// What an epoll registration of a serving loop points to.
#ifndef ZOR_SRC_SERVER_IO_SOURCE_H
#define ZOR_SRC_SERVER_IO_SOURCE_H

#include <cstdint>

namespace zor {

struct io_source {
    // doorbell_kind: a shared-memory connection's eventfd (server/connection.h).
    enum kind_t : uint8_t { listener_kind, connection_kind, wake_kind, signal_kind, doorbell_kind };
    explicit io_source(kind_t k) : kind(k) {}
    kind_t kind;
};

}  // namespace zor

#endif

/*
 * Ties message sending to the output buffer: get_buf remembers the room it reserved, and transmit
 * commits that room or appends other bytes, then forgets it, so a reservation is committed at most
 * once.
 */
#include "zorhost/connection.h"

#include <arpa/inet.h>
#include <unistd.h>

namespace zorhost {

connection::connection(zor::msg_dispatcher* dispatcher, buffer_pool* pool, int fd_,
                       const listener* from_, uint64_t id_)
    : zor::channel(dispatcher),
      io_source(connection_kind),
      fd(fd_),
      in(pool),
      out(pool),
      from(from_),
      id(id_) {}

connection::~connection() {
    if (fd >= 0) ::close(fd);
}

char* connection::get_buf(vodavu::packet&, unsigned len) const {
    if (closed) return nullptr;
    // A new reservation ends the validity of the previous one, so only the latest is remembered.
    m_pending = out.reserve(len);
    m_pending_len = m_pending ? len : 0;
    return m_pending;
}

int connection::transmit(vodavu::packet&, const char* data, unsigned len) {
    if (closed) return zor::ERR_CLOSED;
    // With 100 bytes reserved, a 60-byte message built there commits just 60; a longer one goes
    // through append.
    if (data == m_pending && len <= m_pending_len) {
        out.commit(len);
    } else if (!out.append(data, len)) {
        m_pending = nullptr;
        m_pending_len = 0;
        return zor::ERR_NO_BUFFER;
    }
    m_pending = nullptr;
    m_pending_len = 0;
    return static_cast<int>(len);
}

std::string connection::peer_text() const {
    std::string where = from ? from->text : std::string("?");
    // Without a listener the tcp form is used, ending in "on ?".
    if (from && from->local) {
        return "uid " + std::to_string(uid) + " pid " + std::to_string(pid) + " on " + where;
    }
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    return std::string("tcp:") + ip + ":" + std::to_string(ntohs(peer.sin_port)) + " on " + where;
}

}  // namespace zorhost

// A connected socket as a stream: recv and send, nothing buffered.
#include "stream/socket_stream.h"

#include <sys/socket.h>

#include <cerrno>

namespace zor {

ssize_t socket_stream::read(char* p, size_t n, bool block) {
    if (m_closed) {
        errno = EBADF;
        return -1;
    }
    ssize_t r;
    do {
        r = ::recv(m_fd, p, n, block ? 0 : MSG_DONTWAIT);
        // A blocking receive that a signal cut short is "nothing yet": its caller looks
        // at its deadline again rather than waiting anew.
        if (r < 0 && errno == EINTR && block) errno = EAGAIN;
    } while (r < 0 && errno == EINTR);
    m_read_waits = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? wait_readable : wait_none;
    return r;
}

ssize_t socket_stream::write(const char* p, size_t n) {
    if (m_closed) {
        errno = EPIPE;
        return -1;
    }
    ssize_t r;
    do {
        r = ::send(m_fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    m_write_waits = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? wait_writable : wait_none;
    return r;
}

void socket_stream::close() {
    if (m_closed) return;
    m_closed = true;
    ::shutdown(m_fd, SHUT_WR);
}

}  // namespace zor

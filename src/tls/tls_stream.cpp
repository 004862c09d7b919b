// A TLS session over a socket, through a BIO that sends and receives as the plain stream
// does.
#include "tls/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "tls/tls.h"

namespace zor {

namespace {

int clamp_int(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

}  // namespace

const BIO_METHOD* tls_stream::bio_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zor stream");
        if (m) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_ctrl(m, bio_ctrl);
        }
        return m;
    }();
    return method;
}

int tls_stream::bio_write(BIO* b, const char* p, int n) {
    const auto* s = static_cast<const tls_stream*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    ssize_t r;
    do {
        r = ::send(s->m_fd, p, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
    return static_cast<int>(r);
}

int tls_stream::bio_read(BIO* b, char* p, int n) {
    auto* s = static_cast<tls_stream*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    ssize_t r;
    do {
        r = ::recv(s->m_fd, p, static_cast<size_t>(n), s->m_block ? 0 : MSG_DONTWAIT);
        // A blocking receive cut short by a signal: "nothing yet", as the plain stream says.
        if (r < 0 && errno == EINTR && s->m_block) errno = EAGAIN;
    } while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
    if (r == 0) s->m_eof = true;
    return static_cast<int>(r);
}

long tls_stream::bio_ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;  // nothing is held back: every write went to send
        case BIO_CTRL_EOF:
            // What lets the session tell a socket at its end from a failed receive.
            return static_cast<const tls_stream*>(BIO_get_data(b))->m_eof ? 1 : 0;
        default:
            return 0;
    }
}

std::unique_ptr<tls_stream> tls_stream::open(SSL* ssl, int fd) {
    if (!ssl) return nullptr;
    const BIO_METHOD* m = bio_method();
    BIO* bio = m ? BIO_new(m) : nullptr;
    std::unique_ptr<tls_stream> s(bio ? new (std::nothrow) tls_stream(ssl, fd) : nullptr);
    if (!s) {
        BIO_free(bio);
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    BIO_set_data(bio, s.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);  // the session owns it
    return s;
}

tls_stream::~tls_stream() {
    SSL_free(m_ssl);
    ERR_clear_error();
}

ssize_t tls_stream::result(int r, wait_t& waits) {
    waits = wait_none;
    if (r > 0) return r;
    const int e = SSL_get_error(m_ssl, r);
    switch (e) {
        case SSL_ERROR_WANT_READ:
            waits = wait_readable;
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_WANT_WRITE:
            waits = wait_writable;
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            // close-notify, or (SSL_OP_IGNORE_UNEXPECTED_EOF) the socket's end told by the
            // BIO: either way the peer finished.
            ERR_clear_error();
            return 0;
        default: {
            const int sys = errno;
            // Read before tls_failure empties OpenSSL's queue.
            m_certificate_refusal = zor::certificate_refusal(m_ssl);
            m_received_alert = zor::received_alert();
            m_error = tls_failure(m_ssl, r);
            m_failed = true;
            m_failed_in_transport = e == SSL_ERROR_SYSCALL;
            // A reset or a broken pipe stays what it is; the rest is a TLS failure.
            errno = e == SSL_ERROR_SYSCALL && (sys == ECONNRESET || sys == EPIPE) ? sys : EPROTO;
            return -1;
        }
    }
}

int tls_stream::handshake() {
    if (m_failed || m_closed) {
        if (m_error.empty()) m_error = "the TLS session is closed";
        return -1;
    }
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(m_ssl);
    if (r == 1) {
        m_read_waits = wait_none;
        return 1;
    }
    const ssize_t n = result(r, m_read_waits);
    if (n < 0 && errno == EAGAIN) return 0;
    if (n == 0) {
        // The peer ended before the handshake did.
        m_error = tls_failure(m_ssl, r);
        m_failed = true;
        m_failed_in_transport = true;
    }
    return -1;
}

ssize_t tls_stream::read(char* p, size_t n, bool block) {
    if (m_failed || m_closed) {
        errno = m_failed ? EPROTO : EBADF;
        return -1;
    }
    ERR_clear_error();
    errno = 0;
    m_block = block;
    const int r = SSL_read(m_ssl, p, clamp_int(n));
    m_block = false;
    return result(r, m_read_waits);
}

ssize_t tls_stream::write(const char* p, size_t n) {
    if (m_failed || m_closed) {
        errno = m_failed ? EPROTO : EPIPE;
        return -1;
    }
    ERR_clear_error();
    errno = 0;
    const ssize_t r = result(SSL_write(m_ssl, p, clamp_int(n)), m_write_waits);
    if (r == 0) {
        errno = EPIPE;  // the peer ended the session: nobody reads what we would send
        return -1;
    }
    return r;
}

bool tls_stream::pending() const { return !m_failed && !m_closed && SSL_has_pending(m_ssl); }

void tls_stream::close() {
    if (m_closed) return;
    m_closed = true;
    if (!m_failed && SSL_is_init_finished(m_ssl)) SSL_shutdown(m_ssl);
    ERR_clear_error();
}

bool tls_stream::release_buffers() { return SSL_free_buffers(m_ssl) == 1; }

}  // namespace zor

// One end of a TLS session whose records the test holds in its hands: OpenSSL works on
// memory buffers, and the test decides which of the record bytes go to the socket, in what
// pieces and when. The far end under test is a real one (the library's server, client or
// stream) on the other side of a real socket. Blocking waits are bounded by deadlines.
#ifndef ZOR_TESTS_SUPPORT_WIRE_TLS_H
#define ZOR_TESTS_SUPPORT_WIRE_TLS_H

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "support/timing.h"

namespace zor_test {

// A context from PEM files: a server one with its certificate and key (and a CA that
// clients must be signed by when client_ca is set), or a client one that verifies the
// server against ca and shows cert/key when set. Null when a file cannot be loaded.
inline SSL_CTX* wire_context(bool server, const std::string& cert, const std::string& key,
                             const std::string& ca, bool client_ca = false) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    bool ok = true;
    if (!cert.empty()) {
        ok = SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
    }
    if (ok && !ca.empty()) ok = SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) == 1;
    if (ok && (!server || client_ca))
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                           nullptr);
    // One ticket or none: a session ticket is a record of its own that would sit between
    // the handshake and the first reply, where a test counts records.
    if (ok && server) SSL_CTX_set_num_tickets(ctx, 0);
    if (!ok) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return nullptr;
    }
    return ctx;
}

class wire_tls {
   public:
    using clock = zor::test::clock_type;

    // On the connected socket fd (not owned), as the server or the client end.
    wire_tls(SSL_CTX* ctx, int fd, bool server) : m_fd(fd) {
        m_ssl = SSL_new(ctx);
        m_in = BIO_new(BIO_s_mem());
        m_out = BIO_new(BIO_s_mem());
        SSL_set_bio(m_ssl, m_in, m_out);
        if (server)
            SSL_set_accept_state(m_ssl);
        else
            SSL_set_connect_state(m_ssl);
    }
    ~wire_tls() { SSL_free(m_ssl); }
    wire_tls(const wire_tls&) = delete;
    wire_tls& operator=(const wire_tls&) = delete;

    // The first flight of the handshake (a client's ClientHello), not sent yet.
    std::string first_flight() {
        SSL_do_handshake(m_ssl);
        ERR_clear_error();
        return take_output();
    }
    // Runs the handshake to its end within timeout_ms; false when it failed or timed out.
    bool handshake(int timeout_ms = 10000) {
        const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const int r = SSL_do_handshake(m_ssl);
            if (!send_raw(take_output())) return false;
            if (r == 1) return true;
            if (SSL_get_error(m_ssl, r) != SSL_ERROR_WANT_READ) return false;
            if (!receive_some(deadline)) return false;
        }
    }
    // As the server: runs the handshake and sends plain in the same flight as its own
    // Finished (data a TLS 1.3 server may send before the client's Finished arrives), so
    // that the client's last handshake read takes it in too. False when it failed.
    bool handshake_sending(const std::string& plain, int timeout_ms = 10000) {
        const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            char buf[256];
            size_t got = 0;
            const int r = SSL_read_early_data(m_ssl, buf, sizeof buf, &got);
            if (r == SSL_READ_EARLY_DATA_FINISH) break;
            if (r == SSL_READ_EARLY_DATA_SUCCESS) continue;
            if (!send_raw(take_output())) return false;
            if (SSL_get_error(m_ssl, -1) != SSL_ERROR_WANT_READ) return false;
            if (!receive_some(deadline)) return false;
        }
        size_t written = 0;
        if (SSL_write_early_data(m_ssl, plain.data(), plain.size(), &written) != 1 ||
            written != plain.size())
            return false;
        if (!send_raw(take_output())) return false;
        return handshake(timeout_ms);
    }
    // The record bytes that sealing plain makes (one record per 16 KiB), not sent yet.
    std::string seal(const std::string& plain) {
        if (SSL_write(m_ssl, plain.data(), static_cast<int>(plain.size())) <= 0) return {};
        return take_output();
    }
    // Whether the peer's close-notify has arrived.
    bool close_notify_seen() const {
        return (SSL_get_shutdown(m_ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
    }
    // A close-notify's record, not sent yet.
    std::string close_notify() {
        SSL_shutdown(m_ssl);
        return take_output();
    }
    // Sends all of bytes (blocking within a generous deadline); false when the socket
    // failed.
    bool send_raw(const std::string& bytes) {
        const auto deadline = zor::test::deadline_after(20000);
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n =
                ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT, deadline))
                continue;
            return false;
        }
        return true;
    }
    // Plain bytes until want of them are had, the peer ends or timeout_ms passes.
    // ended: the peer sent close-notify or closed the socket.
    std::string receive(size_t want, int timeout_ms, bool* ended = nullptr) {
        const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string got;
        if (ended) *ended = false;
        while (got.size() < want) {
            char buf[16384];
            const int r = SSL_read(m_ssl, buf, sizeof buf);
            if (r > 0) {
                got.append(buf, static_cast<size_t>(r));
                continue;
            }
            send_raw(take_output());  // what the session answers (a key update)
            if (SSL_get_error(m_ssl, r) != SSL_ERROR_WANT_READ || !receive_some(deadline)) {
                if (ended) *ended = m_eof || SSL_get_error(m_ssl, r) == SSL_ERROR_ZERO_RETURN;
                break;
            }
        }
        ERR_clear_error();
        return got;
    }

   private:
    std::string take_output() {
        std::string out;
        char buf[16384];
        int n;
        while ((n = BIO_read(m_out, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    bool wait(short ev, clock::time_point deadline) {
        for (;;) {
            const int left = zor::test::ms_left(deadline);
            if (left <= 0) return false;
            pollfd p{m_fd, ev, 0};
            const int r = ::poll(&p, 1, left);
            if (r < 0 && errno == EINTR) continue;
            return r > 0;
        }
    }
    // Moves what the socket has into the session; false at its end or the deadline.
    bool receive_some(clock::time_point deadline) {
        for (;;) {
            char buf[16384];
            ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                BIO_write(m_in, buf, static_cast<int>(n));
                return true;
            }
            if (n == 0) {
                m_eof = true;
                return false;
            }
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLIN, deadline)) return false;
        }
    }

    int m_fd;
    SSL* m_ssl = nullptr;
    BIO* m_in = nullptr;
    BIO* m_out = nullptr;
    bool m_eof = false;
};

}  // namespace zor_test

#endif

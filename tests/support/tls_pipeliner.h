// A TLS peer that keeps up to `window` echo commands in flight on a real TCP connection,
// each with its serial as text, and checks that the answers come back exactly once, in
// order, with that text; it tells how its stream ended (a close-notify, or not at all).
// The session is the test's own OpenSSL end (wire_tls), on the thread the peer runs on.
#ifndef ZOR_TESTS_SUPPORT_TLS_PIPELINER_H
#define ZOR_TESTS_SUPPORT_TLS_PIPELINER_H

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zor/frame.h>
#include <zor/protocol.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "support/wire_tls.h"

namespace zor_test {

class tls_pipeliner {
   public:
    // Connects to 127.0.0.1:port and runs the handshake with ctx (a client context that
    // verifies the server; not owned). ok() tells whether that worked.
    tls_pipeliner(SSL_CTX* ctx, uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return;
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_tls = std::make_unique<wire_tls>(ctx, m_fd, false);
        m_ok = m_tls->handshake();
    }
    ~tls_pipeliner() {
        quiet();
        finish();
        if (m_fd >= 0) ::close(m_fd);
    }
    tls_pipeliner(const tls_pipeliner&) = delete;
    tls_pipeliner& operator=(const tls_pipeliner&) = delete;

    bool ok() const { return m_ok; }

    // Pipelines echo commands to ifid/method until quiet() (then it waits for every answer
    // in flight) or until the server ends the stream.
    void start(uint16_t ifid, uint16_t method, int window) {
        m_thread = std::thread([this, ifid, method, window] { run(ifid, method, window); });
    }
    // Stops sending; the answers still in flight are awaited.
    void quiet() { m_quiet.store(true); }
    // Waits for the peer's thread (after quiet(), or after the server ended the stream).
    void finish() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Sends this end's close-notify and closes the socket (after finish()).
    void close() {
        if (m_fd < 0) return;
        m_tls->send_raw(m_tls->close_notify());
        ::close(m_fd);
        m_fd = -1;
    }

    long answered() const { return m_answered.load(); }
    // What went wrong: an answer out of order, twice, with another text, or none in time.
    const std::string& failure() const { return m_failure; }
    // The server ended the stream (after finish()); with its close-notify or not.
    bool ended() const { return m_ended; }
    bool close_notify_seen() const { return m_close_notify; }
    // Commands sent that the server never answered before it ended the stream.
    long unanswered() const { return m_unanswered; }

   private:
    void run(uint16_t ifid, uint16_t method, int window) {
        uint32_t next = 1, expected = 1;
        zor::frame_reader in;
        while (!m_quiet.load() || expected != next) {
            std::string batch;
            while (!m_quiet.load() && static_cast<int>(next - expected) < window) {
                zor::append_command(batch, next, ifid, method, std::to_string(next).c_str());
                ++next;
            }
            if (!batch.empty() && !m_tls->send_raw(m_tls->seal(batch))) {
                m_failure = "send failed";
                return;
            }
            zor::frame f;
            int r;
            while ((r = in.next(f)) == 0) {
                bool end = false;
                const std::string got = m_tls->receive(1, 10000, &end);
                if (got.empty()) {
                    if (end) {
                        m_ended = true;
                        m_close_notify = m_tls->close_notify_seen();
                        m_unanswered = static_cast<long>(next - expected);
                    } else {
                        m_failure = "no answer to serial " + std::to_string(expected);
                    }
                    return;
                }
                if (in.feed(got.data(), got.size()) != got.size()) {
                    m_failure = "more answers at once than a frame buffer holds";
                    return;
                }
            }
            if (r < 0) {
                m_failure = "bytes that are not a message";
                return;
            }
            const std::string text = f.text;
            if (f.hdr.reply != expected || f.hdr.hret != 0 || text != std::to_string(expected)) {
                m_failure = "serial " + std::to_string(expected) + " answered by reply " +
                            std::to_string(f.hdr.reply) + " text '" + text + "'";
                return;
            }
            ++expected;
            ++m_answered;
        }
    }

    int m_fd = -1;
    std::unique_ptr<wire_tls> m_tls;
    bool m_ok = false;
    std::thread m_thread;
    std::atomic<bool> m_quiet{false};
    std::atomic<long> m_answered{0};
    std::string m_failure;
    bool m_ended = false;
    bool m_close_notify = false;
    long m_unanswered = 0;
};

}  // namespace zor_test

#endif

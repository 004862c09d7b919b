// A TLS connection whose records arrive cut where the test chooses: a whole record of more
// commands than a connection's turn serves, followed by the first bytes of the next record.
// The server must serve every command of the whole record and read on when the rest of the
// cut one comes, wherever its turn ended and whatever its session holds unfinished. The
// client's session writes into memory, so the test decides which bytes go out when.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zor/frame.h>

#include <memory>
#include <string>

#include "harness/tls_certs.h"
#include "served.h"
#include "support/timing.h"

namespace {

using namespace zor_server_test;
using zor::test::scaled_ms;

// A TLS client over a socket of the harness, its session reading from and writing to
// memory: record() gives the bytes of one record, send() puts any bytes on the socket.
class cut_tls_client {
   public:
    cut_tls_client() = default;
    cut_tls_client(const cut_tls_client&) = delete;
    cut_tls_client& operator=(const cut_tls_client&) = delete;
    ~cut_tls_client() {
        if (m_ssl) SSL_free(m_ssl);  // frees both memory BIOs
        if (m_ctx) SSL_CTX_free(m_ctx);
    }

    // Connects to the loopback port and makes the handshake with the client certificate;
    // returns "" or what failed.
    std::string connect(uint16_t port, const test_certs& certs, int timeout_ms) {
        m_ctx = SSL_CTX_new(TLS_client_method());
        if (!m_ctx || SSL_CTX_load_verify_locations(m_ctx, certs.pem("ca").c_str(), nullptr) != 1 ||
            SSL_CTX_use_certificate_file(m_ctx, certs.pem("client").c_str(), SSL_FILETYPE_PEM) !=
                1 ||
            SSL_CTX_use_PrivateKey_file(m_ctx, certs.key("client").c_str(), SSL_FILETYPE_PEM) != 1)
            return "cannot set up the client's TLS context";
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        m_ssl = SSL_new(m_ctx);
        BIO* in = BIO_new(BIO_s_mem());
        m_out = BIO_new(BIO_s_mem());
        if (!m_ssl || !in || !m_out) return "no memory for a TLS session";
        SSL_set_bio(m_ssl, in, m_out);
        m_in = in;
        SSL_set_connect_state(m_ssl);
        m_sock = client::tcp(port);
        if (!m_sock.ok()) return "cannot connect";
        const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            ERR_clear_error();
            const int r = SSL_do_handshake(m_ssl);
            if (!flush()) return "cannot send";
            if (r == 1) return "";
            if (SSL_get_error(m_ssl, r) != SSL_ERROR_WANT_READ) return "handshake failed";
            if (!pump(ms_left(deadline))) return "no handshake within the deadline";
        }
    }

    // The bytes of one record that holds plain (at most 16,384 bytes).
    std::string record(const std::string& plain) {
        std::string out;
        if (SSL_write(m_ssl, plain.data(), static_cast<int>(plain.size())) !=
            static_cast<int>(plain.size()))
            return out;
        char buf[4096];
        int n;
        while ((n = BIO_read(m_out, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

    bool send(const std::string& bytes) { return m_sock.send(bytes); }

    // The next reply within timeout_ms; false when none came (or the stream ended).
    bool receive(reply& out, int timeout_ms) {
        const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        zor::frame f;
        for (;;) {
            const int r = m_reader.next(f);
            if (r < 0) return false;
            if (r == 1) break;
            size_t avail = 0;
            char* p = m_reader.space(avail);
            if (!p || avail == 0) return false;
            ERR_clear_error();
            const int n = SSL_read(m_ssl, p, static_cast<int>(avail));
            if (n > 0) {
                m_reader.commit(static_cast<size_t>(n));
                continue;
            }
            if (SSL_get_error(m_ssl, n) != SSL_ERROR_WANT_READ || !flush() ||
                !pump(ms_left(deadline)))
                return false;
        }
        out.hdr = f.hdr;
        out.text.assign(f.text);
        return true;
    }

   private:
    // What the session wrote, onto the socket.
    bool flush() {
        std::string bytes;
        char buf[4096];
        int n;
        while ((n = BIO_read(m_out, buf, sizeof buf)) > 0)
            bytes.append(buf, static_cast<size_t>(n));
        return bytes.empty() || m_sock.send(bytes);
    }
    // What the socket has (waiting at most timeout_ms for it), into the session.
    bool pump(int timeout_ms) {
        pollfd p{m_sock.fd(), POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[16384];
        const ssize_t n = ::recv(m_sock.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
        return BIO_write(m_in, buf, static_cast<int>(n)) == n;
    }

    client m_sock;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    BIO* m_in = nullptr;   // owned by m_ssl
    BIO* m_out = nullptr;  // owned by m_ssl
    zor::frame_reader m_reader;
};

TEST(server_tls_cut, commands_of_a_record_cut_behind_a_turn_are_all_served) {
    temp_dir dir;
    test_certs certs(dir.path());
    ASSERT_TRUE(certs.ok()) << certs.log();
    zor::server_settings s;
    s.loops = 1;
    s.tls.cert_file = certs.pem("server");
    s.tls.key_file = certs.key("server");
    s.tls.client_ca_file = certs.pem("ca");
    served h(s);
    std::string err;
    ASSERT_EQ(h.srv->listen(inet_any_port(zor::address::tls), &err), 0) << err;
    ASSERT_EQ(h.srv->start(), 0);
    const uint16_t port = port_of(h.srv->listening().front());
    const uint16_t slot = static_cast<uint16_t>(h.slot);

    // More commands in the first record than one turn of a connection serves (64), a few
    // more in the second; the second goes out cut after `cut` bytes (a record's header is
    // 5), the rest once every answer to the first came.
    constexpr uint32_t first = 150, second = 40;
    const size_t cuts[] = {1, 4, 5, 6, 40};
    uint32_t serial = 100;
    for (size_t cut : cuts) {
        SCOPED_TRACE("second record cut after " + std::to_string(cut) + " bytes");
        cut_tls_client c;
        ASSERT_EQ(c.connect(port, certs, scaled_ms(10000)), "");
        // One round trip first: the server's side of the handshake is done as well.
        ASSERT_TRUE(c.send(c.record(command(slot, 1, ++serial, "hello"))));
        reply r;
        ASSERT_TRUE(c.receive(r, scaled_ms(10000)));
        ASSERT_EQ(r.text, "hello");

        std::string one, two;
        const uint32_t base = serial;
        for (uint32_t k = 1; k <= first; ++k)
            one += command(slot, 1, base + k, ("first " + std::to_string(k)).c_str());
        for (uint32_t k = 1; k <= second; ++k)
            two += command(slot, 1, base + first + k, ("second " + std::to_string(k)).c_str());
        serial += first + second;
        const std::string record_one = c.record(one), record_two = c.record(two);
        ASSERT_GT(record_two.size(), cut);
        ASSERT_TRUE(c.send(record_one + record_two.substr(0, cut)));
        uint32_t got = 0;
        while (got < first && c.receive(r, scaled_ms(10000))) {
            EXPECT_EQ(r.hdr.reply, base + got + 1);
            EXPECT_EQ(r.text, "first " + std::to_string(got + 1));
            ++got;
        }
        EXPECT_EQ(got, first) << "the answers to the first record stopped after " << got;
        if (got != first) continue;
        ASSERT_TRUE(c.send(record_two.substr(cut)));
        while (got < first + second && c.receive(r, scaled_ms(10000))) {
            EXPECT_EQ(r.hdr.reply, base + got + 1);
            EXPECT_EQ(r.text, "second " + std::to_string(got - first + 1));
            ++got;
        }
        EXPECT_EQ(got, first + second)
            << "the answers to the second record stopped after " << got - first;
    }
}

}  // namespace

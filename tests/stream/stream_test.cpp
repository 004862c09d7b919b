// The plain and the TLS stream on a socket pair: bytes both ways, writes that fill small
// socket buffers halfway and go on when the peer reads, an orderly close and a plain one
// (both the end of the stream, never a failure), a write to a peer that left; for TLS also
// records cut at every byte, and a peer that leaves during the handshake.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "harness/host_harness.h"
#include "harness/tls_certs.h"
#include "stream/socket_stream.h"
#include "support/timing.h"
#include "support/wire_tls.h"
#include "tls/tls.h"
#include "tls/tls_stream.h"

namespace {

using namespace zor_host_test;
using zor::stream;

// Waits (bounded) until fd is ready for ev; false when the deadline passed.
bool ready(int fd, short ev, int timeout_ms = 20000) {
    pollfd p{fd, ev, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// What a stream that answered EAGAIN waits for, as poll events.
short poll_for(stream::wait_t w) { return w == stream::wait_writable ? POLLOUT : POLLIN; }

// Reads what s has now (until EAGAIN, the end or a failure) onto out. Returns the last
// read's result.
ssize_t drain(stream& s, std::string& out) {
    for (;;) {
        char buf[65536];
        ssize_t n = s.read(buf, sizeof buf);
        if (n <= 0) return n;
        out.append(buf, static_cast<size_t>(n));
    }
}

// The test certificates and the library's own contexts for both ends.
class tls_contexts {
   public:
    tls_contexts() {
        if (!certs.ok()) return;
        zor::tls_server_settings s;
        s.cert_file = certs.pem("server");
        s.key_file = certs.key("server");
        server = zor::make_server_context(s, err);
        if (server) client = zor::make_client_context(certs.pem("ca"), "", "", err);
    }
    ~tls_contexts() {
        SSL_CTX_free(server);
        SSL_CTX_free(client);
    }
    bool ok() const { return server && client; }

    temp_dir dir;
    test_certs certs{dir.path()};
    std::string err;
    SSL_CTX* server = nullptr;
    SSL_CTX* client = nullptr;
};

std::unique_ptr<zor::tls_stream> tls_end(SSL_CTX* ctx, int fd, bool server) {
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return nullptr;
    if (server)
        SSL_set_accept_state(ssl);
    else
        SSL_set_connect_state(ssl);
    return zor::tls_stream::open(ssl, fd);
}

// Runs the handshakes of both ends, each step when its socket is ready; false when one
// failed or they did not finish in time.
bool handshake_both(zor::tls_stream& a, zor::tls_stream& b) {
    const auto deadline = zor::test::deadline_after(20000);
    int ra = 0, rb = 0;
    while (ra != 1 || rb != 1) {
        if (zor::test::clock_type::now() > deadline) return false;
        if (ra != 1) ra = a.handshake();
        if (rb != 1) rb = b.handshake();
        if (ra < 0 || rb < 0) return false;
        if (ra == 0 && rb == 1) ready(a.fd(), poll_for(a.read_waits()));
        if (rb == 0 && ra == 1) ready(b.fd(), poll_for(b.read_waits()));
    }
    return true;
}

enum transport { plain, tls };

// A connected pair of streams of one transport: ends[0] (the server's end for TLS) and
// ends[1], on a non-blocking unix socket pair.
class stream_pair : public ::testing::TestWithParam<transport> {
   protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    }
    void open_ends() {
        if (GetParam() == plain) {
            ends[0] = std::make_unique<zor::socket_stream>(fds[0]);
            ends[1] = std::make_unique<zor::socket_stream>(fds[1]);
            return;
        }
        ASSERT_TRUE(ctx.ok()) << ctx.err << ctx.certs.log();
        auto a = tls_end(ctx.server, fds[0], true);
        auto b = tls_end(ctx.client, fds[1], false);
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(handshake_both(*a, *b)) << a->error() << " / " << b->error();
        // The client takes in the server's session ticket: bytes left unread in a socket
        // that closes make the kernel reset the connection instead of ending it.
        std::string none;
        ASSERT_EQ(drain(*b, none), -1);
        ASSERT_EQ(errno, EAGAIN);
        ASSERT_EQ(none, "");
        ends[0] = std::move(a);
        ends[1] = std::move(b);
    }
    void TearDown() override {
        ends[0].reset();
        ends[1].reset();
        for (int& fd : fds)
            if (fd >= 0) ::close(fd);
    }

    tls_contexts ctx;
    int fds[2] = {-1, -1};
    std::unique_ptr<stream> ends[2];
};

TEST_P(stream_pair, writes_that_fill_small_buffers_go_on_when_the_peer_reads) {
    // Small buffers, so that writes stop halfway many times.
    for (int fd : fds) {
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    open_ends();
    stream& w = *ends[1];
    stream& r = *ends[0];
    std::string payload(2 << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 4099);
    size_t sent = 0;
    int stops = 0;
    std::string got;
    while (got.size() < payload.size()) {
        bool moved = false;
        while (sent < payload.size()) {
            ssize_t n = w.write(payload.data() + sent, payload.size() - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                moved = true;
                EXPECT_EQ(w.write_waits(), stream::wait_none);
                continue;
            }
            ASSERT_EQ(n, -1);
            ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
            ASSERT_EQ(w.write_waits(), stream::wait_writable);
            ++stops;
            break;
        }
        const size_t before = got.size();
        const ssize_t last = drain(r, got);
        ASSERT_EQ(last, -1);
        ASSERT_EQ(errno, EAGAIN);
        EXPECT_EQ(r.read_waits(), stream::wait_readable);
        if (got.size() > before) moved = true;
        // Neither end could go on: wait until the reader has bytes or the writer room.
        if (!moved) {
            pollfd p[2] = {{r.fd(), POLLIN, 0}, {w.fd(), POLLOUT, 0}};
            ASSERT_GT(::poll(p, 2, 20000), 0) << "stuck at " << got.size();
        }
    }
    EXPECT_GT(stops, 10);
    EXPECT_TRUE(got == payload) << "the bytes differ";
}

TEST_P(stream_pair, an_orderly_close_and_a_plain_one_both_end_the_stream) {
    struct row {
        const char* name;
        bool orderly;  // close() first (close-notify for TLS), then the socket
        bool with_data;
    };
    const row rows[] = {
        {"orderly", true, false},
        {"orderly after data", true, true},
        {"socket closed", false, false},
        {"socket closed after data", false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (fds[0] < 0) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        }
        open_ends();
        if (r.with_data) {
            ASSERT_EQ(ends[1]->write("last words", 10), 10);
        }
        if (r.orderly) ends[1]->close();
        ends[1].reset();
        ::close(fds[1]);
        fds[1] = -1;
        std::string got;
        ssize_t n;
        while ((n = drain(*ends[0], got)) < 0 && errno == EAGAIN)
            ASSERT_TRUE(ready(fds[0], POLLIN));
        EXPECT_EQ(n, 0) << std::strerror(errno) << " " << ends[0]->error();
        EXPECT_EQ(got, r.with_data ? "last words" : "");
        EXPECT_EQ(ends[0]->error(), "");
        // Writing to the peer that left fails with a clear code, without a signal.
        ssize_t w = ends[0]->write("x", 1);
        EXPECT_EQ(w, -1);
        EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
        ends[0].reset();
        ::close(fds[0]);
        fds[0] = -1;
    }
}

INSTANTIATE_TEST_SUITE_P(transports, stream_pair, ::testing::Values(plain, tls),
                         [](const ::testing::TestParamInfo<transport>& p) {
                             return p.param == plain ? "plain" : "tls";
                         });

class tls_stream_wire : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(ctx.ok()) << ctx.err << ctx.certs.log();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        peer_ctx = zor_test::wire_context(false, "", "", ctx.certs.pem("ca"));
        ASSERT_NE(peer_ctx, nullptr);
    }
    void TearDown() override {
        SSL_CTX_free(peer_ctx);
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }

    tls_contexts ctx;
    SSL_CTX* peer_ctx = nullptr;
    int fds[2] = {-1, -1};
};

TEST_F(tls_stream_wire, records_cut_at_every_byte_are_read_whole_once_the_rest_comes) {
    auto s = tls_end(ctx.server, fds[0], true);
    ASSERT_TRUE(s);
    zor_test::wire_tls peer(peer_ctx, fds[1], false);
    bool peer_done = false;
    std::thread t([&] { peer_done = peer.handshake(); });
    int r = 0;
    while ((r = s->handshake()) == 0) ASSERT_TRUE(ready(fds[0], poll_for(s->read_waits())));
    t.join();
    ASSERT_EQ(r, 1) << s->error();
    ASSERT_TRUE(peer_done);
    // Two records each time, sealed anew (the same sizes): the cut runs through the first
    // record and through the second, header and body.
    size_t cuts = 0, pending_yet_nothing = 0;
    for (size_t cut = 1;; ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::string first = "the first record " + std::to_string(cut % 10);
        const std::string second = "the second record " + std::string(60, 'z');
        const std::string r1 = peer.seal(first);
        const std::string bytes = r1 + peer.seal(second);
        if (cut >= bytes.size()) break;
        ASSERT_TRUE(peer.send_raw(bytes.substr(0, cut)));
        std::string got;
        ASSERT_EQ(drain(*s, got), -1);
        ASSERT_EQ(errno, EAGAIN) << s->error();
        EXPECT_EQ(s->read_waits(), stream::wait_readable);
        // Only whole records are handed out; a part of one is held, and mostly pending
        // says so: which is why pending cannot tell whether a read will give anything.
        EXPECT_EQ(got, cut >= r1.size() ? first : "");
        if (s->pending()) ++pending_yet_nothing;
        ASSERT_TRUE(peer.send_raw(bytes.substr(cut)));
        while (drain(*s, got) < 0 && errno == EAGAIN && got.size() < first.size() + second.size())
            ASSERT_TRUE(ready(fds[0], POLLIN));
        EXPECT_EQ(got, first + second);
        EXPECT_FALSE(s->pending());
        ++cuts;
    }
    EXPECT_GT(cuts, 100u);
    EXPECT_GT(pending_yet_nothing, cuts / 2);
}

TEST_F(tls_stream_wire, a_peer_that_leaves_during_the_handshake_fails_it_clearly) {
    struct row {
        const char* name;
        bool server;             // the end under test
        bool send_client_hello;  // the peer (a client) sends its ClientHello first
        const char* garbage;     // or these bytes
        bool in_transport;       // the failure is the peer's leaving, not TLS refusing
    };
    const row rows[] = {
        {"server, peer closes at once", true, false, nullptr, true},
        {"server, peer closes after its ClientHello", true, true, nullptr, true},
        {"server, peer speaks something else", true, false, "GET / HTTP/1.0\r\n\r\n", false},
        {"client, peer closes at once", false, false, nullptr, true},
        {"client, peer gets the ClientHello and closes", false, false, nullptr, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (fds[0] < 0) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        }
        auto s = tls_end(r.server ? ctx.server : ctx.client, fds[0], r.server);
        ASSERT_TRUE(s);
        if (!r.server) {  // its ClientHello is out
            ASSERT_EQ(s->handshake(), 0);
        }
        {
            zor_test::wire_tls peer(peer_ctx, fds[1], false);
            if (r.send_client_hello) {
                ASSERT_TRUE(peer.send_raw(peer.first_flight()));
            }
            if (r.garbage) {
                ASSERT_TRUE(peer.send_raw(r.garbage));
            }
            if (!r.server) {
                ASSERT_TRUE(ready(fds[1], POLLIN));
            }
        }
        ::close(fds[1]);
        fds[1] = -1;
        int h;
        while ((h = s->handshake()) == 0) ASSERT_TRUE(ready(fds[0], poll_for(s->read_waits())));
        EXPECT_EQ(h, -1);
        EXPECT_NE(s->error(), "");
        EXPECT_EQ(s->failed_in_transport(), r.in_transport) << s->error();
        // Nothing more moves on a failed session, and it says so at once.
        char buf[16];
        EXPECT_EQ(s->read(buf, sizeof buf), -1);
        EXPECT_EQ(s->write("x", 1), -1);
        s.reset();
        ::close(fds[0]);
        fds[0] = -1;
    }
}

}  // namespace

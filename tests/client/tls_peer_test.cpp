// The client on a tls: connection to a peer whose records the test cuts: a reply record
// sent in two pieces with a pause between, at cuts all over it, for a blocking call and for
// calls in flight; the record of one reply whole with a part of the next; and a peer that
// ends the session with close-notify or just closes its socket (both a close, reported as
// one, not a receive failure); a TLS 1.2 peer that refuses the client's certificate in the
// handshake.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zor/client.h>
#include <zor/frame.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness/host_harness.h"
#include "harness/tls_certs.h"
#include "support/wire_tls.h"

namespace {

using namespace zor_host_test;

// A TLS peer on 127.0.0.1 that accepts one connection and runs script on it in a thread
// of its own, with the commands it read handed in as it asks for them.
class tls_peer {
   public:
    struct session {
        explicit session(zor_test::wire_tls& t) : tls(t) {}
        zor_test::wire_tls& tls;
        // The next n whole commands (fewer when the client stopped sending).
        std::vector<zor::frame> commands(size_t n, std::vector<std::string>& texts) {
            std::vector<zor::frame> out;
            while (out.size() < n) {
                zor::frame f;
                while (out.size() < n && in.next(f) == 1) {
                    texts.emplace_back(f.text);
                    out.push_back(f);
                }
                if (out.size() == n) break;
                const std::string more = tls.receive(1, 20000);
                if (more.empty()) break;
                in.feed(more.data(), more.size());
            }
            return out;
        }
        zor::frame_reader in;
    };
    using script_t = std::function<void(session&)>;

    // first: what the peer sends with its handshake's last flight ("" for nothing).
    tls_peer(SSL_CTX* ctx, script_t script, std::string first = "") {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(m_fd, 1) != 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this, ctx, script, first] {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            {
                zor_test::wire_tls tls(ctx, c, true);
                if (first.empty() ? tls.handshake() : tls.handshake_sending(first)) {
                    session s(tls);
                    script(s);
                }
            }
            ::close(c);
        });
    }
    ~tls_peer() {
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    std::string address() const { return "tls:127.0.0.1:" + std::to_string(m_port); }

   private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

class client_tls_peer : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(certs.ok()) << certs.log();
        ctx = zor_test::wire_context(true, certs.pem("server"), certs.key("server"), "");
        ASSERT_NE(ctx, nullptr);
        t.ca_file = certs.pem("ca");
    }
    void TearDown() override { SSL_CTX_free(ctx); }

    temp_dir dir;
    test_certs certs{dir.path()};
    SSL_CTX* ctx = nullptr;
    zor::client::tls_settings t;
};

// Where a record is cut, from its start (its header is 5 bytes) or back from its end.
const long cuts[] = {1, 3, 5, 6, 7, 30, -16, -1};

size_t cut_at(long cut, size_t size) {
    return static_cast<size_t>(cut > 0 ? cut : static_cast<long>(size) + cut);
}

TEST_F(client_tls_peer, a_reply_record_sent_in_two_pieces_with_a_pause_is_read) {
    struct mode {
        const char* name;
        bool blocking;
    };
    const mode modes[] = {{"blocking call", true}, {"call in flight", false}};
    for (const mode& m : modes) {
        for (long cut : cuts) {
            SCOPED_TRACE(std::string(m.name) + ", cut at " + std::to_string(cut));
            tls_peer peer(ctx, [cut](tls_peer::session& s) {
                std::vector<std::string> texts;
                auto cmds = s.commands(1, texts);
                if (cmds.size() != 1) return;
                std::string reply;
                zor::append_reply(reply, cmds[0].hdr, 0, "answer to " + texts[0]);
                const std::string rec = s.tls.seal(reply);
                const size_t at = cut_at(cut, rec.size());
                s.tls.send_raw(rec.substr(0, at));
                // The peer pauses mid-record; the client waits with part of it.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                s.tls.send_raw(rec.substr(at));
                s.tls.receive(1, 20000);  // until the client closes
            });
            zor::client c;
            c.set_tls(t);
            std::string err;
            ASSERT_EQ(c.connect(peer.address(), 20000, &err), 0) << err;
            if (m.blocking) {
                const zor::reply r = c.call(7, 1, "hello", 20000);
                EXPECT_EQ(r.code, 0) << r.message;
                EXPECT_EQ(r.text, "answer to hello");
            } else {
                std::string got;
                int code = 1;
                c.start_call(7, 1, "hello", 20000, [&](zor::reply&& r) {
                    code = r.code;
                    got = r.from_peer ? r.text : r.message;
                });
                EXPECT_EQ(c.wait(0, 20000), 0);
                EXPECT_EQ(code, 0);
                EXPECT_EQ(got, "answer to hello");
            }
            c.close();
        }
    }
}

TEST_F(client_tls_peer, one_reply_record_whole_and_part_of_the_next_are_both_read) {
    for (long cut : cuts) {
        SCOPED_TRACE("second record cut at " + std::to_string(cut));
        tls_peer peer(ctx, [cut](tls_peer::session& s) {
            std::vector<std::string> texts;
            auto cmds = s.commands(2, texts);
            if (cmds.size() != 2) return;
            std::string a, b;
            zor::append_reply(a, cmds[0].hdr, 0, "1:" + texts[0]);
            zor::append_reply(b, cmds[1].hdr, 0, "2:" + texts[1]);
            const std::string r1 = s.tls.seal(a), r2 = s.tls.seal(b);
            const size_t at = cut_at(cut, r2.size());
            s.tls.send_raw(r1 + r2.substr(0, at));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            s.tls.send_raw(r2.substr(at));
            s.tls.receive(1, 20000);
        });
        zor::client c;
        c.set_tls(t);
        std::string err;
        ASSERT_EQ(c.connect(peer.address(), 20000, &err), 0) << err;
        std::vector<std::string> got;
        for (const char* text : {"one", "two"})
            c.start_call(7, 1, text, 20000, [&got](zor::reply&& r) {
                got.push_back(r.from_peer ? r.text : r.message);
            });
        EXPECT_EQ(c.wait(0, 20000), 0);
        EXPECT_EQ(got, (std::vector<std::string>{"1:one", "2:two"}));
        c.close();
    }
}

TEST_F(client_tls_peer, a_command_sent_with_the_handshake_is_answered_without_more_bytes) {
    // The peer's command rides with its handshake, so it waits in the client's session
    // before the client polls at all; the peer answers the client's call only once its own
    // command was answered, so nothing else would make the client read.
    std::string command;
    zor::append_command(command, 99, 3, 4, "from the peer");
    std::string answer_seen;  // written by the peer's thread, read once it ended
    {
        tls_peer peer(
            ctx,
            [&answer_seen](tls_peer::session& s) {
                std::vector<std::string> texts;
                // The client's answer to the peer's command, then the client's own call.
                auto msgs = s.commands(2, texts);
                if (msgs.size() != 2) return;
                const size_t a = (msgs[0].hdr.flag & zor::FLAG_REPLY) ? 0 : 1;
                answer_seen = "reply to " + std::to_string(msgs[a].hdr.reply);
                std::string reply;
                zor::append_reply(reply, msgs[1 - a].hdr, 0, "the call's answer");
                s.tls.send_raw(s.tls.seal(reply));
                s.tls.receive(1, 20000);
            },
            command);
        zor::client c;
        c.set_tls(t);
        c.set_peer_commands(zor::client::peer_commands::answer_error);
        std::string err;
        ASSERT_EQ(c.connect(peer.address(), 20000, &err), 0) << err;
        zor::reply got;
        c.start_call(7, 1, "hello", 20000, [&got](zor::reply&& x) { got = std::move(x); });
        EXPECT_EQ(c.wait(0, 20000), 0);
        EXPECT_EQ(got.code, 0) << got.message;
        EXPECT_EQ(got.text, "the call's answer");
        c.close();
    }
    EXPECT_EQ(answer_seen, "reply to 99");
}

TEST_F(client_tls_peer, a_peer_that_ends_with_or_without_close_notify_closed_the_connection) {
    struct row {
        const char* name;
        bool close_notify;
        bool blocking;
    };
    const row rows[] = {
        {"close-notify, blocking call", true, true},
        {"close-notify, call in flight", true, false},
        {"socket closed, blocking call", false, true},
        {"socket closed, call in flight", false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tls_peer peer(ctx, [&r](tls_peer::session& s) {
            std::vector<std::string> texts;
            s.commands(1, texts);
            if (r.close_notify) s.tls.send_raw(s.tls.close_notify());
            // Returning closes the socket.
        });
        zor::client c;
        c.set_tls(t);
        std::string err;
        ASSERT_EQ(c.connect(peer.address(), 20000, &err), 0) << err;
        zor::reply got;
        if (r.blocking) {
            got = c.call(7, 1, "hello", 20000);
        } else {
            c.start_call(7, 1, "hello", 20000, [&got](zor::reply&& x) { got = std::move(x); });
            c.wait(0, 20000);
        }
        EXPECT_FALSE(got.from_peer);
        EXPECT_EQ(got.code, zor::ERR_CLOSED) << got.message;
        EXPECT_NE(got.message.find("closed the connection"), std::string::npos) << got.message;
        EXPECT_FALSE(c.connected());
    }
}

TEST_F(client_tls_peer, a_tls12_peer_that_refuses_the_certificate_in_the_handshake_says_so) {
    // Before TLS 1.3 the server judges the client's certificate before its handshake ends:
    // connect itself fails, and says the host refused the certificate.
    SSL_CTX* strict = zor_test::wire_context(true, certs.pem("server"), certs.key("server"),
                                             certs.pem("ca"), true);
    ASSERT_NE(strict, nullptr);
    SSL_CTX_set_min_proto_version(strict, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(strict, TLS1_2_VERSION);
    std::string err;
    {
        tls_peer peer(strict, [](tls_peer::session&) {});
        zor::client c;
        zor::client::tls_settings mine = t;
        mine.cert_file = certs.pem("stranger");
        mine.key_file = certs.key("stranger");
        c.set_tls(mine);
        EXPECT_EQ(c.connect(peer.address(), 5000, &err), zor::ERR_FAILED);
        EXPECT_EQ(err, "cannot connect to " + peer.address() +
                           ": TLS handshake failed: the host refused this client's certificate: it "
                           "does not trust the CA that signed it (TLS: tlsv1 alert unknown ca)");
    }
    SSL_CTX_free(strict);
}

}  // namespace

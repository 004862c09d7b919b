// The server's tls: connections when records come in pieces: a peer that sends one whole
// record and a part of the next, pauses, then sends the rest, at cuts all over the second
// record; and many clients pipelining large messages at once through several loops. Every
// answer must come (waited for with a generous deadline), however the bytes were cut.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zor/client.h>
#include <zor/frame.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness/tls_certs.h"
#include "served.h"
#include "support/wire_tls.h"

namespace {

using namespace zor_server_test;

// A connected TCP socket to 127.0.0.1:port, or -1.
int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The texts of the replies in bytes, in order, with the serials they answer.
std::vector<std::pair<uint32_t, std::string>> replies_in(const std::string& bytes) {
    std::vector<std::pair<uint32_t, std::string>> out;
    zor::frame_reader in;
    in.feed(bytes.data(), bytes.size());
    zor::frame f;
    while (in.next(f) == 1) out.emplace_back(f.hdr.reply, f.text);
    return out;
}

class server_tls_split : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(certs.ok()) << certs.log();
        zor::server_settings s;
        s.tls.cert_file = certs.pem("server");
        s.tls.key_file = certs.key("server");
        s.tls.handshake_timeout_ms = 20000;
        s.loops = 4;
        h = std::make_unique<served>(s);
        std::string err;
        ASSERT_EQ(h->srv->listen(inet_any_port(zor::address::tls), &err), 0) << err;
        ASSERT_EQ(h->srv->start(), 0);
        tls = h->srv->listening().at(0);
        ctx = zor_test::wire_context(false, "", "", certs.pem("ca"));
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { SSL_CTX_free(ctx); }

    temp_dir dir;
    test_certs certs{dir.path()};
    std::unique_ptr<served> h;
    std::string tls;
    SSL_CTX* ctx = nullptr;
};

TEST_F(server_tls_split, a_record_finished_after_a_pause_is_served) {
    // Where the second record is cut, counted from its start (its header is 5 bytes),
    // or back from its end when negative.
    const long cuts[] = {1, 3, 5, 6, 7, 20, 40, -16, -1};
    for (long cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const int fd = connect_to(port_of(tls));
        ASSERT_GE(fd, 0);
        {
            zor_test::wire_tls peer(ctx, fd, false);
            ASSERT_TRUE(peer.handshake());
            std::string first, second;
            zor::append_command(first, 1, static_cast<uint16_t>(h->slot), 1, "first");
            zor::append_command(second, 2, static_cast<uint16_t>(h->slot), 1,
                                "second " + std::string(100, 's'));
            const std::string r1 = peer.seal(first);
            const std::string r2 = peer.seal(second);
            ASSERT_FALSE(r1.empty());
            ASSERT_GT(r2.size(), 41u);
            const size_t at = static_cast<size_t>(cut > 0 ? cut : long(r2.size()) + cut);
            ASSERT_TRUE(peer.send_raw(r1 + r2.substr(0, at)));
            // The peer pauses mid-record: the server answers the first and is left holding
            // the part of the second.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(peer.send_raw(r2.substr(at)));
            std::string got;
            for (int i = 0; i < 2; ++i) {
                std::string more = peer.receive(1, 20000);
                ASSERT_FALSE(more.empty()) << "no answer after " << replies_in(got).size();
                got += more;
                if (replies_in(got).size() == 2) break;
            }
            const auto replies = replies_in(got);
            ASSERT_EQ(replies.size(), 2u);
            EXPECT_EQ(replies[0], std::make_pair(1u, std::string("first")));
            EXPECT_EQ(replies[1], std::make_pair(2u, "second " + std::string(100, 's')));
        }
        ::close(fd);
    }
}

TEST_F(server_tls_split, many_clients_pipelining_large_messages_all_get_every_answer) {
    // The shape of the load that stalled connections: many TLS clients at once, each with
    // a deep pipeline where every tenth message spans records, through four loops.
    constexpr int clients = 12, calls = 300;
    zor::client::tls_settings t;
    t.ca_file = certs.pem("ca");
    std::atomic<int> complete{0};
    std::vector<std::string> failures(clients);
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) {
        threads.emplace_back([&, k] {
            zor::client c;
            c.set_tls(t);
            std::string err;
            if (c.connect(tls, 20000, &err) != 0) {
                failures[k] = err;
                return;
            }
            int answered = 0, wrong = 0;
            for (int i = 0; i < calls; ++i) {
                std::string text = std::to_string(i) + std::string(i % 10 == 0 ? 40000 : 10, 'x');
                c.start_call(static_cast<uint16_t>(h->slot), 1, text, 60000,
                             [&answered, &wrong, text](zor::reply&& r) {
                                 ++answered;
                                 if (r.code != 0 || r.text != text) ++wrong;
                             });
            }
            const int w = c.wait(0, 60000);
            if (w != 0 || answered != calls || wrong != 0)
                failures[k] = "wait " + std::to_string(w) + ", " + std::to_string(answered) +
                              " answered, " + std::to_string(wrong) + " wrong";
            else
                ++complete;
        });
    }
    for (std::thread& th : threads) th.join();
    for (int k = 0; k < clients; ++k) EXPECT_EQ(failures[k], "") << "client " << k;
    EXPECT_EQ(complete.load(), clients);
}

}  // namespace

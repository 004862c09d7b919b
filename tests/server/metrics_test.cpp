// The metrics exporter of an embedded server (server_settings::metrics): the addresses it
// refuses and the codes it gives, and a real TLS server whose calls, refused handshake and
// replies written through SSL_write show in GET /metrics over its local socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zor/client.h>

#include <cstring>
#include <string>

#include "harness/tls_certs.h"
#include "served.h"
#include "support/recording_channel.h"
#include "support/timing.h"

namespace {

using namespace zor_server_test;

// One HTTP request over the local socket at path, the whole answer (until the exporter
// closes: HTTP/1.0), or "" when it cannot be had within the deadline.
std::string http_over(const std::string& path, const std::string& request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        const auto deadline = zor::test::deadline_after(10000);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, zor::test::ms_left(deadline)) <= 0) {
                out.clear();
                break;
            }
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

std::string scrape(const std::string& path) {
    return http_over(path, "GET /metrics HTTP/1.0\r\n\r\n");
}

// The status of an HTTP answer ("HTTP/1.x NNN ..."), or 0.
int status(const std::string& answer) {
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
    return std::atoi(answer.c_str() + 9);
}

// The value of the sample line that starts with `line ` in text, or -1.
long long sample(const std::string& text, const std::string& line) {
    const size_t at = text.find("\n" + line + " ");
    if (at == std::string::npos) return -1;
    return std::atoll(text.c_str() + at + line.size() + 2);
}

TEST(server_metrics, addresses_off_this_machine_are_refused_with_their_codes) {
    struct row {
        const char* address;
        int code;
    };
    const row rows[] = {
        {"", 0},  // none asked for
        {"tcp:127.0.0.1:0", 0},
        {"tcp:127.8.9.10:0", 0},
        {"tcp:0.0.0.0:0", zor::ERR_UNSUPPORTED},
        {"tcp:10.1.2.3:9464", zor::ERR_UNSUPPORTED},
        {"tls:127.0.0.1:0", zor::ERR_BAD_PARAM},  // no certificate, key nor client CA
        {"http://127.0.0.1:9464", zor::ERR_BAD_PARAM},
        {"tcp:127.0.0.1:99999", zor::ERR_BAD_PARAM},
        {"unix:", zor::ERR_BAD_PARAM},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.address);
        zor::server_settings s;
        s.metrics = r.address;
        served h(s);
        std::string err;
        EXPECT_RESULT(h.srv->open_metrics(&err), r.code);
        if (r.code == 0) {
            EXPECT_EQ(h.srv->metrics_address().empty(), !*r.address) << err;
            EXPECT_RESULT(h.srv->open_metrics(&err), 0) << "open already";
        } else {
            EXPECT_EQ(err.rfind("metrics: ", 0), 0u) << err;
            EXPECT_EQ(h.srv->metrics_address(), "");
        }
    }
}

TEST(server_metrics, start_fails_when_the_exporter_cannot_listen) {
    temp_dir dir;
    zor::server_settings s;
    s.metrics = "unix:" + dir.path() + "/no/such/folder/m.sock";
    served h(s);
    ASSERT_EQ(h.srv->listen(unix_at(dir.path() + "/s.sock")), 0);
    EXPECT_RESULT(h.srv->start(), zor::ERR_FAILED);
    EXPECT_NE(h.events.find(zor::server_event::failure, "metrics: "), "");
}

// Peers on shared memory show in a gauge of their own, beside the connections they are
// among, and their calls count as any other's.
TEST(server_metrics, shm_peers_show_among_the_connections) {
    temp_dir dir;
    const std::string where = dir.path() + "/metrics.sock";
    zor::server_settings s;
    s.metrics = "unix:" + where;
    s.loops = 2;
    served h(s);
    ASSERT_EQ(h.srv->listen(unix_at(dir.path() + "/s.sock")), 0);
    ASSERT_EQ(h.srv->start(), 0);
    zor::client on_shm[2], on_unix;
    std::string err;
    for (zor::client& c : on_shm) {
        ASSERT_EQ(c.connect("shm:" + dir.path() + "/s.sock", 5000, &err), 0) << err;
        ASSERT_STREQ(c.data_path(), "shm");
        EXPECT_EQ(c.call(h.slot, 1, "ring", 5000).text, "ring");
    }
    ASSERT_EQ(on_unix.connect("unix:" + dir.path() + "/s.sock", 5000, &err), 0) << err;
    EXPECT_EQ(on_unix.call(h.slot, 1, "socket", 5000).text, "socket");
    std::string text = scrape(where);
    EXPECT_EQ(sample(text, "zor_shm_connections"), 2) << text;
    EXPECT_EQ(sample(text, "zor_connections"), 3) << text;
    EXPECT_EQ(sample(text, "zor_calls_total{interface=\"peer\",method=\"echo\"}"), 3) << text;
    on_shm[0].close();
    EXPECT_TRUE(zor::test::wait_until(
        [&] {
            text = scrape(where);
            return sample(text, "zor_shm_connections") == 1;
        },
        10000))
        << text;
}

TEST(server_metrics, tls_calls_and_refusals_show_in_the_metrics) {
    temp_dir dir;
    test_certs certs{dir.path()};
    ASSERT_TRUE(certs.ok()) << certs.log();
    const std::string where = dir.path() + "/metrics.sock";
    zor::server_settings s;
    s.tls.cert_file = certs.pem("server");
    s.tls.key_file = certs.key("server");
    s.tls.client_ca_file = certs.pem("ca");
    s.tls.handshake_timeout_ms = 10000;
    s.metrics = "unix:" + where;
    s.loops = 2;
    served h(s);
    std::string err;
    ASSERT_EQ(h.srv->listen(inet_any_port(zor::address::tls), &err), 0) << err;
    ASSERT_EQ(h.srv->start(), 0);
    ASSERT_EQ(h.srv->metrics_address(), "unix:" + where);
    const std::string tls = h.srv->listening().at(0);

    constexpr int calls = 5;
    {
        zor::client c;
        zor::client::tls_settings t;
        t.ca_file = certs.pem("ca");
        t.cert_file = certs.pem("client");
        t.key_file = certs.key("client");
        c.set_tls(t);
        ASSERT_EQ(c.connect(tls, 5000, &err), 0) << err;
        for (int i = 0; i < calls; ++i)
            EXPECT_EQ(c.call(h.slot, 1, "over tls", 5000).text, "over tls");
    }
    {
        zor::client c;  // no client certificate: the server refuses the handshake
        zor::client::tls_settings t;
        t.ca_file = certs.pem("ca");
        c.set_tls(t);
        std::string ignored;
        // With TLS 1.3 the client may finish its side first; the server refuses it when it
        // reads the client's (missing) certificate, or sees it go mid-handshake.
        c.connect(tls, 5000, &ignored);
    }
    std::string text;
    const bool counted = h.events.wait_until([&] {
        text = scrape(where);
        return sample(text, "zor_tls_refused_total") == 1;
    });
    ASSERT_TRUE(counted) << text;
    EXPECT_EQ(status(text), 200) << text;
    EXPECT_NE(text.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << text;
    EXPECT_EQ(sample(text, "zor_tls_handshakes_total"), 1) << text;
    const std::string labels = "{interface=\"peer\",method=\"echo\"}";
    EXPECT_EQ(sample(text, "zor_calls_total" + labels), calls) << text;
    for (const char* stage : {"wait", "handler", "send"})
        EXPECT_EQ(sample(text, std::string("zor_call_") + stage + "_seconds_count" + labels), calls)
            << stage << "\n"
            << text;
    EXPECT_EQ(sample(text, "zor_call_send_untimed_total"), 0) << text;

    // Anything else: 404 for another path, 405 for another method on /metrics.
    EXPECT_EQ(status(http_over(where, "GET /stats HTTP/1.0\r\n\r\n")), 404);
    EXPECT_EQ(status(http_over(where, "POST /metrics HTTP/1.0\r\nContent-Length: 2\r\n\r\nab")),
              405);
    EXPECT_EQ(status(http_over(where, "BREW /metrics HTTP/1.0\r\n\r\n")), 405);
    EXPECT_EQ(status(http_over(where, "NOT HTTP\r\n\r\n")), 400);
    EXPECT_EQ(status(http_over(
                  where, "GET /metrics HTTP/1.0\r\nX: " + std::string(70000, 'a') + "\r\n\r\n")),
              431)
        << "a request larger than its memory limit";
    EXPECT_GT(sample(scrape(where), "zor_calls_total" + labels), 0) << "served on after junk";

    h.srv->stop();
    EXPECT_RESULT(h.srv->wait(), 0);
    EXPECT_EQ(access(where.c_str(), F_OK), -1) << "its socket file goes with it";
}

}  // namespace

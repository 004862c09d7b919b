// A reconnecting client beside a real zorhost that is killed and started again on the same
// socket: what was in flight fails at once, what is called while it is down goes out on
// the new connection, names are looked up again (the new host places its interfaces in
// other slots), calls by ids made while down are refused unless the caller vouches for
// them; and a service that moves in DNS is found again.
#include <gtest/gtest.h>
#include <poll.h>
#include <zor/client.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "support/dnsmasq.h"

namespace {

using namespace zor_host_test;

// Quick attempts: a test waits for the host, not for the backoff.
zor::reconnect_settings quick(bool raw_ids_across = false) {
    zor::reconnect_settings s;
    s.enabled = true;
    s.first_delay_ms = 5;
    s.max_delay_ms = 50;
    s.raw_ids_across = raw_ids_across;
    return s;
}

#if defined(ZOR_CALC_PATH) && defined(ZOR_FX_ANSWERS_PATH)

class restarted_host : public ::testing::Test {
   protected:
    // "calc" then "answers", or the other way round: each in the other's slot.
    std::vector<std::string> args(bool calc_first) {
        auto one = [](const char* name, const char* path) {
            return std::string("<plugin name=\"") + name + "\"><path>" + path + "</path></plugin>";
        };
        const std::string calc = one("calc", ZOR_CALC_PATH);
        const std::string answers = one("answers", ZOR_FX_ANSWERS_PATH);
        const std::string list =
            "<plugins>" + (calc_first ? calc + answers : answers + calc) + "</plugins>";
        return {"--listen", "unix:" + socket, "--plugins",
                dir.file(calc_first ? "calc-first.xml" : "answers-first.xml", list)};
    }
    void kill_host() {
        host->signal(SIGKILL);
        ASSERT_EQ(host->wait_exit(zor::test::scaled_ms(10000)), 128 + SIGKILL);
    }
    // A call that the host never answers ("answers.quiet") is in flight when the host dies:
    // it fails at once with the break, well before its own deadline.
    void kill_with_a_call_in_flight(zor::client& c) {
        uint16_t ifid = 0, method = 0;
        zor::reply r;
        ASSERT_EQ(c.resolve("answers.quiet", ifid, method, zor::test::scaled_ms(5000), r), 0)
            << r.message;
        zor::reply in_flight;
        bool done = false;
        const uint32_t serial =
            c.start_call(ifid, method, "", zor::test::scaled_ms(600000), [&](zor::reply&& got) {
                in_flight = std::move(got);
                done = true;
            });
        ASSERT_NE(serial, 0u);
        kill_host();
        ASSERT_EQ(c.wait(serial, zor::test::scaled_ms(20000)), 0);
        ASSERT_TRUE(done);
        EXPECT_EQ(in_flight.code, zor::ERR_CLOSED) << in_flight.message;
        EXPECT_NE(in_flight.message.find("not sent again"), std::string::npos) << in_flight.message;
        EXPECT_TRUE(c.reconnecting());
    }
    // The host started again, in a thread, while the test's call waits for it.
    std::thread restart(bool calc_first) {
        host = std::make_unique<host_process>();
        return std::thread([this, calc_first] { started = host->start(args(calc_first)); });
    }

    temp_dir dir;
    const std::string socket = dir.path() + "/h.sock";
    std::unique_ptr<host_process> host = std::make_unique<host_process>();
    bool started = false;
};

TEST_F(restarted_host, in_flight_fails_down_waits_names_move_and_ids_are_refused) {
    ASSERT_TRUE(host->start(args(true))) << host->log();
    zor::client c;
    c.set_reconnect(quick());
    std::string err;
    ASSERT_EQ(c.connect("unix:" + socket, zor::test::scaled_ms(5000), &err), 0) << err;
    EXPECT_EQ(c.call("calc.add", "a=1,b=2;", zor::test::scaled_ms(5000)).text, "sum=3;");
    uint16_t calc_if = 0, add = 0;
    zor::reply r;
    ASSERT_EQ(c.resolve("calc.add", calc_if, add, zor::test::scaled_ms(5000), r), 0);

    kill_with_a_call_in_flight(c);
    // Nobody serves the socket: a call waits its own time and says why it could not go.
    r = c.call("calc.add", "a=1,b=1;", 100);
    EXPECT_EQ(r.code, zor::ERR_TIMEOUT);
    EXPECT_NE(r.message.find("no connection to unix:" + socket + " within 100 ms: down for "),
              std::string::npos)
        << r.message;

    // Back with calc in the slot answers had: the name finds calc where it is now.
    std::thread up = restart(false);
    r = c.call("calc.add", "a=2,b=3;", zor::test::scaled_ms(20000));
    up.join();
    ASSERT_TRUE(started) << host->log();
    EXPECT_EQ(r.text, "sum=5;") << r.message;
    EXPECT_EQ(c.stats().reconnects, 1u);
    uint16_t moved_if = 0, moved_add = 0;
    ASSERT_EQ(c.resolve("calc.add", moved_if, moved_add, zor::test::scaled_ms(5000), r), 0);
    EXPECT_NE(moved_if, calc_if);

    // A call by the ids of before made while it is down: refused on the new connection.
    kill_with_a_call_in_flight(c);
    up = restart(true);
    r = c.call(moved_if, moved_add, "a=1,b=1;", zor::test::scaled_ms(20000));
    up.join();
    ASSERT_TRUE(started) << host->log();
    EXPECT_EQ(r.code, zor::ERR_CLOSED);
    EXPECT_FALSE(r.from_peer);
    EXPECT_NE(r.message.find("not sent: the call to interface " + std::to_string(moved_if)),
              std::string::npos)
        << r.message;
    EXPECT_EQ(c.call("calc.add", "a=4,b=4;", zor::test::scaled_ms(5000)).text, "sum=8;");

    // The caller vouches for its ids: the call by ids goes out after the reconnect.
    c.set_reconnect(quick(true));
    ASSERT_EQ(c.connect("unix:" + socket, zor::test::scaled_ms(5000), &err), 0) << err;
    ASSERT_EQ(c.resolve("calc.add", calc_if, add, zor::test::scaled_ms(5000), r), 0);
    kill_with_a_call_in_flight(c);
    up = restart(true);
    r = c.call(calc_if, add, "a=5,b=5;", zor::test::scaled_ms(20000));
    up.join();
    ASSERT_TRUE(started) << host->log();
    EXPECT_EQ(r.text, "sum=10;") << r.message;

    // Without reconnecting, a broken connection stays broken.
    zor::client plain;
    ASSERT_EQ(plain.connect("unix:" + socket, zor::test::scaled_ms(5000), &err), 0) << err;
    EXPECT_EQ(plain.call("calc.add", "a=1,b=1;", zor::test::scaled_ms(5000)).text, "sum=2;");
    kill_host();
    up = restart(true);
    up.join();
    ASSERT_TRUE(started) << host->log();
    EXPECT_LT(plain.call("calc.add", "a=1,b=1;", zor::test::scaled_ms(5000)).code, 0);
    EXPECT_LT(plain.call("calc.add", "a=1,b=1;", zor::test::scaled_ms(5000)).code, 0);
    EXPECT_FALSE(plain.reconnecting());
}

#endif

// The service's SRV record moves to another host while a reconnecting client is connected:
// once the first host goes, the client's next call finds the second one through DNS.
TEST(reconnect_dns, a_moved_service_is_found_again) {
    if (!zor::test::dnsmasq::available()) GTEST_SKIP() << "dnsmasq is not installed";
    host_process one, two;
    const std::vector<std::string> plugins = {"--plugins", bundled("plugins.xml")};
    ASSERT_TRUE(one.start({"--listen", "tcp:127.0.0.1:0", plugins[0], plugins[1]})) << one.log();
    ASSERT_TRUE(two.start({"--listen", "tcp:[::1]:0", plugins[0], plugins[1]})) << two.log();
    auto records = [](const char* host, const char* ip, uint16_t port) {
        return std::vector<std::string>{"--local=/zor.test/",
                                        std::string("--host-record=") + host + ".zor.test," + ip,
                                        std::string("--srv-host=_zor._tcp.zor.test,") + host +
                                            ".zor.test," + std::to_string(port) + ",10,1"};
    };
    zor::test::dnsmasq dns;
    ASSERT_TRUE(dns.start(records("one", "127.0.0.1", tcp_port_of(one)))) << dns.log();

    zor::client c;
    zor::resolver_settings rs;
    rs.dns_server = dns.address();
    c.set_resolver(rs);
    c.set_reconnect(quick());
    std::string err;
    ASSERT_EQ(c.connect("srv:_zor._tcp.zor.test", zor::test::scaled_ms(5000), &err), 0) << err;
    EXPECT_EQ(c.call("echo.echo", "first", zor::test::scaled_ms(5000)).text, "first");

    const uint16_t port = dns.port();
    ASSERT_TRUE(dns.start(records("two", "::1", tcp_port_of(two)), port)) << dns.log();
    one.stop();
    // The client learns of the close when it reads it.
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, zor::test::scaled_ms(20000)), 1);
    EXPECT_LT(c.process(p.revents), 0);
    EXPECT_TRUE(c.reconnecting());
    zor::reply r = c.call("echo.echo", "moved", zor::test::scaled_ms(20000));
    EXPECT_EQ(r.text, "moved") << r.message;
    EXPECT_NE(c.peer().find("two.zor.test"), std::string::npos) << c.peer();
}

}  // namespace

// zorhost found through a real DNS server (dnsmasq on a loopback port): A and AAAA
// records for names, SRV records for the service, a host that goes down, a record that
// moves when the server restarts with new records.
#include <gtest/gtest.h>
#include <zor/client.h>

#include <string>
#include <vector>

#include "host_process.h"
#include "support/dnsmasq.h"

namespace {

using namespace zor_host_test;
using zor::test::dnsmasq;

// An echo through a client that finds the host at address with the DNS server of dns; the
// reply's text, or why there was none.
std::string echo_at(const dnsmasq& dns, const std::string& address, const std::string& text) {
    zor::client c;
    zor::resolver_settings rs;
    rs.dns_server = dns.address();
    c.set_resolver(rs);
    std::string err;
    if (c.connect(address, zor::test::scaled_ms(5000), &err) != 0) return "connect: " + err;
    zor::reply r = c.call("echo.echo", text, zor::test::scaled_ms(5000));
    return r.ok() ? r.text : "call: " + r.message;
}

TEST(zorhost_dns, found_by_name_and_srv_past_a_host_that_is_down_and_after_a_move) {
    if (!dnsmasq::available()) GTEST_SKIP() << "dnsmasq is not installed (dnsmasq-base)";
    host_process one, two, three;
    const std::vector<std::string> plugins = {"--plugins", bundled("plugins.xml")};
    auto start = [&](host_process& h, const char* where) {
        std::vector<std::string> args = {"--listen", where};
        args.insert(args.end(), plugins.begin(), plugins.end());
        return h.start(args);
    };
    ASSERT_TRUE(start(one, "tcp:127.0.0.1:0")) << one.log();
    ASSERT_TRUE(start(two, "tcp:[::1]:0")) << two.log();
    const std::string p1 = std::to_string(tcp_port_of(one));
    const std::string p2 = std::to_string(tcp_port_of(two));
    ASSERT_EQ(two.listening().at(0), "tcp:[::1]:" + p2);

    dnsmasq dns;
    // --local: dnsmasq answers for zor.test itself ("no such name"), not refusing as a
    // forwarder without upstream servers does.
    const std::vector<std::string> names = {
        "--local=/zor.test/", "--host-record=one.zor.test,127.0.0.1",
        "--host-record=two.zor.test,::1", "--host-record=both.zor.test,127.0.0.1,::1"};
    std::vector<std::string> records = names;
    records.push_back("--srv-host=_zor._tcp.zor.test,one.zor.test," + p1 + ",10,1");
    records.push_back("--srv-host=_zor._tcp.zor.test,two.zor.test," + p2 + ",20,1");
    ASSERT_TRUE(dns.start(records)) << dns.log();

    // Names: IPv4 and IPv6 records, and a name with both whose IPv6 address (tried first)
    // has nobody on port p1.
    EXPECT_EQ(echo_at(dns, "tcp:one.zor.test:" + p1, "a"), "a");
    EXPECT_EQ(echo_at(dns, "tcp:two.zor.test:" + p2, "aaaa"), "aaaa");
    EXPECT_EQ(echo_at(dns, "tcp:both.zor.test:" + p1, "both"), "both");
    // SRV: the first record's host, then the second's when the first is down.
    EXPECT_EQ(echo_at(dns, "srv:_zor._tcp.zor.test", "srv"), "srv");
    one.stop();
    EXPECT_EQ(echo_at(dns, "srv:_zor._tcp.zor.test", "failed over"), "failed over");

    // The service moves to a third host: dnsmasq restarts on its port with the new record,
    // the old host goes away, and the next connect finds the new one.
    ASSERT_TRUE(start(three, "tcp:127.0.0.1:0")) << three.log();
    const std::string p3 = std::to_string(tcp_port_of(three));
    records = names;
    records.push_back("--host-record=three.zor.test,127.0.0.1");
    records.push_back("--srv-host=_zor._tcp.zor.test,three.zor.test," + p3 + ",10,1");
    const uint16_t port = dns.port();
    ASSERT_TRUE(dns.start(records, port)) << dns.log();
    two.stop();
    EXPECT_EQ(echo_at(dns, "srv:_zor._tcp.zor.test", "moved"), "moved");
    std::string gone = echo_at(dns, "srv:_other._tcp.zor.test", "x");
    EXPECT_NE(gone.find("no such name: SRV _other._tcp.zor.test"), std::string::npos) << gone;
    // A name outside what it serves: dnsmasq refuses, and the failure says so.
    gone = echo_at(dns, "tcp:elsewhere.example:1", "x");
    EXPECT_NE(gone.find("cannot look up elsewhere.example: the DNS server refused"),
              std::string::npos)
        << gone;
}

}  // namespace

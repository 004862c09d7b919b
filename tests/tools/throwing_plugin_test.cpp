// How a real zorhost takes a plugin that throws: a fixture plugin
// (tests/fixtures/plugins/throwing_plugin.cpp) whose methods throw is answered with
// ERR_FAILED, the host serves on and stops on SIGTERM; one whose init throws fails the start
// with the exception's text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_process.h"

namespace {

using namespace zor_host_test;

enum : uint16_t { thrower_boom = 1, thrower_range, thrower_other, thrower_ok };

std::string plugin_list(const temp_dir& dir, const char* module) {
    return dir.file("plugins.xml", std::string("<plugins><plugin name=\"thrower\"><path>") +
                                       module + "</path></plugin></plugins>");
}

class zorhost_throwing_plugin : public ::testing::TestWithParam<const char*> {};

TEST_P(zorhost_throwing_plugin, is_answered_and_the_host_serves_on_and_stops) {
    temp_dir dir;
    host_process host;
    ASSERT_TRUE(host.start(
        {"--listen", "unix:" + dir.path() + "/h.sock", "--listen", "tcp:127.0.0.1:0", "--plugins",
         plugin_list(dir, ZOR_FX_THROW_SERVE_PATH), "--threads", GetParam()},
        2))
        << host.log();
    client c = client::local(host.socket_path());
    ASSERT_TRUE(c.ok());
    const uint16_t ifid = find_interface(c, "thrower");
    client t = client::tcp(tcp_port_of(host));
    ASSERT_TRUE(t.ok());
    struct row {
        uint16_t method;
        const char* text;
        const char* local_reason;  // what the host's own user reads in the reason
    };
    const row rows[] = {
        {thrower_boom, "k=1;", "threw std::runtime_error: boom from /srv/secret/thrower.so: k=1;"},
        {thrower_range, nullptr, "the handler threw std::out_of_range: "},
        {thrower_other, nullptr, "not a std::exception"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.method);
        reply mine = call(c, ifid, r.method, r.text);
        EXPECT_EQ(mine.hdr.hret, zor::ERR_FAILED);
        EXPECT_NE(mine.text.find(r.local_reason), std::string::npos) << mine.text;
        EXPECT_EQ(call(c, ifid, thrower_ok, nullptr).text, "ok=1;");
        // A network peer learns the code, not the text (it names a path of the host).
        reply theirs = call(t, ifid, r.method, r.text);
        EXPECT_EQ(theirs.hdr.hret, zor::ERR_FAILED);
        EXPECT_EQ(theirs.text.rfind("reason=", 0), 0u) << theirs.text;
        EXPECT_EQ(theirs.text.find("secret"), std::string::npos) << theirs.text;
        EXPECT_EQ(theirs.text.find("threw"), std::string::npos) << theirs.text;
        EXPECT_EQ(call(t, ifid, thrower_ok, nullptr).text, "ok=1;");
    }
    // Every loop still serves: new connections spread over them are answered.
    for (int i = 0; i < 8; ++i) {
        client n = client::local(host.socket_path());
        EXPECT_EQ(call(n, ifid, thrower_ok, nullptr).text, "ok=1;");
    }
    // The operator hears of the plugin's bug.
    EXPECT_TRUE(host.wait_log(
        "the handler threw std::runtime_error: boom from /srv/secret/thrower.so: k=1;"))
        << host.log();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(20000), 0) << host.log();
}

INSTANTIATE_TEST_SUITE_P(threads, zorhost_throwing_plugin, ::testing::Values("1", "3"),
                         [](const ::testing::TestParamInfo<const char*>& param_info) {
                             return std::string("threads_") + param_info.param;
                         });

TEST(zorhost_throwing_plugin_init, fails_the_start_with_the_exceptions_text) {
    temp_dir dir;
    host_process host;
    EXPECT_FALSE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--plugins",
                             plugin_list(dir, ZOR_FX_THROW_INIT_PATH)}));
    EXPECT_GT(host.wait_exit(20000), 0) << host.log();
    EXPECT_NE(host.log().find("its init entry threw: init failed: /srv/secret/config.xml"),
              std::string::npos)
        << host.log();
}

}  // namespace

// What a real zorhost tells whom: the plugin listing (module paths, descriptions) answers
// only local peers of the host's own user and root, as the library's disclosure rule says.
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

std::string plugin_list(const temp_dir& dir, const char* module) {
    return dir.file("plugins.xml", std::string("<plugins><plugin name=\"thrower\"><path>") +
                                       module + "</path></plugin></plugins>");
}

// The plugin listing names module paths and descriptions: only for the host's own user.
TEST(zorhost_disclosure, plugin_listings_answer_only_local_peers_of_the_hosts_user) {
    temp_dir dir;
    host_process host;
    ASSERT_TRUE(
        host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--listen", "tcp:127.0.0.1:0",
                    "--plugins", plugin_list(dir, ZOR_FX_THROW_SERVE_PATH)},
                   2))
        << host.log();
    client c = client::local(host.socket_path());
    ASSERT_TRUE(c.ok());
    const uint16_t host_if = find_interface(c, "zorhost");
    client t = client::tcp(tcp_port_of(host));
    ASSERT_TRUE(t.ok());
    const uint16_t methods[] = {host_plugins, host_plugin_info};
    for (uint16_t m : methods) {
        SCOPED_TRACE(m);
        reply mine = call(c, host_if, m, nullptr);
        EXPECT_EQ(mine.hdr.hret, 0);
        EXPECT_NE(mine.text.find("thrower"), std::string::npos) << mine.text;
        reply theirs = call(t, host_if, m, nullptr);
        EXPECT_EQ(theirs.hdr.hret, zor::ERR_UNSUPPORTED);
        EXPECT_EQ(theirs.text.find("thrower"), std::string::npos) << theirs.text;
        EXPECT_EQ(theirs.text.find(dir.path()), std::string::npos) << theirs.text;
    }
    EXPECT_NE(call(c, host_if, host_plugin_info, nullptr).text.find(ZOR_FX_THROW_SERVE_PATH),
              std::string::npos);
}

}  // namespace

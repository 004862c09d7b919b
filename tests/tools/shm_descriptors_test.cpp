// A zorhost whose descriptor limit is small sizes its default connection limit so that
// every connection it keeps can have its shared memory: the peers past the limit are
// turned away, none is kept on its socket for want of a descriptor for its rings.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zor/client.h>

#include <memory>
#include <string>
#include <vector>

#include "host_process.h"

namespace {

using namespace zor_host_test;

TEST(zorhost_shm_descriptors, the_default_connection_limit_leaves_room_for_the_rings) {
    if (access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "prlimit is not installed (Debian package util-linux)";
    struct row {
        const char* what;
        std::vector<std::string> extra;
    };
    const row rows[] = {
        {"the default --shm-max", {}},
        {"no bound on shm connections", {"--shm-max", "0"}},
    };
    for (const row& tc : rows) {
        SCOPED_TRACE(tc.what);
        temp_dir dir;
        // 300 descriptors: 4 for each connection on shared memory would run out after
        // about 70 of them, if the limit counted the socket alone.
        host_process host("/usr/bin/prlimit");
        std::vector<std::string> args{"--nofile=300:300", ZORHOST_PATH,
                                      "--listen",         "unix:" + dir.path() + "/h.sock",
                                      "--plugins",        bundled("plugins.xml")};
        args.insert(args.end(), tc.extra.begin(), tc.extra.end());
        ASSERT_TRUE(host.start(args)) << host.log();
        const int limit_ms = zor::test::scaled_ms(10000);
        std::vector<std::unique_ptr<zor::client>> kept;
        int on_socket = 0, turned_away = 0;
        std::string why;
        for (int i = 0; i < 90; ++i) {
            auto c = std::make_unique<zor::client>();
            std::string err;
            if (c->connect("shm:" + host.socket_path(), limit_ms, &err) != 0) {
                ++turned_away;
                continue;
            }
            if (std::string(c->data_path()) != "shm") {
                ++on_socket;
                why = c->shm_refusal();
                continue;
            }
            const zor::reply r = c->call("echo.echo", std::to_string(i), limit_ms);
            if (r.code == 0 && r.text == std::to_string(i)) {
                kept.push_back(std::move(c));
            } else {
                ++turned_away;  // closed by the host over its limit after the move
            }
        }
        EXPECT_EQ(on_socket, 0) << "kept on the socket: " << why << "\n" << host.log();
        EXPECT_GT(turned_away, 0) << "the limit was not reached";
        EXPECT_GE(kept.size(), 20u) << host.log();
        // Every one it kept is still served on its rings.
        for (auto& c : kept) {
            EXPECT_EQ(c->call("echo.echo", "again", limit_ms).text, "again");
            EXPECT_STREQ(c->data_path(), "shm");
        }
    }
}

}  // namespace

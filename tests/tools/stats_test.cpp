// zorctl stats against a real zorhost on several loops: after a known sequence of calls
// over several connections, the counters say exactly that sequence.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <zor/client.h>

#include <string>
#include <vector>

#include "other_user.h"
#include "watch_support.h"

namespace {

using namespace zor_watch_test;

#if defined(ZORCTL_PATH) && defined(ZORHOST_PATH)

TEST(zorctl_stats, counts_a_known_sequence_of_calls) {
    temp_dir dir;
    host_process host;
    const std::string sock = dir.path() + "/h.sock";
    std::vector<std::string> args = bundled(sock);
    args.insert(args.end(), {"--threads", "4"});
    ASSERT_TRUE(host.start(args));
    {
        // Three connections, so that the calls land on more than one loop.
        client a = client::local(sock), b = client::local(sock), c = client::local(sock);
        call(a, 2, 1, "one");  // echo.echo
        call(b, 2, 1, "two");
        call(c, 2, 1, "three");
        call(a, 3, 1, "a=1,b=2;");  // calc.add: loads calc
        call(b, 3, 1, "a=3,b=4;");
        EXPECT_EQ(call(c, 1, 2, "ifid=9;").hdr.hret, zor::ERR_NOT_FOUND);  // meta.iname
        EXPECT_EQ(call(a, 50, 1, "x").hdr.hret, zor::ERR_NOT_FOUND);       // an empty slot
    }
    run_result r = run({ZORCTL_PATH, "-a", "unix:" + sock, "stats", "--json"});
    ASSERT_EQ(r.status, 0) << show(r);
    const std::string& j = r.out;
    // 7 calls and zorctl's request: 8 in; zorctl's answer is not out yet. The connections
    // closed may or may not have been seen closing yet: "now" is not exact.
    const char* want[] = {
        "\"messages_in\":8,\"messages_out\":7,",
        ",\"total\":4,\"shm\":0,\"refused\":0}",
        "{\"ifid\":1,\"name\":\"meta\",\"calls\":1,\"errors\":1,\"methods\":[{\"id\":2,"
        "\"name\":\"iname\",\"calls\":1,\"errors\":1}]}",
        "{\"ifid\":2,\"name\":\"echo\",\"calls\":3,\"errors\":0,\"methods\":[{\"id\":1,"
        "\"name\":\"echo\",\"calls\":3,\"errors\":0}]}",
        "{\"ifid\":3,\"name\":\"calc\",\"calls\":2,\"errors\":0,\"methods\":[{\"id\":1,"
        "\"name\":\"add\",\"calls\":2,\"errors\":0}]}",
        "\"errors\":{\"ERR_NOT_FOUND\":2}",
        "\"latency_ns\":{\"handled\":7,",
        "\"monitors\":{\"attached\":0,\"total\":0,\"dropped\":0}",
        "\"plugin_loads\":2,\"plugin_load_failures\":0",
        "\"loops\":4",
    };
    for (const char* w : want) EXPECT_NE(j.find(w), std::string::npos) << w << "\n" << j;
    EXPECT_EQ(j.rfind("{\"uptime_s\":", 0), 0u) << j;
    // The empty slot by its id; the server's own interface (zorctl's request) in the bucket
    // of ids beyond the slots.
    EXPECT_NE(j.find("{\"ifid\":50,\"name\":\"\",\"calls\":1,\"errors\":1"), std::string::npos)
        << j;
    EXPECT_NE(j.find("{\"ifid\":null,\"name\":\"\",\"calls\":1,\"errors\":0"), std::string::npos)
        << j;
    const size_t p50 = j.find("\"p50\":"), p99 = j.find("\"p99\":");
    ASSERT_NE(p50, std::string::npos);
    ASSERT_NE(p99, std::string::npos);
    EXPECT_GT(std::stoull(j.substr(p50 + 6)), 0u);
    EXPECT_GE(std::stoull(j.substr(p99 + 6)), std::stoull(j.substr(p50 + 6)));

    run_result text = run({ZORCTL_PATH, "-a", "unix:" + sock, "stats"});
    ASSERT_EQ(text.status, 0) << show(text);
    EXPECT_NE(text.out.find(" now (0 on shm), 5 in all, 0 refused"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("plugin_loads 2"), std::string::npos) << text.out;
}

// Peers on shared memory count among the connections, and apart as well: their messages
// are counted as any other's.
TEST(zorctl_stats, counts_the_connections_on_shared_memory) {
    temp_dir dir;
    host_process host;
    const std::string sock = dir.path() + "/h.sock";
    ASSERT_TRUE(host.start(bundled(sock)));
    const int limit_ms = zor::test::scaled_ms(10000);
    zor::client on_shm[2];
    for (zor::client& c : on_shm) {
        std::string err;
        ASSERT_EQ(c.connect("shm:" + sock, limit_ms, &err), 0) << err;
        ASSERT_STREQ(c.data_path(), "shm") << c.shm_refusal();
        EXPECT_EQ(c.call("echo.echo", "counted", limit_ms).text, "counted");
    }
    run_result r = run({ZORCTL_PATH, "-a", "unix:" + sock, "stats", "--json"});
    ASSERT_EQ(r.status, 0) << show(r);
    // Two shm peers and zorctl itself; the echo calls that came through the rings.
    EXPECT_NE(r.out.find("\"connections\":{\"now\":3,\"total\":3,\"shm\":2,\"refused\":0}"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("{\"ifid\":2,\"name\":\"echo\",\"calls\":2,"), std::string::npos) << r.out;
    run_result text = run({ZORCTL_PATH, "-a", "unix:" + sock, "stats"});
    ASSERT_EQ(text.status, 0) << show(text);
    EXPECT_NE(text.out.find("connections  3 now (2 on shm), 4 in all"), std::string::npos)
        << text.out;
}

// zorctl call goes through meta.exec: the method it names counts the call as well, while
// the messages and the call total count each command once.
TEST(zorctl_stats, a_call_by_name_counts_under_its_method_too) {
    temp_dir dir;
    host_process host;
    const std::string sock = dir.path() + "/h.sock";
    std::vector<std::string> args = bundled(sock);
    args.insert(args.end(), {"--threads", "2"});
    ASSERT_TRUE(host.start(args));
    run_result called = run({ZORCTL_PATH, "-a", "unix:" + sock, "call", "calc.add", "a=1,b=2;"});
    ASSERT_EQ(called.status, 0) << show(called);
    {
        client a = client::local(sock);
        call(a, 1, 8, "echo.echo:by name");
        call(a, 1, 8, "meta.exec:echo.echo:nested");  // one call of echo, not two
        EXPECT_EQ(call(a, 1, 8, "nosuch.add:").hdr.hret, zor::ERR_NOT_FOUND);
        call(a, 2, 1, "by id");
    }
    run_result r = run({ZORCTL_PATH, "-a", "unix:" + sock, "stats", "--json"});
    ASSERT_EQ(r.status, 0) << show(r);
    const std::string& j = r.out;
    // Five commands and zorctl's request: six messages and six calls, three by name.
    const char* want[] = {
        "\"messages_in\":6,",
        "\"calls\":{\"total\":6,\"by_name\":3}",
        "{\"ifid\":1,\"name\":\"meta\",\"calls\":4,\"errors\":1,\"methods\":[{\"id\":8,"
        "\"name\":\"exec\",\"calls\":4,\"errors\":1}]}",
        "{\"ifid\":2,\"name\":\"echo\",\"calls\":3,\"errors\":0,\"methods\":[{\"id\":1,"
        "\"name\":\"echo\",\"calls\":3,\"errors\":0}]}",
        "{\"ifid\":3,\"name\":\"calc\",\"calls\":1,\"errors\":0,\"methods\":[{\"id\":1,"
        "\"name\":\"add\",\"calls\":1,\"errors\":0}]}",
    };
    for (const char* w : want) EXPECT_NE(j.find(w), std::string::npos) << w << "\n" << j;

    run_result text = run({ZORCTL_PATH, "-a", "unix:" + sock, "stats"});
    ASSERT_EQ(text.status, 0) << show(text);
    EXPECT_NE(text.out.find("calls        7, 3 of them by name through meta.exec"),
              std::string::npos)
        << text.out;
}

TEST(zorctl_stats, counts_refused_peers_and_monitor_drops) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as the user nobody";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string why =
        unreachable_for(nobody->pw_uid, nobody->pw_gid, {dir.path()}, ZORCTL_PATH);
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string sock = dir.path() + "/h.sock";
    host_process host;
    std::vector<std::string> args = bundled(sock);
    args.insert(args.end(), {"--socket-mode", "0666", "--allow-uid", "0"});
    ASSERT_TRUE(host.start(args));
    run_result refused = run({"/usr/bin/setpriv", "--reuid", "nobody", "--regid", "nogroup",
                              "--clear-groups", ZORCTL_PATH, "-a", "unix:" + sock, "list"});
    EXPECT_EQ(refused.status, 3) << show(refused);
    run_result r = run({ZORCTL_PATH, "-a", "unix:" + sock, "stats", "--json"});
    ASSERT_EQ(r.status, 0) << show(r);
    EXPECT_NE(r.out.find("\"refused\":1}"), std::string::npos) << r.out;
}

#endif

}  // namespace

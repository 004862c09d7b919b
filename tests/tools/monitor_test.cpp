// zorctl monitor against a real zorhost: the lines and JSON objects it prints for calls
// made beside it, the host-side filters, Ctrl-C, and a user who may not watch.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "other_user.h"
#include "watch_support.h"

namespace {

using namespace zor_watch_test;

#if defined(ZORCTL_PATH) && defined(ZORHOST_PATH)

// Cuts at each newline and drops whatever follows the last one, so a line that was never finished
// doesn't count: "a\nb" gives only "a". Empty lines are kept, so stray blank output would upset
// the counts the tests assert.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0, nl;
    while ((nl = s.find('\n', start)) != std::string::npos) {
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Everything of a JSON line after its "time" and "conn" members, which vary.
std::string after_conn(const std::string& line) {
    // The search includes the comma before "dir" and at + 1 steps over it, so the result starts at
    // the quote of "dir". A line without that member comes back whole, and the comparison then
    // fails with the full text on show.
    const size_t at = line.find(",\"dir\":");
    return at == std::string::npos ? line : line.substr(at + 1);
}

TEST(zorctl_monitor, json_lines_carry_every_field_of_both_directions) {
    temp_dir dir;
    host_process host;
    const std::string sock = dir.path() + "/h.sock";
    ASSERT_TRUE(host.start(bundled(sock)));
    std::vector<std::string> calls_made;
    // Three calls, each seen as a request and a reply, make the six lines after which --count ends
    // the monitor by itself.
    run_result r = run({ZORCTL_PATH, "-a", "unix:" + sock, "monitor", "--json", "--count", "6"},
                       20000, [&](pid_t) {
                           // The calls must wait until the host counts the monitor. One made
                           // earlier would not be printed, and the count of six would never be
                           // reached.
                           ASSERT_TRUE(wait_monitors(sock, 1));
                           client c = client::local(sock);
                           call(c, 1, 8, "echo.echo:hi");       // meta.exec, answered by echo
                           call(c, 1, 8, "calc.add:a=2,b=3;");  // loads calc
                           call(c, 1, 2, "ifid=9;");            // an error reply
                       });
    ASSERT_EQ(r.status, 0) << show(r);
    // A local peer has no address (peer null). The stats requests that waited for the monitor are
    // not shown: only the calls.
    const std::vector<std::string> lines = lines_of(r.out);
    // An assertion that stops the test, because the fixed indexes below would read past the end of
    // a shorter list.
    ASSERT_EQ(lines.size(), 6u) << show(r);
    // The serials are the harness's own; read them from the commands.
    auto serial_of = [](const std::string& line) {
        const size_t at = line.find("\"serial\":");
        // 9 is the length of "serial": with its quotes and colon, and stoul stops at the comma
        // after the digits.
        return std::stoul(line.substr(at + 9));
    };
    // Requests sit at the even indexes and their replies at the odd ones.
    const unsigned long s1 = serial_of(lines[0]), s2 = serial_of(lines[2]),
                        s3 = serial_of(lines[4]);
    // A request carries its own serial and reply 0; a reply carries serial 0 and the request's
    // serial in reply, which ties the two together. The reply is labelled with the interface that
    // answered: the first call goes in as meta.exec (1, 8) and comes out as echo.echo (2, 1). The
    // failed call stays under meta.iname, with a negative hret and empty text.
    const std::string want[] = {
        "\"dir\":\"in\",\"peer\":null,\"serial\":" + std::to_string(s1) +
            ",\"reply\":0,\"hret\":0,\"ifid\":1,\"method\":8,\"flag\":2,\"iface\":\"meta\","
            "\"mname\":\"exec\",\"text\":\"echo.echo:hi\"}",
        "\"dir\":\"out\",\"peer\":null,\"serial\":0,\"reply\":" + std::to_string(s1) +
            ",\"hret\":0,\"ifid\":2,\"method\":1,\"flag\":1,\"iface\":\"echo\",\"mname\":\"echo\","
            "\"text\":\"hi\"}",
        "\"dir\":\"in\",\"peer\":null,\"serial\":" + std::to_string(s2) +
            ",\"reply\":0,\"hret\":0,\"ifid\":1,\"method\":8,\"flag\":2,\"iface\":\"meta\","
            "\"mname\":\"exec\",\"text\":\"calc.add:a=2,b=3;\"}",
        "\"dir\":\"out\",\"peer\":null,\"serial\":0,\"reply\":" + std::to_string(s2) +
            ",\"hret\":0,\"ifid\":3,\"method\":1,\"flag\":1,\"iface\":\"calc\",\"mname\":\"add\","
            "\"text\":\"sum=5;\"}",
        "\"dir\":\"in\",\"peer\":null,\"serial\":" + std::to_string(s3) +
            ",\"reply\":0,\"hret\":0,\"ifid\":1,\"method\":2,\"flag\":2,\"iface\":\"meta\","
            "\"mname\":\"iname\",\"text\":\"ifid=9;\"}",
        "\"dir\":\"out\",\"peer\":null,\"serial\":0,\"reply\":" + std::to_string(s3) +
            ",\"hret\":-2147352572,\"ifid\":1,\"method\":2,\"flag\":1,\"iface\":\"meta\","
            "\"mname\":\"iname\",\"text\":\"\"}",
    };
    std::string conn;
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(lines[i]);
        // rfind from position 0 is a starts-with test: it pins the time as the first member
        // without fixing its value.
        EXPECT_EQ(lines[i].rfind("{\"time\":\"20", 0), 0u);
        EXPECT_EQ(after_conn(lines[i]), want[i]);
        // Twelve characters are the seven of "conn": and five more, enough for a short number and
        // the start of the next member but not for the direction, which differs between lines.
        const std::string c = lines[i].substr(lines[i].find("\"conn\":"), 12);
        if (i == 0) conn = c;
        EXPECT_EQ(c, conn) << "one connection made every call";
    }
}

TEST(zorctl_monitor, filters_by_name_and_prints_readable_lines) {
    temp_dir dir;
    host_process host;
    const std::string sock = dir.path() + "/h.sock";
    ASSERT_TRUE(host.start(bundled(sock)));
    // Both filters must match. The two lines asked for are the request and the reply of the single
    // call to calc.add.
    run_result r = run({ZORCTL_PATH, "-a", "unix:" + sock, "monitor", "--interface", "calc",
                        "--method", "add", "--count", "2"},
                       20000, [&](pid_t) {
                           ASSERT_TRUE(wait_monitors(sock, 1));
                           client c = client::local(sock);
                           // The calls that must be filtered out go first: if one got through, it
                           // would use up the count before calc.add was seen. calc.mul shares the
                           // interface, so only the method filter can hold it back.
                           call(c, 2, 1, "not this");    // echo.echo by id
                           call(c, 3, 3, "a=2,b=4;");    // calc.mul: not this
                           call(c, 3, 1, "a=20,b=22;");  // calc.add
                       });
    ASSERT_EQ(r.status, 0) << show(r);
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << show(r);
    EXPECT_NE(lines[0].find(" in "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("calc.add"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("a=20,b=22;"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" out "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" ok "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("sum=42;"), std::string::npos) << lines[1];
    EXPECT_EQ(r.out.find("not this"), std::string::npos);
    // "b=4" occurs only in the request to calc.mul; neither "a=20,b=22;" nor "sum=42;" contains
    // it.
    EXPECT_EQ(r.out.find("b=4"), std::string::npos);
}

TEST(zorctl_monitor, bad_filters_and_options_say_why) {
    temp_dir dir;
    host_process host;
    const std::string sock = dir.path() + "/h.sock";
    ASSERT_TRUE(host.start(bundled(sock)));
    struct row {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // Exit status 2 goes with a misused option, 1 with a name that isn't found or a peer address
    // that doesn't parse. A peer must be a numeric IP, so localhost is refused, and so is port 0.
    // The last row has a well-formed address and fails only because list takes no filters.
    const row rows[] = {
        {{"monitor", "--interface", "nosuch"}, 1, "no interface named 'nosuch'"},
        {{"monitor", "--method", "nosuch"}, 1, "no method named 'nosuch'"},
        {{"monitor", "--dir", "up"}, 2, "--dir takes"},
        {{"monitor", "--conn", "x"}, 2, "--conn takes a number"},
        {{"list", "--interface", "calc"}, 2, "apply to monitor and capture"},
        {{"monitor", "--peer", "localhost"}, 1, "peer is [tcp:|tls:]IP[:PORT]"},
        {{"monitor", "--peer", "tcp:[::1]:0"}, 1, "not 'tcp:[::1]:0'"},
        {{"monitor", "--peer", ""}, 2, "--peer needs an address"},
        {{"list", "--peer", "::1"}, 2, "apply to monitor and capture"},
    };
    for (const row& w : rows) {
        std::vector<std::string> argv{ZORCTL_PATH, "-a", "unix:" + sock};
        argv.insert(argv.end(), w.args.begin(), w.args.end());
        run_result r = run(argv);
        SCOPED_TRACE(show(r));
        EXPECT_EQ(r.status, w.status);
        EXPECT_NE(r.err.find(w.says), std::string::npos);
    }
}

TEST(zorctl_monitor, ctrl_c_stops_it_cleanly) {
    temp_dir dir;
    host_process host;
    const std::string sock = dir.path() + "/h.sock";
    ASSERT_TRUE(host.start(bundled(sock)));
    // With no --count, only the signal ends this run. SIGINT left to its default action would kill
    // the process, so status 0 shows that zorctl handles it and exits by itself.
    run_result r = run({ZORCTL_PATH, "-a", "unix:" + sock, "monitor"}, 20000, [&](pid_t pid) {
        ASSERT_TRUE(wait_monitors(sock, 1));
        client c = client::local(sock);
        call(c, 2, 1, "before the stop");
        kill(pid, SIGINT);
    });
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_FALSE(r.timed_out);
    // The host must also drop the monitor from its count, not just lose sight of the process.
    EXPECT_TRUE(wait_monitors(sock, 0)) << "the host still counts the monitor";
}

TEST(zorctl_monitor, another_user_is_refused_unless_allowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as the user nobody";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    // The socket where nobody can reach it: the folder open to others, the socket 0666.
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // This has to come after the chmod, since it tries the folder and zorctl --version as nobody
    // with the permissions as they are now.
    const std::string why =
        unreachable_for(nobody->pw_uid, nobody->pw_gid, {dir.path()}, ZORCTL_PATH);
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string sock = dir.path() + "/h.sock";
    const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid", "nobody",
                                                "--regid",          "nogroup", "--clear-groups",
                                                ZORCTL_PATH,        "-a",      "unix:" + sock};
    {
        // The inner block ends this host's lifetime before the second one starts on the same
        // socket path.
        host_process host;
        std::vector<std::string> args = bundled(sock);
        // Connecting to a Unix socket needs write permission on it. Without this mode the kernel
        // would turn nobody away and the host's own refusal would not be tested.
        args.insert(args.end(), {"--socket-mode", "0666"});
        ASSERT_TRUE(host.start(args));
        // The same user may call (nothing else was restricted) ...
        std::vector<std::string> argv = as_nobody;
        argv.insert(argv.end(), {"call", "echo.echo", "hi"});
        run_result called = run(argv);
        // Once this call succeeds, the refusals below can't be blamed on the socket or the
        // connection.
        ASSERT_EQ(called.status, 0) << show(called);
        // ... but not watch or read the counters.
        for (const char* cmd : {"monitor", "stats"}) {
            // Starts again from the common prefix, so the command of the previous round isn't left
            // in the arguments.
            argv = as_nobody;
            argv.push_back(cmd);
            run_result r = run(argv);
            SCOPED_TRACE(show(r));
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("ERR_UNSUPPORTED"), std::string::npos);
            EXPECT_NE(r.err.find("own user, root"), std::string::npos);
        }
        // A refused monitor must not be counted either.
        EXPECT_TRUE(wait_monitors(sock, 0));
    }
    host_process host;
    std::vector<std::string> args = bundled(sock);
    // The option takes the numeric uid, looked up above because it differs between systems.
    args.insert(args.end(),
                {"--socket-mode", "0666", "--allow-monitor", std::to_string(nobody->pw_uid)});
    ASSERT_TRUE(host.start(args));
    std::vector<std::string> argv = as_nobody;
    // With --dir in, the one line counted is the request; the call comes from the test's own user,
    // so nobody is watching someone else's traffic.
    argv.insert(argv.end(), {"monitor", "--count", "1", "--dir", "in"});
    run_result r = run(argv, 20000, [&](pid_t) {
        ASSERT_TRUE(wait_monitors(sock, 1));
        client c = client::local(sock);
        call(c, 2, 1, "seen by nobody");
    });
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_NE(r.out.find("seen by nobody"), std::string::npos) << show(r);
}

#endif

}  // namespace

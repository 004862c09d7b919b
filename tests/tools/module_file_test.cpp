// Module files that cannot be loaded, against a real zorhost: a file cut short in place (a
// copy or an install still under way) at the start, on a reload, on SIGHUP and on a stub's
// first call; and stubs whose module fails to load called over and over by a peer. The host
// survives each, the running version stays in service, the caller hears an error, and no
// private copy of a module that did not load stays behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "support/recording_channel.h"

namespace {

using namespace zor_host_test;

// As an operator's "head -c 6000 m.so > t; cat t > m.so" leaves it.
constexpr size_t cut_at = 6000;

// Writes the first n bytes of module src over dst in place: the same file, now short.
void cut_in_place(const std::string& src, const std::string& dst, size_t n = cut_at) {
    std::ifstream in(src, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), n) << src;
    int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), n), static_cast<ssize_t>(n));
    ::close(fd);
}

// zorctl on the host at sock with args; out holds both its streams.
run_result zorctl(const std::string& sock, const std::vector<std::string>& args) {
    std::vector<std::string> all{"-a", "unix:" + sock};
    all.insert(all.end(), args.begin(), args.end());
    run_options o;
    o.merge_stderr = true;
    return run_zorctl(all, o);
}

// A host whose modules live in a folder of the test, with its private copies in another.
class module_host : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        module = dir.path() + "/librel.so";
        copies = dir.path() + "/tmp";
        ASSERT_EQ(::mkdir(copies.c_str(), 0700), 0);
        plugins = dir.file("plugins.xml",
                           "<plugins><plugin name=\"rel\"><path>librel.so</path></plugin>"
                           "</plugins>");
    }
    bool start(std::vector<std::string> args, int listeners = 1) {
        args.insert(args.begin(), {"--listen", "unix:" + dir.path() + "/h.sock"});
        return host->start(args, listeners, {"TMPDIR=" + copies});
    }
    // Waits until needle is in the log at least n times.
    bool wait_count(const std::string& needle, size_t n) {
        auto deadline = zor::test::deadline_after(10000);
        do {
            const std::string log = host->log();
            size_t seen = 0;
            for (size_t at = log.find(needle); at != std::string::npos;
                 at = log.find(needle, at + 1))
                ++seen;
            if (seen >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the log's next look
        } while (ms_left(deadline) > 0);
        return false;
    }
    void connect() {
        control = client::local(host->socket_path());
        ASSERT_TRUE(control.ok());
    }
    // The private copies on disk now.
    size_t copies_left() const {
        size_t n = 0;
        std::error_code ec;
        for (const auto& d : std::filesystem::directory_iterator(copies, ec))
            for (const auto& f : std::filesystem::directory_iterator(d.path(), ec)) {
                (void)f;
                ++n;
            }
        return n;
    }
    // A counter of zorctl stats --json, -1 when absent.
    long stat(const std::string& name) {
        run_result r = zorctl(host->socket_path(), {"stats", "--json"});
        EXPECT_EQ(r.status, 0) << r.out;
        size_t at = r.out.find("\"" + name + "\":");
        return at == std::string::npos ? -1 : std::stol(r.out.substr(at + name.size() + 3));
    }
    bool alive() { return host->wait_exit(0) == -1; }

    // A new host process, the one before stopped.
    void fresh_host() { host = std::make_unique<host_process>(); }

    temp_dir dir;
    std::string module, copies, plugins;
    std::unique_ptr<host_process> host = std::make_unique<host_process>();
    client control;
};

TEST_F(module_host, a_module_cut_short_at_start_stops_the_start_with_a_clear_error) {
    cut_in_place(TOOLS_FX_RELOAD_1_PATH, module);
    EXPECT_FALSE(start({"--plugins", plugins}));
    EXPECT_EQ(host->wait_exit(5000), 1) << host->log();  // an orderly refusal, no SIGBUS
    const std::string log = host->log();
    EXPECT_NE(log.find("cannot load plugin 'rel' from " + module), std::string::npos) << log;
    EXPECT_NE(log.find(module + ": cut short inside"), std::string::npos) << log;
    EXPECT_EQ(copies_left(), 0u);
}

// The new file is cut short in place; each way of asking for the reload answers with the
// reason and leaves version 1 serving. A whole file then takes over as usual.
TEST_F(module_host, a_module_cut_short_in_place_keeps_the_running_version) {
    install_module(TOOLS_FX_RELOAD_1_PATH, module);
    ASSERT_TRUE(start({"--plugins", plugins})) << host->log();
    connect();
    client peer = client::local(host->socket_path());
    ASSERT_TRUE(peer.ok());
    const uint16_t rel_if = find_interface(peer, "rel");
    const uint16_t host_if = find_interface(control, "zorhost");
    struct row {
        const char* what;
        size_t cut;
    };
    const row rows[] = {
        {"zorctl reload", cut_at}, {"SIGHUP", cut_at}, {"zorctl reload", 100}, {"SIGHUP", 100}};
    size_t sighups = 0;
    for (const row& tc : rows) {
        SCOPED_TRACE(std::string(tc.what) + " at " + std::to_string(tc.cut));
        cut_in_place(TOOLS_FX_RELOAD_2_PATH, module, tc.cut);
        if (std::string(tc.what) == "SIGHUP") {
            host->signal(SIGHUP);
            ++sighups;
            ASSERT_TRUE(wait_count(
                "cannot reload plugin 'rel' from " + module + ": " + module + ": cut short inside",
                sighups))
                << host->log();
        } else {
            run_result r = zorctl(host->socket_path(), {"reload", "rel"});
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find(module + ": cut short inside"), std::string::npos) << r.out;
            EXPECT_NE(host->log().find("reload of 'rel' failed: " + module + ": cut short"),
                      std::string::npos)
                << host->log();
        }
        ASSERT_TRUE(alive()) << host->log();
        EXPECT_EQ(call(peer, rel_if, rel_which, nullptr).text, "v=1;");
        EXPECT_EQ(call(control, host_if, host_plugins, nullptr).text, "rel=1.0.0.0;");
        EXPECT_EQ(copies_left(), 1u) << "only the running version's copy stays";
    }
    install_module(TOOLS_FX_RELOAD_2_PATH, module);
    EXPECT_EQ(zorctl(host->socket_path(), {"reload", "rel"}).status, 0);
    EXPECT_EQ(call(peer, rel_if, rel_which, nullptr).text, "v=2;");
}

// A stub's plugin, loaded by a call, keeps serving when its file is cut short in place and
// a reload asks for the new file: the reload answers why, SIGHUP logs it.
TEST_F(module_host, a_stubs_loaded_version_stays_when_its_new_file_is_cut_short) {
    install_module(TOOLS_FX_RELOAD_1_PATH, module);
    const std::string stubs =
        dir.file("stubs.xml",
                 "<stubs><stub name=\"rel\"><plugin name=\"rel\"><path>librel.so</path></plugin>"
                 "<method name=\"which\" desc=\"\"/></stub></stubs>");
    ASSERT_TRUE(start({"--stubs", stubs})) << host->log();
    connect();
    const uint16_t rel_if = find_interface(control, "rel");
    ASSERT_EQ(call(control, rel_if, rel_which, nullptr).text, "v=1;") << host->log();
    const char* const ways[] = {"zorctl reload", "SIGHUP"};
    size_t sighups = 0;
    for (const char* way : ways) {
        SCOPED_TRACE(way);
        cut_in_place(TOOLS_FX_RELOAD_2_PATH, module);
        if (std::string(way) == "SIGHUP") {
            host->signal(SIGHUP);
            ASSERT_TRUE(wait_count(
                "interface 'rel': cannot reload plugin 'rel': " + module + ": cut short inside",
                ++sighups))
                << host->log();
        } else {
            run_result r = zorctl(host->socket_path(), {"reload", "rel"});
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find(module + ": cut short inside"), std::string::npos) << r.out;
        }
        ASSERT_TRUE(alive()) << host->log();
        EXPECT_EQ(call(control, rel_if, rel_which, nullptr).text, "v=1;") << host->log();
    }
    install_module(TOOLS_FX_RELOAD_2_PATH, module);
    EXPECT_EQ(zorctl(host->socket_path(), {"reload", "rel"}).status, 0);
    EXPECT_EQ(call(control, rel_if, rel_which, nullptr).text, "v=2;") << host->log();
}

// A stub whose module is cut short at its first call: an error answer with the reason for
// the host's operator, a sentence naming nothing for a network peer; once the file is
// whole, the next call loads it.
TEST_F(module_host, a_module_cut_short_at_a_stubs_first_call_gets_an_error_answer) {
    cut_in_place(TOOLS_FX_RELOAD_1_PATH, module);
    const std::string stubs =
        dir.file("stubs.xml",
                 "<stubs><stub name=\"rel\"><plugin name=\"rel\"><path>librel.so</path></plugin>"
                 "<method name=\"which\" desc=\"\"/></stub></stubs>");
    ASSERT_TRUE(start({"--stubs", stubs, "--listen", "tcp:127.0.0.1:0", "--load-retry", "0"}, 2))
        << host->log();
    connect();
    const uint16_t port = tcp_port_of(*host);
    ASSERT_NE(port, 0);
    const uint16_t rel_if = find_interface(control, "rel");
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        reply r = call(control, rel_if, rel_which, nullptr);
        EXPECT_RESULT(r.hdr.hret, zor::ERR_NOT_LOADED);
        EXPECT_NE(r.text.find("librel.so: cut short inside"), std::string::npos) << r.text;
        ASSERT_TRUE(alive()) << host->log();
    }
    EXPECT_NE(host->log().find("interface 'rel': cannot load plugin 'rel' from " + module + ": " +
                               module + ": cut short inside"),
              std::string::npos)
        << host->log();
    // zorctl shows the host's reason first, then what the code means.
    const run_result shown = zorctl(host->socket_path(), {"call", "rel.which"});
    EXPECT_EQ(shown.status, 1) << shown.out;
    const size_t reason_at = shown.out.find("error: " + module + ": cut short inside");
    const size_t code_at = shown.out.find(
        "\n  ERR_NOT_LOADED (0x80020011): the interface exists, but its plugin could not be "
        "loaded\n");
    EXPECT_NE(reason_at, std::string::npos) << shown.out;
    EXPECT_NE(code_at, std::string::npos) << shown.out;
    EXPECT_LT(reason_at, code_at) << shown.out;
    client remote = client::tcp(port);
    ASSERT_TRUE(remote.ok());
    reply r = call(remote, rel_if, rel_which, nullptr);
    EXPECT_RESULT(r.hdr.hret, zor::ERR_NOT_LOADED);
    EXPECT_EQ(r.text, "reason=the plugin of this interface could not be loaded;");
    EXPECT_EQ(copies_left(), 0u);
    install_module(TOOLS_FX_RELOAD_1_PATH, module);
    EXPECT_EQ(call(control, rel_if, rel_which, nullptr).text, "v=1;") << host->log();
    EXPECT_EQ(copies_left(), 1u);
}

// Stubs whose module fails to load, called over and over by a network peer. With a long
// retry interval only the first call of each tries (the counter of failed loads says so),
// and calls in between get the same answer even once the file is whole; with no interval
// every call tries. Either way no copy of a module that did not load stays behind.
TEST_F(module_host, stubs_whose_module_fails_leave_no_copy_and_wait_their_interval) {
    const std::string cut = dir.path() + "/libcut.so";
    const std::string text = dir.path() + "/libtext.so";
    const std::string fail = dir.path() + "/libfail.so";
    cut_in_place(TOOLS_FX_RELOAD_1_PATH, cut);
    dir.file("libtext.so", "this is no module\n");
    install_module(TOOLS_FX_RELOAD_FAIL_PATH, fail);  // its init entry registers "rel", fails
    const std::string stubs =
        dir.file("stubs.xml",
                 "<stubs>"
                 "<stub name=\"cut\"><plugin name=\"cut\"><path>libcut.so</path></plugin>"
                 "<method name=\"which\" desc=\"\"/></stub>"
                 "<stub name=\"text\"><plugin name=\"text\"><path>libtext.so</path></plugin>"
                 "<method name=\"which\" desc=\"\"/></stub>"
                 "<stub name=\"rel\"><plugin name=\"rel\"><path>libfail.so</path></plugin>"
                 "<method name=\"which\" desc=\"\"/></stub></stubs>");
    struct row {
        const char* interval_ms;
        int calls;             // to each stub
        long failed_attempts;  // in all
    };
    const row rows[] = {{"3600000", 300, 3}, {"0", 100, 300}};
    for (const row& tc : rows) {
        SCOPED_TRACE(std::string("--load-retry ") + tc.interval_ms);
        fresh_host();
        ASSERT_TRUE(start(
            {"--stubs", stubs, "--listen", "tcp:127.0.0.1:0", "--load-retry", tc.interval_ms}, 2))
            << host->log();
        connect();
        const uint16_t port = tcp_port_of(*host);
        ASSERT_NE(port, 0);
        client remote = client::tcp(port);
        ASSERT_TRUE(remote.ok());
        const uint16_t ids[] = {find_interface(control, "cut"), find_interface(control, "text"),
                                find_interface(control, "rel")};
        for (int i = 0; i < tc.calls; ++i) {
            for (uint16_t id : ids) {
                reply r = call(remote, id, rel_which, nullptr);
                ASSERT_EQ(r.hdr.hret, zor::ERR_NOT_LOADED) << i << ": " << r.text;
            }
        }
        ASSERT_TRUE(alive()) << host->log();
        EXPECT_EQ(stat("plugin_load_failures"), tc.failed_attempts);
        EXPECT_EQ(copies_left(), 0u);
        host->stop();
    }
}

// A failure holds for the interval: a file made whole in the meantime is not tried until it
// has passed (or an operator's reload ends the hold); after it, the next call loads.
TEST_F(module_host, a_held_failure_ends_with_its_interval_or_a_reload) {
    const std::string stubs =
        dir.file("stubs.xml",
                 "<stubs><stub name=\"rel\"><plugin name=\"rel\"><path>librel.so</path></plugin>"
                 "<method name=\"which\" desc=\"\"/></stub></stubs>");
    struct row {
        const char* interval_ms;
        bool reload;  // ended by zorctl reload, else waited out
    };
    const row rows[] = {{"3600000", true}, {"200", false}};
    for (const row& tc : rows) {
        SCOPED_TRACE(std::string("--load-retry ") + tc.interval_ms);
        cut_in_place(TOOLS_FX_RELOAD_1_PATH, module);
        fresh_host();
        ASSERT_TRUE(start({"--stubs", stubs, "--load-retry", tc.interval_ms})) << host->log();
        connect();
        const uint16_t rel_if = find_interface(control, "rel");
        EXPECT_RESULT(call(control, rel_if, rel_which, nullptr).hdr.hret, zor::ERR_NOT_LOADED);
        install_module(TOOLS_FX_RELOAD_1_PATH, module);
        if (tc.reload) {
            for (int i = 0; i < 20; ++i) {
                reply r = call(control, rel_if, rel_which, nullptr);
                ASSERT_EQ(r.hdr.hret, zor::ERR_NOT_LOADED) << "tried again within the interval";
                EXPECT_NE(r.text.find("cut short"), std::string::npos) << r.text;
            }
            EXPECT_EQ(zorctl(host->socket_path(), {"reload", "rel"}).status, 0);
            EXPECT_EQ(call(control, rel_if, rel_which, nullptr).text, "v=1;") << host->log();
        } else {
            auto deadline = zor::test::deadline_after(20000);
            reply r;
            do {
                r = call(control, rel_if, rel_which, nullptr);
            } while (r.hdr.hret != 0 && ms_left(deadline) > 0);
            EXPECT_EQ(r.text, "v=1;") << host->log();
        }
        EXPECT_EQ(stat("plugin_load_failures"), 1);
        EXPECT_EQ(stat("plugin_loads"), 1);
        EXPECT_EQ(copies_left(), 1u);
        host->stop();
    }
}

}  // namespace

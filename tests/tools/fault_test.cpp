// zorhost under faults: broken and hostile peers, plugins that cannot serve, a stop in the
// middle of work. After every fault a fresh client must still get correct answers, and the
// host must hold exactly the descriptors it held before the fault.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "host_process.h"
#include "support/recording_channel.h"

namespace {

using namespace zor_host_test;

std::string fixture_module(const char* file) {
    return std::string(ZOR_TEST_BUILD_DIR "/lib/") + file;
}

// Enough descriptors for a thousand clients in this process and in the host it starts.
void raise_fd_limit(rlim_t wanted) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= wanted) return;
    rl.rlim_cur = rl.rlim_max < wanted ? rl.rlim_max : wanted;
    setrlimit(RLIMIT_NOFILE, &rl);
}

// A stub list with one interface that serves (calc) and three whose plugins cannot serve.
std::string fault_stubs(const temp_dir& dir) {
    auto stub = [](const char* name, const std::string& path, const char* plugin) {
        return std::string("<stub name=\"") + name + "\"><plugin name=\"" + plugin + "\"><path>" +
               path + "</path></plugin><method name=\"m\" desc=\"x=%d;\"/></stub>";
    };
    return dir.file("stubs.xml",
                    "<stubs>" + stub("calc", ZOR_CALC_PATH, "calc") +
                        stub("ghost", dir.path() + "/missing/libghost.so", "ghost") +
                        stub("failing", fixture_module("libzor_fx_failinit.so"), "failinit") +
                        stub("quiet", fixture_module("libruntime_quiet_plugin.so"), "quiet") +
                        "</stubs>");
}

class zorhost_faults : public ::testing::Test {
   protected:
    void SetUp() override {
        raise_fd_limit(4096);
        ASSERT_FALSE(dir.path().empty());
        for (const char* m : {"libzor_fx_failinit.so", "libruntime_quiet_plugin.so"}) {
            struct stat st {};
            ASSERT_EQ(stat(fixture_module(m).c_str(), &st), 0)
                << "fixture module missing (build every target): " << m;
        }
        // Not under a service manager: no status thread comes and goes beside the count.
        ASSERT_TRUE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--plugins",
                                bundled("plugins.xml"), "--stubs", fault_stubs(dir)},
                               1, {"NOTIFY_SOCKET"}))
            << host.log();
        // The host says it listens before its first loop has started the others, and a
        // thread's start may hold descriptors for a moment (the sanitizers' runtime opens
        // a pipe in it): the count of the idle host is taken once every thread runs.
        const int threads = expected_threads();
        ASSERT_TRUE(zor::test::wait_until([&] { return host_threads() >= threads; }, 10000))
            << host_threads() << " threads, not " << threads << "\n"
            << host.log();
        // The count of an idle host; one round of work (loading the calc stub's plugin
        // among it) must give back every descriptor it took.
        baseline_fds = host.fd_count();
        baseline_list = host.fd_list();
        ASSERT_GT(baseline_fds, 0);
        expect_served();
        ASSERT_EQ(host.settle_fds(baseline_fds), baseline_fds) << fds_found();
    }

    client connect() {
        client c = client::local(host.socket_path());
        EXPECT_TRUE(c.ok());
        return c;
    }

    // A fresh client gets correct answers from a plugin, a loaded stub and the meta
    // interface.
    void expect_served() {
        client c = connect();
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(call(c, find_interface(c, "echo"), 1, "still here").text, "still here");
        reply sum = call(c, find_interface(c, "calc"), 1, "a=40,b=2;");
        EXPECT_RESULT(sum.hdr.hret, 0);
        EXPECT_EQ(sum.text, "sum=42;");
        EXPECT_EQ(call(c, 1, 1, nullptr).text, "num=7;");  // meta, echo, four stubs, zorhost
    }

    // After a fault: served again, and every descriptor of the fault given back.
    void expect_recovered() {
        expect_served();
        EXPECT_EQ(host.settle_fds(baseline_fds), baseline_fds) << fds_found() << host.log();
        EXPECT_EQ(host.wait_exit(0), -1) << "the host ended: " << host.log();
    }

    // The threads of the started host: one per serving loop (it logs how many when more
    // than one), the main thread and the one that reads its control signals.
    int expected_threads() const {
        unsigned loops = 1;
        const std::string log = host.log();
        const size_t at = log.find("serving on ");
        if (at != std::string::npos) std::sscanf(log.c_str() + at, "serving on %u loops", &loops);
        return static_cast<int>(loops) + 2;
    }

    // The host's thread count, from /proc (-1 when unknown).
    int host_threads() const {
        std::ifstream in("/proc/" + std::to_string(host.pid()) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
        }
        return -1;
    }

    // What the host holds now beside what it held idle, for a count that does not settle.
    std::string fds_found() const {
        return "the host holds:\n" + host.fd_list() + "at the baseline it held:\n" + baseline_list;
    }

    temp_dir dir;
    host_process host{ZORHOST_PATH};
    int baseline_fds = 0;
    std::string baseline_list;
};

/* Hostile and broken peers */

TEST_F(zorhost_faults, streams_that_are_not_messages_close_only_their_connection) {
    struct row {
        const char* what;
        std::string bytes;
    };
    std::vector<row> rows = {
        {"a wrong magic", raw_frame(1, 1, 1, "", zor::FLAG_COMMAND, 0x0BADF00Du)},
        {"a good message, then a wrong magic",
         command(1, 1, 1, nullptr) + raw_frame(1, 1, 2, "", zor::FLAG_COMMAND, 0xB0D8B4BBu)},
        {"another protocol", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 gen(seed);
        std::string bytes(4096, '\0');
        for (char& b : bytes) b = static_cast<char>(gen());
        bytes[0] = static_cast<char>(0xBA ^ 0xFF);  // never the first byte of the magic
        rows.push_back({"random bytes", bytes});
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        client bad = connect();
        ASSERT_TRUE(bad.send(r.bytes));
        EXPECT_TRUE(bad.closed_within(5000));
        expect_recovered();
    }
}

TEST_F(zorhost_faults, a_header_and_then_silence_holds_up_no_one) {
    client silent = connect();
    ASSERT_TRUE(silent.send(header_only(2, 1, 1, 100)));
    expect_served();  // while the silent peer still owes its text
    reply r;
    EXPECT_FALSE(silent.receive(r, 200)) << "an answer to a message that never came";
    silent.close();
    expect_recovered();
}

TEST_F(zorhost_faults, peers_that_close_inside_a_message_are_dropped_cleanly) {
    struct row {
        const char* what;
        std::string bytes;
    };
    const row rows[] = {
        {"size 65535 with 10 bytes", header_only(2, 1, 1, 65535) + "0123456789"},
        {"closing in the middle of the text", header_only(2, 1, 1, 20) + "abcde"},
        {"half a header", header_only(2, 1, 1, 0).substr(0, 11)},
        {"a whole message, then half of the next",
         command(2, 1, 1, "whole") + command(2, 1, 2, "cut").substr(0, 26)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        {
            client c = connect();
            ASSERT_TRUE(c.send(r.bytes));
        }  // closed here
        expect_recovered();
    }
}

TEST_F(zorhost_faults, a_thousand_connections_opened_and_dropped_at_once) {
    std::vector<client> clients;
    clients.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
        clients.push_back(connect());
        ASSERT_TRUE(clients.back().ok()) << "connection " << i;
        // Every third one leaves half a message behind.
        if (i % 3 == 0) {
            ASSERT_TRUE(clients.back().send(command(2, 1, 1, "x").substr(0, 30)));
        }
    }
    clients.clear();  // all dropped together
    expect_recovered();
}

TEST_F(zorhost_faults, a_peer_that_never_reads_keeps_the_host_bounded) {
    client c = connect();
    const uint16_t echo = find_interface(c, "echo");
    const long rss_before = host.rss_kib();
    ASSERT_GT(rss_before, 0);
    const std::string text(1000, 'q');  // echoed whole: each answer is as large as its request
    std::string batch;
    for (int i = 0; i < 32; ++i) batch += command(echo, 1, 1, text.c_str());
    // Send until the host stops taking bytes for a second, at most 128 MiB.
    size_t sent = 0;
    ASSERT_TRUE(c.flood(batch, 128u << 20, sent)) << strerror(errno);
    EXPECT_LT(sent, 128u << 20) << "the host kept reading from a peer that reads nothing";
    EXPECT_LT(host.rss_kib() - rss_before, 16 * 1024) << "after " << sent << " bytes";
    expect_served();  // others are served while it is stalled
    c.close();        // and it goes away without ever reading
    expect_recovered();
    EXPECT_LT(host.rss_kib() - rss_before, 16 * 1024);
}

/* Plugins that cannot serve */

TEST_F(zorhost_faults, stubs_whose_plugin_cannot_serve_answer_not_loaded_every_time) {
    const char* const names[] = {"ghost",    // the module file is missing
                                 "failing",  // its init entry fails
                                 "quiet"};   // it loads but registers nothing
    client c = connect();
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const uint16_t id = find_interface(c, name);
        for (int attempt = 0; attempt < 3; ++attempt) {
            // The interface is there and says why its code is not: a different fix from a
            // wrong name, by id and by name alike.
            const reply by_id = call(c, id, 1, "x=1;");
            EXPECT_RESULT(by_id.hdr.hret, zor::ERR_NOT_LOADED);
            EXPECT_EQ(by_id.text.rfind("reason=", 0), 0u) << by_id.text;
            const reply by_name = call(c, 1, 8, (std::string(name) + ".m:x=1;").c_str());
            EXPECT_RESULT(by_name.hdr.hret, zor::ERR_NOT_LOADED);
            EXPECT_EQ(by_name.text, by_id.text);
        }
        // Still described from its configuration.
        EXPECT_EQ(call(c, 1, 4, ("ifid=" + std::to_string(id) + ";").c_str()).text, "num=2;");
    }
    const std::string xml = call(c, 1, 11, nullptr).text;
    EXPECT_NE(xml.find("name=\"ghost\""), std::string::npos) << xml;
    c.close();
    expect_recovered();
}

TEST(zorhost_fault_config, a_plugin_list_that_cannot_load_stops_the_start_cleanly) {
    temp_dir dir;
    struct row {
        const char* what;
        std::string path;
    };
    const row rows[] = {
        {"init entry fails", fixture_module("libzor_fx_failinit.so")},
        {"module file missing", dir.path() + "/nowhere/libnothing.so"},
        {"not a module", bundled("plugins.xml")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string list = dir.file("plugins.xml", "<plugins><plugin name=\"p\"><path>" +
                                                             r.path + "</path></plugin></plugins>");
        host_process host(ZORHOST_PATH);
        EXPECT_FALSE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--plugins", list}));
        EXPECT_EQ(host.wait_exit(5000), 1) << host.log();  // an orderly refusal, no signal
        EXPECT_NE(host.log().find("cannot load plugin 'p'"), std::string::npos) << host.log();
    }
}

/* Stopping in the middle of work */

TEST(zorhost_fault_stop, sigterm_with_a_hundred_clients_mid_call) {
    raise_fd_limit(4096);
    temp_dir dir;
    const std::string path = dir.path() + "/h.sock";
    host_process host(ZORHOST_PATH);
    ASSERT_TRUE(host.start({"--listen", "unix:" + path, "--plugins", bundled("plugins.xml"),
                            "--stubs", bundled("stubs.xml")}))
        << host.log();
    std::vector<client> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(client::local(path));
        ASSERT_TRUE(clients.back().ok());
    }
    // Every client is inside a call: whole requests not yet answered, requests cut in the
    // header or in the text, and calls that load the calc stub's plugin.
    for (int i = 0; i < 100; ++i) {
        std::string req = i % 2 ? command(3, 1, i + 1, "a=1,b=2;") : command(2, 1, i + 1, "hi");
        if (i % 5 == 1) req = req.substr(0, 12);
        if (i % 5 == 2) req = req.substr(0, req.size() - 2);
        ASSERT_TRUE(clients[i].send(req));
    }
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(10000), 0) << host.log();
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(clients[i].closed_within(2000)) << "client " << i;
    struct stat st {};
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file is left behind";

    // A new host on the same path serves at once.
    host_process again(ZORHOST_PATH);
    ASSERT_TRUE(again.start({"--listen", "unix:" + path, "--plugins", bundled("plugins.xml")}))
        << again.log();
    client c = client::local(path);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(call(c, 2, 1, "after").text, "after");
}

}  // namespace

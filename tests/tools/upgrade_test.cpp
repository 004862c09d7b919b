// zorhost upgrading itself while clients pipeline: the new process takes every listener and
// connection, with the bytes of messages not yet served, and the clients notice nothing.
// A successor that cannot start leaves the old process serving.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"

namespace {

using namespace zor_host_test;

constexpr uint16_t meta_if = 1;
constexpr uint16_t meta_findi = 3;
constexpr uint16_t meta_findm = 7;

int find_id(client& c, uint16_t method, const std::string& text, const char* key) {
    reply r = call(c, meta_if, method, text.c_str());
    int id = -1;
    std::sscanf(r.text.c_str(), (std::string(key) + "=%d;").c_str(), &id);
    EXPECT_GT(id, 0) << text << ": " << r.text;
    return id;
}

struct ids {
    uint16_t echo_if, echo, host_if, upgrade;
};

ids look_up(client& c) {
    ids out{};
    out.echo_if = static_cast<uint16_t>(find_id(c, meta_findi, "name=echo;", "ifid"));
    out.echo = static_cast<uint16_t>(find_id(
        c, meta_findm, "ifid=" + std::to_string(out.echo_if) + ",name=echo;", "funid"));
    out.host_if = static_cast<uint16_t>(find_id(c, meta_findi, "name=zorhost;", "ifid"));
    out.upgrade = static_cast<uint16_t>(find_id(
        c, meta_findm, "ifid=" + std::to_string(out.host_if) + ",name=upgrade;", "funid"));
    return out;
}

// Ends the successor, which no harness started (it outlives the process the test began).
void end_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    auto deadline = clock_type::now() + std::chrono::seconds(5);
    while (::kill(pid, 0) == 0 && remaining_ms(deadline) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

// A client that keeps up to `window` echo commands in flight, each with its serial as
// text, and checks that the answers come back exactly once, in order, with the text.
struct pipeliner {
    client c;
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::string failure;
    std::thread thread;

    void start(uint16_t ifid, uint16_t method, int window) {
        thread = std::thread([this, ifid, method, window] {
            uint32_t next = 1;       // the next serial to send
            uint32_t expected = 1;   // the next serial to be answered
            while (!stop.load() || expected != next) {
                std::string batch;
                while (!stop.load() && static_cast<int>(next - expected) < window) {
                    batch += command(ifid, method, next, std::to_string(next).c_str());
                    ++next;
                }
                if (!batch.empty() && !c.send(batch)) {
                    failure = "send failed";
                    return;
                }
                reply r;
                if (!c.receive(r, 10000)) {
                    failure = "no answer to serial " + std::to_string(expected);
                    return;
                }
                if (r.hdr.reply != expected || r.hdr.hret != 0 ||
                    r.text != std::to_string(expected)) {
                    failure = "serial " + std::to_string(expected) + " answered by reply " +
                              std::to_string(r.hdr.reply) + " hret " +
                              std::to_string(r.hdr.hret) + " text '" + r.text + "'";
                    return;
                }
                ++expected;
                ++answered;
            }
        });
    }
};

class upgrade_host : public ::testing::Test {
   protected:
    void TearDown() override { end_process(successor); }
    temp_dir dir;
    host_process host;
    pid_t successor = 0;
};

TEST_F(upgrade_host, clients_pipelining_through_an_upgrade_lose_and_repeat_nothing) {
    ASSERT_TRUE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--plugins",
                            bundled("plugins.xml"), "--threads", "2"}))
        << host.log();
    const pid_t old_pid = host.pid();
    client control = client::local(host.socket_path());
    ASSERT_TRUE(control.ok());
    const ids id = look_up(control);

    constexpr int clients = 4;
    std::vector<std::unique_ptr<pipeliner>> peers;
    for (int i = 0; i < clients; ++i) {
        peers.push_back(std::make_unique<pipeliner>());
        peers.back()->c = client::local(host.socket_path());
        ASSERT_TRUE(peers.back()->c.ok());
        peers.back()->start(id.echo_if, id.echo, 32);
    }
    // One peer is in the middle of a message when the upgrade comes.
    client partial = client::local(host.socket_path());
    ASSERT_TRUE(partial.ok());
    const std::string cut = command(id.echo_if, id.echo, 77, "across the upgrade");
    ASSERT_TRUE(partial.send(cut.substr(0, 30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long before = [&] {
        long n = 0;
        for (auto& p : peers) n += p->answered.load();
        return n;
    }();
    EXPECT_GT(before, 0);

    // Through zorctl, as an operator would.
    std::string line = std::string(ZORCTL_PATH) + " -a unix:" + host.socket_path() + " upgrade";
    FILE* p = ::popen(line.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[128] = {0};
    size_t got = std::fread(out, 1, sizeof out - 1, p);
    ASSERT_EQ(::pclose(p), 0) << out << "\n" << host.log();
    const std::string text(out, got);
    ASSERT_EQ(text.rfind("pid=", 0), 0u) << text;
    successor = static_cast<pid_t>(std::stol(text.substr(4)));
    EXPECT_NE(successor, old_pid);
    // The old process leaves once the successor took over.
    EXPECT_EQ(host.wait_exit(10000), 0) << host.log();

    ASSERT_TRUE(partial.send(cut.substr(30)));
    reply pr;
    ASSERT_TRUE(partial.receive(pr, 10000)) << host.log();
    EXPECT_EQ(pr.hdr.reply, 77u);
    EXPECT_EQ(pr.text, "across the upgrade");

    // The same client sockets go on being answered, now by the successor.
    std::vector<long> at_upgrade;
    for (auto& p : peers) at_upgrade.push_back(p->answered.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto& p : peers) p->stop.store(true);
    for (auto& p : peers) p->thread.join();
    for (int i = 0; i < clients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(peers[i]->failure, "") << host.log();
        EXPECT_GT(peers[i]->answered.load(), at_upgrade[i]) << "no answers after the upgrade";
    }
    EXPECT_EQ(call(control, id.echo_if, id.echo, "control").text, "control") << host.log();
    // A new peer reaches the successor on the same socket file (the old process is gone;
    // the socket's own credentials still name the process that called listen).
    EXPECT_EQ(::kill(successor, 0), 0);
    client fresh = client::local(host.socket_path());
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(call(fresh, id.echo_if, id.echo, "new").text, "new") << host.log();
    EXPECT_EQ(::access(host.socket_path().c_str(), F_OK), 0);
}

// The successor cannot start (its binary is gone) or cannot get ready (its plugin list no
// longer loads): the old process answers why and serves on, the same connections included.
TEST_F(upgrade_host, a_failed_upgrade_keeps_serving) {
    const std::string binary = dir.path() + "/zorhost";
    std::filesystem::copy_file(ZORHOST_PATH, binary);
    ::chmod(binary.c_str(), 0755);
    const std::string module = dir.path() + "/libzor_echo.so";
    std::filesystem::copy_file(ZOR_ECHO_PATH, module);
    const std::string list =
        dir.file("plugins.xml",
                 "<plugins><plugin name=\"echo\"><path>libzor_echo.so</path></plugin></plugins>");
    host_process h(binary);
    ASSERT_TRUE(h.start({"--listen", "unix:" + dir.path() + "/h.sock", "--plugins", list}))
        << h.log();
    client c = client::local(h.socket_path());
    ASSERT_TRUE(c.ok());
    const ids id = look_up(c);
    struct row {
        const char* what;
        std::string remove;
        const char* reason;
    };
    const row rows[] = {
        {"the plugin list no longer loads", module, "did not get ready"},
        {"the binary is gone", binary, "No such file or directory"},
    };
    for (const row& tc : rows) {
        SCOPED_TRACE(tc.what);
        std::filesystem::remove(tc.remove);
        reply r = call(c, id.host_if, id.upgrade, nullptr);
        EXPECT_EQ(r.hdr.hret, zor::ERR_FAILED) << r.text;
        EXPECT_NE(r.text.find(tc.reason), std::string::npos) << r.text;
        EXPECT_EQ(h.wait_exit(200), -1) << "the old process ended";
        EXPECT_EQ(call(c, id.echo_if, id.echo, "still here").text, "still here");
        client another = client::local(h.socket_path());
        ASSERT_TRUE(another.ok());
        EXPECT_EQ(call(another, id.echo_if, id.echo, "new peer").text, "new peer");
    }
    // SIGUSR2 takes the same way and fails the same.
    h.signal(SIGUSR2);
    EXPECT_TRUE(h.wait_log("upgrade failed: cannot start")) << h.log();
    EXPECT_EQ(call(c, id.echo_if, id.echo, "after the signal").text, "after the signal");
}

}  // namespace

// zorhost's hand-over at the edges: a successor that says "ready" and is gone before it
// takes the record leaves the old host serving its own listeners and connections again
// (and free to upgrade anew); a successor, started by an upgrade, upgrades in its turn.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_process.h"

namespace {

using namespace zor_host_test;

// An id that meta answers under key (findi: "ifid", findm: "funid"), or -1.
int meta_id(client& c, uint16_t method, const std::string& text, const char* key) {
    reply r = call(c, 1, method, text.c_str());
    int id = -1;
    std::sscanf(r.text.c_str(), (std::string(key) + "=%d;").c_str(), &id);
    EXPECT_GT(id, 0) << text << ": " << r.text;
    return id;
}

struct host_ids {
    uint16_t echo_if, echo, host_if, upgrade;
};

host_ids ids_of(client& c) {
    constexpr uint16_t findi = 3, findm = 7;
    host_ids out{};
    out.echo_if = static_cast<uint16_t>(meta_id(c, findi, "name=echo;", "ifid"));
    out.echo = static_cast<uint16_t>(
        meta_id(c, findm, "ifid=" + std::to_string(out.echo_if) + ",name=echo;", "funid"));
    out.host_if = static_cast<uint16_t>(meta_id(c, findi, "name=zorhost;", "ifid"));
    out.upgrade = static_cast<uint16_t>(
        meta_id(c, findm, "ifid=" + std::to_string(out.host_if) + ",name=upgrade;", "funid"));
    return out;
}

// The answer to an upgrade, which comes once the successor is ready (its whole start).
reply ask_upgrade(client& c, const host_ids& id) {
    reply r;
    const uint32_t serial = next_serial();
    EXPECT_TRUE(c.send(command(id.host_if, id.upgrade, serial, nullptr)));
    EXPECT_TRUE(c.receive(r, 30000)) << "no answer to the upgrade";
    EXPECT_EQ(r.hdr.reply, serial);
    return r;
}

pid_t pid_in(const reply& r) {
    return r.text.rfind("pid=", 0) == 0 ? static_cast<pid_t>(std::stol(r.text.substr(4))) : 0;
}

// Whether pid has ended (a zombie that nobody reaps counts: it serves nothing).
bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'Z';
}

// Ends a process that no harness started (a successor outlives the process the test began).
void finish(pid_t pid) {
    if (pid <= 0 || ended(pid)) return;
    ::kill(pid, SIGTERM);
    if (!zor::test::wait_until([&] { return ended(pid); }, 5000)) ::kill(pid, SIGKILL);
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class upgrade_handover : public ::testing::Test {
   protected:
    void TearDown() override {
        for (pid_t p : successors) finish(p);
    }
    temp_dir dir;
    std::vector<pid_t> successors;
};

// The successor said "ready", so the old host stopped its loops and detached everything;
// the successor is gone before "ok". The old host adopts its own record on a new server:
// the connection that asked is answered on, the listener takes new peers, and the upgrade
// is over, so the next one is taken (it fails the same way) rather than refused as busy.
TEST_F(upgrade_handover, a_successor_gone_before_ok_leaves_the_old_host_serving_its_own) {
    const std::string binary = dir.path() + "/zorhost";
    std::filesystem::copy_file(ZORHOST_PATH, binary);
    ::chmod(binary.c_str(), 0755);
    host_process h(binary);
    ASSERT_TRUE(h.start({"--listen", "unix:" + dir.path() + "/h.sock", "--plugins",
                         bundled("plugins.xml"), "--threads", "2"}))
        << h.log();
    client c = client::local(h.socket_path());
    ASSERT_TRUE(c.ok());
    const host_ids id = ids_of(c);
    std::filesystem::remove(binary);
    std::filesystem::copy_file(TOOLS_FX_GONE_BEFORE_OK_PATH, binary);
    ::chmod(binary.c_str(), 0755);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // Told once the successor is ready: before the hand-over, which then fails.
        reply r = ask_upgrade(c, id);
        EXPECT_EQ(r.hdr.hret, 0) << r.text << "\n" << h.log();
        EXPECT_GT(pid_in(r), 0) << r.text;
        ASSERT_TRUE(zor::test::wait_until(
            [&] { return count_of(h.log(), "did not take over") == static_cast<size_t>(round); },
            10000))
            << h.log();
        EXPECT_EQ(h.wait_exit(0), -1) << "the old process ended";
        EXPECT_EQ(call(c, id.echo_if, id.echo, "taken back").text, "taken back") << h.log();
        client fresh = client::local(h.socket_path());
        ASSERT_TRUE(fresh.ok());
        EXPECT_EQ(call(fresh, id.echo_if, id.echo, "new peer").text, "new peer") << h.log();
    }
    EXPECT_EQ(h.log().find("an upgrade is under way"), std::string::npos) << h.log();
    // Its signals reach the server that serves now.
    h.signal(SIGTERM);
    EXPECT_EQ(h.wait_exit(10000), 0) << h.log();
}

// The successor is a zorhost like any other: it upgrades in its turn, and the connection
// that asked both times is served by each process in turn.
TEST_F(upgrade_handover, a_successor_upgrades_in_turn) {
    host_process h;
    ASSERT_TRUE(h.start({"--listen", "unix:" + dir.path() + "/h.sock", "--plugins",
                         bundled("plugins.xml"), "--threads", "2"}))
        << h.log();
    client c = client::local(h.socket_path());
    ASSERT_TRUE(c.ok());
    const host_ids id = ids_of(c);

    const reply first = ask_upgrade(c, id);
    ASSERT_EQ(first.hdr.hret, 0) << first.text << "\n" << h.log();
    const pid_t one = pid_in(first);
    ASSERT_GT(one, 0) << first.text;
    successors.push_back(one);
    EXPECT_EQ(h.wait_exit(10000), 0) << h.log();
    EXPECT_EQ(call(c, id.echo_if, id.echo, "by the first").text, "by the first") << h.log();

    const reply second = ask_upgrade(c, id);
    ASSERT_EQ(second.hdr.hret, 0) << second.text << "\n" << h.log();
    const pid_t two = pid_in(second);
    ASSERT_GT(two, 0) << second.text;
    successors.push_back(two);
    EXPECT_NE(two, one);
    EXPECT_TRUE(zor::test::wait_until([&] { return ended(one); }, 10000))
        << "the first successor did not leave\n"
        << h.log();
    EXPECT_FALSE(ended(two));
    EXPECT_EQ(call(c, id.echo_if, id.echo, "by the second").text, "by the second") << h.log();
    client fresh = client::local(h.socket_path());
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(call(fresh, id.echo_if, id.echo, "new peer").text, "new peer") << h.log();
    EXPECT_NE(h.log().find("took over"), std::string::npos) << h.log();
}

}  // namespace

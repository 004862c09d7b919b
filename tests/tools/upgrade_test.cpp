// zorhost upgrading itself while clients pipeline: the new process takes every listener and
// connection, with the bytes of messages not yet served, and the clients notice nothing.
// A successor that cannot start leaves the old process serving, and while the old process
// waits for it, every client is served as ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "harness/tls_certs.h"
#include "host_process.h"
#include "support/pipelined_calls.h"
#include "support/tls_pipeliner.h"
#include "watch_support.h"

namespace {

using namespace zor_host_test;

struct ids {
    uint16_t echo_if, echo, host_if, upgrade;
};

ids look_up(client& c) {
    ids out{};
    out.echo_if = find_interface(c, "echo");
    out.echo = find_method(c, out.echo_if, "echo");
    out.host_if = find_interface(c, "zorhost");
    out.upgrade = find_method(c, out.host_if, "upgrade");
    return out;
}

// A copy of zorhost in dir, which a test may replace by another "new binary" for the
// upgrade to start.
std::string copy_of_zorhost(const temp_dir& dir) {
    const std::string binary = dir.path() + "/zorhost";
    std::filesystem::copy_file(ZORHOST_PATH, binary);
    ::chmod(binary.c_str(), 0755);
    return binary;
}

// Whether pid has ended (a zombie that nobody reaps counts: it serves nothing).
bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'Z';
}

// Ends the successor, which no harness started (it outlives the process the test began).
void end_process(pid_t pid) {
    if (pid <= 0 || ended(pid)) return;
    ::kill(pid, SIGTERM);
    if (!zor::test::wait_until([&] { return ended(pid); }, 5000)) ::kill(pid, SIGKILL);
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
            uint32_t next = 1;      // the next serial to send
            uint32_t expected = 1;  // the next serial to be answered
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
                              std::to_string(r.hdr.reply) + " hret " + std::to_string(r.hdr.hret) +
                              " text '" + r.text + "'";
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
    // Every peer is answered before the upgrade, so that the upgrade comes mid-stream.
    EXPECT_TRUE(zor::test::wait_until(
        [&] {
            for (auto& p : peers)
                if (p->answered.load() == 0) return false;
            return true;
        },
        10000));

    // Through zorctl, as an operator would.
    run_options o;
    o.limit_ms = 60000;  // past zorctl's own wait for an upgrade
    const run_result up = run_zorctl({"-a", "unix:" + host.socket_path(), "upgrade"}, o);
    ASSERT_EQ(up.status, 0) << show(up) << "\n" << host.log();
    const std::string text = up.out;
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
    zor::test::wait_until(
        [&] {
            for (int i = 0; i < clients; ++i)
                if (peers[i]->answered.load() <= at_upgrade[i]) return false;
            return true;
        },
        10000);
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

// Peers on shared memory keep pipelining through an upgrade: the successor takes their
// memory and doorbells with their sockets and serves on where the rings stand, every
// call answered once and in order, the data path still shared memory.
TEST_F(upgrade_host, shm_peers_pipelining_through_an_upgrade_lose_and_repeat_nothing) {
    ASSERT_TRUE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--plugins",
                            bundled("plugins.xml"), "--threads", "2"}))
        << host.log();
    const int limit_ms = zor::test::scaled_ms(10000);
    constexpr int peers = 3;
    zor::client c[peers];
    zor::test::pipelined_calls calls[peers];
    uint16_t echo_if = 0, echo = 0;
    for (int i = 0; i < peers; ++i) {
        std::string err;
        ASSERT_EQ(c[i].connect("shm:" + host.socket_path(), limit_ms, &err), 0) << err;
        ASSERT_STREQ(c[i].data_path(), "shm") << c[i].shm_refusal();
        zor::reply r;
        ASSERT_EQ(c[i].resolve("echo.echo", echo_if, echo, limit_ms, r), 0) << r.message;
        calls[i].start(c[i], echo_if, echo, 32);
    }
    auto all_answered_past = [&](const std::vector<long>& mark) {
        return zor::test::wait_until(
            [&] {
                for (int i = 0; i < peers; ++i)
                    if (calls[i].answered() <= mark[i]) return false;
                return true;
            },
            10000);
    };
    ASSERT_TRUE(all_answered_past(std::vector<long>(peers, 0)));

    run_options o;
    o.limit_ms = 60000;  // past zorctl's own wait for an upgrade
    const run_result up = run_zorctl({"-a", "unix:" + host.socket_path(), "upgrade"}, o);
    ASSERT_EQ(up.status, 0) << show(up) << "\n" << host.log();
    ASSERT_EQ(up.out.rfind("pid=", 0), 0u) << up.out;
    successor = static_cast<pid_t>(std::stol(up.out.substr(4)));
    EXPECT_EQ(host.wait_exit(10000), 0) << host.log();

    std::vector<long> after_old_left;
    for (auto& p : calls) after_old_left.push_back(p.answered());
    EXPECT_TRUE(all_answered_past(after_old_left)) << "the successor answers no shm peer";
    for (int i = 0; i < peers; ++i) {
        SCOPED_TRACE(i);
        calls[i].finish();
        EXPECT_EQ(calls[i].failure(), "") << host.log();
        EXPECT_GT(calls[i].answered(), after_old_left[i]);
        EXPECT_STREQ(c[i].data_path(), "shm");
        EXPECT_EQ(c[i].call(echo_if, echo, "still", limit_ms).text, "still");
    }
}

// The successor cannot start (its binary is gone) or cannot get ready (its plugin list no
// longer loads): the old process answers why and serves on, the same connections included.
TEST_F(upgrade_host, a_failed_upgrade_keeps_serving) {
    const std::string binary = copy_of_zorhost(dir);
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
    // A peer on shared memory is kept as well, on its rings.
    const int limit_ms = zor::test::scaled_ms(10000);
    zor::client on_shm;
    std::string err;
    ASSERT_EQ(on_shm.connect("shm:" + h.socket_path(), limit_ms, &err), 0) << err;
    ASSERT_STREQ(on_shm.data_path(), "shm") << on_shm.shm_refusal();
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
        EXPECT_EQ(on_shm.call(id.echo_if, id.echo, "on shm", limit_ms).text, "on shm");
        EXPECT_STREQ(on_shm.data_path(), "shm");
        client another = client::local(h.socket_path());
        ASSERT_TRUE(another.ok());
        EXPECT_EQ(call(another, id.echo_if, id.echo, "new peer").text, "new peer");
    }
    // SIGUSR2 takes the same way and fails the same.
    h.signal(SIGUSR2);
    EXPECT_TRUE(h.wait_log("upgrade failed: cannot start")) << h.log();
    EXPECT_EQ(call(c, id.echo_if, id.echo, "after the signal").text, "after the signal");
    EXPECT_EQ(on_shm.call(id.echo_if, id.echo, "after it", limit_ms).text, "after it");
}

// The host's binary replaced by a script that never says "ready": it tells the test its
// pid through a FIFO that the test reads (so the test waits for the start itself) and then
// sleeps until it is ended, by the test or by the host's own deadline.
class never_ready_successor {
   public:
    never_ready_successor(const temp_dir& dir, const std::string& binary, int round)
        : m_fifo(dir.path() + "/started-" + std::to_string(round)) {
        EXPECT_EQ(::mkfifo(m_fifo.c_str(), 0600), 0);
        // Open first, so that the script's write finds a reader and a poll waits for it.
        m_fd = ::open(m_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(m_fd, 0);
        std::filesystem::remove(binary);
        std::ofstream(binary) << "#!/bin/sh\necho $$ > " << m_fifo << "\nexec sleep 600\n";
        ::chmod(binary.c_str(), 0755);
    }
    // A script still sleeping is the host's to end: a host that stops ends its successor.
    ~never_ready_successor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // Waits (bounded) until the host started it; its pid, or 0.
    pid_t wait_started(int timeout_ms = 10000) {
        std::string text;
        auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        while (text.find('\n') == std::string::npos) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, ms_left(deadline)) <= 0) return 0;
            char buf[32];
            ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0) return 0;
            text.append(buf, static_cast<size_t>(n));
        }
        m_pid = static_cast<pid_t>(std::atol(text.c_str()));
        return m_pid;
    }
    // Ends it without its ever saying "ready".
    void end() {
        if (m_pid > 0) ::kill(m_pid, SIGKILL);
        m_pid = 0;
    }

   private:
    std::string m_fifo;
    int m_fd = -1;
    pid_t m_pid = 0;
};

// zorctl in a thread of the test: its output (both streams) and exit status. Its limit
// lies past zorctl's own wait for an upgrade (30 s), so that zorctl reports how it ended.
struct zorctl_run {
    explicit zorctl_run(const std::vector<std::string>& args) {
        thread = std::thread([this, args] {
            run_options o;
            o.merge_stderr = true;
            o.limit_ms = 60000;
            const run_result r = run_zorctl(args, o);
            output = r.out;
            status = r.status;
        });
    }
    ~zorctl_run() { join(); }
    void join() {
        if (thread.joinable()) thread.join();
    }
    std::thread thread;
    std::string output;
    int status = -1;
};

// While the host waits for a successor that never gets ready, every client is answered
// within its deadline on every loop (the wait runs beside the loops, not in a dispatch
// that the other loops' dispatches queue behind), and zorctl upgrade reports the failure
// with its reason once the wait is over: the successor ended, or the host's own deadline
// for it passed (longer than a call's default time limit).
TEST_F(upgrade_host, clients_are_answered_while_the_successor_gets_ready) {
    const std::string binary = copy_of_zorhost(dir);
    host_process h(binary);
    ASSERT_TRUE(h.start({"--listen", "unix:" + dir.path() + "/h.sock", "--plugins",
                         bundled("plugins.xml"), "--threads", "4"}))
        << h.log();
    constexpr int clients = 16;
    constexpr int calls = 8;
    std::vector<client> peers;
    for (int i = 0; i < clients; ++i) {
        peers.push_back(client::local(h.socket_path()));
        ASSERT_TRUE(peers.back().ok());
    }
    const ids id = look_up(peers[0]);
    struct row {
        const char* what;
        bool test_ends_it;  // false: the host's deadline for "ready" ends the wait
    };
    const row rows[] = {
        {"the successor ends without getting ready", true},
        {"the successor never gets ready", false},
    };
    int round = 0;
    for (const row& tc : rows) {
        SCOPED_TRACE(tc.what);
        never_ready_successor successor_script(dir, binary, ++round);
        zorctl_run upgrade({"-a", "unix:" + h.socket_path(), "upgrade"});
        ASSERT_GT(successor_script.wait_started(), 0) << h.log();

        // Every client calls during the wait, all at once, each call with the default
        // deadline of the harness's receive; every answer is checked.
        std::vector<std::string> failures(clients);
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                for (int k = 0; k < calls; ++k) {
                    const std::string text = std::to_string(i) + "." + std::to_string(k);
                    const uint32_t serial = next_serial();
                    reply r;
                    if (!peers[i].send(command(id.echo_if, id.echo, serial, text.c_str())) ||
                        !peers[i].receive(r)) {
                        failures[i] = "call " + text + ": no answer within the deadline";
                        return;
                    }
                    if (r.hdr.reply != serial || r.hdr.hret != 0 || r.text != text) {
                        failures[i] = "call " + text + " answered by reply " +
                                      std::to_string(r.hdr.reply) + " hret " +
                                      std::to_string(r.hdr.hret) + " text '" + r.text + "'";
                        return;
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
        for (int i = 0; i < clients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;

        if (tc.test_ends_it) successor_script.end();
        upgrade.join();
        EXPECT_EQ(upgrade.status, 1) << upgrade.output;  // an error answer, not a timeout
        EXPECT_NE(upgrade.output.find("ERR_FAILED"), std::string::npos) << upgrade.output;
        EXPECT_NE(upgrade.output.find("did not get ready"), std::string::npos) << upgrade.output;
        // Logged before the answer went out.
        const std::string log = h.log();
        int logged = 0;
        for (size_t at = log.find("upgrade failed: the new process"); at != std::string::npos;
             at = log.find("upgrade failed: the new process", at + 1))
            ++logged;
        EXPECT_EQ(logged, round) << log;
        EXPECT_EQ(h.wait_exit(0), -1) << "the old process ended";
        for (client& c : peers) EXPECT_EQ(call(c, id.echo_if, id.echo, "after").text, "after");
    }
}

// The caller of an upgrade hangs up before the outcome: the answer has nobody to go to,
// the host serves on, and the next upgrade is taken (the first one is over).
TEST_F(upgrade_host, a_caller_that_leaves_before_the_outcome_is_no_harm) {
    const std::string binary = copy_of_zorhost(dir);
    host_process h(binary);
    ASSERT_TRUE(h.start({"--listen", "unix:" + dir.path() + "/h.sock", "--plugins",
                         bundled("plugins.xml"), "--threads", "2"}))
        << h.log();
    client stays = client::local(h.socket_path());
    ASSERT_TRUE(stays.ok());
    const ids id = look_up(stays);
    {
        never_ready_successor successor_script(dir, binary, 1);
        client leaves = client::local(h.socket_path());
        ASSERT_TRUE(leaves.ok());
        ASSERT_TRUE(leaves.send(command(id.host_if, id.upgrade, next_serial(), nullptr)));
        ASSERT_GT(successor_script.wait_started(), 0) << h.log();
        // A second upgrade while the first waits is refused at once.
        reply busy = call(stays, id.host_if, id.upgrade, nullptr);
        EXPECT_EQ(busy.hdr.hret, zor::ERR_EXISTS) << busy.text;
        leaves.close();
        successor_script.end();
        EXPECT_TRUE(h.wait_log("upgrade failed: the new process")) << h.log();
    }
    EXPECT_EQ(h.wait_exit(0), -1) << "the old process ended";
    EXPECT_EQ(call(stays, id.echo_if, id.echo, "serving").text, "serving");
    // The next one runs its course and is answered on its own connection.
    never_ready_successor again(dir, binary, 2);
    client asks = client::local(h.socket_path());
    ASSERT_TRUE(asks.ok());
    const uint32_t serial = next_serial();
    ASSERT_TRUE(asks.send(command(id.host_if, id.upgrade, serial, nullptr)));
    ASSERT_GT(again.wait_started(), 0) << h.log();
    again.end();
    reply r;
    ASSERT_TRUE(asks.receive(r)) << h.log();
    EXPECT_EQ(r.hdr.reply, serial);
    EXPECT_EQ(r.hdr.hret, zor::ERR_FAILED) << r.text;
    EXPECT_NE(r.text.find("did not get ready"), std::string::npos) << r.text;
}

// The line of /proc/PID/status that starts with key ("" when none).
std::string status_line(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return line;
    return "";
}

// The host keeps its signals blocked in every thread (they are read from a descriptor);
// what it starts must not inherit that: the successor, whatever it runs, begins with no
// signal blocked, and without the host's signal descriptor.
TEST_F(upgrade_host, the_successor_starts_with_no_signal_blocked) {
    const std::string binary = copy_of_zorhost(dir);
    host_process h(binary);
    ASSERT_TRUE(h.start({"--listen", "unix:" + dir.path() + "/h.sock"})) << h.log();
    EXPECT_NE(status_line(h.pid(), "SigBlk:"), "SigBlk:\t0000000000000000")
        << "the host does not block its signals";
    // The "new binary": a program that records the mask it was started with and ends.
    const std::string mask = binary + ".mask";
    std::filesystem::remove(binary);
    std::filesystem::copy_file(TOOLS_FX_MASK_PROBE_PATH, binary);
    ::chmod(binary.c_str(), 0755);
    h.signal(SIGUSR2);  // read by a loop, acted on by the control thread
    ASSERT_TRUE(zor::test::wait_until([&] { return ::access(mask.c_str(), F_OK) == 0; }, 10000))
        << h.log();
    std::ifstream in(mask);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "SigBlk:\t0000000000000000");
    std::getline(in, line);
    EXPECT_EQ(line, "signalfds: 0") << "the host's signal descriptor leaked into the successor";
    // The old process serves on and still stops on a signal.
    EXPECT_TRUE(h.wait_log("did not")) << h.log();
    client c = client::local(h.socket_path());
    EXPECT_EQ(call(c, meta_if, meta_findi, "name=meta;").hdr.hret, 0) << h.log();
    h.signal(SIGTERM);
    EXPECT_EQ(h.wait_exit(5000), 0) << h.log();
}

// The hand-over at its edges: a successor that says "ready" and is gone before it takes
// the record leaves the old host serving its own listeners and connections again (and
// free to upgrade anew); a successor, started by an upgrade, upgrades in its turn.

// The answer to an upgrade, which comes once the successor is ready (its whole start).
reply ask_upgrade(client& c, const ids& id) {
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

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class upgrade_handover : public ::testing::Test {
   protected:
    void TearDown() override {
        for (pid_t p : successors) end_process(p);
    }
    temp_dir dir;
    std::vector<pid_t> successors;
};

// The successor said "ready", so the old host stopped its loops and detached everything;
// the successor is gone before "ok". The old host adopts its own record on a new server:
// the connection that asked is answered on, the listener takes new peers, and the upgrade
// is over, so the next one is taken (it fails the same way) rather than refused as busy.
TEST_F(upgrade_handover, a_successor_gone_before_ok_leaves_the_old_host_serving_its_own) {
    const std::string binary = copy_of_zorhost(dir);
    host_process h(binary);
    ASSERT_TRUE(h.start({"--listen", "unix:" + dir.path() + "/h.sock", "--plugins",
                         bundled("plugins.xml"), "--threads", "2"}))
        << h.log();
    client c = client::local(h.socket_path());
    ASSERT_TRUE(c.ok());
    const ids id = look_up(c);
    // A peer on shared memory, taken back with its rings.
    const int limit_ms = zor::test::scaled_ms(10000);
    zor::client on_shm;
    std::string err;
    ASSERT_EQ(on_shm.connect("shm:" + h.socket_path(), limit_ms, &err), 0) << err;
    ASSERT_STREQ(on_shm.data_path(), "shm") << on_shm.shm_refusal();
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
        EXPECT_EQ(on_shm.call(id.echo_if, id.echo, "rings back", limit_ms).text, "rings back")
            << h.log();
        EXPECT_STREQ(on_shm.data_path(), "shm");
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
    const ids id = look_up(c);
    const int limit_ms = zor::test::scaled_ms(10000);
    zor::client on_shm;
    std::string err;
    ASSERT_EQ(on_shm.connect("shm:" + h.socket_path(), limit_ms, &err), 0) << err;
    ASSERT_STREQ(on_shm.data_path(), "shm") << on_shm.shm_refusal();

    const reply first = ask_upgrade(c, id);
    ASSERT_EQ(first.hdr.hret, 0) << first.text << "\n" << h.log();
    const pid_t one = pid_in(first);
    ASSERT_GT(one, 0) << first.text;
    successors.push_back(one);
    EXPECT_EQ(h.wait_exit(10000), 0) << h.log();
    EXPECT_EQ(call(c, id.echo_if, id.echo, "by the first").text, "by the first") << h.log();
    EXPECT_EQ(on_shm.call(id.echo_if, id.echo, "first", limit_ms).text, "first") << h.log();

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
    EXPECT_EQ(on_shm.call(id.echo_if, id.echo, "second", limit_ms).text, "second") << h.log();
    EXPECT_STREQ(on_shm.data_path(), "shm");
    client fresh = client::local(h.socket_path());
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(call(fresh, id.echo_if, id.echo, "new peer").text, "new peer") << h.log();
    EXPECT_NE(h.log().find("took over"), std::string::npos) << h.log();
}

/* IPv6 */

// A listening socket for zorhost to be handed at start (as a service manager hands one),
// at a descriptor of 100 or more without close-on-exec; -1 when it cannot be made (no
// IPv6 loopback address here).
int passed_listener(int family, const std::string& path, uint16_t* port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    bool ok;
    if (family == AF_UNIX) {
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0;
    } else {
        int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 s6{};
        s6.sin6_family = AF_INET6;
        s6.sin6_addr = in6addr_loopback;
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&s6), sizeof s6) == 0;
        socklen_t len = sizeof s6;
        if (ok && port && ::getsockname(fd, reinterpret_cast<sockaddr*>(&s6), &len) == 0)
            *port = ntohs(s6.sin6_port);
    }
    if (!ok || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    const int high = ::fcntl(fd, F_DUPFD, 100);  // F_DUPFD leaves close-on-exec off
    ::close(fd);
    return high;
}

// A peer on an IPv6 TCP listener, in the middle of a message, is kept by the successor:
// the message is answered, the peer is served on, and the successor knows the peer by its
// IPv6 address and port (the hand-over record carries them).
TEST_F(upgrade_host, an_ipv6_tcp_peer_mid_message_is_kept_with_its_address) {
    uint16_t port = 0;
    const int local_fd = passed_listener(AF_UNIX, dir.path() + "/h.sock", nullptr);
    ASSERT_GE(local_fd, 0);
    const int v6_fd = passed_listener(AF_INET6, "", &port);
    if (v6_fd < 0) {
        ::close(local_fd);
        GTEST_SKIP() << "no IPv6 loopback address here";
    }
    // bash (dash takes no descriptor above 9) moves them to 3 and 4, where zorhost takes
    // passed sockets from, and becomes zorhost, keeping the pid that LISTEN_PID names.
    const std::string script = "exec 3<&" + std::to_string(local_fd) + " 4<&" +
                               std::to_string(v6_fd) + " " + std::to_string(local_fd) + "<&- " +
                               std::to_string(v6_fd) +
                               "<&-; LISTEN_PID=$$ LISTEN_FDS=2 exec \"$0\" \"$@\"";
    host_process h("/bin/bash");
    const bool started = h.start(
        {"-c", script, ZORHOST_PATH, "--plugins", bundled("plugins.xml"), "--log-level", "debug"},
        2);
    ::close(local_fd);
    ::close(v6_fd);
    ASSERT_TRUE(started) << h.log();
    client control = client::local(dir.path() + "/h.sock");
    ASSERT_TRUE(control.ok()) << h.log();
    const ids id = look_up(control);

    client peer = client::tcp6(port);
    ASSERT_TRUE(peer.ok());
    sockaddr_in6 mine{};
    socklen_t len = sizeof mine;
    ASSERT_EQ(::getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
    const std::string peer_text = "tcp:[::1]:" + std::to_string(ntohs(mine.sin6_port));
    EXPECT_EQ(call(peer, id.echo_if, id.echo, "before").text, "before") << h.log();
    const std::string cut = command(id.echo_if, id.echo, 91, "over IPv6");
    ASSERT_TRUE(peer.send(cut.substr(0, 30)));

    const reply up = ask_upgrade(control, id);
    ASSERT_EQ(up.hdr.hret, 0) << up.text << "\n" << h.log();
    successor = pid_in(up);
    ASSERT_GT(successor, 0) << up.text;
    EXPECT_EQ(h.wait_exit(10000), 0) << h.log();

    ASSERT_TRUE(peer.send(cut.substr(30)));
    reply r;
    ASSERT_TRUE(peer.receive(r, 10000)) << h.log();
    EXPECT_EQ(r.hdr.reply, 91u);
    EXPECT_EQ(r.text, "over IPv6");
    EXPECT_EQ(call(peer, id.echo_if, id.echo, "after").text, "after") << h.log();
    // The old process and the successor each tell of the peer when they take it, by the
    // same address.
    const std::string log = h.log();
    EXPECT_NE(log.find("upgrade: took over 2 listeners and 2 connections"), std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "from " + peer_text + " on tcp:[::1]:"), 2u) << log;
}

/* With a tls: listener: TLS sessions stay with the old process and drain there */

using zor_test::tls_pipeliner;

class upgrade_with_tls : public upgrade_host {
   protected:
    void SetUp() override {
        ASSERT_TRUE(certs.ok()) << certs.log();
        client_ctx = zor_test::wire_context(false, certs.pem("client"), certs.key("client"),
                                            certs.pem("ca"));
        ASSERT_NE(client_ctx, nullptr);
    }
    void TearDown() override {
        upgrade_host::TearDown();
        SSL_CTX_free(client_ctx);
    }
    // zorhost (other, or the fixture's own) on a local socket and a tls: listener, with
    // drain_s for --upgrade-drain.
    void start_host(unsigned drain_s, host_process* other = nullptr) {
        host_process& h = other ? *other : host;
        ASSERT_TRUE(
            h.start({"--listen", "unix:" + dir.path() + "/h.sock", "--listen", "tls:127.0.0.1:0",
                     "--tls-cert", certs.pem("server"), "--tls-key", certs.key("server"),
                     "--tls-client-ca", certs.pem("ca"), "--plugins", bundled("plugins.xml"),
                     "--threads", "2", "--upgrade-drain", std::to_string(drain_s)},
                    2))
            << h.log();
        for (const std::string& l : h.listening())
            if (l.rfind("tls:", 0) == 0) tls_port = static_cast<uint16_t>(std::stoi(l.substr(14)));
        ASSERT_NE(tls_port, 0);
        control = client::local(h.socket_path());
        ASSERT_TRUE(control.ok());
        id = look_up(control);
    }
    std::unique_ptr<tls_pipeliner> tls_peer(int window) {
        auto p = std::make_unique<tls_pipeliner>(client_ctx, tls_port);
        EXPECT_TRUE(p->ok());
        if (p->ok()) p->start(id.echo_if, id.echo, window);
        return p;
    }
    // Asks for the upgrade through zorctl; the successor's pid.
    void upgrade_now() {
        run_options o;
        o.limit_ms = 60000;
        const run_result up = run_zorctl({"-a", "unix:" + host.socket_path(), "upgrade"}, o);
        ASSERT_EQ(up.status, 0) << show(up) << "\n" << host.log();
        ASSERT_EQ(up.out.rfind("pid=", 0), 0u) << up.out;
        successor = static_cast<pid_t>(std::stol(up.out.substr(4)));
    }

    test_certs certs{dir.path()};
    SSL_CTX* client_ctx = nullptr;
    uint16_t tls_port = 0;
    client control;
    ids id{};
};

// Whether a peer's answers grow past beyond (within a scaled 10 s).
bool answers_grow(const pipeliner& p, long beyond) {
    return zor::test::wait_until([&] { return p.answered.load() > beyond; }, 10000);
}
bool answers_grow(const tls_pipeliner& p, long beyond) {
    return zor::test::wait_until([&] { return p.answered() > beyond; }, 10000);
}

TEST_F(upgrade_with_tls, tls_peers_stay_with_the_old_process_until_they_close) {
    // A drain deadline far past the test's own waits: only the peers' close ends it.
    start_host(static_cast<unsigned>(zor::test::scaled_ms(600000) / 1000));
    const pid_t old_pid = host.pid();
    std::vector<std::unique_ptr<tls_pipeliner>> tls_peers;
    for (int i = 0; i < 2; ++i) tls_peers.push_back(tls_peer(16));
    pipeliner plain;
    plain.c = client::local(host.socket_path());
    ASSERT_TRUE(plain.c.ok());
    plain.start(id.echo_if, id.echo, 16);
    zor::monitor_reader mon;
    std::string err;
    zor::address at;
    at.kind = zor::address::unix_socket;
    at.path = host.socket_path();
    ASSERT_EQ(mon.subscribe(at, {}, 5000, &err), 0) << err;
    for (auto& p : tls_peers) ASSERT_TRUE(answers_grow(*p, 0)) << host.log();
    ASSERT_TRUE(answers_grow(plain, 0));

    upgrade_now();
    EXPECT_NE(successor, old_pid);
    // The monitor learns why its stream ends: its last record says so.
    zor::monitor_record rec;
    int r;
    uint8_t last_kind = 0;
    while ((r = mon.next(rec, zor::test::scaled_ms(10000), &err)) == 1) {
        last_kind = rec.hdr.kind;
        if (last_kind == zor::monitor_end) break;
    }
    EXPECT_EQ(last_kind, zor::monitor_end) << err;
    EXPECT_EQ(rec.end_reason, zor::monitor_end_handed_over);
    EXPECT_EQ(mon.next(rec, zor::test::scaled_ms(10000), &err), zor::ERR_CLOSED) << err;

    // Both processes answer: the old one its TLS peers, the successor the plain one and a
    // TLS peer that connects now.
    for (auto& p : tls_peers) EXPECT_TRUE(answers_grow(*p, p->answered())) << host.log();
    EXPECT_TRUE(answers_grow(plain, plain.answered.load()));
    std::unique_ptr<tls_pipeliner> fresh = tls_peer(8);
    EXPECT_TRUE(answers_grow(*fresh, 0)) << host.log();
    EXPECT_FALSE(ended(old_pid)) << "the old process left its TLS peers";

    for (auto& p : tls_peers) p->quiet();
    for (size_t i = 0; i < tls_peers.size(); ++i) {
        SCOPED_TRACE(i);
        tls_peers[i]->finish();
        EXPECT_EQ(tls_peers[i]->failure(), "") << host.log();
        EXPECT_FALSE(tls_peers[i]->ended());
        tls_peers[i]->close();
    }
    // Its last TLS peer gone, the old process leaves.
    EXPECT_EQ(host.wait_exit(10000), 0) << host.log();
    EXPECT_NE(host.log().find("upgrade: every TLS connection has closed"), std::string::npos)
        << host.log();
    // The successor serves on what it took: the plain peer, and the new TLS peer.
    EXPECT_TRUE(answers_grow(plain, plain.answered.load()));
    EXPECT_TRUE(answers_grow(*fresh, fresh->answered())) << "no answers after the old one left";
    plain.stop.store(true);
    plain.thread.join();
    EXPECT_EQ(plain.failure, "");
    fresh->quiet();
    fresh->finish();
    EXPECT_EQ(fresh->failure(), "");
}

TEST_F(upgrade_with_tls, at_the_drain_deadline_tls_peers_get_a_close_notify_after_every_answer) {
    start_host(1);
    // zorctl monitor, watching from before the upgrade, says why its stream ended and
    // follows the host to its successor.
    run_result watched;
    std::atomic<pid_t> watcher_pid{0};
    std::thread watcher([&] {
        watched = zor_watch_test::run({ZORCTL_PATH, "-a", "unix:" + host.socket_path(), "monitor"},
                                      60000, [&](pid_t pid) { watcher_pid.store(pid); });
    });
    ASSERT_TRUE(zor_watch_test::wait_monitors(host.socket_path(), 1)) << host.log();
    std::unique_ptr<tls_pipeliner> busy = tls_peer(32);
    ASSERT_TRUE(answers_grow(*busy, 0)) << host.log();

    upgrade_now();
    // The peer pipelines on and never closes: the deadline ends it.
    EXPECT_EQ(host.wait_exit(30000), 0) << host.log();
    busy->finish();
    EXPECT_EQ(busy->failure(), "") << "an answer lost, repeated or out of order\n" << host.log();
    EXPECT_TRUE(busy->ended());
    EXPECT_TRUE(busy->close_notify_seen()) << "the old process ended without a close-notify";
    EXPECT_GT(busy->answered(), 0);
    EXPECT_NE(host.log().find("the drain deadline passed; closed 1 TLS connections"),
              std::string::npos)
        << host.log();
    // The successor counts the monitor once it followed; an interrupt then ends it.
    EXPECT_TRUE(zor_watch_test::wait_monitors(host.socket_path(), 1)) << show(watched);
    if (watcher_pid.load() > 0) ::kill(watcher_pid.load(), SIGINT);
    watcher.join();
    EXPECT_EQ(watched.status, 0) << show(watched);
    const size_t told = watched.err.find("the host is being upgraded");
    EXPECT_NE(told, std::string::npos) << show(watched);
    EXPECT_NE(watched.err.find(" was gone for ", told), std::string::npos) << show(watched);
    // The successor answers on the TLS port.
    std::unique_ptr<tls_pipeliner> after = tls_peer(4);
    EXPECT_TRUE(answers_grow(*after, 0));
    after->quiet();
    after->finish();
    EXPECT_EQ(after->failure(), "");
}

// The successor is gone after "ready", when the old host has detached everything but its
// TLS peers: the old host serves the record again (the plain peer and the listeners, the
// tls: one with TLS), and its TLS peers are ended with a close-notify.
TEST_F(upgrade_with_tls, a_successor_gone_before_ok_leaves_the_old_host_serving_all_but_tls) {
    const std::string binary = copy_of_zorhost(dir);
    host_process h(binary);
    start_host(60, &h);
    std::unique_ptr<tls_pipeliner> busy = tls_peer(8);
    ASSERT_TRUE(answers_grow(*busy, 0)) << h.log();
    std::filesystem::remove(binary);
    std::filesystem::copy_file(TOOLS_FX_GONE_BEFORE_OK_PATH, binary);
    ::chmod(binary.c_str(), 0755);

    reply r = ask_upgrade(control, id);
    EXPECT_EQ(r.hdr.hret, 0) << r.text << "\n" << h.log();
    busy->finish();
    EXPECT_EQ(busy->failure(), "") << h.log();
    EXPECT_TRUE(busy->ended());
    EXPECT_TRUE(busy->close_notify_seen());
    ASSERT_TRUE(
        zor::test::wait_until([&] { return count_of(h.log(), "did not take over") == 1; }, 10000))
        << h.log();
    EXPECT_EQ(h.wait_exit(0), -1) << "the old process ended";
    EXPECT_EQ(call(control, id.echo_if, id.echo, "taken back").text, "taken back") << h.log();
    std::unique_ptr<tls_pipeliner> again = tls_peer(4);
    EXPECT_TRUE(answers_grow(*again, 0)) << h.log();
    again->quiet();
    again->finish();
    EXPECT_EQ(again->failure(), "");
    h.signal(SIGTERM);
    EXPECT_EQ(h.wait_exit(10000), 0) << h.log();
}

}  // namespace

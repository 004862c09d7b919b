// zorhost tried as an abuser would: a burst of slow failing commands on one connection,
// thousands of half-sent messages, connections past the descriptor limit and past the
// host's own limits. Each time the other clients go on being served, the log does not
// grow with the attack, and what the attack took is given back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zor/monitor.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"
#include "support/sanitized.h"
#include "support/timing.h"

namespace {

using namespace zor_host_test;

void raise_fd_limit(rlim_t wanted) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= wanted) return;
    rl.rlim_cur = rl.rlim_max < wanted ? rl.rlim_max : wanted;
    setrlimit(RLIMIT_NOFILE, &rl);
}

rlim_t fd_limit() {
    rlimit rl{};
    return getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 0;
}

// CPU time the process used so far, in clock ticks (user and system, /proc/PID/stat).
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// Connections waiting in the accept queues of the listening sockets that `ss` selects with
// args (Recv-Q of a listening socket is its queue), or -1 when ss cannot tell.
long accept_queue(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ss", "-Hln"};
    argv.insert(argv.end(), args.begin(), args.end());
    const run_result r = run_program(argv);
    if (r.status != 0) return -1;
    long total = 0;
    int lines = 0;
    std::istringstream all(r.out);
    std::string line;
    while (std::getline(all, line)) {
        std::istringstream in(line);
        std::string netid, state;
        long recv_q = -1;
        // "-x" prints the socket type first, "-t" does not.
        if (args.front() == "-x") in >> netid;
        in >> state >> recv_q;
        if (recv_q < 0) return -1;
        total += recv_q;
        ++lines;
    }
    return lines ? total : -1;
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A description larger than "msgs" can carry: 125 stub interfaces of 40 methods each.
std::string big_stubs(const temp_dir& dir) {
    std::string xml = "<stubs>";
    for (int i = 0; i < 125; ++i) {
        xml += "<stub name=\"bulk" + std::to_string(i) + "\"><plugin name=\"bulk" +
               std::to_string(i) + "\"><path>" + dir.path() + "/missing/libbulk.so</path></plugin>";
        for (int m = 0; m < 40; ++m)
            xml += "<method name=\"method_" + std::to_string(m) +
                   "\" desc=\"first=%d,second=%d;result=%d\"/>";
        xml += "</stub>";
    }
    return dir.file("stubs.xml", xml + "</stubs>");
}

TEST(zorhost_abuse, a_burst_of_slow_failing_commands_does_not_hold_other_clients) {
    temp_dir dir;
    host_process host;
    ASSERT_TRUE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--threads", "1",
                            "--stubs", big_stubs(dir)}))
        << host.log();
    client hog = client::local(host.socket_path());
    client other = client::local(host.socket_path());
    // msgs fails here: a description this large does not fit one message.
    reply r = call(hog, meta_if, meta_msgs, nullptr);
    ASSERT_LT(r.hdr.hret, 0) << "the fixture must make msgs fail";
    std::string burst;
    constexpr int burst_size = 3000;
    for (int i = 0; i < burst_size; ++i) burst += command(meta_if, meta_msgs, i + 1, nullptr);
    ASSERT_TRUE(hog.send(burst));
    ASSERT_TRUE(hog.receive(r, 10000)) << "the burst never started";
    // The other client's command is answered while most of the burst still waits.
    EXPECT_EQ(call(other, meta_if, meta_inum, nullptr).hdr.hret, 0);
    int got = 1;
    while (got < burst_size && hog.receive(r, 0)) ++got;
    EXPECT_LT(got, burst_size / 2) << "the other client waited behind most of the burst";
    hog.close();
    EXPECT_EQ(call(other, meta_if, meta_inum, nullptr).hdr.hret, 0);
}

TEST(zorhost_abuse, memory_of_thousands_of_half_sent_messages_is_given_back) {
#ifdef ZOR_TEST_SANITIZED
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory (quarantine, shadow)";
#endif
    constexpr int attackers = 3000;
    raise_fd_limit(attackers + 512);
    if (fd_limit() < static_cast<rlim_t>(attackers + 256))
        GTEST_SKIP() << "needs " << attackers + 256 << " descriptors";
    temp_dir dir;
    host_process host;
    ASSERT_TRUE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--threads", "2"}))
        << host.log();
    const int idle_fds = host.fd_count();
    ASSERT_GT(idle_fds, 0);
    {
        // Enough clients at once that both loops serve some: each loop's heap is in use
        // before the baseline, as it is after the attack.
        std::vector<client> warm;
        for (int i = 0; i < 8; ++i) warm.push_back(client::local(host.socket_path()));
        for (int round = 0; round < 20; ++round)
            for (client& c : warm) call(c, meta_if, meta_inum, nullptr);
    }
    // The baseline once the host has closed the warm-up's connections.
    ASSERT_EQ(host.settle_fds(idle_fds, 10000), idle_fds);
    const long baseline = host.rss_kib();
    ASSERT_GT(baseline, 0);
    // Each attacker announces a full-size message and sends 64 KiB of it.
    const std::string half =
        header_only(meta_if, meta_msgs, 1, 65535) + std::string(64 * 1024 - 24, 'x');
    std::vector<client> mob;
    mob.reserve(attackers);
    for (int i = 0; i < attackers; ++i) {
        mob.push_back(client::local(host.socket_path()));
        ASSERT_TRUE(mob.back().ok()) << "attacker " << i;
        ASSERT_TRUE(mob.back().send(half)) << "attacker " << i;
    }
    // The host holds their bytes: well over a hundred MiB more.
    long peak = 0;
    zor::test::wait_until([&] { return (peak = host.rss_kib()) > baseline + 150 * 1024; }, 10000);
    EXPECT_GT(peak, baseline + 150 * 1024) << "the attack did not take hold";
    mob.clear();
    // The host has seen every attacker leave once its descriptors are back.
    EXPECT_EQ(host.settle_fds(idle_fds, 20000), idle_fds) << "the closes were not seen";
    // Back near the baseline: what the loops' pools keep (4.5 MiB at most) and a little
    // more. The loops give memory back within a second or two of a mass close.
    const long bound = baseline + 8 * 1024;
    long now = 0;
    zor::test::wait_until([&] { return (now = host.rss_kib()) <= bound; }, 20000);
    EXPECT_LE(now, bound) << "baseline " << baseline << " KiB, peak " << peak << " KiB, after "
                          << now << " KiB";
    std::printf("host RSS: baseline %ld KiB, %d half-sent messages %ld KiB, after %ld KiB\n",
                baseline, attackers, peak, now);
    client after = client::local(host.socket_path());
    EXPECT_EQ(call(after, meta_if, meta_inum, nullptr).hdr.hret, 0);
}

TEST(zorhost_abuse, at_the_descriptor_limit_the_host_neither_spins_nor_stops_serving) {
    temp_dir dir;
    host_process host;
    ASSERT_TRUE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--listen",
                            "tcp:127.0.0.1:0", "--threads", "2"},
                           2))
        << host.log();
    const uint16_t port = static_cast<uint16_t>(
        std::stoi(host.listening()[1].substr(host.listening()[1].rfind(':') + 1)));
    client existing = client::local(host.socket_path());
    EXPECT_EQ(call(existing, meta_if, meta_inum, nullptr).hdr.hret, 0);
    // Leave the host a few descriptors more than it holds now.
    const int held = host.fd_count();
    ASSERT_GT(held, 0);
    const std::string limit = std::to_string(held + 4);
    const std::string cmd = "prlimit --pid " + std::to_string(host.pid()) + " --nofile=" + limit +
                            ":" + limit + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<client> crowd;
    for (int i = 0; i < 40; ++i)
        crowd.push_back(i % 2 ? client::tcp(port) : client::local(host.socket_path()));
    // Let the host meet the limit for a while: it must not burn the processor meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = cpu_ticks(host.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long used = cpu_ticks(host.pid()) - before;
    std::printf("host CPU at the descriptor limit: %ld ticks in 2 s\n", used);
    // Two seconds of a spinning loop are some 200 ticks; a loop that backs off uses a few.
    EXPECT_LT(used, 50) << "the host spun at the descriptor limit";
    EXPECT_EQ(call(existing, meta_if, meta_inum, nullptr).hdr.flag, zor::FLAG_REPLY) << host.log();
    EXPECT_TRUE(host.wait_log("at the descriptor limit", 5000)) << host.log();
    // The log tells the refusals a few times, not once per connection.
    EXPECT_LE(count_of(host.log(), "at the descriptor limit"), 5) << host.log();
    // Descriptors free up: a new client is accepted and served.
    crowd.clear();
    EXPECT_TRUE(zor::test::wait_until([&] { return host.fd_count() <= held; }, 5000))
        << host.fd_count() << " descriptors held, " << held << " before the crowd";
    // The crowd's connections that were still queued when they closed are accepted (and
    // perhaps turned away at the limit) one by one after that: a client that connected
    // among them could be one of those turned away. Once both queues are empty, the next
    // one is a connection of a host with descriptors to spare.
    const std::vector<std::string> unix_q = {"-x", "src", host.socket_path()};
    const std::vector<std::string> tcp_q = {"-t", "sport", "=", ":" + std::to_string(port)};
    ASSERT_GE(accept_queue(unix_q), 0) << "ss cannot read the accept queues";
    EXPECT_TRUE(zor::test::wait_until(
        [&] { return accept_queue(unix_q) == 0 && accept_queue(tcp_q) == 0; }, 5000))
        << "still queued: " << accept_queue(unix_q) << " local, " << accept_queue(tcp_q) << " tcp";
    client late = client::local(host.socket_path());
    reply r;
    ASSERT_TRUE(late.send(command(meta_if, meta_inum, 7, nullptr)));
    EXPECT_TRUE(late.receive(r, 5000)) << host.log();
    EXPECT_EQ(r.hdr.reply, 7u);
}

TEST(zorhost_abuse, limits_turn_peers_away_and_the_host_serves_on) {
    struct row {
        std::vector<std::string> args;
        int admitted;
        const char* logged;
    };
    const row rows[] = {
        {{"--max-connections", "2"}, 2, "over the connection limit (2)"},
        {{"--max-per-peer", "3"}, 3, "over the limit per peer (3)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0]);
        temp_dir dir;
        host_process host;
        std::vector<std::string> args = {"--listen", "unix:" + dir.path() + "/h.sock"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        ASSERT_TRUE(host.start(args)) << host.log();
        std::vector<client> in;
        for (int i = 0; i < r.admitted; ++i) {
            in.push_back(client::local(host.socket_path()));
            EXPECT_EQ(call(in.back(), meta_if, meta_inum, nullptr).hdr.hret, 0);
        }
        for (int i = 0; i < 50; ++i) {
            client over = client::local(host.socket_path());
            EXPECT_TRUE(over.closed_within(3000));
        }
        EXPECT_TRUE(host.wait_log(r.logged)) << host.log();
        EXPECT_LE(count_of(host.log(), "turned away"), 3) << "logged per connection";
        EXPECT_EQ(call(in.front(), meta_if, meta_inum, nullptr).hdr.hret, 0);
    }
}

TEST(zorhost_abuse, peers_off_the_allow_list_do_not_flood_the_log) {
    temp_dir dir;
    host_process host;
    ASSERT_TRUE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--allow-uid", "12345"}))
        << host.log();
    const auto start = clock_type::now();
    for (int i = 0; i < 100; ++i) {
        client c = client::local(host.socket_path());
        EXPECT_TRUE(c.closed_within(3000));
    }
    // Refused peers go on coming until a line tells the count of those it did not log (the
    // first refusal a second or more after the last line).
    const std::string counted = "more refused since the last line)";
    EXPECT_TRUE(zor::test::wait_until(
        [&] {
            client c = client::local(host.socket_path());
            c.closed_within(3000);
            return host.log().find(counted) != std::string::npos;
        },
        10000))
        << host.log();
    // The host times its lines on the monotonic clock that steady_clock reads: n lines
    // since start need n - 1 whole seconds (the log is read before the clock).
    const std::string log = host.log();
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    EXPECT_LE(count_of(log, "refused connection from uid"), 1 + static_cast<int>(seconds)) << log;
}

// Monitors that never read fill the buffers the host keeps for them (up to twice 1 MiB
// each): their number is capped, and what they held is given back when they leave.
TEST(zorhost_abuse, silent_monitors_are_capped_and_their_memory_given_back) {
#ifdef ZOR_TEST_SANITIZED
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory (quarantine, shadow)";
#endif
    constexpr int cap = 64;  // the host's default
    temp_dir dir;
    host_process host;
    ASSERT_TRUE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--threads", "2"}))
        << host.log();
    zor::address a;
    a.kind = zor::address::unix_socket;
    a.path = host.socket_path();
    // Messages of 60 KiB each: a monitor's records fill its buffer within a few dozen.
    const std::string big(60 * 1024, 'x');
    client traffic = client::local(host.socket_path());
    auto send_traffic = [&](int calls) {
        for (int i = 0; i < calls; ++i) call(traffic, meta_if, meta_inum, big.c_str());
    };
    send_traffic(200);  // answered: the traffic's own memory is in the baseline
    const long baseline = host.rss_kib();
    ASSERT_GT(baseline, 0);
    std::vector<std::unique_ptr<zor::monitor_reader>> silent;
    std::string err;
    for (int i = 0; i < cap; ++i) {
        silent.push_back(std::make_unique<zor::monitor_reader>());
        ASSERT_EQ(silent.back()->subscribe(a, {}, 5000, &err), 0) << "monitor " << i << ": " << err;
    }
    zor::monitor_reader one_more;
    EXPECT_EQ(one_more.subscribe(a, {}, 5000, &err), zor::ERR_NO_SLOT);
    EXPECT_NE(err.find("64 monitors"), std::string::npos) << err;
    send_traffic(200);
    // Every monitor's buffer filled (1 MiB, and part of the one being written): well over
    // 48 MiB more in all.
    long peak = 0;
    zor::test::wait_until([&] { return (peak = host.rss_kib()) > baseline + 48 * 1024; }, 10000);
    EXPECT_GT(peak, baseline + 48 * 1024) << "the monitors did not fill their buffers";
    silent.clear();
    long now = 0;
    zor::test::wait_until([&] { return (now = host.rss_kib()) <= baseline + 20 * 1024; }, 20000);
    EXPECT_LE(now, baseline + 20 * 1024)
        << "baseline " << baseline << " KiB, peak " << peak << " KiB, after " << now << " KiB";
    std::printf("host RSS: baseline %ld KiB, %d silent monitors %ld KiB, after %ld KiB\n", baseline,
                cap, peak, now);
    // Their places are free again.
    zor::monitor_reader later;
    EXPECT_EQ(later.subscribe(a, {}, 5000, &err), 0) << err;
}

TEST(zorhost_abuse, max_monitors_sets_the_cap) {
    temp_dir dir;
    host_process host;
    ASSERT_TRUE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--max-monitors", "1"}))
        << host.log();
    zor::address a;
    a.kind = zor::address::unix_socket;
    a.path = host.socket_path();
    zor::monitor_reader first, second;
    std::string err;
    ASSERT_EQ(first.subscribe(a, {}, 5000, &err), 0) << err;
    EXPECT_EQ(second.subscribe(a, {}, 5000, &err), zor::ERR_NO_SLOT);
    EXPECT_NE(err.find("1 monitors"), std::string::npos) << err;
}

TEST(zorhost_abuse, a_half_sent_message_on_tcp_is_closed_at_its_deadline) {
    temp_dir dir;
    host_process host;
    ASSERT_TRUE(host.start({"--listen", "tcp:127.0.0.1:0", "--message-timeout", "1"}))
        << host.log();
    const uint16_t port = static_cast<uint16_t>(
        std::stoi(host.listening()[0].substr(host.listening()[0].rfind(':') + 1)));
    client slow = client::tcp(port);
    ASSERT_TRUE(slow.send(header_only(meta_if, meta_inum, 1, 100)));
    client fine = client::tcp(port);
    EXPECT_EQ(call(fine, meta_if, meta_inum, nullptr).hdr.hret, 0);
    EXPECT_TRUE(slow.closed_within(5000));
    EXPECT_EQ(call(fine, meta_if, meta_inum, nullptr).hdr.hret, 0);
}

TEST(zorhost_abuse, limit_options_are_checked) {
    struct row {
        std::vector<std::string> args;
        const char* complaint;
    };
    const row rows[] = {
        {{"--max-connections", "0"}, "--max-connections: expected a number"},
        {{"--max-per-peer", "x"}, "--max-per-peer: expected a number"},
        {{"--idle-timeout", "-1"}, "--idle-timeout: expected a number of seconds"},
        {{"--message-timeout", "86401"}, "--message-timeout: expected a number of seconds"},
        {{"--max-monitors", "0"}, "--max-monitors: expected a number from 1 to 100000"},
        {{"--max-monitors", "100001"}, "--max-monitors: expected a number from 1 to 100000"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0] + " " + r.args[1]);
        host_process host;
        EXPECT_FALSE(host.start(r.args));
        EXPECT_EQ(host.wait_exit(), 2);
        EXPECT_NE(host.log().find(r.complaint), std::string::npos) << host.log();
    }
}

}  // namespace

// zorctl capture and the shipped Wireshark dissector, read back by Debian's tshark: a
// capture of calls made to a real zorhost gives exactly those calls; a capture of plain TCP
// traffic (written here with zorctl's pcapng writer) has a message split over two segments
// reassembled; broken messages get their expert info.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pcapng.h"
#include "watch_support.h"

namespace {

using namespace zor_watch_test;

const char* const tshark = "/usr/bin/tshark";

#define SKIP_WITHOUT_TSHARK()                                                              \
    if (access(tshark, X_OK) != 0)                                                         \
    GTEST_SKIP() << "tshark is not installed (scripts/setup installs it); the capture is " \
                    "read back with it"

std::string dissector() { return std::string(ZOR_TEST_SOURCE_DIR) + "/contrib/wireshark/zor.lua"; }

// tshark's field output for file, one line a packet.
run_result read_back(const std::string& file, const std::vector<std::string>& fields,
                     const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv{tshark, "-n", "-r", file, "-X", "lua_script:" + dissector()};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.insert(argv.end(), {"-T", "fields", "-E", "separator=|"});
    for (const std::string& f : fields) argv.insert(argv.end(), {"-e", f});
    return run(argv);
}

#if defined(ZORCTL_PATH) && defined(ZORHOST_PATH)

TEST(zorctl_capture, tshark_reads_back_exactly_the_calls_made) {
    SKIP_WITHOUT_TSHARK();
    temp_dir dir;
    host_process host;
    const std::string sock = dir.path() + "/h.sock";
    std::vector<std::string> args = bundled(sock);
    args.insert(args.end(), {"--listen", "tcp:127.0.0.1:0"});
    ASSERT_TRUE(host.start(args, 2));
    const std::string tcp = host.listening()[1];
    const uint16_t port = static_cast<uint16_t>(std::stoi(tcp.substr(tcp.rfind(':') + 1)));
    const std::string file = dir.path() + "/c.pcapng";
    uint32_t serials[4] = {};
    run_result r = run({ZORCTL_PATH, "-a", "unix:" + sock, "capture", file, "--count", "8"}, 20000,
                       [&](pid_t) {
                           ASSERT_TRUE(wait_monitors(sock, 1));
                           client c = client::local(sock);
                           client t = client::tcp(port);
                           serials[0] = call(c, 1, 8, "echo.echo:hi").hdr.reply;
                           serials[1] = call(t, 1, 8, "calc.add:a=2,b=3;").hdr.reply;
                           serials[2] = call(c, 1, 2, "ifid=9;").hdr.reply;
                           serials[3] = call(t, 3, 2, "a=7,b=2;").hdr.reply;  // calc.sub
                       });
    ASSERT_EQ(r.status, 0) << show(r);
    run_result t = read_back(file,
                             {"frame.interface_id", "zor.ifid", "zor.method", "zor.hret",
                              "zor.serial", "zor.reply", "zor.text"},
                             {});
    ASSERT_EQ(t.status, 0) << show(t);
    auto s = [&](int i) { return std::to_string(serials[i]); };
    const std::string want = "0|1|8|0|" + s(0) + "|0|echo.echo:hi\n" + "0|2|1|0|0|" + s(0) +
                             "|hi\n" + "1|1|8|0|" + s(1) + "|0|calc.add:a=2,b=3;\n" + "1|3|1|0|0|" +
                             s(1) + "|sum=5;\n" + "0|1|2|0|" + s(2) + "|0|ifid=9;\n" +
                             "0|1|2|-2147352572|0|" + s(2) + "|\n" + "1|3|2|0|" + s(3) +
                             "|0|a=7,b=2;\n" + "1|3|2|0|0|" + s(3) + "|diff=5;\n";
    EXPECT_EQ(t.out, want) << show(t);
    // The listeners are the interfaces; TCP packets carry the peer's and listener's ports;
    // directions come from the packet flags.
    run_result meta = read_back(file,
                                {"frame.interface_name", "frame.packet_flags_direction",
                                 "exported_pdu.src_port", "exported_pdu.dst_port"},
                                {"-Y", "zor.text contains \"calc.add\""});
    ASSERT_EQ(meta.status, 0) << show(meta);
    EXPECT_EQ(meta.out.rfind(tcp + "|0x00000001|", 0), 0u) << meta.out;  // inbound
    EXPECT_NE(meta.out.find("|" + std::to_string(port) + "\n"), std::string::npos) << meta.out;
    // The section names its writer, and the statistics block tells the drops (none).
    run_result info = run({"/usr/bin/capinfos", file});
    EXPECT_NE(info.out.find("zorctl "), std::string::npos) << show(info);
}

TEST(zorctl_capture, standard_output_but_never_a_terminal) {
    SKIP_WITHOUT_TSHARK();
    temp_dir dir;
    host_process host;
    const std::string sock = dir.path() + "/h.sock";
    ASSERT_TRUE(host.start(bundled(sock)));
    // Into a pipe: what tshark reads from its standard input.
    const std::string file = dir.path() + "/piped.pcapng";
    run_result r = run({"/bin/sh", "-c",
                        std::string(ZORCTL_PATH) + " -a unix:" + sock +
                            " capture - --interface echo --count 2 > " + file},
                       20000, [&](pid_t) {
                           ASSERT_TRUE(wait_monitors(sock, 1));
                           client c = client::local(sock);
                           call(c, 2, 1, "piped");
                       });
    ASSERT_EQ(r.status, 0) << show(r);
    run_result t = run({"/bin/sh", "-c",
                        std::string(tshark) + " -n -r - -X lua_script:" + dissector() +
                            " -T fields -e zor.text < " + file});
    EXPECT_EQ(t.out, "piped\npiped\n") << show(t);
    // A terminal: refused before anything is written.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string pts = ptsname(master);
    run_result term = run(
        {"/bin/sh", "-c", std::string(ZORCTL_PATH) + " -a unix:" + sock + " capture - > " + pts});
    ::close(master);
    EXPECT_EQ(term.status, 2) << show(term);
    EXPECT_NE(term.err.find("terminal"), std::string::npos) << show(term);
}

// An IPv6 loopback listener for zorhost to be handed at start, as a service manager hands
// one: at a descriptor of 100 or more without close-on-exec; -1 without IPv6 loopback.
int passed_ipv6_listener(uint16_t& port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    s6.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof s6;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&s6), sizeof s6) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&s6), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(s6.sin6_port);
    const int high = ::fcntl(fd, F_DUPFD, 100);  // F_DUPFD leaves close-on-exec off
    ::close(fd);
    return high;
}

// zorhost with a local socket and an IPv6 listener on [::1], handed over at start.
struct ipv6_host {
    ipv6_host() : host("/bin/bash") {
        const int fd = passed_ipv6_listener(port);
        if (fd < 0) return;
        // bash moves it to 3, where zorhost takes passed sockets from, and becomes zorhost,
        // keeping the pid that LISTEN_PID names.
        const std::string script = "exec 3<&" + std::to_string(fd) + " " + std::to_string(fd) +
                                   "<&-; LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" \"$@\"";
        std::vector<std::string> args = {"-c", script, ZORHOST_PATH};
        const std::vector<std::string> rest = bundled(sock);
        args.insert(args.end(), rest.begin(), rest.end());
        started = host.start(args, 2);
        ::close(fd);
    }
    temp_dir dir;
    const std::string sock = dir.path() + "/h.sock";
    host_process host;
    uint16_t port = 0;
    bool started = false;
};

// A peer over IPv6: the capture carries its and the listener's IPv6 addresses and ports;
// zorctl monitor --peer with its address sees its messages alone, and names the peer.
TEST(zorctl_capture, an_ipv6_peer_is_captured_and_watched_by_its_address) {
    SKIP_WITHOUT_TSHARK();
    ipv6_host h;
    if (h.port == 0) GTEST_SKIP() << "no IPv6 loopback address here";
    ASSERT_TRUE(h.started) << h.host.log();
    const std::string listener = "tcp:[::1]:" + std::to_string(h.port);
    ASSERT_NE(std::find(h.host.listening().begin(), h.host.listening().end(), listener),
              h.host.listening().end());
    client v6 = client::tcp6(h.port);
    ASSERT_TRUE(v6.ok());
    sockaddr_in6 mine{};
    socklen_t len = sizeof mine;
    ASSERT_EQ(::getsockname(v6.fd(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
    const std::string peer_port = std::to_string(ntohs(mine.sin6_port));
    const std::string peer = "tcp:[::1]:" + peer_port;
    struct row {
        const char* name;
        std::vector<std::string> filter;
    };
    const row rows[] = {{"whole address", {"--peer", peer}}, {"address alone", {"--peer", "::1"}}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string file = h.dir.path() + "/v6.pcapng";
        std::vector<std::string> cap = {ZORCTL_PATH, "-a", "unix:" + h.sock, "capture", file,
                                        "--count",   "2"};
        cap.insert(cap.end(), r.filter.begin(), r.filter.end());
        run_result c = run(cap, 20000, [&](pid_t) {
            ASSERT_TRUE(wait_monitors(h.sock, 1));
            client local = client::local(h.sock);
            call(local, 2, 1, "local");  // not the peer's: filtered out
            call(v6, 2, 1, "over v6");
        });
        ASSERT_EQ(c.status, 0) << show(c);
        run_result t =
            read_back(file, {"exported_pdu.ipv6_src", "exported_pdu.ipv6_dst",
                             "exported_pdu.src_port", "exported_pdu.dst_port", "zor.text"});
        ASSERT_EQ(t.status, 0) << show(t);
        const std::string in = "::1|::1|" + peer_port + "|" + std::to_string(h.port) + "|over v6\n";
        const std::string out =
            "::1|::1|" + std::to_string(h.port) + "|" + peer_port + "|over v6\n";
        EXPECT_EQ(t.out, in + out);
    }
    // zorctl monitor --json names the peer and counts its message alone: the local peer's
    // call, made first, is not the one it stops at.
    run_result m = run({ZORCTL_PATH, "-a", "unix:" + h.sock, "monitor", "--json", "--count", "1",
                        "--dir", "in", "--peer", "tcp:[::1]:" + peer_port},
                       20000, [&](pid_t) {
                           ASSERT_TRUE(wait_monitors(h.sock, 1));
                           client local = client::local(h.sock);
                           call(local, 2, 1, "local");
                           call(v6, 2, 1, "mine");
                       });
    ASSERT_EQ(m.status, 0) << show(m);
    EXPECT_NE(m.out.find("\"peer\":\"" + peer + "\""), std::string::npos) << m.out;
    EXPECT_NE(m.out.find("\"text\":\"mine\""), std::string::npos) << m.out;
}

#endif

/* Captures made here with the pcapng writer */

// The IP header of a segment of payload_size TCP bytes between two loopback addresses:
// 127.0.0.1 (IPv4) or ::1 (IPv6) at both ends.
std::string loopback_ip_header(bool v6, size_t payload_size) {
    if (v6) {
        unsigned char ip[40] = {0x60, 0, 0, 0, 0, 0, 6, 64};  // next header TCP, hop limit
        const uint16_t length = htons(static_cast<uint16_t>(payload_size));
        std::memcpy(ip + 4, &length, 2);
        ip[23] = 1;  // ::1
        ip[39] = 1;
        return std::string(reinterpret_cast<const char*>(ip), 40);
    }
    unsigned char ip[20] = {0x45, 0, 0, 0, 0, 1, 0x40, 0, 64, 6, 0, 0};
    const uint16_t total = htons(static_cast<uint16_t>(20 + payload_size));
    std::memcpy(ip + 2, &total, 2);
    const uint32_t loopback = htonl(0x7F000001);
    std::memcpy(ip + 12, &loopback, 4);
    std::memcpy(ip + 16, &loopback, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t check = htons(static_cast<uint16_t>(~sum));
    std::memcpy(ip + 10, &check, 2);
    return std::string(reinterpret_cast<const char*>(ip), 20);
}

// An Ethernet frame with a TCP segment on loopback, over IPv4 or IPv6.
std::string loopback_tcp(bool v6, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
                         uint8_t flags, const std::string& payload) {
    std::string f;
    const unsigned char macs[12] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
    f.append(reinterpret_cast<const char*>(macs), 12);
    f.append(v6 ? "\x86\xdd" : "\x08\x00", 2);
    f += loopback_ip_header(v6, 20 + payload.size());
    unsigned char tcp[20] = {};
    const uint16_t sp = htons(sport), dp = htons(dport), win = htons(65535);
    const uint32_t sq = htonl(seq), ak = htonl(ack);
    std::memcpy(tcp, &sp, 2);
    std::memcpy(tcp + 2, &dp, 2);
    std::memcpy(tcp + 4, &sq, 4);
    std::memcpy(tcp + 8, &ak, 4);
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    std::memcpy(tcp + 14, &win, 2);
    f.append(reinterpret_cast<const char*>(tcp), 20);
    return f + payload;
}

TEST(zor_dissector, reassembles_a_message_split_over_tcp_segments) {
    SKIP_WITHOUT_TSHARK();
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        temp_dir dir;
        const std::string file = dir.path() + "/tcp.pcapng";
        std::string hello, first, second, answer;
        zor::append_command(hello, 6, 1, 1, "");
        zor::append_command(first, 7, 3, 1, "a=2,b=3;");
        zor::append_command(second, 8, 1, 2, "ifid=2;");
        zor::msg_hdr cmd{};
        cmd.serial = 7;
        cmd.ifid = 3;
        cmd.method = 1;
        zor::append_reply(answer, cmd, 0, "sum=5;");
        const uint16_t cport = 50000, sport = 45555;  // no dissector of its own: the heuristic
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_TRUE(f);
        zorctl::pcapng_writer w(f);
        w.section("zor tests", "");
        w.interface(zorctl::linktype_ethernet, "lo", "");
        uint64_t t = 1700000000000000000ull;
        auto pkt = [&](const std::string& p) { w.packet(0, t += 1000, p.data(), p.size(), 0); };
        uint32_t seq = 101;
        pkt(loopback_tcp(v6, cport, sport, 100, 0, 0x02, ""));    // SYN
        pkt(loopback_tcp(v6, sport, cport, 500, 101, 0x12, ""));  // SYN ACK
        pkt(loopback_tcp(v6, cport, sport, 101, 501, 0x10, ""));  // ACK
        // A whole command first (what the heuristic recognises the connection by), then one
        // cut after 30 of its 33 bytes, its end and a second command in the next segment.
        const std::string seg1 = first.substr(0, 30), seg2 = first.substr(30) + second;
        for (const std::string& p : std::vector<std::string>{hello, seg1, seg2}) {
            pkt(loopback_tcp(v6, cport, sport, seq, 501, 0x18, p));
            seq += static_cast<uint32_t>(p.size());
        }
        pkt(loopback_tcp(v6, sport, cport, 501, seq, 0x18, answer));
        ASSERT_TRUE(w.ok());
        std::fclose(f);
        for (bool by_port : {false, true}) {
            SCOPED_TRACE(by_port ? "by the port preference" : "by the heuristic");
            std::vector<std::string> more;
            if (by_port) more = {"-o", "zor.tcp_port:" + std::to_string(sport)};
            run_result r = read_back(file,
                                     {"frame.number", "zor.ifid", "zor.method", "zor.serial",
                                      "zor.reply", "zor.hret", "zor.text"},
                                     more);
            ASSERT_EQ(r.status, 0) << show(r);
            // Frame 6 holds both commands (the first reassembled from 5 and 6), 7 the reply.
            EXPECT_EQ(r.out,
                      "1||||||\n2||||||\n3||||||\n4|1|1|6|0|0|\n5||||||\n"
                      "6|3,1|1,2|7,8|0,0|0,0|a=2,b=3;,ifid=2;\n"
                      "7|3|1|0|7|0|sum=5;\n")
                << show(r);
        }
        // The frames with messages are the family's own.
        run_result ips = read_back(file, {v6 ? "ipv6.dst" : "ip.dst"}, {"-Y", "zor"});
        EXPECT_EQ(ips.out, v6 ? "::1\n::1\n::1\n" : "127.0.0.1\n127.0.0.1\n127.0.0.1\n")
            << show(ips);
    }
}

TEST(zor_dissector, flags_broken_messages_and_splits_parameters) {
    SKIP_WITHOUT_TSHARK();
    temp_dir dir;
    const std::string file = dir.path() + "/pdu.pcapng";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    zorctl::pcapng_writer w(f);
    w.section("zor tests", "");
    w.interface(zorctl::linktype_upper_pdu, "zor", "");
    // Exported-PDU tags naming the dissector, then the message.
    const std::string tags("\x00\x0c\x00\x04zor\x00\x00\x00\x00\x00", 12);
    std::string good, no_nul, wrong_magic, short_size;
    zor::append_command(good, 1, 3, 1, "a=2,b=\"x,y\";");
    zor::append_command(no_nul, 2, 2, 1, "abc");
    no_nul.back() = 'd';  // the NUL overwritten
    zor::append_command(wrong_magic, 3, 2, 1, "abc");
    wrong_magic[0] = 'X';
    zor::append_command(short_size, 4, 2, 1, "abc");
    short_size += "trailing";
    uint64_t t = 1700000000000000000ull;
    for (const std::string* m : {&good, &no_nul, &wrong_magic, &short_size}) {
        const std::string p = tags + *m;
        w.packet(0, t += 1000, p.data(), p.size(), 0);
    }
    std::fclose(f);
    struct row {
        const char* filter;
        const char* frames;
    };
    const row rows[] = {
        {"zor.no_nul.expert", "2\n"},
        {"zor.bad_magic.expert", "3\n"},
        {"zor.size_mismatch.expert", "4\n"},
        {"zor.param.key == \"b\" && zor.param.value == \"x,y\"", "1\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.filter);
        run_result res = read_back(file, {"frame.number"}, {"-Y", r.filter});
        EXPECT_EQ(res.out, r.frames) << show(res);
    }
}

TEST(zor_dissector, knows_every_result_code) {
    std::ifstream in(dissector());
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string lua = ss.str();
    ASSERT_FALSE(lua.empty()) << dissector();
    struct code {
        const char* name;
        uint32_t value;
    };
    const code codes[] = {
#define ZOR_TEST_CODE_(name, value, text) {#name, value},
        ZOR_RESULT_CODES(ZOR_TEST_CODE_)
#undef ZOR_TEST_CODE_
    };
    for (const code& c : codes) {
        const std::string row =
            "[" + std::to_string(static_cast<int32_t>(c.value)) + "] = \"" + c.name + "\"";
        EXPECT_NE(lua.find(row), std::string::npos) << "zor.lua lacks " << row;
    }
}

}  // namespace

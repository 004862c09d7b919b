// zorhost end to end: the real binary started on a temporary socket and driven with raw
// frames.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zor/client.h>
#include <zor/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "support/dns_server.h"
#include "support/recording_channel.h"

namespace {

using namespace zor_host_test;
using zor::msg_hdr;

// The start tag of the msgif element of interface name in a "msgs" answer.
std::string msgif_tag(const std::string& xml, const std::string& name) {
    // The quotes in the search text keep echo from matching cecho, and the leading name= keeps out
    // attributes such as plugin="calc". The search may land on a method of that name inside an
    // element, so the start tag is found backwards from the hit. An empty string means that no
    // such tag exists, and it fails the caller's comparison.
    size_t at = xml.find("name=\"" + name + "\"");
    if (at == std::string::npos) return std::string();
    size_t begin = xml.rfind("<msgif", at);
    size_t end = xml.find('>', at);
    if (begin == std::string::npos || end == std::string::npos) return std::string();
    return xml.substr(begin, end - begin + 1);
}

// The search resumes one character after each hit, not after its end, so overlapping hits count
// too: "aa" occurs twice in "aaa". The log lines counted in these tests cannot overlap themselves,
// so there the result is the plain number of lines.
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// Interface slots of the bundled configuration: meta, then echo (plugin), then calc (stub).
constexpr uint16_t echo_if = 2;
// Tests call by these numbers without a lookup. The findi rows of
// answers_meta_requests_through_the_socket check both, so a changed order in the bundled lists
// shows up there.
constexpr uint16_t calc_if = 3;

// A host with the bundled configuration (echo loaded, calc as a stub) on a fresh socket.
class zorhost_bundled : public ::testing::Test {
   protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests of this fixture can
    // rely on a host that has started.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_TRUE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--plugins",
                                bundled("plugins.xml"), "--stubs", bundled("stubs.xml")}))
            << host.log();
    }
    // An ASSERT needs a function that returns void, so a failed connection is recorded with EXPECT
    // and the client is returned all the same. A test that cannot go on without it has to check
    // ok() itself.
    client connect() {
        client c = client::local(host.socket_path());
        EXPECT_TRUE(c.ok());
        return c;
    }

    // Declared before host, so it is destroyed after it: the host object is gone before the folder
    // that holds its socket and lists.
    temp_dir dir;
    host_process host;
};

/* Serving */

TEST_F(zorhost_bundled, answers_meta_requests_through_the_socket) {
    // The rows share one connection. A lookup that finds nothing is still a successful call whose
    // text carries the error value, which is why the loop can expect hret 0 for every row.
    client c = connect();
    struct row {
        uint16_t method;
        const char* text;
        const char* answer;
    };
    const row rows[] = {
        {1, nullptr, "num=5;"},                    // inum: meta, echo, calc, cecho, zorhost
        {3, "name=meta;", "ifid=1;"},              // findi
        {3, "name=echo;", "ifid=2;"},              //
        {3, "name=calc;", "ifid=3;"},              // a stub is found before it is loaded
        {3, "name=nosuch;", "ifid=-2147352572;"},  // ERR_NOT_FOUND's value, hret 0
        {2, "ifid=2;", "name=\"echo\";"},          // iname
        {4, "ifid=3;", "num=4;"},                  // mnum of the stub: row 0 and 3 methods
        {7, "ifid=3,name=mul;", "funid=3;"},       // findm
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text ? r.text : "(no text)");
        reply a = call(c, 1, r.method, r.text);
        EXPECT_RESULT(a.hdr.hret, 0);
        // A direct call is answered with the ids it was sent to. A call through exec differs: its
        // answer carries the ids of the method that ran.
        EXPECT_EQ(a.hdr.ifid, 1);
        EXPECT_EQ(a.hdr.method, r.method);
        EXPECT_EQ(a.text, r.answer);
    }
}

TEST_F(zorhost_bundled, answers_every_message_of_one_write_in_order) {
    client c = connect();
    std::string batch;
    std::vector<std::string> texts;
    // The padding gives the frames unequal lengths: (i % 7) * 13 is 0 for message 7, 13 for
    // message 8 and 78 for message 6. A host that lost a frame boundary within the one big write
    // would return a wrong text or serial.
    for (int i = 0; i < 100; ++i) {
        texts.push_back("message " + std::to_string(i) + std::string(i % 7 * 13, 'x'));
        batch += command(echo_if, 1, 5000 + i, texts.back().c_str());
    }
    // A message without text, and one whose text lacks its NUL: the last byte becomes NUL.
    batch += command(echo_if, 1, 6000, nullptr);
    batch += raw_frame(echo_if, 1, 6001, "abcde");
    ASSERT_TRUE(c.send(batch));
    for (int i = 0; i < 100; ++i) {
        reply r;
        ASSERT_TRUE(c.receive(r)) << "reply " << i;
        EXPECT_EQ(r.hdr.reply, static_cast<uint32_t>(5000 + i));
        EXPECT_RESULT(r.hdr.hret, 0);
        EXPECT_EQ(r.text, texts[i]);
    }
    reply empty, cut;
    // These two come last because they were sent last. A command without text must come back with
    // size 0, not with a lone NUL as its text.
    ASSERT_TRUE(c.receive(empty));
    EXPECT_EQ(empty.hdr.reply, 6000u);
    EXPECT_RESULT(empty.hdr.hret, 0);
    EXPECT_EQ(empty.hdr.size, 0);
    ASSERT_TRUE(c.receive(cut));
    EXPECT_EQ(cut.hdr.reply, 6001u);
    EXPECT_EQ(cut.text, "abcd");
}

TEST_F(zorhost_bundled, assembles_a_message_written_in_pieces) {
    client c = connect();
    const std::string frame = command(echo_if, 1, 77, "pieces of a message");
    // Cuts inside the magic, inside the header, at its end and inside the text.
    const size_t cuts[] = {1, 3, 10, 24, 30, frame.size()};
    // The pieces sent are the differences between neighbouring cuts: 1, 2, 7, 14 and 6 bytes, then
    // the rest of the frame. The last cut is the frame's size, so nothing is left over.
    size_t at = 0;
    for (size_t cut : cuts) {
        ASSERT_TRUE(c.send(frame.substr(at, cut - at)));
        at = cut;
        // A stream socket keeps no write boundaries. Without the pause the host could read several
        // pieces at once, and the test would pass without having exercised the assembly.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    reply r;
    ASSERT_TRUE(c.receive(r));
    EXPECT_EQ(r.hdr.reply, 77u);
    EXPECT_EQ(r.text, "pieces of a message");
}

TEST_F(zorhost_bundled, loads_the_stub_plugin_on_first_call) {
    client c = connect();
    reply before = call(c, 1, 11, nullptr);
    EXPECT_EQ(msgif_tag(before.text, "calc"),
              "<msgif ifno=\"3\" name=\"calc\" mcount=\"4\" loaded=\"0\" plugin=\"calc\">");

    // This is the first call to calc on this host. The caller gets the sum in the ordinary reply
    // and needs neither a retry nor a separate load request.
    reply sum = call(c, calc_if, 1, "a=2,b=3;");
    EXPECT_RESULT(sum.hdr.hret, 0);
    EXPECT_EQ(sum.text, "sum=5;");
    EXPECT_EQ(sum.hdr.ifid, calc_if);

    // Only the loaded attribute may change. The slot, the method count and the plugin name are the
    // same before and after, so what a client learned from the stub stays valid once the plugin is
    // in.
    reply after = call(c, 1, 11, nullptr);
    EXPECT_EQ(msgif_tag(after.text, "calc"),
              "<msgif ifno=\"3\" name=\"calc\" mcount=\"4\" loaded=\"1\" plugin=\"calc\">");
    EXPECT_TRUE(host.wait_log("interface 'calc': loaded plugin 'calc'")) << host.log();
}

// The log counts the declared methods, 3 for calc. The mnum answer and the mcount attribute give 4
// for the same stub because they include row 0.
TEST_F(zorhost_bundled, logs_each_stub_with_its_method_count_in_words) {
    // calc declares three methods, cecho one: the count and its noun agree.
    EXPECT_TRUE(host.wait_log("interface 'calc' in slot 3: 3 methods, plugin 'calc'"))
        << host.log();
    EXPECT_TRUE(host.wait_log("interface 'cecho' in slot 4: 1 method, plugin 'cecho'"))
        << host.log();
}

TEST_F(zorhost_bundled, calc_computes_and_refuses_what_it_cannot) {
    client c = connect();
    struct row {
        uint16_t method;
        const char* text;
        int hret;
        const char* answer;
    };
    // Two kinds of refusal are told apart. Parameters that cannot be read give ERR_BAD_PARAM and
    // no text, and 99999999999 belongs here because it does not fit the parameter. Readable
    // numbers with a result outside 32 bits give ERR_UNSUPPORTED and a reason: 65536 * 65536 is
    // 4294967296, which would wrap to 0. Parameters are matched by name, so "b=-7,a=2;" is 2 + -7
    // = -5.
    const row rows[] = {
        {1, "a=2,b=3;", 0, "sum=5;"},
        {1, "b=-7,a=2;", 0, "sum=-5;"},
        {1, "a=2147483647,b=1;", zor::ERR_UNSUPPORTED, "reason=\"sum out of the 32-bit range\";"},
        {2, "a=-2147483648,b=1;", zor::ERR_UNSUPPORTED, "reason=\"diff out of the 32-bit range\";"},
        {2, "a=10,b=3;", 0, "diff=7;"},
        {3, "a=65536,b=65536;", zor::ERR_UNSUPPORTED,
         "reason=\"product out of the 32-bit range\";"},
        {3, "a=-6,b=7;", 0, "product=-42;"},
        {1, "a=2;", zor::ERR_BAD_PARAM, ""},  // b missing
        {1, "a=2,b=x;", zor::ERR_BAD_PARAM, ""},
        {1, "a=2,b=3", zor::ERR_BAD_PARAM, ""},  // no ';'
        {1, "a=99999999999,b=1;", zor::ERR_BAD_PARAM, ""},
        {1, nullptr, zor::ERR_BAD_PARAM, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text ? r.text : "(no text)");
        reply a = call(c, calc_if, r.method, r.text);
        EXPECT_RESULT(a.hdr.hret, r.hret);
        EXPECT_EQ(a.text, r.answer);
    }
    // By name through meta "exec": the answer carries calc's ids.
    reply byname = call(c, 1, 8, "calc.mul:a=6,b=7;");
    EXPECT_EQ(byname.text, "product=42;");
    // The command went to interface 1, method 8. call() pairs a reply with its command by serial
    // alone, so the different ids here do not disturb it.
    EXPECT_EQ(byname.hdr.ifid, calc_if);
    EXPECT_EQ(byname.hdr.method, 3);
}

TEST_F(zorhost_bundled, answers_missing_interfaces_and_methods_with_errors) {
    // One connection serves all the rows, so each row also shows that the error before it did not
    // close the connection.
    client c = connect();
    struct row {
        const char* what;
        uint16_t ifid, method;
        const char* text;
        uint8_t flag;
        int hret;
    };
    const row rows[] = {
        {"method id past the table", echo_if, 99, "x", zor::FLAG_COMMAND, zor::ERR_NO_ENTRY},
        {"method id 0", echo_if, 0, "x", zor::FLAG_COMMAND, zor::ERR_NO_ENTRY},
        {"stub method id past its plugin's table", calc_if, 9, "x", zor::FLAG_COMMAND,
         zor::ERR_NO_ENTRY},
        {"empty slot", 77, 1, nullptr, zor::FLAG_COMMAND, zor::ERR_NOT_FOUND},
        {"slot past the table", 300, 1, nullptr, zor::FLAG_COMMAND, zor::ERR_NOT_FOUND},
        {"exec of a missing method", 1, 8, "echo.nosuch:", zor::FLAG_COMMAND, zor::ERR_NOT_FOUND},
        {"exec of a missing interface", 1, 8, "nosuch.echo:", zor::FLAG_COMMAND,
         zor::ERR_NOT_FOUND},
        {"malformed exec", 1, 8, "echo-echo", zor::FLAG_COMMAND, zor::ERR_BAD_PARAM},
        {"neither command nor reply", echo_if, 1, "x", 0, zor::ERR_BAD_FLAG},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        uint32_t serial = next_serial();
        // raw_frame sends the payload as given, so the closing NUL is added here. A row without
        // text sends no payload at all. raw_frame is used instead of call() because the last row
        // needs a flag that is not FLAG_COMMAND.
        std::string payload = r.text ? std::string(r.text) + '\0' : std::string();
        ASSERT_TRUE(c.send(raw_frame(r.ifid, r.method, serial, payload, r.flag)));
        reply a;
        ASSERT_TRUE(c.receive(a));
        EXPECT_EQ(a.hdr.reply, serial);
        EXPECT_RESULT(a.hdr.hret, r.hret);
        // These errors are told by hret alone, with no text after the header.
        EXPECT_EQ(a.hdr.size, 0);
    }
    // A reply sent to the host is consumed without an answer: the next call's answer is next.
    ASSERT_TRUE(c.send(raw_frame(echo_if, 1, 1, std::string("r\0", 2), zor::FLAG_REPLY)));
    // If the host had answered the stray reply, that answer would be read first here, and the
    // serial check in call() would fail.
    EXPECT_EQ(call(c, echo_if, 1, "still here").text, "still here");
}

TEST_F(zorhost_bundled, wrong_magic_closes_that_connection_only) {
    struct row {
        const char* what;
        std::string bytes;
    };
    // The HTTP text is 18 bytes, shorter than the 24-byte header, so the host must judge the magic
    // before a whole header has arrived. In the last row the bad frame follows a good one in the
    // same write; the test asks only that the connection closes, not whether the good message was
    // answered. The explicit length in std::string("x\0", 2) keeps the NUL, which the constructor
    // without it would cut off.
    const row rows[] = {
        {"a header with another magic",
         raw_frame(echo_if, 1, 1, std::string("x\0", 2), zor::FLAG_COMMAND, 0x12345678u)},
        {"text of another protocol", "GET / HTTP/1.0\r\n\r\n"},
        {"a good message, then a bad one",
         command(echo_if, 1, 9, "good") +
             raw_frame(echo_if, 1, 10, "", zor::FLAG_COMMAND, 0xB0D8B4BBu)},
    };
    // Opened before the bad connections and used after each of them, so it shows that an existing
    // connection survives its neighbours' protocol errors.
    client other = connect();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        client bad = connect();
        ASSERT_TRUE(bad.send(r.bytes));
        EXPECT_TRUE(bad.closed_within(5000));
        EXPECT_EQ(call(other, echo_if, 1, "unaffected").text, "unaffected");
    }
    // Three rows, three warnings: a bad connection is logged once, however many bytes it sent
    // after the wrong magic.
    EXPECT_EQ(count_of(host.log(), "wrong magic"), 3u) << host.log();
}

TEST_F(zorhost_bundled, serves_two_hundred_connections_at_once) {
    // Connecting, sending and receiving are three separate passes. All 200 connections are open,
    // with a command sent on each, before the first reply is read, so a host that served one
    // connection at a time until it closed would hang the test.
    std::vector<client> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(connect());
        ASSERT_TRUE(clients.back().ok()) << "connection " << i;
    }
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(
            clients[i].send(command(echo_if, 1, i + 1, ("client " + std::to_string(i)).c_str())));
    }
    for (int i = 0; i < 200; ++i) {
        reply r;
        ASSERT_TRUE(clients[i].receive(r)) << "client " << i;
        // The serial and the text both depend on i, so a reply delivered to the wrong connection
        // fails here.
        EXPECT_EQ(r.hdr.reply, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(r.text, "client " + std::to_string(i));
    }
}

TEST_F(zorhost_bundled, a_peer_that_never_reads_cannot_grow_the_host) {
    // One echo before the first measurement brings in the memory that serving a first message
    // takes, so that it does not count as growth caused by the slow peer.
    client warm = connect();
    EXPECT_EQ(call(warm, echo_if, 1, "warm").text, "warm");
    const long rss_before = host.rss_kib();
    ASSERT_GT(rss_before, 0);

    // The slow peer sends 1 KiB echoes and reads nothing, until the host stops taking them
    // (its sends stall for a second) or 64 MiB have gone out.
    client slow = connect();
    const std::string text(1000, 'z');
    const std::string one = command(echo_if, 1, 1, text.c_str());
    // Sending 64 messages at a time lets the flood fill the socket buffers with few calls. The
    // stall can still come in the middle of a message, which the code after it has to allow for.
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += one;
    size_t sent = 0;
    // 64u << 20 is 67108864 bytes, or 64 MiB. It bounds the test when the host does not push back;
    // reaching it is the failure.
    const size_t cap = 64u << 20;
    ASSERT_TRUE(slow.flood(batch, cap, sent)) << strerror(errno);
    EXPECT_LT(sent, cap) << "the host kept reading from a peer that reads nothing";
    // Measured while the peer is stalled, when whatever the host holds for it is at its largest.
    // rss_kib() counts KiB, so the limit of 16 * 1024 is 16 MiB, which leaves room for buffers but
    // not for an unbounded queue.
    const long rss_stalled = host.rss_kib();
    EXPECT_LT(rss_stalled - rss_before, 16 * 1024) << "sent " << sent << " bytes";

    // Others are still served while the slow peer is stalled.
    client other = connect();
    EXPECT_EQ(call(other, echo_if, 1, "served").text, "served");

    // Nothing was dropped: once the slow peer reads, every message it sent is answered.
    const size_t messages = (sent + one.size() - 1) / one.size();
    // The flood may have stopped inside a message. The count above is rounded up to include that
    // message, and rest is the part of it still to be sent. With frames of 1025 bytes and 3000
    // sent, messages is 3 and rest is the last 75 bytes of a frame. With nothing cut, rest must be
    // empty: a remainder of 0 used directly would send one whole message that is not in the count.
    std::string rest = one.substr(sent % one.size() == 0 ? one.size() : sent % one.size());
    size_t answered = 0, rest_sent = 0;
    std::string in;
    auto deadline = zor::test::deadline_after(20000);
    while (answered < messages && ms_left(deadline) > 0) {
        // POLLOUT is asked for only while some of rest is unsent. A writable socket would
        // otherwise wake poll() at once each time, and the loop would spin instead of waiting for
        // replies.
        pollfd p{slow.fd(), static_cast<short>(POLLIN | (rest_sent < rest.size() ? POLLOUT : 0)),
                 0};
        if (::poll(&p, 1, ms_left(deadline)) <= 0) break;
        if ((p.revents & POLLOUT) && rest_sent < rest.size()) {
            // The send must not block: the host may take more input only after this side has read
            // some replies, and both would then wait for each other. MSG_NOSIGNAL turns a closed
            // connection into an error instead of a SIGPIPE that would end the test program.
            ssize_t n = ::send(slow.fd(), rest.data() + rest_sent, rest.size() - rest_sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) rest_sent += static_cast<size_t>(n);
        }
        if (p.revents & POLLIN) {
            char buf[65536];
            ssize_t n = ::recv(slow.fd(), buf, sizeof buf, MSG_DONTWAIT);
            // poll() reported something to read, so a result of 0 means that the host closed the
            // connection, which it must not do to a peer that is merely slow.
            ASSERT_GT(n, 0) << "the host closed the slow peer";
            in.append(buf, static_cast<size_t>(n));
            // The echoes are all of one size: header, text and its NUL. Whole replies can
            // therefore be counted by division without parsing their headers. With replies of 1025
            // bytes, 2500 bytes in hand are 2 replies, and the other 450 stay in the buffer for
            // the next round.
            const size_t reply_size = sizeof(msg_hdr) + text.size() + 1;
            answered += in.size() / reply_size;
            in.erase(0, in.size() / reply_size * reply_size);
        }
    }
    // A poll() that fails or times out, or a deadline that passes, only ends the loop. The missing
    // replies then show as a shortfall here.
    EXPECT_EQ(answered, messages);
}

/* Lifecycle */

TEST(zorhost_lifecycle, stops_on_signal_with_clients_connected) {
    // The folder, the host and the clients are new for each signal, so the second round cannot
    // pass on what the first left behind.
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signo));
        temp_dir dir;
        host_process host;
        const std::string path = dir.path() + "/h.sock";
        ASSERT_TRUE(host.start({"--listen", "unix:" + path, "--plugins", bundled("plugins.xml")}))
            << host.log();
        std::vector<client> clients;
        for (int i = 0; i < 5; ++i) clients.push_back(client::local(path));
        EXPECT_EQ(call(clients[0], echo_if, 1, "before").text, "before");
        // Ten bytes are less than a header. The host is left holding an unfinished message and
        // must not wait for its remainder before it stops.
        ASSERT_TRUE(clients[1].send(command(echo_if, 1, 1, "half").substr(0, 10)));
        host.signal(signo);
        // Status 0 means that the host handled the signal and ended by itself; a process killed by
        // the signal would have no such status. The missing socket file then shows that it also
        // cleaned up.
        EXPECT_EQ(host.wait_exit(5000), 0) << host.log();
        struct stat st {};
        EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file is left behind";
        for (auto& c : clients) EXPECT_TRUE(c.closed_within(1000));
    }
}

// The stop signal comes while clients keep both loops busy: the host reads it from a
// loop's signal descriptor like any other event, so it cannot be missed.
TEST(zorhost_lifecycle, stops_on_a_signal_sent_while_every_loop_is_busy) {
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signo));
        temp_dir dir;
        host_process host;
        const std::string path = dir.path() + "/h.sock";
        ASSERT_TRUE(host.start(
            {"--listen", "unix:" + path, "--plugins", bundled("plugins.xml"), "--threads", "2"}))
            << host.log();
        std::atomic<long> answered{0};
        std::vector<std::thread> busy;
        // Four clients on two loops, each with 16 commands under way at a time, so that a loop is
        // likely to have more input waiting whenever it finishes a message.
        for (int i = 0; i < 4; ++i) {
            busy.emplace_back([&path, &answered] {
                client c = client::local(path);
                std::string batch;
                for (int k = 0; k < 16; ++k) batch += command(echo_if, 1, 1, "busy");
                reply r;
                for (;;) {  // until the host is gone
                    if (!c.send(batch)) return;
                    for (int k = 0; k < 16; ++k) {
                        if (!c.receive(r)) return;
                        ++answered;
                    }
                }
            });
        }
        // The signal has to meet loops that are already busy. More than 1000 answers show that the
        // traffic is flowing, not just that the threads were started.
        EXPECT_TRUE(zor::test::wait_until([&] { return answered.load() > 1000; }, 10000))
            << host.log();
        host.signal(signo);
        EXPECT_EQ(host.wait_exit(5000), 0) << host.log();
        // The threads return only when a send or a receive fails, that is, once the host is gone,
        // so the joins come after the signal. They must also happen in this round, because the
        // threads hold references to path and answered.
        for (auto& t : busy) t.join();
        // The log must name the signal. Status 0 alone would not tell a stop by this signal from
        // some other orderly exit.
        EXPECT_NE(
            host.log().find(std::string("received ") + (signo == SIGTERM ? "SIGTERM" : "SIGINT")),
            std::string::npos)
            << host.log();
    }
}

TEST(zorhost_lifecycle, meta_exit_stops_the_host_only_when_allowed) {
    temp_dir dir;
    const std::string path = dir.path() + "/h.sock";
    {
        // The block ends this host's lifetime before the second one starts. Both listen on the
        // same path, and a socket still in use is not taken over.
        host_process host;
        ASSERT_TRUE(host.start({"--listen", "unix:" + path, "--plugins", bundled("plugins.xml")}));
        client c = client::local(path);
        // Refused at once with an error reply, by id and by name, so no caller waits out
        // its time limit.
        EXPECT_EQ(call(c, 1, 9, nullptr).hdr.hret, zor::ERR_UNSUPPORTED);
        EXPECT_EQ(call(c, 1, 8, "meta.exit:").hdr.hret, zor::ERR_UNSUPPORTED);
        EXPECT_TRUE(host.wait_log("--allow-exit")) << host.log();
        EXPECT_EQ(call(c, echo_if, 1, "still serving").text, "still serving");
        // Here -1 is the wanted result: after 300 ms the host has not exited.
        EXPECT_EQ(host.wait_exit(300), -1);
    }
    {
        host_process host;
        ASSERT_TRUE(host.start({"--listen", "unix:" + path, "--allow-exit"}));
        client c = client::local(path);
        // Sent without waiting for an answer, because call() would report a failure if the host
        // stopped without one. The exit status and the missing socket file are the evidence
        // instead.
        ASSERT_TRUE(c.send(command(1, 8, 1, "meta.exit:")));  // by name, through "exec"
        EXPECT_EQ(host.wait_exit(5000), 0) << host.log();
        struct stat st {};
        EXPECT_NE(lstat(path.c_str(), &st), 0);
    }
}

/* Several serving loops */

// Every client thread pipelines bursts of echoes and calc sums on a connection of its own
// and checks each answer's serial, text and order; the host spreads the connections over
// its loops.
#ifdef ZORCTL_PATH
TEST(zorhost_lifecycle, zorctl_call_meta_exit_exits_0_when_the_host_stops) {
    // The rows reuse one path. Each host is declared inside the loop, so it is gone before the
    // next row listens there.
    temp_dir dir;
    const std::string path = dir.path() + "/h.sock";
    struct row {
        const char* what;
        bool allowed;
        std::vector<std::string> options;
        int status;
        const char* out;  // a part of standard output
        const char* err;  // a part of standard error
    };
    // zorctl exits 1 when the host refuses, with the error on standard error, and 0 when the host
    // stops. For a successful exit it has to take the end of the host as the result of the call,
    // not as a lost connection.
    const row rows[] = {
        {"refused", false, {}, 1, "", "error: ERR_UNSUPPORTED"},
        {"stopped", true, {}, 0, "stopped: unix:", ""},
        {"stopped, as JSON", true, {"--json"}, 0, "{\"ok\":true,\"stopped\":true}", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        host_process host;
        std::vector<std::string> args{"--listen", "unix:" + path};
        if (r.allowed) args.push_back("--allow-exit");
        ASSERT_TRUE(host.start(args)) << host.log();
        // The address and the row's options go before the call command, and the method comes last.
        std::vector<std::string> ctl{"-a", "unix:" + path};
        ctl.insert(ctl.end(), r.options.begin(), r.options.end());
        ctl.insert(ctl.end(), {"call", "meta.exit"});
        const run_result res = run_zorctl(ctl);
        EXPECT_EQ(res.status, r.status) << show(res);
        EXPECT_NE(res.out.find(r.out), std::string::npos) << show(res);
        EXPECT_NE(res.err.find(r.err), std::string::npos) << show(res);
        // The host's own state is checked as well, since zorctl's status only tells what zorctl
        // believes happened.
        if (r.allowed) {
            EXPECT_EQ(host.wait_exit(5000), 0) << host.log();
        } else {
            EXPECT_EQ(host.wait_exit(300), -1) << host.log();  // still serving
        }
    }
}
#endif

// The same load runs on one loop and on four, so a failure with "4" alone points at the sharing
// between loops and not at the protocol handling.
TEST(zorhost_threads, many_concurrent_clients_each_get_every_answer_in_order) {
    for (const char* loops : {"1", "4"}) {
        SCOPED_TRACE(std::string("--threads ") + loops);
        temp_dir dir;
        host_process host;
        const std::string path = dir.path() + "/h.sock";
        // The 2 after the options matches the two listeners asked for. The code below needs both
        // of them to be reported.
        ASSERT_TRUE(host.start(
            {"--threads", loops, "--listen", "unix:" + path, "--listen", "tcp:127.0.0.1:0",
             "--plugins", bundled("plugins.xml"), "--stubs", bundled("stubs.xml")},
            2))
            << host.log();
        // Listeners are reported in the order of the options, so index 1 is the tcp one. Port 0
        // lets the system choose, and the port it chose follows the last colon; the first colon
        // belongs to the tcp: prefix.
        const uint16_t port = static_cast<uint16_t>(
            std::atoi(host.listening()[1].substr(host.listening()[1].rfind(':') + 1).c_str()));
        if (std::string(loops) == "4") {
            EXPECT_TRUE(host.wait_log("serving on 4 loops"));
        }

        // Each client sends 25 bursts of 8, or 200 messages, which makes 4800 messages per round.
        constexpr int clients = 24, bursts = 25, burst = 8;
        // Each thread writes only its own element of these two vectors, and neither vector changes
        // size while the threads run, so no lock is needed. The main thread reads them after the
        // joins.
        std::vector<int> good(clients, 0);
        std::vector<std::string> first_fault(clients);
        std::vector<std::thread> threads;
        for (int t = 0; t < clients; ++t) {
            // t is copied because the loop goes on changing it while the threads run. Everything
            // else is captured by reference and outlives the threads, which are joined below.
            threads.emplace_back([&, t] {
                // Clients 2, 5, 8 and so on use tcp, 8 of the 24, so both kinds of connection are
                // served at the same time.
                client c = t % 3 == 2 ? client::tcp(port) : client::local(path);
                if (!c.ok()) {
                    first_fault[t] = "cannot connect";
                    return;
                }
                for (int b = 0; b < bursts; ++b) {
                    std::string batch;
                    std::vector<std::string> want;
                    for (int k = 0; k < burst; ++k) {
                        // The client number is in the upper half and the message number, at most
                        // 199, in the lower, so no two messages of a round share a serial. Client
                        // 2, burst 3, k 1 gives (2 << 16) | 25 = 131097, and a reply that strays
                        // to another client can be traced to its owner.
                        const uint32_t serial = static_cast<uint32_t>((t << 16) | (b * burst + k));
                        // The fourth and eighth message of a burst go to calc, so echoes and sums
                        // are mixed on one connection and must still be answered in order. For
                        // client 2, burst 3, k 3 the command is "a=2,b=27;" and the answer
                        // "sum=29;".
                        if (k % 4 == 3) {
                            const std::string args = "a=" + std::to_string(t) +
                                                     ",b=" + std::to_string(b * burst + k) + ";";
                            batch += command(calc_if, 1, serial, args.c_str());
                            want.push_back("sum=" + std::to_string(t + b * burst + k) + ";");
                        } else {
                            want.push_back("client " + std::to_string(t) + " message " +
                                           std::to_string(b * burst + k));
                            batch += command(echo_if, 1, serial, want.back().c_str());
                        }
                    }
                    if (!c.send(batch)) {
                        first_fault[t] = "send failed";
                        return;
                    }
                    for (int k = 0; k < burst; ++k) {
                        reply r;
                        const uint32_t serial = static_cast<uint32_t>((t << 16) | (b * burst + k));
                        if (!c.receive(r)) {
                            first_fault[t] = "no answer to message " + std::to_string(serial);
                            return;
                        }
                        // Only the first fault is kept, since later ones are often its
                        // consequences. Reading goes on after it, so good also tells how much of
                        // the run was right.
                        if (r.hdr.reply != serial || r.hdr.hret != 0 || r.text != want[k]) {
                            if (first_fault[t].empty()) {
                                first_fault[t] = "serial " + std::to_string(r.hdr.reply) +
                                                 " (wanted " + std::to_string(serial) + ") text '" +
                                                 r.text + "' (wanted '" + want[k] + "')";
                            }
                            continue;
                        }
                        ++good[t];
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        for (int t = 0; t < clients; ++t) {
            // A thread that gave up early has simply counted fewer answers, so this one comparison
            // covers connection, sending, missing replies and wrong ones. The stored fault says
            // which it was.
            EXPECT_EQ(good[t], bursts * burst) << "client " << t << ": " << first_fault[t];
        }
        host.signal(SIGTERM);
        EXPECT_EQ(host.wait_exit(5000), 0) << host.log();
        struct stat st {};
        EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file is left behind";
    }
}

// Two clients on different loops make the first calc call at the same moment: the stub
// loads its plugin once, and both get the sum. Several fresh hosts make the race likely.
TEST(zorhost_threads, two_loops_racing_a_stubs_first_call_load_it_once) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        temp_dir dir;
        host_process host;
        const std::string path = dir.path() + "/h.sock";
        ASSERT_TRUE(host.start({"--threads", "4", "--listen", "unix:" + path, "--plugins",
                                bundled("plugins.xml"), "--stubs", bundled("stubs.xml")}))
            << host.log();
        // The first two connections go to loops 0 and 1 (each to the loop with the fewest).
        client a = client::local(path), b = client::local(path);
        ASSERT_TRUE(a.ok() && b.ok());
        // An answered echo proves that a loop is already serving the connection. The calc calls
        // can then start together without one of them waiting to be accepted.
        EXPECT_EQ(call(a, echo_if, 1, "a").text, "a");  // both adopted by their loops
        EXPECT_EQ(call(b, echo_if, 1, "b").text, "b");

        std::atomic<int> ready{0};
        reply ra, rb;
        bool got_a = false, got_b = false;
        // ready is a starting gate: each racer adds one and waits until it reads 2, so neither
        // sends before both threads are running. The results go out through references because a
        // thread's return value is lost.
        auto racer = [&ready](client& c, const char* args, reply& out, bool& got) {
            ready.fetch_add(1);
            // Yield while waiting: under valgrind, which runs one thread at a time, a bare
            // spin can keep the other racer from ever starting.
            while (ready.load() < 2) std::this_thread::yield();
            // Both racers use serial 42. A serial only pairs a reply with a command on its own
            // connection, so the two do not clash.
            if (c.send(command(calc_if, 1, 42, args))) got = c.receive(out);
        };
        // std::thread copies its arguments, so std::ref is needed for the replies and flags to
        // reach the variables of this test. They may be read only after the joins.
        std::thread ta(racer, std::ref(a), "a=2,b=3;", std::ref(ra), std::ref(got_a));
        std::thread tb(racer, std::ref(b), "a=40,b=2;", std::ref(rb), std::ref(got_b));
        ta.join();
        tb.join();
        // The replies hold results only if both were received, so the test stops here otherwise
        // and shows the log.
        ASSERT_TRUE(got_a && got_b) << host.log();
        EXPECT_RESULT(ra.hdr.hret, 0);
        EXPECT_RESULT(rb.hdr.hret, 0);
        EXPECT_EQ(ra.text, "sum=5;");
        EXPECT_EQ(rb.text, "sum=42;");

        reply after = call(a, 1, 11, nullptr);
        EXPECT_EQ(msgif_tag(after.text, "calc"),
                  "<msgif ifno=\"3\" name=\"calc\" mcount=\"4\" loaded=\"1\" plugin=\"calc\">");
        // Exactly one load line means that the later caller used the module the other had brought
        // in. The check after it rules out a failed second attempt hidden behind a correct sum.
        EXPECT_EQ(count_of(host.log(), "interface 'calc': loaded plugin 'calc'"), 1u) << host.log();
        EXPECT_EQ(count_of(host.log(), "cannot load"), 0u) << host.log();
    }
}

// A peer served by a loop other than the one that watches the stop signal may stop the
// host with meta "exit": every loop ends and the socket file goes.
TEST(zorhost_threads, exit_from_any_loop_stops_every_loop) {
    temp_dir dir;
    host_process host;
    const std::string path = dir.path() + "/h.sock";
    ASSERT_TRUE(host.start({"--threads", "4", "--listen", "unix:" + path, "--allow-exit"}))
        << host.log();
    std::vector<client> clients;
    // The calls are made one after the other, so each connection is already placed before the next
    // one is opened. As a new connection goes to the loop with the fewest, the four end up on four
    // different loops.
    for (int i = 0; i < 4; ++i) {
        clients.push_back(client::local(path));
        EXPECT_RESULT(call(clients.back(), 1, 1, nullptr).hdr.hret, 0);  // adopted and served
    }
    ASSERT_TRUE(clients[3].send(command(1, 9, 1, nullptr)));  // the fourth loop's peer
    EXPECT_EQ(host.wait_exit(5000), 0) << host.log();
    // The clients on the other three loops must see their connections close as well, although they
    // sent nothing after their first call.
    for (auto& c : clients) EXPECT_TRUE(c.closed_within(1000));
    struct stat st {};
    EXPECT_NE(lstat(path.c_str(), &st), 0);
}

/* Configuration */

TEST(zorhost_config, a_plugin_that_fails_to_load_stops_the_start) {
    temp_dir dir;
    // The path of ghost is relative, and the message expected below has the folder of the list in
    // front of it: relative paths are resolved against the list file, not against the host's
    // working directory. The echo entry is good, so this also shows that one failing plugin is
    // enough to stop the start.
    const std::string plugins = dir.file(
        "plugins.xml", std::string("<plugins><plugin name=\"echo\"><path>") + ZOR_ECHO_PATH +
                           "</path></plugin><plugin name=\"ghost\"><path>missing/libghost.so"
                           "</path></plugin></plugins>");
    host_process host;
    EXPECT_FALSE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--plugins", plugins}));
    // Status 1 marks a start that failed on its configuration or its socket. Mistakes on the
    // command line give 2.
    EXPECT_EQ(host.wait_exit(5000), 1);
    const std::string log = host.log();
    EXPECT_NE(log.find("cannot load plugin 'ghost' from " + dir.path() + "/missing/libghost.so"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("No such file or directory"), std::string::npos) << log;  // the loader's
    // The host must not have announced a listener, or clients could have connected to a host that
    // was about to give up.
    EXPECT_TRUE(host.listening().empty());
}

TEST(zorhost_config, broken_configuration_is_refused_at_start) {
    temp_dir dir;
    const std::string echo = ZOR_ECHO_PATH;
    struct row {
        const char* what;
        const char* option;
        std::string content;  // empty: the file does not exist
        const char* message;
    };
    // The row "module without entry points" uses the working echo module under another name. It
    // fails because the init entry is looked up by the plugin's name, so the name in a list has to
    // fit the module. The last row is refused because meta is registered before the stubs are.
    const row rows[] = {
        {"missing plugin list", "--plugins", "", "cannot read the plugin list"},
        {"plugin list that is not XML", "--plugins", "<plugins><plugin", "not well-formed XML"},
        {"plugin without path", "--plugins", "<plugins><plugin name=\"x\"/></plugins>",
         "has no <path>"},
        {"plugin without name", "--plugins",
         "<plugins><plugin><path>a.so</path></plugin></plugins>", "has no name attribute"},
        {"module without entry points", "--plugins",
         "<plugins><plugin name=\"nameless\"><path>" + echo + "</path></plugin></plugins>",
         "no init entry"},
        {"stub without plugin", "--stubs", "<stubs><stub name=\"s\"/></stubs>",
         "no <plugin> element"},
        {"stub without name", "--stubs",
         "<stubs><stub><plugin name=\"p\"><path>p.so</path></plugin></stub></stubs>",
         "no name attribute"},
        {"stub of a registered name", "--stubs",
         "<stubs><stub name=\"meta\"><plugin name=\"p\"><path>p.so</path></plugin></stub></stubs>",
         "cannot register interface 'meta'"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // dir.file writes the content and gives the path back. The rows reuse conf.xml, which is
        // harmless because a row's host has ended before the next row writes it.
        std::string file =
            r.content.empty() ? dir.path() + "/absent.xml" : dir.file("conf.xml", r.content);
        host_process host;
        EXPECT_FALSE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", r.option, file}));
        EXPECT_EQ(host.wait_exit(5000), 1);
        EXPECT_NE(host.log().find(r.message), std::string::npos) << host.log();
    }
}

TEST(zorhost_config, a_stub_that_cannot_load_is_retried_and_logged_once_per_reason) {
#ifndef RUNTIME_BROKEN_PLUGIN_PATH
    GTEST_SKIP() << "the fixture module runtime_broken_plugin is not part of this build";
#else
    // A fixture module whose init entry registers its handler "calc" and then fails.
    const std::string broken = RUNTIME_BROKEN_PLUGIN_PATH;
    temp_dir dir;
    // With no plugin list the stubs take the slots after meta in the order written here: ghost 2,
    // other 3 and calc 4. The calls below use these numbers. Each stub fails differently: no file,
    // a module without the expected interface, and an init entry that returns an error.
    const std::string stubs =
        dir.file("stubs.xml",
                 std::string("<stubs>"
                             "<stub name=\"ghost\"><plugin name=\"ghost\"><path>libghost.so</path>"
                             "</plugin><method name=\"boo\" desc=\"\"/></stub>"
                             // echo's module registers "echo", never "other"
                             "<stub name=\"other\"><plugin name=\"echo\"><path>") +
                     ZOR_ECHO_PATH +
                     "</path></plugin><method name=\"echo\" desc=\"\"/></stub>"
                     "<stub name=\"calc\"><plugin name=\"broken\"><path>" +
                     broken + "</path></plugin><method name=\"add\" desc=\"\"/></stub></stubs>");
    // The start succeeds although ghost has no module. A stub's plugin is needed only at its first
    // call, while a missing module in a plugin list stops the host.
    host_process host;
    ASSERT_TRUE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--stubs", stubs}))
        << host.log();
    client c = client::local(host.socket_path());
    // The rounds repeat the same three failures. Every call has to get ERR_NOT_LOADED again, while
    // the log counts below must stay at one.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_RESULT(call(c, 2, 1, "x").hdr.hret, zor::ERR_NOT_LOADED);  // ghost
        EXPECT_RESULT(call(c, 3, 1, "x").hdr.hret, zor::ERR_NOT_LOADED);  // other
        EXPECT_RESULT(call(c, 4, 1, "x").hdr.hret, zor::ERR_NOT_LOADED);  // calc, init fails
        // The failed init's handler is not kept: describing calc does not reach into the
        // unloaded module.
        EXPECT_NE(msgif_tag(call(c, 1, 11, nullptr).text, "calc").find("loaded=\"0\""),
                  std::string::npos);
    }
    // Loaded by the stub "other", echo serves its own interface.
    reply found = call(c, 1, 3, "name=echo;");
    // The failed stub keeps slot 3 for "other", and echo took the next slot after the three stubs.
    // The module stays in use although the stub that loaded it could not be served by it.
    EXPECT_EQ(found.text, "ifid=5;");
    const std::string log = host.log();
    // Counted, not just searched for: the three rounds call ghost three times with the same
    // reason, and only the first may write this line.
    EXPECT_EQ(count_of(log, "interface 'ghost': cannot load plugin 'ghost' from " + dir.path() +
                                "/libghost.so: "),
              1u)
        << log;
    EXPECT_EQ(count_of(log, "interface 'other': cannot load plugin 'echo'"), 1u) << log;
    EXPECT_NE(log.find("did not register interface 'other'"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "interface 'calc': cannot load plugin 'broken'"), 1u) << log;
    EXPECT_NE(log.find("its init entry returned ERR_FAILED"), std::string::npos) << log;
    // The missing file is named at start, with the list that names it and the fix; the
    // files that are there get no such warning.
    EXPECT_EQ(count_of(log, "interface 'ghost': its plugin module " + dir.path() +
                                "/libghost.so (listed in " + stubs +
                                ") does not exist; calls to it will fail with ERR_NOT_LOADED "
                                "until the file is there: correct the <path> or install the "
                                "module"),
              1u)
        << log;
    EXPECT_EQ(count_of(log, "does not exist"), 1u) << log;
    // Positions in the log stand for time here: the warning has to come from the start and not
    // from the first call to ghost.
    EXPECT_LT(log.find("does not exist"), log.find("cannot load plugin 'ghost'")) << log;
#endif
}

/* Listeners and access */

TEST(zorhost_listen, tcp_port_zero_reports_the_port_it_got) {
    temp_dir dir;
    host_process host;
    ASSERT_TRUE(host.start({"--listen", "tcp:127.0.0.1:0", "--listen",
                            "unix:" + dir.path() + "/h.sock", "--plugins", bundled("plugins.xml")},
                           2))
        << host.log();
    // Asserted before the entries are used by index. They come in the order of the options, so the
    // tcp listener is first here.
    ASSERT_EQ(host.listening().size(), 2u);
    const std::string& tcp = host.listening()[0];
    ASSERT_EQ(tcp.rfind("tcp:127.0.0.1:", 0), 0u) << tcp;
    // The number follows the prefix checked just above. It must not be the 0 that was asked for,
    // because a client has nothing else to learn the real port from.
    int port = std::atoi(tcp.c_str() + std::strlen("tcp:127.0.0.1:"));
    ASSERT_GT(port, 0);
    client t = client::tcp(static_cast<uint16_t>(port));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(call(t, echo_if, 1, "over tcp").text, "over tcp");
    client u = client::local(host.socket_path());
    EXPECT_EQ(call(u, echo_if, 1, "over unix").text, "over unix");
}

// A name listens on each of its addresses, on one port; an IPv6 address in brackets works
// as a listener of its own.
TEST(zorhost_listen, a_host_name_listens_on_each_of_its_addresses) {
    // A name server run by the test answers for the host name, so the result does not depend on
    // the resolver of the machine. The host is pointed to it through ZOR_DNS_SERVER.
    zor::test::dns_server dns;
    ASSERT_TRUE(dns.ok());
    dns.set_host("host.zor.test", {"127.0.0.1", "::1"});
    host_process host;
    // Two options give three listeners, hence the 3: host.zor.test has two addresses, and
    // localhost is expected to give one.
    ASSERT_TRUE(host.start({"--listen", "tcp:host.zor.test:0", "--listen", "tcp:localhost:0",
                            "--plugins", bundled("plugins.xml")},
                           3, {"ZOR_DNS_SERVER=" + dns.address()}))
        << host.log();
    const std::vector<std::string> l = host.listening();
    ASSERT_EQ(l.size(), 3u);
    // The last colon is the one before the port, even in "tcp:[::1]:4000", where the address has
    // colons of its own. The second entry must show the same number: port 0 is chosen once for a
    // name and then used for its other addresses.
    const std::string port = l[0].substr(l[0].rfind(':') + 1);
    EXPECT_EQ(l[0], "tcp:[::1]:" + port);
    EXPECT_EQ(l[1], "tcp:127.0.0.1:" + port);
    // Only the prefix is compared, since this listener comes from an option of its own and its
    // port has no tie to the one above.
    EXPECT_EQ(l[2].rfind("tcp:127.0.0.1:", 0), 0u) << l[2];
    for (const std::string& where : {"tcp:[::1]:" + port, "tcp:127.0.0.1:" + port}) {
        SCOPED_TRACE(where);
        zor::client c;
        std::string err;
        ASSERT_EQ(c.connect(where, zor::test::scaled_ms(5000), &err), 0) << err;
        // The text names the address used, so the echo shows that each of the two listeners really
        // carries calls and is not merely reported.
        EXPECT_EQ(c.call("echo.echo", "over " + where, zor::test::scaled_ms(5000)).text,
                  "over " + where);
    }
}

TEST(zorhost_listen, socket_file_gets_the_requested_mode) {
    struct row {
        std::vector<std::string> extra;
        unsigned mode;
    };
    // Both ways of giving a value are covered, and 644 shows that the mode is read as octal
    // without a leading 0. The first row fixes the default: access for the owner alone.
    const row rows[] = {
        {{}, 0600}, {{"--socket-mode", "0660"}, 0660}, {{"--socket-mode=644"}, 0644}};
    for (const row& r : rows) {
        // The trace prints the mode in decimal, so a failure for 0660 is labelled 432.
        SCOPED_TRACE(r.mode);
        temp_dir dir;
        host_process host;
        std::vector<std::string> args = {"--listen", "unix:" + dir.path() + "/h.sock"};
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        ASSERT_TRUE(host.start(args)) << host.log();
        struct stat st {};
        ASSERT_EQ(lstat(host.socket_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // The mask drops the file type bits, which st_mode holds as well, and leaves the
        // permissions to compare.
        EXPECT_EQ(st.st_mode & 0777, r.mode);
    }
}

TEST(zorhost_listen, default_socket_lives_in_a_private_folder) {
    temp_dir dir;
    {
        host_process host;
        // The host gets no options at all, only the environment variable, so the path checked
        // below is its default. It also has to create the zor folder, since the temporary folder
        // starts without one.
        ASSERT_TRUE(host.start({}, 1, {"XDG_RUNTIME_DIR=" + dir.path()})) << host.log();
        ASSERT_EQ(host.listening().size(), 1u);
        EXPECT_EQ(host.listening()[0], "unix:" + dir.path() + "/zor/zorhost.sock");
        struct stat st {};
        ASSERT_EQ(lstat((dir.path() + "/zor").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        client c = client::local(host.socket_path());
        EXPECT_EQ(call(c, 1, 1, nullptr).text, "num=2;");  // meta and zorhost
    }
    // A folder that others can enter is not used.
    ASSERT_EQ(chmod((dir.path() + "/zor").c_str(), 0755), 0);
    // The folder from the first part is still there, now with mode 0755. The host must refuse it
    // and not quietly narrow its mode or use it as it is, because other users could have been in
    // it already.
    host_process host;
    EXPECT_FALSE(host.start({}, 1, {"XDG_RUNTIME_DIR=" + dir.path()}));
    EXPECT_EQ(host.wait_exit(5000), 1);
    EXPECT_NE(host.log().find("open to other users"), std::string::npos) << host.log();
}

TEST(zorhost_listen, a_socket_in_use_is_not_taken_over_but_a_stale_one_is) {
    temp_dir dir;
    const std::string path = dir.path() + "/h.sock";
    host_process first;
    ASSERT_TRUE(first.start({"--listen", "unix:" + path}));
    host_process second;
    // The refusal must leave the first host's socket file alone. The call after it, on a
    // connection opened only then, would fail if the second host had removed or replaced the file.
    EXPECT_FALSE(second.start({"--listen", "unix:" + path}));
    EXPECT_EQ(second.wait_exit(5000), 1);
    EXPECT_NE(second.log().find("another process is listening there"), std::string::npos)
        << second.log();
    client c = client::local(path);
    EXPECT_EQ(call(c, 1, 1, nullptr).text, "num=2;");  // the first host still owns it

    // A socket file that nobody listens on any more is replaced.
    first.signal(SIGKILL);
    // SIGKILL gives the host no chance to remove its socket file, which is how a stale one comes
    // about. Waiting for its end makes sure that nobody listens there when the third host tries
    // the path.
    first.wait_exit(5000);
    host_process third;
    EXPECT_TRUE(third.start({"--listen", "unix:" + path})) << third.log();
}

TEST(zorhost_access, allow_uid_admits_only_the_users_named) {
    temp_dir dir;
    const std::string path = dir.path() + "/h.sock";
    {
        // 12345 stands for some user other than the one running the tests.
        host_process host;
        ASSERT_TRUE(host.start({"--listen", "unix:" + path, "--allow-uid", "12345", "--plugins",
                                bundled("plugins.xml")}));
        client c = client::local(path);
        // Connecting succeeds even for a user who will be refused: the host can check the peer's
        // uid only after the connection exists. The refusal therefore shows as a close.
        ASSERT_TRUE(c.ok());
        // The result is ignored on purpose, since the host may already have closed the connection
        // by the time this is sent.
        c.send(command(echo_if, 1, 1, "let me in"));
        EXPECT_TRUE(c.closed_within(5000));
        // The client lives in this test process, so the host must log this process's own uid and
        // pid.
        const std::string expected = "refused connection from uid " + std::to_string(getuid()) +
                                     " pid " + std::to_string(getpid());
        EXPECT_TRUE(host.wait_log(expected)) << host.log();
    }
    {
        host_process host;
        // A repeated --allow-uid adds a user to the list and does not replace the one before it.
        // The same user is admitted now although 12345 is still named first.
        ASSERT_TRUE(host.start({"--listen", "unix:" + path, "--allow-uid", "12345", "--allow-uid",
                                std::to_string(getuid()), "--plugins", bundled("plugins.xml")}));
        client c = client::local(path);
        EXPECT_EQ(call(c, echo_if, 1, "admitted").text, "admitted");
    }
}

TEST(zorhost_log, parameter_texts_appear_only_at_debug_and_escaped) {
    struct row {
        const char* level;
        bool text_logged;     // the (escaped) text of a message
        bool warning_logged;  // the wrong-magic warning
        bool connection_logged;
    };
    // The two middle rows are alike for these three lines: going from warning to info must not
    // bring out message texts or connections. Debug shows everything that is checked here.
    const row rows[] = {
        {"error", false, false, false},
        {"warning", false, true, false},
        {"info", false, true, false},
        {"debug", true, true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.level);
        temp_dir dir;
        host_process host;
        ASSERT_TRUE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--log-level",
                                r.level, "--plugins", bundled("plugins.xml")}));
        client c = client::local(host.socket_path());
        // A newline in the text must not start a line of its own in the log.
        EXPECT_EQ(call(c, echo_if, 1, "pass\nzorhost: error: forged").text,
                  "pass\nzorhost: error: forged");
        client bad = client::local(host.socket_path());
        // Four bytes are enough for the host to decide, since they are the whole magic.
        bad.send("junk");
        EXPECT_TRUE(bad.closed_within(5000));
        c = client();  // closing is logged at debug
        // The log is read after the host has ended, so it is complete. Without that, the checks
        // for lines that must be absent could pass merely because a line was not written yet.
        host.signal(SIGTERM);
        EXPECT_EQ(host.wait_exit(5000), 0);
        const std::string log = host.log();
        EXPECT_EQ(log.find("forged") != std::string::npos, r.text_logged) << log;
        // The newline appears in the log as the four characters \x0a, so the text stays on the
        // line it belongs to. The check after this one holds at every level: no log line may begin
        // with the forged words.
        EXPECT_EQ(log.find("pass\\x0azorhost: error: forged") != std::string::npos, r.text_logged)
            << log;
        EXPECT_EQ(log.find("\nzorhost: error: forged"), std::string::npos) << log;
        EXPECT_EQ(log.find("wrong magic") != std::string::npos, r.warning_logged) << log;
        // c was the first connection of this host, so it carries the number 1. Comparing two truth
        // values makes the check work both ways: the line must be there at debug and must be
        // absent at the other levels.
        EXPECT_EQ(log.find("connection 1 from uid") != std::string::npos, r.connection_logged)
            << log;
    }
}

/* Command line */

TEST(zorhost_cli, usage_errors_exit_2_with_a_message) {
    struct row {
        std::vector<std::string> args;
        const char* message;
    };
    // The values are refused for what they are, not only for their form: 999 has no octal digits,
    // 01777 has more than the nine permission bits, and bob is a name where a number is needed.
    // --allow-uid does not go with a tcp listener because a tcp peer brings no user id.
    // "tcp:::1:80" is refused because its colons do not show where the address ends.
    const row rows[] = {
        {{"--listen"}, "needs a value"},
        {{"--listen", "bogus:x"}, "unknown address"},
        {{"--listen", "tcp:1.2.3:80"}, "not a dotted-decimal"},
        {{"--listen", "tcp:::1:80"}, "an IPv6 address goes in brackets: tcp:[::1]:80"},
        {{"--log-level", "loud"}, "--log-level"},
        {{"--socket-mode", "999"}, "--socket-mode"},
        {{"--socket-mode", "01777"}, "--socket-mode"},
        {{"--allow-uid", "bob"}, "--allow-uid"},
        {{"--allow-uid", "5", "--listen", "tcp:127.0.0.1:0"}, "cannot be checked on a tcp"},
        {{"--allow-exit=yes"}, "takes no value"},
        {{"--threads", "0"}, "--threads: expected a number of loops"},
        {{"--threads", "33"}, "--threads: expected a number of loops"},
        {{"--threads", "-2"}, "--threads: expected a number of loops"},
        {{"--threads"}, "needs a value"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"stray"}, "unexpected argument 'stray'"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0]);
        host_process host;
        EXPECT_FALSE(host.start(r.args));
        // Status 2 sets a mistake on the command line apart from a start that failed for other
        // reasons, which gives 1. The message also has to point to --help.
        EXPECT_EQ(host.wait_exit(5000), 2);
        EXPECT_NE(host.log().find(r.message), std::string::npos) << host.log();
        EXPECT_NE(host.log().find("--help"), std::string::npos);
    }
}

TEST(zorhost_cli, help_and_version_exit_0) {
    struct row {
        const char* arg;
        const char* text;
    };
    const row rows[] = {{"--help", "Usage: zorhost"}, {"--version", "zorhost "}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.arg);
        // Run directly and not through host_process, because these options print and exit without
        // opening a listener.
        const run_result res = run_program({ZORHOST_PATH, r.arg});
        const std::string& text = res.out;
        EXPECT_EQ(res.status, 0) << show(res);
        // Searching backwards from position 0 can match only at the very start, so the text has to
        // be the first thing on standard output.
        EXPECT_EQ(text.rfind(r.text, 0), 0u) << text;
    }
}

}  // namespace

// Socket endpoints and the reading of one message, on real sockets: socket pairs,
// local-domain sockets in a temporary folder, TCP on 127.0.0.1.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zor/protocol.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_channel.h"

using namespace zor;
using zor_test::make_cmd;
using zor_test::recording_channel;

namespace {

/* Fixtures */

// Owns one descriptor.
class unique_fd {
   public:
    // -1 stands for owning nothing, which lets a failed call's result be wrapped directly and
    // tested through get().
    explicit unique_fd(int fd = -1) : m_fd(fd) {}
    // The source is left at -1, so the descriptor is closed by one owner. Declaring the moves also
    // removes the copy operations.
    unique_fd(unique_fd&& other) noexcept : m_fd(other.release()) {}
    // release() runs before reset() looks at m_fd, so moving an object onto itself keeps the
    // descriptor: m_fd becomes -1, nothing is closed, and the same number is stored again.
    unique_fd& operator=(unique_fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }
    int get() const { return m_fd; }
    // Gives up ownership without closing; from here on the caller has to close the descriptor.
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes the descriptor held so far before taking the new one. Called without an argument it
    // just closes, which the tests use to play a peer that goes away.
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

   private:
    int m_fd;
};

// A fresh folder under /tmp, removed with everything in it.
class temp_dir {
   public:
    // mkdtemp writes the final name over the X's, so the template has to be a writable array. On
    // failure m_path stays empty, and the tests assert that it is not before they use the folder.
    temp_dir() {
        char name[] = "/tmp/zor-sock-XXXXXX";
        const char* made = ::mkdtemp(name);
        if (made) m_path = made;
    }
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    ~temp_dir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }
    // Only builds the name; nothing is created.
    std::string file(const std::string& name) const { return m_path + "/" + name; }

   private:
    std::string m_path;
};

// Hands out memory of its own, filled with 'X', so a test sees exactly which bytes the
// reader wrote. Each request gets a new block of exactly the asked size, so a write past
// it shows under the address sanitizer.
class memory_channel : public channel {
   public:
    memory_channel() : channel(nullptr) {}
    // The block of the previous request is freed here, so a pointer obtained from text() holds
    // only until the next message is read. The override is const, hence the mutable members below.
    char* get_buf(vodavu::packet&, unsigned len) const override {
        requests.push_back(len);
        mem.reset(new char[len]);
        std::memset(mem.get(), 'X', len);
        mem_len = len;
        return mem.get();
    }
    // Reports the whole length as sent and keeps nothing, since these tests use the channel for
    // reading.
    int transmit(vodavu::packet&, const char*, unsigned len) override {
        return static_cast<int>(len);
    }
    // Copies the header out of the raw bytes. Before the first buffer request it returns a header
    // of zeros.
    msg_hdr hdr() const {
        msg_hdr h{};
        if (mem) std::memcpy(&h, mem.get(), sizeof h);
        return h;
    }
    // The text begins directly behind the header; null until a buffer has been requested.
    const char* text() const { return mem ? mem.get() + sizeof(msg_hdr) : nullptr; }

    mutable std::unique_ptr<char[]> mem;
    mutable unsigned mem_len = 0;
    mutable std::vector<unsigned> requests;
};

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Descriptors open in this process.
int open_fd_count() {
    int n = 0;
    // The descriptor that reads this folder is itself listed. It adds the same one to each count,
    // so comparing a count before with a count after is sound, but a single count is one too high.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// The bytes of one message: the header (its size as given) and the text bytes as given.
std::string wire(const msg_hdr& h, const std::string& text = std::string()) {
    // The header goes out as its bytes lie in memory. Its size field is not derived from the text,
    // which lets a test announce 10 bytes and send 3.
    std::string s(reinterpret_cast<const char*>(&h), sizeof h);
    return s + text;
}

// send may take a part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL turns
// a closed peer into an error instead of a signal that would end the process. A failed ASSERT
// leaves just this function; the calling test runs on.
void write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<size_t>(n);
    }
}

// Everything that is waiting in fd now, without blocking.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Ends on an error, such as nothing waiting, as well as on 0 for a closed peer, so an
        // empty result does not tell the two apart.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Waits (up to 5 s, only to keep a broken run from hanging) for a connection on a
// listening socket and accepts it.
int accept_one(int server) {
    // The servers under test are non-blocking, so an accept without this wait could fail before
    // the connection has arrived.
    pollfd p{server, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return -1;
    // On Linux the accepted socket does not inherit the server's non-blocking mode. The tests
    // count on that: their readers block until a message is there.
    return ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
}

// Port 0 asks the system for a free port; local_port then tells which one was given.
sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Gives 0 on failure, which is not a port a server can be reached at.
unsigned short local_port(int sock) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// Leaves a socket file at path, as a process that ended without cleaning up does.
void make_stale_socket(const std::string& path) {
    // The socket is bound but does not listen, and closing it at the end of the function does not
    // remove the file that bind created.
    unique_fd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // At most one byte less than the array is copied into a zeroed structure, so the path stays
    // terminated even when it is cut.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
        << std::strerror(errno);
}

// lstat looks at the entry itself, so a symbolic link to a socket does not count as one.
bool is_socket_file(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

/* Connected streams of each kind */

enum class stream_kind { socketpair, local, tcp };

// The result becomes the end of a test name, where googletest accepts letters, digits and
// underscores.
const char* kind_name(stream_kind k) {
    switch (k) {
        case stream_kind::socketpair:
            return "socketpair";
        case stream_kind::local:
            return "local";
        case stream_kind::tcp:
            return "tcp";
    }
    return "?";
}

// Two connected ends: the test writes on `peer` and reads on `sock`. For local and TCP
// streams both ends come from the functions under test (server, connect, accept).
struct stream {
    unique_fd sock;
    unique_fd peer;
};

// A step that fails leaves an end at -1 for the caller to check. The listening server is closed
// when its case ends; the connection already accepted from it lives on.
stream open_stream(stream_kind kind, const temp_dir& dir) {
    stream s;
    switch (kind) {
        case stream_kind::socketpair: {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
                s.sock.reset(fds[0]);
                s.peer.reset(fds[1]);
            }
            break;
        }
        case stream_kind::local: {
            // The same name serves each call on this folder. The file left by the previous server
            // is then a stale socket, which domain_create_server replaces, so another() depends on
            // that behaviour.
            std::string path = dir.file("s");
            unique_fd server(domain_create_server(path.c_str()));
            if (server.get() < 0) break;
            // Connecting before accepting works in one thread because the system completes the
            // connection in the listening socket's queue.
            s.peer.reset(domain_connect_server(path.c_str()));
            s.sock.reset(accept_one(server.get()));
            break;
        }
        case stream_kind::tcp: {
            sockaddr_in a = loopback(0);
            unique_fd server(tcp_create_server(reinterpret_cast<sockaddr*>(&a)));
            if (server.get() < 0) break;
            s.peer.reset(tcp_connect_server("127.0.0.1", local_port(server.get())));
            s.sock.reset(accept_one(server.get()));
            break;
        }
    }
    return s;
}

class stream_test : public ::testing::TestWithParam<stream_kind> {
   protected:
    // A failed ASSERT in here keeps the test body from running, so the tests can use both ends
    // without checking them again.
    void SetUp() override {
        ASSERT_FALSE(m_dir.path().empty());
        m_stream = open_stream(GetParam(), m_dir);
        ASSERT_GE(sock(), 0);
        ASSERT_GE(peer(), 0);
    }
    int sock() const { return m_stream.sock.get(); }
    int peer() const { return m_stream.peer.get(); }
    void close_peer() { m_stream.peer.reset(); }
    // A second, fresh connection of the same kind (for tables of cases).
    stream another() { return open_stream(GetParam(), m_dir); }

    // Declared before m_stream, so the folder exists before a stream is opened and is removed
    // after the stream is closed.
    temp_dir m_dir;
    stream m_stream;
};

// Runs each stream_test case once per kind, so an expectation has to hold for socket pairs, local
// sockets and TCP alike.
INSTANTIATE_TEST_SUITE_P(kinds, stream_test,
                         ::testing::Values(stream_kind::socketpair, stream_kind::local,
                                           stream_kind::tcp),
                         [](const ::testing::TestParamInfo<stream_kind>& i) {
                             return std::string(kind_name(i.param));
                         });

/* Reading one message */

TEST_P(stream_test, reads_back_to_back_messages_one_at_a_time) {
    msg_hdr first = make_cmd(3, 4, 11, 0);
    msg_hdr second = make_cmd(5, 6, 12, 6);
    // The length 6 includes the NUL of the literal. Everything is sent at once, so a reader that
    // asked for more than its message would swallow part of the next one.
    write_all(peer(), wire(first) + wire(second, std::string("hello", 6)) + "rest");

    memory_channel ch;
    vodavu::packet pkt;
    ASSERT_RESULT(channel_recv_message(sock(), &ch, pkt), 0);
    EXPECT_EQ(ch.hdr().serial, 11u);
    EXPECT_EQ(ch.hdr().ifid, 3);
    EXPECT_STREQ(ch.text(), "");

    ASSERT_RESULT(channel_recv_message(sock(), &ch, pkt), 0);
    EXPECT_EQ(std::memcmp(ch.mem.get(), &second, sizeof second), 0);
    EXPECT_STREQ(ch.text(), "hello");
    // A request covers the 24-byte header, the text and one spare byte: 24 + 0 + 1 = 25 and 24 + 6
    // + 1 = 31.
    EXPECT_EQ(ch.requests, (std::vector<unsigned>{25, 31}));
    // Nothing past the second message was taken.
    EXPECT_EQ(drain(sock()), "rest");
}

TEST_P(stream_test, terminates_the_text) {
    struct row {
        const char* name;
        uint16_t size;
        std::string bytes;  // what follows the header
        const char* text;   // what the host hands on
        std::string tail;   // the memory behind the header afterwards
    };
    // The terminator goes into the last text byte, and into the spare byte only when there is no
    // text. "abcde" without a NUL therefore loses its 'e' and becomes "abcd", while the spare byte
    // keeps the 'X' it was filled with.
    const row rows[] = {
        {"no text", 0, "", "", std::string("\0", 1)},
        {"text without nul", 5, "abcde", "abcd", std::string("abcd\0X", 6)},
        {"text with nul", 4, std::string("abc\0", 4), "abc", std::string("abc\0X", 5)},
        {"one byte", 1, "z", "", std::string("\0X", 2)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        stream s = another();
        ASSERT_GE(s.sock.get(), 0);
        write_all(s.peer.get(), wire(make_cmd(2, 1, 0, r.size), r.bytes));
        memory_channel ch;
        vodavu::packet pkt;
        ASSERT_RESULT(channel_recv_message(s.sock.get(), &ch, pkt), 0);
        EXPECT_EQ(ch.requests, std::vector<unsigned>{r.size + 25u});
        EXPECT_EQ(ch.hdr().size, r.size);
        EXPECT_STREQ(ch.text(), r.text);
        // Compares the whole block behind the header, spare byte included, so a stray write shows
        // even where the text itself reads correctly.
        EXPECT_EQ(std::string(ch.text(), ch.mem_len - sizeof(msg_hdr)), r.tail);
    }
}

TEST_P(stream_test, incomplete_messages) {
    msg_hdr bad_magic = make_cmd(1, 1);
    bad_magic.magic = 0xB0D8B4BB;
    // Announces 10 text bytes. The rows send part of the header, or the header and three of the
    // ten.
    const std::string hdr10 = wire(make_cmd(1, 2, 0, 10));
    struct row {
        const char* name;
        std::string bytes;  // written by the peer
        bool close_after;   // the peer closes after writing (else the reader is non-blocking)
        int result;
        bool buffer_asked;
    };
    // Where the stream breaks off decides the result. A close before the header is complete gives
    // ERR_BAD_HEADER, a close inside the text gives ERR_CLOSED, and a stall gives ERR_WOULD_BLOCK
    // in both places. The buffer is requested once a complete header with the right magic is in.
    const row rows[] = {
        {"closed before anything", "", true, ERR_BAD_HEADER, false},
        {"nothing yet", "", false, ERR_WOULD_BLOCK, false},
        {"closed inside the header", hdr10.substr(0, 10), true, ERR_BAD_HEADER, false},
        {"stalls inside the header", hdr10.substr(0, 10), false, ERR_WOULD_BLOCK, false},
        {"closed inside the text", hdr10 + "abc", true, ERR_CLOSED, true},
        {"stalls inside the text", hdr10 + "abc", false, ERR_WOULD_BLOCK, true},
        {"wrong magic", wire(bad_magic), true, ERR_BAD_HEADER, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        stream s = another();
        ASSERT_GE(s.sock.get(), 0);
        if (!r.bytes.empty()) write_all(s.peer.get(), r.bytes);
        // One of the two is needed, since a blocking reader facing an open but silent peer would
        // wait forever.
        if (r.close_after)
            s.peer.reset();
        else
            ASSERT_RESULT(tcp_set_async(s.sock.get(), true), 0);
        recording_channel ch;
        vodavu::packet pkt;
        EXPECT_RESULT(channel_recv_message(s.sock.get(), &ch, pkt), r.result);
        EXPECT_EQ(ch.buf_requests.size(), r.buffer_asked ? 1u : 0u);
    }
}

TEST_P(stream_test, wrong_magic_reads_nothing_more) {
    msg_hdr h = make_cmd(1, 1, 0, 4);
    h.magic = 0x12345678;
    write_all(peer(), wire(h, std::string("abc\0", 4)) + "next");
    recording_channel ch;
    vodavu::packet pkt;
    EXPECT_RESULT(channel_recv_message(sock(), &ch, pkt), ERR_BAD_HEADER);
    EXPECT_TRUE(ch.buf_requests.empty());
    // The four text bytes and "next" are all still there, 8 in total: the size field of a header
    // with the wrong magic is not acted on.
    EXPECT_EQ(drain(sock()), std::string("abc\0next", 8));
}

TEST_P(stream_test, no_buffer_leaves_the_text_unread) {
    write_all(peer(), wire(make_cmd(1, 1, 0, 4), std::string("abc\0", 4)));
    recording_channel ch;
    ch.refuse_buffers = true;
    vodavu::packet pkt;
    EXPECT_RESULT(channel_recv_message(sock(), &ch, pkt), ERR_NO_BUFFER);
    // 24 header bytes, 4 text bytes and the spare one.
    EXPECT_EQ(ch.buf_requests, std::vector<unsigned>{29});
    // The header has been consumed by now, so the stream stands at the text and not at the start
    // of a message.
    EXPECT_EQ(drain(sock()), std::string("abc\0", 4));
}

TEST_P(stream_test, no_channel_reads_nothing) {
    const std::string msg = wire(make_cmd(1, 1, 0, 3), std::string("ab\0", 3));
    write_all(peer(), msg);
    vodavu::packet pkt;
    EXPECT_RESULT(channel_recv_message(sock(), nullptr, pkt), ERR_NO_BUFFER);
    // Unlike a refused buffer, a missing channel is noticed before the header is taken, so the
    // whole message can still be read.
    EXPECT_EQ(drain(sock()), msg);
}

TEST_P(stream_test, header_in_two_pieces_is_read_whole) {
    const std::string msg = wire(make_cmd(7, 8, 0, 3), std::string("hi\0", 3));
    // The first piece is shorter than the 24-byte header, and the pause gives the reader time to
    // block in the middle of it.
    std::thread writer([&] {
        write_all(peer(), msg.substr(0, 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        write_all(peer(), msg.substr(10));
    });
    memory_channel ch;
    vodavu::packet pkt;
    int r = channel_recv_message(sock(), &ch, pkt);
    // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
    // that is still joinable ends the process.
    writer.join();
    ASSERT_RESULT(r, 0);
    EXPECT_EQ(ch.hdr().ifid, 7);
    EXPECT_EQ(ch.hdr().method, 8);
    EXPECT_STREQ(ch.text(), "hi");
}

TEST_P(stream_test, large_text_arrives_in_pieces) {
    // With its NUL the text is 65535 bytes long, the largest value the 16-bit size field can hold.
    std::string text(65534, '\0');
    // 1000 is not a multiple of 26, so each piece starts at a different letter than the one before
    // it, and a lost or repeated piece breaks the pattern.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    const std::string msg = wire(make_cmd(1, 2, 0, 65535), text + '\0');
    // Sent from a second thread because the message may not fit into the socket's buffers; a
    // single thread could block in sending before it got to read.
    std::thread writer([&] {
        for (size_t at = 0; at < msg.size(); at += 1000) write_all(peer(), msg.substr(at, 1000));
    });
    // The base get_buf: a packet that has to grow beyond its inline bytes.
    recording_channel ch;
    vodavu::packet pkt;
    int r = channel_recv_message(sock(), &ch, pkt);
    writer.join();
    ASSERT_RESULT(r, 0);
    // 24 + 65535 + 1 = 65560, which no longer fits in 16 bits, so the sum has to be formed in a
    // wider type than the size field.
    EXPECT_EQ(ch.buf_requests, std::vector<unsigned>{65560});
    EXPECT_EQ(std::string(pkt.bptr() + sizeof(msg_hdr)), text);
}

// A handler that only counts, installed without SA_RESTART so that a blocked receive
// returns EINTR when the signal arrives.
std::atomic<int> g_signals{0};
// Runs in signal context, so it does no more than raise an atomic counter.
void count_signal(int) { g_signals.fetch_add(1); }

// Installs count_signal for SIGUSR1 for one test and puts the old action back.
class sigusr1_counter {
   public:
    sigusr1_counter() {
        struct sigaction sa {};
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        m_ok = ::sigaction(SIGUSR1, &sa, &m_old) == 0;
        // The counter is shared by the runs for the different stream kinds and has to start again
        // from zero in each.
        g_signals = 0;
    }
    ~sigusr1_counter() {
        // m_old is filled in only if the handler was installed, so it is put back only in that
        // case.
        if (m_ok) ::sigaction(SIGUSR1, &m_old, nullptr);
    }
    bool ok() const { return m_ok; }

   private:
    struct sigaction m_old {};
    bool m_ok;
};

TEST_P(stream_test, interrupted_receives_are_retried) {
    sigusr1_counter counter;
    ASSERT_TRUE(counter.ok());

    // Interrupts the blocked reader a few times before each piece it waits for.
    const pthread_t reader = ::pthread_self();
    // The pieces are copied into the inner lambda, because this function's parameter is gone by
    // the time the thread uses it.
    auto interrupt_then_send = [this, reader](std::vector<std::string> pieces) {
        return std::thread([this, reader, pieces] {
            for (const std::string& piece : pieces) {
                // Five signals, 10 ms apart, reach the reader while it waits for this piece; the
                // piece follows the last of them.
                for (int i = 0; i < 5; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    ::pthread_kill(reader, SIGUSR1);
                }
                write_all(peer(), piece);
            }
        });
    };

    // Before the header, inside it, and inside the text.
    const std::string msg = wire(make_cmd(1, 1, 0, 3), std::string("ok\0", 3));
    // The cuts fall at bytes 5 and 25. The second piece brings the remaining 19 header bytes and
    // the 'o', so the wait for the third piece falls inside the text.
    std::thread writer = interrupt_then_send({msg.substr(0, 5), msg.substr(5, 20), msg.substr(25)});
    memory_channel ch;
    vodavu::packet pkt;
    int r = channel_recv_message(sock(), &ch, pkt);
    writer.join();
    ASSERT_RESULT(r, 0);
    EXPECT_STREQ(ch.text(), "ok");
    EXPECT_GT(g_signals.load(), 0);  // the reader was interrupted

    writer = interrupt_then_send({"xyz"});
    char buf[8];
    // Returns with the 3 bytes that came and does not wait to fill the 8-byte buffer.
    int n = domain_recvmsg(sock(), buf, sizeof buf);
    writer.join();
    EXPECT_EQ(n, 3);
}

/* Raw send and receive */

TEST_P(stream_test, sendmsg_sends_once_without_descriptors) {
    // The fourth argument is a descriptor to pass along, and -1 means none. 0 is a valid
    // descriptor number, so it is refused just like 3.
    EXPECT_RESULT(domain_sendmsg(peer(), "abc", 3, 3, 0), ERR_UNSUPPORTED);
    EXPECT_RESULT(domain_sendmsg(peer(), "abc", 3, 0, 0), ERR_UNSUPPORTED);
    EXPECT_EQ(drain(sock()), "");

    EXPECT_EQ(domain_sendmsg(peer(), "abcdef", 6, -1, 0), 6);
    EXPECT_EQ(drain(sock()), "abcdef");

    // Cleared first, so the EINVAL below must stem from the call with the negative length.
    errno = 0;
    EXPECT_EQ(domain_sendmsg(peer(), "abc", -1, -1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(drain(sock()), "");
}

TEST_P(stream_test, sendmsg_on_a_full_socket_takes_what_fits) {
    int small = 4096;
    ASSERT_EQ(::setsockopt(peer(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_RESULT(tcp_set_async(peer(), true), 0);
    // 8 << 20 is 8388608 bytes, far more than the reduced send buffer and the receiving side take
    // while nobody reads. The call must return a partial count instead of looping until everything
    // is sent.
    const std::string big(8 << 20, 'b');
    int n = domain_sendmsg(peer(), big.data(), static_cast<int>(big.size()), -1, 0);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(big.size()));
}

TEST_P(stream_test, recvmsg_results) {
    write_all(peer(), "0123456789");
    char buf[16] = {};
    EXPECT_EQ(domain_recvmsg(sock(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // An empty receive is not a closed peer, and takes nothing.
    EXPECT_EQ(domain_recvmsg(sock(), buf, 0), 0);
    // A negative length is an error that takes nothing: the next call still finds the remaining 6
    // of the 10 bytes.
    EXPECT_RESULT(domain_recvmsg(sock(), buf, -1), ERR_RECV);
    EXPECT_EQ(domain_recvmsg(sock(), buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");

    ASSERT_RESULT(tcp_set_async(sock(), true), 0);
    // On a non-blocking socket 0 means that nothing is waiting. A closed peer has its own result,
    // ERR_CLOSED, so callers can tell the two apart.
    EXPECT_EQ(domain_recvmsg(sock(), buf, sizeof buf), 0);
    close_peer();
    EXPECT_RESULT(domain_recvmsg(sock(), buf, sizeof buf), ERR_CLOSED);
}

TEST_P(stream_test, peer_closed_before_anything) {
    close_peer();
    recording_channel ch;
    vodavu::packet pkt;
    // The same close is reported differently by the two readers: the message reader sees a header
    // that did not arrive, the raw one a closed peer.
    EXPECT_RESULT(channel_recv_message(sock(), &ch, pkt), ERR_BAD_HEADER);
    char buf[4];
    EXPECT_RESULT(domain_recvmsg(sock(), buf, sizeof buf), ERR_CLOSED);
}

// Blocks SIGPIPE in this thread for the test, so a send that raised it would leave it
// pending (and the test can say so) instead of ending the process.
class sigpipe_watch {
   public:
    sigpipe_watch() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
    }
    // A blocked signal stays pending once raised, so asking for the pending set shows it without a
    // handler.
    bool raised() {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }
    // A pending SIGPIPE has to be taken off before the old mask returns; unblocking it first would
    // deliver it and end the process. The zero timeout keeps the wait from blocking.
    ~sigpipe_watch() {
        timespec zero{0, 0};
        while (raised()) ::sigtimedwait(&m_set, nullptr, &zero);
        ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }

   private:
    sigset_t m_set;
    sigset_t m_old;
};

TEST_P(stream_test, sending_to_a_closed_peer_fails_without_sigpipe) {
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    // If SIGPIPE were ignored, a raised one would be discarded rather than left pending, and the
    // check at the end would prove nothing.
    ASSERT_EQ(current.sa_handler, SIG_DFL);
    m_stream.sock.reset();

    sigpipe_watch watch;
    // TCP learns of the close from the peer's reset after a first send; a local stream
    // knows at once.
    int r = 0;
    int err = 0;
    // Goes on through successful sends and through ECONNRESET until another error appears, which
    // is expected to be EPIPE. The limit of 100 ends the loop if no such error comes.
    for (int i = 0; i < 100; ++i) {
        errno = 0;
        r = domain_sendmsg(peer(), "x", 1, -1, 0);
        // Saved at once, since later library calls may change errno before the checks read it.
        err = errno;
        if (r < 0 && err != ECONNRESET) break;
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, EPIPE) << std::strerror(err);
    EXPECT_FALSE(watch.raised());
}

/* Creating endpoints */

TEST(socket_endpoints, created_sockets_are_close_on_exec) {
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.file("srv");
    unique_fd local_server(domain_create_server(path.c_str()));
    ASSERT_GE(local_server.get(), 0);
    unique_fd local_client(domain_connect_server(path.c_str()));
    ASSERT_GE(local_client.get(), 0);
    sockaddr_in a = loopback(0);
    unique_fd tcp_server(tcp_create_server(reinterpret_cast<sockaddr*>(&a)));
    ASSERT_GE(tcp_server.get(), 0);
    unique_fd tcp_client(tcp_connect_server("127.0.0.1", local_port(tcp_server.get())));
    ASSERT_GE(tcp_client.get(), 0);

    struct row {
        const char* name;
        int fd;
        bool server;
    };
    const row rows[] = {
        {"domain_create_server", local_server.get(), true},
        {"domain_connect_server", local_client.get(), false},
        {"tcp_create_server", tcp_server.get(), true},
        {"tcp_connect_server", tcp_client.get(), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(cloexec(r.fd));
        // Servers are returned non-blocking, connections blocking.
        EXPECT_EQ(nonblocking(r.fd), r.server);
        int listening = 0;
        socklen_t len = sizeof listening;
        // SO_ACCEPTCONN tells whether the socket listens, so the servers are shown to be ready for
        // clients without a further call.
        ASSERT_EQ(::getsockopt(r.fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
        EXPECT_EQ(listening != 0, r.server);
    }
    // With SO_REUSEADDR a server can bind its port again while old connections on it are still in
    // TIME_WAIT.
    int reuse = 0;
    socklen_t len = sizeof reuse;
    ASSERT_EQ(::getsockopt(tcp_server.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
    EXPECT_NE(reuse, 0);
    EXPECT_TRUE(is_socket_file(path));
}

TEST(socket_endpoints, tcp_server_failures) {
    sockaddr_in a = loopback(0);
    // Stays open for the whole test to keep its port occupied. On Linux SO_REUSEADDR does not
    // allow a second bind to a port that has a listening socket.
    unique_fd taken(tcp_create_server(reinterpret_cast<sockaddr*>(&a)));
    ASSERT_GE(taken.get(), 0);
    sockaddr_in same = loopback(local_port(taken.get()));
    sockaddr_un wrong_family{};
    wrong_family.sun_family = AF_UNIX;

    struct row {
        const char* name;
        const sockaddr* addr;
    };
    const row rows[] = {
        {"port in use", reinterpret_cast<sockaddr*>(&same)},
        {"not an IPv4 address", reinterpret_cast<sockaddr*>(&wrong_family)},
        {"no address", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Counted anew in each row, so a leaked descriptor is charged to the row that caused it.
        int before = open_fd_count();
        EXPECT_EQ(tcp_create_server(r.addr), -1);
        EXPECT_EQ(open_fd_count(), before);  // the socket made was closed again
    }
}

TEST(socket_endpoints, tcp_connect_failures) {
    // A port that was just free: open a server on it and close it again.
    unsigned short closed_port = 0;
    {
        sockaddr_in a = loopback(0);
        unique_fd s(tcp_create_server(reinterpret_cast<sockaddr*>(&a)));
        ASSERT_GE(s.get(), 0);
        closed_port = local_port(s.get());
    }
    struct row {
        const char* name;
        const char* ip;
        unsigned short port;
    };
    const row rows[] = {
        // Not looked up: becomes 255.255.255.255, which cannot be connected to.
        {"host name", "localhost", closed_port},
        {"closed port", "127.0.0.1", closed_port},
        {"no address", nullptr, closed_port},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        int before = open_fd_count();
        EXPECT_EQ(tcp_connect_server(r.ip, r.port), -1);
        EXPECT_EQ(open_fd_count(), before);
    }
}

TEST(socket_endpoints, set_async_switches_both_ways) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    unique_fd a(fds[0]), b(fds[1]);
    EXPECT_RESULT(tcp_set_async(a.get(), true), 0);
    EXPECT_TRUE(nonblocking(a.get()));
    EXPECT_RESULT(tcp_set_async(a.get(), false), 0);
    EXPECT_FALSE(nonblocking(a.get()));

    EXPECT_RESULT(tcp_set_async(-1, true), ERR_FAILED);
    // Released before closing, so that b does not close the same number a second time when it goes
    // out of scope.
    int gone = b.release();
    ::close(gone);
    EXPECT_RESULT(tcp_set_async(gone, false), ERR_FAILED);
}

TEST(socket_endpoints, domain_server_replaces_only_a_stale_socket) {
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.file("stale");
    make_stale_socket(path);
    ASSERT_TRUE(is_socket_file(path));
    unique_fd server(domain_create_server(path.c_str()));
    ASSERT_GE(server.get(), 0);
    // Connecting through the path shows that the file there now belongs to the new server: a
    // connection to the stale one would be refused.
    unique_fd client(domain_connect_server(path.c_str()));
    EXPECT_GE(client.get(), 0);
    unique_fd accepted(accept_one(server.get()));
    EXPECT_GE(accepted.get(), 0);
}

TEST(socket_endpoints, domain_server_failures) {
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string data = "somebody's data\n";
    const std::string regular = dir.file("notes.txt");
    {
        std::ofstream f(regular);
        f << data;
    }
    const std::string folder = dir.file("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string link = dir.file("link");
    // The link points to the regular file, so following it would put that file at risk too.
    ASSERT_EQ(::symlink(regular.c_str(), link.c_str()), 0);
    const std::string missing_dir = dir.file("no/such/place");

    struct row {
        const char* name;
        const char* path;
    };
    const row rows[] = {
        {"regular file", regular.c_str()},
        {"folder", folder.c_str()},
        {"symbolic link", link.c_str()},
        {"missing folder", missing_dir.c_str()},
        {"empty path", ""},
        {"no path", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        int before = open_fd_count();
        // The server may remove what stands at the path only if it is a socket. The other entries
        // make it fail, and the checks after the loop confirm that the file, the folder and the
        // link survived.
        EXPECT_EQ(domain_create_server(r.path), -1);
        EXPECT_EQ(open_fd_count(), before);
    }
    // Nothing that was there is gone or changed.
    std::ifstream f(regular);
    std::string kept((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, data);
    struct stat st;
    EXPECT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(socket_endpoints, domain_path_is_cut_to_105_characters) {
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string long_path = dir.path() + "/";
    // Fills the name up to 200 characters whatever the length of the folder's name, so the cut at
    // 105 falls among the p's and stays inside the folder.
    long_path += std::string(200 - long_path.size(), 'p');
    ASSERT_EQ(long_path.size(), 200u);
    const std::string cut = long_path.substr(0, 105);
    // Removing a stale file under the uncut name would miss this one, and the bind would fail, so
    // the cut has to come before the clean-up.
    make_stale_socket(cut);  // the file of the cut name goes first

    unique_fd server(domain_create_server(long_path.c_str()));
    ASSERT_GE(server.get(), 0);
    sockaddr_un bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(std::string(bound.sun_path), cut);
    EXPECT_TRUE(is_socket_file(cut));

    // Clients reach it under the long name (cut the same way) and under the cut one.
    for (const std::string& p : {long_path, cut}) {
        SCOPED_TRACE(p.size());
        unique_fd client(domain_connect_server(p.c_str()));
        EXPECT_GE(client.get(), 0);
        unique_fd accepted(accept_one(server.get()));
        EXPECT_GE(accepted.get(), 0);
    }
}

TEST(socket_endpoints, domain_connect_failures) {
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string nobody = dir.file("nobody");
    const std::string regular = dir.file("plain");
    // The temporary stream is closed at the end of the statement, which leaves a finished file
    // behind.
    std::ofstream(regular) << "x";
    const std::string stale = dir.file("stale");
    make_stale_socket(stale);

    struct row {
        const char* name;
        const char* path;
    };
    const row rows[] = {
        {"no file", nobody.c_str()},
        {"regular file", regular.c_str()},
        {"socket without a server", stale.c_str()},
        {"empty path", ""},
        {"no path", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        int before = open_fd_count();
        EXPECT_EQ(domain_connect_server(r.path), -1);
        EXPECT_EQ(open_fd_count(), before);
    }
    EXPECT_TRUE(is_socket_file(stale));  // a client removes nothing
}

// With no descriptor left to hand out, every creating function gives -1.
TEST(socket_endpoints, creation_fails_without_descriptors) {
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file("srv");
    // The servers the connecting rows need are made while descriptors are still available.
    unique_fd server(domain_create_server(path.c_str()));
    ASSERT_GE(server.get(), 0);
    sockaddr_in a = loopback(0);
    unique_fd tcp_server(tcp_create_server(reinterpret_cast<sockaddr*>(&a)));
    ASSERT_GE(tcp_server.get(), 0);
    const unsigned short port = local_port(tcp_server.get());
    sockaddr_in any = loopback(0);

    struct row {
        const char* name;
        // Holds the call back until the limit is in force; a plain value would be computed while
        // the table is being built.
        std::function<int()> make;
    };
    const row rows[] = {
        {"tcp_create_server", [&] { return tcp_create_server(reinterpret_cast<sockaddr*>(&any)); }},
        {"tcp_connect_server", [&] { return tcp_connect_server("127.0.0.1", port); }},
        {"domain_create_server", [&] { return domain_create_server(dir.file("other").c_str()); }},
        {"domain_connect_server", [&] { return domain_connect_server(path.c_str()); }},
    };

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // dup returns the lowest free number, which is noted and freed again.
    int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = old;
    // Descriptors have to be below the limit, and those below this number are in use. With 0 to 6
    // open, dup gives 7, and a limit of 7 leaves nothing to hand out. Only the soft limit is
    // lowered, so it can be raised again afterwards.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Results are collected first and judged after the old limit is back, so reporting a failure
    // does not have to work without free descriptors.
    std::vector<int> results;
    std::vector<int> errors;
    for (const row& r : rows) {
        errno = 0;
        results.push_back(r.make());
        errors.push_back(errno);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(results[i], -1);
        EXPECT_EQ(errors[i], EMFILE);
        // Reached with a valid descriptor only if the check above failed; closing it keeps the
        // following tests from inheriting it.
        if (results[i] >= 0) ::close(results[i]);
    }
}

TEST(socket_endpoints, bad_descriptors) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    unique_fd pipe_r(fds[0]), pipe_w(fds[1]);
    sockaddr_in a = loopback(0);
    unique_fd listening(tcp_create_server(reinterpret_cast<sockaddr*>(&a)));
    ASSERT_GE(listening.get(), 0);

    // Three ways to fail: no such descriptor, a descriptor that is not a socket, and a socket that
    // has no peer.
    struct row {
        const char* name;
        int fd;
    };
    const row rows[] = {
        {"no descriptor", -1},
        {"not a socket", pipe_r.get()},
        {"listening socket", listening.get()},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        recording_channel ch;
        vodavu::packet pkt;
        EXPECT_EQ(channel_recv_message(r.fd, &ch, pkt), -1);
        // No header arrived, so no buffer may have been requested.
        EXPECT_TRUE(ch.buf_requests.empty());
        char buf[4];
        EXPECT_RESULT(domain_recvmsg(r.fd, buf, sizeof buf), ERR_RECV);
        EXPECT_EQ(domain_sendmsg(r.fd, "x", 1, -1, 0), -1);
    }
}

}  // namespace

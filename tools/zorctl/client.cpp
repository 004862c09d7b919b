/*
 * Opens a non-blocking stream socket to a Unix or IPv4 address and exchanges framed messages over
 * it, one command at a time. connect comes first and leaves the descriptor in m_fd; call then
 * sends a header with its text and reads frames until one answers. Because the socket never
 * blocks, send_all and recv_exact try the system call first and go to wait_fd when it would block,
 * which measures the remaining time against a deadline. The connection and the serial counter live
 * in the object, so successive calls share one stream and must each consume whole frames.
 */
#include "client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "answer_parse.h"

namespace zorctl {

namespace {

// Frames that are not the awaited answer (stale replies, commands from the peer) that a
// wait passes over before it calls the peer broken.
constexpr int max_skipped_frames = 64;

// Milliseconds on the monotonic clock, so that setting the system time moves no deadline: 5 s and
// 250000000 ns give 5250.
int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for events on fd until the deadline. 1 when ready, 0 on timeout, -1 on failure
// (errno set).
int wait_fd(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0) return 0;
        pollfd p{fd, events, 0};
        // The cap keeps the cast to int in range. A slice that runs out returns 0 and the loop
        // computes the rest anew: 150000 ms left are polled as 60000, 60000 and about 30000.
        int r = poll(&p, 1, left > 60000 ? 60000 : static_cast<int>(left));
        // Also taken when poll reports an error or hang-up; the caller's next socket call finds
        // out which.
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return -1;
    }
}

// Two lowercase digits a byte, blanks between: the bytes 0a ff give "0a ff". buf holds exactly a
// blank, two digits and the NUL.
std::string hex_bytes(const unsigned char* b, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
        s += buf;
    }
    return s;
}

}  // namespace

client::client(zor::address addr, int timeout_ms)
    : m_addr(std::move(addr)), m_timeout_ms(timeout_ms) {}

client::~client() {
    if (m_fd >= 0) close(m_fd);
}

bool client::connect(std::string& err) {
    const std::string where = "cannot connect to " + m_addr.text() + ": ";
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family;
    if (m_addr.kind == zor::address::unix_socket) {
        auto* un = reinterpret_cast<sockaddr_un*>(&ss);
        // A path as long as sun_path is refused too, since its NUL needs a byte: on Linux, with
        // 108 bytes, 107 is the longest.
        if (m_addr.path.size() >= sizeof un->sun_path) {
            err = where + "socket path too long";
            return false;
        }
        un->sun_family = AF_UNIX;
        std::memcpy(un->sun_path, m_addr.path.c_str(), m_addr.path.size() + 1);
        len = sizeof(sockaddr_un);
        family = AF_UNIX;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(m_addr.port);
        // inet_pton returns 1 only for a dotted IPv4 address; host names are not resolved here.
        if (inet_pton(AF_INET, m_addr.ip.c_str(), &in->sin_addr) != 1) {
            err = where + "not an IPv4 address";
            return false;
        }
        len = sizeof(sockaddr_in);
        family = AF_INET;
    }
    m_fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        err = where + std::strerror(errno);
        return false;
    }
    const int64_t deadline = now_ms() + m_timeout_ms;
    int e = 0;
    for (;;) {
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) break;
        e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN) {
            // A local listener whose queue is full: try again until the deadline.
            if (now_ms() >= deadline) break;
            poll(nullptr, 0, 10);
            continue;
        }
        if (e == EINPROGRESS) {
            // A connection under way makes the socket writable when it ends, well or badly.
            // SO_ERROR then holds the outcome, and 0 in e means connected.
            int r = wait_fd(m_fd, POLLOUT, deadline);
            if (r < 0) {
                e = errno;
            } else if (r == 0) {
                e = ETIMEDOUT;
            } else {
                socklen_t el = sizeof e;
                if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &e, &el) != 0) e = errno;
            }
        }
        break;
    }
    if (e == 0) return true;
    if (e == EAGAIN || e == ETIMEDOUT) {
        err = where + "no connection within " + std::to_string(m_timeout_ms) + " ms";
    } else {
        err = where + std::strerror(e);
        if (e == ENOENT || e == ECONNREFUSED) err += " (is zorhost running?)";
    }
    // Back to -1, so that call answers "not connected" and the destructor does not close the
    // descriptor a second time.
    close(m_fd);
    m_fd = -1;
    return false;
}

bool client::send_all(const char* data, size_t len, std::string& err) {
    const int64_t deadline = now_ms() + m_timeout_ms;
    while (len > 0) {
        // May take only part of the data, so the loop advances by n. MSG_NOSIGNAL turns a closed
        // peer into an EPIPE error instead of a SIGPIPE that would end the process.
        ssize_t n = send(m_fd, data, len, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int r = wait_fd(m_fd, POLLOUT, deadline);
            if (r > 0) continue;
            err = r == 0
                      ? m_addr.text() + " took no data for " + std::to_string(m_timeout_ms) + " ms"
                      : "sending to " + m_addr.text() + " failed: " + std::strerror(errno);
            return false;
        }
        err = "sending to " + m_addr.text() + " failed: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool client::recv_exact(char* data, size_t len, int64_t deadline, const char* what,
                        std::string& err) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(m_fd, data + got, len - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        // End of stream; got tells whether it came between frames or inside one.
        if (n == 0) {
            err = m_addr.text() + " closed the connection " +
                  (got ? std::string("in the middle of ") + what : std::string("before ") + what);
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int r = wait_fd(m_fd, POLLIN, deadline);
            if (r > 0) continue;
            if (r == 0) {
                err = "no reply from " + m_addr.text() + " within " + std::to_string(m_timeout_ms) +
                      " ms";
                return false;
            }
        }
        err = "receiving from " + m_addr.text() + " failed: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool client::call(uint16_t ifid, uint16_t method, std::string_view text, reply& out,
                  std::string& err) {
    if (m_fd < 0) {
        err = "not connected";
        return false;
    }
    if (text.size() > max_text) {
        err = "the text is longer than " + std::to_string(max_text) + " bytes";
        return false;
    }
    // The counter wraps from 4294967295 to 0, which is skipped because a serial must be nonzero.
    if (++m_serial == 0) m_serial = 1;
    zor::msg_hdr h{};
    h.magic = MSG_MAGIC;
    h.serial = m_serial;
    h.ifid = ifid;
    h.method = method;
    // Counts the NUL: "hello" gives 6, and max_text gives 65535, the most the field holds. An
    // empty text sends neither bytes nor NUL.
    h.size = text.empty() ? 0 : static_cast<uint16_t>(text.size() + 1);
    h.flag = zor::FLAG_COMMAND;
    h.aux = 1;
    std::string frame(reinterpret_cast<const char*>(&h), sizeof h);
    if (!text.empty()) {
        frame.append(text);
        frame.push_back('\0');
    }
    if (!send_all(frame.data(), frame.size(), err)) return false;

    // One deadline for the whole wait, so frames passed over do not extend it.
    const int64_t deadline = now_ms() + m_timeout_ms;
    std::vector<char> body;
    for (int skipped = 0;; ++skipped) {
        zor::msg_hdr r{};
        if (!recv_exact(reinterpret_cast<char*>(&r), sizeof r, deadline, "the reply", err))
            return false;
        const std::string proto = "protocol error from " + m_addr.text() + ": ";
        frame_check c = check_reply_header(r, m_serial);
        if (c == frame_check::bad_magic) {
            err = proto + "the reply does not start with the message magic (got " +
                  hex_bytes(reinterpret_cast<const unsigned char*>(&r), 4) +
                  ", expected ba b4 d8 b0)";
            return false;
        }
        if (c == frame_check::bad_flag) {
            char buf[80];
            std::snprintf(buf, sizeof buf,
                          "a message that is neither reply nor command (flag 0x%02x)", r.flag);
            err = proto + buf;
            return false;
        }
        // The body is read before the serial decides anything: a passed-over frame must leave the
        // stream at the next header, or its text would be taken for one.
        body.resize(r.size);
        if (r.size && !recv_exact(body.data(), r.size, deadline, "the reply's text", err))
            return false;
        std::string text_err;
        std::string got;
        if (!body_text(body.data(), body.size(), got, text_err)) {
            err = proto + text_err;
            return false;
        }
        // out is written only here, so a failed call leaves it as it was.
        if (c == frame_check::ok) {
            out.hdr = r;
            out.text = std::move(got);
            return true;
        }
        // skipped counts from 0, so 64 such frames are passed over and the 65th fails the call.
        if (skipped >= max_skipped_frames) {
            err = proto + "more than " + std::to_string(max_skipped_frames) +
                  " messages that do not answer the command (serial " + std::to_string(m_serial) +
                  ")";
            return false;
        }
    }
}

}  // namespace zorctl

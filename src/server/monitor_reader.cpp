// The monitor's side of the record stream: subscribe through the server's own interface,
// then take records off the socket one by one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <zor/frame.h>
#include <zor/monitor.h>
#include <zor/param_text.h>

#include <cerrno>
#include <cstring>

#include "net/dial.h"

namespace zor {

namespace {

int64_t now_ms() {
    // The monotonic clock keeps deadlines right when the system time is set.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int fail(std::string* err, const std::string& why, int code) {
    // err may be null when the caller wants the code alone.
    if (err) *err = why;
    return code;
}

}  // namespace

monitor_reader::~monitor_reader() { close(); }

// Can be called at any time and more than once. It also drops buffered bytes and listeners, so
// that a new subscription does not start with remains of the old stream.
void monitor_reader::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_in.clear();
    m_begin = 0;
    m_listeners.clear();
}

// Waits for the socket and appends one read to m_in. Returns true when bytes came, leaving result
// untouched. Otherwise false, with result 0 when nothing has come yet and a negative code when the
// connection is closed or broken.
bool monitor_reader::fill(int timeout_ms, int& result, std::string* err) {
    pollfd p{m_fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    // A poll error other than EINTR goes on to recv, which then decides the result.
    if (r == 0) {
        result = 0;
        return false;
    }
    // Taken bytes are dropped cheaply when nothing follows them, and otherwise only once more than
    // 1 MiB has piled up, so that the rest is not moved at every read. Size minus m_begin stays
    // the same, which next relies on to see whether bytes arrived. Pointers into m_in do not
    // survive this.
    if (m_begin > 0 && m_begin == m_in.size()) {
        m_in.clear();
        m_begin = 0;
    } else if (m_begin > (1u << 20)) {
        m_in.erase(0, m_begin);
        m_begin = 0;
    }
    char buf[64 * 1024];
    ssize_t n;
    do {
        n = ::recv(m_fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        m_in.append(buf, static_cast<size_t>(n));
        return true;
    }
    if (n == 0) {
        result = fail(err, "the host closed the monitor's connection", ERR_CLOSED);
        return false;
    }
    // Readiness from poll is no promise of data; this counts as nothing yet, like a timeout.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        result = 0;
        return false;
    }
    result = fail(err, std::string("receive failed: ") + std::strerror(errno), ERR_RECV);
    return false;
}

namespace {

// A version 1 header in the terms of version 2: its bytes 46 and 47 were a reserved 0, its
// IPv4 address moves to the 16 bytes too.
void upgrade_v1(monitor_record_hdr& rh) {
    // A peer_ip of 0 stands for a local peer, which has neither an address nor a family.
    rh.transport = rh.peer_ip ? monitor_tcp : monitor_local;
    rh.family = rh.peer_ip ? 4 : 0;
    std::memset(rh.peer_addr, 0, sizeof rh.peer_addr);
    // Copied byte for byte, so the address keeps the byte order it came in.
    if (rh.peer_ip) std::memcpy(rh.peer_addr, &rh.peer_ip, 4);
}

}  // namespace

std::string monitor_peer_text(const monitor_record_hdr& h) {
    char ip[INET6_ADDRSTRLEN] = "";
    const char* transport = h.transport == monitor_tls ? "tls:" : "tcp:";
    const std::string port = ":" + std::to_string(h.peer_port);
    if (h.family == 4 && inet_ntop(AF_INET, h.peer_addr, ip, sizeof ip))
        return transport + std::string(ip) + port;
    if (h.family == 6 && inet_ntop(AF_INET6, h.peer_addr, ip, sizeof ip))
        return transport + ("[" + std::string(ip) + "]") + port;
    return std::string();
}

// Connects, sends the command with the filter's text, and waits for the reply; records that came
// along with it stay in m_in for next. Returns 0, or a negative code with the reader closed,
// whichever step failed. An earlier subscription is ended first, even when the arguments are then
// refused.
int monitor_reader::subscribe(const address& a, const monitor_filter& filter, int timeout_ms,
                              std::string* err) {
    close();
    if (a.secure())
        return fail(err, "monitoring needs a local socket (unix:PATH), not TLS", ERR_UNSUPPORTED);
    if (a.kind != address::unix_socket && a.kind != address::tcp)
        return fail(err, "monitoring needs a local socket (unix:PATH), not " + a.text(),
                    ERR_UNSUPPORTED);
    if (timeout_ms < 1) return fail(err, "the time limit must be at least 1 ms", ERR_BAD_PARAM);
    // One deadline covers connecting, sending and the reply; each wait below gets only what is
    // left of it.
    const int64_t deadline = now_ms() + timeout_ms;
    if (a.kind == address::tcp) {
        // A host name or an IPv6 address as the client takes them: the host refuses a
        // monitor over TCP with its own words, which the reader passes on.
        std::vector<endpoint> targets;
        std::string why;
        int e = 0;
        int r = resolve_host(a.ip, a.port, net_now_ms() + timeout_ms, resolver_settings{}, targets,
                             why);
        // On success r turns from the resolver's result into the connected socket. The time left
        // is added to net_now_ms, the clock that the resolver's limit was also given in.
        if (r >= 0) r = dial(targets, net_now_ms() + (deadline - now_ms()), why, e);
        if (r == ERR_TIMEOUT)
            return fail(
                err,
                "no connection to " + a.text() + " within " + std::to_string(timeout_ms) + " ms",
                ERR_TIMEOUT);
        if (r < 0) return fail(err, "cannot connect to " + a.text() + ": " + why, ERR_FAILED);
        m_fd = r;
    } else {
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        // The path needs room for its closing zero, so one that exactly fills sun_path is refused
        // too; the copy below takes size + 1 bytes.
        if (a.path.size() >= sizeof sun.sun_path)
            return fail(err, "socket path too long: " + a.path, ERR_BAD_PARAM);
        std::memcpy(sun.sun_path, a.path.c_str(), a.path.size() + 1);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_fd < 0) return fail(err, std::string("socket: ") + std::strerror(errno), ERR_FAILED);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
            if (errno != EINPROGRESS && errno != EAGAIN) {
                // The text is made before close, which may change errno.
                std::string why = "cannot connect to " + a.text() + ": " + std::strerror(errno);
                close();
                return fail(err, why, ERR_FAILED);
            }
            pollfd p{m_fd, POLLOUT, 0};
            int left = static_cast<int>(deadline - now_ms());
            // A negative time would make poll wait without limit, so an expired deadline must be
            // caught before the call.
            if (left < 1 || ::poll(&p, 1, left) != 1) {
                close();
                return fail(err,
                            "no connection to " + a.text() + " within " +
                                std::to_string(timeout_ms) + " ms",
                            ERR_TIMEOUT);
            }
            int soerr = 0;
            socklen_t sl = sizeof soerr;
            getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
            if (soerr) {
                std::string why = "cannot connect to " + a.text() + ": " + std::strerror(soerr);
                close();
                return fail(err, why, ERR_FAILED);
            }
        }
    }
    std::string cmd;
    // The reply is recognised further down by carrying this 1 in h.reply.
    append_command(cmd, 1, server_ifid, server_monitor, filter.text());
    size_t sent = 0;
    while (sent < cmd.size()) {
        // send may take only part of the command, so sent marks where to go on. MSG_NOSIGNAL turns
        // a peer that has gone into an error instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(m_fd, cmd.data() + sent, cmd.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{m_fd, POLLOUT, 0};
            int left = static_cast<int>(deadline - now_ms());
            if (left >= 1 && ::poll(&p, 1, left) == 1) continue;
        }
        close();
        return fail(err, "cannot send the subscription to " + a.text(), ERR_CLOSED);
    }
    // The reply: a zor message; the records follow it at once, possibly in the same read.
    msg_hdr h{};
    for (;;) {
        if (m_in.size() >= MSG_HDR_SIZE) {
            std::memcpy(&h, m_in.data(), sizeof h);
            // Checked before h.size is used: with another protocol's bytes as the size, the loop
            // would wait for a body that never comes.
            if (h.magic != MSG_MAGIC) {
                close();
                return fail(err, a.text() + " does not speak the zor protocol", ERR_BAD_HEADER);
            }
            // More bytes than the reply needs are fine: they are the first records.
            if (m_in.size() >= size_t(MSG_HDR_SIZE) + h.size) break;
        }
        int left = static_cast<int>(deadline - now_ms()), r = 0;
        if (left < 1) {
            close();
            return fail(
                err, "no answer from " + a.text() + " within " + std::to_string(timeout_ms) + " ms",
                ERR_TIMEOUT);
        }
        if (!fill(left, r, err)) {
            // Nothing came in time; the loop's start works out the time left again and reports the
            // timeout.
            if (r == 0) continue;
            close();
            return r;
        }
    }
    std::string text(m_in.data() + MSG_HDR_SIZE, h.size);
    // The text ends at its first zero byte, or at the body's end when it has none.
    if (!text.empty()) text.resize(strnlen(text.c_str(), text.size()));
    // The first record starts right behind the reply. text is a copy, so it stays usable in the
    // error paths that call close.
    m_begin = MSG_HDR_SIZE + h.size;
    if (!(h.flag & FLAG_REPLY) || h.reply != 1) {
        close();
        return fail(err, a.text() + " answered something else than the subscription",
                    ERR_BAD_HEADER);
    }
    if (h.hret < 0) {
        char reason[512] = "";
        vodavu::static_str rs(reason, sizeof reason);
        param::read_param_str(text.c_str(), "reason", rs);
        // A code without a name gives null, which must not reach std::string.
        const char* name = zor_result_name(h.hret);
        std::string why = std::string(name ? name : "an error");
        if (*reason) why += ": " + std::string(reason);
        close();
        return fail(err, a.text() + " refused to be monitored: " + why, h.hret);
    }
    int version = 0, count = 0, buffer = 0;
    param::read_param_int(text.c_str(), "version", version);
    param::read_param_int(text.c_str(), "listeners", count);
    param::read_param_int(text.c_str(), "buffer", buffer);
    // The limit on count also bounds the loop that reads the listeners.
    if (version < 1 || version > monitor_version || count < 0 || count > 4096) {
        close();
        return fail(
            err, a.text() + " answered a monitor version this reader does not know (" + text + ")",
            ERR_BAD_HEADER);
    }
    m_buffer = static_cast<uint64_t>(buffer);
    for (int i = 0; i < count; ++i) {
        char name[512] = "";
        vodavu::static_str ns(name, sizeof name);
        // The keys are listener0, listener1 and so on, so a listener's place in m_listeners is its
        // number in the reply.
        const std::string key = "listener" + std::to_string(i);
        param::read_param_str(text.c_str(), key.c_str(), ns);
        m_listeners.emplace_back(name);
    }
    return 0;
}

// Tells whether all bytes of the next record are already in m_in, without touching the socket.
bool monitor_reader::has_buffered() const {
    const size_t have = m_in.size() - m_begin;
    if (have < monitor_hdr_size_v1) return false;
    uint16_t hdr_size = 0;
    uint32_t length = 0;
    // Copied out rather than read through a pointer, since a record can start at any offset and
    // need not be aligned.
    std::memcpy(&hdr_size, m_in.data() + m_begin + offsetof(monitor_record_hdr, hdr_size), 2);
    std::memcpy(&length, m_in.data() + m_begin + offsetof(monitor_record_hdr, length), 4);
    // With a header of 64 and a length of 100, 164 bytes must be there. size_t keeps a huge length
    // from wrapping around in 32 bits.
    return have >= size_t(hdr_size) + length;
}

// Returns 1 with a record in out, 0 when the time ran out, or a negative code. Buffered records
// are taken before the socket is read. A negative timeout_ms waits without limit.
int monitor_reader::next(monitor_record& out, int timeout_ms, std::string* err) {
    if (m_fd < 0) return fail(err, "not subscribed", ERR_CLOSED);
    const int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        const size_t have = m_in.size() - m_begin;
        if (have >= monitor_hdr_size_v1) {
            monitor_record_hdr rh{};
            // Only the part common to both versions is read at first; it tells the version and the
            // real header size.
            std::memcpy(&rh, m_in.data() + m_begin, monitor_hdr_size_v1);
            // Checked before waiting for the record's rest, so that a wrong length cannot make
            // m_in grow without limit. m_begin stays put, so further calls fail in the same way
            // until the reader is closed.
            if (rh.magic != monitor_magic || rh.version < 1 || rh.hdr_size < monitor_hdr_size_v1 ||
                rh.length > max_frame + 64)
                return fail(err, "the host sent bytes that are not a monitor record",
                            ERR_BAD_HEADER);
            const size_t whole = size_t(rh.hdr_size) + rh.length;
            if (have >= whole) {
                // The whole record is buffered here, so the longer header can be read. Bytes that
                // a later version adds to the header are passed over, as the payload is found by
                // hdr_size.
                if (rh.version >= 2 && rh.hdr_size >= monitor_hdr_size) {
                    std::memcpy(&rh, m_in.data() + m_begin, monitor_hdr_size);
                } else {
                    upgrade_v1(rh);
                }
                const char* payload = m_in.data() + m_begin + rh.hdr_size;
                // Moves only the index, so payload stays valid for the copies below. A record that
                // is skipped or refused after this point is not seen again.
                m_begin += whole;
                // Clears what the previous record left, such as its dropped count or its text.
                out = monitor_record{};
                out.hdr = rh;
                // A drops or end record too short for its value falls through and is skipped like
                // an unknown kind.
                if (rh.kind == monitor_drops && rh.length >= 8) {
                    std::memcpy(&out.dropped, payload, 8);
                    return 1;
                }
                if (rh.kind == monitor_end && rh.length >= 4) {
                    std::memcpy(&out.end_reason, payload, 4);
                    return 1;
                }
                if (rh.kind != monitor_message) continue;  // a kind of a later version
                if (rh.length < MSG_HDR_SIZE)
                    return fail(err, "a monitor record shorter than a message", ERR_BAD_HEADER);
                std::memcpy(&out.msg, payload, sizeof out.msg);
                // message keeps the header and all bytes; text is the body up to its first zero
                // byte, or all of it.
                out.message.assign(payload, rh.length);
                const size_t tl = rh.length - MSG_HDR_SIZE;
                out.text.assign(payload + MSG_HDR_SIZE, strnlen(payload + MSG_HDR_SIZE, tl));
                return 1;
            }
        }
        int left = -1, r = 0;
        if (deadline >= 0) {
            left = static_cast<int>(deadline - now_ms());
            // Exactly 0 left still polls once without waiting, so a timeout of 0 can take what the
            // socket already holds.
            if (left < 0) return 0;
        }
        if (!fill(left, r, err) && r != 0) return r;
        // Past the deadline the loop goes round again if bytes arrived, since they may complete a
        // record; it gives up only when the amount buffered is still have.
        if (r == 0 && deadline >= 0 && now_ms() >= deadline && m_in.size() - m_begin == have)
            return 0;
    }
}

}  // namespace zor

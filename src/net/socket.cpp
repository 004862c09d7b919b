// Socket endpoints and the reading of one message.
//
// This file and src/platform are the only parts of the library that call the operating
// system. Everything here is a thin, stateless layer over the Berkeley socket calls:
// listening and connecting sockets for TCP over IPv4 and for local-domain stream sockets
// named by a path, the non-blocking switch, one-shot send and receive on a local-domain
// socket, and channel_recv_message, which takes one whole message off a stream socket
// into memory that a channel supplies.
//
// Every socket is created close-on-exec, so that a host starting child processes does not
// leak its connections into them. Sends pass MSG_NOSIGNAL: a peer that went away yields
// -1 with EPIPE, never a SIGPIPE that would end the host.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#include <zor/frame.h>
#include <zor/protocol.h>

#include <cstddef>
#include <cstring>

namespace {

// Length handed to bind and connect for an IPv4 address.
constexpr socklen_t inet_addr_len = sizeof(sockaddr_in);

// A local-domain address is the 16-bit family and a path field of 106 bytes: 108 bytes
// in all, which is the length handed to bind and connect. The path keeps at most 105
// characters and is always terminated.
constexpr socklen_t domain_addr_len = 108;
constexpr size_t domain_path_max = 105;
static_assert(offsetof(sockaddr_un, sun_path) + domain_path_max + 1 == domain_addr_len,
              "local-domain address: family and a 106-byte path field");
static_assert(domain_addr_len <= sizeof(sockaddr_un), "the path field fits sockaddr_un");

constexpr int listen_backlog = 5;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Closes sock without disturbing errno, so a caller that sees -1 still finds the cause
// of the failure that made the function give up.
int close_keep_errno(int sock) {
    int saved = errno;
    ::close(sock);
    errno = saved;
    return -1;
}

// Fills addr from path, cut to its first domain_path_max characters. An empty path is
// refused: with the fixed address length it would name an address outside the file
// system instead of a file.
bool make_domain_addr(sockaddr_un& addr, const char* path) {
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return false;
    }
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t len = ::strnlen(path, domain_path_max);
    std::memcpy(addr.sun_path, path, len);
    addr.sun_path[len] = '\0';
    return true;
}

// One receive, retried when a signal interrupted it before any byte arrived.
ssize_t recv_once(int sock, void* buf, size_t len) {
    ssize_t n;
    do {
        n = ::recv(sock, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

extern "C" {

int tcp_set_async(int sock, bool on) {
    int mode = on ? 1 : 0;
    if (::ioctl(sock, FIONBIO, &mode) < 0) return zor::ERR_FAILED;
    return 0;
}

int tcp_create_server(const struct sockaddr* addr) {
    if (addr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    int reuse = 1;
    // A server restarted on its port must not wait for old connections to time out;
    // when the option cannot be set, the bind below decides.
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(sock, addr, inet_addr_len) < 0) return close_keep_errno(sock);
    if (tcp_set_async(sock, true) != 0) return close_keep_errno(sock);
    if (::listen(sock, listen_backlog) < 0) return close_keep_errno(sock);
    return sock;
}

int tcp_connect_server(const char* ip, unsigned short port) {
    if (ip == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Dotted-decimal only: a text that is not one (a host name) becomes the converter's
    // failure value, 255.255.255.255, and the connect fails.
    addr.sin_addr.s_addr = ::inet_addr(ip);
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), inet_addr_len) < 0)
        return close_keep_errno(sock);
    return sock;
}

int domain_create_server(const char* path) {
    sockaddr_un addr;
    if (!make_domain_addr(addr, path)) return -1;
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    if (tcp_set_async(sock, true) != 0) return close_keep_errno(sock);
    // A socket file left by an earlier run would make the bind fail, so it goes. Any
    // other kind of file is somebody's data: it stays, and the bind reports the clash.
    struct stat st;
    if (::lstat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) (void)::unlink(addr.sun_path);
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), domain_addr_len) != 0)
        return close_keep_errno(sock);
    if (::listen(sock, listen_backlog) < 0) return close_keep_errno(sock);
    return sock;
}

int domain_connect_server(const char* path) {
    sockaddr_un addr;
    if (!make_domain_addr(addr, path)) return -1;
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), domain_addr_len) != 0)
        return close_keep_errno(sock);
    return sock;
}

int domain_sendmsg(int sock, const char* data, int len, int fd, int flags) {
    if (fd != -1) return zor::ERR_UNSUPPORTED;
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n;
    do {
        n = ::send(sock, data, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int domain_recvmsg(int sock, char* buf, int len) {
    if (len < 0) return zor::ERR_RECV;
    // An empty receive would come back as 0 bytes and read as a closed peer.
    if (len == 0) return 0;
    ssize_t n = recv_once(sock, buf, static_cast<size_t>(len));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return zor::ERR_CLOSED;
    return would_block(errno) ? 0 : zor::ERR_RECV;
}

int channel_recv_message(int sock, zor::channel* ch, vodavu::packet& pkt) {
    // Without a channel there is no memory for the message; refuse before reading, so
    // the stream stays at the message's start.
    if (ch == nullptr) return zor::ERR_NO_BUFFER;

    // The header may arrive in pieces on any stream socket: keep receiving until all of
    // it is in. The first receive tells "nothing yet" from a broken socket; once a piece
    // has arrived, any failure leaves the stream inside the message.
    zor::msg_hdr hdr;
    char* raw = reinterpret_cast<char*>(&hdr);
    size_t got = 0;
    while (got < sizeof hdr) {
        ssize_t n = recv_once(sock, raw + got, sizeof hdr - got);
        if (n == 0) return zor::ERR_BAD_HEADER;
        if (n < 0) {
            if (got == 0 && !would_block(errno)) return -1;
            return zor::ERR_WOULD_BLOCK;
        }
        got += static_cast<size_t>(n);
    }
    if (hdr.magic != MSG_MAGIC) return zor::ERR_BAD_HEADER;

    const unsigned size = hdr.size;
    char* buf = ch->get_buf(pkt, size + sizeof hdr + 1);
    if (buf == nullptr) return zor::ERR_NO_BUFFER;
    std::memcpy(buf, &hdr, sizeof hdr);

    char* text = buf + sizeof hdr;
    size_t have = 0;
    while (have < size) {
        ssize_t n = recv_once(sock, text + have, size - have);
        if (n == 0) return zor::ERR_CLOSED;
        if (n < 0) return zor::ERR_WOULD_BLOCK;
        have += static_cast<size_t>(n);
    }
    // The text ends by the framing rule (its last byte is the NUL, whatever the peer put
    // there); a message without text gets the empty text in the one byte behind the header.
    if (size != 0)
        zor::end_text(text, size);
    else
        text[0] = '\0';
    return 0;
}

}  // extern "C"

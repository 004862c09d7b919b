// Listening sockets: local-domain and TCP, opened here or adopted from the program.
#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zor/protocol.h>

#include <cerrno>
#include <cstring>

#include "net/resolve.h"

namespace zor {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// True when a process listens on the socket file at path: taking such a path over would
// cut that process off.
bool someone_listens(const std::string& path) {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
    int r = connect(probe, reinterpret_cast<sockaddr*>(&sun), sizeof sun);
    int e = errno;
    ::close(probe);
    return r == 0 || e == EAGAIN || e == EINPROGRESS;
}

}  // namespace

listener::~listener() { close(); }

int listener::open(const address& a, unsigned socket_mode, bool reuse_port, std::string& err) {
    tls = a.kind == address::tls;
    int r = a.kind == address::unix_socket ? open_local(a, socket_mode, err)
                                           : open_tcp(a, reuse_port, err);
    if (r == 0) reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return r;
}

int listener::open_local(const address& a, unsigned socket_mode, std::string& err) {
    path = a.path;
    text = "unix:" + path;
    local = true;
    // domain_create_server removes a socket file that is in the way; only a stale one may go.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = "cannot listen on " + text + ": the path exists and is not a socket";
            return ERR_FAILED;
        }
        if (someone_listens(path)) {
            err = "cannot listen on " + text + ": another process is listening there";
            return ERR_FAILED;
        }
    }
    // Bind under a tight umask, so that the file is never open to others before chmod.
    mode_t old_mask = umask(0177);
    fd = domain_create_server(path.c_str());
    int e = errno;
    umask(old_mask);
    if (fd < 0) {
        err = "cannot listen on " + text + ": " + errno_text(e);
        return ERR_FAILED;
    }
    if (lstat(path.c_str(), &st) == 0) {
        dev = st.st_dev;
        ino = st.st_ino;
        made_file = true;
    }
    if (chmod(path.c_str(), static_cast<mode_t>(socket_mode)) != 0) {
        err = "cannot set the mode of " + path + ": " + errno_text(errno);
        return ERR_FAILED;  // close() removes the file
    }
    // The library's endpoint listens with a small backlog; many clients at once need more.
    ::listen(fd, SOMAXCONN);
    return 0;
}

int listener::open_tcp(const address& a, bool reuse_port, std::string& err) {
    endpoint at;
    if (!numeric_endpoint(a.ip, a.port, at)) {
        err = "not an IP address: " + a.ip;
        return ERR_FAILED;
    }
    fd = ::socket(at.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    // A restarted server must not wait for old connections to time out. SO_REUSEPORT lets
    // each loop listen on the port itself, so that the kernel spreads the peers over the
    // loops; it admits only sockets of the same user to the port. An IPv6 listener takes
    // IPv6 peers alone, whatever the system's default: "[::]" must not quietly serve IPv4
    // too, where a listener of its own may be meant to.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        (reuse_port && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) ||
        (at.family() == AF_INET6 &&
         setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
        bind(fd, reinterpret_cast<const sockaddr*>(&at.sa), at.len) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        err = "cannot listen on " + a.text() + ": " + errno_text(errno);
        return ERR_FAILED;
    }
    describe_bound();
    return 0;
}

int listener::adopt(int sock, std::string& err) {
    int type = 0, listening = 0;
    socklen_t len = sizeof type;
    sockaddr_storage ss{};
    socklen_t slen = sizeof ss;
    if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
        (len = sizeof listening, getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len)) !=
            0 ||
        !listening || getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &slen) != 0 ||
        (ss.ss_family != AF_UNIX && ss.ss_family != AF_INET && ss.ss_family != AF_INET6)) {
        err = "descriptor " + std::to_string(sock) +
              " is not a listening stream socket (local, IPv4 or IPv6)";
        return ERR_BAD_PARAM;
    }
    fd = sock;
    int fl = fcntl(fd, F_GETFD);
    if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
    // The loops accept until the backlog is empty: a blocking socket would hold a loop in
    // accept once it is.
    int status = fcntl(fd, F_GETFL);
    if (status >= 0) fcntl(fd, F_SETFL, status | O_NONBLOCK);
    if (ss.ss_family == AF_UNIX) {
        local = true;
        const sockaddr_un* sun = reinterpret_cast<const sockaddr_un*>(&ss);
        size_t n =
            slen > offsetof(sockaddr_un, sun_path) ? slen - offsetof(sockaddr_un, sun_path) : 0;
        path.assign(sun->sun_path, strnlen(sun->sun_path, n));
        text = "unix:" + (path.empty() ? std::string("(unnamed)") : path);
    } else {
        describe_bound();
    }
    made_file = false;  // somebody else made the socket file: it is theirs to remove
    reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return 0;
}

void listener::describe_bound() {
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    peer_address at;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        at = peer_address::from(bound);
    local = false;
    static const uint8_t v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    loopback = (at.family == 4 && at.bytes[0] == 127) ||
               (at.family == 6 && std::memcmp(at.bytes, v6_loopback, 16) == 0);
    const std::string where = at.family ? at.text() : std::string("0.0.0.0:0");
    text = std::string(tls ? "tls:" : "tcp:") + where;
}

std::string accepted_peer::limit_key() const {
    if (from && from->local) {
        return uid == static_cast<uid_t>(-1) ? std::string() : "uid " + std::to_string(uid);
    }
    return addr.limit_key();
}

void listener::restore_reserve() {
    if (reserve_fd.load() >= 0) return;
    int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int none = -1;
    if (spare >= 0 && !reserve_fd.compare_exchange_strong(none, spare)) ::close(spare);
}

int listener::accept_one(accepted_peer& out) {
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int s = accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) return 0;
            if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
            int reserve = -1;
            if ((e == EMFILE || e == ENFILE) && (reserve = reserve_fd.exchange(-1)) >= 0) {
                // Out of descriptors: the pending peer would keep the listener readable
                // forever. Free the reserve, take the peer and close it.
                ::close(reserve);
                int turned = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (turned >= 0) ::close(turned);
                restore_reserve();
                return ERR_NO_BUFFER;
            }
            errno = e;
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return ERR_WOULD_BLOCK;
            return ERR_FAILED;
        }
        out = accepted_peer{};
        out.fd = s;
        out.from = this;
        if (local) {
            ucred cred{};
            socklen_t clen = sizeof cred;
            if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0) {
                out.uid = cred.uid;
                out.gid = cred.gid;
                out.pid = cred.pid;
            }
        } else {
            int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            out.addr = peer_address::from(ss);
        }
        return 1;
    }
}

void listener::close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    const int reserve = reserve_fd.exchange(-1);
    if (reserve >= 0) ::close(reserve);
    if (made_file) {
        // Remove the socket file only if it is still the one this listener made: another
        // host may have taken the path over since.
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            ::unlink(path.c_str());
        made_file = false;
    }
}

}  // namespace zor

#include "zorhost/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zor/protocol.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>

#include "zorhost/log.h"
#include "zorhost/signals.h"

namespace zorhost {

namespace {

// Connections accepted per readiness report of a listener: the rest wait for the next
// round, so that a connect storm does not starve the peers already served.
constexpr int accept_batch = 256;

std::string errno_text(int e) { return std::strerror(e); }

const char* signal_name(int signo) {
    switch (signo) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "a stop signal";
    }
}

bool is_loopback(const std::string& ip) { return ip.rfind("127.", 0) == 0; }

}  // namespace

// A connection accepted by loop 0 on its way to the loop that serves it.
struct accepted_peer {
    int fd = -1;
    const listener* from = nullptr;
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = 0;
    sockaddr_in peer{};
};

// One serving loop: an epoll set, the connections it serves and their buffer pool. Only
// its own thread touches them; hand_over and wake may be called from any thread.
class event_loop {
   public:
    event_loop(server& owner, unsigned index) : m_owner(owner), m_index(index) {}
    ~event_loop() { close_all(); }
    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;

    bool open(std::string& err);
    bool watch(int fd, uint32_t events, io_source* src);
    void run(vodavu::thread& self);
    void wake();
    // Queues a connection accepted elsewhere; the loop adopts it when woken. False when
    // no memory can be had (the caller closes the socket).
    bool hand_over(const accepted_peer& a);
    // Serves a connection from now on (on the loop's own thread).
    void adopt(const accepted_peer& a);
    // Closes every connection and queued socket, then the epoll set. Loop not running.
    void close_all();

    // Connections served or queued here; what loop 0 balances on.
    size_t load() const { return m_load.load(std::memory_order_relaxed); }
    void add_load() { m_load.fetch_add(1, std::memory_order_relaxed); }

   private:
    void adopt_queued();
    void accept_all(listener* l);
    void on_connection_event(connection* c, uint32_t ev);
    void handle_read(connection* c);
    void handle_write(connection* c);
    void serve(connection* c);
    void dispatch_frames(connection* c);
    void flush_once(connection* c);
    void update_interest(connection* c);
    void peer_finished(connection* c);
    void close_connection(connection* c);
    void on_exit_request(connection* c);
    void on_stop_signal();
    void reap();

    server& m_owner;
    unsigned m_index;
    int m_epfd = -1;
    int m_wakefd = -1;
    int m_reserve_fd = -1;  // loop 0: kept free, so that a connection can be turned away
    io_source m_wake_src{io_source::wake_kind};
    io_source m_signal_src{io_source::signal_kind};
    buffer_pool m_pool;
    connection* m_head = nullptr;     // open connections
    std::vector<connection*> m_dead;  // closed in this round, deleted after it
    std::atomic<size_t> m_load{0};
    std::mutex m_inbox_lock;  // guards m_inbox only; never held across a system call
    std::vector<accepted_peer> m_inbox;
    std::vector<accepted_peer> m_adopting;  // the inbox taken over, on the loop's thread
    unsigned m_next_pick = 0;               // loop 0: where the search for a loop starts
};

server::server(zor::zorcore& core, server_settings settings)
    : m_core(core), m_settings(std::move(settings)) {
    if (m_settings.loops == 0) m_settings.loops = 1;
}

server::~server() { shutdown(); }

bool event_loop::watch(int fd, uint32_t events, io_source* src) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = src;
    return epoll_ctl(m_epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool event_loop::open(std::string& err) {
    m_epfd = epoll_create1(EPOLL_CLOEXEC);
    if (m_epfd < 0) {
        err = "cannot create an epoll set: " + errno_text(errno);
        return false;
    }
    m_wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakefd < 0 || !watch(m_wakefd, EPOLLIN, &m_wake_src)) {
        err = "cannot create the wake-up eventfd: " + errno_text(errno);
        return false;
    }
    if (m_index == 0) {
        int sfd = m_owner.m_settings.signal_fd;
        if (sfd >= 0 && !watch(sfd, EPOLLIN, &m_signal_src)) {
            err = "cannot watch the signal eventfd: " + errno_text(errno);
            return false;
        }
        m_reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    m_dead.reserve(64);
    return true;
}

bool server::open(const std::vector<zortools::address>& addresses, std::string& err) {
    for (unsigned i = 0; i < m_settings.loops; ++i) {
        auto loop = std::unique_ptr<event_loop>(new (std::nothrow) event_loop(*this, i));
        if (!loop) {
            err = "no memory for a serving loop";
            return false;
        }
        bool ok = loop->open(err);
        m_loops.push_back(std::move(loop));
        if (!ok) return false;
    }
    for (const zortools::address& a : addresses) {
        bool ok = a.kind == zortools::address::unix_socket ? open_local(a, err) : open_tcp(a, err);
        if (!ok) return false;
    }
    return true;
}

bool server::open_local(const zortools::address& a, std::string& err) {
    const std::string& path = a.path;
    // domain_create_server removes a socket file that is in the way. A file that another
    // process still listens on is not stale: taking it over would cut that process off.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = "cannot listen on unix:" + path + ": the path exists and is not a socket";
            return false;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (probe >= 0) {
            sockaddr_un sun{};
            sun.sun_family = AF_UNIX;
            std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
            int r = connect(probe, reinterpret_cast<sockaddr*>(&sun), sizeof sun);
            int e = errno;
            ::close(probe);
            if (r == 0 || e == EAGAIN || e == EINPROGRESS) {
                err = "cannot listen on unix:" + path + ": another process is listening there";
                return false;
            }
        }
    }
    // Bind under a tight umask, so that the file is never open to others before chmod.
    mode_t old_mask = umask(0177);
    int fd = domain_create_server(path.c_str());
    int e = errno;
    umask(old_mask);
    if (fd < 0) {
        err = "cannot listen on unix:" + path + ": " + errno_text(e);
        return false;
    }
    auto l = std::make_unique<listener>();
    l->fd = fd;
    l->local = true;
    l->path = path;
    l->text = "unix:" + path;
    if (lstat(path.c_str(), &st) == 0) {
        l->dev = st.st_dev;
        l->ino = st.st_ino;
        l->made_file = true;
    }
    if (chmod(path.c_str(), static_cast<mode_t>(m_settings.socket_mode)) != 0) {
        err = "cannot set the mode of " + path + ": " + errno_text(errno);
        m_listeners.push_back(std::move(l));  // shutdown() closes it and removes the file
        return false;
    }
    // The library listens with a backlog of 5; many clients connecting at once need more.
    ::listen(fd, SOMAXCONN);
    if (!m_loops[0]->watch(fd, EPOLLIN, l.get())) {
        err = "cannot watch unix:" + path + ": " + errno_text(errno);
        m_listeners.push_back(std::move(l));
        return false;
    }
    m_listeners.push_back(std::move(l));
    return true;
}

bool server::open_tcp(const zortools::address& a, std::string& err) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(a.port);
    if (inet_pton(AF_INET, a.ip.c_str(), &sin.sin_addr) != 1) {
        err = "not an IPv4 address: " + a.ip;
        return false;
    }
    int fd = tcp_create_server(reinterpret_cast<const sockaddr*>(&sin));
    if (fd < 0) {
        err = "cannot listen on " + a.text() + ": " + errno_text(errno);
        return false;
    }
    ::listen(fd, SOMAXCONN);
    auto l = std::make_unique<listener>();
    l->fd = fd;
    l->local = false;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    unsigned port = a.port;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        port = ntohs(bound.sin_port);
    l->text = "tcp:" + a.ip + ":" + std::to_string(port);
    if (!is_loopback(a.ip)) {
        log(log_level::warning, "%s accepts peers from the network; they are not authenticated",
            l->text.c_str());
    }
    if (!m_loops[0]->watch(fd, EPOLLIN, l.get())) {
        err = "cannot watch " + l->text + ": " + errno_text(errno);
        m_listeners.push_back(std::move(l));
        return false;
    }
    m_listeners.push_back(std::move(l));
    return true;
}

std::vector<std::string> server::listening() const {
    std::vector<std::string> out;
    for (const auto& l : m_listeners) out.push_back(l->text);
    return out;
}

void server::wake(unsigned index) {
    if (index < m_loops.size()) m_loops[index]->wake();
}

void server::run(unsigned index, vodavu::thread& self) {
    if (index < m_loops.size()) m_loops[index]->run(self);
}

void server::request_stop() {
    m_stopping.store(true);
    m_core.sys_stop();  // asks every thread of the table to stop and wakes each loop
}

void event_loop::wake() {
    if (m_wakefd < 0) return;
    uint64_t one = 1;
    ssize_t r = ::write(m_wakefd, &one, sizeof one);
    (void)r;
}

bool event_loop::hand_over(const accepted_peer& a) {
    bool was_empty;
    {
        std::lock_guard<std::mutex> g(m_inbox_lock);
        try {
            m_inbox.push_back(a);
        } catch (const std::bad_alloc&) {
            return false;
        }
        was_empty = m_inbox.size() == 1;
    }
    // One wake-up per batch: the loop reads its eventfd before it takes the inbox, so a
    // connection queued behind one that is not yet taken is found with it.
    if (was_empty) wake();
    return true;
}

void event_loop::adopt_queued() {
    {
        std::lock_guard<std::mutex> g(m_inbox_lock);
        if (m_inbox.empty()) return;
        m_adopting.swap(m_inbox);
    }
    for (const accepted_peer& a : m_adopting) adopt(a);
    m_adopting.clear();
}

void event_loop::run(vodavu::thread& self) {
    epoll_event events[128];
    while (!self.stop_requested() && !m_owner.stopping()) {
        int n = epoll_wait(m_epfd, events, 128, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            log(log_level::error, "epoll_wait failed: %s", std::strerror(errno));
            m_owner.m_failed.store(true);
            m_owner.request_stop();
            break;
        }
        for (int i = 0; i < n; ++i) {
            io_source* src = static_cast<io_source*>(events[i].data.ptr);
            switch (src->kind) {
                case io_source::connection_kind: {
                    connection* c = static_cast<connection*>(src);
                    if (!c->closed) on_connection_event(c, events[i].events);
                    break;
                }
                case io_source::listener_kind:
                    accept_all(static_cast<listener*>(src));
                    break;
                case io_source::wake_kind: {
                    uint64_t v;
                    while (::read(m_wakefd, &v, sizeof v) > 0) {
                    }
                    adopt_queued();
                    break;
                }
                case io_source::signal_kind:
                    on_stop_signal();
                    break;
            }
        }
        reap();
    }
    // One last write of what is queued, so that answers already built are not lost.
    for (connection* c = m_head; c; c = c->next) {
        if (!c->out.empty()) flush_once(c);
    }
    reap();
}

void event_loop::on_stop_signal() {
    int signo = take_stop_signal();
    log(log_level::info, "received %s: stopping", signal_name(signo));
    m_owner.request_stop();
}

void event_loop::accept_all(listener* l) {
    const server_settings& settings = m_owner.m_settings;
    for (int i = 0; i < accept_batch; ++i) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd =
            accept4(l->fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) return;
            if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
            if ((e == EMFILE || e == ENFILE) && m_reserve_fd >= 0) {
                // Out of descriptors: the pending connection would keep the listener
                // readable forever. Free the reserve, take the connection and close it.
                ::close(m_reserve_fd);
                int turned = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (turned >= 0) ::close(turned);
                m_reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                log(log_level::warning,
                    "out of file descriptors (%zu connections): turned a "
                    "connection on %s away",
                    m_owner.connection_count(), l->text.c_str());
                return;
            }
            log(log_level::warning, "accept on %s failed: %s", l->text.c_str(), std::strerror(e));
            return;
        }
        accepted_peer a;
        a.fd = fd;
        a.from = l;
        if (l->local) {
            ucred cred{};
            socklen_t clen = sizeof cred;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0) {
                a.uid = cred.uid;
                a.pid = cred.pid;
            }
            if (!settings.allow_uids.empty() &&
                std::find(settings.allow_uids.begin(), settings.allow_uids.end(), a.uid) ==
                    settings.allow_uids.end()) {
                ::close(fd);
                log(log_level::warning,
                    "refused connection from uid %ld pid %ld on %s: uid not admitted by "
                    "--allow-uid",
                    a.uid == static_cast<uid_t>(-1) ? -1L : static_cast<long>(a.uid),
                    static_cast<long>(a.pid), l->text.c_str());
                continue;
            }
        } else {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (ss.ss_family == AF_INET) std::memcpy(&a.peer, &ss, sizeof a.peer);
        }
        // The loop with the fewest connections serves it; the search starts one further
        // each time, so that equal loads take turns.
        const auto& loops = m_owner.m_loops;
        const size_t n = loops.size();
        size_t best = m_next_pick % n;
        for (size_t k = 1; k < n; ++k) {
            size_t j = (m_next_pick + k) % n;
            if (loops[j]->load() < loops[best]->load()) best = j;
        }
        m_next_pick = static_cast<unsigned>((m_next_pick + 1) % n);
        event_loop* target = loops[best].get();
        target->add_load();
        if (target == this) {
            adopt(a);
        } else if (!target->hand_over(a)) {
            target->m_load.fetch_sub(1, std::memory_order_relaxed);
            ::close(fd);
            log(log_level::warning, "no memory for a connection on %s", l->text.c_str());
        }
    }
}

void event_loop::adopt(const accepted_peer& a) {
    const listener* l = a.from;
    uint64_t id = m_owner.m_next_id.fetch_add(1, std::memory_order_relaxed);
    connection* c =
        new (std::nothrow) connection(&m_owner.m_core.get_dispatcher(), &m_pool, a.fd, l, id);
    if (!c) {
        ::close(a.fd);
        m_load.fetch_sub(1, std::memory_order_relaxed);
        log(log_level::warning, "no memory for a connection on %s", l->text.c_str());
        return;
    }
    c->uid = a.uid;
    c->pid = a.pid;
    c->peer = a.peer;
    c->events = EPOLLIN;
    if (!watch(a.fd, EPOLLIN, c)) {
        log(log_level::warning, "cannot watch a connection on %s: %s", l->text.c_str(),
            std::strerror(errno));
        delete c;  // closes the socket
        m_load.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    c->next = m_head;
    if (m_head) m_head->prev = c;
    m_head = c;
    m_owner.m_connections.fetch_add(1, std::memory_order_relaxed);
    if (log_enabled(log_level::debug)) {
        log(log_level::debug, "connection %llu from %s", static_cast<unsigned long long>(c->id),
            c->peer_text().c_str());
    }
}

void event_loop::on_connection_event(connection* c, uint32_t ev) {
    if (ev & EPOLLERR) {
        close_connection(c);
        return;
    }
    if (ev & EPOLLOUT) {
        handle_write(c);
        if (c->closed) return;
    }
    if (ev & (EPOLLIN | EPOLLHUP)) {
        if (c->events & EPOLLIN) {
            handle_read(c);  // a hang-up shows as the end of the stream there
        } else if (ev & EPOLLHUP) {
            close_connection(c);  // not reading (throttled or finishing): nobody to write to
        }
    }
}

void event_loop::handle_read(connection* c) {
    size_t avail = 0;
    char* p = c->in.space(avail);
    if (!p) {
        log(log_level::warning, "connection %llu: no memory for its input; closing",
            static_cast<unsigned long long>(c->id));
        close_connection(c);
        return;
    }
    if (avail == 0) {  // whole messages waiting: serve them before reading more
        serve(c);
        return;
    }
    ssize_t n;
    do {
        n = ::recv(c->fd, p, avail, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        c->in.commit(static_cast<size_t>(n));
        serve(c);
        return;
    }
    if (n == 0) {
        peer_finished(c);
        return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c->in.release_if_empty();
        return;
    }
    if (log_enabled(log_level::debug)) {
        log(log_level::debug, "connection %llu: receive failed: %s",
            static_cast<unsigned long long>(c->id), std::strerror(errno));
    }
    close_connection(c);
}

void event_loop::peer_finished(connection* c) {
    if (c->in.buffered() > 0 && log_enabled(log_level::debug)) {
        log(log_level::debug, "connection %llu: %zu bytes of an incomplete message dropped",
            static_cast<unsigned long long>(c->id), c->in.buffered());
    }
    if (c->out.empty()) {
        close_connection(c);
        return;
    }
    c->closing = true;  // the peer may still read: write what is queued, then close
    update_interest(c);
}

void event_loop::serve(connection* c) {
    for (;;) {
        dispatch_frames(c);
        if (c->closed) return;
        bool stopped_at_mark = c->out.size() >= output_buffer::high_mark;
        flush_once(c);
        if (c->closed) return;
        if (!stopped_at_mark) {
            c->throttled = false;
            break;
        }
        if (c->out.size() >= output_buffer::low_mark) {
            c->throttled = true;  // resumes from handle_write once the peer has read enough
            if (log_enabled(log_level::debug)) {
                log(log_level::debug, "connection %llu: %zu bytes unread by the peer; pausing",
                    static_cast<unsigned long long>(c->id), c->out.size());
            }
            break;
        }
        // The write took most of it: go on with the messages still buffered.
    }
    c->in.release_if_empty();
    update_interest(c);
}

void event_loop::dispatch_frames(connection* c) {
    // With more than one loop, the dispatches of the frames that one read brought are made
    // under the dispatch mutex, taken once for the batch. It is let go before anything
    // that writes (a debug line, the answers before a bad frame, the exit request), so it
    // is never held across this loop's own system calls; only a stub's first call, which
    // loads its plugin inside the dispatch, does file work under it.
    std::unique_lock<std::mutex> lock(m_owner.m_dispatch_lock, std::defer_lock);
    const bool shared = m_owner.m_loops.size() > 1;
    frame f;
    while (!c->closed && !m_owner.stopping() && c->out.size() < output_buffer::high_mark) {
        int r = c->in.next(f);
        if (r == 0) return;
        if (r < 0) {
            if (lock.owns_lock()) lock.unlock();
            log(log_level::warning, "connection %llu (%s): not a message (wrong magic); closing",
                static_cast<unsigned long long>(c->id), c->peer_text().c_str());
            flush_once(c);  // answers to the messages before it
            close_connection(c);
            return;
        }
        if (log_enabled(log_level::debug)) {
            if (lock.owns_lock()) lock.unlock();
            log(log_level::debug,
                "connection %llu: flag 0x%02x if %u method %u serial %u size %u text \"%s\"",
                static_cast<unsigned long long>(c->id), f.hdr.flag, f.hdr.ifid, f.hdr.method,
                f.hdr.serial, f.hdr.size, printable(f.text).c_str());
        }
        if (shared && !lock.owns_lock()) lock.lock();
        int res = c->on_message(f.hdr, f.text);
        if (res == zor::ERR_EXIT) {
            if (lock.owns_lock()) lock.unlock();
            on_exit_request(c);
        }
    }
}

void event_loop::on_exit_request(connection* c) {
    if (m_owner.m_settings.allow_exit) {
        log(log_level::info, "connection %llu (%s) asked the host to exit: stopping",
            static_cast<unsigned long long>(c->id), c->peer_text().c_str());
        m_owner.request_stop();
        return;
    }
    log(log_level::warning,
        "connection %llu (%s) asked the host to exit; ignored (start zorhost with --allow-exit "
        "to allow it)",
        static_cast<unsigned long long>(c->id), c->peer_text().c_str());
}

void event_loop::flush_once(connection* c) {
    if (c->closed) return;
    if (!c->out.empty()) {
        ssize_t n;
        do {
            n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            c->out.consume(static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (log_enabled(log_level::debug)) {
                log(log_level::debug, "connection %llu: send failed: %s",
                    static_cast<unsigned long long>(c->id), std::strerror(errno));
            }
            close_connection(c);
            return;
        }
    }
    c->out.release_if_empty();
}

void event_loop::handle_write(connection* c) {
    flush_once(c);
    if (c->closed) return;
    if (c->closing && c->out.empty()) {
        close_connection(c);
        return;
    }
    if (c->throttled && c->out.size() < output_buffer::low_mark) {
        c->throttled = false;
        if (log_enabled(log_level::debug)) {
            log(log_level::debug, "connection %llu: output drained; resuming",
                static_cast<unsigned long long>(c->id));
        }
        serve(c);
        return;
    }
    update_interest(c);
}

void event_loop::update_interest(connection* c) {
    if (c->closed) return;
    uint32_t want = 0;
    if (!c->throttled && !c->closing) want |= EPOLLIN;
    if (!c->out.empty()) want |= EPOLLOUT;
    if (want == c->events) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.ptr = static_cast<io_source*>(c);
    if (epoll_ctl(m_epfd, EPOLL_CTL_MOD, c->fd, &ev) != 0) {
        log(log_level::warning, "connection %llu: cannot change its epoll interest: %s",
            static_cast<unsigned long long>(c->id), std::strerror(errno));
        close_connection(c);
        return;
    }
    c->events = want;
}

void event_loop::close_connection(connection* c) {
    if (c->closed) return;
    c->closed = true;
    epoll_ctl(m_epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    c->fd = -1;
    c->out.clear();
    if (c->prev) c->prev->next = c->next;
    if (c->next) c->next->prev = c->prev;
    if (m_head == c) m_head = c->next;
    c->prev = c->next = nullptr;
    m_owner.m_connections.fetch_sub(1, std::memory_order_relaxed);
    m_load.fetch_sub(1, std::memory_order_relaxed);
    if (log_enabled(log_level::debug)) {
        log(log_level::debug, "connection %llu closed", static_cast<unsigned long long>(c->id));
    }
    m_dead.push_back(c);
}

void event_loop::reap() {
    for (connection* c : m_dead) delete c;
    m_dead.clear();
}

void event_loop::close_all() {
    while (m_head) close_connection(m_head);
    reap();
    for (const accepted_peer& a : m_inbox) ::close(a.fd);
    m_inbox.clear();
    if (m_wakefd >= 0) {
        ::close(m_wakefd);
        m_wakefd = -1;
    }
    if (m_reserve_fd >= 0) {
        ::close(m_reserve_fd);
        m_reserve_fd = -1;
    }
    if (m_epfd >= 0) {
        ::close(m_epfd);
        m_epfd = -1;
    }
}

void server::shutdown() {
    // Connections first: they refer to the listeners they came from.
    for (auto& loop : m_loops) loop->close_all();
    for (auto& l : m_listeners) {
        if (l->fd >= 0) {
            ::close(l->fd);
            l->fd = -1;
        }
        if (l->made_file) {
            // Remove the socket file only if it is still the one this server made: another
            // host may have taken the path over since.
            struct stat st {};
            if (lstat(l->path.c_str(), &st) == 0 && st.st_dev == l->dev && st.st_ino == l->ino) {
                ::unlink(l->path.c_str());
            }
            l->made_file = false;
        }
    }
    m_listeners.clear();
    m_loops.clear();
}

}  // namespace zorhost

// A served connection: read whole messages, dispatch them, write the answers, and pause
// reading while the peer does not read what it was sent.
#include "server/connection.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <zor/dispatch.h>

#include "server/event_loop.h"
#include "server/server_state.h"

namespace zor {

namespace {

std::string describe_peer(const accepted_peer& p) {
    const std::string where = p.from ? p.from->text : std::string("?");
    if (p.from && p.from->local) {
        return "uid " + std::to_string(p.uid == static_cast<uid_t>(-1) ? -1L : long(p.uid)) +
               " pid " + std::to_string(p.pid) + " on " + where;
    }
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &p.inet.sin_addr, ip, sizeof ip);
    return std::string("tcp:") + ip + ":" + std::to_string(ntohs(p.inet.sin_port)) + " on " +
           where;
}

peer_identity identify(const accepted_peer& p, uint64_t id) {
    peer_identity who;
    who.conn = id;
    who.listener = p.from ? p.from->text : std::string();
    if (p.from && p.from->local) {
        who.transport = peer_identity::local;
        who.uid = p.uid;
        who.gid = p.gid;
        who.pid = p.pid;
    } else {
        who.transport = peer_identity::tcp;
        char ip[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &p.inet.sin_addr, ip, sizeof ip);
        who.address = std::string("tcp:") + ip + ":" + std::to_string(ntohs(p.inet.sin_port));
    }
    return who;
}

}  // namespace

const peer_identity* peer_of(const channel* ch) {
    const connection* c = dynamic_cast<const connection*>(ch);
    return c ? &c->peer : nullptr;
}

connection::connection(event_loop& loop, const accepted_peer& peer, uint64_t id_)
    : channel(&loop.owner().core.get_dispatcher()),
      io_source(connection_kind),
      fd(peer.fd),
      id(id_),
      from(peer.from),
      uid(peer.uid),
      pid(peer.pid),
      peer(identify(peer, id_)),
      m_loop(loop),
      m_in(&loop.pool()),
      m_out(&loop.pool()),
      m_peer_text(describe_peer(peer)) {}

connection::~connection() {
    if (fd >= 0) ::close(fd);
}

server_event connection::event(server_event::kind_t kind) const {
    server_event e{kind};
    e.conn = id;
    e.listener = from ? from->text.c_str() : "";
    e.peer = m_peer_text.c_str();
    e.uid = uid;
    e.pid = pid;
    return e;
}

char* connection::get_buf(vodavu::packet&, unsigned len) const {
    if (closed) return nullptr;
    m_pending = m_out.reserve(len);
    m_pending_len = m_pending ? len : 0;
    return m_pending;
}

int connection::transmit(vodavu::packet&, const char* data, unsigned len) {
    if (closed) return ERR_CLOSED;
    const char* queued = data;
    if (data == m_pending && len <= m_pending_len) {
        m_out.commit(len);
    } else if (m_out.append(data, len)) {
        queued = m_out.data() + m_out.size() - len;
    } else {
        m_pending = nullptr;
        m_pending_len = 0;
        return ERR_NO_BUFFER;
    }
    m_pending = nullptr;
    m_pending_len = 0;
    const server::state& st = m_loop.owner();
    if (st.settings.trace_messages && len >= MSG_HDR_SIZE) {
        msg_hdr h;
        std::memcpy(&h, queued, sizeof h);
        // The text as the peer will read it: up to its NUL, never past the message.
        std::string text;
        if (h.size) text.assign(queued + MSG_HDR_SIZE, strnlen(queued + MSG_HDR_SIZE, len - MSG_HDR_SIZE));
        server_event e = event(server_event::message_out);
        e.hdr = &h;
        e.text = text.c_str();
        st.emit(e);
    }
    return static_cast<int>(len);
}

void connection::on_events(uint32_t ev) {
    if (ev & EPOLLERR) {
        close(ERR_RECV, "socket error");
        return;
    }
    if (ev & EPOLLOUT) {
        handle_write();
        if (closed) return;
    }
    if (ev & (EPOLLIN | EPOLLHUP)) {
        if (events & EPOLLIN) {
            handle_read();  // a hang-up shows as the end of the stream there
        } else if (ev & EPOLLHUP) {
            close(0, "peer hung up");  // not reading (paused or finishing): nobody to write to
        }
    }
}

void connection::handle_read() {
    size_t avail = 0;
    char* p = m_in.space(avail);
    if (!p) {
        close(ERR_NO_BUFFER, "no memory for its input");
        return;
    }
    if (avail == 0) {  // whole messages waiting: serve them before reading more
        serve();
        return;
    }
    ssize_t n;
    do {
        n = ::recv(fd, p, avail, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        m_in.commit(static_cast<size_t>(n));
        serve();
        return;
    }
    if (n == 0) {
        peer_finished();
        return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        m_in.release_if_empty();
        return;
    }
    std::string why = std::string("receive failed: ") + std::strerror(errno);
    close(ERR_RECV, why.c_str());
}

void connection::peer_finished() {
    if (m_out.empty()) {
        close(0, m_in.buffered() ? "peer closed in the middle of a message" : "");
        return;
    }
    m_closing = true;  // the peer may still read: write what is queued, then close
    update_interest();
}

void connection::serve() {
    for (;;) {
        const bool more = dispatch_frames();
        if (closed) return;
        bool stopped_at_mark = m_out.size() >= output_buffer::high_mark;
        flush_once();
        if (closed) return;
        if (more && !stopped_at_mark) {
            // Its turn is over: the rest waits until the loop's other connections had
            // theirs. It reads nothing meanwhile, so an end of stream waits behind it.
            m_deferred = true;
            m_loop.defer(this);
            break;
        }
        if (!stopped_at_mark) {
            m_throttled = false;
            break;
        }
        if (m_out.size() >= output_buffer::low_mark) {
            m_throttled = true;  // resumes from handle_write once the peer has read enough
            server_event e = event(server_event::paused);
            e.detail = "answers unread by the peer";
            m_loop.owner().emit(e);
            break;
        }
        // The write took most of it: go on with the messages still buffered.
    }
    m_in.release_if_empty();
    update_interest();
}

void connection::resume() {
    m_deferred = false;
    if (m_throttled) {
        update_interest();
        return;
    }
    serve();
}

namespace {

long elapsed_ns(const timespec& since) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000000000L + (now.tv_nsec - since.tv_nsec);
}

}  // namespace

int connection::dispatch_locked(const frame& f) {
    // The slot is read under this loop's own mutex: whatever replaces a handler holds every
    // loop's. A method that says it may run beside others runs under that mutex alone;
    // every other dispatch takes all of them, so it runs beside nothing.
    server::state& st = m_loop.owner();
    {
        std::lock_guard<std::mutex> mine(st.loop_locks[m_loop.index()].m);
        const msg_handler* h = st.core.get_dispatcher().get_handler(f.hdr.ifid);
        if (h && h->concurrent(f.hdr.method)) return on_message(f.hdr, f.text);
    }
    struct all_locked {
        explicit all_locked(server::state& s) : st(s) { st.lock_all(); }
        ~all_locked() { st.unlock_all(); }
        server::state& st;
    } alone(st);
    return on_message(f.hdr, f.text);
}

bool connection::dispatch_frames() {
    // With more than one loop, each dispatch runs under the server's dispatch lock (see
    // dispatch_locked), taken around that dispatch alone: never across a system call of the
    // loop, and let go between messages. Only a stub's first call, which loads its plugin
    // inside the dispatch, does file work under it.
    server::state& st = m_loop.owner();
    const bool shared = st.shared_dispatch();
    const bool trace = st.settings.trace_messages;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    frame f;
    for (int done = 0; !closed && !st.stopping() && m_out.size() < output_buffer::high_mark;
         ++done) {
        if (done >= turn_messages || (done > 0 && elapsed_ns(start) >= turn_ns)) return true;
        int r = m_in.next(f);
        if (r == 0) return false;
        if (r < 0) {
            flush_once();  // answers to the messages before it
            close(ERR_BAD_HEADER, "not a message (wrong magic)");
            return false;
        }
        if (trace) {
            server_event e = event(server_event::message_in);
            e.hdr = &f.hdr;
            e.text = f.text;
            st.emit(e);
        }
        const int res = shared ? dispatch_locked(f) : on_message(f.hdr, f.text);
        if (res >= 0) continue;
        if (res == ERR_EXIT) {
            on_exit_request(f.hdr);
        } else if (st.settings.events) {
            server_event e = event(server_event::handler_failed);
            e.hdr = &f.hdr;
            e.code = res;
            st.emit(e);
        }
    }
    return false;
}

void connection::on_exit_request(const msg_hdr& hdr) {
    server::state& st = m_loop.owner();
    if (st.settings.allow_exit) {
        st.emit(event(server_event::exit_requested));
        st.request_stop();
        st.core.sys_stop();
        return;
    }
    // A refused exit still answers, so that the caller does not wait out its time limit.
    send_reply(hdr, ERR_UNSUPPORTED);
    st.emit(event(server_event::exit_refused));
}

void connection::flush_once() {
    if (closed) return;
    if (!m_out.empty()) {
        ssize_t n;
        do {
            n = ::send(fd, m_out.data(), m_out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            m_out.consume(static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            std::string why = std::string("send failed: ") + std::strerror(errno);
            close(ERR_FAILED, why.c_str());
            return;
        }
    }
    m_out.release_if_empty();
}

void connection::handle_write() {
    flush_once();
    if (closed) return;
    if (m_closing && m_out.empty()) {
        close(0, "");
        return;
    }
    if (m_throttled && m_out.size() < output_buffer::low_mark) {
        m_throttled = false;
        m_loop.owner().emit(event(server_event::resumed));
        serve();
        return;
    }
    update_interest();
}

void connection::update_interest() {
    if (closed) return;
    uint32_t want = 0;
    if (!m_throttled && !m_closing && !m_deferred) want |= EPOLLIN;
    if (!m_out.empty()) want |= EPOLLOUT;
    if (want == events) return;
    if (!m_loop.modify(fd, want, this)) {
        std::string why = std::string("cannot change its epoll interest: ") + std::strerror(errno);
        close(ERR_FAILED, why.c_str());
        return;
    }
    events = want;
}

void connection::close(int why, const char* detail) {
    if (closed) return;
    closed = true;
    // Reported before the socket goes, so that whoever sees the stream end finds the
    // event already told.
    server_event e = event(why == ERR_BAD_HEADER ? server_event::bad_frame : server_event::closed);
    e.code = why;
    e.detail = detail;
    server::state& st = m_loop.owner();
    st.emit(e);
    if (why == ERR_BAD_HEADER) {
        // A bad frame is reported and then the connection is closed like any other.
        e.kind = server_event::closed;
        st.emit(e);
    }
    m_loop.unwatch(fd);
    ::close(fd);
    fd = -1;
    m_out.clear();
    m_in.reset();
    m_loop.forget(this);
}

}  // namespace zor

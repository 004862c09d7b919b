// A served connection: read whole messages, dispatch them, write the answers, and pause
// reading while the peer does not read what it was sent.
#include "server/connection.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zor/dispatch.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <typeinfo>

#include "dispatch/exec_target.h"
#include "server/event_loop.h"
#include "server/monitor.h"
#include "server/server_state.h"
#include "shm/shm_stream.h"
#include "stream/socket_stream.h"
#include "tls/tls.h"
#include "tls/tls_stream.h"

namespace zor {

namespace {

int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

namespace {

std::string describe_peer(const accepted_peer& p) {
    const std::string where = p.from ? p.from->text : std::string("?");
    if (p.from && p.from->local) {
        return "uid " + std::to_string(p.uid == static_cast<uid_t>(-1) ? -1L : long(p.uid)) +
               " pid " + std::to_string(p.pid) + " on " + where;
    }
    const std::string ip = p.addr.text();
    return std::string(p.from && p.from->tls ? "tls:" : "tcp:") + (ip.empty() ? "?" : ip) + " on " +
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
        const bool tls = p.from && p.from->tls;
        who.transport = tls ? peer_identity::tls : peer_identity::tcp;
        const std::string ip = p.addr.text();
        who.address = std::string(tls ? "tls:" : "tcp:") + (ip.empty() ? "?" : ip);
        socklen_t len = 0;
        p.addr.to_sockaddr(who.socket_address, len);
    }
    return who;
}

}  // namespace

const peer_identity* peer_of(const channel* ch) {
    const connection* c = dynamic_cast<const connection*>(ch);
    return c ? &c->peer : nullptr;
}

connection::connection(event_loop& loop, const accepted_peer& accepted, uint64_t id_)
    : channel(&loop.owner().core.get_dispatcher()),
      io_source(connection_kind),
      fd(accepted.fd),
      id(id_),
      from(accepted.from),
      uid(accepted.uid),
      pid(accepted.pid),
      peer(identify(accepted, id_)),
      m_loop(loop),
      m_in(&loop.pool()),
      m_out(&loop.pool()),
      m_peer_text(describe_peer(accepted)),
      m_peer_key(accepted.peer_key) {}

connection::~connection() {
    if (m_shm) m_loop.owner().shm_connections.fetch_sub(1, std::memory_order_relaxed);
    if (m_tls && !m_buffers_released) m_loop.tls_buffers_held(-1);
    m_stream.reset();
    if (m_handshaking) m_loop.handshakes(-1);
    if (fd >= 0) ::close(fd);
    m_loop.owner().release(m_peer_key);
}

void connection::start() {
    m_started_ms = m_last_io_ms = coarse_now_ms();
    m_read_ns = now_ns();  // bytes handed over with it count as read now
    if (!from || !from->tls) {
        m_stream.reset(new (std::nothrow) socket_stream(fd));
        if (!m_stream) close(ERR_NO_BUFFER, "no memory for a connection");
        return;
    }
    std::unique_ptr<tls_stream> t = tls_stream::open(m_loop.owner().tls.new_session(), fd);
    if (!t) {
        close(ERR_NO_BUFFER, "no memory for a TLS session");
        return;
    }
    m_tls = t.get();
    m_stream = std::move(t);
    m_loop.tls_buffers_held(1);  // its record buffers, until it is quiet for a while
    m_handshaking = true;
    m_loop.handshakes(1);
}

void connection::continue_handshake() {
    const int r = m_tls->handshake();
    if (r == 1) {
        handshake_done();
        return;
    }
    if (r == 0) return;  // the loop registers what it waits for
    if (!m_tls->certificate_refusal().empty()) {
        // Turned away as the allow-list turns peers away, and told as such: the operator
        // sees who was refused and why without tracing every close.
        server_event e = event(server_event::refused);
        const std::string detail = "client certificate refused: " + m_tls->certificate_refusal();
        e.detail = detail.c_str();
        e.code = ERR_FAILED;
        m_loop.owner().emit(e);
    }
    // A peer that speaks plain frames (or anything else) to a TLS port ends here.
    const std::string why = "TLS handshake failed: " + m_tls->error();
    close(ERR_RECV, why.c_str());
}

void connection::handshake_done() {
    m_handshaking = false;
    m_loop.handshakes(-1);
    m_last_io_ms = m_loop.now_ms();
    server::state& st = m_loop.owner();
    describe_verified_peer(m_tls->session(), peer);
    if (!st.settings.allow_certs.empty() && !certificate_allowed(peer, st.settings.allow_certs)) {
        server_event e = event(server_event::refused);
        e.detail = "certificate not on the allow-list";
        st.emit(e);
        st.monitors->on_tls_handshake(false);
        close(ERR_UNSUPPORTED, "certificate not on the allow-list");
        return;
    }
    st.monitors->on_tls_handshake(true);
    update_interest();
    // Commands sent right behind the handshake may be read already.
    handle_read();
}

void connection::hold_buffers() {
    if (!m_buffers_released) return;
    m_buffers_released = false;  // the session took its buffers again for this record
    m_loop.tls_buffers_held(1);
}

void connection::release_idle_buffers(int64_t now) {
    if (!m_tls || m_handshaking || m_buffers_released || now - m_last_io_ms < 1000) return;
    // Refused (and tried again later) while the session holds bytes not yet handed out.
    if (m_tls->release_buffers()) {
        m_buffers_released = true;
        m_loop.tls_buffers_held(-1);
    }
}

void connection::check_deadlines(int64_t now) {
    const server_settings& s = m_loop.owner().settings;
    if (m_handshaking) {
        if (s.tls.handshake_timeout_ms && now - m_started_ms >= s.tls.handshake_timeout_ms) {
            const std::string why = "TLS handshake not finished within " +
                                    std::to_string(s.tls.handshake_timeout_ms) + " ms";
            close(ERR_TIMEOUT, why.c_str());
        }
        return;
    }
    if (from && from->local && !s.local_timeouts) return;
    // The rings carry whole messages only: a part of one waits in the input buffer only
    // because that filled, never because the peer is slow.
    if (s.message_timeout_ms && m_partial_since && !m_throttled && !m_deferred && !m_shm &&
        now - m_partial_since >= s.message_timeout_ms) {
        const std::string why = "a message that started arriving is not whole after " +
                                std::to_string(s.message_timeout_ms) + " ms";
        close(ERR_TIMEOUT, why.c_str());
        return;
    }
    if (s.idle_timeout_ms && now - m_last_io_ms >= s.idle_timeout_ms) {
        const std::string why =
            "nothing sent or received for " + std::to_string(s.idle_timeout_ms) + " ms";
        close(ERR_TIMEOUT, why.c_str());
    }
}

server_event connection::event(server_event::kind_t what) const {
    server_event e{what};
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
    st.monitors->on_out(m_loop.index(), *this, queued, len);
    if (st.settings.trace_messages && len >= MSG_HDR_SIZE) {
        msg_hdr h;
        std::memcpy(&h, queued, sizeof h);
        // The text as the peer will read it: up to its NUL, never past the message.
        std::string text;
        if (h.size)
            text.assign(queued + MSG_HDR_SIZE, strnlen(queued + MSG_HDR_SIZE, len - MSG_HDR_SIZE));
        server_event e = event(server_event::message_out);
        e.hdr = &h;
        e.text = text.c_str();
        st.emit(e);
    }
    return static_cast<int>(len);
}

void connection::on_events(uint32_t ev) {
    if (monitor) {
        m_loop.owner().monitors->on_monitor_events(*this, ev);
        return;
    }
    if (ev & EPOLLERR) {
        close(ERR_RECV, "socket error");
        return;
    }
    if (m_shm) {
        // The socket of a shared-memory connection carries nothing more: an event on it is
        // its end (read once the ring is served) or bytes it should not carry.
        if (wants_input()) {
            handle_read();  // the ring first; an empty one looks at the socket
        } else {
            char c;
            const ssize_t r = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
            if (r == 0) close(0, "peer hung up");
            if (r > 0) close(ERR_BAD_HEADER, "bytes came on the socket of a shared-memory peer");
        }
        return;
    }
    if (m_handshaking) {
        continue_handshake();
        return;
    }
    if (ev & EPOLLOUT) {
        handle_write();
        if (closed) return;
    }
    if (ev & (EPOLLIN | EPOLLHUP)) {
        if (m_stream->write_waits() == stream::wait_readable) {
            flush_once();  // the write that waited for the peer's bytes
            if (closed) return;
        }
        if (wants_input()) {
            handle_read();  // a hang-up shows as the end of the stream there
        } else if (ev & EPOLLHUP) {
            close(0, "peer hung up");  // not reading (paused or finishing): nobody to write to
        }
    }
}

void connection::handle_read() {
    if (m_shm) m_shm->disarm();  // reading: the peer need not ring
    size_t avail = 0;
    char* p = m_in.space(avail);
    if (!p) {
        close(ERR_NO_BUFFER, "no memory for its input");
        return;
    }
    if (avail == 0) {         // whole messages waiting: serve them before reading more
        m_read_again = true;  // the stream was not asked: it may hold bytes
        serve();
        return;
    }
    ssize_t n = m_stream->read(p, avail);
    m_read_again = n > 0 && static_cast<size_t>(n) == avail;
    if (n > 0 && !m_read_again) {
        // A TLS read gives one record at most: take the others that the session read ahead
        // (what is still in the socket shows in epoll again), up to the room.
        size_t got = static_cast<size_t>(n);
        while (got < avail && m_stream->pending()) {
            ssize_t more = m_stream->read(p + got, avail - got);
            if (more <= 0) {
                // Only for want of bytes does it wait for epoll: an end or a failure the
                // session already knows is read again without it, and reported then.
                m_read_again = !(more < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
                break;
            }
            got += static_cast<size_t>(more);
            if (got == avail) m_read_again = true;
        }
        n = static_cast<ssize_t>(got);
    }
    if (n > 0) {
        m_last_io_ms = m_loop.now_ms();
        m_read_ns = now_ns();
        hold_buffers();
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
        update_interest();
        return;
    }
    std::string why = errno == EPROTO && (m_tls || m_shm)
                          ? (m_tls ? "TLS failed: " : "") + m_stream->error()
                          : std::string("receive failed: ") + std::strerror(errno);
    close(ERR_RECV, why.c_str());
}

void connection::peer_finished() {
    // A shared-memory peer that closed its socket is gone, with its end of the rings.
    if (m_out.empty() || m_shm) {
        close(0, m_in.buffered() ? "peer closed in the middle of a message" : "");
        return;
    }
    m_closing = true;  // the peer may still read: write what is queued, then close
    update_interest();
}

void connection::serve() {
    const size_t buffered_before = m_in.buffered();
    for (;;) {
        bool more = dispatch_frames();
        if (!more && m_read_again && !closed) more = true;  // read on later, without epoll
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
    // The deadline of a message is counted from when its first bytes came: it restarts
    // only when a message finished, so a peer that trickles a frame cannot renew it.
    if (m_in.buffered() == 0) {
        m_partial_since = 0;
    } else if (m_partial_since == 0 || m_in.buffered() < buffered_before) {
        m_partial_since = m_loop.now_ms();
    }
    m_in.release_if_empty();
    update_interest();
}

void connection::resume() {
    m_deferred = false;
    if (m_throttled || m_closing) return;  // the loop registers the interest it needs now
    if (m_read_again) {
        handle_read();  // the stream may hold bytes that epoll cannot tell of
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

// A handler threw: its call ends with ERR_FAILED, and the loop and the connection serve
// on. The caller is answered, so that it does not wait out its deadline; the exception's
// text goes to the peers that the disclosure rule lets see it (it may name paths, data
// of other callers) and to the event sink in detail. Returns ERR_FAILED.
// answers: the channel's answer count before the dispatch (a handler that answered and
// then threw has answered).
// The exception's type as its source names it ("std::out_of_range"): with the message it
// tells which of a handler's failures this was; the mangled name if it cannot be read.
std::string type_name(const std::type_info& type) {
    int status = 0;
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && readable ? readable : type.name();
    std::free(readable);
    return out;
}

int answer_exception(connection& c, const msg_hdr& hdr, unsigned answers, const char* type,
                     const char* what, std::string& detail) {
    detail = what ? std::string("the handler threw ") + type + ": " + what
                  : std::string("the handler threw an exception that is not a std::exception");
    if (!(hdr.flag & FLAG_COMMAND) || (hdr.flag & FLAG_REPLY)) return ERR_FAILED;
    if (c.get_answer_count() != answers) return ERR_FAILED;
    std::string text = "reason=\"";
    const std::string shown =
        peer_sees_detail(c.peer) ? detail : std::string("the method failed on the server");
    constexpr size_t reason_max = 900;  // the text of an answer stays well inside a message
    for (char ch : shown) {
        if (text.size() >= reason_max) break;
        if (ch == '"' || ch == '\\') text += '\\';
        text += (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ? '?' : ch;
    }
    text += "\";";
    c.send_reply_raw(hdr, ERR_FAILED, text.c_str(), text.size());
    return ERR_FAILED;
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

// meta.exec (method 8 of meta, slot 1 of every dispatcher) calls a method by name: that
// method counts the call too. The names are read under this loop's own lock, as
// dispatch_locked reads the slot: whatever replaces a handler holds every loop's.
bool connection::count_by_name(const frame& f, uint16_t& ifid, uint16_t& method) {
    server::state& st = m_loop.owner();
    bool found = false;
    if (st.shared_dispatch()) {
        std::lock_guard<std::mutex> mine(st.loop_locks[m_loop.index()].m);
        found = exec_target(st.core.get_dispatcher(), f.text, ifid, method);
    } else {
        found = exec_target(st.core.get_dispatcher(), f.text, ifid, method);
    }
    if (found) st.monitors->on_by_name(m_loop.index(), ifid, method);
    return found;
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
    const int64_t start_ns = static_cast<int64_t>(start.tv_sec) * 1000000000 + start.tv_nsec;
    long last = 0;  // since start, when the previous message was handled
    frame f;
    for (int done = 0; !closed && !st.stopping() && m_out.size() < output_buffer::high_mark;
         ++done) {
        if (done >= turn_messages || (done > 0 && last >= turn_ns)) return true;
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
        st.monitors->on_in(m_loop.index(), *this, f);
        // A call by name is timed under the method it names: that is the one its caller
        // meant, and meta.exec's own share of the time is small.
        uint16_t timed_ifid = f.hdr.ifid, timed_method = f.hdr.method;
        if (f.hdr.ifid == 1 && f.hdr.method == 8 &&
            (f.hdr.flag & (FLAG_REPLY | FLAG_COMMAND)) == FLAG_COMMAND) {
            uint16_t ifid = 0, method = 0;
            if (count_by_name(f, ifid, method)) {
                timed_ifid = ifid;
                timed_method = method;
            }
        }
        if (f.hdr.ifid == server_ifid && f.hdr.method == server_shm &&
            (f.hdr.flag & (FLAG_REPLY | FLAG_COMMAND)) == FLAG_COMMAND) {
            move_to_shm(f);
            last = elapsed_ns(start);
            continue;
        }
        if (f.hdr.ifid == server_ifid) {  // the server's own interface (zor/monitor.h)
            if (st.monitors->serve(*this, m_loop.index(), f)) return false;
            last = elapsed_ns(start);
            continue;
        }
        // Every transport's messages pass here: the one place where a handler's exception
        // is caught. Unwinding has let go of the dispatch lock.
        std::string thrown;
        const unsigned answers = get_answer_count();
        const size_t queued_before = m_out.size();
        int res;
        try {
            res = shared ? dispatch_locked(f) : on_message(f.hdr, f.text);
        } catch (abi::__forced_unwind&) {
            throw;  // a cancelled thread must unwind
        } catch (const std::exception& ex) {
            res = answer_exception(*this, f.hdr, answers, type_name(typeid(ex)).c_str(), ex.what(),
                                   thrown);
        } catch (...) {
            res = answer_exception(*this, f.hdr, answers, nullptr, nullptr, thrown);
        }
        const long now = elapsed_ns(start);
        st.monitors->on_handled(m_loop.index(), now - last);
        if ((f.hdr.flag & (FLAG_REPLY | FLAG_COMMAND)) == FLAG_COMMAND) {
            const unsigned cell =
                st.monitors->on_call(m_loop.index(), timed_ifid, timed_method,
                                     static_cast<long>(start_ns + last - m_read_ns), now - last);
            // A reply built in the dispatch is timed until write takes its last byte.
            if (m_out.size() > queued_before) {
                if (m_mark_count < sent_marks) {
                    sent_mark& mk = m_marks[(m_mark_head + m_mark_count++) % sent_marks];
                    mk.end = m_written + static_cast<uint32_t>(m_out.size());
                    mk.cell = static_cast<uint16_t>(cell);
                    mk.done_ns = start_ns + now;
                } else {
                    st.monitors->on_sent_untimed(m_loop.index());
                }
            }
        }
        last = now;
        if (res >= 0) continue;
        if (res == ERR_EXIT) {
            on_exit_request(f.hdr);
        } else if (st.settings.events) {
            server_event e = event(server_event::handler_failed);
            e.hdr = &f.hdr;
            e.code = res;
            e.detail = thrown.c_str();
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

std::shared_ptr<later_reply_queue> connection::later_queue() const { return m_loop.later(); }

void connection::answer_later(const msg_hdr& hdr, int hret, const std::string& text) {
    if (closed || monitor) return;
    int r = text.empty() ? send_reply(hdr, hret) : send_reply(hdr, hret, "%s", text.c_str());
    if (r < 0 || m_loop.owner().stopping()) return;  // the loop's last flush writes it
    handle_write();
}

void connection::flush_once() {
    if (closed) return;
    if (!m_out.empty()) {
        // The whole queue in one write: TLS makes as few records of it as it can.
        ssize_t n = m_stream->write(m_out.data(), m_out.size());
        if (n > 0) {
            m_last_io_ms = m_loop.now_ms();
            hold_buffers();
            m_out.consume(static_cast<size_t>(n));
            note_written(static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            std::string why = errno == EPROTO && (m_tls || m_shm)
                                  ? (m_tls ? "TLS failed: " : "") + m_stream->error()
                                  : std::string("send failed: ") + std::strerror(errno);
            close(ERR_FAILED, why.c_str());
            return;
        }
    }
    m_out.release_if_empty();
}

void connection::note_written(size_t n) {
    m_written += static_cast<uint32_t>(n);
    if (!m_mark_count) return;
    int64_t now = 0;
    while (m_mark_count) {
        const sent_mark& mk = m_marks[m_mark_head];
        // Written through its end: the distance from the end to what was written, taken
        // modulo 2^32, is less than half the range (never more than the buffer holds).
        if (static_cast<int32_t>(m_written - mk.end) < 0) break;
        if (!now) now = now_ns();
        m_loop.owner().monitors->on_sent(m_loop.index(), mk.cell,
                                         static_cast<long>(now - mk.done_ns));
        m_mark_head = (m_mark_head + 1) % sent_marks;
        --m_mark_count;
    }
}

void connection::handle_write() {
    flush_once();
    if (closed) return;
    if (m_stream->read_waits() == stream::wait_writable && wants_input()) {
        handle_read();  // the read that waited for the socket to take bytes
        if (closed) return;
    }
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
    if (closed || !m_stream) return;
    uint32_t want = 0;
    if (m_shm) {
        // The rings wake it through the doorbell; the socket only tells its end.
        want = EPOLLIN | EPOLLRDHUP;
    } else if (m_handshaking) {
        want = m_stream->read_waits() == stream::wait_writable ? EPOLLOUT : EPOLLIN;
    } else {
        if (wants_input() || m_stream->write_waits() == stream::wait_readable) want |= EPOLLIN;
        // A read that must send first is retried on EPOLLOUT, but only while it reads:
        // a deferred connection is read again by the loop, a paused one once it drains.
        if (!m_out.empty() || m_stream->write_waits() == stream::wait_writable ||
            (wants_input() && m_stream->read_waits() == stream::wait_writable))
            want |= EPOLLOUT;
    }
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
    if (monitor) st.monitors->detach(*this);
    if (why == ERR_BAD_HEADER) {
        // A bad frame is reported and then the connection is closed like any other.
        e.kind = server_event::closed;
        st.emit(e);
    }
    m_loop.unwatch(fd);
    if (m_shm) {
        m_loop.unwatch(m_shm->bell());
        st.shm_connections.fetch_sub(1, std::memory_order_relaxed);
        m_shm = nullptr;  // unmapped and its descriptors closed with the stream below
    }
    if (m_stream) {
        if (m_tls && !m_buffers_released) m_loop.tls_buffers_held(-1);
        // A close_notify when the socket takes it; never waited for.
        if (m_tls && !m_handshaking && why != ERR_RECV && why != ERR_FAILED) m_stream->close();
        m_stream.reset();
        m_tls = nullptr;
    }
    if (m_handshaking) {
        m_handshaking = false;
        m_loop.handshakes(-1);
        st.monitors->on_tls_handshake(false);
    }
    if (m_keep_socket) {
        // Its end of the stream is told (after the close-notify); the socket is the
        // caller's, to read the peer's last bytes from before it closes it.
        ::shutdown(fd, SHUT_WR);
        m_kept_fd = fd;
    } else {
        ::close(fd);
    }
    fd = -1;
    m_out.clear();
    m_in.reset();
    m_loop.forget(this);
}

/* Shared memory */

void connection::refuse_shm(const msg_hdr& hdr, int code, const char* why) {
    const std::string text = std::string("reason=\"") + why + "\";";
    send_reply_raw(hdr, code, text.c_str(), text.size());
}

void connection::move_to_shm(const frame& f) {
    server::state& st = m_loop.owner();
    const server_settings& s = st.settings;
    if (!s.offer_shm) return refuse_shm(f.hdr, ERR_UNSUPPORTED, "this host does not offer shm");
    if (!from || !from->local)
        return refuse_shm(f.hdr, ERR_UNSUPPORTED, "shm is offered on local sockets only");
    if (m_shm) return refuse_shm(f.hdr, ERR_UNSUPPORTED, "the connection is on shm already");
    // The move must be the only thing under way: messages behind it would be read from
    // the socket by one side and from the ring by the other.
    if (m_in.buffered() != 0)
        return refuse_shm(f.hdr, ERR_UNSUPPORTED, "messages came behind the request for shm");
    flush_once();
    if (closed) return;
    if (!m_out.empty())
        return refuse_shm(f.hdr, ERR_UNSUPPORTED, "answers to the peer wait to be written");
    // Counted before it is made, so that loops moving peers at once stay within the bound.
    if (st.shm_connections.fetch_add(1, std::memory_order_relaxed) >= s.shm_max_connections &&
        s.shm_max_connections != 0) {
        st.shm_connections.fetch_sub(1, std::memory_order_relaxed);
        return refuse_shm(f.hdr, ERR_UNSUPPORTED, "the host's shm connections are all taken");
    }
    std::unique_ptr<shm_region> region;
    std::string err;
    const int r = shm_region::create(s.shm_ring_size, region, err);
    if (r < 0) {
        st.shm_connections.fetch_sub(1, std::memory_order_relaxed);
        const std::string why = "the host cannot make the shared memory: " + err;
        return refuse_shm(f.hdr, r == ERR_BAD_PARAM ? ERR_UNSUPPORTED : ERR_FAILED, why.c_str());
    }
    const std::string text = "ring=" + std::to_string(region->ring_size) + ";";
    std::string reply;
    const msg_hdr h = reply_header(f.hdr, 0, static_cast<uint16_t>(text.size() + 1));
    reply.append(reinterpret_cast<const char*>(&h), sizeof h);
    reply.append(text.c_str(), text.size() + 1);
    const int fds[3] = {region->memfd, region->host_bell, region->peer_bell};
    const ssize_t sent = send_with_fds(fd, reply.data(), reply.size(), fds, 3);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        st.shm_connections.fetch_sub(1, std::memory_order_relaxed);
        return refuse_shm(f.hdr, ERR_UNSUPPORTED, "the socket is full: try again");
    }
    if (sent != static_cast<ssize_t>(reply.size())) {
        // Cut short, the peer cannot tell where the rings begin: it cannot go on.
        st.shm_connections.fetch_sub(1, std::memory_order_relaxed);
        close(ERR_FAILED, "the move to shm could not be sent whole");
        return;
    }
    st.monitors->on_out(m_loop.index(), *this, reply.data(), reply.size());
    m_last_io_ms = m_loop.now_ms();
    const int bell = region->host_bell;
    std::unique_ptr<shm_stream> shm(
        new (std::nothrow) shm_stream(fd, shm_stream::host_side, std::move(region), s.shm_spin_ns));
    if (!shm || !m_loop.watch(bell, EPOLLIN, &m_doorbell)) {
        st.shm_connections.fetch_sub(1, std::memory_order_relaxed);
        close(ERR_FAILED, "cannot serve the shared memory");
        return;
    }
    m_shm = shm.get();
    m_stream = std::move(shm);
    peer.transport = peer_identity::shm;
    m_loop.shm_busy(this);
}

bool connection::resume_shm(int memfd, int host_bell, int peer_bell, std::string& why) {
    server::state& st = m_loop.owner();
    std::unique_ptr<shm_region> region;
    if (shm_region::resume(memfd, host_bell, peer_bell, region, why) < 0) return false;
    const int bell = region->host_bell;
    std::unique_ptr<shm_stream> shm =
        shm_stream::resume_host(fd, std::move(region), st.settings.shm_spin_ns);
    if (!shm || !m_loop.watch(bell, EPOLLIN, &m_doorbell)) {
        why = "cannot serve the shared memory";
        return false;
    }
    // Counted, never refused: the peer had its rings before this host came, and
    // turning it away now would lose it.
    st.shm_connections.fetch_add(1, std::memory_order_relaxed);
    m_shm = shm.get();
    m_stream = std::move(shm);
    peer.transport = peer_identity::shm;
    m_loop.shm_busy(this);
    return true;
}

size_t connection::give_up_shm(std::vector<int>& fds) {
    const size_t taken = m_shm->frame_taken();
    int memfd = -1, host_bell = -1, peer_bell = -1;
    m_loop.unwatch(m_shm->bell());
    m_shm->give_up_descriptors(memfd, host_bell, peer_bell);
    fds = {memfd, host_bell, peer_bell};
    return taken;
}

bool connection::shm_ready() const {
    return m_shm && !closed && wants_input() && m_shm->has_input();
}

bool connection::shm_arm() { return m_shm && !closed && m_shm->arm() && wants_input(); }

void connection::on_ring() {
    handle_read();
    if (!closed) update_interest();
}

void connection::on_doorbell() {
    if (closed || !m_shm) return;
    m_shm->take_rings();
    m_loop.shm_busy(this);
    if (!m_out.empty() || m_stream->write_waits() == stream::wait_readable) {
        handle_write();  // the peer made room in its ring
        if (closed) return;
    }
    if (wants_input()) handle_read();
    if (!closed) update_interest();
}

int connection::close_keeping_socket(const char* detail) {
    if (closed) return -1;
    m_keep_socket = true;
    close(0, detail);
    return m_kept_fd;
}

void connection::finish_writing(int64_t deadline_ms) {
    while (!closed && !m_out.empty()) {
        flush_once();
        if (closed || m_out.empty()) return;
        const int64_t left = deadline_ms - coarse_now_ms();
        pollfd p{fd, POLLOUT, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
    }
}

}  // namespace zor

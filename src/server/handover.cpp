// Handing a server's listeners and connections to another server: detach after the loops
// ended, the record over a local socket with the descriptors (SCM_RIGHTS), adopt before
// the loops start.
#include "server/handover.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "server/connection.h"
#include "server/event_loop.h"
#include "server/peer_address.h"
#include "server/server_state.h"

namespace zor {

int handover_extra_fds(uint8_t transport) {
    switch (transport) {
        case handover_local:
        case handover_tcp:
        case handover_tls:
            return 0;
        case handover_shm:
            return 3;  // the memory, the host's doorbell, the peer's
        default:
            return -1;
    }
}

bool handover_on_local_socket(uint8_t transport) {
    return transport == handover_local || transport == handover_shm;
}

namespace {

void close_connection(const handed_connection& h) {
    if (h.fd >= 0) ::close(h.fd);
    for (int fd : h.extra_fds)
        if (fd >= 0) ::close(fd);
}

}  // namespace

// What the hand-over reaches inside loops and connections (they name it a friend).
struct handover_access {
    static connection* head(event_loop& l) { return l.m_head; }

    // Where c came in and who its peer is, as the record tells them; listener: its index.
    static void describe(const connection& c, int listener, handed_connection& h) {
        h.listener = listener;
        h.transport = c.from->local ? handover_local : handover_tcp;
        if (c.from->local) return;
        // The peer's address, IPv4 or IPv6, as the socket has it.
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (getpeername(c.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
            const peer_address at = peer_address::from(ss);
            h.family = at.family;
            std::memcpy(h.address, at.bytes, sizeof h.address);
            h.port = at.port;
        }
    }

    // The bytes of c as they stand, and its descriptors, which c gives up. A shared-memory
    // connection keeps its unread messages in its ring; of the frame being read, the part
    // taken already stays behind, since the successor reads it whole from the ring.
    static void take(connection& c, handed_connection& out) {
        size_t drop = 0;
        if (c.m_shm) {
            out.transport = handover_shm;
            drop = c.give_up_shm(out.extra_fds);
        }
        out.fd = c.fd;
        out.uid = c.uid;
        out.gid = c.peer.gid;
        out.pid = c.pid;
        const size_t n = c.m_in.buffered() > drop ? c.m_in.buffered() - drop : 0;
        if (n > 0) {
            // space() moves the unconsumed bytes to the front and hands out the room
            // behind them, so they are the first bytes before it.
            size_t avail = 0;
            char* room = c.m_in.space(avail);
            if (room) out.input.assign(room - c.m_in.buffered(), n);
        }
        if (!c.m_out.empty()) out.output.assign(c.m_out.data(), c.m_out.size());
        c.fd = -1;
    }

    // A connection for a, adopted by loop l, with the bytes it brought: the input is
    // served in the loop's first round, the output written when the socket takes it.
    // The descriptors beside the socket (h.extra_fds: a shared-memory connection's rings
    // and doorbells, which adopt_state checked the count of) are attached to the connection
    // here, once it exists; it takes them over.
    static bool adopt(event_loop& l, const accepted_peer& a, const handed_connection& h) {
        auto close_extra = [&h] {
            for (int fd : h.extra_fds) ::close(fd);
        };
        // Counted like an accepted peer: the connection gives its place back when it goes.
        server::state::refusal why;
        if (!l.m_owner.admit(a.peer_key, why)) {
            ::close(a.fd);
            close_extra();
            l.m_owner.note_refusal(why);
            return false;
        }
        connection* before = l.m_head;
        l.m_load.fetch_add(1, std::memory_order_relaxed);
        l.adopt(a);  // on failure it closed the socket and said why
        connection* c = l.m_head;
        if (c == before || !c) {
            close_extra();
            return false;
        }
        if (h.transport == handover_shm) {
            std::string failed;
            if (h.extra_fds.size() != 3 ||
                !c->resume_shm(h.extra_fds[0], h.extra_fds[1], h.extra_fds[2], failed)) {
                if (h.extra_fds.size() != 3) close_extra();
                c->close(ERR_FAILED, ("its shared memory cannot be served: " + failed).c_str());
                return false;
            }
        } else {
            close_extra();  // adopt_state let none through
        }
        if (!h.input.empty() && c->m_in.feed(h.input.data(), h.input.size()) != h.input.size())
            return false;
        if (!h.output.empty() && !c->m_out.append(h.output.data(), h.output.size())) return false;
        if (!h.input.empty()) {
            c->m_deferred = true;
            l.defer(c);
        }
        c->update_interest();
        return true;
    }
};

int server::detach(handover_state& out) {
    state& st = *m_state;
    if (st.running.load() && !st.stopping()) return ERR_EXISTS;
    {
        // A loop still in its last round, or in a dispatch (a handler that stopped the
        // server and detaches it): its answers are not written yet, and would be lost
        // with the connection.
        std::lock_guard<std::mutex> g(st.ended_lock);
        if (st.loops_running > 0) return ERR_EXISTS;
    }
    std::lock_guard<std::mutex> g(st.threads_lock);
    for (std::thread& t : st.threads)
        if (t.joinable()) return ERR_EXISTS;  // wait() has not collected them
    // What is taken cannot be served here again: run() and start() refuse from now on.
    st.running.store(true);
    st.m_stopping.store(true);
    st.detached.store(true);
    int taken = 0;
    std::vector<const listener*> order;
    for (auto& l : st.listeners) {
        if (l->fd < 0 || l->text.rfind("tls:", 0) == 0) continue;
        handed_listener h;
        h.fd = l->fd;
        h.owns_file = l->made_file;
        l->fd = -1;
        l->made_file = false;  // the file is the next server's now
        out.listeners.push_back(h);
        order.push_back(l.get());
    }
    for (auto& loop : st.loops) {
        for (connection* c = handover_access::head(*loop); c; c = c->next) {
            if (c->closed) continue;
            int from = -1;
            for (size_t i = 0; i < order.size(); ++i)
                if (order[i] == c->from) from = static_cast<int>(i);
            // A TLS session lives in this process: such a connection is closed with the
            // server rather than handed on as if it were plain. So is a monitor's: the
            // successor would take its socket for a peer that sends commands, and the
            // monitor would wait for records that never come; closed, it subscribes anew.
            if (from < 0 || c->monitor || c->from->text.rfind("tls:", 0) == 0) continue;
            handed_connection h;
            handover_access::describe(*c, from, h);
            handover_access::take(*c, h);
            out.connections.push_back(std::move(h));
            ++taken;
        }
    }
    return taken;
}

/* Handing over while the loops serve */

void event_loop::unwatch_handed_listeners() {
    for (listener* l : m_owner.live.handed) {
        unwatch(l->fd);
        // A listener paused at the descriptor limit must not come back on the tick.
        m_paused.erase(std::remove_if(m_paused.begin(), m_paused.end(),
                                      [l](const paused_listener& p) { return p.l == l; }),
                       m_paused.end());
    }
}

void event_loop::give_up_connections(std::vector<handed_connection>& out) {
    // Peers another loop accepted for this one before the listeners went quiet.
    adopt_queued();
    const std::vector<listener*>& order = m_owner.live.handed;
    for (connection* c = m_head; c;) {
        connection* next = c->next;  // a connection that closes leaves the list
        if (c->closed) {
            c = next;
            continue;
        }
        if (c->monitor) {
            // Its subscription lives here: it learns why its stream ends, and reconnects.
            m_owner.monitors->end_stream(*c, monitor_end_handed_over);
        } else if (!c->from->tls) {
            const auto at = std::find(order.begin(), order.end(), c->from);
            handed_connection h;
            handover_access::describe(*c, at == order.end() ? -1 : int(at - order.begin()), h);
            unwatch(c->fd);
            handover_access::take(*c, h);
            out.push_back(std::move(h));
            c->close(0, "handed over to another server");
        }
        c = next;
    }
}

void event_loop::handover_step(bool last) {
    server::state::live_handover& live = m_owner.live;
    std::unique_lock<std::mutex> g(live.lock);
    if (last) ++live.loops_out;
    // A loop that ends carries out every phase asked for: it will accept nobody again.
    const unsigned want = last && live.phase.load() > 0 ? 2 : live.phase.load();
    while (m_handover_done < want) {
        const unsigned phase = ++m_handover_done;
        g.unlock();
        if (phase == 1) {
            unwatch_handed_listeners();
        } else {
            give_up_connections(live.taken[m_index]);
        }
        g.lock();
        ++live.through[phase - 1];
    }
    live.progressed.notify_all();
}

namespace {

// How long a drain's end waits for its answers to leave and for its peers to close after
// the close-notify: a peer that sends on and never closes does not hold the server longer.
constexpr int64_t drain_linger_ms = 1000;

// Reads and drops what the peers of the sockets (shut for writing) still send, until each
// ends its stream or until_ms passes, and closes them: the answers and the close-notify
// before the end stay readable for the peer instead of being lost to a reset.
void linger(std::vector<int>& fds, int64_t until_ms) {
    std::vector<pollfd> set;
    set.reserve(fds.size());
    for (int fd : fds) set.push_back({fd, POLLIN, 0});
    while (!set.empty()) {
        const int64_t left = until_ms - coarse_now_ms();
        if (left <= 0) break;
        const int n = ::poll(set.data(), set.size(), static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (size_t i = set.size(); i-- > 0;) {
            if (!set[i].revents) continue;
            char scratch[4096];
            const ssize_t got = ::recv(set[i].fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
            ::close(set[i].fd);  // the peer's end, or a failure
            set.erase(set.begin() + static_cast<long>(i));
        }
    }
    for (const pollfd& p : set) ::close(p.fd);
    fds.clear();
}

// Waits until every loop is through phase (1 or 2) of the live hand-over.
void await_phase(server::state& st, std::unique_lock<std::mutex>& g, unsigned phase) {
    const unsigned n = static_cast<unsigned>(st.loops.size());
    st.live.phase.store(phase, std::memory_order_release);
    for (auto& loop : st.loops) loop->wake();
    st.live.progressed.wait(g, [&] { return st.live.through[phase - 1] == n; });
}

}  // namespace

int server::detach(handover_state& out, const detach_options& opts) {
    state& st = *m_state;
    if (!opts.keep_serving || !st.running.load() || st.stopping()) return detach(out);
    if (st.on_serving_thread()) return ERR_UNSUPPORTED;
    std::unique_lock<std::mutex> g(st.live.lock);
    if (st.live.phase.load() != 0 || st.detached.load()) return ERR_UNSUPPORTED;
    if (st.live.loops_out > 0) return ERR_EXISTS;  // ending: detach() once wait() returned
    for (auto& l : st.listeners)
        if (l->fd >= 0) st.live.handed.push_back(l.get());
    st.live.taken.assign(st.loops.size(), {});
    st.detached.store(true);
    await_phase(st, g, 1);
    await_phase(st, g, 2);
    // No loop touches the listeners now: their descriptors pass to out.
    for (listener* l : st.live.handed) {
        handed_listener h;
        h.fd = l->fd;
        h.owns_file = l->made_file;
        h.tls = l->tls;
        l->fd = -1;
        l->made_file = false;  // the file is the next server's now
        out.listeners.push_back(h);
    }
    int taken = 0;
    for (auto& mine : st.live.taken) {
        for (handed_connection& h : mine) {
            out.connections.push_back(std::move(h));
            ++taken;
        }
    }
    st.live.taken.clear();
    g.unlock();
    st.draining.store(true);
    st.metrics.reset();  // its address is the next server's to open
    return taken;
}

int server::drain(unsigned deadline_ms) {
    state& st = *m_state;
    if (st.on_serving_thread() || !st.draining.load()) return ERR_UNSUPPORTED;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    {
        std::unique_lock<std::mutex> g(st.ended_lock);
        st.ended.wait_until(g, deadline,
                            [&st] { return st.connections.load() == 0 || st.loops_running == 0; });
    }
    const size_t left = st.connections.load();
    stop();  // the loops' last round serves what was read and writes what it can
    wait();
    // The loops have ended: their connections are this thread's now, as at the end.
    const int64_t until = coarse_now_ms() + drain_linger_ms;
    std::vector<int> lingering;
    for (auto& loop : st.loops) loop->end_drained(until, lingering);
    linger(lingering, until);
    return static_cast<int>(left);
}

int server::adopt_state(const handover_state& in, std::string* err) {
    state& st = *m_state;
    std::lock_guard<std::recursive_mutex> setup(st.setup_lock);
    if (int r = st.refuse_setup("cannot adopt a handed-over state", err)) {
        handover_state rest = in;  // every descriptor is ours to close, also on failure
        close_handover(rest);
        return r;
    }
    std::vector<listener*> made(in.listeners.size(), nullptr);
    int result = 0;
    std::string why;
    for (size_t i = 0; i < in.listeners.size(); ++i) {
        const size_t before = st.listeners.size();
        if (adopt(in.listeners[i].fd, &why) < 0) {
            ::close(in.listeners[i].fd);
            if (result == 0 && err) *err = why;
            result = ERR_BAD_PARAM;
            continue;
        }
        listener* l = st.listeners[before].get();
        if (in.listeners[i].tls) {
            std::string tls_why;
            if (l->local) {
                why = "a listener of the record marked tls is not TCP (" + l->text + ")";
            } else if (!st.tls.loaded() && load_tls(tls_why) < 0) {
                why = "cannot serve " + l->text + " with TLS: " + tls_why;
            } else {
                l->tls = true;
                l->text = "tls:" + l->text.substr(l->text.find(':') + 1);
            }
            if (!l->tls) {
                // Not served at all rather than served without the TLS its peers expect.
                st.listeners.pop_back();  // closes it
                if (result == 0 && err) *err = why;
                result = ERR_BAD_PARAM;
                continue;
            }
        }
        // adopt marks every passed socket as somebody else's; this one the server made.
        l->made_file = in.listeners[i].owns_file && l->local && !l->path.empty();
        made[i] = l;
    }
    size_t next = 0;
    for (const handed_connection& h : in.connections) {
        listener* from = h.listener >= 0 && static_cast<size_t>(h.listener) < made.size()
                             ? made[static_cast<size_t>(h.listener)]
                             : nullptr;
        const char* wrong = nullptr;
        if (!from || st.loops.empty()) {
            wrong = "a connection names no listener of the record";
        } else if (handover_extra_fds(h.transport) < 0 ||
                   h.extra_fds.size() != static_cast<size_t>(handover_extra_fds(h.transport))) {
            wrong = "a connection brings descriptors its transport does not take";
        } else if (handover_on_local_socket(h.transport) != from->local ||
                   (h.family != 0 && h.family != 4 && h.family != 6)) {
            wrong = "a connection's transport or address does not fit its listener";
        }
        if (wrong) {
            close_connection(h);
            if (result == 0 && err) *err = wrong;
            result = ERR_BAD_PARAM;
            continue;
        }
        accepted_peer a;
        a.fd = h.fd;
        a.from = from;
        a.uid = h.uid;
        a.gid = h.gid;
        a.pid = h.pid;
        a.addr.family = h.family;
        std::memcpy(a.addr.bytes, h.address, sizeof a.addr.bytes);
        a.addr.port = h.port;
        if (st.settings.max_per_peer) a.peer_key = a.limit_key();  // counted as at accept
        event_loop& loop = *st.loops[next++ % st.loops.size()];
        if (!handover_access::adopt(loop, a, h)) {
            server_event e{server_event::warning};
            e.detail = "a handed-over connection could not be adopted whole: closed";
            st.emit(e);
        }
    }
    return result;
}

/* The record on the wire */

namespace {

int fail(std::string* err, const std::string& why, int code) {
    if (err) *err = why;
    return code;
}

bool write_all(int sock, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(sock, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Sends len bytes of data with the descriptors fds attached to the first of them.
bool send_with_fds(int sock, const void* data, size_t len, const int* fds, size_t count) {
    msghdr msg{};
    iovec iov{const_cast<void*>(data), len};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (1 + handover_max_extra_fds))];
    std::memset(control, 0, sizeof control);
    if (count == 0 || count > 1 + handover_max_extra_fds) return false;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(cm), fds, sizeof(int) * count);
    ssize_t w;
    do {
        w = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    if (w < 0) return false;
    return static_cast<size_t>(w) == len ||
           write_all(sock, static_cast<const char*>(data) + w, len - static_cast<size_t>(w));
}

int wait_readable(int sock, int timeout_ms) {
    pollfd p{sock, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// Reads exactly len bytes; the descriptors that come with them go to *fds (closed when fds
// is null). *cut is set when the sender attached more than the room kept for them, which
// the kernel then dropped.
int read_exact(int sock, void* data, size_t len, int timeout_ms, std::vector<int>* fds,
               bool* cut = nullptr) {
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < len) {
        if (wait_readable(sock, timeout_ms) <= 0) return ERR_TIMEOUT;
        msghdr msg{};
        iovec iov{p + done, len - done};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (1 + handover_max_extra_fds))];
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ERR_CLOSED;
        if ((msg.msg_flags & MSG_CTRUNC) && cut) *cut = true;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
            size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int got;
                std::memcpy(&got, CMSG_DATA(cm) + i * sizeof(int), sizeof got);
                if (fds) {
                    fds->push_back(got);
                } else {
                    ::close(got);  // none belongs here
                }
            }
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int send_handover(int sock, const handover_state& st, std::string* err) {
    char header[16];
    std::memcpy(header, handover_magic, 8);
    uint32_t nl = static_cast<uint32_t>(st.listeners.size());
    uint32_t nc = static_cast<uint32_t>(st.connections.size());
    std::memcpy(header + 8, &nl, 4);
    std::memcpy(header + 12, &nc, 4);
    if (!write_all(sock, header, sizeof header))
        return fail(err, std::string("hand-over: ") + std::strerror(errno), ERR_FAILED);
    for (const handed_listener& l : st.listeners) {
        handover_listener_rec r{1, l.owns_file ? 1u : 0u};
        if (!send_with_fds(sock, &r, sizeof r, &l.fd, 1))
            return fail(err, std::string("hand-over: ") + std::strerror(errno), ERR_FAILED);
    }
    for (const handed_connection& c : st.connections) {
        if (c.input.size() > handover_max_bytes || c.output.size() > handover_max_bytes)
            return fail(err, "hand-over: a connection holds too many bytes", ERR_FAILED);
        if (c.extra_fds.size() > handover_max_extra_fds)
            return fail(err, "hand-over: a connection holds too many descriptors", ERR_FAILED);
        handover_connection_rec r{};
        r.kind = 2;
        r.listener = c.listener;
        r.uid = c.uid;
        r.gid = c.gid;
        r.pid = c.pid;
        r.transport = c.transport;
        r.family = c.family;
        r.port = c.port;
        std::memcpy(r.address, c.address, sizeof r.address);
        r.extra_fds = static_cast<uint32_t>(c.extra_fds.size());
        r.input = static_cast<uint32_t>(c.input.size());
        r.output = static_cast<uint32_t>(c.output.size());
        int fds[1 + handover_max_extra_fds];
        fds[0] = c.fd;
        for (size_t i = 0; i < c.extra_fds.size(); ++i) fds[1 + i] = c.extra_fds[i];
        if (!send_with_fds(sock, &r, sizeof r, fds, 1 + c.extra_fds.size()) ||
            !write_all(sock, c.input.data(), c.input.size()) ||
            !write_all(sock, c.output.data(), c.output.size()))
            return fail(err, std::string("hand-over: ") + std::strerror(errno), ERR_FAILED);
    }
    return 0;
}

namespace {

// A version 1 connection record in the terms of version 2. It names no transport: the
// listener it came through tells, a local socket's or an IPv4 one's.
handover_connection_rec from_v1(const handover_connection_rec_v1& v1, bool local) {
    handover_connection_rec r{};
    r.kind = v1.kind;
    r.listener = v1.listener;
    r.uid = v1.uid;
    r.gid = v1.gid;
    r.pid = v1.pid;
    r.transport = local ? handover_local : handover_tcp;
    if (!local) {
        r.family = 4;
        std::memcpy(r.address, &v1.ip, 4);
        r.port = v1.port;
    }
    r.input = v1.input;
    r.output = v1.output;
    return r;
}

bool is_local_socket(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_UNIX;
}

// Whether the fields of a connection record hold together; the byte counts and the
// listener index are checked by the caller.
bool fits(const handover_connection_rec& r) {
    if (r.transport > handover_shm) return false;
    if (r.family != 0 && r.family != 4 && r.family != 6) return false;
    // A TCP peer's address may be unknown (family 0: it had gone when the record was made);
    // a local or shm peer has none.
    if (r.transport != handover_tcp && r.transport != handover_tls && r.family != 0) return false;
    if (r.family == 4) {
        for (size_t i = 4; i < sizeof r.address; ++i)
            if (r.address[i] != 0) return false;
    }
    const int extra = handover_extra_fds(r.transport);
    return extra >= 0 && r.extra_fds == static_cast<uint32_t>(extra);
}

}  // namespace

int receive_handover(int sock, handover_state& out, int timeout_ms, std::string* err) {
    out = handover_state();
    auto give_up = [&](int code, const std::string& why) {
        close_handover(out);
        return fail(err, "hand-over: " + why, code);
    };
    char header[16];
    int r = read_exact(sock, header, sizeof header, timeout_ms, nullptr);
    if (r < 0) return give_up(r, "no record");
    const bool v1 = std::memcmp(header, handover_magic_v1, 8) == 0;
    if (!v1 && std::memcmp(header, handover_magic, 8) != 0)
        return give_up(ERR_BAD_PARAM, "a record of another kind or version");
    uint32_t nl, nc;
    std::memcpy(&nl, header + 8, 4);
    std::memcpy(&nc, header + 12, 4);
    if (nl > 4096 || nc > (1u << 22)) return give_up(ERR_BAD_PARAM, "counts out of range");
    std::vector<bool> local(nl, false);
    for (uint32_t i = 0; i < nl; ++i) {
        handover_listener_rec rec{};
        std::vector<int> fds;
        r = read_exact(sock, &rec, sizeof rec, timeout_ms, &fds);
        for (int fd : fds) out.listeners.push_back({fd, rec.owns_file != 0});
        if (r < 0) return give_up(r, "listener record cut short");
        if (rec.kind != 1 || fds.size() != 1)
            return give_up(ERR_BAD_PARAM, "malformed listener record");
        local[i] = is_local_socket(fds[0]);
    }
    for (uint32_t i = 0; i < nc; ++i) {
        handover_connection_rec rec{};
        std::vector<int> fds;
        bool cut = false;
        if (v1) {
            handover_connection_rec_v1 old{};
            r = read_exact(sock, &old, sizeof old, timeout_ms, &fds, &cut);
            const bool from_local = old.listener >= 0 && static_cast<uint32_t>(old.listener) < nl &&
                                    local[static_cast<size_t>(old.listener)];
            rec = from_v1(old, from_local);
        } else {
            r = read_exact(sock, &rec, sizeof rec, timeout_ms, &fds, &cut);
        }
        if (!fds.empty()) {
            // Whatever came is held by out from here, so that a refusal closes it too.
            handed_connection c;
            c.fd = fds[0];
            c.extra_fds.assign(fds.begin() + 1, fds.end());
            out.connections.push_back(std::move(c));
        }
        if (r < 0) return give_up(r, "connection record cut short");
        if (rec.kind != 2 || fds.empty() || rec.input > handover_max_bytes ||
            rec.output > handover_max_bytes || rec.listener < 0 ||
            static_cast<uint32_t>(rec.listener) >= nl)
            return give_up(ERR_BAD_PARAM, "malformed connection record");
        if (!fits(rec) || cut || fds.size() != 1 + static_cast<size_t>(rec.extra_fds) ||
            handover_on_local_socket(rec.transport) != local[static_cast<size_t>(rec.listener)])
            return give_up(ERR_BAD_PARAM,
                           "a connection whose transport, address or descriptors do not fit");
        handed_connection& h = out.connections.back();
        h.listener = rec.listener;
        h.uid = rec.uid;
        h.gid = rec.gid;
        h.pid = rec.pid;
        h.transport = rec.transport;
        h.family = rec.family;
        std::memcpy(h.address, rec.address, sizeof h.address);
        h.port = rec.port;
        h.input.resize(rec.input);
        h.output.resize(rec.output);
        if ((rec.input &&
             (r = read_exact(sock, &h.input[0], rec.input, timeout_ms, nullptr)) < 0) ||
            (rec.output &&
             (r = read_exact(sock, &h.output[0], rec.output, timeout_ms, nullptr)) < 0))
            return give_up(r, "connection bytes cut short");
    }
    return 0;
}

void close_handover(handover_state& st) {
    for (const handed_listener& l : st.listeners)
        if (l.fd >= 0) ::close(l.fd);
    for (const handed_connection& c : st.connections) close_connection(c);
    st = handover_state();
}

}  // namespace zor

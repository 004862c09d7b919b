// Fanning records out to the monitors: building a record once for all of them, queuing it
// without ever waiting for a monitor, and writing each monitor's queue from its own loop.
#include "server/monitor_watchers.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zor/frame.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/connection.h"
#include "server/event_loop.h"
#include "server/server_state.h"

namespace zor {

namespace {

// The drop record: a header and the count; the end record: a header and the reason.
constexpr size_t drop_record_size = monitor_hdr_size + 8;
constexpr size_t end_record_size = monitor_hdr_size + 4;

uint64_t realtime_ns() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Appends the drop record (under m.m); the pending buffer always has room for one.
void append_drops(monitor_sub& m) {
    monitor_record_hdr rh{};
    rh.magic = monitor_magic;
    rh.version = monitor_version;
    rh.hdr_size = monitor_hdr_size;
    rh.length = 8;
    rh.kind = monitor_drops;
    rh.time_ns = realtime_ns();
    const uint64_t n = m.dropped();
    // The room for it was reserved: these never fail.
    m.pending.append(&rh, monitor_hdr_size);
    m.pending.append(&n, 8);
    m.reported = n;
}

// Appends the end record (under m.m); the pending buffer always has room for it.
void append_end(monitor_sub& m, uint32_t reason) {
    monitor_record_hdr rh{};
    rh.magic = monitor_magic;
    rh.version = monitor_version;
    rh.hdr_size = monitor_hdr_size;
    rh.length = 4;
    rh.kind = monitor_end;
    rh.time_ns = realtime_ns();
    m.pending.append(&rh, monitor_hdr_size);
    m.pending.append(&reason, 4);
}

// The record names transports by numbers of its own, fixed by the record layout.
uint8_t record_transport(peer_identity::transport_t t) {
    switch (t) {
        case peer_identity::tcp:
            return monitor_tcp;
        case peer_identity::tls:
            return monitor_tls;
        case peer_identity::shm:
            return monitor_shm;
        case peer_identity::local:
            break;
    }
    return monitor_local;
}

}  // namespace

/* Record buffers */

bool record_buffer::reserve(size_t capacity) {
    release();
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = (capacity + page - 1) / page * page;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    m_data = static_cast<char*>(p);
    m_mapped = bytes;
    m_capacity = capacity;
    return true;
}

void record_buffer::release() {
    if (m_data) ::munmap(m_data, m_mapped);
    m_data = nullptr;
    m_size = m_capacity = m_mapped = 0;
}

/* Places under the cap */

monitor_place::monitor_place(monitor_watchers& w) : m_w(w) {
    const unsigned cap = w.m_st.settings.max_monitors;
    m_taken = w.m_now.fetch_add(1, std::memory_order_relaxed) < cap || cap == 0;
    if (!m_taken) w.m_now.fetch_sub(1, std::memory_order_relaxed);
}

monitor_place::~monitor_place() {
    if (m_taken) m_w.m_now.fetch_sub(1, std::memory_order_relaxed);
}

/* The watchers */

monitor_watchers::monitor_watchers(server::state& st, unsigned loops) : m_st(st) {
    for (unsigned i = 0; i < loops; ++i) {
        m_loops.push_back(std::make_unique<per_loop>());
        m_loops.back()->index = i;
        m_loops.back()->wake_due.assign(loops, false);
    }
}

monitor_watchers::~monitor_watchers() = default;

size_t monitor_watchers::attached_now() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_all.size();
}

uint64_t monitor_watchers::dropped() const {
    uint64_t n = 0;
    for (const auto& l : m_loops) n += l->dropped.get();
    return n;
}

/* Recording (any loop) */

void monitor_watchers::refresh_view(per_loop& l) {
    const uint64_t gen = m_generation.load(std::memory_order_acquire);
    if (gen == l.seen_generation) return;
    std::lock_guard<std::mutex> g(m_lock);
    l.view = m_all;  // allocates only when a monitor comes or goes
    l.seen_generation = m_generation.load(std::memory_order_relaxed);
    l.cached_conn = 0;
}

void monitor_watchers::fill_template(const connection& c, monitor_record_hdr& rh) {
    std::memset(&rh, 0, sizeof rh);
    rh.magic = monitor_magic;
    rh.version = monitor_version;
    rh.hdr_size = monitor_hdr_size;
    rh.kind = monitor_message;
    rh.conn = c.id;
    rh.uid = static_cast<uint32_t>(c.peer.uid);
    rh.pid = static_cast<uint32_t>(c.peer.pid);
    for (const auto& [l, idx] : m_listener_index)
        if (l == c.from) rh.listener = idx;
    rh.transport = record_transport(c.peer.transport);
    const sockaddr_storage& ss = c.peer.socket_address;
    if (ss.ss_family == AF_INET) {
        const sockaddr_in& sin = reinterpret_cast<const sockaddr_in&>(ss);
        rh.family = 4;
        rh.peer_ip = sin.sin_addr.s_addr;
        std::memcpy(rh.peer_addr, &sin.sin_addr, 4);
        rh.peer_port = ntohs(sin.sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const sockaddr_in6& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
        rh.family = 6;
        std::memcpy(rh.peer_addr, &sin6.sin6_addr, 16);
        rh.peer_port = ntohs(sin6.sin6_port);
    }
}

// What every record of c's messages has in common, filled in once per connection.
const monitor_record_hdr& monitor_watchers::record_template(per_loop& l, const connection& c) {
    if (l.cached_conn != c.id) {
        fill_template(c, l.cached);
        l.cached_conn = c.id;
    }
    return l.cached;
}

void monitor_watchers::record(unsigned loop, const connection& c, uint8_t dir, const msg_hdr& h,
                              const char* msg, size_t len) {
    per_loop& l = *m_loops[loop];
    refresh_view(l);
    // The watchers' own requests (subscriptions, stats) are not shown: a monitor would
    // see every other monitor come and go, and tools polling the counters everywhere.
    if (l.view.empty() || h.ifid == server_ifid) return;
    // The record is built only for a monitor with room: one that is full costs a counter.
    monitor_record_hdr rh;
    bool built = false;
    for (const std::shared_ptr<monitor_sub>& m : l.view) {
        if (m->conn_id == c.id || !m->match.matches(c.id, dir, h)) continue;
        // The peer's address is in the connection's template, filled only when asked for.
        if (m->match.peer.family && !m->match.peer.matches(record_template(l, c))) continue;
        if (m->full.load(std::memory_order_relaxed)) {
            drop(l, *m);
            continue;
        }
        if (!built) {
            rh = record_template(l, c);
            rh.dir = dir;
            rh.length = static_cast<uint32_t>(len);
            rh.time_ns = realtime_ns();
            built = true;
        }
        push(l, *m, rh, msg, len);
    }
}

void monitor_watchers::drop(per_loop& l, monitor_sub& m) {
    m.count_drop(l.index);
    l.dropped.add(1);
}

void monitor_watchers::push(per_loop& l, monitor_sub& m, const monitor_record_hdr& rh,
                            const char* msg, size_t len) {
    bool wake = false;
    if (m.full.load(std::memory_order_relaxed)) {
        drop(l, m);
        return;
    }
    {
        std::lock_guard<std::mutex> g(m.m);
        if (m.closed || m.ending) return;
        if (m.pending.size() + monitor_hdr_size + len > m.limit) {
            // A smaller record may still fit: only one that a message of any size would not
            // fit marks the buffer full.
            if (m.pending.size() + monitor_hdr_size + max_frame > m.limit)
                m.full.store(true, std::memory_order_relaxed);
            drop(l, m);
            return;
        }
        // Within the reserved capacity: these appends never fail. A gap is told where
        // it is, before the first record after it (the room for that was reserved).
        if (m.dropped() > m.reported) append_drops(m);
        m.pending.append(&rh, monitor_hdr_size);
        m.pending.append(msg, len);
        if (!m.wake_sent) m.wake_sent = wake = true;
    }
    // The wake goes out when this loop's round ends: after the answers of the round were
    // written, so that the peers waiting for them do not wait for it too.
    if (wake) l.wake_due[m.loop] = l.any_wake_due = true;
}

void monitor_watchers::wake_filled(per_loop& l) {
    l.any_wake_due = false;
    for (unsigned i = 0; i < l.wake_due.size(); ++i) {
        if (!l.wake_due[i]) continue;
        l.wake_due[i] = false;
        m_loops[i]->due.store(true, std::memory_order_release);
        m_st.loops[i]->wake();
    }
}

/* Writing to a monitor (its loop) */

void monitor_watchers::set_interest(connection& c, uint32_t want) {
    if (c.closed || c.events == want) return;
    if (!m_st.loops[c.monitor->loop]->modify(c.fd, want, &c)) {
        c.close(ERR_FAILED, "cannot change a monitor's epoll interest");
        return;
    }
    c.events = want;
}

// Takes what producers queued for writing, with the drop record that is due. False when
// nothing was queued: producers then wake the loop for their next record.
bool monitor_watchers::take_pending(monitor_sub& m) {
    std::lock_guard<std::mutex> g(m.m);
    m.writing.clear();
    m.written = 0;
    // After the end record nothing follows, not even the drops counted since: the end
    // told those before it, and the stream is over.
    if (!m.ending && m.dropped() > m.reported) append_drops(m);
    if (m.pending.empty()) {
        m.wake_sent = false;
        return false;
    }
    m.pending.swap(m.writing);
    m.full.store(false, std::memory_order_relaxed);
    return true;
}

void monitor_watchers::flush(monitor_sub& m) {
    connection& c = *m.conn;
    c.flush_once();  // the reply to the subscription goes first
    if (c.closed) return;
    if (!c.output_empty()) {
        set_interest(c, EPOLLIN | EPOLLOUT);
        return;
    }
    // A few batches a turn, so that producers faster than the socket cannot hold the loop.
    for (int batch = 0; batch < 4; ++batch) {
        // The interest changes outside m.m: a failed change closes c, and closing
        // detaches the monitor, which takes m.m.
        if (m.written == m.writing.size() && !take_pending(m)) {
            if (ending(m)) {
                c.close(0, "the monitor's stream ended: the host handed over");
                return;
            }
            set_interest(c, EPOLLIN);
            return;
        }
        ssize_t n;
        do {
            n = ::send(c.fd, m.writing.data() + m.written, m.writing.size() - m.written,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            m.written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        c.close(ERR_FAILED, "send to a monitor failed");
        return;
    }
    set_interest(c, EPOLLIN | EPOLLOUT);  // writable again soon, or still more queued
}

bool monitor_watchers::ending(monitor_sub& m) {
    std::lock_guard<std::mutex> g(m.m);
    return m.ending;
}

void monitor_watchers::end_stream(connection& c, uint32_t reason) {
    monitor_sub& m = *c.monitor;
    {
        std::lock_guard<std::mutex> g(m.m);
        if (m.closed || m.ending) return;
        // The gap before the end is told too; room for both was reserved.
        if (m.dropped() > m.reported) append_drops(m);
        append_end(m, reason);
        m.ending = true;
    }
    flush(m);
}

void monitor_watchers::on_wake(unsigned loop) {
    per_loop& l = *m_loops[loop];
    if (!l.due.exchange(false, std::memory_order_acquire)) return;
    // A monitor may close while being written: walk a copy of the list.
    std::vector<std::shared_ptr<monitor_sub>> hosted = l.hosted;
    for (const std::shared_ptr<monitor_sub>& m : hosted)
        if (m->conn && !m->conn->closed) flush(*m);
}

void monitor_watchers::on_events(connection& c, uint32_t ev) {
    if (ev & EPOLLERR) {
        c.close(ERR_RECV, "socket error");
        return;
    }
    if (ev & EPOLLIN) {
        // A monitor only reads: any byte from it is a fault, and its end is its leaving.
        char scratch[256];
        ssize_t n;
        do {
            n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            c.close(0, "the monitor left");
            return;
        }
        if (n > 0) {
            c.close(ERR_BAD_PARAM, "a monitor sent bytes after it subscribed");
            return;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            c.close(ERR_RECV, "receive from a monitor failed");
            return;
        }
    } else if (ev & EPOLLHUP) {
        c.close(0, "the monitor hung up");
        return;
    }
    if (ev & EPOLLOUT) flush(*c.monitor);
}

/* Coming and going */

std::shared_ptr<monitor_sub> monitor_watchers::make(connection& c, unsigned loop,
                                                    const monitor_match& match) {
    auto m = std::make_shared<monitor_sub>();
    m->conn = &c;
    m->conn_id = c.id;
    m->loop = loop;
    m->match = match;
    // At least one record of the largest message fits, or a monitor would see nothing.
    m->limit = std::max<size_t>(m_st.settings.monitor_buffer, max_frame + monitor_hdr_size);
    m->drop_slots = static_cast<unsigned>(m_loops.size());
    m->drops.reset(new monitor_sub::drop_slot[m->drop_slots]);
    const size_t room = m->limit + 2 * drop_record_size + end_record_size;
    if (!m->pending.reserve(room) || !m->writing.reserve(room)) return nullptr;
    return m;
}

void monitor_watchers::name_listeners() {
    if (!m_listener_names.empty() || m_st.listeners.empty()) return;
    for (const auto& l : m_st.listeners) {
        auto at = std::find(m_listener_names.begin(), m_listener_names.end(), l->text);
        if (at == m_listener_names.end()) {
            m_listener_names.push_back(l->text);
            at = m_listener_names.end() - 1;
        }
        m_listener_index.emplace_back(l.get(),
                                      static_cast<uint16_t>(at - m_listener_names.begin()));
    }
}

std::vector<std::string> monitor_watchers::listener_names() {
    std::lock_guard<std::mutex> g(m_lock);
    name_listeners();
    return m_listener_names;
}

void monitor_watchers::attach(monitor_place& place, std::shared_ptr<monitor_sub> m) {
    m->conn->monitor = m.get();
    place.m_taken = false;  // detach gives it back
    m_loops[m->loop]->hosted.push_back(m);
    m_total.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(m_lock);
    m_all.push_back(std::move(m));
    m_attached.store(true, std::memory_order_relaxed);
    m_generation.fetch_add(1, std::memory_order_release);
}

void monitor_watchers::detach(connection& c) {
    monitor_sub* m = c.monitor;
    if (!m) return;
    {
        // Other loops may hold it in their view until they next record a message (never,
        // once no monitor is attached): its buffers go back to the system now, not then.
        std::lock_guard<std::mutex> g(m->m);
        m->closed = true;
        m->pending.release();
    }
    m->writing.release();
    m->written = 0;
    m_now.fetch_sub(1, std::memory_order_relaxed);
    const std::shared_ptr<monitor_sub> keep = unhost(*m);  // alive until every list let it go
    forget(*m);
    m->conn = nullptr;
    c.monitor = nullptr;
}

std::shared_ptr<monitor_sub> monitor_watchers::unhost(monitor_sub& m) {
    std::vector<std::shared_ptr<monitor_sub>>& hosted = m_loops[m.loop]->hosted;
    const auto it =
        std::find_if(hosted.begin(), hosted.end(),
                     [&m](const std::shared_ptr<monitor_sub>& p) { return p.get() == &m; });
    if (it == hosted.end()) return nullptr;
    std::shared_ptr<monitor_sub> kept = std::move(*it);
    hosted.erase(it);
    return kept;
}

void monitor_watchers::forget(monitor_sub& m) {
    std::lock_guard<std::mutex> g(m_lock);
    m_all.erase(
        std::remove_if(m_all.begin(), m_all.end(),
                       [&m](const std::shared_ptr<monitor_sub>& p) { return p.get() == &m; }),
        m_all.end());
    m_attached.store(!m_all.empty(), std::memory_order_relaxed);
    m_generation.fetch_add(1, std::memory_order_release);
}

}  // namespace zor

// A serving loop: waits on its epoll set, accepts (when it watches the listeners), adopts
// the connections handed to it, and lets each connection serve its events.
#include "server/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "server/connection.h"
#include "server/later_reply_queue.h"
#include "server/server_state.h"
#include "server/tasks.h"

namespace zor {

namespace {

// Peers accepted per readiness report of a listener: the rest wait for the next round, so
// that a connect storm does not starve the peers already served. With several loops on
// one listener a loop takes few at a time, so that the kernel wakes the others for the rest.
constexpr int accept_batch = 256;
constexpr int shared_accept_batch = 16;
// A loop keeps a peer it accepted unless it serves more than this many connections beyond
// the least-loaded loop: then that loop gets it. The kernel picks the accepting loop by a
// hash (TCP) or by who waits (local), which leaves some loops with twice the mean; a few
// busy peers on the fullest loop would then cap the whole host.
constexpr size_t imbalance_slack = 1;

// The loops' coarse timer: deadlines are checked this often while any is set.
constexpr int tick_ms = 100;
// A listener that met the descriptor limit is left alone this long.
constexpr int descriptor_backoff_ms = 100;
// After this many connections closed, the loop gives freed memory back to the system,
// at most once a second: a thousand closing peers leave the heap full of free blocks.
constexpr size_t trim_after_closes = 256;
constexpr size_t trim_stragglers = 16;
constexpr int trim_interval_ms = 1000;

// Free message blocks a loop keeps: 16 with one loop, fewer each with more, so that all
// the loops together keep about 64 (4.5 MiB) at most.
size_t pool_keep(unsigned loops) {
    const size_t each = loops ? 64 / loops : 16;
    return each < 4 ? 4 : each > 16 ? 16 : each;
}

}  // namespace

int64_t coarse_now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    // Never 0: connections use 0 for "no deadline set".
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000 + 1;
}

event_loop::event_loop(server::state& owner, unsigned index)
    : m_owner(owner),
      m_index(index),
      m_pool(pool_keep(owner.settings.loops)),
      m_later(std::make_shared<later_reply_queue>()) {}

int event_loop::open(std::string& err) {
    m_epfd = epoll_create1(EPOLL_CLOEXEC);
    if (m_epfd < 0) {
        err = std::string("cannot create an epoll set: ") + std::strerror(errno);
        return ERR_FAILED;
    }
    m_wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakefd < 0 || !watch(m_wakefd, EPOLLIN, &m_wake_src)) {
        err = std::string("cannot create the wake-up eventfd: ") + std::strerror(errno);
        return ERR_FAILED;
    }
    m_dead.reserve(64);
    m_ready.reserve(64);
    m_serving.reserve(64);
    return 0;
}

bool event_loop::watch(int fd, uint32_t events, io_source* src) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = src;
    return epoll_ctl(m_epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool event_loop::modify(int fd, uint32_t events, io_source* src) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = src;
    return epoll_ctl(m_epfd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void event_loop::unwatch(int fd) { epoll_ctl(m_epfd, EPOLL_CTL_DEL, fd, nullptr); }

void event_loop::wake() {
    if (m_wakefd < 0) return;
    uint64_t one = 1;
    // write is async-signal-safe; a full counter (never in practice) just drops the wake.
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

void event_loop::run() {
    epoll_event events[128];
    {
        std::lock_guard<std::mutex> g(m_later->lock);
        m_later->loop = this;
    }
    while (!m_owner.stopping()) {
        // Connections with messages still buffered are served again after this round's
        // events: do not sleep while there are any.
        // The tick costs nothing while no timer is wanted: the wait has no time limit.
        const bool timed = wants_tick();
        int timeout = -1;
        // A ring with messages is as ready as a buffered connection: epoll's news are taken
        // without sleeping (rings_stay_busy spins, within its bound, only when none is).
        if (!m_ready.empty() || (!m_shm_busy.empty() && rings_stay_busy())) {
            timeout = 0;
        } else if (timed) {
            const int64_t left = m_next_tick_ms - coarse_now_ms();
            timeout = left <= 0 ? 0 : left > tick_ms ? tick_ms : static_cast<int>(left);
        }
        int n = epoll_wait(m_epfd, events, 128, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            m_owner.fail(std::string("epoll_wait failed: ") + std::strerror(errno));
            break;
        }
        if (timed) m_now_ms = coarse_now_ms();
        for (int i = 0; i < n; ++i) {
            io_source* src = static_cast<io_source*>(events[i].data.ptr);
            switch (src->kind) {
                case io_source::connection_kind: {
                    connection* c = static_cast<connection*>(src);
                    if (c->closed) break;
                    c->on_events(events[i].events);
                    if (!c->monitor) c->update_interest();  // whatever path the event took
                    break;
                }
                case io_source::listener_kind:
                    accept_all(static_cast<listener*>(src));
                    break;
                case io_source::doorbell_kind: {
                    connection* c = static_cast<connection::doorbell_source*>(src)->c;
                    if (!c->closed) c->on_doorbell();
                    break;
                }
                case io_source::signal_kind:
                    m_owner.read_signals();
                    break;
                case io_source::wake_kind: {
                    uint64_t v;
                    while (::read(m_wakefd, &v, sizeof v) > 0) {
                    }
                    adopt_queued();
                    deliver_later_replies(*this, *m_later, false);
                    if (m_index == 0) run_posted_tasks(m_owner);
                    m_owner.monitors->on_wake(m_index);
                    break;
                }
            }
        }
        serve_rings();
        serve_deferred();
        reap();
        m_owner.monitors->end_round(m_index);
        if (timed && m_now_ms >= m_next_tick_ms) tick();
        if (handover_due()) handover_step(false);
    }
    const bool draining = m_owner.draining.load();
    if (draining) finish_buffered();
    // One last write of what is queued, so that answers already built are not lost; late
    // answers sent before the stop are among them.
    deliver_later_replies(*this, *m_later, true);
    for (connection* c = m_head; c; c = c->next) c->flush_once();
    reap();
}

void event_loop::end_drained(int64_t deadline_ms, std::vector<int>& lingering) {
    for (connection* c = m_head; c; c = c->next) c->finish_writing(deadline_ms);
    while (m_head) {
        const int fd = m_head->close_keeping_socket("the server handed over and its drain ended");
        if (fd >= 0) lingering.push_back(fd);
    }
    reap();
}

bool event_loop::handover_due() const {
    return m_owner.live.phase.load(std::memory_order_acquire) > m_handover_done;
}

void event_loop::finish_buffered() {
    // Bounded: a handler that keeps answering itself must not hold the end forever.
    for (int round = 0; round < 64 && !m_ready.empty(); ++round) {
        serve_deferred();
        reap();
    }
}

event_loop& event_loop::pick_loop() {
    // The loop that accepted keeps the peer (no hop), unless it is clearly fuller than the
    // least-loaded loop; the search starts one further each time, so equal loads take turns.
    const auto& loops = m_owner.loops;
    const size_t n = loops.size();
    if (n == 1) return *this;
    size_t best = m_next_pick % n;
    for (size_t k = 1; k < n; ++k) {
        size_t j = (m_next_pick + k) % n;
        if (loops[j]->load() < loops[best]->load()) best = j;
    }
    m_next_pick = static_cast<unsigned>((m_next_pick + 1) % n);
    const size_t mine = load(), least = loops[best]->load();
    if (mine <= least + imbalance_slack) return *this;
    return *loops[best];
}

void event_loop::accept_all(listener* l) {
    const server_settings& settings = m_owner.settings;
    const int batch = m_owner.loops.size() > 1 && l->loop < 0 ? shared_accept_batch : accept_batch;
    for (int i = 0; i < batch; ++i) {
        accepted_peer a;
        int r = l->accept_one(a);
        if (r == 0) return;
        if (r < 0) {
            if (r == ERR_NO_BUFFER || r == ERR_WOULD_BLOCK) {
                // Accepting again at once would meet the limit again: leave the listener
                // alone for a while (its peers wait in the backlog), serve the others.
                m_owner.note_refusal(server::state::out_of_descriptors);
                pause_listener(l);
                return;
            }
            const int err_no = errno;
            server_event e{server_event::warning};
            e.listener = l->text.c_str();
            std::string why = "accept on " + l->text + " failed: " + std::strerror(err_no);
            e.code = r;
            e.detail = why.c_str();
            m_owner.emit(e);
            return;
        }
        if (l->local && !settings.allow_uids.empty() &&
            std::find(settings.allow_uids.begin(), settings.allow_uids.end(), a.uid) ==
                settings.allow_uids.end()) {
            ::close(a.fd);
            m_owner.monitors->on_refused();
            server_event e{server_event::refused};
            e.listener = l->text.c_str();
            e.uid = a.uid;
            e.pid = a.pid;
            e.detail = "uid not on the allow-list";
            m_owner.emit(e);
            continue;
        }
        if (settings.max_per_peer) a.peer_key = a.limit_key();
        server::state::refusal why;
        if (!m_owner.admit(a.peer_key, why)) {
            ::close(a.fd);
            m_owner.note_refusal(why);
            continue;
        }
        event_loop& target = pick_loop();
        target.m_load.fetch_add(1, std::memory_order_relaxed);
        if (&target == this) {
            adopt(a);
        } else if (!target.hand_over(a)) {
            target.m_load.fetch_sub(1, std::memory_order_relaxed);
            ::close(a.fd);
            m_owner.release(a.peer_key);
            server_event e{server_event::warning};
            std::string detail = "no memory for a connection on " + l->text;
            e.detail = detail.c_str();
            m_owner.emit(e);
        }
    }
}

void event_loop::adopt(const accepted_peer& a) {
    uint64_t id = m_owner.next_id.fetch_add(1, std::memory_order_relaxed);
    connection* c = new (std::nothrow) connection(*this, a, id);
    if (!c) {
        ::close(a.fd);
        m_owner.release(a.peer_key);
        m_load.fetch_sub(1, std::memory_order_relaxed);
        server_event e{server_event::warning};
        std::string why = "no memory for a connection on " + a.from->text;
        e.detail = why.c_str();
        m_owner.emit(e);
        return;
    }
    c->events = EPOLLIN;
    if (!watch(a.fd, EPOLLIN, c)) {
        std::string why =
            "cannot watch a connection on " + a.from->text + ": " + std::strerror(errno);
        delete c;  // closes the socket
        m_load.fetch_sub(1, std::memory_order_relaxed);
        server_event e{server_event::warning};
        e.detail = why.c_str();
        m_owner.emit(e);
        return;
    }
    c->next = m_head;
    if (m_head) m_head->prev = c;
    m_head = c;
    m_owner.connections.fetch_add(1, std::memory_order_relaxed);
    m_owner.emit(c->event(server_event::accepted));
    c->start();
}

connection* event_loop::find(uint64_t id) const {
    for (connection* c = m_head; c; c = c->next)
        if (c->id == id && !c->closed) return c;
    return nullptr;
}

void event_loop::forget(connection* c) {
    if (c->prev) c->prev->next = c->next;
    if (c->next) c->next->prev = c->prev;
    if (m_head == c) m_head = c->next;
    c->prev = c->next = nullptr;
    const size_t left = m_owner.connections.fetch_sub(1, std::memory_order_relaxed) - 1;
    m_load.fetch_sub(1, std::memory_order_relaxed);
    m_dead.push_back(c);
    m_owner.connection_gone(left);
}

void event_loop::defer(connection* c) { m_ready.push_back(c); }

void event_loop::serve_deferred() {
    if (m_ready.empty()) return;
    m_serving.swap(m_ready);  // what they defer again waits for the next round
    for (connection* c : m_serving) {
        if (c->closed) continue;
        c->resume();
        // A resume that found nothing to read waits for epoll again.
        if (!c->monitor) c->update_interest();
    }
    m_serving.clear();
}

void event_loop::shm_busy(connection* c) {
    if (c->shm_busy) return;
    try {
        m_shm_busy.push_back(c);
    } catch (const std::bad_alloc&) {
        return;  // not watched while busy: its doorbell still wakes the loop
    }
    c->shm_busy = true;
}

void event_loop::serve_rings() {
    if (m_shm_busy.empty()) return;
    m_shm_round.assign(m_shm_busy.begin(), m_shm_busy.end());
    for (connection* c : m_shm_round)
        if (c->shm_ready()) c->on_ring();
    m_shm_round.clear();
}

namespace {

int64_t spin_clock_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

bool event_loop::rings_stay_busy() {
    const int64_t end = spin_clock_ns() + m_owner.settings.shm_spin_ns;
    do {
        for (const connection* c : m_shm_busy)
            if (c->shm_ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } while (spin_clock_ns() < end);
    // Going to sleep: every busy ring asks for its doorbell; one written meanwhile keeps
    // the loop awake (and all stay busy, their doorbells asked for, which costs one ring).
    bool any = false;
    for (connection* c : m_shm_busy)
        if (c->shm_arm()) any = true;
    if (any) return true;
    for (connection* c : m_shm_busy) c->shm_busy = false;
    m_shm_busy.clear();
    return false;
}

void event_loop::reap() {
    if (m_dead.empty()) return;
    if (!m_shm_busy.empty()) {
        m_shm_busy.erase(std::remove_if(m_shm_busy.begin(), m_shm_busy.end(),
                                        [](const connection* c) { return c->closed; }),
                         m_shm_busy.end());
    }
    if (!m_ready.empty()) {
        m_ready.erase(std::remove_if(m_ready.begin(), m_ready.end(),
                                     [](const connection* c) { return c->closed; }),
                      m_ready.end());
    }
    m_closed_since_trim += m_dead.size();
    for (connection* c : m_dead) delete c;
    m_dead.clear();
}

bool event_loop::wants_tick() const {
    return !m_paused.empty() || m_handshakes > 0 || m_tls_buffers_held > 0 || m_owner.timed() ||
           trim_due() || m_owner.refusals_waiting();
}

bool event_loop::trim_due() const {
    // A mass close, or the stragglers of one that closed after its trim.
    return m_closed_since_trim >= trim_after_closes ||
           (m_closed_since_trim >= trim_stragglers && m_last_trim_ms != 0 &&
            m_now_ms - m_last_trim_ms < 2 * trim_interval_ms);
}

void event_loop::tick() {
    m_next_tick_ms = m_now_ms + tick_ms;
    for (size_t i = 0; i < m_paused.size();) {
        paused_listener& p = m_paused[i];
        if (p.until_ms > m_now_ms) {
            ++i;
            continue;
        }
        // With several loops the listener may be watched with EPOLLEXCLUSIVE, which
        // cannot be modified: it was taken out of the set, and goes back in the same way.
        const bool exclusive = m_owner.loops.size() > 1 && p.l->loop < 0;
        p.l->restore_reserve();
        if (!watch(p.l->fd, EPOLLIN | (exclusive ? EPOLLEXCLUSIVE : 0u), p.l)) {
            p.until_ms = m_now_ms + descriptor_backoff_ms;  // still out of room: later
            ++i;
            continue;
        }
        m_paused.erase(m_paused.begin() + static_cast<long>(i));
    }
    if (m_head && (m_handshakes > 0 || m_owner.timed())) check_deadlines();
    if (m_tls_buffers_held > 0 && m_now_ms - m_last_buffer_sweep_ms >= 1000) {
        m_last_buffer_sweep_ms = m_now_ms;
        for (connection* c = m_head; c; c = c->next) c->release_idle_buffers(m_now_ms);
    }
    m_owner.report_refusals();
    if (trim_due() && m_now_ms - m_last_trim_ms >= trim_interval_ms) give_memory_back();
}

void event_loop::pause_listener(listener* l) {
    for (const paused_listener& p : m_paused)
        if (p.l == l) return;
    unwatch(l->fd);
    try {
        m_paused.push_back({l, coarse_now_ms() + descriptor_backoff_ms});
    } catch (const std::bad_alloc&) {
        // Cannot remember it: keep watching it rather than lose the listener.
        const bool exclusive = m_owner.loops.size() > 1 && l->loop < 0;
        watch(l->fd, EPOLLIN | (exclusive ? EPOLLEXCLUSIVE : 0u), l);
        return;
    }
    m_next_tick_ms = 0;  // the tick runs from the next wake-up on
}

void event_loop::check_deadlines() {
    for (connection* c = m_head; c;) {
        connection* next = c->next;  // a connection that closes leaves the list
        c->check_deadlines(m_now_ms);
        c = next;
    }
}

void event_loop::give_memory_back() {
    m_closed_since_trim = 0;
    m_last_trim_ms = m_now_ms;
#ifdef __GLIBC__
    // The blocks of the peers that left are free in the heap but still resident: give
    // the free pages back (every arena), so that the process returns to its size.
    malloc_trim(0);
    // That leaves the free space at the end of a thread's arena resident, and gathering
    // the free blocks may just have made it most of this loop's arena: tens of MiB after
    // a mass close. glibc gives that end back when a block this large is freed in the
    // arena, so free one here, on the loop's own thread (the write keeps the pair).
    if (void* block = std::malloc(buffer_pool::block_size)) {
        static_cast<volatile char*>(block)[0] = 0;
        std::free(block);
    }
#endif
}

void event_loop::close_all() {
    while (m_head) m_head->close(0, "the server stopped");
    reap();
    for (const accepted_peer& a : m_inbox) {
        ::close(a.fd);
        m_owner.release(a.peer_key);
    }
    m_inbox.clear();
    if (m_wakefd >= 0) {
        ::close(m_wakefd);
        m_wakefd = -1;
    }
    if (m_epfd >= 0) {
        ::close(m_epfd);
        m_epfd = -1;
    }
}

}  // namespace zor

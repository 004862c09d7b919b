// One serving loop: an epoll set, the connections it serves and their buffer pool. Only
// its own thread touches them; hand_over and wake may be called from any thread (wake
// also from a signal handler).
#ifndef ZOR_SRC_SERVER_EVENT_LOOP_H
#define ZOR_SRC_SERVER_EVENT_LOOP_H

#include <zor/frame.h>
#include <zor/server.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/io_source.h"
#include "server/listener.h"

namespace zor {

class connection;
struct later_reply_queue;

class event_loop {
    friend struct handover_access;  // server/handover.cpp: detaching and adopting connections

   public:
    event_loop(server::state& owner, unsigned index);
    ~event_loop() { close_all(); }
    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;

    // Creates the epoll set and the wake-up eventfd. ERR_FAILED with err.
    int open(std::string& err);
    bool watch(int fd, uint32_t events, io_source* src);
    bool modify(int fd, uint32_t events, io_source* src);
    void unwatch(int fd);
    // Serves until the server stops.
    void run();
    void wake();
    // Queues a connection accepted elsewhere; the loop adopts it when woken. False when
    // no memory can be had (the caller closes the socket).
    bool hand_over(const accepted_peer& a);
    // Closes every connection and queued socket, then the epoll set. Loop not running.
    void close_all();
    // After a drain, once the loop has ended: writes every connection's answers out (until
    // deadline_ms on the coarse clock), closes each (a TLS session with its close-notify)
    // and adds its socket, shut for writing, to lingering for the caller to close.
    void end_drained(int64_t deadline_ms, std::vector<int>& lingering);
    // Carries out this loop's share of a hand-over while serving (server/handover.cpp), on
    // its own thread between two rounds; last: the loop's run has ended.
    void handover_step(bool last);
    bool handover_due() const;

    // Connections served or queued here; what the accepting loop balances on.
    size_t load() const { return m_load.load(std::memory_order_relaxed); }

    server::state& owner() { return m_owner; }
    unsigned index() const { return m_index; }
    buffer_pool& pool() { return m_pool; }
    // Its queue of late answers (zor/later_reply.h), which outlives it.
    const std::shared_ptr<later_reply_queue>& later() const { return m_later; }
    // The open connection with that id, or null; walks the list (late answers are few).
    connection* find(uint64_t id) const;
    // Called by a connection that closed: it leaves the list and is deleted after the round.
    void forget(connection* c);
    // Called by a connection that used up its turn with messages still buffered: it is
    // served again after the other connections' events of this round.
    void defer(connection* c);
    // A shared-memory connection that read or was rung: the loop looks at its ring in
    // every round, and while it has nothing else to do watches it for a bounded time
    // (server_settings::shm_spin_ns) before it asks for the doorbell and sleeps.
    void shm_busy(connection* c);

    // The loop's coarse clock, read once per wake-up while timers are wanted (see tick).
    int64_t now_ms() const { return m_now_ms; }
    // A TLS handshake started or ended here: the tick runs while any is under way.
    void handshakes(int delta) { m_handshakes += delta; }
    // TLS connections here that hold their record buffers: the tick frees those of quiet
    // ones, and runs only while there are any.
    void tls_buffers_held(int delta) { m_tls_buffers_held += delta; }

   private:
    void adopt(const accepted_peer& a);
    void adopt_queued();
    void accept_all(listener* l);
    event_loop& pick_loop();
    void serve_deferred();
    // Serves the busy rings that have messages, a turn each.
    void serve_rings();
    // Before a sleep: true when a busy ring has messages within the spin, or got some
    // while the doorbells were asked for; false once every one of them will ring.
    bool rings_stay_busy();
    void reap();
    // What the loop does on its tick (every tick_ms while wanted): listeners paused at
    // the descriptor limit watched again, deadlines of connections checked, refusals
    // reported, memory of a mass close given back.
    bool wants_tick() const;
    void tick();
    void pause_listener(listener* l);
    void check_deadlines();
    void give_memory_back();
    bool trim_due() const;
    void unwatch_handed_listeners();
    void give_up_connections(std::vector<handed_connection>& out);
    // The whole messages left in the connections' buffers, served before the last flush.
    void finish_buffered();

    server::state& m_owner;
    const unsigned m_index;
    int m_epfd = -1;
    int m_wakefd = -1;
    io_source m_wake_src{io_source::wake_kind};
    buffer_pool m_pool;
    connection* m_head = nullptr;          // open connections
    std::vector<connection*> m_dead;       // closed in this round, deleted after it
    std::vector<connection*> m_ready;      // deferred: messages buffered, served next
    std::vector<connection*> m_serving;    // the deferred ones taken over for this round
    std::vector<connection*> m_shm_busy;   // shared-memory connections served of late
    std::vector<connection*> m_shm_round;  // the busy ones taken over for this round
    std::atomic<size_t> m_load{0};
    std::shared_ptr<later_reply_queue> m_later;
    std::mutex m_inbox_lock;  // guards m_inbox only; never held across a system call
    std::vector<accepted_peer> m_inbox;
    std::vector<accepted_peer> m_adopting;  // the inbox taken over, on the loop's thread
    unsigned m_next_pick = 0;               // where the search for a loop starts
    unsigned m_handover_done = 0;           // phases of the live hand-over carried out

    int64_t m_now_ms = 0;
    int64_t m_next_tick_ms = 0;
    int m_handshakes = 0;
    int m_tls_buffers_held = 0;
    // Listeners this loop stopped watching at the descriptor limit, and when to watch
    // them again: accepting then would only meet the limit again, over and over.
    struct paused_listener {
        listener* l;
        int64_t until_ms;
    };
    std::vector<paused_listener> m_paused;
    // Connections closed since memory was last given back to the system, and when.
    size_t m_closed_since_trim = 0;
    int64_t m_last_trim_ms = 0;
    int64_t m_last_buffer_sweep_ms = 0;  // TLS connections' idle buffers, once a second
};

}  // namespace zor

#endif

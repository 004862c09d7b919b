// What the loops of one server share: the runtime, the settings, the listeners, the
// dispatch lock and the counters.
#ifndef ZOR_SRC_SERVER_SERVER_STATE_H
#define ZOR_SRC_SERVER_SERVER_STATE_H

#include <zor/runtime.h>
#include <zor/server.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/event_loop.h"
#include "server/io_source.h"
#include "server/listener.h"
#include "server/metrics_exporter.h"
#include "server/monitor.h"
#include "server/tasks.h"
#include "tls/tls.h"

namespace zor {

struct server::state {
    state(zorcore& c, server_settings s) : core(c), settings(std::move(s)) {}

    void emit(const server_event& e) const {
        if (settings.events) settings.events(e);
    }
    bool stopping() const { return m_stopping.load(std::memory_order_relaxed); }
    // Stops every loop; async-signal-safe (an atomic store and eventfd writes).
    void request_stop();
    // A loop cannot go on: report it, mark the server failed and stop it.
    void fail(const std::string& why);
    bool shared_dispatch() const { return loops.size() > 1; }

    zorcore& core;
    server_settings settings;
    std::vector<std::unique_ptr<listener>> listeners;
    // Filled before any loop runs and never resized while one does, so that stop() may
    // walk it from a signal handler; ready counts the loops whose wake-up exists.
    std::vector<std::unique_ptr<event_loop>> loops;
    std::atomic<unsigned> ready{0};
    // The dispatch lock, with more than one loop: one mutex per loop, each on a cache line
    // of its own. A dispatch to a concurrent method holds its own loop's mutex only, so
    // loops never touch each other's memory for it; every other dispatch (and whatever
    // else changes the dispatcher) holds all of them, taken in loop order.
    struct alignas(64) loop_lock {
        std::mutex m;
    };
    std::unique_ptr<loop_lock[]> loop_locks;
    void lock_all();
    void unlock_all();
    server_tasks tasks;  // server::post
    std::atomic<size_t> connections{0};
    std::atomic<size_t> shm_connections{0};  // of them, on shared memory now
    std::atomic<uint64_t> next_id{1};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> running{false};
    std::atomic<bool> detached{false};  // detach() took the listeners and connections
    // The loops serve what detach left (keep_serving): drain() waits on ended for the last
    // connection to go, then ends those left.
    std::atomic<bool> draining{false};
    std::vector<std::thread> threads;  // loops of the server's own; under threads_lock
    std::mutex threads_lock;

    /* Life cycle: set up (listen, adopt, adopt_state), serve once (run or start), end */
    // Held by the calls that set the server up and by run() and start() while they start
    // the loops: a listener is either in the list before the loops read it, or refused.
    // Recursive: adopt_state adopts each listener through adopt().
    std::recursive_mutex setup_lock;
    // 0 (with err) while the listeners and connections may still change: before run() or
    // start(); else ERR_EXISTS with a reason that names what (e.g. "cannot listen on X").
    // Under setup_lock.
    int refuse_setup(const std::string& what, std::string* err) const;
    // Whether this thread is one of the server's serving threads (a loop runs on it: a
    // handler, a posted task, an event sink), which must not wait for the loops to end.
    bool on_serving_thread() const;
    // Queues task for loop 0's next round. 0, or ERR_FAILED when the loops do not serve
    // (not started, stopping), ERR_NO_BUFFER when the queue cannot grow.
    int post_task(std::function<void()> task);
    // Loops that were started and have not ended yet (run()'s own included), under
    // ended_lock; ended tells when it reaches 0.
    std::mutex ended_lock;
    std::condition_variable ended;
    unsigned loops_running = 0;
    // A loop ended (or the count of loops that will never start, when starting failed).
    void loops_ended(unsigned n);
    // run() is under way in some thread: the destructor waits for run_ended.
    std::mutex run_lock;
    std::condition_variable run_ended;
    bool in_run = false;
    // Counters, monitors and the server's own interface (server/monitor.h).
    std::unique_ptr<monitor_hub> monitors;
    // GET /metrics (server/metrics_exporter.h), when settings.metrics names an address;
    // closed once the loops have ended.
    std::unique_ptr<metrics_exporter> metrics;

    /* Limits */
    enum refusal { over_max_connections, over_max_per_peer, out_of_descriptors };
    // Takes a place for a peer just accepted: false (nothing taken) when it would pass
    // max_connections or max_per_peer. key: the peer's name for max_per_peer ("" when
    // that limit is off or the peer is unknown).
    bool admit(const std::string& key, refusal& why);
    // Gives the place back when the connection goes.
    void release(const std::string& key);
    // Counts a turned-away peer and reports (event limited) at most once a second.
    void note_refusal(refusal why);
    // Reports the refusals counted since the last report when a second has passed; the
    // loops call it on their tick. True while some are still waiting to be told.
    bool report_refusals();
    bool refusals_waiting() const {
        return m_refused[0].load(std::memory_order_relaxed) +
                   m_refused[1].load(std::memory_order_relaxed) +
                   m_refused[2].load(std::memory_order_relaxed) !=
               0;
    }
    std::atomic<size_t> admitted{0};  // places taken: connections open or on their way
    std::mutex per_peer_lock;
    std::unordered_map<std::string, unsigned> per_peer;
    std::atomic<uint64_t> m_refused[3] = {};
    std::atomic<int64_t> m_last_report_us{INT64_MIN / 2};  // CLOCK_MONOTONIC
    // Whether the loops need their tick for the settings alone (timeouts); handshakes,
    // TLS buffers, paused listeners and reports ask for it in each loop.
    // Set when the loops start: only listeners where the timeouts apply (network ones, or
    // any with local_timeouts) need it, so that a local-only server with the default
    // message deadline never wakes for it.
    bool timed() const { return m_timed; }
    bool m_timed = false;

    /* Signals (server::take_signals): read by loop 0 */
    int signal_fd = -1;
    std::function<void(int)> on_signal;
    io_source signal_src{io_source::signal_kind};
    // Reads every signal waiting on signal_fd, hands each to on_signal, stops on SIGINT
    // and SIGTERM.
    void read_signals();

    /* TLS */
    tls_context_holder tls;

    /* Handing over while serving (detach with keep_serving; server/handover.cpp) */
    // The request every loop carries out on its own thread at the end of a round: phase 1
    // stops watching the listeners, phase 2 gives up the connections that can move. The
    // caller raises the phase once every loop is through the one before. A loop whose run
    // ends carries out whatever was asked, and from then on no request may begin
    // (loops_out), so that none waits for a loop that is gone.
    struct live_handover {
        std::mutex lock;
        std::condition_variable progressed;
        std::atomic<unsigned> phase{0};
        unsigned through[2] = {0, 0};   // loops through phase 1 and phase 2
        unsigned loops_out = 0;         // loops whose run has ended
        std::vector<listener*> handed;  // in the record's order; set before phase 1
        std::vector<std::vector<handed_connection>> taken;  // per loop, its own slot only
    } live;
    // A connection left: wakes drain() when it was the last one.
    void connection_gone(size_t left) {
        if (left != 0 || !draining.load(std::memory_order_relaxed)) return;
        std::lock_guard<std::mutex> g(ended_lock);
        ended.notify_all();
    }
};

// Monotonic milliseconds, coarse (a tick's precision is all the timers need).
int64_t coarse_now_ms();

}  // namespace zor

#endif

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
    std::vector<std::thread> threads;  // loops of the server's own; under threads_lock
    std::mutex threads_lock;
    // run() is under way in some thread: the destructor waits for run_ended.
    std::mutex run_lock;
    std::condition_variable run_ended;
    bool in_run = false;
    // Counters, monitors and the server's own interface (server/monitor.h).
    std::unique_ptr<monitor_hub> monitors;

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
    bool timed() const { return settings.idle_timeout_ms || settings.message_timeout_ms; }

    /* Signals (server::take_signals): read by loop 0 */
    int signal_fd = -1;
    std::function<void(int)> on_signal;
    io_source signal_src{io_source::signal_kind};
    // Reads every signal waiting on signal_fd, hands each to on_signal, stops on SIGINT
    // and SIGTERM.
    void read_signals();

    /* TLS */
    tls_context_holder tls;
};

// Monotonic milliseconds, coarse (a tick's precision is all the timers need).
int64_t coarse_now_ms();

}  // namespace zor

#endif

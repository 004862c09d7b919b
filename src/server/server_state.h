// What the loops of one server share: the runtime, the settings, the listeners, the
// dispatch lock and the counters.
#ifndef ZOR_SRC_SERVER_SERVER_STATE_H
#define ZOR_SRC_SERVER_SERVER_STATE_H

#include <zor/runtime.h>
#include <zor/server.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/event_loop.h"
#include "server/listener.h"
#include "server/tasks.h"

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
    std::atomic<uint64_t> next_id{1};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> running{false};
    std::vector<std::thread> threads;
};

}  // namespace zor

#endif

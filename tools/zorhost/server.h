// The serving side of the host: listeners, accepted connections and the serving loops that
// read, dispatch and write for them.
//
// The server runs one or more serving loops, each a thread of the runtime's table with an
// epoll set and connections of its own. Loop 0 also watches the listeners and the stop
// signal: it accepts every connection and hands it to the loop that holds the fewest
// (itself included), and from then on only that loop touches the connection. So the
// system calls of different connections (recv, send, epoll_wait, waking the peer) run in
// parallel, while every dispatch runs under one mutex: the dispatcher is used by one
// thread at a time, as it requires. A stub's first call loads its plugin inside the
// dispatch, and the plugin's init entry calls the dispatcher directly (register_handler,
// then the stub's set_replacer) on the same thread; that never goes through the server,
// so the mutex is never taken twice by one thread and a plain std::mutex is enough.
// With one loop there is no mutex at all: that loop is the only thread that dispatches.
// wake() may be called from any thread.
#ifndef ZORHOST_SERVER_H
#define ZORHOST_SERVER_H

#include <sys/types.h>
#include <zor/runtime.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/address.h"
#include "zorhost/buffers.h"
#include "zorhost/connection.h"

namespace vodavu {
class thread;
}

namespace zorhost {

struct server_settings {
    unsigned socket_mode = 0600;    // of local socket files
    bool allow_exit = false;        // meta.exit stops the host
    std::vector<uid_t> allow_uids;  // empty: no user filter
    int signal_fd = -1;             // readable when SIGINT or SIGTERM arrived
    unsigned loops = 1;             // serving loops, at least 1
};

class event_loop;

class server {
   public:
    server(zor::zorcore& core, server_settings settings);
    ~server();  // shutdown()
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Creates the serving loops (an epoll set each) and opens a listener per address. False
    // with a message in err; listeners opened before the failure stay open until
    // shutdown().
    bool open(const std::vector<zortools::address>& addresses, std::string& err);
    // The listeners' addresses as peers reach them ("tcp:127.0.0.1:40123" for port 0).
    std::vector<std::string> listening() const;

    unsigned loop_count() const { return static_cast<unsigned>(m_loops.size()); }
    // Serving loop `index`: serves its connections until self is asked to stop (or the host
    // is stopped). Each loop runs on a thread of its own.
    void run(unsigned index, vodavu::thread& self);
    // Wakes loop `index` out of its wait; any thread.
    void wake(unsigned index);
    // True when a loop ended on a failure of its own (not on a stop request).
    bool failed() const { return m_failed.load(); }

    // Closes every connection and listener and removes the socket files this server made.
    // Call only when no loop runs.
    void shutdown();

    // Open connections over all loops; any thread.
    size_t connection_count() const { return m_connections.load(); }

   private:
    friend class event_loop;

    bool open_local(const zortools::address& a, std::string& err);
    bool open_tcp(const zortools::address& a, std::string& err);
    bool stopping() const { return m_stopping.load(std::memory_order_relaxed); }
    void request_stop();  // any loop: the host stops, every loop is woken

    zor::zorcore& m_core;
    server_settings m_settings;
    std::vector<std::unique_ptr<event_loop>> m_loops;
    std::vector<std::unique_ptr<listener>> m_listeners;
    std::mutex m_dispatch_lock;  // held around each batch of dispatches (more than one loop)
    std::atomic<size_t> m_connections{0};
    std::atomic<uint64_t> m_next_id{1};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_failed{false};
};

}  // namespace zorhost

#endif

// The serving side of the host: listeners, accepted connections and the one event loop
// that reads, dispatches and writes for all of them.
//
// Everything after open() runs on the loop's thread (a thread of the runtime's table),
// which is also the only thread that dispatches: registration, dispatch and a stub's load
// are serialized by there being one such thread, and nothing is locked around a dispatch,
// so a stub's plugin may re-enter the dispatcher. wake() may be called from any thread.
#ifndef ZORHOST_SERVER_H
#define ZORHOST_SERVER_H

#include <sys/types.h>
#include <zor/runtime.h>

#include <cstdint>
#include <memory>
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
};

class server {
   public:
    server(zor::zorcore& core, server_settings settings);
    ~server();  // shutdown()
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Creates the epoll set and opens a listener per address. False with a message in err;
    // listeners opened before the failure stay open until shutdown().
    bool open(const std::vector<zortools::address>& addresses, std::string& err);
    // The listeners' addresses as peers reach them ("tcp:127.0.0.1:40123" for port 0).
    std::vector<std::string> listening() const;

    // The event loop: serves until self is asked to stop (or the host is stopped).
    void run(vodavu::thread& self);
    // Wakes the loop out of its wait; any thread.
    void wake();
    // True when the loop ended on a failure of its own (not on a stop request).
    bool failed() const { return m_failed; }

    // Closes every connection and listener and removes the socket files this server made.
    // Call only when the loop does not run.
    void shutdown();

    size_t connection_count() const { return m_connections; }

   private:
    bool open_local(const zortools::address& a, std::string& err);
    bool open_tcp(const zortools::address& a, std::string& err);
    bool watch(int fd, uint32_t events, io_source* src);

    void accept_all(listener* l);
    void on_connection_event(connection* c, uint32_t ev);
    void handle_read(connection* c);
    void handle_write(connection* c);
    void serve(connection* c);
    void dispatch_frames(connection* c);
    void flush_once(connection* c);
    void update_interest(connection* c);
    void peer_finished(connection* c);
    void close_connection(connection* c);
    void on_exit_request(connection* c);
    void on_stop_signal();
    void reap();

    zor::zorcore& m_core;
    server_settings m_settings;
    int m_epfd = -1;
    int m_wakefd = -1;
    int m_reserve_fd = -1;  // kept free, so that a connection can be turned away at EMFILE
    io_source m_wake_src{io_source::wake_kind};
    io_source m_signal_src{io_source::signal_kind};
    std::vector<std::unique_ptr<listener>> m_listeners;
    buffer_pool m_pool;
    connection* m_head = nullptr;  // open connections
    size_t m_connections = 0;
    std::vector<connection*> m_dead;  // closed in this round, deleted after it
    uint64_t m_next_id = 1;
    bool m_stopping = false;
    bool m_failed = false;
};

}  // namespace zorhost

#endif

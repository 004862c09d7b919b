// What a service manager hands zorhost and what zorhost tells it back.
//
// Socket activation: a manager that opened the listening sockets itself passes them as
// descriptors 3, 4, ... and says so in LISTEN_PID (this process), LISTEN_FDS (how many)
// and LISTEN_FDNAMES (':'-separated names). The variables are taken out of the
// environment once read, so that a program this process starts does not believe the
// sockets are meant for it.
//
// Notification: with NOTIFY_SOCKET set (a path, or '@' for the abstract namespace), state
// lines go to that datagram socket ("READY=1", "STATUS=...", "RELOADING=1",
// "STOPPING=1"). Without it every notify call does nothing. Sends never block: a manager
// that does not read loses a line rather than stalls a serving loop.
//
// Both protocols are read and written directly (a few lines of socket code) rather than
// through a client library, so that zorhost has no dependency that only this needs.
#ifndef ZORHOST_SERVICE_H
#define ZORHOST_SERVICE_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorhost {

/* Socket activation */

struct passed_socket {
    int fd;
    std::string name;  // from LISTEN_FDNAMES; "" when none was given
};

// The sockets passed to this process, made close-on-exec, and the variables removed.
// Empty when the variables are missing or meant for another process (LISTEN_PID). False
// with a message in err when they are malformed (a count that is no number or too big).
bool take_passed_sockets(std::vector<passed_socket>& out, std::string& err);

/* Notification */

// Sends one notification (lines separated by '\n'); false when NOTIFY_SOCKET is unset or
// the send failed. Safe from any thread.
bool notify(const std::string& state);
// True when NOTIFY_SOCKET is set.
bool notify_enabled();
// "MONOTONIC_USEC=..." of now, which a manager wants beside RELOADING=1.
std::string monotonic_usec_line();

// Keeps the manager's STATUS line current ("serving N connections"): poke() after a
// connection event asks for an update, which goes out at once unless one went out less
// than a quarter of a second ago; then it goes out when that time is up. Changes in the
// meantime coalesce into one line. Does nothing without NOTIFY_SOCKET.
class status_reporter {
   public:
    status_reporter() = default;
    ~status_reporter() { stop(); }
    status_reporter(const status_reporter&) = delete;
    status_reporter& operator=(const status_reporter&) = delete;

    // count gives the number of open connections; called on the reporter's thread.
    void start(std::function<size_t()> count);
    void poke();
    void stop();

   private:
    void run();

    std::function<size_t()> m_count;
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_poked = false;
    bool m_stop = false;
    std::thread m_thread;
    std::atomic<bool> m_running{false};  // m_thread runs: what the loops may read
};

}  // namespace zorhost

#endif

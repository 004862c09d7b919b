// Upgrading zorhost in place: the running host starts its own binary anew and hands the
// new process every listening socket and connection, so that no peer is dropped.
//
//   old                                      new (ZORHOST_HANDOVER_FD=N in its environment)
//   start the successor (fork, exec) ------> loads its plugin lists (as at any start)
//   wait for "ready"            <----------- "ready PID"
//   stop the loops between two messages,
//   detach, send the record (SCM_RIGHTS) --> adopt listeners and connections
//   wait for "ok"               <----------- "ok", then serve
//   exit (MAINPID=new to a service manager)
//
// With a tls: listener the old host hands over while its loops serve on: the listeners (the
// TLS one included: the successor serves it with the certificates of its own options) and
// every connection but the TLS ones, whose sessions live in this process. It then serves
// those until they close or the drain deadline (--upgrade-drain) passes, closes them with
// a close-notify and exits. Its monitors are told, by an end record, why their stream
// ends. If the successor fails after the record went out, the old host serves the record
// again on a new server, and the TLS connections end.
//
// The old host waits in a thread of its own, beside the serving loops, which serve every
// peer as ever meanwhile (the caller of the upgrade is answered from that thread). If the
// successor does not say "ready" (it failed to start, its binary is gone, its lists do not
// load) the old host has changed nothing and goes on serving. If it fails after
// the record went out but before "ok", the old host adopts its own record again.
//
// This file is the old host's side; takeover.h is the new process's side, and
// handover_words.h what the two say to each other.
#ifndef ZORHOST_UPGRADE_H
#define ZORHOST_UPGRADE_H

#include <sys/types.h>
#include <zor/server.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zorhost {

// Kept from main: the command line and the binary to start anew (resolved at start, so
// that a binary replaced on disk since is the one started).
void set_command_line(int argc, char** argv);

// One host's upgrades, one at a time. begin() claims the upgrade and starts the thread
// that starts the successor and waits for it; once it is ready, the thread stops the
// loops of the live server, and the serving thread (host::serve) asks successor_waiting()
// and hands over. Every member may be called from any thread unless it says otherwise.
class upgrade {
   public:
    // The outcome: 0 with the successor's pid, or ERR_FAILED with why (the host then
    // serves on unchanged).
    using told_fn = std::function<void(int code, const std::string& message)>;

    // live: the server that serves now, as the host publishes it for other threads.
    explicit upgrade(const std::atomic<zor::server*>& live) : m_live(live) {}
    // How long the TLS connections left with this process are served after a hand-over.
    void set_drain_seconds(unsigned s) { m_drain_s = s; }
    ~upgrade() { stop(); }
    upgrade(const upgrade&) = delete;
    upgrade& operator=(const upgrade&) = delete;

    // Claims the upgrade and carries it out in a thread of its own, beside the loops: it
    // starts the successor, waits for its "ready" and then stops the loops so that the
    // serving thread hands every socket over. No dispatch waits for the new process. told
    // (may be null) is called in that thread once the outcome is known, on success before
    // the loops stop. Returns 0 once under way; ERR_EXISTS while another is under way,
    // ERR_FAILED when the host does not serve (yet or
    // any more) or no thread can be started, each with why in message (told is not called
    // then).
    int begin(told_fn told, std::string& message);

    // The serving thread, once the loops ended: whether a successor waits for the record.
    // When none does, the serving has ended for good, and an upgrade that gets ready later
    // abandons its successor.
    bool successor_waiting();

    // The serving thread, after successor_waiting() said yes: detaches old (whose loops
    // have ended) and sends its record to the successor. True once the successor took
    // everything. Otherwise the successor is ended and take_back is called with the record
    // (empty if old could not detach it), to serve it again on a server of the host's,
    // before another upgrade may begin.
    bool hand_over(zor::server& old, const std::function<void(zor::handover_state&)>& take_back);

    // The serving thread, once the loops ended: a hand-over while serving failed after
    // the record went out, and out is that record, to be served again on a new server of
    // the host's; taken_back() once it serves, so that another upgrade may begin.
    bool take_back(zor::handover_state& out);
    void taken_back();

    // True once a successor serves in this host's place.
    bool handed_over() const { return m_handed_over.load(); }

    // The host stops: cancels a wait for the successor and collects the thread. No upgrade
    // begins afterwards.
    void stop();

   private:
    void run(const told_fn& told);  // the upgrade's thread
    static bool has_tls_listener(const zor::server& srv);
    // The upgrade's thread, with a tls: listener: hands over beside the serving loops, then
    // drains the TLS connections left here.
    void hand_over_serving(zor::server& live, int sock);

    const std::atomic<zor::server*>& m_live;
    std::atomic<bool> m_upgrading{false};  // claimed by begin until the upgrade is over
    std::atomic<bool> m_handed_over{false};
    // Set by the upgrade's thread once the successor is ready; the serving thread takes it.
    std::atomic<int> m_successor_sock{-1};
    pid_t m_successor_pid = 0;  // the serving thread's, once m_successor_sock is set
    std::thread m_thread;
    std::mutex m_lock;  // the two below, and the thread's start and join
    bool m_serving_ended = false;
    int m_cancel = -1;  // eventfd: the host stops, the wait for "ready" ends
    bool m_take_back_due = false;
    zor::handover_state m_taken_back;
    unsigned m_drain_s = 30;
};

}  // namespace zorhost

#endif

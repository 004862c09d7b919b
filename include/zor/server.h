// zor/server.h: serving a runtime's dispatcher on sockets.
//
// A `server` listens on local-domain, TCP and TLS addresses (or on listening sockets that
// the program already holds, such as sockets passed by a service manager), accepts
// connections and serves every message that arrives on them through the dispatcher of
// a `zorcore`: commands go to the interfaces in its slots, and their answers go back on
// the connection they came from. It runs one or more serving loops (an epoll set each);
// every connection belongs to one loop for its whole life. Per connection it reads whole
// messages (a stream that does not continue with the message magic is closed, and only
// that connection), bounds the answers waiting to be written (past 1 MiB unread by the
// peer it stops reading from that peer until the peer catches up), and records who the
// peer is (peer_identity): its credentials on local sockets (uid and pid, SO_PEERCRED)
// and its verified certificate on TLS, which allow-lists of uids and of certificates can
// restrict. TLS (OpenSSL) runs inside the loops: handshakes never block one and have a
// deadline. Limits bound the connections (in all and per peer) and, on a coarse tick of
// the loops, how long a peer may stay idle or leave a message unfinished.
//
// A handler's C++ exception ends its call, not the server: the call is answered with
// ERR_FAILED and reason="..." (the exception's type and text for peers that peer_sees_detail
// admits, a generic text for every other peer), a handler_failed event carries the text,
// and the connection and its loop serve on. The dispatch lock is let go as the exception
// unwinds; what the handler had changed before it threw stays as it left it. Anything
// else that throws out of a loop (a posted task, say) stops the server with a failure
// event, and run() or wait() returns ERR_FAILED.
//
// The server prints nothing. What happens (a connection accepted, refused, closed, a
// frame that is not a message, an exit request, peers turned away over a limit, a
// failure) goes to the event sink that the program sets, on the thread of the loop where
// it happened.
//
// Threads: run() serves in the caller's thread (and in loops - 1 threads of its own);
// start() serves in threads of its own only. stop() may be called from any thread and
// from a signal handler; a program that stops on signals had better let the server take
// them (take_signals): they then arrive as a readable descriptor of loop 0, never lost.
// By default there is a loop per processor the process may use.
// With more than one loop, every dispatch runs alone under the server's dispatch lock
// (a dispatcher and its handlers are entered by one thread at a time, as they require),
// except dispatches to methods whose handler's concurrent(method) says true: those run
// side by side on all loops, never beside one that runs alone. A stub that loads its
// plugin inside a dispatch re-enters the dispatcher on the same thread, which the lock
// allows. With one loop no lock is taken at all. A connection's burst is served a
// bounded turn at a time (64 messages or 1 ms) before the loop's other connections get
// theirs. Other threads of the program that use the same dispatcher must not dispatch
// while the server runs.
//
// Life cycle: a server is set up (listen, adopt, adopt_state, take_signals), serves once
// (run() or start(), until stop()), and ends (wait(), then detach() or the destructor).
// Each step is refused out of its order with a result code that says which rule was met,
// and with a reason in err where the call takes one: a listener added while the loops
// run would be read by them as it is written, so listeners are added before run() or
// start() only (ERR_EXISTS later); a server that stopped does not serve again
// (ERR_UNSUPPORTED), since its connections may have been detached and a stop() must stay
// final for whoever asked it. To serve the same listeners and peers again, detach() them
// into a new server's adopt_state(): no peer is lost or refused on the way. A stopped
// server's listeners stay open until they are detached or the server is destroyed, so
// that the peers that connect meanwhile wait in the listen backlog for the server that
// takes them over; none of them is served by the stopped server, and the destructor
// closes their connections (and those of its own peers) when nothing took them. A program
// that stops for good destroys the server.
// A serving thread (a handler, a posted task, the event sink) may call stop(), never wait
// for the loops (wait() refuses: ERR_UNSUPPORTED) nor take their connections (detach()
// refuses: ERR_EXISTS), and must not destroy the server.
//
// Ownership: the server refers to the runtime, which must outlive it. It owns every
// listener and connection, and closes them when it is destroyed; it removes only the
// socket files that it made itself and that are still the ones it made.
#ifndef ZOR_SERVER_H
#define ZOR_SERVER_H

#include <signal.h>
#include <sys/types.h>
#include <zor/address.h>
#include <zor/peer.h>
#include <zor/tls.h>
#include <zor/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zor {

class zorcore;

class channel;

/* Who the peer is (peer_identity: zor/peer.h) */

// The peer of the connection that channel ch serves, or null when ch is not a connection
// of a server (a handler called in-process, a client's channel). A handler reads it for
// the command in hand, e.g. to admit a method only to the host's own user. Valid while
// the handler runs, on the serving thread.
ZOR_API const peer_identity* peer_of(const channel* ch);

// The disclosure rule: whether this peer may read the details behind an answer (module
// paths, load errors, the texts of a handler's exceptions, plugin descriptions, the
// counters and the traffic of the monitor interface). True for a peer on a local socket
// whose uid is the process's effective uid or root; false for every other peer: TCP and
// TLS peers (an address or a certificate names no account of this machine), other users,
// a local peer whose credentials are unknown. A peer without it gets the result code and
// a generic reason that names nothing of the process. The server applies it to its own
// answers (a handler's exception, zor/monitor.h) and a program applies it to its
// methods' answers. Any thread; reads nothing but who and the effective uid.
ZOR_API bool peer_sees_detail(const peer_identity& who);

/* Events */

struct server_event {
    enum kind_t {
        accepted,        // a connection is served from now on
        refused,         // a peer not on the allow-list (uid, certificate), or whose
                         // certificate the handshake refused (none, not signed by the
                         // client CA, expired: code ERR_FAILED, the reason in detail):
                         // closed at once
        closed,          // a connection ended (peer closed, failed, or the server stopped)
        bad_frame,       // bytes that are not a message: the connection is closed
        paused,          // the peer does not read its answers: reading stops for a while
        resumed,         // the peer caught up: reading goes on
        message_in,      // with trace_messages: a message as it arrived, before dispatch
        message_out,     // with trace_messages: a message queued to the peer
        handler_failed,  // a dispatch returned a negative result (code), or its handler
                         // threw: code ERR_FAILED, the exception's text in detail
        exit_requested,  // meta.exit with allow_exit: the server and the runtime stop
        exit_refused,    // meta.exit without allow_exit: answered with ERR_UNSUPPORTED
        warning,         // something the operator should know (detail), serving goes on
        failure,         // a loop cannot go on (detail): the server stops
        limited,         // peers turned away over a limit (max_connections, max_per_peer,
                         // out of descriptors), at most once a second with the counts in
                         // detail and code the number turned away since the last report
    } kind;
    uint64_t conn = 0;                   // the connection's id (from 1), 0 when none
    const char* listener = "";           // "unix:PATH" or "tcp:IP:PORT" the peer came through
    const char* peer = "";               // "uid 1000 pid 42 on unix:..." or "tcp:IP:PORT on ..."
    uid_t uid = static_cast<uid_t>(-1);  // local peers; -1 when unknown
    pid_t pid = 0;                       // local peers; 0 when unknown
    int code = 0;                  // handler_failed: the result; closed: why (0 = peer closed);
                                   // limited: how many were turned away; refused: ERR_FAILED
                                   // for a certificate the handshake refused, else 0
    const msg_hdr* hdr = nullptr;  // message_in, message_out, handler_failed
    const char* text = nullptr;    // message_in, message_out: the text ("" without)
    const char* detail = "";       // warning, failure, closed, paused, refused, handler_failed
                                   // (a handler's exception): for people
};

// Called on the thread of the loop where the event happened; several loops may call it
// at once. It must not block for long and must not call the server except stop().
using server_event_sink = std::function<void(const server_event&)>;

/* Settings */

// The message deadline for network peers that server_settings starts with (zorhost's).
constexpr unsigned default_message_timeout_ms = 30000;

struct server_settings {
    unsigned loops = 0;             // serving loops; 0: default_loop_count()
    unsigned socket_mode = 0600;    // of the local socket files the server makes
    bool allow_exit = false;        // meta.exit stops the server and the runtime
    std::vector<uid_t> allow_uids;  // local peers admitted; empty: any that can connect
    // tls peers admitted, each entry a certificate subject (as in peer_identity), the
    // SHA-256 of its public key in hex, or a subject alternative name: "URI:spiffe://
    // example.org/app" exactly, "DNS:name" (any case), "IP:addr" (the same address); no
    // wildcards. Empty: any peer that passed verification. Needs tls.client_ca_file, so
    // that every peer has a verified certificate.
    std::vector<std::string> allow_certs;
    bool trace_messages = false;  // message_in / message_out events (costs time)
    // Local peers that may monitor and read the counters (zor/monitor.h) besides those
    // that peer_sees_detail admits; TCP and TLS peers never may.
    std::vector<uid_t> allow_monitor_uids;
    size_t monitor_buffer = 1 << 20;  // record bytes queued per monitor; past it, drops
    // Monitors attached at once; one more is refused with ERR_NO_SLOT. Each holds up to
    // twice monitor_buffer while it is attached, given back to the system when it leaves.
    // 0: no limit.
    unsigned max_monitors = 64;
    // Counters of the program's own (plugin loads, say) that the stats answer adds as
    // <counter name="..." value="..."/>; called on a serving thread, under the dispatch lock.
    std::function<void(std::vector<std::pair<std::string, uint64_t>>&)> extra_counters;
    // Where GET /metrics answers with the counters in the Prometheus text format, on a
    // thread of its own: "tcp:IP:PORT" with IP in 127.0.0.0/8, or "unix:PATH". Empty: no
    // exporter (the default). The text names the interfaces and methods served, which the
    // stats answer shows only to privileged local peers: whoever reaches this address
    // sees them. Opened by open_metrics, or when the server starts.
    std::string metrics;
    server_event_sink events;  // null: events are dropped

    /* Limits: a connection over one is closed at once and counted (event limited) */
    size_t max_connections = 0;  // open connections; 0: default_max_connections()
    // Per uid (local) or per IP address (tcp, tls): an IPv6 peer per whole address (/128),
    // an IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 one. 0: no limit.
    unsigned max_per_peer = 0;
    // A connection that sends and receives nothing for idle_timeout_ms is closed; one whose
    // message started arriving and is not whole after message_timeout_ms is closed. 0: off.
    // Both are measured on a coarse tick (a tenth of a second or so) and apply to network
    // peers only unless local_timeouts is set: a local peer is a process of this machine
    // that the socket file's mode let in, and a long quiet connection is normal for it.
    // The message deadline is on by default (30 s, as zorhost has it): a network peer
    // that starts a message and never finishes it would otherwise hold its buffer (up to
    // a message's size) and its descriptor for as long as it likes. The tick runs only
    // on servers with a listener that a timeout applies to.
    unsigned idle_timeout_ms = 0;
    unsigned message_timeout_ms = default_message_timeout_ms;
    bool local_timeouts = false;

    /* Shared memory: a local peer connected to shm:PATH asks to move its messages to two
       rings in a memfd that the host makes (zor/monitor.h, server_shm) */
    bool offer_shm = true;  // false: the request is refused and the peer stays on its socket
    // Bytes of each of a connection's two rings: a power of two, 128 KiB to 1 GiB. A
    // connection maps 4 KiB + twice this; an idle one touches the 4 KiB and what its
    // traffic has passed through.
    size_t shm_ring_size = 128 * 1024;
    // How long a loop with nothing to do watches its busy rings before it sleeps in
    // epoll, in nanoseconds (a ring written meanwhile is served without a wake-up). A
    // sleep and its wake-up cost tens of microseconds of CPU on common machines: a spin
    // shorter than a pipelining peer's pause between batches sends both to sleep in turn.
    unsigned shm_spin_ns = 20000;
    // Connections that may use shared memory at once (each holds three more descriptors:
    // the memfd and two eventfds); the next ones are refused and stay on their sockets.
    // 0: no limit. The default max_connections leaves room for their descriptors.
    size_t shm_max_connections = 1024;

    tls_server_settings tls;
};

// The connections a server admits by default: most of the process's descriptor limit
// (RLIMIT_NOFILE now), with room left for its listeners, plugins and files.
ZOR_API size_t default_max_connections();

// The serving loops a server runs by default: the processors this process may run on
// (its CPU affinity, and its cgroup's CPU quota when one is set), at least 1 and at most
// max_default_loops.
constexpr unsigned max_default_loops = 16;
ZOR_API unsigned default_loop_count();

/* Signals */

// Blocks the signals of set in the calling thread; every thread it starts from then on
// inherits the mask. A program whose server takes signals (server::take_signals) calls it
// first thing in main, with the same set, before anything starts a thread: a thread that
// leaves a signal unblocked may take it instead, with its default action. Returns 0, or
// ERR_FAILED when the mask cannot be set.
ZOR_API int block_signals(const sigset_t& set);

/* Hand-over */

// What passes from one server to another: its listening sockets and its connections, each
// with what the first server knew of it. Descriptors are owned by whoever holds the record.
struct handed_listener {
    int fd = -1;
    bool owns_file = false;  // the socket file was made by the server: remove it at the end
    // Its peers handshake TLS first (a tls: listener; the listening socket itself is plain
    // TCP). Not on the wire: the receiving program knows its own tls: addresses and sets
    // it before adopt_state, which then serves it with its own settings.tls.
    bool tls = false;
};

struct handed_connection {
    int fd = -1;
    int listener = -1;  // index into handover_state::listeners: where the peer came in
    uid_t uid = static_cast<uid_t>(-1);  // local peers, as SO_PEERCRED told at accept
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
    // What the connection is carried over: peer_identity::transport_t's values (0 local,
    // 1 tcp, 2 tls, 3 shm).
    uint8_t transport = 0;
    // tcp and tls peers: the address family (4 or 6; 0 for a peer without an address), the
    // address in network order (an IPv4 one in the first 4 bytes, the rest zero) and the
    // port in network order.
    uint8_t family = 0;
    uint8_t address[16] = {};
    uint16_t port = 0;
    // The descriptors a transport needs beside the socket, in its order (shm: the shared
    // memory, then its event descriptors); none for local, tcp and tls. Owned like fd.
    std::vector<int> extra_fds;
    std::string input;   // received, not yet served: whole messages, then a partial one
    std::string output;  // answers not yet written to the peer
};

struct handover_state {
    std::vector<handed_listener> listeners;
    std::vector<handed_connection> connections;
};

// Sends the record over the local stream socket sock: a versioned header, then one record
// per listener and per connection, each carrying its descriptor (SCM_RIGHTS). The
// descriptors stay open here too. Returns 0, or ERR_FAILED with err.
ZOR_API int send_handover(int sock, const handover_state& st, std::string* err = nullptr);
// Receives what send_handover sent, within timeout_ms for each read: the record of this
// version and that of the version before (which carries IPv4 addresses only), so that a
// server of the earlier release can hand over to this one. Returns 0; ERR_TIMEOUT;
// ERR_CLOSED when the stream ends early; ERR_BAD_PARAM (with err) for a record of another
// version or a malformed one (a connection with more or fewer descriptors than its
// transport takes among them). On failure every descriptor received so far is closed.
ZOR_API int receive_handover(int sock, handover_state& out, int timeout_ms,
                             std::string* err = nullptr);
// Closes every descriptor of st and empties it.
ZOR_API void close_handover(handover_state& st);

/* The server */

class ZOR_API server {
   public:
    server(zorcore& core, server_settings settings);
    ~server();  // stops, waits for its threads, closes everything
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Listens on a: a local socket file is made with settings.socket_mode under a tight
    // umask (a stale file is replaced; a file that another process listens on is not),
    // TCP gets SO_REUSEADDR and port 0 picks a free port. A host name listens on every
    // address the name has (the hosts file, then DNS as zor/address.h says, within
    // listen_lookup_ms), all on one port (port 0: the one picked for the first); an IPv6
    // address listens on IPv6 alone ("[::]" takes no IPv4 peers: list "tcp:0.0.0.0:P" too
    // to serve both). Returns 0; ERR_FAILED with a message for people in err (nothing of
    // a name is left listening then); ERR_BAD_PARAM for an srv: address; ERR_TIMEOUT when
    // the name found no answer in time; ERR_EXISTS (with err) once run() or start() was
    // called, while it serves and after it stopped: nothing is opened then.
    int listen(const address& a, std::string* err = nullptr);
    // The time listen() gives the lookup of a host name.
    static constexpr int listen_lookup_ms = 10000;
    // Serves the listening stream socket fd that the caller holds (local or TCP; the
    // server owns it from now on and never removes its socket file). Returns 0, or
    // ERR_BAD_PARAM (with err) when fd is not a listening stream socket of either family;
    // ERR_EXISTS (with err) once run() or start() was called. On failure fd stays the
    // caller's.
    int adopt(int fd, std::string* err = nullptr);
    // The listeners' addresses as peers reach them ("tcp:127.0.0.1:40123" for port 0).
    std::vector<std::string> listening() const;
    // Opens the metrics exporter of settings.metrics now, so that a program learns at once
    // why it cannot (start() and run() open it otherwise, and fail). Returns 0 (also when
    // settings.metrics is empty or it is open already); ERR_BAD_PARAM for an address that
    // does not parse or tls: without tls.cert_file, key_file and client_ca_file (each
    // scraper must present a certificate the CA signed and, with allow_certs, one it
    // names), ERR_UNSUPPORTED for TCP off loopback, ERR_FAILED when it cannot listen or
    // read those files; a message in err. Before run() or start() only.
    int open_metrics(std::string* err = nullptr);
    // Where the exporter listens, with the real port ("tcp:127.0.0.1:40123"); empty when
    // it is not open.
    std::string metrics_address() const;

    // Serves until stop(): loop 0 in this thread, the others in threads of the server.
    // Returns 0 after a stop, ERR_FAILED when a loop failed (an event said why) or the
    // server could not start its threads, ERR_EXISTS when it runs already (from another
    // thread, or from a handler), ERR_UNSUPPORTED when it was stopped (or failed, or was
    // detached) before: a server serves once. err (when given) says which.
    // A stop() that came before run() is not lost: run() then returns 0 at once.
    int run(std::string* err = nullptr);
    // Serves in threads of the server and returns at once: 0, or ERR_FAILED, ERR_EXISTS,
    // ERR_UNSUPPORTED as run() does.
    int start(std::string* err = nullptr);
    // Asks every loop to stop; answers already built are still written. Any thread, and
    // async-signal-safe. Returns at once; run() returns (or wait() does) once all ended.
    void stop();
    // Waits until every loop has ended: those of start(), and run()'s in another thread.
    // Returns as run() does (0 also when the server never served); ERR_UNSUPPORTED at
    // once, waiting for nothing, when called on a serving thread of this server (a
    // handler, a posted task, the event sink): its own loop cannot end while it waits.
    int wait();

    /* Signals */

    // Takes the signals of set synchronously: blocks them in the calling thread (the
    // server's loops, started later, inherit the mask) and reads them from a signalfd in
    // loop 0, so that a signal is an ordinary readable descriptor and cannot be lost, not
    // even while every loop is busy or asleep. Each signal read is given to on_signal
    // (when set) on loop 0's thread, which must not block (work that takes long goes to a
    // thread of the program); then SIGINT and SIGTERM stop the server as stop() does, and
    // other signals of the set do nothing more. A signal that arrives while no server
    // reads (before run(), after the loops ended) stays pending for the next one that
    // takes it; the signals stay blocked after the server ends.
    // REQUIRES: before run() or start(); no other thread of the program has a signal of
    // set unblocked (block_signals in main, before any thread starts). A child the program
    // starts must set its mask back before it runs another program (the signalfd itself is
    // close-on-exec).
    // Returns 0; ERR_EXISTS when the server runs already or takes signals already;
    // ERR_BAD_PARAM when set is empty; ERR_FAILED (with err) when the mask cannot be set
    // or the signalfd cannot be made.
    int take_signals(const sigset_t& set, std::function<void(int signo)> on_signal = nullptr,
                     std::string* err = nullptr);

    /* Tasks */

    // Runs task on loop 0's thread, between two rounds of events, under the dispatch lock:
    // serialized with every dispatch, as a method would be (e.g. to change the dispatcher
    // from a signal's follow-up). Any thread, not a signal handler. Returns 0 once queued;
    // ERR_FAILED when the server is not serving (not started, or stopping: a task still
    // queued when the loops end is dropped unrun); ERR_BAD_PARAM for an empty task;
    // ERR_NO_BUFFER when it cannot be queued.
    int post(std::function<void()> task);

    // Reads the certificate, key and client CA of settings.tls again (after they were
    // renewed): new handshakes use them from now on, connections already up keep theirs.
    // Any thread, while serving or not. Returns 0; ERR_UNSUPPORTED when the server has no
    // TLS settings; ERR_FAILED with a message in err when the files do not load (the
    // server then goes on with what it had).
    int reload_tls(std::string* err = nullptr);

    /* Hand-over */

    // Gives every listener and connection up for another server (of this process or of a
    // new one), between two whole messages. Call it after stop() once run() (or wait())
    // returned: the loops have ended, every connection's last round is over, and what a
    // connection had received but not yet served, and its answers not yet written, are
    // taken with it. The descriptors pass to out (the caller closes them or hands them on);
    // the server keeps none and removes no socket file at its end. TLS listeners and
    // connections cannot move (their sessions live in this process): they stay, and close
    // with the server. Returns the number of connections taken; ERR_EXISTS while the
    // server still runs, and while any loop has not ended yet (a handler that called
    // stop() and then detach() is still in its dispatch: its answer must be written
    // first), or before wait() collected the loops' threads. After a detach the server
    // does not serve again (run() and start() return ERR_UNSUPPORTED).
    int detach(struct handover_state& out);
    // What detach may leave behind while the loops go on serving.
    struct detach_options {
        // Take the listeners (tls: ones included) and every connection that can move
        // while the loops serve on, and keep serving the TLS connections here (their
        // sessions cannot move) until they close or drain() ends them. Monitors are not
        // handed on: each is sent an end record (monitor_end_handed_over, zor/monitor.h)
        // and closed once it is written.
        bool keep_serving = false;
    };
    // As detach(out) when opts asks for nothing. With keep_serving on a server that serves:
    // each loop, on its own thread and between two rounds, stops watching the listeners
    // (all loops do that before any takes a connection, so that no peer accepted
    // meanwhile is missed) and then gives up its connections but the TLS ones, with the
    // bytes received and not yet served and the answers not yet written (a late answer
    // queued before the call is written first or taken with the connection). The
    // metrics exporter closes, so that the next server can open its address. Returns the
    // number of connections taken; ERR_UNSUPPORTED on a serving thread (it waits for every
    // loop, its own among them) and once detached already; ERR_EXISTS while a loop is
    // ending or has ended but wait() has not collected it. On a server that does not
    // serve it is detach(out).
    int detach(struct handover_state& out, const detach_options& opts);
    // After detach with keep_serving: waits until every connection left here has closed,
    // or deadline_ms has passed, then stops the loops, which serve the whole messages
    // already received, write every answer built (late ones included), end each TLS
    // session with its close-notify and close it. Returns the connections that were still
    // open at the deadline (0: their peers closed them all in time); ERR_UNSUPPORTED on a
    // serving thread or when nothing was detached with keep_serving. Any other thread;
    // the server must outlive the call.
    int drain(unsigned deadline_ms);
    // Serves what another server detached: its listeners (a socket file it made stays this
    // server's to remove; one marked tls is served with settings.tls, loaded here, and
    // refused with ERR_BAD_PARAM when they do not load or it is not TCP) and its
    // connections with their bytes, spread over the loops.
    // Takes over every descriptor of in, also on failure (closed then). Returns 0, or
    // ERR_BAD_PARAM (with err) when a listener's descriptor is not a listening socket, a
    // connection names no listener of in, its transport does not fit that listener, or it
    // brings extra_fds that its transport does not take (each such connection is closed,
    // the others are served); ERR_EXISTS (with err, every descriptor of in closed) once
    // run() or start() was called.
    int adopt_state(const struct handover_state& in, std::string* err = nullptr);

    unsigned loop_count() const;
    // Open connections over all loops; any thread.
    size_t connection_count() const;

    struct state;  // the loops' shared state, inside the library

   private:
    int load_tls(std::string& err);
    int listen_at(const address& a, std::string* err);

    std::unique_ptr<state> m_state;
};

}  // namespace zor

#endif

/* zor/client.h: one connection to a process that serves the message protocol.
 *
 * A `zor::client` connects to a zor process ("unix:PATH", "tcp:HOST:PORT", "tls:HOST:PORT",
 * "srv:NAME" or "srv+tls:NAME"; zor/address.h),
 * sends commands and hands back each command's reply, matched by serial. It is what zorctl, the
 * examples and any program that talks to zorhost stand on; the C functions at the end of this
 * header wrap it for C programs.
 *
 * Design
 * - Results are values: every call gives a `zor::reply` whose `code` is the peer's hret
 *   (from_peer true) or a negative local result code (from_peer false) with a message for
 *   people. Nothing throws across this interface, and nothing is printed.
 * - Serials are nonzero and count up, passing over 0 when they wrap and over serials still
 *   in flight. A reply is handed to the call whose serial its `reply` field names and to
 *   no other: a reply that arrives after its call gave up is dropped and counted
 *   (stats().late_replies), never taken as the answer of a later call. A reply to a
 *   serial this client never sent is a stray; more than `stray_limit` of them in a row
 *   (64 unless set) break the connection, so a peer that floods answers to nobody cannot
 *   keep a call waiting for ever.
 * - Many calls may be in flight at once (pipelining); replies are matched whatever the
 *   order the peer answers in. Pending calls sit in a hash map by serial, their deadlines
 *   in a heap; a blocking call while no other call is in flight uses a slot of its own
 *   and allocates nothing once its buffers have grown.
 * - Output is queued in the client and written without blocking, interleaved with
 *   reading: a peer that stops reading until its answers are read never deadlocks a
 *   client that has thousands of commands to send. A blocking call sends at once when
 *   nothing is queued and then waits with one poll per wake-up, reading into the framing
 *   reader of zor/frame.h; it adds no system call to send, poll, recv.
 * - Commands that the peer sends to the client go to the dispatcher attached with
 *   attach(), answered through a channel of the client on the same connection (so a
 *   client can serve as well). Without a dispatcher they are answered with an error reply
 *   ERR_NO_DISPATCHER, unless the program chose to pass over them (set_peer_commands).
 *   Their answers are queued as the client's own commands are, and bounded: a peer that
 *   goes on sending commands while more than answer_limit (1 MiB) of their answers wait
 *   unread breaks the connection with ERR_NO_BUFFER ("unix:/x does not read its answers:
 *   more than 1048576 bytes of answers to its commands unread"), so a peer that floods
 *   commands and never reads cannot grow the client's memory nor keep a call waiting. The
 *   client's own commands are not counted: it may queue as many as it likes.
 * - A broken stream (the peer closed, a wrong magic, a text without its NUL, a flag that
 *   is neither reply nor command, a failed receive or send, answers left unread) marks the
 *   connection broken: every pending call completes with that error, and every later call
 *   fails at once with it until connect() is called again, or, with set_reconnect, until
 *   the next call makes the connection again.
 * - Calls by name ("calc.add") resolve the name through meta findi and findm once per
 *   connection and keep the ids; a reconnect forgets them, and an answer ERR_NO_INTERFACE,
 *   ERR_NOT_FOUND or ERR_NO_ENTRY resolves the name again (and calls again when the ids
 *   changed). After the first call a call by name costs no extra round trip.
 *
 * Event loops: fd(), poll_events() and next_deadline_ms() tell what to wait for;
 * process(revents) then reads, writes, delivers replies (callbacks run inside it) and
 * expires deadlines. wait() is the same loop run by the client itself.
 *
 * Thread safety: a client is used by one thread at a time (any thread; the caller
 * serializes). Callbacks and the attached dispatcher run on that thread, inside
 * process(), wait() or a blocking call; they may start calls (start_call) and close(), but
 * must not enter a blocking call or wait() of the same client.
 * Ownership: the client owns its socket. An attached dispatcher is not owned.
 */
#ifndef ZOR_CLIENT_H
#define ZOR_CLIENT_H

#include <zor/types.h>

#ifdef __cplusplus

#include <zor/address.h>
#include <zor/reconnect.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zor {

class msg_dispatcher;
struct frame;

/* Results */

// The outcome of one call.
struct reply {
    int32_t code = 0;        // the reply's hret, or a negative local result code
    bool from_peer = false;  // the peer answered (hdr and text are its reply)
    msg_hdr hdr{};           // the reply's header when from_peer
    std::string text;        // the reply's text, without its NUL; "" without text
    std::string message;     // for people, set for local failures ("no reply from ...")
    bool ok() const { return code >= 0; }
};

using reply_callback = std::function<void(reply&&)>;

class ZOR_API client {
   public:
    // What happens to commands from the peer while no dispatcher is attached.
    enum class peer_commands {
        answer_error,  // answered with ERR_NO_DISPATCHER (the default)
        pass_over,     // neither answered nor dispatched, only counted (stats())
    };

    // Bytes of answers to the peer's commands that may wait unread by the peer: a command
    // that comes while this much waits breaks the connection with ERR_NO_BUFFER (unless
    // the peer takes enough of it at once). Commands passed over queue nothing.
    static constexpr size_t answer_limit = 1024 * 1024;

    struct counters {
        uint64_t late_replies = 0;   // replies to calls that had given up: dropped
        uint64_t strays = 0;         // replies to serials never sent: dropped
        uint64_t peer_commands = 0;  // commands the peer sent to this client
        uint64_t reconnects = 0;     // connections made again after one broke (set_reconnect)
    };

    client();
    ~client();  // closes; pending callbacks are not called
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    /* Connections */

    // Connects to a within timeout_ms (a non-blocking connect; a local listener whose
    // queue is full is tried again until the deadline), closing any earlier connection
    // first (its pending calls complete with ERR_CLOSED) and forgetting resolved names.
    // A host name is looked up within the same time limit (set_resolver) and its addresses
    // are tried in turn, IPv6 and IPv4 alternating: a new attempt every 250 ms while the
    // earlier ones are still connecting, at once when one fails; the first that connects
    // is kept. "srv:NAME" looks up the SRV records of NAME and goes to their targets in
    // order (priority, then by weight at random), each target as "tcp:TARGET:PORT", the
    // next one when one cannot be reached (or its TLS handshake fails), all within the time
    // limit. TLS checks the server's certificate against the host as written: a host name
    // against its DNS names, an IP against its IP names, an SRV target's name for srv+tls.
    // Returns 0, or ERR_BAD_PARAM (timeout_ms below 1), ERR_TIMEOUT ("no connection
    // within N ms") or ERR_FAILED, with a message for people in err:
    // "cannot connect to unix:/x: No such file or directory", "cannot connect to
    // tcp:db.example:7000: no such name: db.example". errno tells the system's reason on
    // failure (ENOENT or ECONNREFUSED: nothing listens there; EHOSTUNREACH for a name that
    // has no address or an SRV name without records), ENOKEY when a TLS server requires a
    // client certificate and none was set.
    int connect(const address& a, int timeout_ms, std::string* err = nullptr);
    // The same for an address text, chosen as choose_address does: "" means $ZOR_ADDRESS
    // when set, else the default socket. ERR_BAD_PARAM (with err, errno EINVAL) when the text
    // or $ZOR_ADDRESS does not parse; ERR_FAILED (errno EPERM) when the default socket's
    // folder is not private to this user ("will not use the default socket unix:/x: ...").
    int connect(const std::string& address_text, int timeout_ms, std::string* err = nullptr);
    // Closes the connection; pending calls complete with ERR_CLOSED. A closed client does
    // not reconnect until connect() is called again.
    void close();

    /* Reconnecting */

    // Off unless s.enabled. Once connect() succeeded, a connection that breaks is made
    // again to the same address, the name looked up again each time (so a service that
    // moved is found), the attempts spaced as zor/reconnect.h says. Calls in flight when it
    // broke fail at once with the break's error and are never sent again (the peer may or
    // may not have run them). A call made while it is down (a blocking call, call by name,
    // resolve or start_call, which then blocks too) waits for the connection up to its own
    // time limit, then goes out; ERR_TIMEOUT ("no connection to X within N ms: down for D
    // ms, last attempt: ...") when it did not come back in time. Names are resolved again
    // on the new connection; a call by ids made while it was down is refused with
    // ERR_CLOSED after the reconnect ("not sent: ... the host may serve other interfaces at
    // those ids now"), unless s.raw_ids_across. A peer that closes while the client waits
    // for nothing is found gone by the next call: that call was in flight and fails. While
    // down, fd() is -1: an event loop reconnects through its next start_call. Applies from
    // the next connect() on; turning it off applies at once.
    void set_reconnect(reconnect_settings s);
    // The connection broke and the client will make it again at the next call.
    bool reconnecting() const;

    /* TLS */

    // What a tls: connection uses, PEM files: the CA that signs the server's certificate
    // (empty: the system's store) and, for a server that requires one, this client's
    // certificate and its key. A field left empty is taken from the environment at
    // connect(): ZOR_TLS_CA, ZOR_TLS_CERT, ZOR_TLS_KEY. The server's certificate must name
    // the address connected to (its IP as an IP SAN). TLS 1.2 or 1.3, as the server offers.
    // A failed handshake makes connect() return ERR_FAILED with the reason ("certificate
    // has expired", "IP address mismatch", "the server requires a client certificate").
    // A TLS 1.3 server judges the client's certificate after the client's handshake is
    // done: a certificate it refuses (a CA it does not trust, expired, revoked) fails the
    // first call (or whatever first reads or sends) with ERR_FAILED and "X refused this
    // client's certificate: ...", the code connect() gives for a refused handshake.
    struct tls_settings {
        std::string ca_file;
        std::string cert_file;
        std::string key_file;
    };
    // Applies from the next connect() on.
    void set_tls(tls_settings s);

    /* Names */

    // How host names and SRV records are looked up (zor/address.h: the DNS server, else
    // $ZOR_DNS_SERVER, else the machine's configuration; the hosts file first). Applies
    // from the next connect() on.
    void set_resolver(resolver_settings s);

    bool connected() const;
    // The stream failed (see above); calls fail at once until the next connect().
    bool broken() const;
    // The peer's address as connected ("unix:/x").
    const std::string& peer() const;

    /* Shared memory */
    // A client connected to "shm:PATH" connects to the local socket at PATH, then asks the
    // host to move the messages to shared memory (zor/monitor.h, server_shm): two rings in
    // a memfd the host makes, with an eventfd doorbell each way. A host that does not offer
    // it answers with an error, and the client stays on the socket: connect() succeeds
    // either way. Calls, pipelining, serials and deadlines behave the same on both. While
    // on shared memory fd() is a descriptor that is readable when the host rang or the
    // socket ended, poll_events() asks the host to ring, and a blocking call watches the
    // ring for spin_ns (set_shm_spin_ns, 20000 unless set) before it sleeps.
    // "shm" while connected through shared memory, "socket" otherwise.
    const char* data_path() const;
    // Why a shm: connect stayed on the socket (the host's reason), "" when it did not.
    const std::string& shm_refusal() const;
    // Applies from the next connect() on.
    void set_shm_spin_ns(unsigned ns);

    /* Blocking calls */

    // Sends the command (an empty text goes without text) and waits at most timeout_ms
    // for its reply. out.code: the reply's hret (from_peer); ERR_TIMEOUT ("no reply from
    // X within N ms"); ERR_FORMAT for a text longer than 65,534 bytes; ERR_BAD_PARAM for a
    // timeout below 1; ERR_CLOSED when not connected or the peer closed (on tcp: before
    // any answer, with a word that the port may speak TLS); ERR_FAILED when the server
    // refused this client's certificate (tls_settings above); ERR_BAD_HEADER,
    // ERR_BAD_FLAG, ERR_RECV for a broken stream; ERR_NO_BUFFER ("X does not read its
    // answers: ...") when the peer sent commands and left more than answer_limit bytes of
    // their answers unread, at once and not at the deadline. Returns out.code. out's
    // buffers are reused: calling with the same reply again allocates nothing.
    int call(uint16_t ifid, uint16_t method, std::string_view text, int timeout_ms, reply& out);
    reply call(uint16_t ifid, uint16_t method, std::string_view text, int timeout_ms);
    // Calls "interface.method" by name (resolved as described above; timeout_ms bounds the
    // resolving and the call together). Besides the results above: ERR_BAD_PARAM for a
    // name that is not IF.METHOD; ERR_NOT_FOUND with "no interface named 'x'" or
    // "interface 'x' has no method 'y'".
    int call(std::string_view name, std::string_view text, int timeout_ms, reply& out);
    reply call(std::string_view name, std::string_view text, int timeout_ms);
    // Resolves "interface.method" to its ids (from the cache, or by asking the peer).
    // Returns 0 or the failure as call(name) gives it, in out.
    int resolve(std::string_view name, uint16_t& ifid, uint16_t& method, int timeout_ms,
                reply& out);

    /* Calls in flight, for a program's own event loop */

    // Queues the command and returns its serial; cb gets the reply once, inside
    // process(), wait() or a later blocking call, or at close(). Returns 0 when the call
    // cannot start (not connected, broken, a text too long, timeout below 1); cb has then
    // been called with the failure before start_call returned.
    uint32_t start_call(uint16_t ifid, uint16_t method, std::string_view text, int timeout_ms,
                        reply_callback cb);
    // The socket, -1 when not connected.
    int fd() const;
    // POLLIN, and POLLOUT while output is queued; 0 when not connected or broken.
    short poll_events() const;
    // Handles what poll reported for fd() (0 is fine: deadlines are then expired only):
    // writes queued output, reads and delivers replies, dispatches peer commands, expires
    // deadlines. Returns the replies delivered, or the connection's error once broken.
    int process(short revents);
    // Milliseconds until the nearest deadline of a call in flight (0 when one is due, or
    // when input already waits in the TLS session where poll cannot see it), -1 when none:
    // the timeout to poll with.
    int next_deadline_ms() const;
    // Runs process() until the call of serial (0: every call in flight) completed, at
    // most timeout_ms. Returns 0 once they completed, whatever their results (a broken
    // stream completes every call with its error); ERR_TIMEOUT when calls were still
    // waiting at the limit (they keep their own deadlines). Only the blocking calls of
    // this client (call) complete while no wait() or process() runs.
    int wait(uint32_t serial, int timeout_ms);
    // Calls in flight.
    size_t pending() const;

    /* Serving the peer */

    // Commands from the peer go to d (null detaches); their answers go back on this
    // connection. d is not owned and must outlive the client or be detached.
    void attach(msg_dispatcher* d);
    void set_peer_commands(peer_commands p);
    // Replies to unknown serials in a row that break the connection; 0: no limit.
    void set_stray_limit(unsigned n);

    // The serial the next command gets (0 is passed over, as are serials in flight):
    // for a program that continues a numbering, and for tests of the wrap past 0.
    void set_next_serial(uint32_t serial);

    const counters& stats() const;

    struct state;  // what the connection holds, inside the library

   private:
    void fail_all(int32_t code, const std::string& message, bool per_serial);
    int break_stream(int32_t code, const std::string& message, bool per_serial);
    int flush();
    uint32_t next_serial();
    int handle_frame(const frame& f);
    int read_input(bool block_first = false);
    void expire(int64_t now);
    int poll_once(int64_t left);
    int receive_blocking(int64_t left);
    int start_tls(const address& a, int64_t deadline, std::string& why, int& e);
    int connect_inet(const address& a, int64_t deadline, std::string& why, int& e);
    int open_connection(const address& a, int timeout_ms, std::string* err);
    void drop_connection();
    int come_back(int64_t deadline, int timeout_ms, reply& out);
    bool refuse_moved_ids(uint16_t ifid, uint16_t method, bool came_back, reply& out);
    int start_shm(int64_t deadline, std::string& why, int& e);

    // Everything the connection holds is behind this pointer, so that what it holds can
    // change without changing the class's size or layout for its callers.
    std::unique_ptr<state> m_state;
};

}  // namespace zor

extern "C" {
#endif /* __cplusplus */

/* The C interface: one connection, calls by name, blocking. */

typedef struct zor_client zor_client;

/* Connects to address ("unix:PATH", "shm:PATH", "tcp:IP:PORT"; NULL or "" for the default:
 * $ZOR_ADDRESS when set, else the default socket, used only in a folder private to this user)
 * within timeout_ms. NULL on failure with errno set (EINVAL for a bad address, a bad $ZOR_ADDRESS
 * or timeout, EPERM for a default socket folder that is not private, ETIMEDOUT, or the
 * connect's own) and the reason in zor_client_last_error(). */
ZOR_API zor_client* zor_client_connect(const char* address, int timeout_ms);

/* Calls name ("interface.method") with params (NULL or "" for none) and waits at most
 * timeout_ms. Returns the reply's hret (>= 0 is success) or a negative result code:
 * ERR_TIMEOUT, ERR_CLOSED, ERR_NOT_FOUND for an unknown name, ERR_BAD_PARAM for a null
 * client or name, a name that is not IF.METHOD, a null out with outsize above 0, a
 * negative outsize or a timeout below 1; ERR_NO_BUFFER when the peer sends commands and
 * leaves more than 1 MiB of their answers unread, ERR_BAD_HEADER, ERR_BAD_FLAG or ERR_RECV
 * for a peer that breaks the stream otherwise: the connection is broken then and every
 * later call returns the same code at once (close and connect again). out (when
 * outsize > 0) gets the reply text, NUL-terminated and cut to outsize - 1 characters;
 * after a local failure, and after an error reply without text, it gets the message of
 * zor_client_last_error() instead. */
ZOR_API int zor_client_call(zor_client* c, const char* name, const char* params, char* out,
                            int outsize, int timeout_ms);

/* Why this thread's last zor_client_connect or zor_client_call failed, for people: the
 * C++ client's message ("cannot connect to unix:/x: No such file or directory", "no reply
 * from unix:/x within 300 ms", "ZOR_ADDRESS: not an IP address or host name: 'x!'"), or
 * for an error reply the peer's code and its text ("unix:/x answered calc.add with
 * ERR_BAD_PARAM (0x...): ..."). "" when that call succeeded. Each thread has its own; the
 * text stays valid until this thread's next zor_client_connect or zor_client_call. Never
 * NULL. */
ZOR_API const char* zor_client_last_error(void);

/* Which way c's bytes go: "shm" when a "shm:PATH" connect moved to shared memory, "socket"
 * otherwise (also when the host refused the move; NULL c gives "socket"). Never NULL. */
ZOR_API const char* zor_client_data_path(const zor_client* c);

/* Closes the connection and frees c (NULL is ignored). */
ZOR_API void zor_client_close(zor_client* c);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZOR_CLIENT_H */

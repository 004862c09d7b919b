// The client connection: connecting with a deadline, queued non-blocking output, reading
// whole messages, matching replies by serial, deadlines, and answering peer commands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <zor/client.h>
#include <zor/dispatch.h>
#include <zor/monitor.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "client/client_state.h"
#include "net/dial.h"
#include "net/resolve.h"
#include "shm/spin_slots.h"
#include "stream/socket_stream.h"
#include "tls/tls.h"
#include "tls/tls_stream.h"

namespace zor {

int64_t client_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Why a host ended the TLS session, when the alert it sent turns our certificate away:
// TLS 1.3 has the host judge the client's certificate after the client's handshake is
// done, so its verdict comes with the first answer rather than at connect. "" for any
// other failure.
std::string certificate_verdict(const stream* io, bool tls) {
    if (!tls || !io) return std::string();
    const std::string found =
        refused_certificate_reason(static_cast<const tls_stream*>(io)->received_alert());
    return found.empty()
               ? found
               : "refused this client's certificate: " + found + " (TLS: " + io->error() + ")";
}

// Once the written part of the queue is this big it is dropped from the front, so that a
// queue that never quite empties does not grow without end.
constexpr size_t out_compact_at = 64 * 1024;

// A poll timeout from milliseconds left; poll takes an int.
int poll_timeout(int64_t left) {
    if (left <= 0) return 0;
    return left > 3600000 ? 3600000 : static_cast<int>(left);
}

std::string hex_bytes(const char* b, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", static_cast<unsigned char>(b[i]));
        s += buf;
    }
    return s;
}

bool later(const std::pair<int64_t, uint32_t>& a, const std::pair<int64_t, uint32_t>& b) {
    return a.first > b.first;
}

// The setting, or the environment's variable when the setting is empty.
std::string setting_or_env(const std::string& value, const char* name) {
    if (!value.empty()) return value;
    const char* env = std::getenv(name);
    return env ? std::string(env) : std::string();
}

// Called when the server asks for a certificate and none is set: remembers that it asked,
// so that the failure can say so (a TLS 1.3 server tells only after the handshake).
int no_client_certificate(SSL* ssl, X509**, EVP_PKEY**) {
    if (bool* asked = static_cast<bool*>(SSL_get_app_data(ssl))) *asked = true;
    return 0;
}

// The last client context made, for the next connection with the same files: making
// one costs more than the handshake itself (OpenSSL 3 fetches its algorithms anew). A
// file that changed since (its size, mtime or inode) makes a new one.
class client_context_cache {
   public:
    ~client_context_cache() { SSL_CTX_free(m_ctx); }
    // A context (one reference for the caller) for these files; null with err.
    SSL_CTX* get(const std::string& ca, const std::string& cert, const std::string& key,
                 std::string& err) {
        const std::string id = identity(ca) + '\n' + identity(cert) + '\n' + identity(key);
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_ctx && id == m_id) {
                SSL_CTX_up_ref(m_ctx);
                return m_ctx;
            }
        }
        SSL_CTX* ctx = make_client_context(ca, cert, key, err);
        if (!ctx) return nullptr;
        if (cert.empty()) SSL_CTX_set_client_cert_cb(ctx, no_client_certificate);
        std::lock_guard<std::mutex> g(m_lock);
        SSL_CTX_free(m_ctx);
        m_ctx = ctx;
        m_id = id;
        SSL_CTX_up_ref(ctx);
        return ctx;
    }

   private:
    static std::string identity(const std::string& file) {
        struct stat st {};
        if (file.empty() || stat(file.c_str(), &st) != 0) return file;
        return file + ' ' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ' ' +
               std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtim.tv_sec) + '.' +
               std::to_string(st.st_mtim.tv_nsec);
    }

    std::mutex m_lock;
    SSL_CTX* m_ctx = nullptr;
    std::string m_id;
};

client_context_cache& context_cache() {
    static client_context_cache* cache = new client_context_cache();  // never destroyed:
    return *cache;  // clients in static objects may connect during exit
}

void set_local(reply& out, int32_t code, std::string message) {
    out.code = code;
    out.from_peer = false;
    out.hdr = msg_hdr{};
    out.text.clear();
    out.message = std::move(message);
}

}  // namespace

int client_channel::transmit(vodavu::packet&, const char* data, unsigned len) {
    m_st.answers.add(m_st.queued, len);
    m_st.out.append(data, len);
    m_st.queued += len;
    return static_cast<int>(len);
}

client::client() : m_state(std::make_unique<state>()) {
    // Room for a pipelined window without rehashing or regrowing on the way.
    m_state->deadlines.reserve(256);
}

client::~client() {
    m_state->io.reset();
    if (m_state->fd >= 0) ::close(m_state->fd);
}

void client::set_tls(tls_settings s) { m_state->tls = std::move(s); }
void client::set_resolver(resolver_settings s) { m_state->resolver = std::move(s); }

bool client::connected() const { return m_state->fd >= 0 && !m_state->broken; }
bool client::broken() const { return m_state->broken; }
const std::string& client::peer() const { return m_state->peer; }
int client::fd() const {
    const state& st = *m_state;
    return st.shm_io && st.fd >= 0 ? st.shm_io->wait_fd() : st.fd;
}
const char* client::data_path() const {
    return m_state->shm_io && m_state->fd >= 0 ? "shm" : "socket";
}
const std::string& client::shm_refusal() const { return m_state->shm_refusal; }
void client::set_shm_spin_ns(unsigned ns) { m_state->shm_spin_ns = ns; }
void client::set_peer_commands(peer_commands p) { m_state->on_peer_commands = p; }
void client::set_stray_limit(unsigned n) { m_state->stray_limit = n; }
const client::counters& client::stats() const { return m_state->stats; }

/* Connections */

int client::connect(const std::string& address_text, int timeout_ms, std::string* err) {
    address a;
    std::string why;
    address_origin origin = address_origin::given;
    if (choose_address(address_text, a, &why, &origin) != 0) {
        if (err) *err = why;
        errno = EINVAL;
        return ERR_BAD_PARAM;
    }
    // The default socket only in a folder that is this user's alone: commands must not go to
    // a socket that somebody else put there.
    if (origin == address_origin::default_socket && check_socket_folder(a.path, &why) != 0) {
        if (err) *err = "will not use the default socket " + a.text() + ": " + why;
        errno = EPERM;
        return ERR_FAILED;
    }
    return connect(a, timeout_ms, err);
}

int client::connect(const address& a, int timeout_ms, std::string* err) {
    state& st = *m_state;
    st.following = false;
    st.down = false;
    const int r = open_connection(a, timeout_ms, err);
    if (r == 0 && st.again.enabled) {
        st.target = a;
        st.following = true;
        st.waits = backoff(st.again);
    }
    return r;
}

int client::open_connection(const address& a, int timeout_ms, std::string* err) {
    drop_connection();
    state& st = *m_state;
    st.names.clear();
    st.interfaces.clear();
    st.broken = false;
    st.heard = false;
    st.shm_refusal.clear();
    st.peer = a.text();
    const std::string where = "cannot connect to " + st.peer + ": ";
    auto fail = [&](int code, const std::string& why, int e) {
        if (err) *err = where + why;
        if (st.fd >= 0) ::close(st.fd);
        st.fd = -1;
        errno = e;
        return code;
    };
    if (timeout_ms < 1) return fail(ERR_BAD_PARAM, "the time limit must be at least 1 ms", EINVAL);
    const int64_t deadline = client_now_ms() + timeout_ms;
    if (a.kind == address::unix_socket) {
        sockaddr_un un{};
        if (a.path.empty() || a.path.size() >= sizeof un.sun_path)
            return fail(ERR_BAD_PARAM, "socket path empty or too long", EINVAL);
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path, a.path.c_str(), a.path.size() + 1);
        st.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (st.fd < 0) return fail(ERR_FAILED, std::strerror(errno), errno);
        int e = 0;
        for (;;) {
            if (::connect(st.fd, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0) break;
            e = errno;
            if (e == EINTR) continue;
            if (e == EAGAIN) {
                // A local listener whose queue is full: try again until the deadline.
                if (client_now_ms() >= deadline) break;
                poll(nullptr, 0, 10);
                continue;
            }
            break;
        }
        if (e == EAGAIN)
            return fail(ERR_TIMEOUT, "no connection within " + std::to_string(timeout_ms) + " ms",
                        ETIMEDOUT);
        // errno tells the program why; what to do about it (start the host, name another
        // socket) is the program's to say.
        if (e != 0) return fail(ERR_FAILED, std::strerror(e), e);
        st.io.reset(new (std::nothrow) socket_stream(st.fd));
        st.tls_io = false;
        st.read_again = false;
        if (!st.io) return fail(ERR_NO_BUFFER, "no memory for the connection", ENOMEM);
        if (a.shm) {
            std::string why;
            int e_shm = 0;
            const int r = start_shm(deadline, why, e_shm);
            if (r < 0) return fail(r, why, e_shm);
        }
    } else if (a.kind == address::srv || a.kind == address::srv_tls) {
        std::vector<srv_target> targets;
        std::string why;
        int r = resolve_srv(a.name, deadline, st.resolver, targets, why);
        if (r < 0) return fail(r, why, r == ERR_TIMEOUT ? ETIMEDOUT : EHOSTUNREACH);
        // Each target in turn, the next when one cannot be reached: the records' order is
        // the service's own preference.
        std::string failures;
        int e = 0;
        for (const srv_target& t : targets) {
            address at;
            at.kind = a.kind == address::srv_tls ? address::tls : address::tcp;
            at.ip = t.host;
            at.port = t.port;
            std::string one;
            r = connect_inet(at, deadline, one, e);
            if (r == 0) {
                st.peer = a.text() + " (" + at.text() + ")";
                break;
            }
            failures += (failures.empty() ? "" : "; ") + at.text() + ": " + one;
            if (client_now_ms() >= deadline) break;
        }
        if (r < 0) return fail(r, failures, e);
    } else {
        std::string why;
        int e = 0;
        const int r = connect_inet(a, deadline, why, e);
        const std::string limit = "the time limit";
        if (r == ERR_TIMEOUT && why.rfind("no connection within " + limit, 0) == 0)
            why.replace(21, limit.size(), std::to_string(timeout_ms) + " ms");
        if (r < 0) return fail(r, why, e);
    }
    // From here on the socket blocks, and every operation that must not passes
    // MSG_DONTWAIT: so a blocking call can wait in recv itself (send and recv, as a
    // hand-rolled client does) while an event loop still never blocks on fd().
    const int fl = fcntl(st.fd, F_GETFL);
    if (fl >= 0) fcntl(st.fd, F_SETFL, fl & ~O_NONBLOCK);
    m_state->rcv_timeout_ms = 0;
    return 0;
}

// A TCP connection (TLS over it for tls:) to the host of a, its name looked up, its
// addresses tried in staggered attempts, all by deadline. Sets the state's fd and io on
// success; on failure closes what it opened, with why and the errno e for the caller.
int client::connect_inet(const address& a, int64_t deadline, std::string& why, int& e) {
    state& st = *m_state;
    std::vector<endpoint> targets;
    // The lookup and the connects share one clock: the connect's deadline bounds both.
    const int64_t net_deadline = net_now_ms() + (deadline - client_now_ms());
    int r = resolve_host(a.ip, a.port, net_deadline, st.resolver, targets, why);
    if (r < 0) {
        e = r == ERR_TIMEOUT ? ETIMEDOUT : r == ERR_BAD_PARAM ? EINVAL : EHOSTUNREACH;
        return r;
    }
    const int fd = dial(targets, net_deadline, why, e);
    if (fd < 0) return fd;
    st.fd = fd;
    int one = 1;
    setsockopt(st.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (a.secure()) {
        int e_tls = 0;
        r = start_tls(a, deadline, why, e_tls);
        if (r < 0) {
            ::close(st.fd);
            st.fd = -1;
            e = e_tls;
            return r;
        }
        return 0;
    }
    st.io.reset(new (std::nothrow) socket_stream(st.fd));
    st.tls_io = false;
    st.read_again = false;
    if (!st.io) {
        ::close(st.fd);
        st.fd = -1;
        why = "no memory for the connection";
        e = ENOMEM;
        return ERR_NO_BUFFER;
    }
    return 0;
}

namespace {

// Receives exactly n bytes within the deadline, and the descriptors that come with them
// (up to 3 in all, counted in nfds). Returns 0, ERR_CLOSED, ERR_TIMEOUT or ERR_RECV.
int receive_exact(int sock, char* p, size_t n, int* fds, int& nfds, int64_t deadline) {
    size_t got = 0;
    while (got < n) {
        pollfd pf{sock, POLLIN, 0};
        const int pr = ::poll(&pf, 1, poll_timeout(deadline - client_now_ms()));
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) return ERR_RECV;
        if (pr == 0) return ERR_TIMEOUT;
        int k = 0;
        const ssize_t r = receive_with_fds(sock, p + got, n - got, fds + nfds, 3 - nfds, k);
        nfds += k;
        if (r == 0) return ERR_CLOSED;
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return ERR_RECV;
        }
        got += static_cast<size_t>(r);
    }
    return 0;
}

// The value of name="..." or name=N in a reply text, "" when it has none.
std::string text_value(const std::string& text, const char* name) {
    const std::string key = std::string(name) + "=";
    const size_t at = text.find(key);
    if (at == std::string::npos) return std::string();
    size_t from = at + key.size();
    if (from < text.size() && text[from] == '"') {
        const size_t end = text.find('"', from + 1);
        return text.substr(from + 1, end == std::string::npos ? std::string::npos : end - from - 1);
    }
    const size_t end = text.find_first_of(";,", from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

// The move to shared memory, on the connected socket within the connect's deadline: the
// request alone, then its reply with the memory and the doorbells. A host that refuses
// leaves the client on the socket (shm_refusal says why); a host that says yes with
// something that is not what it says fails the connect (ERR_BAD_HEADER).
int client::start_shm(int64_t deadline, std::string& why, int& e) {
    state& st = *m_state;
    e = EPROTO;
    const uint32_t serial = next_serial();
    std::string request;
    append_command(request, serial, server_ifid, server_shm, std::string_view());
    if (::send(st.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        e = errno;
        why = std::string("cannot ask for shared memory: ") + std::strerror(errno);
        return ERR_FAILED;
    }
    int fds[3] = {-1, -1, -1};
    int nfds = 0;
    auto close_fds = [&] {
        for (int i = 0; i < nfds; ++i) ::close(fds[i]);
        nfds = 0;
    };
    char hb[MSG_HDR_SIZE];
    int r = receive_exact(st.fd, hb, sizeof hb, fds, nfds, deadline);
    msg_hdr h{};
    std::memcpy(&h, hb, sizeof h);
    std::string text;
    if (r == 0) {
        if (h.magic != MSG_MAGIC || !(h.flag & FLAG_REPLY) || h.reply != serial) {
            close_fds();
            why = "the answer to the request for shared memory is not its reply";
            return ERR_BAD_HEADER;
        }
        text.resize(h.size);
        if (h.size) r = receive_exact(st.fd, &text[0], h.size, fds, nfds, deadline);
    }
    if (r < 0) {
        close_fds();
        why = r == ERR_TIMEOUT ? "no answer to the request for shared memory in time"
                               : "the host closed the connection at the request for shared memory";
        e = r == ERR_TIMEOUT ? ETIMEDOUT : ECONNRESET;
        return r;
    }
    if (!text.empty() && text.back() == '\0') text.pop_back();
    if (h.hret < 0) {
        close_fds();
        const std::string reason = text_value(text, "reason");
        st.shm_refusal =
            std::string(zor_result_name(h.hret)) + (reason.empty() ? "" : ": ") + reason;
        return 0;
    }
    const std::string ring = text_value(text, "ring");
    char* end = nullptr;
    const unsigned long long ring_size = std::strtoull(ring.c_str(), &end, 10);
    if (nfds != 3 || ring.empty() || *end != '\0') {
        close_fds();
        why = "the host's answer to the request for shared memory is malformed";
        return ERR_BAD_HEADER;
    }
    std::unique_ptr<shm_region> region;
    std::string err;
    nfds = 0;  // adopt takes them over, on failure too
    r = shm_region::adopt(fds[0], fds[1], fds[2], static_cast<size_t>(ring_size), region, err);
    if (r < 0) {
        why = "the host's shared memory: " + err;
        return r;
    }
    std::unique_ptr<shm_stream> s(new (std::nothrow) shm_stream(st.fd, shm_stream::peer_side,
                                                                std::move(region), st.shm_spin_ns));
    if (!s || s->wait_fd() < 0) {
        e = ENOMEM;
        why = "cannot set up the shared memory";
        return ERR_FAILED;
    }
    st.shm_io = s.get();
    st.io = std::move(s);
    return 0;
}

// The TLS handshake on the connected socket, within the connect's deadline. On failure e
// is the errno connect() leaves: ETIMEDOUT, ENOKEY for a server that wants a client
// certificate, else EPROTO.
int client::start_tls(const address& a, int64_t deadline, std::string& why, int& e) {
    e = EPROTO;
    state& st = *m_state;
    const std::string ca = setting_or_env(st.tls.ca_file, "ZOR_TLS_CA");
    const std::string cert = setting_or_env(st.tls.cert_file, "ZOR_TLS_CERT");
    const std::string key = setting_or_env(st.tls.key_file, "ZOR_TLS_KEY");
    SSL_CTX* ctx = context_cache().get(ca, cert, key, why);
    if (!ctx) return ERR_FAILED;
    SSL* ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the session holds its own reference
    bool asked_for_certificate = false;
    if (ssl && !expect_peer_name(ssl, a.ip)) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    if (ssl) {
        SSL_set_app_data(ssl, &asked_for_certificate);
        SSL_set_connect_state(ssl);
    }
    std::unique_ptr<tls_stream> t = tls_stream::open(ssl, st.fd);
    ERR_clear_error();
    if (!t) {
        why = "cannot set up a TLS session";
        return ERR_FAILED;
    }
    for (;;) {
        const int r = t->handshake();
        if (r == 1) break;
        if (r < 0) {
            // What a plain listener does with a ClientHello: it is not a message. Before
            // TLS 1.3 a refused client certificate ends the handshake itself.
            const std::string verdict = certificate_verdict(t.get(), true);
            why = "TLS handshake failed: " +
                  (t->failed_in_transport()
                       ? "the host closed the connection during the handshake (is " + st.peer +
                             " a tls listener?)"
                   : verdict.empty() ? t->error()
                                     : "the host " + verdict);
            return ERR_FAILED;
        }
        pollfd p{st.fd,
                 static_cast<short>(t->read_waits() == stream::wait_writable ? POLLOUT : POLLIN),
                 0};
        const int64_t left = deadline - client_now_ms();
        const int pr = left > 0 ? ::poll(&p, 1, poll_timeout(left)) : 0;
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) {
            why = "no TLS handshake within the time limit";
            e = ETIMEDOUT;
            return ERR_TIMEOUT;
        }
    }
    SSL_set_app_data(t->session(), nullptr);
    if (asked_for_certificate) {
        // A TLS 1.3 server that requires a certificate turns the client away only after
        // the handshake; say why now rather than at the first call.
        // Where the certificate comes from (the tls settings, ZOR_TLS_CERT, a tool's
        // options) is the program's to say; ENOKEY tells it this case.
        why = "TLS handshake failed: the server requires a client certificate";
        e = ENOKEY;
        return ERR_FAILED;
    }
    // The handshake's last read may have taken what the peer sent right behind it.
    st.read_again = t->pending();
    st.io = std::move(t);
    st.tls_io = true;
    return 0;
}

void client::close() {
    m_state->following = false;
    m_state->down = false;
    drop_connection();
}

void client::drop_connection() {
    state& st = *m_state;
    st.shm_io = nullptr;
    if (st.io) {
        // A TLS close_notify, not waited for; a plain socket just closes.
        if (st.tls_io && st.fd >= 0 && !st.broken) st.io->close();
        st.io.reset();
    }
    if (st.fd >= 0) ::close(st.fd);
    st.fd = -1;
    if (!st.broken) {
        st.broken_code = ERR_CLOSED;
        st.broken_message =
            st.peer.empty() ? "not connected" : "the connection to " + st.peer + " was closed";
    }
    fail_all(st.broken_code, st.broken_message, false);
    st.broken = false;
    st.in.reset();
    st.out.clear();
    st.out_pos = 0;
    st.queued = 0;
    st.answers.clear();
    st.strays_in_row = 0;
}

// Completes every call in flight with code and message (message + " (serial N)" when
// per_serial). Callbacks may start new calls; those are not touched.
void client::fail_all(int32_t code, const std::string& message, bool per_serial) {
    state& st = *m_state;
    auto text_for = [&](uint32_t serial) {
        return per_serial ? message + " (serial " + std::to_string(serial) + ")" : message;
    };
    if (st.sync_serial != 0) {
        set_local(*st.sync_out, code, text_for(st.sync_serial));
        st.sync_done = true;
        st.sync_serial = 0;
    }
    if (st.calls.empty()) return;
    auto calls = st.calls.take_all();
    st.deadlines.clear();
    for (auto& c : calls) {
        reply r;
        set_local(r, code, text_for(c.first));
        if (c.second.cb) c.second.cb(std::move(r));
    }
}

// The stream cannot be used any more: the socket is closed and every call fails.
int client::break_stream(int32_t code, const std::string& message, bool per_serial) {
    state& st = *m_state;
    st.shm_io = nullptr;
    st.io.reset();
    if (st.fd >= 0) ::close(st.fd);
    st.fd = -1;
    st.broken = true;
    st.broken_code = code;
    st.broken_message = message;
    if (st.following && !st.down) {
        // The first attempt goes at once: a host that restarts quickly costs no wait.
        st.down = true;
        st.down_since_ms = client_now_ms();
        st.next_attempt_ms = st.down_since_ms;
        st.last_attempt = message;
    }
    // Following the peer, a call in flight is not sent again: say so, since the peer may
    // have run it.
    fail_all(code, st.down ? message + " (calls in flight are not sent again)" : message,
             per_serial);
    return code;
}

/* Output */

int client::flush() {
    state& st = *m_state;
    while (st.out_pos < st.out.size()) {
        ssize_t n = st.io->write(st.out.data() + st.out_pos, st.out.size() - st.out_pos);
        if (n > 0) {
            st.out_pos += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        const int e = errno;
        const std::string verdict = certificate_verdict(st.io.get(), st.tls_io && e == EPROTO);
        if (!verdict.empty()) return break_stream(ERR_FAILED, st.peer + " " + verdict, false);
        return break_stream(e == EPIPE || e == ECONNRESET ? ERR_CLOSED : ERR_RECV,
                            "sending to " + st.peer + " failed: " +
                                (e == EPROTO && (st.tls_io || st.shm_io)
                                     ? (st.tls_io ? "TLS: " : "") + st.io->error()
                                     : std::strerror(e)),
                            false);
    }
    if (st.out_pos == st.out.size()) {
        st.out.clear();
        st.out_pos = 0;
    } else if (st.out_pos >= out_compact_at) {
        st.out.erase(0, st.out_pos);
        st.out_pos = 0;
    }
    return 0;
}

/* Input */

uint32_t client::next_serial() {
    state& st = *m_state;
    for (;;) {
        if (++st.serial == 0) {
            st.serial = 1;
            st.wrapped = true;
        }
        // Before the first wrap every serial is new; after it, one still in flight (a
        // call that waits very long) is passed over.
        if (st.serial != st.sync_serial && (!st.wrapped || st.calls.find(st.serial) == nullptr))
            return st.serial;
    }
}

// One whole message: a reply for a call, a late or stray reply, or a peer command.
// Returns 1 when a call got its reply, 0 otherwise, negative once the stream broke.
int client::handle_frame(const frame& f) {
    state& st = *m_state;
    const msg_hdr& h = f.hdr;
    const bool is_reply = (h.flag & FLAG_REPLY) != 0;
    if (!is_reply && !(h.flag & FLAG_COMMAND)) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "a message that is neither reply nor command (flag 0x%02x)",
                      h.flag);
        return break_stream(ERR_BAD_FLAG, "protocol error from " + st.peer + ": " + buf, false);
    }
    if (!f.text_had_nul)
        return break_stream(
            ERR_BAD_HEADER,
            "protocol error from " + st.peer + ": the text is not terminated by a NUL", false);
    if (!is_reply) {
        ++st.stats.peer_commands;
        if (!st.dispatcher && st.on_peer_commands == peer_commands::pass_over) return 0;
        // A peer that sends commands and leaves their answers unread would make the queue
        // grow for as long as it sends. Reading no more (as the server does) would only
        // leave the calls to wait out their deadlines on a connection that stays stuck,
        // and would stop the replies that a peer pausing in turn waits to be read.
        if (st.unwritten_answers() >= answer_limit) {
            int r = flush();
            if (r < 0) return r;
            if (st.unwritten_answers() >= answer_limit)
                return break_stream(ERR_NO_BUFFER,
                                    st.peer + " does not read its answers: more than " +
                                        std::to_string(answer_limit) +
                                        " bytes of answers to its commands unread",
                                    false);
        }
        // The channel answers ERR_NO_DISPATCHER itself when none is attached.
        st.channel.on_message(h, f.text);
        return 0;
    }
    const uint32_t s = h.reply;
    if (s != 0 && s == st.sync_serial) {
        reply& out = *st.sync_out;
        out.code = h.hret;
        out.from_peer = true;
        out.hdr = h;
        out.text.assign(f.text);
        out.message.clear();
        st.sync_done = true;
        st.sync_serial = 0;
        st.strays_in_row = 0;
        return 1;
    }
    pending_call done;
    if (st.calls.take(s, done)) {
        reply_callback cb = std::move(done.cb);
        if (st.calls.empty()) st.deadlines.clear();
        st.strays_in_row = 0;
        reply r;
        r.code = h.hret;
        r.from_peer = true;
        r.hdr = h;
        r.text.assign(f.text);
        if (cb) cb(std::move(r));
        return 1;
    }
    if (s != 0 && (st.wrapped || s <= st.serial)) {
        ++st.stats.late_replies;
        return 0;
    }
    ++st.stats.strays;
    if (st.stray_limit && ++st.strays_in_row > st.stray_limit)
        return break_stream(ERR_BAD_HEADER,
                            "protocol error from " + st.peer + ": more than " +
                                std::to_string(st.stray_limit) +
                                " messages that do not answer the command",
                            true);
    return 0;
}

// Receives what is there and handles every whole message. Returns the replies delivered,
// or negative once the stream broke.
int client::read_input(bool block_first) {
    state& st = *m_state;
    int delivered = 0;
    for (bool block = block_first;; block = false) {
        const size_t before = st.in.buffered();
        size_t avail = 0;
        char* p = st.in.space(avail);
        if (!p || avail == 0)
            return break_stream(ERR_NO_BUFFER, "no memory for the messages from " + st.peer, false);
        ssize_t n = st.io->read(p, avail, block);
        if (n == 0) {
            const std::string what = before >= MSG_HDR_SIZE ? "in the middle of the reply's text"
                                     : before > 0           ? "in the middle of the reply"
                                                            : "before the reply";
            // A tls: listener closes a plain connection so, unanswered: say where to look.
            const std::string tls_hint =
                !st.heard && st.peer.rfind("tcp:", 0) == 0
                    ? " (if that port speaks TLS, connect to tls:" + st.peer.substr(4) + ")"
                    : std::string();
            return break_stream(ERR_CLOSED, st.peer + " closed the connection " + what + tls_hint,
                                false);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                st.read_again = false;
                return delivered;
            }
            const int e = errno;
            const std::string verdict = certificate_verdict(st.io.get(), st.tls_io && e == EPROTO);
            if (!verdict.empty()) return break_stream(ERR_FAILED, st.peer + " " + verdict, false);
            return break_stream(e == ECONNRESET ? ERR_CLOSED : ERR_RECV,
                                "receiving from " + st.peer + " failed: " +
                                    (e == EPROTO && (st.tls_io || st.shm_io)
                                         ? (st.tls_io ? "TLS: " : "") + st.io->error()
                                         : std::strerror(e)),
                                false);
        }
        st.in.commit(static_cast<size_t>(n));
        st.heard = true;
        // Where the next message starts, to show the bytes of a stream that lost its magic.
        const char* at = p - before;
        const char* end = p + n;
        frame f;
        for (;;) {
            int r = st.in.next(f);
            if (r == 0) break;
            if (r < 0) {
                const size_t shown = std::min<size_t>(4, static_cast<size_t>(end - at));
                return break_stream(ERR_BAD_HEADER,
                                    "protocol error from " + st.peer +
                                        ": the reply does not start with the message magic (got " +
                                        hex_bytes(at, shown) + ", expected ba b4 d8 b0)",
                                    false);
            }
            at = f.bytes + f.length;
            st.delivering = true;
            r = handle_frame(f);
            st.delivering = false;
            if (r < 0) return r;
            delivered += r;
            // A callback closed the client: the buffer is gone.
            if (st.fd < 0) return st.broken ? st.broken_code : delivered;
        }
        // Answers to peer commands, and the calls that callbacks started, went into the
        // queue while the batch was delivered: send them now, together.
        if (st.out_pos < st.out.size()) {
            int r = flush();
            if (r < 0) return r;
        }
        // A TLS read returns one record at most, and the records read ahead wait in the
        // session, where poll cannot see them: read on while it holds any. A part of a
        // record makes that read answer EAGAIN, and the rest then shows in poll.
        if (static_cast<size_t>(n) < avail && !st.io->pending()) {
            st.read_again = false;
            return delivered;
        }
    }
}

void client::expire(int64_t now) {
    state& st = *m_state;
    while (!st.deadlines.empty() && st.deadlines.front().first <= now) {
        const auto top = st.deadlines.front();
        std::pop_heap(st.deadlines.begin(), st.deadlines.end(), later);
        st.deadlines.pop_back();
        const pending_call* c = st.calls.find(top.second);
        if (!c || c->deadline != top.first) continue;
        pending_call gone;
        st.calls.take(top.second, gone);
        reply_callback cb = std::move(gone.cb);
        const int timeout_ms = gone.timeout_ms;
        reply r;
        set_local(r, ERR_TIMEOUT,
                  "no reply from " + st.peer + " within " + std::to_string(timeout_ms) + " ms");
        if (cb) cb(std::move(r));
    }
    if (st.calls.empty()) st.deadlines.clear();
}

/* Event loops */

namespace {

// A TLS read that must send first (its session answers the peer) goes on once the socket
// takes bytes, not when it has some.
bool read_waits_writable(const std::unique_ptr<stream>& io) {
    return io && io->read_waits() == stream::wait_writable;
}

}  // namespace

short client::poll_events() const {
    if (m_state->fd < 0) return 0;
    const state& st = *m_state;
    // Waiting on shared memory: the host is to ring; room in a full ring rings too.
    if (st.shm_io) {
        st.shm_io->arm();
        return POLLIN;
    }
    // Replies may come at any time, and a write that waits for the peer's bytes waits for
    // POLLIN too: input is always wanted.
    const bool out =
        (st.out_pos < st.out.size() && !(st.io && st.io->write_waits() == stream::wait_readable)) ||
        read_waits_writable(st.io);
    return static_cast<short>(POLLIN | (out ? POLLOUT : 0));
}

int client::process(short revents) {
    state& st = *m_state;
    int delivered = 0;
    if (st.shm_io) {
        if (revents & POLLIN) st.shm_io->take_rings();
        st.shm_io->disarm();
        if (st.shm_io->has_input()) st.read_again = true;
    }
    if (st.fd >= 0 && st.out_pos < st.out.size()) {
        int r = flush();
        if (r < 0) return r;
    }
    if (st.fd >= 0 && ((revents & (POLLIN | POLLHUP | POLLERR)) || st.read_again ||
                       ((revents & POLLOUT) && read_waits_writable(st.io)))) {
        int r = read_input();
        if (r < 0) return r;
        delivered = r;
    }
    expire(client_now_ms());
    if (st.broken) return st.broken_code;
    return delivered;
}

int client::next_deadline_ms() const {
    const state& st = *m_state;
    if (st.fd >= 0 && st.read_again) return 0;  // input waits in the stream: process now
    if (st.shm_io && st.fd >= 0 && st.shm_io->has_input()) return 0;
    if (st.deadlines.empty()) return -1;
    return poll_timeout(st.deadlines.front().first - client_now_ms());
}

size_t client::pending() const {
    const state& st = *m_state;
    return st.calls.size() + (st.sync_serial != 0 ? 1 : 0);
}

// Polls once for at most left ms (less when an asynchronous deadline comes first) and
// processes what came. Returns what process returned, 0 after a quiet poll.
int client::poll_once(int64_t left) {
    int t = poll_timeout(left);
    const int next = next_deadline_ms();
    if (next >= 0 && next < t) t = next;
    state& st = *m_state;
    if (st.shm_io && t > 0) {
        // The host answers within a few microseconds when it is busy: watch the ring
        // before asking it to ring, unless enough of this process's threads spin already.
        {
            const spin_slot slot;
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const int64_t spin = slot.granted() ? st.shm_spin_ns : 0;
            const int64_t end = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec + spin;
            while (!st.shm_io->has_input()) {
                clock_gettime(CLOCK_MONOTONIC, &ts);
                if (int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec >= end) break;
            }
        }
        if (st.shm_io->has_input()) return process(0);
    }
    pollfd p{fd(), poll_events(), 0};
    if (st.shm_io && st.shm_io->has_input()) t = 0;  // came as it asked for the doorbell
    int r = ::poll(&p, 1, t);
    if (r < 0 && errno != EINTR) {
        const int e = errno;
        return break_stream(ERR_RECV,
                            "waiting for " + m_state->peer + " failed: " + std::strerror(e), false);
    }
    return process(r > 0 ? p.revents : static_cast<short>(0));
}

// Waits in recv for at most left ms (the socket's receive limit), then handles what came.
// Only while nothing is queued to send and no call in flight has a deadline of its own.
int client::receive_blocking(int64_t left) {
    state& st = *m_state;
    if (st.shm_io) {
        st.shm_io->set_receive_limit_ms(left);
        const int r = read_input(true);
        if (r < 0) return r;
        expire(client_now_ms());
        return st.broken ? st.broken_code : r;
    }
    if (st.rcv_timeout_ms <= 0 || st.rcv_timeout_ms > left) {
        timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
        if (setsockopt(st.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return poll_once(left);
        st.rcv_timeout_ms = left;
    }
    int r = read_input(true);
    if (r < 0) return r;
    expire(client_now_ms());
    return st.broken ? st.broken_code : r;
}

int client::wait(uint32_t serial, int timeout_ms) {
    state& st = *m_state;
    const int64_t deadline = client_now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        const bool done = serial ? st.calls.find(serial) == nullptr : st.calls.empty();
        if (done) return 0;
        if (st.fd < 0) return st.broken ? st.broken_code : ERR_CLOSED;
        const int64_t left = deadline - client_now_ms();
        if (left <= 0) return ERR_TIMEOUT;
        poll_once(left);
    }
}

/* Calls */

uint32_t client::start_call(uint16_t ifid, uint16_t method, std::string_view text, int timeout_ms,
                            reply_callback cb) {
    state& st = *m_state;
    auto refuse = [&](int32_t code, std::string message) -> uint32_t {
        reply r;
        set_local(r, code, std::move(message));
        if (cb) cb(std::move(r));
        return 0;
    };
    bool came_back = false;
    if (st.fd < 0 && st.down && timeout_ms >= 1) {
        reply r;
        if (come_back(client_now_ms() + timeout_ms, timeout_ms, r) < 0)
            return refuse(r.code, std::move(r.message));
        came_back = true;
    }
    if (came_back) {
        reply r;
        if (refuse_moved_ids(ifid, method, true, r)) return refuse(r.code, std::move(r.message));
    }
    if (st.fd < 0)
        return refuse(st.broken ? st.broken_code : ERR_CLOSED,
                      st.broken
                          ? "the connection to " + st.peer + " is broken: " + st.broken_message
                          : std::string("not connected"));
    if (timeout_ms < 1) return refuse(ERR_BAD_PARAM, "the time limit must be at least 1 ms");
    if (text.size() > max_text)
        return refuse(ERR_FORMAT, "the text is longer than " + std::to_string(max_text) + " bytes");
    const uint32_t serial = next_serial();
    const bool idle = st.out_pos == st.out.size();
    st.queue_command(serial, ifid, method, text);
    const int64_t deadline = client_now_ms() + timeout_ms;
    st.calls.insert(serial, pending_call{deadline, timeout_ms, std::move(cb)});
    st.deadlines.emplace_back(deadline, serial);
    std::push_heap(st.deadlines.begin(), st.deadlines.end(), later);
    // Deadlines of answered calls stay in the heap until they come to the top; while calls
    // keep flowing, rebuild it from the calls in flight now and then, so it stays small.
    if (st.deadlines.size() > 2 * st.calls.size() + 64) {
        st.deadlines.clear();
        st.calls.for_each(
            [&](uint32_t s, const pending_call& c) { st.deadlines.emplace_back(c.deadline, s); });
        std::make_heap(st.deadlines.begin(), st.deadlines.end(), later);
    }
    if (idle && !st.delivering) flush();
    return serial;
}

reply client::call(uint16_t ifid, uint16_t method, std::string_view text, int timeout_ms) {
    reply out;
    call(ifid, method, text, timeout_ms, out);
    return out;
}

int client::call(uint16_t ifid, uint16_t method, std::string_view text, int timeout_ms,
                 reply& out) {
    state& st = *m_state;
    if (st.fd < 0 && st.down && timeout_ms >= 1) {
        if (come_back(client_now_ms() + timeout_ms, timeout_ms, out) < 0) return out.code;
        if (refuse_moved_ids(ifid, method, true, out)) return out.code;
    }
    if (st.fd < 0) {
        set_local(out, st.broken ? st.broken_code : ERR_CLOSED,
                  st.broken ? "the connection to " + st.peer + " is broken: " + st.broken_message
                            : std::string("not connected"));
        return out.code;
    }
    if (timeout_ms < 1) {
        set_local(out, ERR_BAD_PARAM, "the time limit must be at least 1 ms");
        return out.code;
    }
    if (text.size() > max_text) {
        set_local(out, ERR_FORMAT,
                  "the text is longer than " + std::to_string(max_text) + " bytes");
        return out.code;
    }
    if (st.sync_serial != 0) {
        set_local(out, ERR_BAD_PARAM, "a blocking call of this client is waiting already");
        return out.code;
    }
    const uint32_t serial = next_serial();
    const bool idle = st.out_pos == st.out.size();
    st.queue_command(serial, ifid, method, text);
    st.sync_serial = serial;
    st.sync_out = &out;
    st.sync_done = false;
    const int64_t deadline = client_now_ms() + timeout_ms;
    // Nothing queued before: the command goes out now, without a poll first.
    if (idle) flush();
    while (!st.sync_done) {
        const int64_t left = deadline - client_now_ms();
        if (left <= 0) {
            st.sync_serial = 0;
            set_local(out, ERR_TIMEOUT,
                      "no reply from " + st.peer + " within " + std::to_string(timeout_ms) + " ms");
            break;
        }
        if (st.out_pos == st.out.size() && st.calls.empty() && !read_waits_writable(st.io))
            receive_blocking(left);
        else
            poll_once(left);
    }
    st.sync_out = nullptr;
    return out.code;
}

void client::set_next_serial(uint32_t serial) {
    state& st = *m_state;
    // next_serial() adds one first; a start below the last one given out counts as a wrap,
    // so that replies to the serials given out before are still known as this client's.
    const uint32_t last = serial - 1;
    if (last < st.serial) st.wrapped = true;
    st.serial = last;
}

/* Serving the peer */

void client::attach(msg_dispatcher* d) {
    m_state->dispatcher = d;
    m_state->channel.set_dispatcher(d);
}

}  // namespace zor

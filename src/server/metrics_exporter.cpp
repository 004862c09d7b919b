// The metrics exporter on libmicrohttpd.
#include "server/metrics_exporter.h"

#include <arpa/inet.h>
#include <microhttpd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "server/listener.h"
#include "server/metrics_tls.h"
#include "server/monitor.h"
#include "server/server_state.h"

namespace zor {

namespace {

// The text a request waits for: made on loop 0, kept alive by whichever of the two sides
// lets go last (the request may have given up).
struct rendering {
    std::mutex lock;
    std::condition_variable done_cv;
    // Guarded by lock. A task that finishes before the request starts waiting is still noticed
    // through this flag, since a notification sent with nobody waiting is lost.
    bool done = false;
    std::string text;
};

}  // namespace

// The HTTP callbacks get a bare pointer to this object, so it must stay at its address and outlive
// the daemon.
struct metrics_exporter::impl {
    server::state& st;
    listener sock;
    MHD_Daemon* daemon = nullptr;
    bool tls = false;
    metrics_tls_files tls_files;  // kept while the HTTP server runs

    explicit impl(server::state& s) : st(s) {}

    // The metrics text, or false when the server does not make it within the deadline
    // (not running, stopping, a loop held by a long call).
    bool render(std::string& out) {
        auto r = std::make_shared<rendering>();
        // The task captures the server state and not this object: it may run after its request
        // gave up, when the exporter may already be gone.
        server::state& s = st;
        auto task = [r, &s] {
            // Made before the lock is taken. A wait that times out must take the lock again to
            // return, so rendering under it would stretch the deadline.
            std::string t = s.monitors->metrics();
            std::lock_guard<std::mutex> g(r->lock);
            r->text = std::move(t);
            r->done = true;
            r->done_cv.notify_all();
        };
        // A task that was not queued will never set done, so fail at once and not after the whole
        // deadline.
        if (st.post_task(std::move(task)) < 0) return false;
        std::unique_lock<std::mutex> g(r->lock);
        if (!r->done_cv.wait_for(g, std::chrono::milliseconds(render_timeout_ms),
                                 [&] { return r->done; }))
            return false;
        out = std::move(r->text);
        return true;
    }
};

namespace {

MHD_Result answer(MHD_Connection* c, unsigned status, const std::string& body,
                  const char* type = "text/plain; charset=utf-8", const char* allow = nullptr) {
    // The library copies the body, because callers pass temporaries that are gone before the
    // response is sent.
    MHD_Response* res = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                        MHD_RESPMEM_MUST_COPY);
    if (!res) return MHD_NO;
    MHD_add_response_header(res, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (allow) MHD_add_response_header(res, MHD_HTTP_HEADER_ALLOW, allow);
    const MHD_Result r = MHD_queue_response(c, status, res);
    // Drops this function's own reference; a queued response keeps one of its own until it is
    // sent.
    MHD_destroy_response(res);
    return r;
}

// Runs on the HTTP server's single polling thread, so a slow render holds up the other scrapers
// too. The checks go certificate, path, method: a POST to /other gets 404, not 405.
MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                      const char*, const char*, size_t*, void**) {
    auto* m = static_cast<metrics_exporter::impl*>(cls);
    std::string why;
    if (m->tls && !metrics_client_admitted(c, m->st.settings.allow_certs, why))
        return answer(c, MHD_HTTP_FORBIDDEN, "refused: " + why + "\n");
    if (!url || std::strcmp(url, "/metrics") != 0)
        return answer(c, MHD_HTTP_NOT_FOUND, "not found: the counters are at /metrics\n");
    // The comparison is exact, so HEAD is turned down as well; the Allow header names the one
    // method taken.
    if (!method || std::strcmp(method, MHD_HTTP_METHOD_GET) != 0)
        return answer(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain; charset=utf-8",
                      MHD_HTTP_METHOD_GET);
    std::string text;
    if (!m->render(text))
        return answer(c, MHD_HTTP_SERVICE_UNAVAILABLE, "the server is not serving\n");
    return answer(c, MHD_HTTP_OK, text, "text/plain; version=0.0.4; charset=utf-8");
}

bool loopback_ip(const std::string& ip) {
    in_addr a{};
    return inet_pton(AF_INET, ip.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Refuses a scraper without a verified certificate in its handshake already, before it
// may send a request.
void on_connection(void*, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) require_client_certificate(c);
}

MHD_Daemon* start_http(metrics_exporter::impl& p) {
    // The inter-thread channel (ITC) is needed for the destructor's MHD_quiesce_daemon to work
    // with a polling thread.
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC;
    const auto fd = static_cast<MHD_socket>(p.sock.fd);
    const auto limit = static_cast<unsigned>(metrics_exporter::max_connections);
    const auto timeout = static_cast<unsigned>(metrics_exporter::timeout_s);
    // The options are variadic, so each value must have exactly the type the library reads: a
    // plain int here would be undefined behaviour.
    const auto memory = static_cast<size_t>(16 * 1024);
    if (!p.tls) {
        return MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, &p,
                                MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, limit,
                                MHD_OPTION_CONNECTION_TIMEOUT, timeout,
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory, MHD_OPTION_END);
    }
    // A reference, not a copy: the options below take pointers into these strings.
    const metrics_tls_files& f = p.tls_files;
    return MHD_start_daemon(
        flags | MHD_USE_TLS, 0, nullptr, nullptr, &on_request, &p, MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, limit, MHD_OPTION_CONNECTION_TIMEOUT, timeout,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory, MHD_OPTION_HTTPS_MEM_CERT, f.cert.c_str(),
        MHD_OPTION_HTTPS_MEM_KEY, f.key.c_str(), MHD_OPTION_HTTPS_MEM_TRUST, f.trust.c_str(),
        MHD_OPTION_HTTPS_PRIORITIES, f.priorities, MHD_OPTION_NOTIFY_CONNECTION, &on_connection,
        nullptr, MHD_OPTION_END);
}

}  // namespace

metrics_exporter::metrics_exporter(std::unique_ptr<impl> p) : m(std::move(p)) {}

metrics_exporter::~metrics_exporter() {
    if (m->daemon) {
        // Quiesced first, so that the socket stays the listener's to close (and its file
        // to remove) rather than the HTTP server's.
        MHD_quiesce_daemon(m->daemon);
        // Joins the polling thread, so no request can use the impl after this returns.
        MHD_stop_daemon(m->daemon);
    }
    m->sock.close();
}

// Has the bound port: for an address with port 0, the one the kernel picked.
const std::string& metrics_exporter::text() const { return m->sock.text; }

// Returns null on failure, with the reason in code and err. An early return destroys the impl,
// whose listener closes its socket and removes a socket file it made.
std::unique_ptr<metrics_exporter> metrics_exporter::open(server::state& st, const std::string& text,
                                                         int& code, std::string& err) {
    address a;
    if (parse_address(text, a, &err) < 0) {
        code = ERR_BAD_PARAM;
        return nullptr;
    }
    if (a.kind == address::tcp && !loopback_ip(a.ip)) {
        code = ERR_UNSUPPORTED;
        err =
            "metrics listen on loopback (127.0.0.0/8) or a local socket only, since they name "
            "the interfaces and methods served: " +
            text;
        return nullptr;
    }
    auto p = std::make_unique<impl>(st);
    // On tls: the certificates are the guard, so it may listen off loopback.
    p->tls = a.kind == address::tls;
    if (p->tls) {
        if (!MHD_is_feature_supported(MHD_FEATURE_TLS)) {
            code = ERR_UNSUPPORTED;
            err = "this libmicrohttpd serves no TLS";
            return nullptr;
        }
        // Loaded before the socket is opened, so that bad certificate files fail without the port
        // ever having been bound.
        code = load_metrics_tls(st.settings.tls, p->tls_files, err);
        if (code < 0) return nullptr;
    }
    // Mode 0600 leaves a local socket to its owner. The port is not shared, since the HTTP server
    // alone accepts here.
    if (p->sock.open(a, 0600, false, err) < 0) {
        code = ERR_FAILED;
        return nullptr;
    }
    p->daemon = start_http(*p);
    if (!p->daemon) {
        code = ERR_FAILED;
        err = "cannot start the HTTP server for " + p->sock.text;
        return nullptr;
    }
    // Moving the pointer leaves the impl where it is on the heap, so the address the daemon holds
    // stays valid.
    return std::unique_ptr<metrics_exporter>(new metrics_exporter(std::move(p)));
}

}  // namespace zor

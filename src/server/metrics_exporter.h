// The metrics exporter: GET /metrics over HTTP, answered with the server's counters in the
// Prometheus text format (server/metrics_text.h), for server_settings::metrics.
//
// HTTP is served by libmicrohttpd on a thread of its own, never on a serving loop: a slow
// or stuck scraper costs the exporter's thread, not a call. It listens on loopback TCP, a
// local-domain socket or TLS with client certificates (the text names interfaces and
// methods, so plain TCP stays on loopback; on TLS the certificates guard it, and it may
// listen on any address), with a bounded number of connections, each with a deadline.
// The text itself is made on loop 0 between two rounds of events (server::post), where
// the names of the dispatcher may be read.
//
// Thread safety: open and close on the thread that starts and ends the server.
#ifndef ZOR_SRC_SERVER_METRICS_EXPORTER_H
#define ZOR_SRC_SERVER_METRICS_EXPORTER_H

#include <zor/server.h>

#include <memory>
#include <string>

namespace zor {

class metrics_exporter {
   public:
    // At most this many scrapers at once; another waits in the listen queue.
    static constexpr unsigned max_connections = 8;
    // A connection quiet this long is closed; a request waits at most this long for loop 0
    // to make the text, then gets 503.
    static constexpr unsigned timeout_s = 5;
    static constexpr int render_timeout_ms = 2000;

    // Listens on text: "tcp:IP:PORT" with an IP in 127.0.0.0/8, "unix:PATH" or
    // "tls:IP:PORT" (with st.settings.tls, server/metrics_tls.h). Returns the exporter, or
    // null with a message in err: ERR_BAD_PARAM for an address that does not parse or tls:
    // without certificate, key and client CA, ERR_UNSUPPORTED for a TCP address off
    // loopback, ERR_FAILED when it cannot listen, read the TLS files or start the HTTP
    // server.
    static std::unique_ptr<metrics_exporter> open(server::state& st, const std::string& text,
                                                  int& code, std::string& err);
    ~metrics_exporter();  // stops the thread, closes the socket (removes the file it made)
    metrics_exporter(const metrics_exporter&) = delete;
    metrics_exporter& operator=(const metrics_exporter&) = delete;

    // Where it listens, with the real port: "tcp:127.0.0.1:9464", "unix:PATH" or
    // "tls:IP:PORT".
    const std::string& text() const;

    struct impl;

   private:
    explicit metrics_exporter(std::unique_ptr<impl> p);
    std::unique_ptr<impl> m;
};

}  // namespace zor

#endif

// The metrics exporter's TLS: the server's own certificate, key and client CA (its
// settings.tls) read for the HTTP server, which runs GnuTLS rather than the loops' OpenSSL,
// and the check that admits a scraper only with a certificate the CA signed (and, when
// the server has an allow-list of certificates, one it names: the same peers that may
// call may scrape).
//
// Thread safety: the files are read before the HTTP server starts; the checks run on its
// thread, on one connection at a time.
#ifndef ZOR_SRC_SERVER_METRICS_TLS_H
#define ZOR_SRC_SERVER_METRICS_TLS_H

#include <zor/tls.h>

#include <string>
#include <vector>

struct MHD_Connection;

namespace zor {

// The PEM texts the HTTP server is started with; the key is wiped when they go.
struct metrics_tls_files {
    std::string cert;
    std::string key;
    std::string trust;
    const char* priorities = nullptr;  // GnuTLS's: TLS 1.3, or 1.2 as well when allowed
    metrics_tls_files() = default;
    metrics_tls_files(const metrics_tls_files&) = delete;
    metrics_tls_files& operator=(const metrics_tls_files&) = delete;
    ~metrics_tls_files();
};

// Reads the files of t into out. Returns 0, or ERR_BAD_PARAM (with err) when the
// certificate, the key or the client CA is not set (no scraper may go unverified), or
// ERR_FAILED (with err) when one cannot be read.
int load_metrics_tls(const tls_server_settings& t, metrics_tls_files& out, std::string& err);

// Makes the handshake of a connection just accepted fail unless the client presents a
// certificate the CA verifies. False when c has no TLS session yet (the request check
// still refuses such a client).
bool require_client_certificate(MHD_Connection* c);

// Whether the client of c presented a certificate that the CA verifies and, with a
// non-empty allowed, that the list admits (as server_settings::allow_certs); why says
// otherwise.
bool metrics_client_admitted(MHD_Connection* c, const std::vector<std::string>& allowed,
                             std::string& why);

}  // namespace zor

#endif

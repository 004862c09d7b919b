// The metrics exporter's TLS on libmicrohttpd's GnuTLS sessions.
#include "server/metrics_tls.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <microhttpd.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <zor/types.h>

#include <fstream>
#include <sstream>

#include "tls/tls.h"

namespace zor {

namespace {

// Loads the PEM texts for the HTTP server and decides whether a scraper is admitted. Loading comes
// before the server starts; then, per connection, one function makes the handshake demand a
// certificate and another checks the outcome, refusing a client without a session. The certificate
// passes from GnuTLS to OpenSSL as DER bytes, so the allow-list is matched on an identity read by
// describe_certificate.
int read_pem(const std::string& path, const char* what, std::string& out, std::string& err) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || text.str().empty()) {
        err = std::string("cannot read the ") + what + " " + path;
        return ERR_FAILED;
    }
    out = text.str();
    return 0;
}

gnutls_session_t session_of(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    return info ? static_cast<gnutls_session_t>(info->tls_session) : nullptr;
}

// The identity of the certificate the client presented first (its own), through the same
// reading the loops' TLS peers get, so that allow-list entries mean one thing everywhere.
bool describe_client(gnutls_session_t s, peer_identity& who) {
    unsigned n = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(s, &n);
    if (!chain || n == 0) return false;
    // d2i_X509 advances the pointer it is given, so it gets a local one; the chain itself belongs
    // to the session and is not freed here.
    const unsigned char* der = chain[0].data;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(chain[0].size));
    if (!cert) return false;
    describe_certificate(cert, who);
    X509_free(cert);
    // An identity without the key's hash counts as unreadable, and the caller then refuses the
    // client.
    return !who.cert_spki_sha256.empty();
}

}  // namespace

metrics_tls_files::~metrics_tls_files() {
    // OPENSSL_cleanse is used because a plain overwrite just before destruction could be optimised
    // away.
    if (!key.empty()) OPENSSL_cleanse(&key[0], key.size());
}

int load_metrics_tls(const tls_server_settings& t, metrics_tls_files& out, std::string& err) {
    if (t.cert_file.empty() || t.key_file.empty() || t.client_ca_file.empty()) {
        err =
            "metrics on tls: need the server's certificate, key and client CA (the CA "
            "signs the scrapers' certificates)";
        return ERR_BAD_PARAM;
    }
    // Each read runs only if the one before succeeded, so err names the first file that failed;
    // out may then be partly filled.
    int r = read_pem(t.cert_file, "certificate", out.cert, err);
    if (r == 0) r = read_pem(t.key_file, "key", out.key, err);
    if (r == 0) r = read_pem(t.client_ca_file, "client CA", out.trust, err);
    out.priorities = t.allow_tls12 ? "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2"
                                   : "NORMAL:-VERS-ALL:+VERS-TLS1.3";
    return r;
}

bool require_client_certificate(MHD_Connection* c) {
    gnutls_session_t s = session_of(c);
    if (!s) return false;
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    // This makes GnuTLS verify the chain during the handshake; the null name means no host name is
    // compared.
    gnutls_session_set_verify_cert(s, nullptr, 0);
    return true;
}

bool metrics_client_admitted(MHD_Connection* c, const std::vector<std::string>& allowed,
                             std::string& why) {
    gnutls_session_t s = session_of(c);
    if (!s) {
        why = "no TLS session";
        return false;
    }
    unsigned status = 0;
    const int r = gnutls_certificate_verify_peers2(s, &status);
    if (r == GNUTLS_E_NO_CERTIFICATE_FOUND) {
        why = "no client certificate";
        return false;
    }
    // Two results matter: a negative r means the check could not be done, while a nonzero status
    // means it was done and the certificate failed, for instance as expired.
    if (r < 0 || status != 0) {
        why = "the client certificate does not verify against the client CA";
        return false;
    }
    peer_identity who;
    if (!describe_client(s, who)) {
        why = "the client certificate cannot be read";
        return false;
    }
    // With an empty list, any client whose certificate the CA verifies is admitted.
    if (!allowed.empty() && !certificate_allowed(who, allowed)) {
        why = "the client certificate is not among the allowed ones";
        return false;
    }
    return true;
}

}  // namespace zor

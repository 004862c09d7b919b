// TLS contexts, certificates as peer identities and failures as text, over OpenSSL 3.
#include "tls/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zor {

namespace {

// Never ask for a passphrase: a prompt would block a loop or wait on a terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

// OpenSSL's queue of errors of this thread as one line, emptied.
std::string drain_errors() {
    std::string out;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        // "error:0A000086:SSL routines::certificate verify failed": the reason alone reads
        // better, the code is kept for a search.
        const char* reason = std::strrchr(buf, ':');
        out += reason && reason[1] ? reason + 1 : buf;
    }
    return out;
}

std::string with_errors(const std::string& what) {
    std::string why = drain_errors();
    return why.empty() ? what : what + ": " + why;
}

std::string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

bool equal_nocase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Whether path opens for reading as a file. OpenSSL's own failure to open one ends in
// "no such file; system lib" under a line of its internals: this says the system's reason
// with the file's name in err ("cannot load WHAT PATH: No such file or directory").
bool openable(const std::string& path, const std::string& what, std::string& err) {
    // Never blocks: a FIFO given by mistake must not stop the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        err = "cannot load " + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    const bool dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    if (dir) {
        err = "cannot load " + what + " " + path + ": it is a directory, not a PEM file";
        return false;
    }
    return true;
}

// What OpenSSL's queue says about a PEM file that opened but did not load, emptied: its
// commonest reasons in plain words, the others as OpenSSL words them.
std::string pem_trouble(const std::string& what) {
    const unsigned long first = ERR_peek_error();
    const int lib = ERR_GET_LIB(first);
    const int reason = ERR_GET_REASON(first);
    if ((lib == ERR_LIB_PEM && reason == PEM_R_NO_START_LINE) ||
        (lib == ERR_LIB_X509 && reason == X509_R_NO_CERTIFICATE_OR_CRL_FOUND)) {
        ERR_clear_error();
        return what + ": no PEM block in it (a \"-----BEGIN ...\" line)";
    }
    return with_errors(what);
}

bool load_own_pair(SSL_CTX* ctx, const std::string& cert_file, const std::string& key_file,
                   std::string& err) {
    SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
    if (!openable(cert_file, "the certificate", err) || !openable(key_file, "the private key", err))
        return false;
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
        err = pem_trouble("cannot load the certificate " + cert_file);
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        // The reason names no key material: only what OpenSSL's parser says.
        err = pem_trouble("cannot load the private key " + key_file);
        return false;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        err = with_errors("the private key " + key_file + " does not belong to " + cert_file);
        return false;
    }
    return true;
}

// OpenSSL fills a certificate's cached extensions (key ids, purposes) the first time a
// verification needs them, under the certificate's lock but read by others without it. The
// certificates of a context are shared by every session on it, and concurrent handshakes
// would race on that first fill: fill it once here, while the context has one owner.
void settle_certificates(SSL_CTX* ctx) {
    if (X509_STORE* store = SSL_CTX_get_cert_store(ctx)) {
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
        for (int i = 0; objects && i < sk_X509_OBJECT_num(objects); ++i) {
            if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
                X509_check_purpose(cert, -1, 0);
        }
    }
    if (X509* own = SSL_CTX_get0_certificate(ctx)) X509_check_purpose(own, -1, 0);
    STACK_OF(X509)* chain = nullptr;
    if (SSL_CTX_get0_chain_certs(ctx, &chain) == 1) {
        for (int i = 0; chain && i < sk_X509_num(chain); ++i)
            X509_check_purpose(sk_X509_value(chain, i), -1, 0);
    }
}

// Whether an allow-list entry that names a subject alternative name ("URI:...", "DNS:...",
// "IP:...") is among sans, as describe_certificate writes them: a URI byte for byte (a
// SPIFFE ID is its identity exactly), a DNS name without regard to case, an IP address as an
// address however it is written ("IP:0:0::1" is "IP:::1"). Nothing is a pattern: an entry
// with a '*' matches no name, not even a wildcard name written the same.
bool san_listed(const std::string& entry, const std::vector<std::string>& sans) {
    if (entry.rfind("URI:", 0) == 0) {
        for (const std::string& s : sans)
            if (s == entry) return true;
        return false;
    }
    if (entry.rfind("DNS:", 0) == 0) {
        if (entry.find('*') != std::string::npos) return false;
        for (const std::string& s : sans)
            if (s.rfind("DNS:", 0) == 0 && equal_nocase(s, entry)) return true;
        return false;
    }
    if (entry.rfind("IP:", 0) == 0) {
        const std::string ip = entry.substr(3);
        unsigned char bytes[16];
        char text[INET6_ADDRSTRLEN] = "";
        const int family = ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
        if (inet_pton(family, ip.c_str(), bytes) != 1 ||
            !inet_ntop(family, bytes, text, sizeof text))
            return false;
        const std::string canonical = std::string("IP:") + text;
        for (const std::string& s : sans)
            if (s == canonical) return true;
    }
    return false;
}

}  // namespace

SSL_CTX* make_server_context(const tls_server_settings& s, std::string& err) {
    ERR_clear_error();
    if (s.cert_file.empty() || s.key_file.empty()) {
        err = "a tls listener needs a certificate and a private key";
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        err = with_errors("cannot create a TLS context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, s.allow_tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    // Messages carry their own length, so a peer that closes without close_notify cut
    // nothing that framing would not see: its end is an end, not an error.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Replies are written straight out of the connection's output buffer, which may grow
    // (and move) between a write that would block and its retry; a write takes what fits.
    // The session keeps its record buffers while busy (freeing them after every record
    // costs a sixth of a round trip); the loops free those of idle connections.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One ticket: resumption for a client that reconnects, without a burst of them.
    SSL_CTX_set_num_tickets(ctx, 1);
    // A record's header and body in one read, and what else the socket holds with them:
    // without it every record costs two receives.
    SSL_CTX_set_read_ahead(ctx, 1);
    if (!load_own_pair(ctx, s.cert_file, s.key_file, err)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (!s.client_ca_file.empty()) {
        if (!openable(s.client_ca_file, "the client CA", err)) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        if (SSL_CTX_load_verify_locations(ctx, s.client_ca_file.c_str(), nullptr) != 1) {
            err = pem_trouble("cannot load the client CA " + s.client_ca_file);
            SSL_CTX_free(ctx);
            return nullptr;
        }
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.client_ca_file.c_str());
        if (names) SSL_CTX_set_client_CA_list(ctx, names);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    settle_certificates(ctx);
    ERR_clear_error();
    return ctx;
}

SSL_CTX* make_client_context(const std::string& ca_file, const std::string& cert_file,
                             const std::string& key_file, std::string& err) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        err = with_errors("cannot create a TLS context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_read_ahead(ctx, 1);
    if (!ca_file.empty() && !openable(ca_file, "the CA", err)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    const int loaded = ca_file.empty()
                           ? SSL_CTX_set_default_verify_paths(ctx)
                           : SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
    if (loaded != 1) {
        err = ca_file.empty() ? with_errors("cannot load the system's CA store")
                              : pem_trouble("cannot load the CA " + ca_file);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!cert_file.empty() || !key_file.empty()) {
        if (cert_file.empty() || key_file.empty()) {
            err = "a client certificate needs both the certificate and its key";
            SSL_CTX_free(ctx);
            return nullptr;
        }
        if (!load_own_pair(ctx, cert_file, key_file, err)) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
    }
    settle_certificates(ctx);
    ERR_clear_error();
    return ctx;
}

bool expect_peer_name(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    in_addr a4{};
    in6_addr a6{};
    // An address given as an IP is checked against the certificate's IP names (IPv4 and
    // IPv6 alike), and sends no server name: SNI carries host names only.
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
           X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

void describe_certificate(X509* cert, peer_identity& who) {
    who.cert_subject.clear();
    who.cert_sans.clear();
    who.cert_spki_sha256.clear();
    if (!cert) return;
    if (BIO* b = BIO_new(BIO_s_mem())) {
        if (X509_NAME_print_ex(b, X509_get_subject_name(cert), 0,
                               XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
            char* p = nullptr;
            long n = BIO_get_mem_data(b, &p);
            if (n > 0 && p) who.cert_subject.assign(p, static_cast<size_t>(n));
        }
        BIO_free(b);
    }
    GENERAL_NAMES* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
            auto text_of = [](const ASN1_STRING* s) {
                return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                   static_cast<size_t>(ASN1_STRING_length(s)));
            };
            switch (g->type) {
                case GEN_DNS:
                    who.cert_sans.push_back("DNS:" + text_of(g->d.dNSName));
                    break;
                case GEN_URI:
                    who.cert_sans.push_back("URI:" + text_of(g->d.uniformResourceIdentifier));
                    break;
                case GEN_EMAIL:
                    who.cert_sans.push_back("email:" + text_of(g->d.rfc822Name));
                    break;
                case GEN_IPADD: {
                    const int len = ASN1_STRING_length(g->d.iPAddress);
                    char ip[INET6_ADDRSTRLEN] = "";
                    const unsigned char* p = ASN1_STRING_get0_data(g->d.iPAddress);
                    if ((len == 4 && inet_ntop(AF_INET, p, ip, sizeof ip)) ||
                        (len == 16 && inet_ntop(AF_INET6, p, ip, sizeof ip)))
                        who.cert_sans.push_back(std::string("IP:") + ip);
                    break;
                }
                default:
                    break;
            }
        }
        GENERAL_NAMES_free(names);
    }
    unsigned char* der = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (len > 0 && der) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdlen = 0;
        if (EVP_Digest(der, static_cast<size_t>(len), md, &mdlen, EVP_sha256(), nullptr) == 1)
            who.cert_spki_sha256 = hex(md, mdlen);
    }
    OPENSSL_free(der);
    ERR_clear_error();
}

void describe_verified_peer(SSL* ssl, peer_identity& who) {
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
        // Verified by the handshake itself: a context with a client CA fails it otherwise.
        if (SSL_get_verify_result(ssl) == X509_V_OK) describe_certificate(cert, who);
        X509_free(cert);
    }
}

bool certificate_allowed(const peer_identity& who, const std::vector<std::string>& allowed) {
    if (who.cert_spki_sha256.empty()) return false;  // no verified certificate
    for (const std::string& a : allowed) {
        if (a == who.cert_subject || equal_nocase(a, who.cert_spki_sha256) ||
            san_listed(a, who.cert_sans))
            return true;
    }
    return false;
}

std::string tls_failure(SSL* ssl, int r) {
    const int e = errno;
    const int code = ssl ? SSL_get_error(ssl, r) : SSL_ERROR_SSL;
    std::string why = drain_errors();
    if (ssl) {
        const long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK) {
            std::string vr = X509_verify_cert_error_string(v);
            why = why.empty() ? "certificate verification failed: " + vr : why + " (" + vr + ")";
        }
    }
    if (!why.empty()) return why;
    if (code == SSL_ERROR_SYSCALL) {
        return e ? std::string(std::strerror(e)) : std::string("the peer closed the connection");
    }
    if (code == SSL_ERROR_ZERO_RETURN) return "the peer ended the TLS session";
    return "TLS error " + std::to_string(code);
}

std::string certificate_refusal(SSL* ssl) {
    const long v = SSL_get_verify_result(ssl);
    switch (v) {
        case X509_V_OK:
            break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            // What a certificate of some other CA comes to.
            return std::string("not signed by a trusted CA (") + X509_verify_cert_error_string(v) +
                   ")";
        default:
            return std::string("it did not verify: ") + X509_verify_cert_error_string(v);
    }
    for (const unsigned long e : {ERR_peek_error(), ERR_peek_last_error()}) {
        if (ERR_GET_LIB(e) == ERR_LIB_SSL &&
            ERR_GET_REASON(e) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
            return "none presented, and one is required";
    }
    return std::string();
}

int received_alert() {
    // OpenSSL queues an alert from the peer as the reason SSL_AD_REASON_OFFSET + its code.
    for (const unsigned long e : {ERR_peek_error(), ERR_peek_last_error()}) {
        const int reason = ERR_GET_REASON(e);
        if (e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET &&
            reason < SSL_AD_REASON_OFFSET + 256)
            return reason - SSL_AD_REASON_OFFSET;
    }
    return -1;
}

std::string refused_certificate_reason(int alert) {
    switch (alert) {
        case SSL_AD_UNKNOWN_CA:
            return "it does not trust the CA that signed it";
        case SSL_AD_CERTIFICATE_EXPIRED:
            return "it found it expired";
        case SSL_AD_CERTIFICATE_REVOKED:
            return "it found it revoked";
        case SSL_AD_BAD_CERTIFICATE:
        case SSL_AD_UNSUPPORTED_CERTIFICATE:
        case SSL_AD_CERTIFICATE_UNKNOWN:
            return "it could not verify it";
        case SSL_AD_ACCESS_DENIED:
            return "it admits no peer with it";
        case SSL_AD_CERTIFICATE_REQUIRED:
            return "it requires one and none was sent";
        default:
            return std::string();
    }
}

std::string key_file_warning(const std::string& key_file) {
    struct stat st {};
    if (key_file.empty() || stat(key_file.c_str(), &st) != 0) return std::string();
    if ((st.st_mode & 077) == 0) return std::string();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "the private key " + key_file + " is open to other users (mode " + mode +
           "); make it 0600";
}

tls_context_holder::~tls_context_holder() { SSL_CTX_free(m_ctx); }

void tls_context_holder::set(SSL_CTX* ctx) {
    SSL_CTX* old;
    {
        std::lock_guard<std::mutex> g(m_lock);
        old = m_ctx;
        m_ctx = ctx;
    }
    SSL_CTX_free(old);  // sessions made from it hold their own reference
}

bool tls_context_holder::loaded() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_ctx != nullptr;
}

SSL* tls_context_holder::new_session() const {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_ctx) return nullptr;
    SSL* ssl = SSL_new(m_ctx);
    if (ssl) SSL_set_accept_state(ssl);
    ERR_clear_error();
    return ssl;
}

}  // namespace zor

// TLS through OpenSSL for the server's tls: listeners and the client's tls: connections:
// contexts made from PEM files, the peer's certificate as a peer identity, and the reason
// of a failure as people read it. OpenSSL stays inside the library: nothing of it shows in
// the public headers.
//
// Thread safety: a context is shared by the loops (OpenSSL's contexts are safe for that);
// a tls_context_holder hands out its current context under a lock, so a reload may swap it
// from any thread while handshakes go on.
#ifndef ZOR_SRC_TLS_TLS_H
#define ZOR_SRC_TLS_TLS_H

#include <zor/peer.h>
#include <zor/tls.h>

#include <mutex>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_st X509;

namespace zor {

// Builds a server context from s: the certificate chain and key (checked against each
// other), TLS 1.3 only unless s.allow_tls12, renegotiation off, and with a client CA every
// peer must present a certificate that it signed. Null with a message for people in err.
// Never prints or logs the key; an encrypted key is refused rather than asked for.
SSL_CTX* make_server_context(const tls_server_settings& s, std::string& err);

// Builds a client context: peers verified against ca_file (the system's store when empty),
// with a certificate and key of our own when cert_file is set. Null with err.
SSL_CTX* make_client_context(const std::string& ca_file, const std::string& cert_file,
                             const std::string& key_file, std::string& err);

// Asks the handshake of ssl to check that the peer's certificate names host (an IP
// address or a DNS name). False when OpenSSL cannot be told.
bool expect_peer_name(SSL* ssl, const std::string& host);

// Fills the certificate fields of who (subject, SANs, SPKI hash) from cert.
void describe_certificate(X509* cert, peer_identity& who);

// After a finished handshake on ssl: fills the certificate fields of who from the peer's
// certificate when it presented one and the handshake verified it; leaves them alone
// otherwise.
void describe_verified_peer(SSL* ssl, peer_identity& who);

// Whether who's certificate is on the allow-list: an entry equal to its subject, to its
// SPKI hash (hex, either case), or to one of its subject alternative names given as
// "URI:spiffe://example.org/app" (exactly), "DNS:name" (without regard to case) or
// "IP:addr" (the same address); no entry is a pattern, and a '*' matches nothing.
bool certificate_allowed(const peer_identity& who, const std::vector<std::string>& allowed);

// Why the last TLS operation on ssl failed (result r of SSL_* and errno), for people:
// OpenSSL's queue of errors, the verification result, or the system's reason. Clears
// OpenSSL's error queue of this thread.
std::string tls_failure(SSL* ssl, int r);

// After a failed handshake on ssl, and before tls_failure empties OpenSSL's queue: why this
// end turned the peer's certificate away (none presented, "not signed by a trusted CA
// (...)", "it did not verify: ..."), for people; "" when the failure was something else.
std::string certificate_refusal(SSL* ssl);

// The TLS alert the peer sent with the failure of the last operation on this thread
// (SSL_AD_*), read from OpenSSL's queue without emptying it; -1 when it sent none.
int received_alert();

// For an alert by which a peer turns this end's certificate away (unknown CA, expired,
// revoked, not verified, access denied, required): what the peer found, for people; ""
// for any other alert.
std::string refused_certificate_reason(int alert);

// A warning for people when the key file is open to other users ("" when it is not).
std::string key_file_warning(const std::string& key_file);

// The server's current context, replaced on reload; SSL objects keep the context they
// were made with, so connections already up go on with theirs.
class tls_context_holder {
   public:
    tls_context_holder() = default;
    ~tls_context_holder();
    tls_context_holder(const tls_context_holder&) = delete;
    tls_context_holder& operator=(const tls_context_holder&) = delete;

    // Takes ctx over, replacing (and releasing) the one before.
    void set(SSL_CTX* ctx);
    bool loaded() const;
    // A new SSL object on the current context, set to accept (the server side of a
    // connection); null when no context is loaded or no memory can be had.
    SSL* new_session() const;

   private:
    mutable std::mutex m_lock;
    SSL_CTX* m_ctx = nullptr;
};

}  // namespace zor

#endif

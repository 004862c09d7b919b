// zor/tls.h: the TLS settings of a server.
//
// What a server's tls: listeners present (a certificate chain and its key, as PEM files)
// and whom they admit (with a client CA, only peers whose certificate it signed). The
// settings are plain data, read when the server starts and again on server::reload_tls
// (zor/server.h); the library reads the files and never prints or logs the key. Nothing
// of the TLS implementation shows in this header.
//
// Thread safety: none needed; the server copies the settings it is given.
// Ownership: a plain value.
#ifndef ZOR_TLS_H
#define ZOR_TLS_H

#include <string>

namespace zor {

// The TLS side of a server: what its tls: listeners present and whom they admit.
struct tls_server_settings {
    std::string cert_file;       // PEM: the server's certificate (chain); needed for tls:
    std::string key_file;        // PEM: its private key; a file others may read is warned of
    std::string client_ca_file;  // PEM: set, every peer must present a certificate it signed
    bool allow_tls12 = false;    // TLS 1.3 only unless set
    unsigned handshake_timeout_ms = 10000;  // a handshake not done by then is closed
};

}  // namespace zor

#endif  // ZOR_TLS_H

// zor/peer.h: who is at the other end of a served connection.
//
// A `peer_identity` is what a server learnt of a peer when it accepted the connection:
// the transport it came over, its credentials on a local socket (SO_PEERCRED), its address
// on TCP and TLS, and the certificate it presented when a TLS listener verified one. It is
// plain data: filled in once by the server (and by the TLS layer for the certificate),
// then only read, by the server's own rules and by handlers (zor/server.h: peer_of).
//
// Thread safety: none needed; a record is filled before anyone else can see it.
// Ownership: a plain value, copied freely.
#ifndef ZOR_PEER_H
#define ZOR_PEER_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zor {

// The peer of one served connection, as the server learnt it when it accepted it.
struct peer_identity {
    // shm: a local peer whose bytes go through shared memory (uid, gid, pid as local).
    enum transport_t { local, tcp, tls, shm } transport = local;
    uint64_t conn = 0;                   // the connection's id (from 1)
    uid_t uid = static_cast<uid_t>(-1);  // local: SO_PEERCRED; -1 when unknown
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;  // local; 0 when unknown
    // tcp, tls: "tcp:IP:PORT" / "tls:IP:PORT", an IPv6 address in brackets
    // ("tcp:[::1]:5000"); local: "".
    std::string address;
    // tcp, tls: the peer's socket address, AF_INET or AF_INET6 (an IPv4 peer on a
    // dual-stack IPv6 socket is AF_INET6 with an IPv4-mapped address, ::ffff:a.b.c.d);
    // local: ss_family AF_UNSPEC.
    sockaddr_storage socket_address{};
    std::string listener;  // the address the peer came through
    // tls, when the peer presented a certificate that the server verified (a listener with
    // a client CA); empty otherwise. The subject in one line, RFC 2253 ("CN=app,O=zor"),
    // the subject alternative names as "DNS:name", "IP:1.2.3.4", "URI:...", "email:...",
    // and the SHA-256 of the certificate's public key (SubjectPublicKeyInfo, DER) in hex.
    std::string cert_subject;
    std::vector<std::string> cert_sans;
    std::string cert_spki_sha256;
};

}  // namespace zor

#endif  // ZOR_PEER_H

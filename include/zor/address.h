// zor/address.h: endpoint addresses as people write them.
//
// "unix:PATH" names a local-domain socket, "tcp:HOST:PORT" TCP (port 0 to 65535) to a HOST that
// is a dotted-decimal IPv4 address, an IPv6 address in brackets ("tcp:[::1]:7000") or a host
// name, "tls:HOST:PORT" TLS over such a TCP connection. "srv:_SERVICE._tcp.DOMAIN" finds the
// hosts of a service through the SRV records of DNS, "srv+tls:..." the same with TLS. A name is
// looked up in the hosts file first, then in DNS (the server of resolver_settings, else of
// $ZOR_DNS_SERVER="IP:PORT", else the machine's configuration). Every program of the family
// spells, prints and finds addresses the same way through these functions, and finds the default
// local socket in the same place: $XDG_RUNTIME_DIR/zor/zorhost.sock, or /tmp/zor-UID/zorhost.sock
// without that variable. The default socket is used only in a folder private to its user (owned by
// the user, mode 0700), so that commands never go to a socket that somebody else put there.
//
// Thread safety: plain functions over values; default_socket_path reads the environment.
#ifndef ZOR_ADDRESS_H
#define ZOR_ADDRESS_H

#include <zor/types.h>

#include <cstdint>
#include <string>

namespace zor {

struct ZOR_API address {
    enum kind_t { unix_socket, tcp, tls, srv, srv_tls } kind = unix_socket;
    std::string path;   // unix_socket: the socket file
    std::string ip;     // tcp, tls: the host: dotted IPv4, IPv6 (no brackets) or a host name
    uint16_t port = 0;  // tcp, tls
    std::string name;   // srv, srv_tls: the name of the SRV records ("_zor._tcp.example.org")
    // "shm:PATH": a local socket (kind unix_socket) whose client asks the host to move the
    // bytes to shared memory once connected (zor/client.h); everything else about the
    // address is the local socket's.
    bool shm = false;
    // Back in "unix:PATH" / "shm:PATH" / "tcp:HOST:PORT" / "tls:HOST:PORT" / "srv:NAME" /
    // "srv+tls:NAME" form (an IPv6 host in brackets).
    std::string text() const;
    // TCP underneath: tcp, tls, srv or srv_tls.
    bool inet() const { return kind != unix_socket; }
    // TLS over that TCP: tls or srv_tls.
    bool secure() const { return kind == tls || kind == srv_tls; }
    // The host is a name to look up (not an IP address): tcp or tls only.
    bool named() const;
};

// How a client looks names up.
struct ZOR_API resolver_settings {
    // The DNS server to ask: "IP", "IP:PORT" or "[IPv6]:PORT" (port 53 unless given).
    // Empty: $ZOR_DNS_SERVER in the same form when it is set, else the servers of the
    // machine's resolver configuration. The hosts file is read first in every case.
    std::string dns_server;
    // SRV records of one priority are tried in a random order by weight; a seed other than 0
    // makes that order the same on every lookup (for tests).
    uint64_t srv_seed = 0;
};

// The most path characters a local-domain address carries.
constexpr size_t max_socket_path = 105;

// Parses "unix:PATH", "shm:PATH", "tcp:HOST:PORT", "tls:HOST:PORT", "srv:NAME" or
// "srv+tls:NAME" into out; looks nothing up. Returns 0, or ERR_BAD_PARAM with a message for people
// in err (when err is not null) for an empty path, a path longer than max_socket_path, a host that
// is neither an IPv4 address, an IPv6 address in brackets nor a host name (labels of letters,
// digits, '-' and '_', at most 63 characters each and 253 in all; numbers and dots alone must be
// dotted decimal), a port outside 0-65535, or any other prefix. out is left alone on failure.
ZOR_API int parse_address(const std::string& text, address& out, std::string* err = nullptr);

// The default local socket's path (see above).
ZOR_API std::string default_socket_path();

// The default address: unix:default_socket_path().
ZOR_API address default_address();

// Where choose_address found the address.
enum class address_origin {
    given,           // the text itself
    environment,     // $ZOR_ADDRESS
    default_socket,  // neither: default_address()
};

// The address a client goes to for `text`, the one rule of every client of the family (the C
// and C++ clients, zorctl; the Python package keeps the same rule): the text itself when it is not
// empty, else $ZOR_ADDRESS when it is set and not empty, else the default address. Returns 0, or
// ERR_BAD_PARAM with a message in err for a text that does not parse, or for a $ZOR_ADDRESS that
// does not parse ("ZOR_ADDRESS: not an IP address or host name: 'x'"). The default socket's
// folder is not checked here: a client checks it with check_socket_folder before it connects
// (client::connect with a text does), since a caller that only shows the address needs no peer.
ZOR_API int choose_address(const std::string& text, address& out, std::string* err = nullptr,
                           address_origin* origin = nullptr);

// Creates the folder `dir` (mode 0700) when it is missing, and checks that it is private:
// a directory, owned by this user, closed to others. Returns 0, or ERR_FAILED with a
// message in err. What a server calls before it listens on the default socket.
ZOR_API int make_private_dir(const std::string& dir, std::string* err = nullptr);

// Checks, without creating anything, that the folder of the socket at `socket_path` may
// be trusted: missing (then nothing listens there), or private as above. Returns 0, or
// ERR_FAILED with a message in err. What a client calls before it uses the default socket.
ZOR_API int check_socket_folder(const std::string& socket_path, std::string* err = nullptr);

}  // namespace zor

#endif

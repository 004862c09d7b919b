// Name lookup for the address layer: host names through the hosts file and then DNS, SRV
// records, and the order in which their answers are tried. The resolver library (c-ares)
// stays behind these functions: nothing of it leaves the net layer.
//
// Every lookup makes its own resolver channel and waits for it within a deadline on the
// monotonic clock (net_now_ms), so lookups of different threads share nothing.
#ifndef ZOR_SRC_NET_RESOLVE_H
#define ZOR_SRC_NET_RESOLVE_H

#include <sys/socket.h>
#include <zor/address.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zor {

// Milliseconds of the monotonic clock: the clock of every deadline here.
int64_t net_now_ms();

// One socket address a host yields, with its port.
struct endpoint {
    sockaddr_storage sa{};
    socklen_t len = 0;
    int family() const { return sa.ss_family; }
    // "127.0.0.1" or "::1": the IP alone, as parse_address takes it (no brackets).
    std::string ip() const;
    uint16_t port() const;
    // "127.0.0.1:80" or "[::1]:80".
    std::string text() const;
};

// Fills out when host is a numeric IPv4 (dotted decimal) or IPv6 address (no brackets).
// Returns false, out untouched, for anything else.
bool numeric_endpoint(const std::string& host, uint16_t port, endpoint& out);

// The DNS server a lookup asks: s.dns_server when set, else $ZOR_DNS_SERVER, else "" (the
// machine's resolver configuration).
std::string dns_server_of(const resolver_settings& s);

// The addresses of host:port. A numeric host is its own answer, looked up nowhere; a name
// is looked up in the hosts file first and then in DNS (the server of dns_server_of).
// IPv6 and IPv4 answers alternate, IPv6 first, each family in the resolver's order, so that
// attempts in turn go to both families. Returns 0 with at least one endpoint in out;
// ERR_TIMEOUT when no answer came by deadline_ms; ERR_BAD_PARAM for a DNS server setting
// that is no "IP", "IP:PORT" or "[IPv6]:PORT"; ERR_FAILED when the name has no address or
// the lookup failed. A message for people in err on failure, out left alone.
int resolve_host(const std::string& host, uint16_t port, int64_t deadline_ms,
                 const resolver_settings& s, std::vector<endpoint>& out, std::string& err);

// One SRV record: where a service is served.
struct srv_target {
    uint16_t priority = 0;
    uint16_t weight = 0;
    uint16_t port = 0;
    std::string host;  // the target's host name, without the final dot
};

// The SRV records of name ("_service._tcp.domain"), asked of DNS only (the server of
// dns_server_of), in the order order_srv gives them with s.srv_seed. Returns 0 with at
// least one record; ERR_TIMEOUT, ERR_BAD_PARAM, ERR_FAILED as resolve_host (ERR_FAILED also
// for a name without SRV records, and for the single record "." that says the service is
// not offered). A message for people in err on failure.
int resolve_srv(const std::string& name, int64_t deadline_ms, const resolver_settings& s,
                std::vector<srv_target>& out, std::string& err);

// Orders records by priority (lowest first) and within one priority at random weighted by
// weight (a record of weight 0 has a small chance to go first), as SRV records are meant
// to be tried. seed 0 draws a fresh random order; any other seed gives the same order for
// the same records each time.
void order_srv(std::vector<srv_target>& records, uint64_t seed);

}  // namespace zor

#endif

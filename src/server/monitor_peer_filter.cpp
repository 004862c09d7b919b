// The peer a monitor's filter names: read from its text, matched against a connection's
// record template.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <zor/types.h>

#include <cstdlib>
#include <cstring>

#include "server/monitor_filter.h"

namespace zor {

namespace {

int bad_peer(std::string& why, const std::string& text) {
    // The message quotes the text as it was given, transport included, not the part left after the
    // prefix was taken off.
    why =
        "peer is [tcp:|tls:]IP[:PORT] with an IPv6 address in brackets before a port "
        "(tcp:[::1]:5000, 127.0.0.1), not '" +
        text + "'";
    return ERR_BAD_PARAM;
}

// A port from 1 to 65535 in decimal, nothing else.
bool read_port(const std::string& s, uint16_t& port) {
    // Five digits at most keep the number under 100000, so strtoul cannot overflow; the range is
    // checked after it.
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    const unsigned long n = std::strtoul(s.c_str(), nullptr, 10);
    if (n == 0 || n > 65535) return false;
    port = static_cast<uint16_t>(n);
    return true;
}

bool read_ip(const std::string& s, int family, uint8_t (&addr)[16]) {
    // An IPv4 address fills just the first 4 bytes; the rest must not keep anything from an
    // earlier try as IPv6.
    std::memset(addr, 0, sizeof addr);
    return inet_pton(family == 6 ? AF_INET6 : AF_INET, s.c_str(), addr) == 1;
}

// The address and port after the transport: "[v6]", "[v6]:P", "v6", "v4", "v4:P".
bool read_host_port(const std::string& s, peer_match& p) {
    if (!s.empty() && s[0] == '[') {
        const size_t close = s.find(']');
        if (close == std::string::npos || !read_ip(s.substr(1, close - 1), 6, p.addr)) return false;
        p.family = 6;
        if (close + 1 == s.size()) return true;
        // For "[::1]:5000" close is 4, so the address is "::1", the colon is at 5 and the port
        // starts at 6.
        return s[close + 1] == ':' && read_port(s.substr(close + 2), p.port);
    }
    if (read_ip(s, 6, p.addr)) {  // a bare IPv6 address: its colons leave no room for a port
        p.family = 6;
        return true;
    }
    const size_t colon = s.find(':');
    // Without a colon, substr up to npos takes the whole text.
    if (!read_ip(s.substr(0, colon), 4, p.addr)) return false;
    p.family = 4;
    return colon == std::string::npos || read_port(s.substr(colon + 1), p.port);
}

const uint8_t v4_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

int read_peer(const std::string& text, peer_match& out, std::string& why) {
    // Filled apart from out, so a text that fails halfway leaves the caller's value as it was.
    peer_match p;
    std::string rest = text;
    if (rest.rfind("tcp:", 0) == 0) {
        p.transport = monitor_tcp;
        rest.erase(0, 4);
    } else if (rest.rfind("tls:", 0) == 0) {
        p.transport = monitor_tls;
        rest.erase(0, 4);
    }
    if (!read_host_port(rest, p)) return bad_peer(why, text);
    out = p;
    return 0;
}

bool peer_match::matches(const monitor_record_hdr& t) const {
    if (transport && t.transport != transport) return false;
    if (port && t.peer_port != port) return false;
    // For IPv4 only the first 4 bytes count.
    if (t.family == family) return std::memcmp(t.peer_addr, addr, family == 4 ? 4 : 16) == 0;
    return family == 4 && t.family == 6 &&
           std::memcmp(t.peer_addr, v4_mapped_prefix, sizeof v4_mapped_prefix) == 0 &&
           std::memcmp(t.peer_addr + 12, addr, 4) == 0;
}

}  // namespace zor

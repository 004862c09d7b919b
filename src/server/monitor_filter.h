// What a monitor watches: the filter text it subscribes with, read in two steps.
//
// The text is a parameter text with the keys iface=NAME|ID, method=NAME|ID, conn=ID,
// dir=in|out and peer=ADDRESS, each optional and each at most once; an empty text watches
// everything. read_filter checks the text on its own (keys, values, lengths, the connection id, the
// direction); resolve_filter then turns names into the dispatcher's ids, once, so that
// matching a message costs a few integer compares on every loop. A filter that cannot be
// read is refused rather than widened: a key the reader does not know, a key without a
// value or a second value for a key would otherwise let through more than was asked for.
//
// zor::monitor_filter (zor/monitor.h) writes the same text for a caller.
#ifndef ZOR_SRC_SERVER_MONITOR_FILTER_H
#define ZOR_SRC_SERVER_MONITOR_FILTER_H

#include <zor/monitor.h>
#include <zor/types.h>

#include <cstdint>
#include <string>

#include "server/monitor_counters.h"

namespace zor {

class msg_dispatcher;

// One IP peer, or its address on any port: [tcp:|tls:]IP[:PORT] in the text, an IPv6
// address in brackets ("tcp:[::1]:5000", "127.0.0.1", "[::1]"; "::1" without a port). Local
// peers never match one.
struct peer_match {
    uint8_t family = 0;     // 4 or 6; 0: any peer (no peer asked for)
    uint8_t transport = 0;  // monitor_tcp or monitor_tls; 0: either
    uint8_t addr[16] = {};  // network order; IPv4 in the first 4 bytes
    uint16_t port = 0;      // host order; 0: any

    // Whether the peer a record header t names is this one. An IPv4-mapped IPv6 peer
    // (::ffff:a.b.c.d, a dual-stack socket's form of an IPv4 peer) is the IPv4 one.
    bool matches(const monitor_record_hdr& t) const;
};

// A filter as its text gave it, before names are looked up.
struct filter_terms {
    std::string iface;   // a name or a slot in decimal; empty: any
    std::string method;  // a name or an id in decimal; empty: any
    uint64_t conn = 0;   // 0: any
    uint8_t dirs = 3;    // bit 0 in, bit 1 out
    peer_match peer;
};

// What a monitor asked for, resolved to ids when it subscribed.
struct monitor_match {
    int ifid = -1;         // -1: any
    int method = -1;       // -1: any (with ifid), or see by_slot
    bool by_slot = false;  // a method name without an interface: slot_method[bucket] is its id
    int16_t slot_method[counted_slots];
    uint64_t conn = 0;  // 0: any
    uint8_t dirs = 3;   // bit 0 in, bit 1 out
    peer_match peer;    // tested apart, when it names a peer: on the connection's record template

    monitor_match() {
        for (int16_t& m : slot_method) m = -1;
    }
    // Whether the message h, going dir (monitor_in or monitor_out) on connection c, is
    // one the monitor watches.
    bool matches(uint64_t c, uint8_t dir, const msg_hdr& h) const {
        if (!(dirs & dir)) return false;
        if (conn && c != conn) return false;
        if (ifid >= 0 && h.ifid != ifid) return false;
        if (by_slot)
            return slot_method[slot_bucket(h.ifid)] >= 0 &&
                   h.method == static_cast<uint16_t>(slot_method[slot_bucket(h.ifid)]);
        return method < 0 || h.method == method;
    }
};

// Reads the filter text (not null). Returns 0 with out filled, or ERR_BAD_PARAM with why
// (a reason for people) for a text that is not a filter: not ended by ';', a key other
// than the five or one given twice or without a value, a name longer than any name, a
// conn that is not a decimal id from 1 to 2^64-1, a dir other than in or out, a peer
// that is not an IP address with an optional port and transport.
int read_filter(const char* text, filter_terms& out, std::string& why);

// Looks the names of t up in d and fills out. Returns 0; ERR_BAD_PARAM for an interface
// id that is no slot of d (1 to d's last) or a method id outside 1 to 65535;
// ERR_NOT_FOUND for an interface name d does not have, or a method name that no
// interface of d has (only the named interface, when t names one). why gets the reason.
// REQUIRES: nobody changes d meanwhile.
int resolve_filter(const filter_terms& t, const msg_dispatcher& d, monitor_match& out,
                   std::string& why);

// Reads a peer's address as the filter takes it (peer_match); ERR_BAD_PARAM with why.
int read_peer(const std::string& text, peer_match& out, std::string& why);

// s as a quoted parameter value: in '"', with '"' and '\' escaped by a '\'.
std::string quoted_value(const std::string& s);

}  // namespace zor

#endif

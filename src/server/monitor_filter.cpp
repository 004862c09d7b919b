// The filter language: reading a subscription's filter, resolving its names, and writing
// one for a caller.
#include "server/monitor_filter.h"

#include <zor/base.h>
#include <zor/dispatch.h>
#include <zor/monitor.h>
#include <zor/param_text.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zor {

namespace {

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

const char filter_syntax[] = "a filter is iface=NAME,method=NAME,conn=ID,dir=in|out,peer=ADDRESS;";

int bad(std::string& why, const std::string& reason) {
    why = reason;
    return ERR_BAD_PARAM;
}

// The values as the text gives them. One byte more than any name or id can have, so that
// a longer value, cut to fit, shows as too long rather than as another name.
struct filter_values {
    char iface[ZOR_NAME_SIZE + 1] = "", method[ZOR_NAME_SIZE + 1] = "";
    char conn[24] = "", dir[8] = "";
    char peer[72] = "";  // "tls:[" and a whole IPv6 address "]:65535", and one more
};

// Reads the four values; false when the text is not a parameter text ended by ';'.
bool read_values(const char* text, filter_values& v) {
    vodavu::static_str iface(v.iface, sizeof v.iface), method(v.method, sizeof v.method),
        conn(v.conn, sizeof v.conn), dir(v.dir, sizeof v.dir), peer(v.peer, sizeof v.peer);
    const char* end = param::read_param_str(text, "iface", iface);
    if (*end == ';') end = param::read_param_str(text, "method", method);
    if (*end == ';') end = param::read_param_str(text, "conn", conn);
    if (*end == ';') end = param::read_param_str(text, "dir", dir);
    if (*end == ';') end = param::read_param_str(text, "peer", peer);
    return *end == ';';
}

// Keys the filter does not know would silently widen it: they are refused. So would a key
// without a value (it reads as absent), and a second one would be ignored.
int check_keys(const char* text, std::string& why) {
    std::vector<std::string> keys;
    param::reader r(text);
    param::pair p;
    while (r.next(p)) {
        const std::string key(p.name, p.name_len);
        if (key != "iface" && key != "method" && key != "conn" && key != "dir" && key != "peer")
            return bad(why, "unknown filter key '" + key + "'");
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            return bad(why, "filter key '" + key + "' given twice");
        keys.push_back(key);
        if (p.value_len == (p.quoted ? 2u : 0u))
            return bad(why, "filter key '" + key + "' needs a value");
    }
    if (r.get_state() == param::reader::state::missing_equals)
        return bad(why, "filter key '" + std::string(r.last_name(), r.last_name_len()) +
                            "' needs a value");
    return r.ok() ? 0 : bad(why, filter_syntax);
}

// Ids count from 1 (0 would mean any); one past 64 bits would match nothing.
int read_conn(const char* s, uint64_t& conn, std::string& why) {
    errno = 0;
    const unsigned long long id = all_digits(s) ? std::strtoull(s, nullptr, 10) : 0;
    if (id == 0 || errno == ERANGE || std::strlen(s) >= sizeof filter_values::conn - 1)
        return bad(why, "conn is a connection id, from 1");
    conn = id;
    return 0;
}

int read_dir(const char* s, uint8_t& dirs, std::string& why) {
    if (std::strcmp(s, "in") == 0) {
        dirs = monitor_in;
    } else if (std::strcmp(s, "out") == 0) {
        dirs = monitor_out;
    } else {
        return bad(why, "dir is in or out");
    }
    return 0;
}

// Only a dispatcher slot can be watched: slot 0 is never occupied, and the server's own
// interface is not recorded.
int resolve_iface(const std::string& iface, const msg_dispatcher& d, monitor_match& out,
                  std::string& why) {
    if (all_digits(iface.c_str())) {
        const unsigned long id = std::strtoul(iface.c_str(), nullptr, 10);
        if (id == 0 || id >= d.get_max_handler())
            return bad(why,
                       "iface id is a slot from 1 to " + std::to_string(d.get_max_handler() - 1));
        out.ifid = static_cast<int>(id);
        return 0;
    }
    const int slot = d.get_handler_type(iface.c_str());
    if (slot < 0) {
        why = "no interface named '" + iface + "'";
        return ERR_NOT_FOUND;
    }
    out.ifid = slot;
    return 0;
}

// The id of the method called name in h, or -1.
int method_id(const msg_handler& h, const std::string& name) {
    const int count = h.get_method_count();
    for (int id = 1; id < count && id < 32768; ++id) {
        const char* n = h.get_method_name(id);
        if (n && name == n) return id;
    }
    return -1;
}

// By name: in the one interface, or in every interface that has one of that name (each
// under its own id).
int resolve_method(const std::string& method, const msg_dispatcher& d, monitor_match& out,
                   std::string& why) {
    if (all_digits(method.c_str())) {
        const unsigned long id = std::strtoul(method.c_str(), nullptr, 10);
        if (id == 0 || id > 65535) return bad(why, "method id from 1 to 65535");
        out.method = static_cast<int>(id);
        return 0;
    }
    bool any = false;
    for (unsigned s = 1; s < counted_slots; ++s) {
        if (out.ifid >= 0 && out.ifid != bucket_ifid(s)) continue;
        const msg_handler* h = d.get_handler(bucket_ifid(s));
        const int id = h ? method_id(*h, method) : -1;
        if (id < 0) continue;
        out.slot_method[s] = static_cast<int16_t>(id);
        any = true;
    }
    if (!any) {
        why = "no method named '" + method + "'" + (out.ifid >= 0 ? " in that interface" : "");
        return ERR_NOT_FOUND;
    }
    out.by_slot = true;
    return 0;
}

}  // namespace

int read_filter(const char* text, filter_terms& out, std::string& why) {
    filter_values v;
    if (*text) {
        if (!read_values(text, v)) return bad(why, filter_syntax);
        if (const int r = check_keys(text, why)) return r;
        if (std::strlen(v.iface) >= ZOR_NAME_SIZE || std::strlen(v.method) >= ZOR_NAME_SIZE)
            return bad(why, "a name in the filter is longer than any name");
        if (std::strlen(v.peer) >= sizeof v.peer - 1)
            return bad(why, "peer is longer than any address");
    }
    filter_terms t;
    if (*v.conn)
        if (const int r = read_conn(v.conn, t.conn, why)) return r;
    if (*v.dir)
        if (const int r = read_dir(v.dir, t.dirs, why)) return r;
    if (*v.peer)
        if (const int r = read_peer(v.peer, t.peer, why)) return r;
    t.iface = v.iface;
    t.method = v.method;
    out = std::move(t);
    return 0;
}

int resolve_filter(const filter_terms& t, const msg_dispatcher& d, monitor_match& out,
                   std::string& why) {
    monitor_match m;
    m.conn = t.conn;
    m.dirs = t.dirs;
    m.peer = t.peer;
    if (!t.iface.empty())
        if (const int r = resolve_iface(t.iface, d, m, why)) return r;
    if (!t.method.empty())
        if (const int r = resolve_method(t.method, d, m, why)) return r;
    out = m;
    return 0;
}

std::string quoted_value(const std::string& s) {
    std::string out(param::quote(s.data(), s.size(), nullptr, 0), '\0');
    param::quote(s.data(), s.size(), &out[0], out.size() + 1);
    return out;
}

std::string monitor_filter::text() const {
    std::string t;
    auto add = [&t](const std::string& pair) { t += (t.empty() ? "" : ",") + pair; };
    if (!iface.empty()) add("iface=" + quoted_value(iface));
    if (!method.empty()) add("method=" + quoted_value(method));
    if (conn) add("conn=" + std::to_string(conn));
    if (dir == monitor_in) add("dir=in");
    if (dir == monitor_out) add("dir=out");
    if (!peer.empty()) add("peer=" + quoted_value(peer));
    return t.empty() ? t : t + ";";
}

}  // namespace zor

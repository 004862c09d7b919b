// Calls by name: "interface.method" resolved through meta findi and findm, kept per
// connection, and resolved again when the peer says the ids no longer hold.
#include <zor/client.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "client/client_state.h"

namespace zor {

namespace {

constexpr uint16_t meta_findi = 3;
constexpr uint16_t meta_findm = 7;

// The name for a message: control characters would drive the terminal, so they show as '?'.
std::string shown(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// value in quotes with '"' and '\' escaped, as the meta interface reads names.
void append_quoted(std::string& out, std::string_view value) {
    out.push_back('"');
    for (char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

// Reads the integer of "key=N" in an answer such as "ifid=3;". False when the key is
// missing or its value is not a 32-bit decimal integer ended by ',' or ';'.
bool read_int(const std::string& text, const char* key, long& out) {
    const size_t klen = std::strlen(key);
    size_t p = 0;
    while (p < text.size()) {
        if (text.compare(p, klen, key) == 0 && p + klen < text.size() && text[p + klen] == '=') {
            const char* begin = text.c_str() + p + klen + 1;
            char* end = nullptr;
            errno = 0;
            long v = std::strtol(begin, &end, 10);
            if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
            if (*end != ';' && *end != ',') return false;
            out = v;
            return true;
        }
        size_t next = text.find_first_of(",;", p);
        if (next == std::string::npos || text[next] == ';') return false;
        p = next + 1;
    }
    return false;
}

bool refreshes(int32_t code) {
    return code == ERR_NO_INTERFACE || code == ERR_NOT_FOUND || code == ERR_NO_ENTRY;
}

}  // namespace

int client::resolve(std::string_view name, uint16_t& ifid, uint16_t& method, int timeout_ms,
                    reply& out) {
    state& st = *m_state;
    auto found = st.down ? st.names.end() : st.names.find(name);
    if (found != st.names.end()) {
        ifid = found->second.ifid;
        method = found->second.method;
        return 0;
    }
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        out = reply{};
        out.code = ERR_BAD_PARAM;
        out.message = "expected IF.METHOD, not '" + shown(name) + "'";
        return out.code;
    }
    if (timeout_ms < 1) {
        out = reply{};
        out.code = ERR_BAD_PARAM;
        out.message = "the time limit must be at least 1 ms";
        return out.code;
    }
    const std::string_view iface = name.substr(0, dot);
    const std::string_view mname = name.substr(dot + 1);
    const int64_t deadline = client_now_ms() + timeout_ms;
    // Down: the ids known are those of the host before; the new connection learns them anew.
    if (st.fd < 0 && st.down && come_back(deadline, timeout_ms, out) < 0) return out.code;
    auto left = [&] {
        int64_t l = deadline - client_now_ms();
        return l < 1 ? 1 : static_cast<int>(l);
    };
    auto malformed = [&](const char* what) {
        const std::string text = out.text;
        out = reply{};
        out.code = ERR_BAD_PARAM;
        out.message = "protocol error from " + st.peer + ": malformed answer to meta \"" + what +
                      "\": '" + shown(text) + "'";
        return out.code;
    };
    auto not_found = [&](std::string message) {
        out = reply{};
        out.code = ERR_NOT_FOUND;
        out.message = std::move(message);
        return out.code;
    };

    int iface_id;
    auto known = st.interfaces.find(iface);
    if (known != st.interfaces.end()) {
        iface_id = known->second;
    } else {
        std::string req = "name=";
        append_quoted(req, iface);
        req.push_back(';');
        if (call(meta_ifid, meta_findi, req, left(), out) < 0) return out.code;
        long v = 0;
        if (!read_int(out.text, "ifid", v)) return malformed("findi");
        // A name that no interface has is answered with a negative id.
        if (v < 0 || v > 0xffff) return not_found("no interface named '" + shown(iface) + "'");
        iface_id = static_cast<int>(v);
        st.interfaces.emplace(std::string(iface), iface_id);
    }
    std::string req = "ifid=" + std::to_string(iface_id) + ",name=";
    append_quoted(req, mname);
    req.push_back(';');
    if (call(meta_ifid, meta_findm, req, left(), out) < 0) {
        // The interface left its slot since it was looked up: look again next time.
        if (out.from_peer && refreshes(out.code)) {
            st.interfaces.erase(std::string(iface));
            out.message = "interface '" + shown(iface) + "' was in slot " +
                          std::to_string(iface_id) + " when its name was looked up, and is gone";
        }
        return out.code;
    }
    long v = 0;
    if (!read_int(out.text, "funid", v)) return malformed("findm");
    if (v < 0 || v > 0xffff)
        return not_found("interface '" + shown(iface) + "' has no method '" + shown(mname) + "'");
    ifid = static_cast<uint16_t>(iface_id);
    method = static_cast<uint16_t>(v);
    st.names.emplace(std::string(name), resolved_name{ifid, method});
    return 0;
}

reply client::call(std::string_view name, std::string_view text, int timeout_ms) {
    reply out;
    call(name, text, timeout_ms, out);
    return out;
}

int client::call(std::string_view name, std::string_view text, int timeout_ms, reply& out) {
    state& st = *m_state;
    const int64_t deadline = client_now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    auto left = [&] {
        int64_t l = deadline - client_now_ms();
        return l < 1 ? 1 : static_cast<int>(l);
    };
    auto timed_out = [&] {
        if (out.code == ERR_TIMEOUT && !out.from_peer)
            out.message =
                "no reply from " + st.peer + " within " + std::to_string(timeout_ms) + " ms";
        return out.code;
    };
    // Down: back first, so that a failure to come back says so rather than "no reply".
    if (st.fd < 0 && st.down && timeout_ms >= 1 && come_back(deadline, timeout_ms, out) < 0)
        return out.code;
    uint16_t ifid = 0, method = 0;
    if (resolve(name, ifid, method, timeout_ms, out) < 0) return timed_out();
    call(ifid, method, text, left(), out);
    if (!(out.from_peer && refreshes(out.code))) return timed_out();

    // The ids may be stale (the interface was registered again in another slot): forget
    // what is known of the interface, resolve again, and call again only when the ids
    // changed, so that a method that itself answers ERR_NOT_FOUND is not run twice.
    const std::string iface(name.substr(0, name.find('.')));
    st.interfaces.erase(iface);
    for (auto it = st.names.lower_bound(iface + "."); it != st.names.end();) {
        if (it->first.compare(0, iface.size() + 1, iface + ".") != 0) break;
        it = st.names.erase(it);
    }
    reply first = out;
    uint16_t ifid2 = 0, method2 = 0;
    if (resolve(name, ifid2, method2, left(), out) < 0) {
        // The name held when it was resolved; what it named has gone since.
        if (out.code == ERR_NOT_FOUND && !out.message.empty())
            out.message += " (the name was resolved to ifid " + std::to_string(ifid) + ", method " +
                           std::to_string(method) + ", which the peer no longer serves)";
        return timed_out();
    }
    if (ifid2 == ifid && method2 == method) {
        out = std::move(first);
        return out.code;
    }
    call(ifid2, method2, text, left(), out);
    return timed_out();
}

}  // namespace zor

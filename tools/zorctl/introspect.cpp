// zorctl's session with the meta interface and the descriptions it learns.
#include "introspect.h"

#include <zor/address.h>

#include <cerrno>
#include <cstdio>

#include "answer_parse.h"

namespace zorctl {

namespace {

// Interface slots that a dispatcher may fill, and the most method ids a header can name.
constexpr int max_slot = 127;
constexpr int32_t max_method_ids = 65536;

}  // namespace

/* The session */

bool session::connect() {
    std::string err;
    if (m_o.default_address && zor::check_socket_folder(m_o.addr.path, &err) != 0) {
        // A folder that another user made, or that others may write to, could hold anyone's
        // socket: the commands would go to a stranger.
        failure("will not use the default socket unix:" + m_o.addr.path + ": " + err +
                " (name the socket with -a to use it anyway)");
        return false;
    }
    // A one-shot tool serves nothing: commands from the peer are passed over, as ever.
    m_client.set_peer_commands(zor::client::peer_commands::pass_over);
    m_client.set_tls({m_o.tls_ca, m_o.tls_cert, m_o.tls_key});
    if (m_client.connect(m_o.addr, m_o.timeout_ms, &err) == 0) {
        // Which way the bytes go is told once, on stderr, so that the output stays the
        // same on either path.
        if (m_o.addr.shm) {
            if (std::string(m_client.data_path()) == "shm") {
                std::fprintf(stderr, "zorctl: %s: on shared memory\n", m_o.addr.text().c_str());
            } else {
                std::fprintf(stderr, "zorctl: %s: on the socket (%s)\n", m_o.addr.text().c_str(),
                             m_client.shm_refusal().c_str());
            }
        }
        return true;
    }
    // The library says what failed; what to do about it is for this tool to say.
    const int e = errno;
    if (e == ENOENT || e == ECONNREFUSED) {
        err += " (is zorhost running?)";
    } else if (e == ENOKEY && m_o.addr.secure()) {
        err += " (set one with its key: --tls-cert and --tls-key, or ZOR_TLS_CERT and ZOR_TLS_KEY)";
    }
    failure(err);
    return false;
}

got session::request(uint16_t ifid, uint16_t method, const std::string& text, zor::reply& out) {
    m_client.call(ifid, method, text, m_o.timeout_ms, out);
    if (!out.from_peer) {
        failure(out.message);
        return got::failure;
    }
    return out.hdr.hret < 0 ? got::error : got::answer;
}

bool session::ask(uint16_t ifid, uint16_t method, const std::string& text, zor::reply& out) {
    m_client.call(ifid, method, text, m_o.timeout_ms, out);
    return out.from_peer;
}

got session::bad_answer(const char* method, const std::string& why) {
    failure("protocol error from " + m_o.addr.text() + ": malformed answer to meta \"" + method +
            "\": " + why);
    return got::failure;
}

got session::meta_int(uint16_t method, const char* name, const std::string& text, const char* key,
                      int32_t& out, int32_t& hret) {
    zor::reply r;
    got g = request(meta_ifid, method, text, r);
    hret = r.hdr.hret;
    if (g != got::answer) return g;
    std::string err;
    if (!read_int_answer(r.text, key, out, err)) return bad_answer(name, err);
    return got::answer;
}

got session::meta_text(uint16_t method, const char* name, const std::string& text, const char* key,
                       std::string& out, int32_t& hret) {
    zor::reply r;
    got g = request(meta_ifid, method, text, r);
    hret = r.hdr.hret;
    if (g != got::answer) return g;
    std::string err;
    if (!read_text_answer(r.text, key, out, err)) return bad_answer(name, err);
    return got::answer;
}

/* Descriptions */

namespace {

// Fetches the description with "msgs". got::error when the peer answers it with an error
// (the caller then asks method by method); a malformed description is a failure.
got fetch_msgs(session& s, description& d) {
    zor::reply r;
    got g = s.request(meta_ifid, m_msgs, std::string(), r);
    if (g != got::answer) return g;
    std::string err;
    if (!parse_description(r.text, d.interfaces, err)) return s.bad_answer("msgs", err);
    d.xml = std::move(r.text);
    d.from_msgs = true;
    return got::answer;
}

// Fills mcount and the named methods of info by "mnum", "mname" and "mdesc". Returns an
// exit status, or -1 when all went well.
int query_methods(session& s, interface_info& info) {
    const std::string ifid = "ifid=" + std::to_string(info.ifid);
    int32_t n = 0, hret = 0;
    got g = s.meta_int(m_mnum, "mnum", ifid + ";", "num", n, hret);
    if (g == got::failure) return exit_failure;
    if (g == got::error) return error_reply(hret, "meta \"mnum\" for interface " + info.name);
    info.mcount = n;
    if (n > max_method_ids) n = max_method_ids;
    for (int32_t id = 0; id < n; ++id) {
        const std::string req = ifid + ",funid=" + std::to_string(id) + ";";
        method_info m;
        m.id = id;
        g = s.meta_text(m_mname, "mname", req, "name", m.name, hret);
        if (g == got::failure) return exit_failure;
        if (g == got::error) return error_reply(hret, "meta \"mname\"");
        if (m.name.empty()) continue;
        // "mdesc" answers under the key "name" as well.
        g = s.meta_text(m_mdesc, "mdesc", req, "name", m.desc, hret);
        if (g == got::failure) return exit_failure;
        if (g == got::error) return error_reply(hret, "meta \"mdesc\"");
        info.methods.push_back(std::move(m));
    }
    return -1;
}

// Learns the interfaces without "msgs": "inum", then "iname" and "mnum" slot by slot until
// as many interfaces as "inum" counted are found. with_methods also reads every method.
int query_interfaces(session& s, bool with_methods, description& d) {
    int32_t count = 0, hret = 0;
    got g = s.meta_int(m_inum, "inum", std::string(), "num", count, hret);
    if (g == got::failure) return exit_failure;
    if (g == got::error) return error_reply(hret, "meta \"inum\"");
    d.interfaces.clear();
    for (int slot = 1; slot <= max_slot && static_cast<int32_t>(d.interfaces.size()) < count;
         ++slot) {
        interface_info info;
        info.ifid = slot;
        g = s.meta_text(m_iname, "iname", "ifid=" + std::to_string(slot) + ";", "name", info.name,
                        hret);
        if (g == got::failure) return exit_failure;
        if (g == got::error) {
            if (hret == zor::ERR_NOT_FOUND) continue;  // an empty slot
            return error_reply(hret, "meta \"iname\"");
        }
        if (with_methods) {
            int r = query_methods(s, info);
            if (r >= 0) return r;
        } else {
            int32_t n = 0;
            g = s.meta_int(m_mnum, "mnum", "ifid=" + std::to_string(slot) + ";", "num", n, hret);
            if (g == got::failure) return exit_failure;
            if (g == got::error) return error_reply(hret, "meta \"mnum\"");
            info.mcount = n;
        }
        d.interfaces.push_back(std::move(info));
    }
    return -1;
}

}  // namespace

int describe_all(session& s, bool with_methods, description& d) {
    got g = fetch_msgs(s, d);
    if (g == got::failure) return exit_failure;
    if (g == got::answer) return -1;
    return query_interfaces(s, with_methods, d);
}

int describe_one(session& s, const std::string& name, description& d) {
    got g = fetch_msgs(s, d);
    if (g == got::failure) return exit_failure;
    if (g == got::answer) {
        for (interface_info& info : d.interfaces) {
            if (info.name == name) {
                interface_info one = std::move(info);
                d.interfaces.clear();
                d.interfaces.push_back(std::move(one));
                return -1;
            }
        }
        return error_reply(zor::ERR_NOT_FOUND, "no interface named '" + printable(name) + "'");
    }
    int32_t ifid = 0, hret = 0;
    g = s.meta_int(m_findi, "findi", "name=" + quote_value(name) + ";", "ifid", ifid, hret);
    if (g == got::failure) return exit_failure;
    if (g == got::error) return error_reply(hret, "meta \"findi\"");
    // A name that no interface has is answered with a negative id.
    if (ifid < 0)
        return error_reply(zor::ERR_NOT_FOUND, "no interface named '" + printable(name) + "'");
    interface_info info;
    info.ifid = ifid;
    info.name = name;
    int r = query_methods(s, info);
    if (r >= 0) return r;
    d.interfaces.clear();
    d.interfaces.push_back(std::move(info));
    return -1;
}

/* What a "not found" means */

bool means_missing(int32_t code) {
    return code == zor::ERR_NOT_FOUND || code == zor::ERR_NO_ENTRY || code == zor::ERR_NO_INTERFACE;
}

std::string explain_missing_name(session& s, const std::string& iface, const std::string& method) {
    zor::reply r;
    int32_t ifid = 0, funid = 0;
    std::string err;
    if (!s.ask(meta_ifid, m_findi, "name=" + quote_value(iface) + ";", r) || r.hdr.hret < 0 ||
        !read_int_answer(r.text, "ifid", ifid, err))
        return std::string();
    // A name that no interface has is answered with a negative id.
    if (ifid < 0) return "no interface named '" + printable(iface) + "'";
    const std::string req = "ifid=" + std::to_string(ifid) + ",name=" + quote_value(method) + ";";
    if (!s.ask(meta_ifid, m_findm, req, r)) return std::string();
    // The interface was there for findi and gone for findm: it left its slot just now.
    if (means_missing(r.hdr.hret))
        return "interface '" + printable(iface) + "' was in slot " + std::to_string(ifid) +
               " and is gone";
    if (r.hdr.hret < 0 || !read_int_answer(r.text, "funid", funid, err)) return std::string();
    if (funid < 0)
        return "interface '" + printable(iface) + "' has no method '" + printable(method) + "'";
    return std::string();
}

std::string expected_form(session& s, const std::string& iface, const std::string& method) {
    zor::reply r;
    int32_t ifid = 0, funid = 0;
    std::string desc, err;
    if (!s.ask(meta_ifid, m_findi, "name=" + quote_value(iface) + ";", r) || r.hdr.hret < 0 ||
        !read_int_answer(r.text, "ifid", ifid, err) || ifid < 0)
        return std::string();
    const std::string slot = "ifid=" + std::to_string(ifid);
    if (!s.ask(meta_ifid, m_findm, slot + ",name=" + quote_value(method) + ";", r) ||
        r.hdr.hret < 0 || !read_int_answer(r.text, "funid", funid, err) || funid < 0)
        return std::string();
    if (!s.ask(meta_ifid, m_mdesc, slot + ",funid=" + std::to_string(funid) + ";", r) ||
        r.hdr.hret < 0 || !read_text_answer(r.text, "name", desc, err))
        return std::string();
    return desc;
}

std::string explain_missing_ids(session& s, uint16_t ifid, uint16_t method) {
    zor::reply r;
    std::string name, mname, err;
    int32_t count = 0;
    const std::string slot = "ifid=" + std::to_string(ifid);
    if (!s.ask(meta_ifid, m_iname, slot + ";", r)) return std::string();
    if (means_missing(r.hdr.hret)) return "no interface in slot " + std::to_string(ifid);
    if (r.hdr.hret < 0 || !read_text_answer(r.text, "name", name, err)) return std::string();
    const std::string who =
        "interface '" + printable(name) + "' (ifid " + std::to_string(ifid) + ")";
    if (!s.ask(meta_ifid, m_mnum, slot + ";", r) || r.hdr.hret < 0 ||
        !read_int_answer(r.text, "num", count, err))
        return std::string();
    const std::string range = count > 1
                                  ? " (its methods are ids 1 to " + std::to_string(count - 1) + ")"
                                  : " (it has no methods)";
    if (method == 0 || method >= count)
        return who + " has no method " + std::to_string(method) + range;
    if (!s.ask(meta_ifid, m_mname, slot + ",funid=" + std::to_string(method) + ";", r))
        return std::string();
    if (means_missing(r.hdr.hret) ||
        (r.hdr.hret >= 0 && read_text_answer(r.text, "name", mname, err) && mname.empty()))
        return who + " has no method " + std::to_string(method) + range;
    return std::string();
}

}  // namespace zorctl

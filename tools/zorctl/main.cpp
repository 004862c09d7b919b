// zorctl: the command-line client. It talks to any process that serves the message
// protocol through that process's built-in "meta" interface (slot 1) alone: it lists
// interfaces, shows their methods, calls a method by name and sends raw commands.
#include <sys/stat.h>
#include <unistd.h>
#include <zor/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "answer_parse.h"
#include "client.h"
#include <zor/address.h>
#include "json.h"

#ifndef ZOR_VERSION
#define ZOR_VERSION "unknown"
#endif

namespace zorctl {

namespace {

// Exit status, as --help documents it.
enum exit_status { exit_ok = 0, exit_error_reply = 1, exit_usage = 2, exit_failure = 3 };

// The meta interface's slot and method ids.
constexpr uint16_t meta_ifid = 1;
enum meta_method : uint16_t {
    m_inum = 1,
    m_iname = 2,
    m_findi = 3,
    m_mnum = 4,
    m_mname = 5,
    m_mdesc = 6,
    m_findm = 7,
    m_exec = 8,
    m_msgs = 11,
};

// Interface slots that a dispatcher may fill, and the most method ids a header can name.
constexpr int max_slot = 127;
constexpr int32_t max_method_ids = 65536;

const char usage_text[] =
    "Usage: zorctl [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Talks to a process that serves the zor message protocol (zorhost or any other)\n"
    "through its built-in \"meta\" interface.\n"
    "\n"
    "Commands:\n"
    "  list                     the interfaces: id, name, number of method ids (id 0\n"
    "                           included), and for stubs whether their plugin is loaded\n"
    "                           and which plugin it is\n"
    "  introspect [IF]          the methods of interface IF, or of every interface:\n"
    "                           id, name, description\n"
    "  call IF.METHOD [TEXT]    calls METHOD of interface IF by name with TEXT as its\n"
    "                           parameter text (through meta \"exec\") and prints the\n"
    "                           answer text\n"
    "  send IFID METHOD [TEXT]  sends a command by interface and method id (0-65535)\n"
    "                           and prints the reply's result code and text\n"
    "\n"
    "Options:\n"
    "  -a, --address ADDR  the process to talk to: unix:PATH or tcp:IP:PORT (default:\n"
    "                      $ZOR_ADDRESS when set, else zorhost's default socket,\n"
    "                      unix:%s, used only when its folder is private\n"
    "                      to this user, as zorhost makes it)\n"
    "  -t, --timeout MS    time limit in milliseconds for the connect and for each\n"
    "                      reply (default 5000)\n"
    "      --json          output for scripts, as JSON (list, introspect, call, send)\n"
    "      --xml           introspect: the interface description XML, indented\n"
    "  -h, --help          this text\n"
    "      --version       the version\n"
    "      --              ends the options: what follows are arguments, also when they\n"
    "                      begin with '-'\n"
    "\n"
    "A method that answers nothing (meta.exit, meta.remind) ends in a timeout.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the peer answered with an error; its result code is printed with name, value\n"
    "     and meaning, e.g. \"error: ERR_NOT_FOUND (0x80020004): ...\"\n"
    "  2  usage error\n"
    "  3  connection or protocol failure: cannot connect, no reply in time, a reply\n"
    "     that is malformed\n";

struct options {
    std::string address_text;
    zor::address addr;
    int timeout_ms = 5000;
    bool json = false;
    bool xml = false;
    bool default_address = false;   // neither -a nor ZOR_ADDRESS named the peer
    std::vector<std::string> args;  // the command and its arguments
};

int usage_error(const std::string& msg) {
    std::fprintf(stderr, "zorctl: %s\nTry 'zorctl --help' for more information.\n", msg.c_str());
    return exit_usage;
}

int failure(const std::string& msg) {
    std::fprintf(stderr, "zorctl: %s\n", msg.c_str());
    return exit_failure;
}

// "ERR_NOT_FOUND (0x80020004): no such interface, ..." for people.
std::string describe_code(int32_t code) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(code));
    const char* name = zor_result_name(code);
    if (!name) return std::string(buf) + " (not a known result code)";
    const char* text = zor_result_text(code);
    return std::string(name) + " (" + buf + "): " + (text ? text : "");
}

int error_reply(int32_t code, const std::string& what = std::string()) {
    std::string line = "error: " + describe_code(code);
    if (!what.empty()) line += " (" + what + ")";
    std::fprintf(stderr, "%s\n", line.c_str());
    return exit_error_reply;
}

// A cell of a table: control characters would break the layout or drive the terminal, so
// they show as '?'.
std::string cell(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

void print_table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> width;
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i) {
            if (width.size() <= i) width.push_back(0);
            if (r[i].size() > width[i]) width[i] = r[i].size();
        }
    for (const auto& r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) {
            line += r[i];
            if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

bool parse_uint(const std::string& s, int64_t max, int64_t& out) {
    if (s.empty() || s.size() > 12) return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

// Parses the command line. Returns -1 to go on, or an exit status.
int parse_options(int argc, char** argv, options& o) {
    bool address_given = false;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            o.args.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        std::string value;
        bool has_value = false;
        size_t eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_value = true;
        }
        auto take_value = [&](std::string& out) -> bool {
            if (has_value) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        if (a == "-h" || a == "--help") {
            std::printf(usage_text, zor::default_socket_path().c_str());
            return exit_ok;
        } else if (a == "--version") {
            std::printf("zorctl %s\n", ZOR_VERSION);
            return exit_ok;
        } else if (a == "-a" || a == "--address") {
            if (!take_value(o.address_text)) return usage_error("option " + a + " needs ADDR");
            address_given = true;
        } else if (a == "-t" || a == "--timeout") {
            std::string t;
            int64_t ms = 0;
            if (!take_value(t)) return usage_error("option " + a + " needs MS");
            if (!parse_uint(t, 86400000, ms) || ms == 0)
                return usage_error(
                    "the timeout must be a number of milliseconds from 1 to "
                    "86400000, not '" +
                    t + "'");
            o.timeout_ms = static_cast<int>(ms);
        } else if (a == "--json" && !has_value) {
            o.json = true;
        } else if (a == "--xml" && !has_value) {
            o.xml = true;
        } else {
            return usage_error("unknown option '" + std::string(argv[i]) + "'");
        }
    }
    std::string err;
    if (address_given) {
        if (!(zor::parse_address(o.address_text, o.addr, &err) == 0)) return usage_error(err);
    } else if (const char* env = std::getenv("ZOR_ADDRESS"); env && *env) {
        if (!(zor::parse_address(env, o.addr, &err) == 0)) return usage_error("ZOR_ADDRESS: " + err);
    } else {
        o.addr = zor::address{};
        o.addr.kind = zor::address::unix_socket;
        o.addr.path = zor::default_socket_path();
        o.default_address = true;
    }
    return -1;
}

// The default socket lies in a folder that zorhost makes private (its user, mode 0700).
// A folder there that another user made, or that others may write to, could hold anyone's
// socket: the commands would go to a stranger. False with err then. A missing folder is
// fine (the connect then reports that nothing listens).
bool default_folder_is_private(const std::string& socket_path, std::string& err) {
    const std::string dir = socket_path.substr(0, socket_path.rfind('/'));
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return true;
    std::string why;
    if (!S_ISDIR(st.st_mode))
        why = "is not a directory";
    else if (st.st_uid != geteuid())
        why = "belongs to another user";
    else if ((st.st_mode & 077) != 0)
        why = "is open to other users";
    if (why.empty()) return true;
    err = "will not use the default socket unix:" + socket_path + ": " + dir + " " + why +
          " (name the socket with -a to use it anyway)";
    return false;
}

/* Talking to the meta interface */

// The outcome of one request: a usable answer, an error reply, or a failure (the message
// is already printed for failures).
enum class got { answer, error, failure };

class session {
   public:
    explicit session(const options& o)
        : m_client(o.addr, o.timeout_ms), m_addr(o.addr), m_check_folder(o.default_address) {}

    bool connect() {
        std::string err;
        if (m_check_folder && !default_folder_is_private(m_addr.path, err)) {
            failure(err);
            return false;
        }
        if (m_client.connect(err)) return true;
        failure(err);
        return false;
    }

    // Sends a command and waits for its reply.
    got request(uint16_t ifid, uint16_t method, const std::string& text, reply& out) {
        std::string err;
        if (!m_client.call(ifid, method, text, out, err)) {
            failure(err);
            return got::failure;
        }
        return out.hdr.hret < 0 ? got::error : got::answer;
    }

    // A malformed answer of a meta method: a protocol failure.
    got bad_answer(const char* method, const std::string& why) {
        failure("protocol error from " + m_addr.text() + ": malformed answer to meta \"" + method +
                "\": " + why);
        return got::failure;
    }

    // A meta method answering one integer key.
    got meta_int(uint16_t method, const char* name, const std::string& text, const char* key,
                 int32_t& out, int32_t& hret) {
        reply r;
        got g = request(meta_ifid, method, text, r);
        hret = r.hdr.hret;
        if (g != got::answer) return g;
        std::string err;
        if (!read_int_answer(r.text, key, out, err)) return bad_answer(name, err);
        return got::answer;
    }

    // A meta method answering one text key.
    got meta_text(uint16_t method, const char* name, const std::string& text, const char* key,
                  std::string& out, int32_t& hret) {
        reply r;
        got g = request(meta_ifid, method, text, r);
        hret = r.hdr.hret;
        if (g != got::answer) return g;
        std::string err;
        if (!read_text_answer(r.text, key, out, err)) return bad_answer(name, err);
        return got::answer;
    }

    const zor::address& addr() const { return m_addr; }

   private:
    client m_client;
    zor::address m_addr;
    bool m_check_folder;
};

// Everything a command learnt about the interfaces, and where from.
struct description {
    std::vector<interface_info> interfaces;
    std::string xml;  // the "msgs" text, when it came that way
    bool from_msgs = false;
};

// Fetches the description with "msgs". got::error when the peer answers it with an error
// (the caller then asks method by method); a malformed description is a failure.
got fetch_msgs(session& s, description& d) {
    reply r;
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

// The description of every interface, from "msgs" or else method by method. Returns an
// exit status, or -1.
int describe_all(session& s, bool with_methods, description& d) {
    got g = fetch_msgs(s, d);
    if (g == got::failure) return exit_failure;
    if (g == got::answer) return -1;
    return query_interfaces(s, with_methods, d);
}

// The description of the interface named name. Returns an exit status, or -1.
int describe_one(session& s, const std::string& name, description& d) {
    got g = fetch_msgs(s, d);
    if (g == got::failure) return exit_failure;
    if (g == got::answer) {
        for (const interface_info& info : d.interfaces) {
            if (info.name == name) {
                interface_info one = info;
                d.interfaces.assign(1, std::move(one));
                return -1;
            }
        }
        return error_reply(zor::ERR_NOT_FOUND, "no interface named '" + cell(name) + "'");
    }
    int32_t ifid = 0, hret = 0;
    g = s.meta_int(m_findi, "findi", "name=" + quote_value(name) + ";", "ifid", ifid, hret);
    if (g == got::failure) return exit_failure;
    if (g == got::error) return error_reply(hret, "meta \"findi\"");
    // A name that no interface has is answered with a negative id.
    if (ifid < 0) return error_reply(zor::ERR_NOT_FOUND, "no interface named '" + cell(name) + "'");
    interface_info info;
    info.ifid = ifid;
    info.name = name;
    int r = query_methods(s, info);
    if (r >= 0) return r;
    d.interfaces.assign(1, std::move(info));
    return -1;
}

/* Output */

void json_interface(json_writer& w, const interface_info& info, bool with_methods) {
    w.begin_object();
    w.key("ifid").value(info.ifid);
    w.key("name").value(info.name);
    w.key("mcount").value(info.mcount);
    w.key("stub");
    if (info.stub)
        w.value(*info.stub);
    else
        w.null();
    w.key("loaded");
    if (info.stub.value_or(false))
        w.value(info.loaded);
    else
        w.null();
    w.key("plugin");
    if (info.stub.value_or(false))
        w.value(info.plugin);
    else
        w.null();
    if (with_methods) {
        w.key("methods").begin_array();
        for (const method_info& m : info.methods) {
            w.begin_object();
            w.key("id").value(m.id);
            w.key("name").value(m.name);
            w.key("desc").value(m.desc);
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
}

void print_json(const description& d, bool with_methods) {
    json_writer w;
    w.begin_object();
    w.key("source").value(d.from_msgs ? "msgs" : "queries");
    w.key("interfaces").begin_array();
    for (const interface_info& info : d.interfaces) json_interface(w, info, with_methods);
    w.end_array();
    w.end_object();
    std::printf("%s\n", w.str().c_str());
}

/* Commands */

int cmd_list(session& s, const options& o) {
    description d;
    int r = describe_all(s, false, d);
    if (r >= 0) return r;
    if (o.json) {
        print_json(d, false);
        return exit_ok;
    }
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"IFID", "NAME", "MCOUNT", "LOADED", "PLUGIN"});
    for (const interface_info& info : d.interfaces) {
        std::string loaded = "?", plugin = "?";
        if (info.stub) {
            loaded = *info.stub ? (info.loaded ? "yes" : "no") : "-";
            plugin = *info.stub ? cell(info.plugin) : "-";
        }
        rows.push_back({std::to_string(info.ifid), cell(info.name), std::to_string(info.mcount),
                        loaded, plugin});
    }
    print_table(rows);
    if (!d.from_msgs)
        std::printf("(the peer gave no description; loaded and plugin are unknown)\n");
    return exit_ok;
}

int cmd_introspect(session& s, const options& o) {
    description d;
    const bool one = o.args.size() == 2;
    int r = one ? describe_one(s, o.args[1], d) : describe_all(s, true, d);
    if (r >= 0) return r;
    if (o.json) {
        print_json(d, true);
        return exit_ok;
    }
    if (o.xml) {
        std::string out, err;
        if (d.from_msgs) {
            if (!indent_description(d.xml, one ? o.args[1].c_str() : nullptr, out, err))
                return failure("protocol error from " + s.addr().text() + ": " + err);
        } else {
            out = description_xml(d.interfaces, !one);
        }
        std::fputs(out.c_str(), stdout);
        return exit_ok;
    }
    bool first = true;
    for (const interface_info& info : d.interfaces) {
        if (!first) std::printf("\n");
        first = false;
        std::string head = "interface " + cell(info.name) + " (ifid " + std::to_string(info.ifid) +
                           ", " + std::to_string(info.mcount) + " method ids)";
        if (info.stub.value_or(false))
            head += ": stub for plugin " + cell(info.plugin) +
                    (info.loaded ? ", loaded" : ", not loaded");
        std::printf("%s\n", head.c_str());
        std::vector<std::vector<std::string>> rows;
        rows.push_back({"ID", "NAME", "DESCRIPTION"});
        for (const method_info& m : info.methods)
            rows.push_back({std::to_string(m.id), cell(m.name), cell(m.desc)});
        print_table(rows);
    }
    return exit_ok;
}

// Prints an answer of call or send. Returns the exit status.
int print_answer(const reply& r, const options& o, bool raw) {
    const int32_t hret = r.hdr.hret;
    if (o.json) {
        json_writer w;
        w.begin_object();
        w.key("ok").value(hret >= 0);
        w.key("hret").value(hret);
        w.key("code").value(zor_result_name(hret));
        w.key("message").value(zor_result_text(hret));
        w.key("ifid").value(static_cast<int>(r.hdr.ifid));
        w.key("method").value(static_cast<int>(r.hdr.method));
        w.key("text").value(r.text);
        w.key("pairs");
        std::vector<text_pair> pairs;
        std::string err;
        if (!r.text.empty() && parse_pairs(r.text, pairs, err)) {
            // The last occurrence of a key wins, as the system's readers decide.
            w.begin_object();
            for (size_t i = 0; i < pairs.size(); ++i) {
                bool later = false;
                for (size_t k = i + 1; k < pairs.size(); ++k) later |= pairs[k].key == pairs[i].key;
                if (!later) w.key(pairs[i].key).value(pairs[i].value);
            }
            w.end_object();
        } else {
            w.null();
        }
        w.end_object();
        std::printf("%s\n", w.str().c_str());
        return hret < 0 ? exit_error_reply : exit_ok;
    }
    if (raw) {
        std::printf("hret: %s\n", hret == 0  ? "0"
                                  : hret > 0 ? std::to_string(hret).c_str()
                                             : describe_code(hret).c_str());
        std::printf("text: %s\n", r.text.c_str());
        return hret < 0 ? exit_error_reply : exit_ok;
    }
    if (hret < 0) {
        if (!r.text.empty()) std::printf("%s\n", r.text.c_str());
        return error_reply(hret);
    }
    std::printf("%s\n", r.text.c_str());
    return exit_ok;
}

int cmd_call(session& s, const options& o) {
    const std::string& target = o.args[1];
    size_t dot = target.find('.');
    if (dot == std::string::npos || !is_name(target.substr(0, dot)) ||
        !is_name(target.substr(dot + 1)))
        return usage_error("expected IF.METHOD (names of letters, digits, '_' and '~'), not '" +
                           target + "'");
    std::string text = target + ":" + (o.args.size() > 2 ? o.args[2] : std::string());
    if (text.size() > client::max_text)
        return usage_error("IF.METHOD:TEXT is too long (at most " +
                           std::to_string(client::max_text) + " bytes)");
    if (!s.connect()) return exit_failure;
    reply r;
    if (s.request(meta_ifid, m_exec, text, r) == got::failure) return exit_failure;
    return print_answer(r, o, false);
}

int cmd_send(session& s, const options& o) {
    int64_t ifid = 0, method = 0;
    if (!parse_uint(o.args[1], 65535, ifid))
        return usage_error("IFID must be a number from 0 to 65535, not '" + o.args[1] + "'");
    if (!parse_uint(o.args[2], 65535, method))
        return usage_error("METHOD must be a number from 0 to 65535, not '" + o.args[2] + "'");
    std::string text = o.args.size() > 3 ? o.args[3] : std::string();
    if (text.size() > client::max_text)
        return usage_error("the text is too long (at most " + std::to_string(client::max_text) +
                           " bytes)");
    if (!s.connect()) return exit_failure;
    reply r;
    if (s.request(static_cast<uint16_t>(ifid), static_cast<uint16_t>(method), text, r) ==
        got::failure)
        return exit_failure;
    return print_answer(r, o, true);
}

// The hidden helper of the bash completion: "interfaces" prints one interface name a
// line, "methods" one IF.METHOD a line.
int cmd_complete(session& s, const options& o) {
    const std::string& what = o.args[1];
    if (what != "interfaces" && what != "methods")
        return usage_error("__complete takes 'interfaces' or 'methods'");
    description d;
    int r = describe_all(s, what == "methods", d);
    if (r >= 0) return r;
    for (const interface_info& info : d.interfaces) {
        if (!is_name(info.name)) continue;
        if (what == "interfaces") {
            std::printf("%s\n", info.name.c_str());
            continue;
        }
        for (const method_info& m : info.methods)
            if (is_name(m.name)) std::printf("%s.%s\n", info.name.c_str(), m.name.c_str());
    }
    return exit_ok;
}

int run(int argc, char** argv) {
    options o;
    int r = parse_options(argc, argv, o);
    if (r >= 0) return r;
    if (o.args.empty()) return usage_error("no command given");
    const std::string& cmd = o.args[0];
    const size_t n = o.args.size() - 1;
    struct command {
        const char* name;
        size_t min_args, max_args;
        const char* synopsis;
        int (*fn)(session&, const options&);
        bool connects_itself;
    };
    static const command commands[] = {
        {"list", 0, 0, "list", cmd_list, false},
        {"introspect", 0, 1, "introspect [IF]", cmd_introspect, false},
        {"call", 1, 2, "call IF.METHOD [TEXT]", cmd_call, true},
        {"send", 2, 3, "send IFID METHOD [TEXT]", cmd_send, true},
        {"__complete", 1, 1, "__complete interfaces|methods", cmd_complete, false},
    };
    for (const command& c : commands) {
        if (cmd != c.name) continue;
        if (n < c.min_args || n > c.max_args)
            return usage_error(std::string("usage: zorctl ") + c.synopsis);
        if (o.xml && cmd != "introspect") return usage_error("--xml applies to introspect only");
        if (o.xml && o.json) return usage_error("--xml and --json exclude each other");
        if (o.json && cmd == "__complete") return usage_error("__complete has no --json");
        session s(o);
        if (!c.connects_itself && !s.connect()) return exit_failure;
        return c.fn(s, o);
    }
    return usage_error("unknown command '" + cmd + "'");
}

}  // namespace

}  // namespace zorctl

int main(int argc, char** argv) {
    int r = zorctl::run(argc, argv);
    if (std::fflush(stdout) != 0 && r == 0) return 3;
    return r;
}

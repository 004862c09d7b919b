// zorctl: the command-line client. It talks to any process that serves the message
// protocol through that process's built-in "meta" interface (slot 1) alone: it lists
// interfaces, shows their methods, calls a method by name and sends raw commands. The
// commands are a table below; options.cpp reads the command line, introspect.cpp asks
// the meta interface, print.cpp writes what comes back.
#include <zor/frame.h>
#include <zor/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "answer_parse.h"
#include "help.h"
#include "introspect.h"
#include "json.h"
#include "options.h"
#include "print.h"
#include "watch.h"

namespace zorctl {

namespace {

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
    rows.push_back({"IFID", "NAME", "METHODS", "LOADED", "PLUGIN"});
    for (const interface_info& info : d.interfaces) {
        std::string loaded = "?", plugin = "?";
        if (info.stub) {
            loaded = *info.stub ? (info.loaded ? "yes" : "no") : "-";
            plugin = *info.stub ? printable(info.plugin) : "-";
        }
        rows.push_back({std::to_string(info.ifid), printable(info.name),
                        std::to_string(callable_methods(info)), loaded, plugin});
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
        std::string head = "interface " + printable(info.name) + " (ifid " +
                           std::to_string(info.ifid) + ", " + std::to_string(info.mcount) +
                           " method ids)";
        if (info.stub.value_or(false))
            head += ": stub for plugin " + printable(info.plugin) +
                    (info.loaded ? ", loaded" : ", not loaded");
        std::printf("%s\n", head.c_str());
        std::vector<std::vector<std::string>> rows;
        rows.push_back({"ID", "NAME", "DESCRIPTION"});
        for (const method_info& m : info.methods)
            rows.push_back({std::to_string(m.id), printable(m.name), printable(m.desc)});
        print_table(rows);
    }
    return exit_ok;
}

// meta.exit answers nothing when it works: the peer stops and closes the connection, and
// that close is its answer. A peer that will not stop answers an error reply (zorhost
// without --allow-exit), and a peer that neither stops nor answers runs into the time limit.
int stop_peer(session& s, const options& o, const std::string& text) {
    zor::reply r;
    if (s.ask(meta_ifid, m_exec, text, r)) return print_answer(r, o, false);
    if (r.code != zor::ERR_CLOSED) return failure(r.message);
    if (o.json) {
        json_writer w;
        w.begin_object();
        w.key("ok").value(true);
        w.key("stopped").value(true);
        w.end_object();
        std::printf("%s\n", w.str().c_str());
    } else {
        std::printf("stopped: %s closed the connection on meta.exit\n", s.addr().text().c_str());
    }
    return exit_ok;
}

int cmd_call(session& s, const options& o) {
    const std::string& target = o.args[1];
    size_t dot = target.find('.');
    if (dot == std::string::npos || !is_name(target.substr(0, dot)) ||
        !is_name(target.substr(dot + 1)))
        return usage_error("expected IF.METHOD (names of letters, digits, '_' and '~'), not '" +
                           target + "'");
    std::string param;
    if (o.args.size() > 2) {
        const int r = read_text_argument(o.args[2], zor::max_text, param);
        if (r >= 0) return r;
    }
    std::string text = target + ":" + param;
    if (text.size() > zor::max_text)
        return usage_error("IF.METHOD:TEXT is too long (at most " + std::to_string(zor::max_text) +
                           " bytes)");
    if (!s.connect()) return exit_failure;
    zor::reply r;
    if (target == "meta.exit") return stop_peer(s, o, text);
    if (s.request(meta_ifid, m_exec, text, r) == got::failure) return exit_failure;
    // exec answers one code for a missing interface and a missing method alike.
    std::string detail;
    if (r.hdr.hret == zor::ERR_NOT_FOUND)
        detail = explain_missing_name(s, target.substr(0, dot), target.substr(dot + 1));
    if (r.hdr.hret == zor::ERR_BAD_PARAM) {
        // The method's description is the one place that tells the form it reads.
        const std::string form = expected_form(s, target.substr(0, dot), target.substr(dot + 1));
        if (!form.empty())
            detail = target + " expects its text as its description gives it: " + printable(form);
    }
    return print_answer(r, o, false, detail);
}

// reload NAME and upgrade: methods of the host's own interface "zorhost", called by name
// through meta "exec" as call does. The host admits them only to its own user and root.
int call_host(session& s, const options& o, const std::string& method, const std::string& text) {
    if (!s.connect()) return exit_failure;
    zor::reply r;
    if (s.request(meta_ifid, m_exec, "zorhost." + method + ":" + text, r) == got::failure)
        return exit_failure;
    return print_answer(r, o, false);
}

int cmd_reload(session& s, const options& o) {
    const std::string& name = o.args[1];
    if (!is_name(name))
        return usage_error(
            "expected a plugin or interface name (letters, digits, '_' and '~'), "
            "not '" +
            name + "'");
    return call_host(s, o, "reload", "name=" + name + ";");
}

// The host answers an upgrade once the new process said it is ready, or that it is not,
// which it waits up to 10 seconds for: the default time limit would end the wait before the
// outcome and report a timeout for an upgrade that may well succeed.
constexpr int upgrade_timeout_ms = 30000;

int cmd_upgrade(session&, const options& o) {
    options waiting = o;
    if (!o.timeout_given) waiting.timeout_ms = upgrade_timeout_ms;
    session s(waiting);
    return call_host(s, waiting, "upgrade", "");
}

int cmd_send(session& s, const options& o) {
    int64_t ifid = 0, method = 0;
    if (!parse_number(o.args[1], 65535, ifid))
        return usage_error("IFID must be a number from 0 to 65535, not '" + o.args[1] + "'");
    if (!parse_number(o.args[2], 65535, method))
        return usage_error("METHOD must be a number from 0 to 65535, not '" + o.args[2] + "'");
    std::string text;
    if (o.args.size() > 3) {
        const int r = read_text_argument(o.args[3], zor::max_text, text);
        if (r >= 0) return r;
    }
    if (text.size() > zor::max_text)
        return usage_error("the text is too long (at most " + std::to_string(zor::max_text) +
                           " bytes)");
    if (!s.connect()) return exit_failure;
    zor::reply r;
    if (s.request(static_cast<uint16_t>(ifid), static_cast<uint16_t>(method), text, r) ==
        got::failure)
        return exit_failure;
    std::string detail;
    if (means_missing(r.hdr.hret))
        detail = explain_missing_ids(s, static_cast<uint16_t>(ifid), static_cast<uint16_t>(method));
    return print_answer(r, o, true, detail);
}

int cmd_plugins(session& s, const options& o) {
    zor::reply r;
    got g = s.request(meta_ifid, m_exec, "zorhost.plugin_info:", r);
    if (g == got::failure) return exit_failure;
    if (g == got::error) {
        if (r.hdr.hret == zor::ERR_NOT_FOUND)
            return error_reply(r.hdr.hret,
                               "the peer has no zorhost.plugin_info: only zorhost "
                               "lists its plugins");
        return error_reply(r.hdr.hret, "zorhost.plugin_info");
    }
    plugin_list list;
    std::string err;
    if (!parse_plugin_list(r.text, list, err))
        return failure("protocol error from " + s.addr().text() +
                       ": malformed answer to zorhost.plugin_info: " + err);
    print_plugins(list, o);
    return exit_ok;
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

int cmd_help(session& s, const options& o);

/* The command table */

struct command {
    const char* name;
    size_t min_args, max_args;
    const char* synopsis;
    int (*fn)(session&, const options&);
    bool connects_itself;
};
const command commands[] = {
    {"help", 0, 1, "help [COMMAND]", cmd_help, true},
    {"list", 0, 0, "list", cmd_list, false},
    {"introspect", 0, 1, "introspect [IF]", cmd_introspect, false},
    {"plugins", 0, 0, "plugins", cmd_plugins, false},
    {"call", 1, 2, "call IF.METHOD [TEXT]", cmd_call, true},
    {"send", 2, 3, "send IFID METHOD [TEXT]", cmd_send, true},
    {"reload", 1, 1, "reload NAME", cmd_reload, true},
    {"upgrade", 0, 0, "upgrade", cmd_upgrade, true},
    {"monitor", 0, 0,
     "monitor [--json] [--interface IF] [--method M] [--conn ID] [--dir in|out] [--peer ADDRESS] "
     "[--count N]",
     cmd_monitor, true},
    {"capture", 1, 1,
     "capture FILE [--interface IF] [--method M] [--conn ID] [--dir in|out] [--peer ADDRESS] "
     "[--count N]",
     cmd_capture, true},
    {"stats", 0, 0, "stats [--json]", cmd_stats, true},
    {"__complete", 1, 1, "__complete interfaces|methods", cmd_complete, false},
};

const command* find_command(const std::string& name) {
    for (const command& c : commands)
        if (name == c.name && name != "__complete") return &c;
    return nullptr;
}

int cmd_help(session&, const options& o) {
    if (o.args.size() < 2) {
        print_usage();
        return exit_ok;
    }
    const command* c = find_command(o.args[1]);
    if (!c) return usage_error("no command named '" + printable(o.args[1]) + "'");
    print_command_help(c->name, c->synopsis);
    return exit_ok;
}

int run(int argc, char** argv) {
    options o;
    int r = parse_options(argc, argv, o);
    if (r >= 0) return r;
    if (o.help) {
        // "zorctl CMD --help" is "zorctl help CMD".
        if (o.args.empty() || o.args[0] == "help") {
            print_usage();
            return exit_ok;
        }
        const command* c = find_command(o.args[0]);
        if (!c) return usage_error("unknown command '" + printable(o.args[0]) + "'");
        print_command_help(c->name, c->synopsis);
        return exit_ok;
    }
    if (o.args.empty()) return usage_error("no command given");
    const std::string& cmd = o.args[0];
    const size_t n = o.args.size() - 1;
    for (const command& c : commands) {
        if (cmd != c.name) continue;
        if (n < c.min_args || n > c.max_args)
            return usage_error(std::string("usage: zorctl ") + c.synopsis);
        if (o.xml && cmd != "introspect") return usage_error("--xml applies to introspect only");
        if (o.xml && o.json) return usage_error("--xml and --json exclude each other");
        if (o.json && cmd == "__complete") return usage_error("__complete has no --json");
        if (o.filter_given && cmd != "monitor" && cmd != "capture")
            return usage_error(
                "--interface, --method, --conn, --dir, --peer and --count apply to monitor and "
                "capture");
        if (o.json && cmd == "capture") return usage_error("capture writes pcapng, not --json");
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

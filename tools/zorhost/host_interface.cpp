// The interface "zorhost": what the host itself serves beside meta, for its operator.
//
//   reload   name=NAME;  ->  name=NAME,ver=A.B.C.D;   loads plugin NAME (or the plugin of
//                            interface NAME) anew without dropping a connection; a failure
//                            answers its code with reason=TEXT; (the old version serves on);
//                            a stub's plugin answers name=NAME,loaded=0; (loads on next call)
//   plugins  ;           ->  NAME=A.B.C.D,...;        the loaded plugins and their versions
//   upgrade  ;           ->  pid=N;                   starts zorhost anew (pid N) and hands
//                            it every socket and connection; a failure answers its code
//                            with reason=TEXT; and this host serves on. Answered once the
//                            outcome is known (the new process said it is ready, or not),
//                            from the upgrade's own thread: the dispatch returns at once
//   plugin_info ;        ->  <plugins><plugin .../>...</plugins>   every loaded plugin with
//                            its version, file, description, interfaces and whether a
//                            plugin list loaded it ("start") or a stub's first call ("stub")
//
// Changing what runs in the host, and what it runs, is for its operator: every method is
// admitted only to local peers of the host's own user and to root (the library's disclosure
// rule, zor::peer_sees_detail; a TCP or TLS peer has no credentials to show). Others get
// ERR_UNSUPPORTED with a reason that names nothing of the host.
// Methods run inside a dispatch, so a reload is serialized with every other message.
#include <unistd.h>
#include <zor/later_reply.h>
#include <zor/server.h>
#include <zor/zor.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zorhost/host.h"
#include "zorhost/log.h"
#include "zorhost/reload.h"

namespace zorhost {

namespace {

// Room for a reason in a formatted answer (1023 characters with the key and the end).
constexpr size_t reason_max = 900;

// The library's disclosure rule (zor/server.h): local peers of the host's own user and root.
// It admits the methods that change the host and the answers that show its modules.
bool admitted(const zor::channel* ch) {
    const zor::peer_identity* p = zor::peer_of(ch);
    return p != nullptr && zor::peer_sees_detail(*p);
}

// Plugin names, versions, paths and descriptions tell a stranger what runs here and where.
int refuse_listing(zor::channel* ch, const zor::msg_hdr& hdr) {
    return ch->send_reply(hdr, zor::ERR_UNSUPPORTED,
                          "reason=only the host's own user and root may list its plugins;");
}

// The value of key in a parameter text "key=value[,...];", false when absent or empty.
// A value holds no ',' or ';', as the text's own syntax says.
bool read_value(const char* text, const char* key, std::string& out) {
    const size_t klen = std::strlen(key);
    for (const char* p = text; *p;) {
        if (std::strncmp(p, key, klen) == 0 && p[klen] == '=') {
            const char* v = p + klen + 1;
            size_t n = std::strcspn(v, ",;");
            if (v[n] != ';' && v[n] != ',') return false;  // unterminated
            out.assign(v, n);
            return !out.empty();
        }
        p += std::strcspn(p, ",;");
        if (*p) ++p;
    }
    return false;
}

bool is_plain_name(const std::string& s) {
    if (s.empty() || s.size() >= zor::ZOR_NAME_SIZE) return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.'))
            return false;
    }
    return true;
}

std::string for_answer(const std::string& text) {
    std::string out;
    for (char c : printable(text.c_str())) out += (c == ',' || c == ';') ? ' ' : c;
    if (out.size() > reason_max) out.resize(reason_max);
    return out;
}

class host_interface final : public zor::msg_cache {
   public:
    explicit host_interface(host& h) : zor::msg_cache(s_methods, 5), m_host(h) {}
    const char* get_name() const override { return "zorhost"; }
    // An upgrade only claims the upgrade (an atomic flag) and hands its answer to the
    // upgrade's thread, which waits for the new process beside the loops: it changes nothing
    // that a dispatch reads. Reload changes the dispatcher and runs alone.
    bool concurrent(int index) const override {
        return index > 0 && index < static_cast<int>(m_count) &&
               s_methods[index].fun == zor::to_msg_fun(&host_interface::do_upgrade);
    }

   private:
    int do_reload(zor::channel* ch, const zor::msg_hdr& hdr, const char* para) {
        if (!admitted(ch)) {
            log(log_level::warning, "refused a reload from a peer that is neither root nor uid %ld",
                static_cast<long>(geteuid()));
            return ch->send_reply(hdr, zor::ERR_UNSUPPORTED,
                                  "reason=only the host's own user and root may reload;");
        }
        std::string name;
        if (!read_value(para, "name", name) || !is_plain_name(name))
            return ch->send_reply(hdr, zor::ERR_BAD_PARAM,
                                  "reason=expected name=NAME; with a plugin or interface name;");
        std::string message;
        int r = m_host.reload_plugin(name, message);
        if (r < 0)
            return ch->send_reply(hdr, r, "reason=%s;", load_reason_for_peer(ch, message).c_str());
        // A stub's plugin is not loaded again until its next call.
        const std::string ver = m_host.reloader().version_of(m_host.reloader().resolve(name));
        if (ver.empty()) return ch->send_reply(hdr, 0, "name=%s,loaded=0;", name.c_str());
        return ch->send_reply(hdr, 0, "name=%s,ver=%s;", name.c_str(), ver.c_str());
    }

    int do_plugins(zor::channel* ch, const zor::msg_hdr& hdr, const char* /*para*/) {
        if (!admitted(ch)) return refuse_listing(ch, hdr);
        zor::plugins& reg = m_host.get_plugins();
        std::string text;
        for (unsigned i = 0; i < reg.count(); ++i) {
            const zor::plugin* p = reg.get_plugin(i);
            if (!is_plain_name(p->get_name())) continue;
            std::string item = std::string(p->get_name()) + "=" + version_text(p->get_ver());
            if (text.size() + item.size() + 2 > reason_max) break;
            if (!text.empty()) text += ',';
            text += item;
        }
        text += ';';
        return ch->send_reply(hdr, 0, "%s", text.c_str());
    }

    // XML, so that paths and descriptions come through whatever characters they hold; sent
    // unformatted, as a formatted reply would not hold many paths. Plugins beyond what one
    // message carries are left off and counted in "more".
    int do_plugin_info(zor::channel* ch, const zor::msg_hdr& hdr, const char* /*para*/) {
        if (!admitted(ch)) return refuse_listing(ch, hdr);
        zor::plugins& reg = m_host.get_plugins();
        zor::msg_dispatcher& disp = m_host.get_dispatcher();
        std::string items;
        unsigned more = 0;
        for (unsigned i = 0; i < reg.count(); ++i) {
            zor::plugin* p = reg.get_plugin(i);
            if (p == nullptr) continue;
            const std::string name = p->get_name();
            std::string loaded_by = "other", path, desc;
            std::vector<std::string> interfaces;
            for (const plugin_record& rec : m_host.reloader().records()) {
                if (rec.name != name) continue;
                loaded_by = "start";
                path = rec.path;
                desc = rec.desc;
                interfaces = rec.interfaces;
            }
            if (loaded_by == "other") {
                for (unsigned slot = 0; slot < disp.get_max_handler(); ++slot) {
                    auto* stub =
                        dynamic_cast<zor::msg_stub*>(disp.get_handler(static_cast<int>(slot)));
                    const zor::plugin_conf* conf = stub ? stub->get_conf() : nullptr;
                    if (conf == nullptr || name != bounded(conf->name, sizeof conf->name)) continue;
                    loaded_by = "stub";
                    path = bounded(conf->path, sizeof conf->path);
                    if (desc.empty()) desc = bounded(conf->desc, sizeof conf->desc);
                    interfaces.push_back(stub->get_name());
                }
            }
            // The plugin's own words win over the list's.
            zor::plugin_info* info = nullptr;
            if (p->get_info(&info) >= 0 && info != nullptr && info->desc[0] != '\0')
                desc = bounded(info->desc, sizeof info->desc);
            std::string joined;
            for (const std::string& n : interfaces) joined += (joined.empty() ? "" : " ") + n;
            std::string item = "<plugin name=\"" + xml_escaped(name) + "\" ver=\"" +
                               version_text(p->get_ver()) + "\" loaded_by=\"" + loaded_by +
                               "\" interfaces=\"" + xml_escaped(joined) + "\"><path>" +
                               xml_escaped(path) + "</path><desc>" + xml_escaped(desc) +
                               "</desc></plugin>";
            // Room for the closing element and the count of those left off.
            if (more > 0 || items.size() + item.size() + 64 > zor::channel::raw_text_max) {
                ++more;
                continue;
            }
            items += item;
        }
        std::string text = "<plugins count=\"" + std::to_string(reg.count()) + "\"";
        if (more > 0) text += " more=\"" + std::to_string(more) + "\"";
        text += ">" + items + "</plugins>";
        return ch->send_reply_raw(hdr, 0, text.data(), text.size());
    }

    // A fixed-size name field read no further than its size, whatever a plugin wrote there.
    static std::string bounded(const char* field, size_t size) {
        return std::string(field, strnlen(field, size));
    }

    // Text for an attribute or an element; control characters would make the document
    // malformed, so they show as '?'.
    static std::string xml_escaped(const std::string& s) {
        std::string out;
        for (char c : s) {
            if (c == '&')
                out += "&amp;";
            else if (c == '<')
                out += "&lt;";
            else if (c == '>')
                out += "&gt;";
            else if (c == '"')
                out += "&quot;";
            else
                out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
        }
        return out;
    }

    int do_upgrade(zor::channel* ch, const zor::msg_hdr& hdr, const char* /*para*/) {
        if (!admitted(ch)) {
            log(log_level::warning,
                "refused an upgrade from a peer that is neither root nor uid %ld",
                static_cast<long>(geteuid()));
            return ch->send_reply(hdr, zor::ERR_UNSUPPORTED,
                                  "reason=only the host's own user and root may upgrade;");
        }
        // The answer waits for the outcome, which may take the new process's whole start:
        // the caller waits for it, not this loop nor the others.
        auto answer = std::make_shared<zor::later_reply>();
        if (answer->take(ch, hdr) < 0)
            return ch->send_reply(hdr, zor::ERR_UNSUPPORTED,
                                  "reason=an upgrade is asked for on a connection of the host;");
        std::string message;
        int r = m_host.begin_upgrade(
            [answer](int code, const std::string& outcome) {
                // Written before the hand-over, or handed over with the connection and
                // written by the successor; dropped when the caller has gone.
                answer->send(code, code < 0 ? "reason=" + for_answer(outcome) + ";"
                                            : "pid=" + outcome + ";");
            },
            message);
        if (r >= 0) return 0;
        // Refused at once: the answer goes out after this dispatch, as any other would.
        return answer->send(r, "reason=" + for_answer(message) + ";") < 0 ? r : 0;
    }

    host& m_host;
    static const zor::msg_cache::method s_methods[5];
};

const zor::msg_cache::method host_interface::s_methods[5] = {
    {nullptr, nullptr, nullptr},
    {"reload", zor::to_msg_fun(&host_interface::do_reload),
     "name=%s;name=%s,ver=%s (load a plugin anew without dropping a connection)"},
    {"plugins", zor::to_msg_fun(&host_interface::do_plugins), ";NAME=VERSION,... (loaded plugins)"},
    {"upgrade", zor::to_msg_fun(&host_interface::do_upgrade),
     ";pid=%d (start zorhost anew and hand it every connection)"},
    {"plugin_info", zor::to_msg_fun(&host_interface::do_plugin_info),
     ";<plugins><plugin name ver loaded_by interfaces><path/><desc/></plugin></plugins>"},
};

}  // namespace

zor::msg_handler* make_host_interface(host& h) { return new host_interface(h); }

}  // namespace zorhost

// The interface "zorhost": what the host itself serves beside meta, for its operator.
//
//   reload   name=NAME;  ->  name=NAME,ver=A.B.C.D;   loads plugin NAME (or the plugin of
//                            interface NAME) anew without dropping a connection; a failure
//                            answers its code with reason=TEXT; (the old version serves on);
//                            a stub's plugin answers name=NAME,loaded=0; (loads on next call)
//   plugins  ;           ->  NAME=A.B.C.D,...;        the loaded plugins and their versions
//   upgrade  ;           ->  pid=N;                   starts zorhost anew (pid N) and hands
//                            it every socket and connection; a failure answers its code
//                            with reason=TEXT; and this host serves on
//
// Changing what runs in the host is for its operator: reload and upgrade are admitted only to local
// peers of the host's own user and to root (a TCP peer has no credentials to show).
// Methods run inside a dispatch, so a reload is serialized with every other message.
#include <unistd.h>
#include <zor/server.h>
#include <zor/zor.h>

#include <cstring>
#include <string>

#include "zorhost/host.h"
#include "zorhost/log.h"
#include "zorhost/reload.h"

namespace zorhost {

namespace {

// Room for a reason in a formatted answer (1023 characters with the key and the end).
constexpr size_t reason_max = 900;

bool admitted(const zor::channel* ch) {
    const zor::peer_identity* p = zor::peer_of(ch);
    if (!p || p->transport != zor::peer_identity::local) return false;
    return p->uid == 0 || p->uid == geteuid();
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
    explicit host_interface(host& h) : zor::msg_cache(s_methods, 4), m_host(h) {}
    const char* get_name() const override { return "zorhost"; }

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
            return ch->send_reply(hdr, r, "reason=%s;", for_answer(message).c_str());
        // A stub's plugin is not loaded again until its next call.
        const std::string ver = m_host.reloader().version_of(m_host.reloader().resolve(name));
        if (ver.empty()) return ch->send_reply(hdr, 0, "name=%s,loaded=0;", name.c_str());
        return ch->send_reply(hdr, 0, "name=%s,ver=%s;", name.c_str(), ver.c_str());
    }

    int do_plugins(zor::channel* ch, const zor::msg_hdr& hdr, const char* /*para*/) {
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

    int do_upgrade(zor::channel* ch, const zor::msg_hdr& hdr, const char* /*para*/) {
        if (!admitted(ch)) {
            log(log_level::warning,
                "refused an upgrade from a peer that is neither root nor uid %ld",
                static_cast<long>(geteuid()));
            return ch->send_reply(hdr, zor::ERR_UNSUPPORTED,
                                  "reason=only the host's own user and root may upgrade;");
        }
        std::string message;
        int r = m_host.begin_upgrade(message);
        if (r < 0) return ch->send_reply(hdr, r, "reason=%s;", for_answer(message).c_str());
        // Written before the hand-over, or handed over with the connection and written by
        // the successor.
        return ch->send_reply(hdr, 0, "pid=%s;", message.c_str());
    }

    host& m_host;
    static const zor::msg_cache::method s_methods[4];
};

const zor::msg_cache::method host_interface::s_methods[4] = {
    {nullptr, nullptr, nullptr},
    {"reload", zor::to_msg_fun(&host_interface::do_reload),
     "name=%s;name=%s,ver=%s (load a plugin anew without dropping a connection)"},
    {"plugins", zor::to_msg_fun(&host_interface::do_plugins), ";NAME=VERSION,... (loaded plugins)"},
    {"upgrade", zor::to_msg_fun(&host_interface::do_upgrade),
     ";pid=%d (start zorhost anew and hand it every connection)"},
};

}  // namespace

zor::msg_handler* make_host_interface(host& h) { return new host_interface(h); }

}  // namespace zorhost

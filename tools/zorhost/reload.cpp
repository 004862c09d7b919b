#include "zorhost/reload.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "zorhost/host.h"
#include "zorhost/log.h"

namespace zorhost {

std::string version_text(int ver) {
    unsigned v = static_cast<unsigned>(ver);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF,
                  v & 0xFF);
    return buf;
}

std::string load_reason_for_peer(const zor::channel* ch, const std::string& reason) {
    constexpr size_t most = 300;
    const zor::peer_identity* p = zor::peer_of(ch);
    if (!p || !zor::peer_sees_detail(*p) || reason.empty())
        return "the plugin of this interface could not be loaded";
    std::string out;
    for (char c : printable(reason.c_str())) out += (c == ',' || c == ';') ? ' ' : c;
    if (out.size() > most) out.resize(most);
    return out;
}

/* Private copies */

module_copies::~module_copies() {
    for (const std::string& f : m_files) ::unlink(f.c_str());
    if (!m_dir.empty()) ::rmdir(m_dir.c_str());
}

bool module_copies::make(const std::string& path, std::string& copy, std::string& err) {
    if (m_dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/zorhost-modules-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            err = "cannot make a folder for module copies under " +
                  tmpl.substr(0, tmpl.rfind('/')) + ": " + std::strerror(errno);
            return false;
        }
        m_dir = buf.data();
    }
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        err = "cannot open " + printable(path.c_str()) + ": " + std::strerror(errno);
        return false;
    }
    std::string base = path.substr(path.rfind('/') + 1);
    // The number makes every copy's name new to the loader, which knows modules by name.
    copy = m_dir + "/" + std::to_string(++m_next) + "-" + base;
    int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (out < 0) {
        err = "cannot write " + copy + ": " + std::strerror(errno);
        ::close(in);
        return false;
    }
    bool ok = true;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            err = "cannot read " + printable(path.c_str()) + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, chunk + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                err = "cannot write " + copy + ": " + std::strerror(errno);
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    ::close(in);
    if (::close(out) != 0 && ok) {
        err = "cannot write " + copy + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        ::unlink(copy.c_str());
        return false;
    }
    m_files.push_back(copy);
    return true;
}

void module_copies::drop(const std::string& copy) {
    for (size_t i = 0; i < m_files.size(); ++i) {
        if (m_files[i] != copy) continue;
        ::unlink(copy.c_str());
        m_files.erase(m_files.begin() + static_cast<long>(i));
        return;
    }
}

/* Pinning */

void pin_module(const zor::plugin& p) {
    const char* entries[] = {"plugin_init", "plugin_cleanup", "plugin_getinfo"};
    std::string named[] = {std::string(p.get_name()) + "_init",
                           std::string(p.get_name()) + "_cleanup"};
    void* sym = nullptr;
    for (const char* e : entries)
        if (!sym) sym = p.get_func(e);
    for (const std::string& e : named)
        if (!sym) sym = p.get_func(e.c_str());
    Dl_info info{};
    if (!sym || dladdr(sym, &info) == 0 || !info.dli_fname) return;
    // A second reference that is never given back, and NODELETE on the module: a later
    // dlclose leaves it mapped.
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

/* Reaching into the slots */

namespace {

// The dispatcher's slots as they are, to move a handler without deleting it (the public
// calls delete what they take out). Reached through a pointer to the inherited member,
// which a derived class may name.
struct slot_access : zor::msg_dispatcher {
    static zor::msg_handler*& slot(zor::msg_dispatcher& d, int index) {
        auto member = &slot_access::m_handlers;
        return (d.*member)[index];
    }
};

// Stands in a slot while the new module's init entry runs: it accepts the new handler as a
// stub accepts its replacer, and hands it over without deleting it.
class catcher final : public zor::msg_stub {
   public:
    explicit catcher(const char* name) : zor::msg_stub(name, nullptr) {}
    ~catcher() override { m_replacer = nullptr; }  // never owns what it caught
    zor::msg_handler* take() {
        zor::msg_handler* h = m_replacer;
        m_replacer = nullptr;
        return h;
    }
};

std::vector<zor::msg_handler*> snapshot(zor::msg_dispatcher& d) {
    std::vector<zor::msg_handler*> s(zor::msg_dispatcher::max_handlers);
    for (unsigned i = 0; i < s.size(); ++i) s[i] = d.get_handler(static_cast<int>(i));
    return s;
}

// The loader's text names the private copy; people know the file by its own path.
std::string with_path(std::string text, const std::string& copy, const std::string& path) {
    if (copy.empty()) return text;
    for (size_t at = text.find(copy); at != std::string::npos; at = text.find(copy, at)) {
        text.replace(at, copy.size(), path);
        at += path.size();
    }
    return text;
}

}  // namespace

/* The reloader */

plugin_record* plugin_reloader::find(const std::string& name) {
    for (plugin_record& r : m_records)
        if (r.name == name) return &r;
    return nullptr;
}

std::string plugin_reloader::resolve(const std::string& name) const {
    for (const plugin_record& r : m_records) {
        if (r.name == name) return r.name;
        for (const std::string& i : r.interfaces)
            if (i == name) return r.name;
    }
    zor::msg_dispatcher& d = m_core.get_dispatcher();
    for (unsigned i = 1; i < zor::msg_dispatcher::max_handlers; ++i) {
        auto* s = dynamic_cast<reloadable_stub*>(d.get_handler(static_cast<int>(i)));
        if (!s) continue;
        if (name == s->plugin_name() || name == d.get_handler(static_cast<int>(i))->get_name())
            return s->plugin_name();
    }
    return std::string();
}

std::string plugin_reloader::version_of(const std::string& name) const {
    zor::plugins& reg = m_core.get_plugins();
    int at = reg.find_plugin(name.c_str());
    return at < 0 ? std::string()
                  : version_text(reg.get_plugin(static_cast<unsigned>(at))->get_ver());
}

int plugin_reloader::load(const zor::plugin_conf& conf, std::string& message) {
    zor::msg_dispatcher& d = m_core.get_dispatcher();
    std::vector<zor::msg_handler*> before = snapshot(d);
    // From a private copy, as every reload: a file written over in place while mapped
    // would take the running code with it, and one cut short between the check and the
    // mapping would fault. The original is never loaded itself.
    zor::plugin_conf from = conf;
    std::string copy, err;
    if (!m_copies.make(conf.path, copy, err)) {
        message = err;
        return zor::ERR_NOT_FOUND;
    }
    if (copy.size() >= sizeof from.path) {
        m_copies.drop(copy);
        message = "the path of its private copy is too long: " + copy;
        return zor::ERR_NOT_FOUND;
    }
    vodavu::str::nstrcpy(from.path, sizeof from.path, copy.c_str());
    std::string loader_before = vodavu::module::last_error();
    zor::plugin* p = nullptr;
    int r = m_core.get_plugins().load_plugin(&p, from);
    if (r < 0) {
        message = with_path(describe_load_failure(r, from.path, loader_before), copy, conf.path);
        m_copies.drop(copy);
        return r;
    }
    plugin_record rec;
    rec.name = p->get_name();
    rec.path = conf.path;
    rec.desc = conf.desc;
    for (unsigned i = 1; i < zor::msg_dispatcher::max_handlers; ++i) {
        zor::msg_handler* h = d.get_handler(static_cast<int>(i));
        if (h && h != before[i] && h->get_name()) rec.interfaces.push_back(h->get_name());
    }
    message = version_text(p->get_ver());
    m_records.push_back(std::move(rec));
    return 0;
}

int plugin_reloader::reload_stub_plugin(const std::string& name, std::string& message) {
    zor::plugins& reg = m_core.get_plugins();
    zor::msg_dispatcher& d = m_core.get_dispatcher();
    int at = reg.find_plugin(name.c_str());
    if (at >= 0) {
        // The running version goes only for a file that can take over: one cut short (an
        // install still under way) would leave the interface with no version at all.
        for (unsigned i = 1; i < zor::msg_dispatcher::max_handlers; ++i) {
            zor::msg_handler* h = d.get_handler(static_cast<int>(i));
            auto* s = dynamic_cast<reloadable_stub*>(h);
            auto* stub = dynamic_cast<zor::msg_stub*>(h);
            if (!s || !stub || name != s->plugin_name() || !stub->get_conf()) continue;
            char file[sizeof stub->get_conf()->path];
            vodavu::str::nstrcpy(file, sizeof file, stub->get_conf()->path);
            if (vodavu::module::check_file(file) < 0) {
                message = vodavu::module::last_error();
                return zor::ERR_NOT_FOUND;
            }
            break;
        }
        zor::plugin* old = reg.get_plugin(static_cast<unsigned>(at));
        pin_module(*old);
        reg.remove(static_cast<unsigned>(at));  // its cleanup entry drops what it registered
    }
    for (unsigned i = 1; i < zor::msg_dispatcher::max_handlers; ++i) {
        auto* s = dynamic_cast<reloadable_stub*>(d.get_handler(static_cast<int>(i)));
        if (s && name == s->plugin_name()) s->reset_after_reload();
    }
    message = "not loaded (loaded on the next call)";
    return 0;
}

int plugin_reloader::reload(const std::string& wanted, const std::string& path,
                            std::string& message) {
    const std::string name = resolve(wanted);
    if (name.empty()) {
        message = "no plugin or interface named '" + printable(wanted.c_str()) + "'";
        return zor::ERR_NOT_FOUND;
    }
    plugin_record* rec = find(name);
    if (!rec) return reload_stub_plugin(name, message);

    zor::plugins& reg = m_core.get_plugins();
    zor::msg_dispatcher& d = m_core.get_dispatcher();
    const std::string file = path.empty() ? rec->path : path;
    std::string copy;
    if (!m_copies.make(file, copy, message)) return zor::ERR_NOT_FOUND;

    // Catchers take the old handlers' slots while the new init entry registers.
    struct handover {
        int slot;
        zor::msg_handler* old;
        catcher* c;
        zor::msg_handler* fresh;
    };
    std::vector<handover> moves;
    for (const std::string& iface : rec->interfaces) {
        // Only the slots are swapped: the host's own interface beside them is no plugin's.
        const int slot = d.get_handler_type(iface.c_str());
        if (slot < 1 || slot >= static_cast<int>(zor::msg_dispatcher::max_handlers)) continue;
        catcher* c = new (std::nothrow) catcher(iface.c_str());
        if (!c) break;
        moves.push_back({slot, slot_access::slot(d, slot), c, nullptr});
        slot_access::slot(d, slot) = c;
    }
    auto put_back = [&](bool module_gone) {
        for (handover& m : moves) {
            slot_access::slot(d, m.slot) = m.old;
            // A handler caught from a module that is gone again has no code left to run,
            // not even its destructor: forget it.
            zor::msg_handler* caught = m.c->take();
            if (!module_gone) delete caught;
            delete m.c;
        }
    };
    std::vector<zor::msg_handler*> before = snapshot(d);
    auto fresh = std::make_unique<zor::plugin>();
    std::string loader_before = vodavu::module::last_error();
    int r = fresh ? fresh->load_init(copy.c_str(), rec->name.c_str()) : zor::ERR_NO_BUFFER;
    if (r < 0) {
        put_back(true);
        message = with_path(describe_load_failure(r, copy.c_str(), loader_before), copy, file);
        m_copies.drop(copy);
        return r;
    }
    if (rec->name != fresh->get_name()) {
        put_back(false);
        message = "the new module reports the name '" + printable(fresh->get_name()) + "', not '" +
                  printable(rec->name.c_str()) + "'";
        // Its cleanup finds the old handlers back in place, none of its own.
        fresh->unload_cleanup();
        m_copies.drop(copy);
        return zor::ERR_BAD_PARAM;
    }

    // The switch: the old handlers return for the old cleanup entry, which takes out what
    // it registered, then the new ones take the slots.
    for (handover& m : moves) {
        m.fresh = m.c->take();
        delete m.c;
        m.c = nullptr;
        slot_access::slot(d, m.slot) = m.old;
    }
    int at = reg.find_plugin(rec->name.c_str());
    if (at >= 0) {
        zor::plugin* old = reg.get_plugin(static_cast<unsigned>(at));
        pin_module(*old);
        reg.remove(static_cast<unsigned>(at));
    }
    std::vector<std::string> interfaces;
    for (handover& m : moves) {
        zor::msg_handler* now = slot_access::slot(d, m.slot);
        if (m.fresh) {
            if (!now) {
                d.register_handler(m.slot, m.fresh, false);
            } else {
                // The old cleanup left its handler: its code stays mapped, so it can go.
                slot_access::slot(d, m.slot) = m.fresh;
                delete now;
            }
            interfaces.push_back(m.fresh->get_name());
        } else if (now) {
            // The new version no longer serves this interface.
            d.unregister_handler(m.slot);
        }
    }
    // Interfaces the new version added beside the old ones.
    for (unsigned i = 1; i < zor::msg_dispatcher::max_handlers; ++i) {
        zor::msg_handler* h = d.get_handler(static_cast<int>(i));
        if (h && before[i] == nullptr && h->get_name()) interfaces.push_back(h->get_name());
    }
    zor::plugin* added = fresh.release();
    if (reg.add(added) < 0) {
        // No memory to list it: it keeps serving, unlisted, and is never unloaded.
        log(log_level::warning, "plugin '%s' reloaded but could not be listed",
            printable(rec->name.c_str()).c_str());
    }
    rec->interfaces = std::move(interfaces);
    rec->path = file;
    ++rec->reloads;
    message = version_text(added->get_ver());
    return 0;
}

}  // namespace zorhost

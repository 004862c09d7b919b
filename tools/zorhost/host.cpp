#include "zorhost/host.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#include <zor/zor.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <zor/address.h>
#include <zor/server.h>

#include "zorhost/host_log.h"
#include "zorhost/log.h"
#include "zorhost/service.h"
#include "zorhost/signals.h"

namespace zorhost {

std::string result_text(int code) {
    const char* name = zor_result_name(code);
    if (!name) return "result " + std::to_string(code);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    return std::string(name) + " (" + hex + "): " + zor_result_text(code);
}

std::string describe_load_failure(int code, const char* path, const std::string& loader_before) {
    const char* now = vodavu::module::last_error();
    // The loader's text stays from the last failed load on this thread, so it is this
    // attempt's reason only if it changed or names this module.
    if (code == zor::ERR_NOT_FOUND && now && *now &&
        (loader_before != now || std::strstr(now, path) != nullptr)) {
        return now;
    }
    switch (code) {
        case zor::ERR_NO_ENTRY:
            return "the module has no init entry (plugin_init or NAME_init), or its init entry "
                   "returned " +
                   result_text(code);
        case zor::ERR_EXISTS:
            return "a plugin of that name is already loaded";
        default:
            return "its init entry returned " + result_text(code);
    }
}

namespace {

std::string version_text(int ver) {
    unsigned v = static_cast<unsigned>(ver);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF,
                  v & 0xFF);
    return buf;
}

// The folder of file as an absolute path ("" when the file cannot be found).
std::string folder_of(const std::string& file) {
    char real[PATH_MAX];
    if (!realpath(file.c_str(), real)) return std::string();
    std::string p = real;
    size_t slash = p.rfind('/');
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

// Makes the record's module path absolute against folder when it is relative.
bool resolve_module_path(zor::plugin_conf& conf, const std::string& folder, std::string& err) {
    if (conf.path[0] == '/') return true;
    std::string joined = folder + "/" + conf.path;
    char real[PATH_MAX];
    if (realpath(joined.c_str(), real)) joined = real;  // "etc/../lib/x.so" as "lib/x.so"
    if (joined.size() >= sizeof conf.path) {
        err = "module path longer than " + std::to_string(sizeof conf.path - 1) +
              " characters: " + printable(joined.c_str());
        return false;
    }
    vodavu::str::nstrcpy(conf.path, sizeof conf.path, joined.c_str());
    return true;
}

// Reads file as XML; false with a message for people.
bool read_xml(const std::string& file, const char* what, vodavu::xml_doc& doc, std::string& err) {
    vodavu::xml_reader reader;
    if (reader.load_file(file.c_str(), "r") < 0) {
        const char* why = access(file.c_str(), R_OK) != 0 ? std::strerror(errno) : "read failed";
        err = std::string("cannot read the ") + what + " " + printable(file.c_str()) + ": " + why;
        return false;
    }
    if (doc.read(reader, false, true) < 0) {
        err =
            std::string("the ") + what + " " + printable(file.c_str()) + " is not well-formed XML";
        return false;
    }
    return true;
}

// A stub that reports why its plugin did not load. It loads through the library stub's
// own load_replacer (again on every call that finds no replacer) and keeps the registry's
// result, so that the log can tell the loader's own reason. Each distinct reason is
// logged once, until a load succeeds.
class host_stub final : public zor::msg_stub {
   public:
    host_stub(const char* name, zor::plugin_conf* conf) : zor::msg_stub(name, conf) {}

    zor::msg_fun get_method(int id) const override {
        ensure_loaded();
        return m_replacer ? m_replacer->get_method(id) : nullptr;
    }

    zor::msg_fun find_method(int id, zor::msg_handler*& owner) const override {
        ensure_loaded();
        if (!m_replacer) {
            owner = nullptr;
            return nullptr;
        }
        return zor::msg_stub::find_method(id, owner);
    }

   private:
    void ensure_loaded() const {
        if (m_replacer) return;
        zor::zorcore* rt = get_zor();
        if (!rt) {
            report("no runtime is published");
            return;
        }
        std::string before = vodavu::module::last_error();
        int r = load_replacer();
        if (r >= 0 || (r == zor::ERR_EXISTS && rt->get_plugins().find_plugin(m_conf->name) >= 0)) {
            if (!m_replacer) {
                // Loaded now or earlier, but its init entry did not serve this interface:
                // every further attempt meets the loaded plugin.
                report("the plugin is loaded but did not register interface '" + printable(m_name) +
                       "'");
                return;
            }
            log(log_level::info, "interface '%s': loaded plugin '%s' from %s on first use",
                printable(m_name).c_str(), printable(m_conf->name).c_str(),
                printable(m_conf->path).c_str());
            m_reported.clear();
            return;
        }
        report(describe_load_failure(r, m_conf->path, before));
    }

    void report(const std::string& why) const {
        if (why == m_reported) return;
        m_reported = why;
        log(log_level::warning,
            "interface '%s': cannot load plugin '%s' from %s: %s (tried again on the next call)",
            printable(m_name).c_str(), printable(m_conf->name).c_str(),
            printable(m_conf->path).c_str(), printable(why.c_str()).c_str());
    }

    mutable std::string m_reported;  // the reason logged last
};

}  // namespace

host::host(options opts) : m_opts(std::move(opts)) {}

host::~host() {
    m_status.stop();
    stop_loop_threads();
    publish_server(nullptr);
    m_server.reset();
    // Every handler (stubs with their replacers) goes before the stubs' records, and before
    // the registry unloads the modules whose code they run.
    get_dispatcher().clear();
}

int host::sys_init() {
    for (const std::string& f : m_opts.plugin_files) {
        int r = load_plugin_file(f);
        if (r < 0) return r;
    }
    for (const std::string& f : m_opts.stub_files) {
        int r = load_stub_file(f);
        if (r < 0) return r;
    }
    return 0;
}

int host::load_plugin_file(const std::string& file) {
    vodavu::xml_doc doc;
    std::string err;
    if (!read_xml(file, "plugin list", doc, err)) {
        log(log_level::error, "%s", err.c_str());
        return zor::ERR_BAD_PARAM;
    }
    std::string folder = folder_of(file);
    unsigned index = 0;
    for (vodavu::xpath_iter it = doc.get_doc_node().find("/plugins/plugin"); !it.IsDone(); ++it) {
        ++index;
        zor::plugin_conf conf{};
        int r = zor::load_plugin_conf(&conf, *it);
        if (r < 0) {
            log(log_level::error, "plugin entry %u in %s has no %s", index,
                printable(file.c_str()).c_str(), conf.name[0] ? "<path>" : "name attribute");
            return r;
        }
        if (!resolve_module_path(conf, folder, err)) {
            log(log_level::error, "plugin '%s' in %s: %s", printable(conf.name).c_str(),
                printable(file.c_str()).c_str(), err.c_str());
            return zor::ERR_BAD_PARAM;
        }
        std::string before = vodavu::module::last_error();
        zor::plugin* p = nullptr;
        r = get_plugins().load_plugin(&p, conf);
        if (r < 0) {
            log(log_level::error, "cannot load plugin '%s' from %s (listed in %s): %s",
                printable(conf.name).c_str(), printable(conf.path).c_str(),
                printable(file.c_str()).c_str(),
                printable(describe_load_failure(r, conf.path, before).c_str()).c_str());
            return r;
        }
        log(log_level::info, "loaded plugin '%s' version %s from %s",
            printable(p ? p->get_name() : conf.name).c_str(),
            version_text(p ? p->get_ver() : conf.ver).c_str(), printable(conf.path).c_str());
    }
    if (index == 0) {
        log(log_level::warning, "%s lists no plugins (no /plugins/plugin element)",
            printable(file.c_str()).c_str());
    }
    return 0;
}

int host::load_stub_file(const std::string& file) {
    vodavu::xml_doc doc;
    std::string err;
    if (!read_xml(file, "stub list", doc, err)) {
        log(log_level::error, "%s", err.c_str());
        return zor::ERR_BAD_PARAM;
    }
    std::string folder = folder_of(file);
    unsigned index = 0;
    for (vodavu::xpath_iter it = doc.get_doc_node().find("/stubs/stub"); !it.IsDone(); ++it) {
        ++index;
        vodavu::xml_node node = *it;
        vodavu::share_str name = node.get_value("@name");
        if (name.empty() || name.length() >= zor::ZOR_NAME_SIZE) {
            log(log_level::error, "stub entry %u in %s: %s", index, printable(file.c_str()).c_str(),
                name.empty() ? "no name attribute" : "name longer than 63 characters");
            return zor::ERR_BAD_PARAM;
        }
        vodavu::xpath_iter pit = node.find("plugin");
        auto conf = std::make_unique<zor::plugin_conf>();
        std::memset(conf.get(), 0, sizeof *conf);
        int r = pit.IsDone() ? zor::ERR_NOT_FOUND : zor::load_plugin_conf(conf.get(), *pit);
        if (r < 0) {
            log(log_level::error, "stub '%s' in %s: %s", printable(name.c_str()).c_str(),
                printable(file.c_str()).c_str(),
                pit.IsDone() ? "no <plugin> element"
                             : (conf->name[0] ? "its <plugin> has no <path>"
                                              : "its <plugin> has no name attribute"));
            return r;
        }
        if (!resolve_module_path(*conf, folder, err)) {
            log(log_level::error, "stub '%s' in %s: %s", printable(name.c_str()).c_str(),
                printable(file.c_str()).c_str(), err.c_str());
            return zor::ERR_BAD_PARAM;
        }
        zor::plugin_conf* record = conf.get();
        m_stub_confs.push_back(std::move(conf));
        auto* stub = new host_stub(name.c_str(), record);
        stub->load_conf(node);
        int methods = stub->get_method_count();
        int slot = get_dispatcher().register_handler(stub, false);  // takes the stub over
        if (slot < 0) {
            log(log_level::error, "cannot register interface '%s' from %s: %s",
                printable(name.c_str()).c_str(), printable(file.c_str()).c_str(),
                result_text(slot).c_str());
            return slot;
        }
        log(log_level::info,
            "interface '%s' in slot %d: %d methods, plugin '%s' from %s loaded on first use",
            printable(name.c_str()).c_str(), slot, methods > 0 ? methods - 1 : 0,
            printable(record->name).c_str(), printable(record->path).c_str());
    }
    if (index == 0) {
        log(log_level::warning, "%s declares no stubs (no /stubs/stub element)",
            printable(file.c_str()).c_str());
    }
    return 0;
}

int host::sys_startup() {
    std::vector<zor::address> addresses = m_opts.listen;
    std::string err;
    std::vector<passed_socket> passed;
    if (!take_passed_sockets(passed, err)) {
        log(log_level::error, "socket activation: %s", err.c_str());
        return zor::ERR_FAILED;
    }
    if (addresses.empty() && passed.empty()) {
        zor::address a = zor::default_address();
        if (zor::make_private_dir(a.path.substr(0, a.path.rfind('/')), &err) < 0) {
            log(log_level::error, "default socket: %s", err.c_str());
            return zor::ERR_FAILED;
        }
        addresses.push_back(a);
    }
    zor::server_settings s;
    s.socket_mode = m_opts.socket_mode;
    s.allow_exit = m_opts.allow_exit;
    s.allow_uids = m_opts.allow_uids;
    s.loops = m_opts.threads;  // 0: the library's default, one loop per usable processor
    s.trace_messages = log_enabled(log_level::debug);
    s.events = [this](const zor::server_event& e) {
        log_server_event(e);
        if (e.kind == zor::server_event::accepted || e.kind == zor::server_event::closed)
            m_status.poke();
    };
    m_server = std::make_unique<zor::server>(*this, s);
    for (const passed_socket& p : passed) {
        // The manager keeps the socket file: the server never removes one it did not make.
        if (m_server->adopt(p.fd, &err) < 0) {
            log(log_level::error, "passed socket %d%s%s: %s", p.fd, p.name.empty() ? "" : " ",
                printable(p.name.c_str()).c_str(), err.c_str());
            for (const passed_socket& q : passed)
                if (q.fd >= p.fd) ::close(q.fd);
            return zor::ERR_FAILED;
        }
    }
    if (!passed.empty() && !m_opts.allow_uids.empty()) {
        // A TCP peer carries no credentials, so a user filter could not hold for it.
        for (const std::string& where : m_server->listening()) {
            if (where.rfind("tcp:", 0) == 0) {
                log(log_level::error,
                    "--allow-uid admits local peers by user; the passed socket %s is tcp",
                    where.c_str());
                return zor::ERR_FAILED;
            }
        }
    }
    for (const zor::address& a : addresses) {
        if (m_server->listen(a, &err) < 0) {
            log(log_level::error, "%s", err.c_str());
            return zor::ERR_FAILED;
        }
    }
    // The serving loops run in one thread of the table (the server starts the others);
    // when they end, for whatever reason, the host stops.
    zor::server* srv = m_server.get();
    int slot = get_threads().start(
        [this, srv](vodavu::thread&) {
            if (srv->run() < 0) m_serve_failed.store(true);
            if (int signo = stop_signal())
                log(log_level::info, "received %s: stopping", signal_name(signo));
            notify_stopping();
            sys_stop();
        },
        [srv]() { srv->stop(); });
    if (slot < 0) {
        log(log_level::error, "cannot start the serving loops: %s", result_text(slot).c_str());
        return slot;
    }
    m_loop_slots.push_back(slot);
    publish_server(srv);
    if (srv->loop_count() > 1) {
        log(log_level::info, "serving on %u loops", srv->loop_count());
    }
    for (const std::string& where : m_server->listening()) {
        std::printf("listening on %s\n", where.c_str());
    }
    std::fflush(stdout);
    // The plugins are loaded (sys_init) and the listeners open: a peer that connects from
    // now on is served, so a unit that waits for this host may start.
    notify("READY=1\nSTATUS=serving 0 connections");
    m_status.start([srv] { return srv->connection_count(); });
    return 0;
}

void host::notify_stopping() {
    if (m_stopping_told.exchange(true)) return;
    notify("STOPPING=1\nSTATUS=stopping");
}

int host::sys_running() {
    int r = zor_running();
    if (r < 0) log(log_level::error, "a serving loop did not end after the stop");
    return r;
}

void host::stop_loop_threads() {
    // Ask every loop first, so that they wind down together, then wait for each.
    for (int slot : m_loop_slots) {
        vodavu::thread* t = get_threads().get_thread(static_cast<unsigned>(slot));
        if (t) t->request_stop();
    }
    for (int slot : m_loop_slots) {
        if (get_threads().get_thread(static_cast<unsigned>(slot))) {
            get_threads().free_thread(static_cast<unsigned>(slot));
        }
    }
    m_loop_slots.clear();
}

int host::sys_cleanup() {
    notify_stopping();
    m_status.stop();
    // The loop may still run when a step failed after startup: end it before its sockets go.
    stop_loop_threads();
    publish_server(nullptr);
    m_server.reset();  // closes every connection and removes the socket files it made
    return m_serve_failed.load() ? zor::ERR_FAILED : 0;
}

}  // namespace zorhost

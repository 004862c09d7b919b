#include "zorhost/host.h"

#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zor/address.h>
#include <zor/server.h>
#include <zor/zor.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "zorhost/host_log.h"
#include "zorhost/host_stats.h"
#include "zorhost/log.h"
#include "zorhost/reload.h"
#include "zorhost/service.h"
#include "zorhost/signals.h"
#include "zorhost/takeover.h"
#include "zorhost/upgrade.h"

namespace zorhost {

std::string result_text(int code) {
    char buf[160];
    zor_result_describe(code, buf, sizeof buf);
    return buf;
}

std::string table_full_text() {
    // Slot 0 is never given and meta holds slot 1: the rest is what the lists can fill.
    return "the interface table is full (" + std::to_string(zor::msg_dispatcher::max_handlers - 2) +
           " slots for the listed interfaces): list fewer interfaces, or serve the rest from a "
           "second zorhost";
}

std::string describe_load_failure(int code, const char* path, const std::string& loader_before) {
    const char* now = vodavu::module::last_error();
    // The loader's text stays from the last failed load on this thread, so it is this
    // attempt's reason only if it changed or names this module.
    if (code == zor::ERR_NOT_FOUND && now && *now &&
        (loader_before != now || std::strstr(now, path) != nullptr)) {
        return now;
    }
    const char* thrown = zor::plugin::entry_failure();
    if (code == zor::ERR_FAILED && thrown && *thrown) return thrown;
    switch (code) {
        case zor::ERR_NO_ENTRY:
            return "the module has no init entry (plugin_init or NAME_init), or its init entry "
                   "returned " +
                   result_text(code);
        case zor::ERR_EXISTS:
            return "a plugin of that name is already loaded";
        case zor::ERR_NO_SLOT:
            return "its init entry could not register its interface: " + table_full_text();
        default:
            return "its init entry returned " + result_text(code);
    }
}

namespace {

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
// own load_replacer (again on a call that finds no replacer once the retry interval after
// the last failure has passed; calls in between get the same answer) and keeps the
// registry's result, so that the log can tell the loader's own reason. Each distinct
// reason is logged once, until a load succeeds. The caller gets ERR_NOT_LOADED (the
// interface is there, its code is not: a different fix from a wrong name) with the reason
// as load_reason_for_peer words it.
//
// Once its plugin was reloaded, the module file is loaded from a fresh private copy: the
// old module stays mapped, and the loader would hand it back for the same file.
class host_stub final : public zor::msg_stub, public reloadable_stub {
   public:
    host_stub(const char* name, zor::plugin_conf* conf, module_copies& copies)
        : zor::msg_stub(name, conf), m_copies(copies) {}

    const char* plugin_name() const override { return m_conf->name; }

    void reset_after_reload() override {
        // The old cleanup entry normally took the replacer already; its code stays mapped.
        if (m_replacer) set_replacer(nullptr);
        m_from_copy = true;
        m_reported.clear();
        retry_now();
    }

    // The next call tries to load at once (the operator changed something).
    void retry_now() { note_load_result(0); }

    int on_cmd(zor::channel* ch, const zor::msg_hdr& hdr, const char* data) override {
        ensure_loaded();
        if (m_replacer || !ch) return zor::msg_stub::on_cmd(ch, hdr, data);
        return ch->send_reply(hdr, zor::ERR_NOT_LOADED, "reason=%s;",
                              load_reason_for_peer(ch, m_reported).c_str());
    }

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
        // Failed a moment ago: the same answer, without copying the file again.
        if (held_failure() != 0) return;
        zor::zorcore* rt = get_zor();
        if (!rt) {
            report("no runtime is published");
            return;
        }
        std::string before = vodavu::module::last_error();
        // A plugin of that name loaded already needs no copy: the registry refuses it.
        const bool copy = m_from_copy && rt->get_plugins().find_plugin(m_conf->name) < 0;
        m_copy.clear();
        int r = copy ? load_from_copy() : load_replacer();
        if (r == zor::ERR_NO_BUFFER && m_copy_failed) return;
        if (r >= 0 || (r == zor::ERR_EXISTS && rt->get_plugins().find_plugin(m_conf->name) >= 0)) {
            if (!m_replacer) {
                // Loaded now or earlier, but its init entry did not serve this interface:
                // every further attempt meets the loaded plugin.
                report("the plugin is loaded but did not register interface '" + printable(m_name) +
                       "'");
                return;
            }
            count(plugin_counts().loads);
            log(log_level::info, "interface '%s': loaded plugin '%s' from %s on first use",
                printable(m_name).c_str(), printable(m_conf->name).c_str(),
                printable(m_conf->path).c_str());
            m_reported.clear();
            return;
        }
        count(plugin_counts().load_failures);
        std::string why =
            describe_load_failure(r, m_copy.empty() ? m_conf->path : m_copy.c_str(), before);
        // The loader names the copy; people know the file by its own path.
        for (size_t at = m_copy.empty() ? std::string::npos : why.find(m_copy);
             at != std::string::npos; at = why.find(m_copy, at + 1))
            why.replace(at, m_copy.size(), m_conf->path);
        report(why);
    }

    void report(const std::string& why) const {
        if (why == m_reported) return;
        m_reported = why;
        log(log_level::warning,
            "interface '%s': cannot load plugin '%s' from %s: %s (tried again on the next call)",
            printable(m_name).c_str(), printable(m_conf->name).c_str(),
            printable(m_conf->path).c_str(), printable(why.c_str()).c_str());
    }

    // load_replacer with the record pointing at a fresh copy of its file for the moment.
    // m_copy names the copy afterwards, for the reason of a failure.
    int load_from_copy() const {
        m_copy_failed = false;
        std::string copy, err;
        const std::string original = m_conf->path;
        if (!m_copies.make(original, copy, err) || copy.size() >= sizeof m_conf->path) {
            m_copies.drop(copy);  // made, but its path does not fit the record
            report(err.empty() ? "the copy's path is too long" : err);
            m_copy_failed = true;
            note_load_result(zor::ERR_NO_BUFFER);
            return zor::ERR_NO_BUFFER;
        }
        vodavu::str::nstrcpy(m_conf->path, sizeof m_conf->path, copy.c_str());
        int r = load_replacer();
        vodavu::str::nstrcpy(m_conf->path, sizeof m_conf->path, original.c_str());
        // A copy whose module did not load serves nothing: it goes at once.
        if (r < 0) m_copies.drop(copy);
        m_copy = copy;
        return r;
    }

    module_copies& m_copies;
    // Loads come from a private copy of the file, so that the file can be written over
    // while its module runs, and a reloaded plugin's file is opened anew.
    bool m_from_copy = true;
    mutable bool m_copy_failed = false;  // load_from_copy reported its failure itself
    mutable std::string m_copy;          // the copy the last load came from
    mutable std::string m_reported;      // the reason logged last
};

// TLS options with no tls: listener (nor metrics on tls:) to apply to do nothing: most
// likely the listener was meant to be tls: and is not, so say so rather than serve quietly
// without what was asked.
void warn_unused_tls(const options& o, const std::vector<std::string>& listening) {
    if (o.metrics.rfind("tls:", 0) == 0) return;
    for (const std::string& where : listening)
        if (where.rfind("tls:", 0) == 0) return;
    std::string given;
    int count = 0;
    auto note = [&given, &count](bool set, const char* flag) {
        if (!set) return;
        if (count++) given += ", ";
        given += flag;
    };
    note(!o.tls_client_ca.empty(), "--tls-client-ca");
    note(!o.allow_certs.empty(), "--allow-cert");
    note(!o.tls_cert.empty(), "--tls-cert");
    note(!o.tls_key.empty(), "--tls-key");
    note(o.tls12, "--tls12");
    if (!count) return;
    log(log_level::warning,
        "no listener is tls:, so %s %s to nothing (add --listen tls:IP:PORT, or leave %s out)",
        given.c_str(), count > 1 ? "apply" : "applies", count > 1 ? "them" : "it");
}

}  // namespace

host::host(options opts) : m_opts(std::move(opts)), m_reloader(*this, m_copies) {
    m_upgrade.set_drain_seconds(m_opts.upgrade_drain_s);
}

host::~host() {
    m_upgrade.stop();
    stop_control();
    m_status.stop();
    stop_loop_threads();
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
    // Beside the slots, so that it takes none of those the lists fill.
    int slot = get_dispatcher().register_handler(zor::msg_dispatcher::host_ifid,
                                                 make_host_interface(*this), false);
    if (slot < 0) {
        log(log_level::error, "cannot register the interface 'zorhost': %s",
            result_text(slot).c_str());
        return slot;
    }
    return 0;
}

int host::load_plugin_file(const std::string& file, bool again) {
    int failed = 0;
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
        std::string message;
        if (again && !m_reloader.resolve(conf.name).empty()) {
            // Loaded already: the file as it is now takes over, or the old version stays.
            r = m_reloader.reload(conf.name, conf.path, message);
            if (r < 0) {
                log(log_level::error, "cannot reload plugin '%s' from %s: %s; version %s serves on",
                    printable(conf.name).c_str(), printable(conf.path).c_str(),
                    printable(message.c_str()).c_str(), m_reloader.version_of(conf.name).c_str());
                count(plugin_counts().reload_failures);
                failed = r;
            } else {
                count(plugin_counts().reloads);
                log(log_level::info, "reloaded plugin '%s' from %s: version %s",
                    printable(conf.name).c_str(), printable(conf.path).c_str(), message.c_str());
            }
            continue;
        }
        r = m_reloader.load(conf, message);
        count(r < 0 ? plugin_counts().load_failures : plugin_counts().loads);
        if (r < 0) {
            log(log_level::error, "cannot load plugin '%s' from %s (listed in %s): %s",
                printable(conf.name).c_str(), printable(conf.path).c_str(),
                printable(file.c_str()).c_str(), printable(message.c_str()).c_str());
            if (!again) return r;
            failed = r;
            continue;
        }
        log(log_level::info, "loaded plugin '%s' version %s from %s", printable(conf.name).c_str(),
            message.c_str(), printable(conf.path).c_str());
    }
    if (index == 0) {
        log(log_level::warning, "%s lists no plugins (no /plugins/plugin element)",
            printable(file.c_str()).c_str());
    }
    return failed;
}

int host::load_stub_file(const std::string& file, bool again) {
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
        if (again) {
            int at = get_dispatcher().get_handler_type(name.c_str());
            auto* known = dynamic_cast<host_stub*>(get_dispatcher().get_handler(at));
            if (known) {
                // The record may name another file now; the stub keeps its method list.
                zor::plugin_conf* record = const_cast<zor::plugin_conf*>(known->get_conf());
                const std::string plugin = record->name;
                if (plugin == conf->name) {
                    std::memcpy(record->path, conf->path, sizeof record->path);
                    std::memcpy(record->desc, conf->desc, sizeof record->desc);
                    record->ver = conf->ver;
                }
                std::string message;
                known->retry_now();
                if (get_plugins().find_plugin(plugin.c_str()) >= 0) {
                    if (m_reloader.reload(plugin, "", message) < 0) {
                        log(log_level::error,
                            "interface '%s': cannot reload plugin '%s': %s; the loaded version "
                            "serves on",
                            printable(name.c_str()).c_str(), printable(plugin.c_str()).c_str(),
                            printable(message.c_str()).c_str());
                    } else {
                        log(log_level::info, "interface '%s': plugin '%s' %s",
                            printable(name.c_str()).c_str(), printable(plugin.c_str()).c_str(),
                            message.c_str());
                    }
                }
                continue;
            }
        }
        zor::plugin_conf* record = conf.get();
        m_stub_confs.push_back(std::move(conf));
        auto* stub = new host_stub(name.c_str(), record, m_copies);
        stub->set_retry_interval(m_opts.load_retry_ms);
        stub->load_conf(node);
        int methods = stub->get_method_count();
        int slot = get_dispatcher().register_handler(stub, false);  // takes the stub over
        if (slot < 0) {
            log(log_level::error, "cannot register interface '%s' from %s: %s",
                printable(name.c_str()).c_str(), printable(file.c_str()).c_str(),
                slot == zor::ERR_NO_SLOT ? table_full_text().c_str() : result_text(slot).c_str());
            if (again) continue;
            return slot;
        }
        const int declared = methods > 0 ? methods - 1 : 0;  // row 0 is the table's filler
        log(log_level::info,
            "interface '%s' in slot %d: %d %s, plugin '%s' from %s loaded on first use",
            printable(name.c_str()).c_str(), slot, declared, declared == 1 ? "method" : "methods",
            printable(record->name).c_str(), printable(record->path).c_str());
        // Loading waits for the first call, so a wrong path would otherwise show only then,
        // as a failed call, far from the list that has the mistake.
        if (::access(record->path, F_OK) != 0) {
            const int e = errno;
            log(log_level::warning,
                "interface '%s': its plugin module %s (listed in %s) %s; calls to it will fail "
                "with ERR_NOT_LOADED until the file is there: correct the <path> or install "
                "the module",
                printable(name.c_str()).c_str(), printable(record->path).c_str(),
                printable(file.c_str()).c_str(),
                e == ENOENT ? "does not exist"
                            : (std::string("cannot be reached: ") + std::strerror(e)).c_str());
        }
    }
    if (index == 0) {
        log(log_level::warning, "%s declares no stubs (no /stubs/stub element)",
            printable(file.c_str()).c_str());
    }
    return 0;
}

int host::reload_plugin(const std::string& name, std::string& message) {
    notify("RELOADING=1\n" + monotonic_usec_line());
    int r = m_reloader.reload(name, "", message);
    if (r < 0) {
        log(log_level::warning, "reload of '%s' failed: %s; the old version serves on",
            printable(name.c_str()).c_str(), printable(message.c_str()).c_str());
    } else {
        log(log_level::info, "reloaded '%s': %s", printable(name.c_str()).c_str(), message.c_str());
    }
    notify("READY=1\nSTATUS=serving " + std::to_string(connection_count()) + " connections");
    return r;
}

int host::reload_lists() {
    notify("RELOADING=1\n" + monotonic_usec_line());
    log(log_level::info, "reading the plugin and stub lists again");
    int failed = 0;
    if (m_server && !m_opts.tls_cert.empty()) {
        // Renewed certificates take effect for new handshakes; connections up keep theirs.
        std::string why;
        if (m_server->reload_tls(&why) < 0) {
            log(log_level::error, "TLS: %s; the certificate in use stays", why.c_str());
            failed = zor::ERR_FAILED;
        } else {
            log(log_level::info, "TLS: read %s and its key again", m_opts.tls_cert.c_str());
        }
    }
    for (const std::string& f : m_opts.plugin_files) {
        int r = load_plugin_file(f, true);
        if (r < 0) failed = r;
    }
    for (const std::string& f : m_opts.stub_files) {
        int r = load_stub_file(f, true);
        if (r < 0) failed = r;
    }
    notify("READY=1\nSTATUS=serving " + std::to_string(connection_count()) + " connections");
    return failed;
}

size_t host::connection_count() const {
    zor::server* live = m_live.load();
    return live ? live->connection_count() : 0;
}

int host::sys_startup() {
    std::vector<zor::address> addresses = m_opts.listen;
    std::string err;
    std::vector<passed_socket> passed;
    if (!take_passed_sockets(passed, err)) {
        log(log_level::error, "socket activation: %s", err.c_str());
        return zor::ERR_FAILED;
    }
    // Started by an upgrade: the sockets come from the host before this one.
    const int handover = take_handover_socket();
    if (handover >= 0) addresses.clear();
    if (addresses.empty() && passed.empty() && handover < 0) {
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
    s.allow_monitor_uids = m_opts.allow_monitor_uids;
    s.max_monitors = m_opts.max_monitors;
    s.extra_counters = add_plugin_counters;
    s.metrics = m_opts.metrics;
    s.loops = m_opts.threads;  // 0: the library's default, one loop per usable processor
    s.trace_messages = log_enabled(log_level::debug);
    s.max_connections = m_opts.max_connections;  // 0: the library's share of the fd limit
    s.max_per_peer = m_opts.max_per_peer;
    s.offer_shm = m_opts.shm;
    if (m_opts.shm_ring) s.shm_ring_size = m_opts.shm_ring;
    if (m_opts.shm_spin_ns >= 0) s.shm_spin_ns = static_cast<unsigned>(m_opts.shm_spin_ns);
    if (m_opts.shm_max >= 0) s.shm_max_connections = static_cast<size_t>(m_opts.shm_max);
    s.idle_timeout_ms = m_opts.idle_timeout_s * 1000;
    s.message_timeout_ms = m_opts.message_timeout_s * 1000;
    s.allow_certs = m_opts.allow_certs;
    s.tls.cert_file = m_opts.tls_cert;
    s.tls.key_file = m_opts.tls_key;
    s.tls.client_ca_file = m_opts.tls_client_ca;
    s.tls.allow_tls12 = m_opts.tls12;
    s.tls.handshake_timeout_ms = m_opts.handshake_timeout_s * 1000;
    s.events = [this](const zor::server_event& e) {
        log_server_event(e);
        if (e.kind == zor::server_event::accepted || e.kind == zor::server_event::closed)
            m_status.poke();
    };
    m_settings = s;
    m_server = std::make_unique<zor::server>(*this, s);
    if (!take_signals(*m_server, err)) {
        log(log_level::error, "%s", err.c_str());
        return zor::ERR_FAILED;
    }
    m_live.store(m_server.get());
    if (handover >= 0 && !take_over(*m_server, handover, m_opts.listen)) return zor::ERR_FAILED;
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
    warn_unused_tls(m_opts, m_server->listening());
    // Opened here for a clear message at the start; a successor of an upgrade leaves it to
    // its serving loop, which starts once the predecessor has stopped serving (and so
    // closed the address).
    if (handover < 0 && m_server->open_metrics(&err) < 0) {
        log(log_level::error, "%s", err.c_str());
        return zor::ERR_FAILED;
    }
    const std::string metrics_at = m_server->metrics_address();  // before the loops run
    // The serving loops run in one thread of the table (the server starts the others);
    // when they end, for whatever reason, the host stops.
    zor::server* srv = m_server.get();
    int slot = get_threads().start([this](vodavu::thread&) { serve(); },
                                   [this]() {
                                       if (zor::server* live = m_live.load()) live->stop();
                                   });
    if (slot < 0) {
        log(log_level::error, "cannot start the serving loops: %s", result_text(slot).c_str());
        return slot;
    }
    m_loop_slots.push_back(slot);
    if (srv->loop_count() > 1) {
        log(log_level::info, "serving on %u loops", srv->loop_count());
    }
    // Every descriptor of the idle host exists before it says it listens (a test takes
    // the count it holds then as its baseline).
    start_control();
    // Through srv: from here on the serving thread may replace m_server (a failed hand-over
    // serves on a new server), and this thread does not synchronize with it.
    for (const std::string& where : srv->listening()) {
        std::printf("listening on %s\n", where.c_str());
    }
    if (!metrics_at.empty()) std::printf("metrics on %s\n", metrics_at.c_str());
    std::fflush(stdout);
    // The plugins are loaded (sys_init) and the listeners open: a peer that connects from
    // now on is served, so a unit that waits for this host may start.
    // The status reporter runs before READY=1: a peer that connects as soon as it reads
    // READY (or that connected before, through a passed socket) is counted, not missed.
    m_status.start([this] { return connection_count(); });
    m_status.poke();
    notify("READY=1\nSTATUS=serving " + std::to_string(connection_count()) + " connections");
    return 0;
}

void host::serve() {
    for (;;) {
        zor::server* srv = m_live.load();
        if (srv->run() < 0) m_serve_failed.store(true);
        zor::handover_state back;
        if (m_upgrade.take_back(back)) {
            serve_again(back);
            m_upgrade.taken_back();
            continue;
        }
        if (!m_upgrade.successor_waiting()) break;
        // The successor serves from now on, or it failed and this host serves again.
        if (m_upgrade.hand_over(*srv, [this](zor::handover_state& st) { serve_again(st); })) break;
    }
    if (!m_upgrade.handed_over()) {
        if (int signo = stop_signal())
            log(log_level::info, "received %s: stopping", signal_name(signo));
        notify_stopping();
    }
    sys_stop();
}

void host::serve_again(zor::handover_state& st) {
    std::string err;
    auto fresh = std::make_unique<zor::server>(*this, m_settings);
    if (!take_signals(*fresh, err)) log(log_level::warning, "upgrade: %s", err.c_str());
    if (fresh->adopt_state(st, &err) < 0)
        log(log_level::warning, "upgrade: taking the connections back: %s", err.c_str());
    // The detached server may still be referred to by a thread that read m_live before:
    // it is kept until the host goes.
    m_retired.push_back(std::move(m_server));
    m_server = std::move(fresh);
    m_live.store(m_server.get());
}

void host::start_control() {
    if (control_signal_fd() < 0 || m_control.joinable()) return;
    m_control_stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_control_stop < 0) {
        log(log_level::warning, "SIGHUP and SIGUSR2 will be ignored: no eventfd: %s",
            std::strerror(errno));
        return;
    }
    try {
        m_control = std::thread([this] { control_loop(); });
    } catch (const std::exception&) {
        log(log_level::warning, "SIGHUP and SIGUSR2 will be ignored: cannot start a thread");
    }
}

void host::stop_control() {
    if (m_control.joinable()) {
        uint64_t one = 1;
        ssize_t w = ::write(m_control_stop, &one, sizeof one);
        (void)w;
        m_control.join();
    }
    if (m_control_stop >= 0) ::close(m_control_stop);
    m_control_stop = -1;
}

void host::control_loop() {
    pollfd fds[2] = {{control_signal_fd(), POLLIN, 0}, {m_control_stop, POLLIN, 0}};
    for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents) return;
        unsigned char sig[16];
        ssize_t got;
        while ((got = ::read(fds[0].fd, sig, sizeof sig)) > 0) {
            for (ssize_t i = 0; i < got; ++i) on_control_signal(sig[i]);
        }
    }
}

void host::on_control_signal(int signo) {
    log(log_level::info, "received %s", signal_name(signo));
    std::function<void()> task;
    if (signo == SIGHUP) {
        task = [this] { reload_lists(); };
    } else if (signo == SIGUSR2) {
        // Not a task: waiting for the new process under the dispatch lock would hold up
        // every loop for its start; the upgrade's own thread waits and logs the outcome.
        std::string message;
        if (begin_upgrade(nullptr, message) < 0)
            log(log_level::warning, "upgrade refused: %s", printable(message.c_str()).c_str());
        return;
    } else {
        log(log_level::warning, "%s: not acted on", signal_name(signo));
        return;
    }
    // The serving loops may be a moment from running when the signal comes with the start.
    for (int tries = 0; tries < 200; ++tries) {
        zor::server* live = m_live.load();
        int r = live ? live->post(task) : zor::ERR_FAILED;
        if (r == 0) return;
        if (m_stopping_told.load()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    log(log_level::warning, "%s: the server does not serve; not acted on", signal_name(signo));
}

void host::notify_stopping() {
    if (m_upgrade.handed_over() || m_stopping_told.exchange(true)) return;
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
    m_upgrade.stop();
    stop_control();
    m_status.stop();
    // The loop may still run when a step failed after startup: end it before its sockets go.
    stop_loop_threads();
    m_server.reset();  // closes every connection and removes the socket files it made
    return m_serve_failed.load() ? zor::ERR_FAILED : 0;
}

}  // namespace zorhost

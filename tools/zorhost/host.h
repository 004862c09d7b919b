// The host daemon's runtime: a zorcore whose lifecycle steps read the configuration, open
// the listeners and run the serving loops in the runtime's thread table.
//
//   sys_init     loads the plugins of every --plugins file (any failure is fatal) and
//                registers a stub for every interface of every --stubs file
//   sys_startup  opens the listeners and starts the library's server in a thread of the
//                table (it serves on --threads loops), prints "listening on ADDR"
//   sys_running  the library's default: waits for sys_stop (a signal, or meta.exit with
//                --allow-exit), then collects the loop threads
//   sys_cleanup  closes every socket and removes the socket files it made
//
// The process publishes the host with set_zor before sys_main and publishes null before
// destroying it.
#ifndef ZORHOST_HOST_H
#define ZORHOST_HOST_H

#include <zor/runtime.h>
#include <zor/server.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zorhost/options.h"
#include "zorhost/reload.h"
#include "zorhost/service.h"
#include "zorhost/upgrade.h"

namespace zor {
class server;
}

namespace zorhost {

class host : public zor::zorcore {
   public:
    explicit host(options opts);
    ~host() override;

    int sys_init() override;
    int sys_startup() override;
    int sys_running() override;  // the library's wait; reports a loop that did not end
    int sys_cleanup() override;

    // Loads plugin (or the plugin of interface) name anew; see plugin_reloader::reload.
    // Serialized with every dispatch: inside one, or as a task of the server.
    int reload_plugin(const std::string& name, std::string& message);
    // Reads every plugin and stub list again (SIGHUP): listed plugins are reloaded, new
    // ones loaded, loaded stubs go back to "not loaded". Serialized as reload_plugin.
    // Returns the last failure's code (the versions that failed keep serving), or 0.
    int reload_lists();
    plugin_reloader& reloader() { return m_reloader; }
    // Claims an upgrade and carries it out beside the loops; see upgrade::begin, whose
    // results it returns.
    using upgrade_told = upgrade::told_fn;
    int begin_upgrade(upgrade_told told, std::string& message) {
        return m_upgrade.begin(std::move(told), message);
    }
    size_t connection_count() const;

   private:
    // again: a reload (SIGHUP): known entries are reloaded, a failure does not end the walk.
    int load_plugin_file(const std::string& file, bool again = false);
    int load_stub_file(const std::string& file, bool again = false);
    void stop_loop_threads();
    // Tells a service manager once that the host is on its way out.
    void notify_stopping();

    options m_opts;
    // The plugin records of the stubs: a stub refers to its record and never owns it, so
    // they live as long as the host (the dispatcher, and with it every stub, is cleared
    // in the destructor before they go).
    std::vector<std::unique_ptr<zor::plugin_conf>> m_stub_confs;
    module_copies m_copies;  // the private copies reloaded modules are loaded from
    plugin_reloader m_reloader;
    std::unique_ptr<zor::server> m_server;
    // The server that serves now (another one after a failed hand-over), for other threads.
    std::atomic<zor::server*> m_live{nullptr};
    std::vector<std::unique_ptr<zor::server>> m_retired;  // detached, kept until the end
    zor::server_settings m_settings;                      // to make the server again
    // The serving thread: run, and hand over when an upgrade asks.
    void serve();
    // A hand-over failed: serves the record that went back to this host on a new server.
    void serve_again(zor::handover_state& st);
    upgrade m_upgrade{m_live};  // after m_live, which it refers to
    std::atomic<bool> m_serve_failed{false};
    std::vector<int> m_loop_slots;  // the thread table slot that runs the server
    status_reporter m_status;       // STATUS= lines for a service manager
    // The control thread: acts on SIGHUP (and SIGUSR2) outside their handlers, handing the
    // work to the server to run serialized with the dispatches.
    void start_control();
    void stop_control();
    void control_loop();
    void on_control_signal(int signo);
    std::thread m_control;
    int m_control_stop = -1;  // eventfd that ends the control thread
    std::atomic<bool> m_stopping_told{false};
};

// The interface "zorhost" that the host serves itself (reload, upgrade, plugins); see
// host_interface.cpp.
zor::msg_handler* make_host_interface(host& h);

// A result code for people: "ERR_NOT_FOUND (0x80020004): no such interface, ...".
std::string result_text(int code);

// Why an interface found no slot, with what to do about it.
std::string table_full_text();

// Why a plugin failed to load, for people: the loader's own text (dlerror) when the module
// could not be opened, otherwise what the result code means. loader_before is the
// loader's text as it was before the attempt.
std::string describe_load_failure(int code, const char* path, const std::string& loader_before);

}  // namespace zorhost

#endif

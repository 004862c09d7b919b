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

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "zorhost/options.h"
#include "zorhost/service.h"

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

   private:
    int load_plugin_file(const std::string& file);
    int load_stub_file(const std::string& file);
    void stop_loop_threads();
    // Tells a service manager once that the host is on its way out.
    void notify_stopping();

    options m_opts;
    // The plugin records of the stubs: a stub refers to its record and never owns it, so
    // they live as long as the host (the dispatcher, and with it every stub, is cleared
    // in the destructor before they go).
    std::vector<std::unique_ptr<zor::plugin_conf>> m_stub_confs;
    std::unique_ptr<zor::server> m_server;
    std::atomic<bool> m_serve_failed{false};
    std::vector<int> m_loop_slots;  // the thread table slot that runs the server
    status_reporter m_status;       // STATUS= lines for a service manager
    std::atomic<bool> m_stopping_told{false};
};

// A result code for people: "ERR_NOT_FOUND (0x80020004): no such interface, ...".
std::string result_text(int code);

// Why a plugin failed to load, for people: the loader's own text (dlerror) when the module
// could not be opened, otherwise what the result code means. loader_before is the
// loader's text as it was before the attempt.
std::string describe_load_failure(int code, const char* path, const std::string& loader_before);

}  // namespace zorhost

#endif

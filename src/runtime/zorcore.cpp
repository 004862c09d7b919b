// The runtime host object: owner of the thread table, the plugin registry and the
// dispatcher, and the process lifecycle that sys_main runs.
#include <zor/runtime.h>

#include <chrono>
#include <thread>

namespace zor {

namespace {
// How often the running step looks at the stop flag, and how long it then gives the
// threads that were asked to stop before it collects them.
constexpr std::chrono::milliseconds stop_poll{100};
constexpr std::chrono::milliseconds stop_grace{100};
}  // namespace

// Members are built in declaration order (threads, plugins, dispatcher) and destroyed in
// reverse, so every handler is gone before the registry unloads the modules holding their
// code.
zorcore::zorcore() : m_threads(), m_plugins(), m_dispatcher(), m_enable_exit(false) {}

zorcore::~zorcore() = default;

int zorcore::sys_init() { return 0; }

int zorcore::sys_cleanup() { return 0; }

int zorcore::sys_startup() { return 0; }

int zorcore::sys_stop() {
    m_threads.stop_all();
    m_enable_exit.store(true);
    return 0;
}

int zorcore::sys_running() { return zor_running(); }

// Cleanup runs exactly once on every path; after a failed step its own result is dropped
// and the failing step's code is returned.
int zorcore::sys_main() {
    int r = sys_init();
    if (r < 0) {
        sys_cleanup();
        return r;
    }
    r = sys_startup();
    if (r < 0) {
        sys_cleanup();
        return r;
    }
    r = sys_running();
    if (r < 0) {
        sys_cleanup();
        return r;
    }
    return sys_cleanup();
}

int zorcore::zor_running() {
    while (!m_enable_exit.load()) std::this_thread::sleep_for(stop_poll);
    std::this_thread::sleep_for(stop_grace);

    // Collect the threads whose work has ended; one that is still running stays where it
    // is and makes the result a failure.
    const unsigned capacity = m_threads.capacity();
    for (unsigned i = 0; i < capacity; ++i) {
        vodavu::thread* t = m_threads.get_thread(i);
        if (t == nullptr || t->is_activated()) continue;
        t->wait_done();
        m_threads.free_thread(i);
    }
    return m_threads.count() != 0 ? ERR_FAILED : 0;
}

}  // namespace zor

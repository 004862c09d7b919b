// zor/runtime.h: the runtime host object, the published runtime and the library's own
// plugin entry points.
//
// A process makes one `zorcore`, publishes it with set_zor, and runs sys_main: init,
// startup, running until sys_stop, cleanup. A host shapes the lifecycle by overriding the
// virtual steps.
//
// Thread safety: sys_stop may be called from any thread (the stop flag is atomic); all
// else runs on the host's main thread. set_zor/get_zor take no lock: publish before other
// threads use the runtime, unpublish after they stopped.
// Ownership: the runtime owns its thread table, registry and dispatcher by value; the
// dispatcher is destroyed first, so no handler outlives the module its code lives in.
#ifndef ZOR_RUNTIME_H
#define ZOR_RUNTIME_H

#include <zor/base.h>
#include <zor/dispatch.h>
#include <zor/plugin.h>

#include <atomic>

namespace zor {

class ZOR_API zorcore {
   public:
    zorcore();
    virtual ~zorcore();
    zorcore(const zorcore&) = delete;
    zorcore& operator=(const zorcore&) = delete;

    vodavu::threads& get_threads() { return m_threads; }
    plugins& get_plugins() { return m_plugins; }
    msg_dispatcher& get_dispatcher() { return m_dispatcher; }
    bool sys_enable_exit() const { return m_enable_exit.load(); }

    virtual int sys_init();     // default: 0
    virtual int sys_cleanup();  // default: 0
    virtual int sys_startup();  // default: 0
    // Asks every thread to stop and sets the stop flag. 0. Any thread may call it.
    virtual int sys_stop();
    virtual int sys_running();  // default: zor_running()
    // init, startup, running; cleanup exactly once on every path. Returns the first
    // negative step's code, else cleanup's result.
    virtual int sys_main();

    // Waits (100 ms polls) for the stop flag, sleeps a 100 ms grace, collects the threads
    // that have ended. 0, or ERR_FAILED when threads are still active.
    int zor_running();

   protected:
    vodavu::threads m_threads;
    plugins m_plugins;
    msg_dispatcher m_dispatcher;
    std::atomic<bool> m_enable_exit;
};

}  // namespace zor

extern "C" {

// Publishes rt (null allowed) and returns the runtime published before.
ZOR_API zor::zorcore* set_zor(zor::zorcore* rt);
// The published runtime, null when none.
ZOR_API zor::zorcore* get_zor(void);

// The library's own plugin entries, under the plugin name "zor".
// Fills id with "zor" and 0x01000000; 0 when a runtime is published, else ERR_NOT_FOUND.
ZOR_API int zor_init(zor::plugin_id* id);
ZOR_API int zor_cleanup(void);  // 0
// Stores the address of the library's static information record. 0.
ZOR_API int zor_getinfo(zor::plugin_info** info);

}  // extern "C"

#endif  // ZOR_RUNTIME_H

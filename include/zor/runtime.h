// zor/runtime.h: the runtime host object, the published runtime, message stubs and the
// library's own plugin entry points.
//
// A process makes one `zorcore`, publishes it with set_zor, and runs sys_main: init,
// startup, running until sys_stop, cleanup. A host shapes the lifecycle by overriding the
// virtual steps. A `msg_stub` stands in a dispatcher slot for an interface whose plugin
// is not loaded yet; on the first call that needs a method it has the published runtime's
// registry load the plugin (which re-enters the dispatcher: zor/dispatch.h).
//
// Thread safety: sys_stop may be called from any thread (the stop flag is atomic); all
// else runs on the host's main thread. set_zor/get_zor take no lock: publish before other
// threads use the runtime, unpublish after they stopped.
// Ownership: the runtime owns its thread table, registry and dispatcher by value; the
// dispatcher is destroyed first, so no handler outlives the module its code lives in. A
// stub owns its method lists and its replacer, never its plugin_conf.
#ifndef ZOR_RUNTIME_H
#define ZOR_RUNTIME_H

#include <zor/base.h>
#include <zor/dispatch.h>
#include <zor/plugin.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace zor {

/* Message stubs */

// Stands in a slot for an interface whose plugin is loaded on the first get_method. Before
// the load it answers counts, names, descriptions and print from its configured method
// list; the plugin's init entry registers the real handler under the stub's name with
// replace true, and from then on the stub answers from that replacer.
class ZOR_API msg_stub : public msg_handler {
   public:
    // name is copied (at most 63 characters); conf is not owned and must outlive the stub
    // (null allowed: the stub then never loads).
    msg_stub(const char* name, plugin_conf* conf);
    ~msg_stub() override;
    msg_stub(const msg_stub&) = delete;
    msg_stub& operator=(const msg_stub&) = delete;

    // Appends the placeholder row 0 and one row per "method" child of node ("@name",
    // "@desc"). 0.
    int load_conf(const vodavu::xml_node& node);

    const char* get_name() const override;
    int get_method_count() const override;
    // The replacer's method; loads the plugin first when there is no replacer. Null when
    // none can be had (a later call tries the load again once the retry interval after
    // the failure has passed).
    msg_fun get_method(int id) const override;
    const char* get_method_name(int id) const override;
    const char* get_method_desc(int id) const override;
    // The interface's element with "loaded" ("0"/"1") and "plugin" (the record's name, or
    // "[NULL]") added.
    void print(vodavu::xml_node& node) const override;
    // Accepts a first replacer (true, now owned); refuses further ones (false, handler left
    // alone); null drops and deletes the current replacer (true).
    bool set_replacer(msg_handler* handler) override;
    msg_fun find_method(int id, msg_handler*& owner) const override;
    // Concurrent only once loaded, as its replacer says: a call that may load runs alone.
    bool concurrent(int method) const override;

    msg_handler* get_replacer() const { return m_replacer; }
    const plugin_conf* get_conf() const { return m_conf; }

    // Has the published runtime's registry load the plugin and returns the registry's
    // result (plugins::load_plugin: 0, ERR_EXISTS, the loader's or the init entry's
    // code). When the init entry registered a replacer and then failed, the module is gone
    // again and the replacer's code with it: the stub forgets that replacer (it can be
    // neither used nor deleted) and stays unloaded. A result of 0 or more does not promise
    // a replacer: a plugin may load without registering this interface. 0 without loading
    // when there is a replacer already; ERR_NOT_FOUND without a published runtime or a
    // plugin record. A subclass calls it to learn why a load failed.
    //
    // With a retry interval set, a failed load holds: until the interval has passed, a
    // further call returns the same result without touching the module file again, so that
    // a peer that repeats a call cannot make the host load a broken module as fast as it
    // sends.
    int load_replacer() const;

    // The time a failed load holds before the next call may try again; 0 (the default):
    // every call tries. A host that serves untrusted peers sets one (zorhost: a second).
    void set_retry_interval(unsigned interval_ms) { m_retry_ms = interval_ms; }
    unsigned get_retry_interval() const { return m_retry_ms; }
    // The failed load's result while it holds (a call now would not try), else 0.
    int held_failure() const;

   protected:
    // Records the outcome of a load tried now: a failure (r < 0) holds for the retry
    // interval; r >= 0 ends a held failure (as after a reload, when the next call is to
    // try at once). load_replacer records its own; a subclass that fails before it (its
    // module file cannot even be copied) records that.
    void note_load_result(int r) const;
    void add_method(const char* name, const char* desc);
    // load_replacer; the replacer it produced, or null.
    msg_handler* load_plugin() const;

    char m_name[ZOR_NAME_SIZE];
    plugin_conf* m_conf;
    std::vector<vodavu::share_str> m_names;
    std::vector<vodavu::share_str> m_descs;
    msg_handler* m_replacer;
    unsigned m_retry_ms = 0;
    mutable int m_held = 0;               // the failed result that holds, or 0
    mutable int64_t m_held_until_ns = 0;  // on the steady clock
};

/* The runtime */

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

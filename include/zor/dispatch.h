// zor/dispatch.h: interface handlers, method tables, the dispatcher and message stubs.
//
// A `msg_dispatcher` is the interface table of a process: 128 slots, each holding at most
// one `msg_handler`. A received command goes to the handler in the slot its header's ifid
// names; the handler looks up the method by the header's method id and calls it.
// `msg_cache` serves its methods from a static constant table; `msg_stub` stands in for
// an interface whose plugin is loaded on the first call that needs a method.
//
// Every command is answered exactly once. A method answers through the channel and
// returns a result: 0 or more is success, negative a failure. When dispatch sees a
// negative result and the channel transmitted no reply for the command, it answers the
// error reply with that result itself (no text). So a method may simply return its code
// (`return ERR_BAD_PARAM;`), and a failed send (a formatted text over 1023 characters:
// ERR_FORMAT) still reaches the caller as its code. A method that by its definition
// answers nothing says so with channel::skip_reply (meta.exit, meta.remind); a
// successful result without any reply is its own affair. Replies are consumed and never
// answered. A C++ exception out of a method passes through the dispatcher: a server
// catches it where it dispatched and answers ERR_FAILED (zor/server.h); on other channels
// (a client's attached dispatcher) nothing in the library catches it.
//
// Thread safety: no locks. The host serializes registration, removal and dispatch on one
// dispatcher; commands to methods that declare themselves `concurrent` may run side by
// side with each other (never beside a registration, a removal or another dispatch). A stub's first
// load re-enters the dispatcher from inside a dispatch, on the same thread; a host's serialization
// must allow that. Ownership: the dispatcher owns every handler in its slots and every handler
// passed to register_handler (placed, deleted on refusal, or handed to the stub of that name). A
// msg_cache refers to its table and never frees it. A stub owns its method lists and its replacer,
// never its plugin_conf.
#ifndef ZOR_DISPATCH_H
#define ZOR_DISPATCH_H

#include <zor/base.h>
#include <zor/protocol.h>
#include <zor/types.h>

#include <vector>

namespace zor {

class msg_handler;

// A method: a member function of a handler, called with the channel the command came in
// on, the command's header and its NUL-terminated parameter text (empty without text).
typedef int (msg_handler::*msg_fun)(channel* ch, const msg_hdr& hdr, const char* para);

// Converts a derived class's method to the method type, for method tables.
template <class T>
constexpr msg_fun to_msg_fun(int (T::*fun)(channel*, const msg_hdr&, const char*)) {
    return static_cast<msg_fun>(fun);
}

/* Handlers */

class ZOR_API msg_handler {
   public:
    msg_handler() = default;
    msg_handler(const msg_handler&) = default;
    msg_handler& operator=(const msg_handler&) = default;

    // Replies (FLAG_REPLY, tested first) go to on_reply, commands to on_cmd; anything else
    // is answered with ERR_BAD_FLAG and the send result returned.
    virtual int on_message(channel* ch, const msg_hdr& hdr, const char* data);
    virtual const char* get_name() const = 0;
    // Method ids run from 0 to the count minus 1.
    virtual int get_method_count() const = 0;
    // The lowest id whose name equals name exactly, -1 when none. name must not be null.
    virtual int name2id(const char* name) const;
    // The method of id, null when none.
    virtual msg_fun get_method(int id) const = 0;
    virtual const char* get_method_name(int id) const = 0;  // null when none
    virtual const char* get_method_desc(int id) const = 0;  // null when none
    // Writes "name", "mcount" and one "method" child (idx, name, desc) per named id.
    virtual void print(vodavu::xml_node& node) const;
    // Refuses: returns false and leaves handler alone.
    virtual bool set_replacer(msg_handler* handler);
    virtual ~msg_handler();

    // The method of id together with the object it must run on, or null. The base version
    // is get_method(id) on this handler; a stub hands out its replacer's methods, which
    // run on the replacer. on_cmd and the meta method "exec" call methods through this.
    virtual msg_fun find_method(int id, msg_handler*& owner) const;

    // Whether method `method` may run on several threads at once, with other such calls
    // of any handler: true only when the method touches no state that another call may
    // write (beyond what it synchronizes itself) and reaches no other handler that might
    // load or change. A server with several loops runs such commands side by side and
    // every other command alone, never beside any other dispatch. The base version says
    // false: a handler is entered by one thread at a time unless it says otherwise.
    virtual bool concurrent(int method) const;

   protected:
    // Calls the method of hdr.method on its owner and returns its result (the dispatcher
    // answers a failure the method did not answer); ERR_NO_ENTRY reply when there is none.
    virtual int on_cmd(channel* ch, const msg_hdr& hdr, const char* data);
    // Consumes a reply: 0, nothing sent.
    virtual int on_reply(channel* ch, const msg_hdr& hdr, const char* data);
};

// A handler whose methods come from a constant table indexed by method id. The table is
// only referred to; it must outlive the handler (in practice a static const array).
class ZOR_API msg_cache : public msg_handler {
   public:
    struct method {
        const char* name;  // null in an empty row
        msg_fun fun;       // null in an empty row
        const char* desc;  // may be null
    };

    msg_cache();
    msg_cache(const method* cache, unsigned count);
    msg_cache(const msg_cache&) = default;
    msg_cache& operator=(const msg_cache&) = default;
    ~msg_cache() override;

    void set_cache(const method* cache, unsigned count);

    int get_method_count() const override;
    int name2id(const char* name) const override;
    msg_fun get_method(int id) const override;
    const char* get_method_name(int id) const override;
    const char* get_method_desc(int id) const override;

   protected:
    const method* m_cache;
    unsigned m_count;
};

/* The dispatcher */

class ZOR_API msg_dispatcher {
   public:
    enum : unsigned { max_handlers = 128 };
    // The id of the host's own interface: one place beside the slots, for the interface of
    // the program that hosts the others (zorhost's "zorhost"), so that it leaves every slot
    // to the interfaces the host is configured to serve. No slot can have this id. It is
    // found by name, called, described and counted as a slot's interface is.
    enum : uint16_t { host_ifid = 0xFFFE };

    // Empty slots, then the meta interface in slot 1 (count 1).
    msg_dispatcher();
    virtual ~msg_dispatcher();  // clear()
    // A copy would give handlers two owners.
    msg_dispatcher(const msg_dispatcher&) = delete;
    msg_dispatcher& operator=(const msg_dispatcher&) = delete;

    // Places handler in the lowest empty slot from 1 and returns it. Takes the handler
    // over in every outcome. When its name is registered: with replace, the slot of the
    // registered handler if that accepts it as replacer, else ERR_LOCKED (handler
    // deleted); without replace ERR_EXISTS (deleted). ERR_NO_SLOT (deleted) when full.
    // ERR_NOT_FOUND for a null handler.
    int register_handler(msg_handler* handler, bool replace);
    // Places handler in slot index (automatic placement for index below 1), or at host_ifid.
    // Returns index, or ERR_EXISTS / ERR_LOCKED as the name and the slot decide (handler
    // deleted), or ERR_NOT_FOUND for another index above 127 or a null handler (handler
    // deleted).
    int register_handler(int index, msg_handler* handler, bool replace);
    // Deletes the handler in slot index (or at host_ifid), if any. 0; ERR_NOT_FOUND for any
    // other index out of 0-127.
    int unregister_handler(int index);
    // The lowest slot from 1 whose handler is named name, else host_ifid when the host's
    // own interface is named name, or ERR_NOT_FOUND.
    int get_handler_type(const char* name) const;
    // The handler in slot index (or at host_ifid); null when empty or index is neither.
    msg_handler* get_handler(int index) const {
        if (static_cast<unsigned>(index) < max_handlers) return m_handlers[index];
        return index == host_ifid ? m_host : nullptr;
    }
    // Hands the message to the handler in slot hdr.ifid and returns its result. An empty
    // slot gives ERR_NOT_FOUND (ERR_BAD_FLAG for a message that is neither reply nor
    // command). For every message that is not a reply: when the result is negative and
    // ch's answer count did not move (no reply transmitted, no skip_reply), the error
    // reply with the result as hret and no text is sent on ch; its send result is not
    // returned. A reply, or a null ch, is never answered.
    int dispatch(channel* ch, const msg_hdr& hdr, const char* data);
    // Deletes every handler, the meta interface included; count 0.
    void clear();
    // Appends one "msgif" element (attribute "ifno") per occupied slot, in slot order, and
    // the host's own interface's last.
    void print(vodavu::xml_node& node) const;
    unsigned get_max_handler() const { return max_handlers; }
    // The interfaces served: the occupied slots and the host's own interface.
    unsigned get_handler_count() const { return m_handler_count; }

   protected:
    // register_handler at host_ifid.
    int register_host(msg_handler* handler);

    msg_handler* m_handlers[max_handlers];
    unsigned m_handler_count;
    msg_handler* m_host = nullptr;  // at host_ifid
};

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

}  // namespace zor

#endif  // ZOR_DISPATCH_H

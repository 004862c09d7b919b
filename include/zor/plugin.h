// zor/plugin.h: plugin modules, their configuration and the plugin registry.
//
// A plugin is a shared library with up to three entry points, exported with C linkage:
//   init     "plugin_init", else CONFIGURED_NAME "_init"   int (plugin_id*)
//   cleanup  "plugin_cleanup", else REPORTED_NAME "_cleanup" int (void)
//   getinfo  "plugin_getinfo", else REPORTED_NAME "_getinfo" int (plugin_info**)
// The generic names win whenever they are present. Cleanup and getinfo are looked up under
// the name the init entry reported, not the configured one.
//
// Thread safety: no locks; a plugin object and a registry are used by one thread at a
// time, and entries run on the calling thread.
// Ownership: the registry owns its plugins; deleting a plugin runs its cleanup entry and
// unloads its module. Nothing here prints or logs.
#ifndef ZOR_PLUGIN_H
#define ZOR_PLUGIN_H

#include <zor/base.h>
#include <zor/types.h>

#include <vector>

namespace zor {

/* One plugin module */

class ZOR_API plugin : public vodavu::module {
   public:
    plugin();            // no module, empty name, ver 0
    ~plugin() override;  // unload_cleanup()

    const char* get_name() const { return m_id.name; }
    int get_ver() const { return m_id.ver; }

    // Loads the module at path and calls "plugin_init" with this object's identity. Returns
    // the entry's result (0 or more; the module stays loaded); the loader's negative code;
    // ERR_NO_ENTRY without the entry; or the entry's negative result (ERR_FAILED when it
    // threw; entry_failure() tells what). On every failure the module is unloaded again and
    // no cleanup runs. ERR_BAD_PARAM for a null or empty path (the loader would hand out the
    // main program); ERR_EXISTS when a module is already loaded on this object.
    int load_init(const char* path);
    // The same, trying "plugin_init" and then name "_init". A name too long to compose an
    // entry name (more than 95 characters with the suffix) gives ERR_BAD_PARAM; nothing is
    // loaded.
    int load_init(const char* path, const char* name);
    // Calls the cleanup entry and unloads: the entry's result (ERR_FAILED when it threw),
    // ERR_NO_ENTRY without one (unloaded all the same), or 0 when nothing is loaded.
    int unload_cleanup();
    // Calls the getinfo entry with info: its result, or ERR_NO_ENTRY; ERR_BAD_PARAM for null.
    int get_info(plugin_info** info);

    // An init or cleanup entry that throws a C++ exception fails with ERR_FAILED: the load
    // fails (the module is unloaded, no cleanup runs) or the unload does (unloaded all the
    // same). This tells why for the last init or cleanup entry called on this thread:
    // "its init entry threw: TEXT"; "" when that entry did not throw.
    static const char* entry_failure();

   protected:
    // "plugin" suffix if exported, else name suffix; null when neither is (or name plus
    // suffix is longer than 95 characters).
    void* get_plugin_func(const char* name, const char* suffix) const;

    plugin_id m_id;
};

/* Configuration */

// Fills conf from one plugin entry element: "@name" and "path" required, "desc" and "@ver"
// optional; values too long for their fields are cut. Returns 0, or the negative code of
// the first required value that is missing (ERR_NOT_FOUND): a missing name leaves conf
// untouched, a missing path leaves only name written.
ZOR_API int load_plugin_conf(plugin_conf* conf, const vodavu::xml_node& node);
// The same from a file whose top element is the entry. Returns the reader's code
// (ERR_NOT_FOUND) or the parser's (ERR_BAD_PARAM) without touching conf, or the element
// form's result.
ZOR_API int load_plugin_conf(plugin_conf* conf, const char* file);

/* The registry */

class ZOR_API plugins {
   public:
    plugins();
    ~plugins();  // clear()
    // A copy would give plugins two owners; copying is refused.
    plugins(const plugins&) = delete;
    plugins& operator=(const plugins&) = delete;

    unsigned count() const { return static_cast<unsigned>(m_list.size()); }
    plugin* get_plugin(unsigned index) const;  // null when index >= count()
    // The position of the plugin whose reported name equals name, or -1.
    int find_plugin(const char* name) const;

    // Creates, loads and adds a plugin as conf says. 0 (a positive init result is not
    // handed on); ERR_EXISTS when the configured name is already loaded (the module is not
    // opened) or the reported one is (its cleanup has run); load_init's code otherwise.
    // *out, when out is not null, gets the plugin on success. ERR_BAD_PARAM for a null path
    // or name.
    int load_plugin(plugin** out, const plugin_conf& conf);
    int load_safe_plugin(plugin** out, const plugin_conf& conf);  // the same
    int load_plugin(plugin** out, const char* path, const char* name);
    // Appends p (now owned) and returns 0; ERR_EXISTS when its name is taken (caller keeps p).
    int add(plugin* p);
    // Deletes the plugin at index: 0, or ERR_NOT_FOUND.
    int remove(unsigned index);
    // Deletes p if it is in the list: 0, or ERR_NOT_FOUND (p untouched).
    int remove(plugin* p);
    // Deletes every plugin, the last loaded first.
    void clear();
    // Loads every entry that xpath selects in the XML file, in order; stops at the first
    // failure and returns its code (earlier plugins stay loaded). 0 also when none match;
    // ERR_BAD_PARAM for an invalid xpath.
    int load_plugins(const char* file, const char* xpath);
    // ERR_UNSUPPORTED.
    int checkdep(plugin_id* ids, unsigned count);

   private:
    std::vector<plugin*> m_list;
};

}  // namespace zor

#endif  // ZOR_PLUGIN_H

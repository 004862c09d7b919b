// Reloading a plugin while it serves: its module file is loaded anew beside the running one
// and takes over the running one's interfaces between two messages.
//
// The new module is loaded from a private copy of its file (the loader hands back a module
// it already has when the same path or file is opened again). Its init entry registers its
// handlers as at start; catchers in the old handlers' slots take them, so that a refusal
// can put the old handlers back untouched. On success the old handlers return to their
// slots for a moment, the old plugin's cleanup entry runs as it would at exit, and the new
// handlers take the slots. The old module is pinned in memory before its plugin object goes:
// a handler of it may have handed out code or data that something still holds, and
// keeping a few pages mapped is cheaper than a crash. A plugin whose interfaces are stubs
// goes back to "not loaded" instead, and its next call loads the new file.
//
// Threads: every call must run serialized with every dispatch (inside a dispatch, or as a
// task the server runs under its dispatch lock); nothing here locks.
#ifndef ZORHOST_RELOAD_H
#define ZORHOST_RELOAD_H

#include <zor/zor.h>

#include <string>
#include <vector>

namespace zorhost {

// Private copies of module files, in a folder of their own (mode 0700) that lives as long
// as the process. A module is loaded from its copy, which nobody else writes: the file it
// came from may be written over, or be still on its way, while the copy is checked and
// mapped. The copy of a module that loaded stays while the module is mapped (removed at the
// end); the copy of one that did not is removed at once, so failed loads leave nothing.
class module_copies {
   public:
    module_copies() = default;
    ~module_copies();
    module_copies(const module_copies&) = delete;
    module_copies& operator=(const module_copies&) = delete;

    // Copies the file at path to a name no module of this process had before. False with
    // a message for people (nothing is left behind then).
    bool make(const std::string& path, std::string& copy, std::string& err);
    // Removes copy, made by make, whose module did not load.
    void drop(const std::string& copy);
    // The copies on disk now.
    size_t count() const { return m_files.size(); }

   private:
    std::string m_dir;
    std::vector<std::string> m_files;
    unsigned long m_next = 0;
};

// The stubs that know to load their plugin from a fresh copy once it was reloaded.
class reloadable_stub {
   public:
    virtual ~reloadable_stub() = default;
    // The plugin's name in the stub's record.
    virtual const char* plugin_name() const = 0;
    // Drops the replacer (its module stays mapped) and loads from a fresh copy next time.
    virtual void reset_after_reload() = 0;
};

// What a plugin loaded from a list registered: the interfaces to hand over on a reload.
struct plugin_record {
    std::string name;  // as reported by its init entry
    std::string path;  // the module file to load anew
    std::string desc;  // the plugin list's <desc>, shown when the module has none
    std::vector<std::string> interfaces;
    unsigned reloads = 0;
};

class plugin_reloader {
   public:
    plugin_reloader(zor::zorcore& core, module_copies& copies) : m_core(core), m_copies(copies) {}

    // Loads a plugin of a list (path already absolute), as at start, and records what it
    // registered. Returns the registry's result; message tells why on failure.
    int load(const zor::plugin_conf& conf, std::string& message);
    // Loads plugin name anew from path ("" : the path it came from). Returns 0 with the
    // version now served in message, or the failure's code with the loader's or the init
    // entry's reason in message (the old version still serves). ERR_NOT_FOUND when no
    // plugin or stub of that name (or an interface name of one) is known.
    int reload(const std::string& name, const std::string& path, std::string& message);

    // The plugin that serves interface or plugin name: its record name, or "".
    std::string resolve(const std::string& name) const;
    const std::vector<plugin_record>& records() const { return m_records; }
    // The version of loaded plugin name as "a.b.c.d", or "" when not loaded.
    std::string version_of(const std::string& name) const;

   private:
    int reload_stub_plugin(const std::string& name, std::string& message);
    plugin_record* find(const std::string& name);

    zor::zorcore& m_core;
    module_copies& m_copies;
    std::vector<plugin_record> m_records;
};

// Keeps the module of p mapped for the rest of the process, whatever unloads it later.
void pin_module(const zor::plugin& p);

std::string version_text(int ver);

// What a peer hears of why a module did not load, as the value of "reason=" (no ',' or
// ';'). The whole reason, with the file's name and the loader's words, always goes to the
// log; a peer gets it only when it is the host's operator (a local peer of the host's own
// user or root); any other peer a sentence that names nothing of the host.
std::string load_reason_for_peer(const zor::channel* ch, const std::string& reason);

}  // namespace zorhost

#endif

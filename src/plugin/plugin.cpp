// One plugin module: loading it, finding its entry points by name and calling them.
#include <cxxabi.h>
#include <zor/plugin.h>

#include <cstdio>
#include <cstring>
#include <exception>

namespace zor {

namespace {

// Entry names are composed in a buffer of this size, so a name has at most 95 characters.
constexpr size_t entry_name_size = 96;

// Composes prefix followed by suffix into buf. False when the result would not fit.
bool compose_entry_name(char (&buf)[entry_name_size], const char* prefix, const char* suffix) {
    int n = std::snprintf(buf, sizeof buf, "%s%s", prefix, suffix);
    return n >= 0 && static_cast<size_t>(n) < sizeof buf;
}

// Why the last entry called on this thread threw; "" when it did not.
thread_local char t_entry_failure[512];

// Calls an init or cleanup entry. Most plugins are C++: an exception that leaves an entry
// would otherwise cross the loader and end the program (from a destructor, at once), so
// it becomes the entry's failure, with its text kept for the host to tell.
template <class Call>
int32_t call_entry(const char* which, Call call) {
    t_entry_failure[0] = '\0';
    try {
        return call();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        std::snprintf(t_entry_failure, sizeof t_entry_failure, "its %s entry threw: %s", which,
                      e.what());
    } catch (...) {
        std::snprintf(t_entry_failure, sizeof t_entry_failure,
                      "its %s entry threw an exception that is not a std::exception", which);
    }
    return ERR_FAILED;
}

}  // namespace

const char* plugin::entry_failure() { return t_entry_failure; }

plugin::plugin() : vodavu::module(nullptr), m_id{} {}

plugin::~plugin() { unload_cleanup(); }

void* plugin::get_plugin_func(const char* name, const char* suffix) const {
    char entry[entry_name_size];
    if (suffix == nullptr) return nullptr;
    if (compose_entry_name(entry, "plugin", suffix)) {
        if (void* fn = get_func(entry)) return fn;
    }
    if (name == nullptr || !compose_entry_name(entry, name, suffix)) return nullptr;
    return get_func(entry);
}

int plugin::load_init(const char* path) { return load_init(path, nullptr); }

// name null: only "plugin_init" is tried (the one-argument form).
int plugin::load_init(const char* path, const char* name) {
    // An empty or null path would make the loader hand out the main program itself.
    if (path == nullptr || path[0] == '\0') return ERR_BAD_PARAM;
    if (name != nullptr && std::strlen(name) + std::strlen("_init") >= entry_name_size) {
        return ERR_BAD_PARAM;
    }
    // Loading over a loaded module would drop it without its cleanup entry.
    if (is_valid()) return ERR_EXISTS;

    int r = load(path);
    if (r < 0) return r;

    void* entry = name == nullptr ? get_func("plugin_init") : get_plugin_func(name, "_init");
    if (entry == nullptr) {
        unload();
        return ERR_NO_ENTRY;
    }
    r = call_entry("init", [&] { return reinterpret_cast<plugin_init_fn>(entry)(&m_id); });
    // The name lives in a 64-byte field written by another module: keep it terminated.
    m_id.name[sizeof m_id.name - 1] = '\0';
    if (r < 0) unload();
    return r;
}

int plugin::unload_cleanup() {
    if (!is_valid()) return 0;
    void* entry = get_plugin_func(m_id.name, "_cleanup");
    if (entry == nullptr) {
        unload();
        return ERR_NO_ENTRY;
    }
    int r = call_entry("cleanup", [&] { return reinterpret_cast<plugin_cleanup_fn>(entry)(); });
    unload();
    return r;
}

int plugin::get_info(plugin_info** info) {
    // The entry stores through info; a null one would fault inside the plugin.
    if (info == nullptr) return ERR_BAD_PARAM;
    void* entry = get_plugin_func(m_id.name, "_getinfo");
    if (entry == nullptr) return ERR_NO_ENTRY;
    return reinterpret_cast<plugin_getinfo_fn>(entry)(info);
}

}  // namespace zor

// The plugin registry: an ordered list of loaded plugins that it owns.
#include <zor/plugin.h>

#include <cstring>
#include <new>

namespace zor {

plugins::plugins() = default;

plugins::~plugins() { clear(); }

plugin* plugins::get_plugin(unsigned index) const {
    return index < m_list.size() ? m_list[index] : nullptr;
}

int plugins::find_plugin(const char* name) const {
    if (name == nullptr) return -1;
    for (size_t i = 0; i < m_list.size(); ++i) {
        if (std::strcmp(m_list[i]->get_name(), name) == 0) return static_cast<int>(i);
    }
    return -1;
}

// A record filled by a host may lack the terminating NUL: its fields are read no further
// than their size.
int plugins::load_plugin(plugin** out, const plugin_conf& conf) {
    char name[sizeof conf.name];
    char path[sizeof conf.path];
    std::memcpy(name, conf.name, sizeof name);
    std::memcpy(path, conf.path, sizeof path);
    name[sizeof name - 1] = '\0';
    path[sizeof path - 1] = '\0';
    return load_plugin(out, path, name);
}

int plugins::load_safe_plugin(plugin** out, const plugin_conf& conf) {
    return load_plugin(out, conf);
}

int plugins::load_plugin(plugin** out, const char* path, const char* name) {
    if (path == nullptr || name == nullptr) return ERR_BAD_PARAM;
    // Checked before anything is created: the module file is not opened for a name
    // that is already loaded.
    if (find_plugin(name) >= 0) return ERR_EXISTS;

    plugin* p = new (std::nothrow) plugin;
    if (p == nullptr) return ERR_NO_BUFFER;
    int r = p->load_init(path, name);
    if (r < 0) {
        delete p;  // already unloaded by the failed load; no entry runs
        return r;
    }
    r = add(p);
    if (r < 0) {
        delete p;  // runs its cleanup entry and unloads its module
        return r;
    }
    if (out != nullptr) *out = p;
    return r;
}

int plugins::add(plugin* p) {
    if (p == nullptr) return ERR_BAD_PARAM;
    if (find_plugin(p->get_name()) >= 0) return ERR_EXISTS;
    try {
        m_list.push_back(p);
    } catch (const std::bad_alloc&) {
        return ERR_NO_BUFFER;  // the caller keeps p
    }
    return 0;
}

// Entries leave the list before their plugin is deleted, so a cleanup entry that looks
// at the registry never sees a plugin that is being destroyed.
int plugins::remove(unsigned index) {
    if (index >= m_list.size()) return ERR_NOT_FOUND;
    plugin* p = m_list[index];
    m_list.erase(m_list.begin() + index);
    delete p;
    return 0;
}

int plugins::remove(plugin* p) {
    for (size_t i = 0; i < m_list.size(); ++i) {
        if (m_list[i] == p) return remove(static_cast<unsigned>(i));
    }
    return ERR_NOT_FOUND;
}

void plugins::clear() {
    while (!m_list.empty()) {
        plugin* p = m_list.back();
        m_list.pop_back();
        delete p;
    }
    std::vector<plugin*>().swap(m_list);
}

int plugins::load_plugins(const char* file, const char* xpath) {
    if (file == nullptr || xpath == nullptr) return ERR_BAD_PARAM;

    vodavu::xml_reader reader;
    int r = reader.load_file(file, "r");
    if (r < 0) return r;
    vodavu::xml_doc doc;
    r = doc.read(reader, false, true);
    if (r < 0) return r;

    vodavu::xml_node root = doc.get_doc_node();
    vodavu::xpath_iter it = root.find(xpath);
    if (it.IsDone()) {
        // An invalid expression also selects nothing; it is told apart so that a mistyped
        // xpath does not pass for an empty list.
        vodavu::share_str unused;
        return root.get_value(xpath, unused) == ERR_BAD_PARAM ? ERR_BAD_PARAM : 0;
    }
    for (; !it.IsDone(); ++it) {
        plugin_conf conf{};
        r = load_plugin_conf(&conf, *it);
        if (r < 0) return r;
        r = load_plugin(nullptr, conf);
        if (r < 0) return r;
    }
    return 0;
}

int plugins::checkdep(plugin_id* /*ids*/, unsigned /*count*/) { return ERR_UNSUPPORTED; }

}  // namespace zor

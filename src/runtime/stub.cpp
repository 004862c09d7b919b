// The message stub: an interface described from configuration whose plugin is loaded on
// the first call that needs one of its methods; from then on the real handler that the
// plugin registered under the stub's name (its replacer) serves every lookup and command.
#include <zor/dispatch.h>
#include <zor/runtime.h>

#include <chrono>
#include <cstring>
#include <new>
#include <utility>

namespace zor {

namespace {

// The steady clock, for how long a failed load holds.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Makes room for one more element by doubling (1, 2, 4, ... from empty). False, with the
// list unchanged, when the memory cannot be had.
bool make_room(std::vector<vodavu::share_str>& list) {
    if (list.size() < list.capacity()) return true;
    try {
        list.reserve(list.empty() ? 1 : 2 * list.capacity());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

msg_stub::msg_stub(const char* name, plugin_conf* conf) : m_conf(conf), m_replacer(nullptr) {
    vodavu::str::nstrcpy(m_name, sizeof m_name, name);
}

msg_stub::~msg_stub() { delete m_replacer; }

// Both lists grow together or not at all, so row i always pairs name i with desc i. A row
// that cannot be stored for want of memory is dropped whole.
void msg_stub::add_method(const char* name, const char* desc) {
    try {
        vodavu::share_str n(name);
        vodavu::share_str d(desc);
        if (!make_room(m_names) || !make_room(m_descs)) return;
        m_names.push_back(std::move(n));
        m_descs.push_back(std::move(d));
    } catch (const std::bad_alloc&) {
    }
}

// A row that could not be stored would shift the ids of every later row away from the
// replacer's ids, so the first such row ends the reading with ERR_NO_BUFFER.
int msg_stub::load_conf(const vodavu::xml_node& node) {
    size_t rows = m_names.size();
    add_method("", "");
    if (m_names.size() != rows + 1) return ERR_NO_BUFFER;
    for (vodavu::xpath_iter it = node.find("method"); !it.IsDone(); ++it) {
        const vodavu::xml_node method = *it;
        const vodavu::share_str desc = method.get_value("@desc");
        const vodavu::share_str name = method.get_value("@name");
        rows = m_names.size();
        add_method(name.c_str(), desc.c_str());
        if (m_names.size() != rows + 1) return ERR_NO_BUFFER;
    }
    return 0;
}

const char* msg_stub::get_name() const { return m_name; }

int msg_stub::get_method_count() const {
    if (m_replacer != nullptr) return m_replacer->get_method_count();
    return static_cast<int>(m_names.size());
}

msg_fun msg_stub::get_method(int id) const {
    if (m_replacer != nullptr) return m_replacer->get_method(id);
    msg_handler* h = load_plugin();
    return h != nullptr ? h->get_method(id) : nullptr;
}

msg_fun msg_stub::find_method(int id, msg_handler*& owner) const {
    msg_handler* h = m_replacer != nullptr ? m_replacer : load_plugin();
    if (h == nullptr) return nullptr;
    return h->find_method(id, owner);
}

bool msg_stub::concurrent(int method) const {
    return m_replacer != nullptr && m_replacer->concurrent(method);
}

const char* msg_stub::get_method_name(int id) const {
    if (m_replacer != nullptr) return m_replacer->get_method_name(id);
    if (id < 0 || static_cast<size_t>(id) >= m_names.size()) return nullptr;
    return m_names[id].c_str();
}

const char* msg_stub::get_method_desc(int id) const {
    if (m_replacer != nullptr) return m_replacer->get_method_desc(id);
    if (id < 0 || static_cast<size_t>(id) >= m_descs.size()) return nullptr;
    return m_descs[id].c_str();
}

void msg_stub::print(vodavu::xml_node& node) const {
    if (m_replacer != nullptr) {
        m_replacer->print(node);
        node.get_attrs().add_attr("loaded", "1");
    } else {
        msg_handler::print(node);
        node.get_attrs().add_attr("loaded", "0");
    }
    // A record filled by hand may lack its terminator; the name is read no further than
    // its field.
    char plugin_name[sizeof m_conf->name] = "[NULL]";
    if (m_conf != nullptr) {
        std::memcpy(plugin_name, m_conf->name, sizeof plugin_name);
        plugin_name[sizeof plugin_name - 1] = '\0';
    }
    node.get_attrs().add_attr("plugin", plugin_name);
}

bool msg_stub::set_replacer(msg_handler* handler) {
    if (handler != nullptr) {
        if (m_replacer != nullptr) return false;
        m_replacer = handler;
        return true;
    }
    delete m_replacer;
    m_replacer = nullptr;
    return true;
}

// The plugin's init entry re-enters the dispatcher during the load and hands its handler
// to this stub through set_replacer. Stubs are always created as modifiable objects; the
// const lookup that triggered the load only changes m_replacer on the failure path below.
int msg_stub::load_replacer() const {
    if (m_replacer != nullptr) return 0;
    zorcore* rt = get_zor();
    if (rt == nullptr || m_conf == nullptr) return ERR_NOT_FOUND;
    if (const int held = held_failure()) return held;
    msg_handler* const before = m_replacer;
    const int r = rt->get_plugins().load_plugin(nullptr, *m_conf);
    if (r < 0 && m_replacer != before) {
        // A failed load has unloaded the module again. A replacer that its init entry
        // registered before failing has its code in that module: it can be neither used
        // nor deleted, so the stub forgets it and stays unloaded.
        const_cast<msg_stub*>(this)->m_replacer = before;
    }
    note_load_result(r);
    return r;
}

int msg_stub::held_failure() const {
    if (m_held == 0 || m_retry_ms == 0) return 0;
    if (now_ns() >= m_held_until_ns) {
        m_held = 0;
        return 0;
    }
    return m_held;
}

void msg_stub::note_load_result(int r) const {
    if (r >= 0 || m_retry_ms == 0) {
        m_held = 0;
        return;
    }
    m_held = r;
    m_held_until_ns = now_ns() + int64_t(m_retry_ms) * 1000000;
}

msg_handler* msg_stub::load_plugin() const { return load_replacer() < 0 ? nullptr : m_replacer; }

}  // namespace zor

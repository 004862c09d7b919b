// msg_cache: the handler whose methods come from a constant table of rows {name, method,
// description}, referred to and never owned.
#include <zor/dispatch.h>

#include <cstring>

namespace zor {

msg_cache::msg_cache() : m_cache(nullptr), m_count(0) {}

// The table is kept by pointer, so it must outlive this object and hold at least count rows.
msg_cache::msg_cache(const method* cache, unsigned count) : m_cache(cache), m_count(count) {}

msg_cache::~msg_cache() {}

void msg_cache::set_cache(const method* cache, unsigned count) {
    m_cache = cache;
    m_count = count;
}

// Counts rows without a name too: the meta table reports 12 although its row 0 is empty.
int msg_cache::get_method_count() const { return static_cast<int>(m_count); }

// The id is the row index and the first match wins; nameless rows are skipped, so "inum" in the
// meta table gives 1.
int msg_cache::name2id(const char* name) const {
    if (m_cache == nullptr || name == nullptr) return -1;
    const int n = static_cast<int>(m_count);
    for (int id = 0; id < n; ++id) {
        const char* t = m_cache[id].name;
        if (t != nullptr && std::strcmp(t, name) == 0) return id;
    }
    return -1;
}

// Null, from a bad id or a row without a function, makes on_cmd answer ERR_NO_ENTRY.
msg_fun msg_cache::get_method(int id) const {
    if (m_cache == nullptr || id < 0 || id >= static_cast<int>(m_count)) return nullptr;
    return m_cache[id].fun;
}

const char* msg_cache::get_method_name(int id) const {
    if (m_cache == nullptr || id < 0 || id >= static_cast<int>(m_count)) return nullptr;
    return m_cache[id].name;
}

const char* msg_cache::get_method_desc(int id) const {
    if (m_cache == nullptr || id < 0 || id >= static_cast<int>(m_count)) return nullptr;
    return m_cache[id].desc;
}

}  // namespace zor

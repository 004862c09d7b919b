// Fixed-size message blocks, kept for reuse up to a bound.
#include <zor/frame.h>

#include <cstdlib>

namespace zor {

buffer_pool::buffer_pool(size_t keep) : m_keep(keep) { m_free.reserve(keep); }

buffer_pool::~buffer_pool() {
    for (char* b : m_free) std::free(b);
}

char* buffer_pool::acquire() {
    if (!m_free.empty()) {
        char* b = m_free.back();
        m_free.pop_back();
        return b;
    }
    return static_cast<char*>(std::malloc(block_size));
}

void buffer_pool::release(char* block) {
    if (!block) return;
    if (m_free.size() < m_keep) {
        m_free.push_back(block);  // capacity reserved up front: never allocates
    } else {
        std::free(block);
    }
}

}  // namespace zor

// Message buffers (`packet`): a fixed inline block inside the object, and heap memory from
// operator new[] (nothrow) for reservations beyond it. No OS call of its own.
#include <zor/base.h>

#include <new>

namespace vodavu {

packet::packet() noexcept : m_buf(m_inline), m_capacity(inline_size) {}

packet::~packet() {
    if (m_buf != m_inline) delete[] m_buf;
}

bool packet::reserved(unsigned n) noexcept {
    if (n <= m_capacity) return true;
    char* grown = new (std::nothrow) char[n];
    if (grown == nullptr) return false;  // the old buffer stays in place
    if (m_buf != m_inline) delete[] m_buf;
    m_buf = grown;
    m_capacity = n;
    return true;
}

}  // namespace vodavu

// Strings: the shared, reference-counted `share_str`, the fixed-buffer `static_str`, the
// bounded copy and compare of `str`, and the value syntax of parameter texts. Memory comes
// from operator new (nothrow); no OS call.
#include <zor/base.h>

#include <cstring>
#include <new>

#include "platform/value_walk.h"

namespace vodavu {

/* share_str */

// One heap block per distinct text: the count, the length and the terminated characters.
struct share_str::block {
    std::atomic<size_t> refs;
    size_t len;
    char text[1];
};

namespace {

// Drops one reference and frees the block with the last one. A template, so that the
// block's type is deduced rather than named.
template <typename Block>
void release(Block* b) noexcept {
    if (b != nullptr && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        b->refs.~atomic();
        ::operator delete(b);
    }
}

}  // namespace

share_str::share_str() noexcept : m_block(nullptr) {}

share_str::share_str(const char* text) : share_str(text, text != nullptr ? std::strlen(text) : 0) {}

share_str::share_str(const char* text, size_t len) : m_block(nullptr) {
    if (text == nullptr) return;
    // The text ends at an embedded NUL, so c_str() and length() always agree.
    const void* nul = std::memchr(text, '\0', len);
    if (nul != nullptr) len = static_cast<size_t>(static_cast<const char*>(nul) - text);
    if (len == 0 || len > static_cast<size_t>(-1) - sizeof(block)) return;
    // Count, length and text share one allocation. When memory cannot be had the string
    // stays empty: no exception leaves this layer.
    void* mem = ::operator new(sizeof(block) + len, std::nothrow);
    if (mem == nullptr) return;
    m_block = static_cast<block*>(mem);
    new (&m_block->refs) std::atomic<size_t>(1);
    m_block->len = len;
    std::memcpy(m_block->text, text, len);
    m_block->text[len] = '\0';
}

share_str::share_str(const share_str& other) noexcept : m_block(other.m_block) {
    if (m_block != nullptr) m_block->refs.fetch_add(1, std::memory_order_relaxed);
}

share_str::share_str(share_str&& other) noexcept : m_block(other.m_block) {
    other.m_block = nullptr;
}

// NOLINTNEXTLINE(bugprone-unhandled-self-assignment): safe by order, see below
share_str& share_str::operator=(const share_str& other) noexcept {
    // Taking the new reference first makes self-assignment safe.
    if (other.m_block != nullptr) other.m_block->refs.fetch_add(1, std::memory_order_relaxed);
    block* old = m_block;
    m_block = other.m_block;
    release(old);
    return *this;
}

share_str& share_str::operator=(share_str&& other) noexcept {
    if (this != &other) {
        block* old = m_block;
        m_block = other.m_block;
        other.m_block = nullptr;
        release(old);
    }
    return *this;
}

share_str::~share_str() { release(m_block); }

const char* share_str::c_str() const noexcept { return m_block != nullptr ? m_block->text : ""; }

size_t share_str::length() const noexcept { return m_block != nullptr ? m_block->len : 0; }

/* static_str */

namespace {
// What a static_str without usable storage shows; never written, since its size is 0.
char g_no_storage[1] = {'\0'};
}  // namespace

static_str::static_str(char* buf, unsigned size) noexcept
    : m_buf(buf != nullptr && size > 0 ? buf : g_no_storage),
      m_size(buf != nullptr ? size : 0),
      m_len(0) {
    if (m_size > 0) m_buf[0] = '\0';
}

void static_str::clear() noexcept {
    m_len = 0;
    if (m_size > 0) m_buf[0] = '\0';
}

bool static_str::push_back(char c) noexcept {
    if (c == '\0' || m_len + 1 >= m_size) return false;
    m_buf[m_len++] = c;
    m_buf[m_len] = '\0';
    return true;
}

void static_str::assign(const char* begin, const char* end) noexcept {
    clear();
    if (begin == nullptr || end == nullptr) return;
    for (const char* p = begin; p < end && *p != '\0'; ++p) {
        if (!push_back(*p)) break;
    }
}

/* str */

namespace str {

size_t nstrcpy(char* dst, size_t size, const char* src) noexcept {
    if (dst == nullptr || size == 0) return 0;
    size_t n = 0;
    if (src != nullptr) {
        while (n + 1 < size && src[n] != '\0') {
            dst[n] = src[n];
            ++n;
        }
    }
    dst[n] = '\0';
    return n;
}

int nstrcmp(const char* s, const char* begin, const char* end) noexcept {
    if (s == nullptr) s = "";
    if (begin == nullptr || end == nullptr || end < begin) end = begin;
    const char* p = begin;
    for (; p != end; ++p, ++s) {
        unsigned char a = static_cast<unsigned char>(*s);
        unsigned char b = static_cast<unsigned char>(*p);
        // s ends first: it is the shorter text, even against a NUL inside the range.
        if (a == '\0') return -1;
        if (a != b) return a < b ? -1 : 1;
    }
    return *s == '\0' ? 0 : 1;
}

const char* read_value(const char* p, static_str& out) noexcept {
    out.clear();
    if (p == nullptr) return nullptr;
    // Characters beyond what out holds are dropped, but the whole value is passed over.
    return detail::walk_value(p, detail::nul_end{}, [&out](char c) { out.push_back(c); });
}

const char* skip_value(const char* p) noexcept {
    if (p == nullptr) return nullptr;
    return detail::walk_value(p, detail::nul_end{}, [](char) {});
}

}  // namespace str
}  // namespace vodavu

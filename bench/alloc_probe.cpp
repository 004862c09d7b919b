// The allocation counter of the benchmark program: operator new and the C allocator
// entries are replaced by counting wrappers around glibc's own allocator. A sanitizer build
// (ZOR_BENCH_NO_ALLOC_COUNT) leaves the allocator to the sanitizer and counts nothing.
#include "alloc_probe.h"

#ifdef ZOR_BENCH_NO_ALLOC_COUNT

namespace zor_bench {
std::size_t allocations() { return 0; }
bool allocations_counted() { return false; }
}  // namespace zor_bench

#else

#include <atomic>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t n);
void __libc_free(void* p);
}

namespace {
std::atomic<std::size_t> g_allocations{0};

void* counted(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n != 0 ? n : 1);
}
}  // namespace

namespace zor_bench {
std::size_t allocations() { return g_allocations.load(std::memory_order_relaxed); }
bool allocations_counted() { return true; }
}  // namespace zor_bench

extern "C" {
void* malloc(std::size_t n) { return counted(n); }
void* calloc(std::size_t n, std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

void* operator new(std::size_t n) {
    void* p = counted(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }

#endif  // ZOR_BENCH_NO_ALLOC_COUNT

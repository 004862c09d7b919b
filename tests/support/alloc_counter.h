// Counts heap allocations made through operator new and malloc-backed new, for tests that
// check a path allocates nothing. Link alloc_counter.cpp (part of zor_test_support).
#ifndef ZOR_TESTS_ALLOC_COUNTER_H
#define ZOR_TESTS_ALLOC_COUNTER_H

#include <cstddef>

namespace zor_test {
// Allocations made by operator new since the program started.
std::size_t allocation_count();
}  // namespace zor_test

#endif

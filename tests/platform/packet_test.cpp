// Message buffers: the inline block, heap growth, and refusal when memory runs out.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zor/base.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "support/alloc_counter.h"

using vodavu::packet;

namespace {

// The allocation counter replaces operator new only in builds without a sanitizer.
bool counter_active() {
    std::size_t before = zor_test::allocation_count();
    ::operator delete(::operator new(1));
    return zor_test::allocation_count() != before;
}

bool inside(const packet& p, const char* q) {
    const char* lo = reinterpret_cast<const char*>(&p);
    return q >= lo && q < lo + sizeof p;
}

}  // namespace

TEST(packet, reservations_up_to_the_inline_size_touch_no_heap) {
    if (!counter_active()) GTEST_SKIP() << "allocation counter inactive in this build";
    const unsigned sizes[] = {0, 1, 24, 1047, packet::inline_size};
    for (unsigned n : sizes) {
        SCOPED_TRACE(n);
        std::size_t before = zor_test::allocation_count();
        packet p;
        ASSERT_TRUE(p.reserved(n));
        EXPECT_EQ(zor_test::allocation_count(), before);
        EXPECT_TRUE(inside(p, p.bptr()));
        EXPECT_EQ(p.capacity(), packet::inline_size);
        std::memset(p.bptr(), 'x', n);
    }
}

TEST(packet, larger_reservation_allocates_once_and_keeps_growing) {
    if (!counter_active()) GTEST_SKIP() << "allocation counter inactive in this build";
    packet p;
    std::size_t before = zor_test::allocation_count();
    ASSERT_TRUE(p.reserved(packet::inline_size + 1));
    EXPECT_EQ(zor_test::allocation_count(), before + 1);
    EXPECT_FALSE(inside(p, p.bptr()));
    EXPECT_GE(p.capacity(), packet::inline_size + 1);

    // A smaller reservation reuses what is there.
    char* grown = p.bptr();
    ASSERT_TRUE(p.reserved(100));
    EXPECT_EQ(p.bptr(), grown);
    EXPECT_EQ(zor_test::allocation_count(), before + 1);

    ASSERT_TRUE(p.reserved(65536));
    EXPECT_EQ(zor_test::allocation_count(), before + 2);
    EXPECT_GE(p.capacity(), 65536u);
}

TEST(packet, whole_reserved_buffer_is_writable_and_holds_its_contents) {
    const unsigned sizes[] = {packet::inline_size, packet::inline_size + 1, 70000};
    for (unsigned n : sizes) {
        SCOPED_TRACE(n);
        packet p;
        ASSERT_TRUE(p.reserved(n));
        ASSERT_NE(p.bptr(), nullptr);
        for (unsigned i = 0; i < n; ++i) p.bptr()[i] = static_cast<char>(i * 7);
        const packet& cp = p;
        for (unsigned i = 0; i < n; ++i) ASSERT_EQ(cp.bptr()[i], static_cast<char>(i * 7)) << i;
    }
}

#include "support/sanitized.h"

namespace {

#ifndef ZOR_TEST_SANITIZED  // the sanitizers need the address space the test takes away
// Runs in a child process: limits the address space to what is in use plus 64 MiB, then
// asks for 1 GiB. The exit code tells what happened.
int reserve_without_memory() {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (64u << 20);
    struct rlimit rl = {limit, limit};
    if (pages == 0 || setrlimit(RLIMIT_AS, &rl) != 0) return 3;
    packet p;
    std::memcpy(p.bptr(), "kept", 5);
    if (p.reserved(1u << 30)) return 1;
    bool unchanged = inside(p, p.bptr()) && p.capacity() == packet::inline_size &&
                     std::strcmp(p.bptr(), "kept") == 0;
    return unchanged ? 0 : 2;
}
#endif

}  // namespace

TEST(packet, reservation_without_memory_fails_and_keeps_the_buffer) {
#ifdef ZOR_TEST_SANITIZED
    GTEST_SKIP() << "sanitizers need the address space this test takes away";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(reserve_without_memory()), ::testing::ExitedWithCode(0), "");
#endif
}

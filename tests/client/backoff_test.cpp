// The waits between reconnect attempts: doubling from the first, never above the cap,
// each cut by at most the jitter's share and never below 1 ms.
#include <gtest/gtest.h>
#include <zor/reconnect.h>

#include <algorithm>

namespace {

TEST(backoff, waits_double_up_to_the_cap_and_jitter_only_shortens_them) {
    struct row {
        int first, cap;
        double jitter;
    };
    const row rows[] = {{100, 10000, 0.0}, {100, 10000, 0.5}, {7, 50, 1.0}, {0, 0, 0.0}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.first) + " " + std::to_string(r.cap) + " " +
                     std::to_string(r.jitter));
        zor::reconnect_settings s;
        s.first_delay_ms = r.first;
        s.max_delay_ms = r.cap;
        s.jitter = r.jitter;
        zor::backoff b(s);
        int64_t full = std::max(1, r.first);
        const int64_t cap = std::max(full, static_cast<int64_t>(r.cap));
        for (int i = 0; i < 40; ++i) {
            const int64_t wait = b.next_delay_ms();
            EXPECT_LE(wait, full) << "attempt " << i;
            EXPECT_GE(wait, std::max<int64_t>(1, static_cast<int64_t>(full * (1 - r.jitter))))
                << "attempt " << i;
            full = std::min(cap, full * 2);
        }
        EXPECT_EQ(b.failures(), 40u);
        b.reset();
        EXPECT_LE(b.next_delay_ms(), std::max(1, r.first));
    }
    // With jitter, waits of many clients differ: not all of 50 alike.
    zor::reconnect_settings s;
    s.first_delay_ms = 1000;
    s.jitter = 0.5;
    zor::backoff b(s);
    int64_t lowest = b.next_delay_ms(), highest = lowest;
    for (int i = 0; i < 50; ++i) {
        b.reset();
        const int64_t w = b.next_delay_ms();
        lowest = std::min(lowest, w);
        highest = std::max(highest, w);
    }
    EXPECT_LT(lowest, highest);
}

}  // namespace

#include <zor/reconnect.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zor {

backoff::backoff(const reconnect_settings& s)
    : m_first(std::max(1, s.first_delay_ms)),
      m_max(std::max<int64_t>(m_first, s.max_delay_ms)),
      m_jitter(std::clamp(s.jitter, 0.0, 1.0)),
      // Clients started together differ by their clocks' nanoseconds and their addresses;
      // the spread needs no more than that (and a random device may throw).
      m_random(static_cast<std::minstd_rand::result_type>(
          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          reinterpret_cast<uintptr_t>(this))) {}

int64_t backoff::next_delay_ms() {
    // Doubling stops at the cap; the shift stays small enough not to overflow.
    const unsigned doublings = std::min(m_failures, 30u);
    ++m_failures;
    const int64_t full = std::min(m_max, m_first << doublings);
    const double cut = std::uniform_real_distribution<double>(0.0, m_jitter)(m_random);
    return std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(full) * (1.0 - cut)));
}

}  // namespace zor

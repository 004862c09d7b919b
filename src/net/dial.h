// Connecting to a host that has several addresses: attempts staggered in time, so that one
// address that never answers does not cost the whole deadline, and an answer from any one
// ends the others.
#ifndef ZOR_SRC_NET_DIAL_H
#define ZOR_SRC_NET_DIAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/resolve.h"

namespace zor {

// The time between two attempts while the earlier ones are still connecting.
constexpr int64_t attempt_interval_ms = 250;

// When each of count attempts starts: the first at once, each next one interval_ms after the
// one before, or at once when an attempt failed (nothing is left to wait for on it). Times are
// milliseconds of any one clock the caller keeps to.
class attempt_schedule {
   public:
    attempt_schedule(size_t count, int64_t now, int64_t interval_ms = attempt_interval_ms)
        : m_count(count), m_next_at(now), m_interval(interval_ms) {}
    // True when the next attempt is to start by now.
    bool due(int64_t now) const { return m_next < m_count && now >= m_next_at; }
    // When the next attempt starts, or -1 when every attempt has started.
    int64_t next_at() const { return m_next < m_count ? m_next_at : -1; }
    // Marks the next attempt started at now and returns its index. REQUIRES: due(now).
    size_t start(int64_t now) {
        m_next_at = now + m_interval;
        return m_next++;
    }
    // An attempt failed at now: the next one need not wait.
    void failed(int64_t now) {
        if (now < m_next_at) m_next_at = now;
    }
    bool all_started() const { return m_next >= m_count; }

   private:
    size_t m_count;
    size_t m_next = 0;
    int64_t m_next_at;
    int64_t m_interval;
};

// Connects a TCP socket to one of targets (in their order, staggered by attempt_schedule)
// by deadline_ms of net_now_ms. Returns the connected socket, non-blocking and close-on-exec,
// with every other attempt closed; or ERR_TIMEOUT when none connected by the deadline;
// ERR_BAD_PARAM for no targets; ERR_FAILED when each attempt failed. On failure why says
// what each attempt met and e holds the errno of the last failure (ETIMEDOUT for the
// deadline).
int dial(const std::vector<endpoint>& targets, int64_t deadline_ms, std::string& why, int& e);

}  // namespace zor

#endif

// zor/reconnect.h: when to try a connection again after it broke.
//
// A client that follows a host across a restart, an upgrade or a move tries again and
// again, but not in step with every other client of that host: the waits between attempts
// double from first_delay_ms up to max_delay_ms, and each wait is cut by a random share of
// up to `jitter`, so that a thousand clients that lost the same host come back spread out
// rather than all at once. zor::client (set_reconnect) and zorctl monitor wait this way.
//
// Thread safety: a backoff is used by one thread at a time.
#ifndef ZOR_RECONNECT_H
#define ZOR_RECONNECT_H

#include <zor/types.h>

#include <cstdint>
#include <random>

namespace zor {

struct reconnect_settings {
    bool enabled = false;           // off unless asked: a broken connection stays broken
    int first_delay_ms = 100;       // the wait after the first failed attempt
    int max_delay_ms = 10000;       // no wait is longer
    double jitter = 0.5;            // 0 to 1: the share of a wait that may be cut at random
    int attempt_timeout_ms = 3000;  // one attempt's time limit (less when a call's is shorter)
    // A call by interface and method ids that was made while the connection was down is
    // refused after the reconnect (the host may have placed its interfaces in other slots)
    // unless this is set: the caller vouches for ids that never move.
    bool raw_ids_across = false;
};

class ZOR_API backoff {
   public:
    explicit backoff(const reconnect_settings& s);
    // The wait before the next attempt, after one more failed: doubling, capped, jittered.
    int64_t next_delay_ms();
    // An attempt succeeded: the next failure waits first_delay_ms again.
    void reset() { m_failures = 0; }
    unsigned failures() const { return m_failures; }

   private:
    int64_t m_first, m_max;
    double m_jitter;
    unsigned m_failures = 0;
    std::minstd_rand m_random;
};

}  // namespace zor

#endif

// The clock the benchmarks measure with: the monotonic clock, read as nanoseconds, and what
// has passed since a reading in the units the benchmarks print. Header-only, like the
// harness they share with the tests (tests/harness); the tests' own waits are timed by
// tests/support/timing.h.
#ifndef ZOR_BENCH_CLOCK_H
#define ZOR_BENCH_CLOCK_H

#include <chrono>
#include <cstdint>

namespace zor_bench {

// Nanoseconds on the monotonic clock (steady_clock reads CLOCK_MONOTONIC), from a fixed
// point of no meaning: only differences count.
inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What passed since start_ns (a reading of now_ns) in microseconds, milliseconds, seconds.
inline double us_since(int64_t start_ns) { return static_cast<double>(now_ns() - start_ns) / 1e3; }
inline double ms_since(int64_t start_ns) { return static_cast<double>(now_ns() - start_ns) / 1e6; }
inline double seconds_since(int64_t start_ns) {
    return static_cast<double>(now_ns() - start_ns) / 1e9;
}

}  // namespace zor_bench

#endif

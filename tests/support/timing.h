// How long the tests wait for what they wait for. Every wait is for the event itself (a
// reply, an exit, a log line, a count) with a deadline; the deadline is generous, and the
// slow builds stretch it by the factor in ZOR_TEST_TIME_SCALE (the sanitizer and valgrind
// scripts set it): a loaded two-core machine running the suite under ThreadSanitizer or
// memcheck is many times slower than a Release build, and a wait that ran out there would
// report a fault that is not one. A deadline is never how a test decides that something
// happened. Deadlines that a test gives the code under test (a server's handshake
// deadline, a call's timeout) are behaviour and stay as they are.
//
// Header-only and free of a test framework: the tests, the soak and the benchmarks share
// it (with harness/host_harness.h).
#ifndef ZOR_TESTS_SUPPORT_TIMING_H
#define ZOR_TESTS_SUPPORT_TIMING_H

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace zor {
namespace test {

// ZOR_TEST_TIME_SCALE as a number from 1 to 1000; 1 when unset or not such a number.
inline double time_scale() {
    static const double scale = [] {
        const char* text = std::getenv("ZOR_TEST_TIME_SCALE");
        if (!text || !*text) return 1.0;
        char* end = nullptr;
        const double v = std::strtod(text, &end);
        if (*end != '\0' || !(v >= 1.0) || v > 1000.0) return 1.0;
        return v;
    }();
    return scale;
}

// ms stretched by the time scale (at least ms).
inline int scaled_ms(int ms) {
    if (ms <= 0) return ms;
    const double v = ms * time_scale();
    return v > 2e9 ? 2000000000 : static_cast<int>(v);
}

using clock_type = std::chrono::steady_clock;

// The deadline of a wait of ms milliseconds from now, scaled.
inline clock_type::time_point deadline_after(int ms) {
    return clock_type::now() + std::chrono::milliseconds(scaled_ms(ms));
}

// Milliseconds left until deadline, 0 once it passed.
inline int ms_left(clock_type::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Milliseconds from since until now (for a test that bounds how long a call took).
inline int64_t elapsed_ms(clock_type::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count();
}

// Checks done() until it is true (returns true) or the scaled deadline of within_ms passes
// (returns what a last check says). For events that have no descriptor to wait on (a
// process's exit, a count in /proc, a line in a log file): it looks every few milliseconds.
template <class Done>
bool wait_until(Done&& done, int within_ms) {
    const auto deadline = deadline_after(within_ms);
    while (!done()) {
        if (clock_type::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace test
}  // namespace zor

#endif

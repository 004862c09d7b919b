// How long the tests wait for what they wait for. A wait is for the event itself with a
// generous deadline, and the slow builds stretch the deadline by the factor in
// ZOR_TEST_TIME_SCALE: a loaded two-core machine running the suite under ThreadSanitizer or
// memcheck is many times slower than a Release build. A deadline is never how a test
// decides that something happened.
//
// Header-only and free of a test framework: the tests, the soak and the benchmarks share it.
#ifndef ZOR_TESTS_SUPPORT_TIMING_H
#define ZOR_TESTS_SUPPORT_TIMING_H

#include <cstdlib>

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

}  // namespace test
}  // namespace zor

#endif

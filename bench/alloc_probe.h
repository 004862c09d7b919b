// Counts heap allocations in the benchmark program, so a benchmark can report how many
// allocations one iteration makes (the counter "allocs" per iteration).
//
// Counted: every operator new and every malloc, calloc and realloc made by the program
// and the libraries it loaded, on any thread.
#ifndef ZOR_BENCH_ALLOC_PROBE_H
#define ZOR_BENCH_ALLOC_PROBE_H

#include <benchmark/benchmark.h>

#include <cstddef>

namespace zor_bench {

// Allocations since the program started.
std::size_t allocations();
// False in a sanitizer build, where the sanitizer owns the allocator and nothing is counted.
bool allocations_counted();

// Sets the counter "allocs" of a benchmark to the allocations per iteration made between
// construction and finish(). Construct it after the setup, finish it after the loop.
class alloc_meter {
   public:
    explicit alloc_meter(benchmark::State& state) : m_state(state), m_start(allocations()) {}
    // Sets "allocs"; -1 when allocations are not counted in this build.
    void finish() {
        if (!allocations_counted()) {
            m_state.counters["allocs"] = -1;
            return;
        }
        const double n = static_cast<double>(allocations() - m_start);
        m_state.counters["allocs"] = benchmark::Counter(n, benchmark::Counter::kAvgIterations);
    }

   private:
    benchmark::State& m_state;
    std::size_t m_start;
};

}  // namespace zor_bench

#endif

// Percentiles of what the benchmarks measured. Header-only.
//
// The q-percentile (q from 0 to 1) of n values is the value at rank q * (n - 1) of them in
// ascending order; q = 1 is the largest. A rank between two values takes the lower one by
// default, or the nearer one: the tables printed so far keep the rule they were made with.
#ifndef ZOR_BENCH_STATS_H
#define ZOR_BENCH_STATS_H

#include <algorithm>
#include <cstddef>
#include <vector>

namespace zor_bench {

enum class rank { lower, nearest };

// The q-percentile of sorted (ascending); 0 when it is empty.
template <class T>
double percentile(const std::vector<T>& sorted, double q, rank how = rank::lower) {
    if (sorted.empty()) return 0;
    const double at = q * static_cast<double>(sorted.size() - 1) + (how == rank::nearest ? 0.5 : 0);
    const size_t i = std::min(static_cast<size_t>(at), sorted.size() - 1);
    return static_cast<double>(sorted[i]);
}

// The q-percentile of values in any order (a sorted copy is made).
template <class T>
double percentile_of(std::vector<T> values, double q, rank how = rank::lower) {
    std::sort(values.begin(), values.end());
    return percentile(values, q, how);
}

}  // namespace zor_bench

#endif

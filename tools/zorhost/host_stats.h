// zorhost's own counters for the stats answer of the library server (zorctl stats): how
// often plugins were loaded and reloaded and how often that failed. Counted where the host
// logs each outcome; relaxed atomics, read whenever a peer asks.
#ifndef ZORHOST_HOST_STATS_H
#define ZORHOST_HOST_STATS_H

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorhost {

struct plugin_counters {
    std::atomic<uint64_t> loads{0};          // at the start and by stubs on first use
    std::atomic<uint64_t> load_failures{0};  // every failed attempt
    std::atomic<uint64_t> reloads{0};
    std::atomic<uint64_t> reload_failures{0};
};

inline plugin_counters& plugin_counts() {
    static plugin_counters counts;
    return counts;
}

inline void count(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// The counters as the server's extra_counters setting hands them over.
inline void add_plugin_counters(std::vector<std::pair<std::string, uint64_t>>& out) {
    plugin_counters& p = plugin_counts();
    out.emplace_back("plugin_loads", p.loads.load(std::memory_order_relaxed));
    out.emplace_back("plugin_load_failures", p.load_failures.load(std::memory_order_relaxed));
    out.emplace_back("plugin_reloads", p.reloads.load(std::memory_order_relaxed));
    out.emplace_back("plugin_reload_failures", p.reload_failures.load(std::memory_order_relaxed));
}

}  // namespace zorhost

#endif
